// `qorcfg sync` and `qorcfg publish` against a real etcd: the first read of
// a prefix in one change, puts and deletes as they happen, what the sync
// owns and what it leaves alone, refused keys, restarts of etcd and of the
// sync mid-stream, a compaction past the saved revision, a store that
// another process writes at the same time, authentication and TLS.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QOR_api.h"
#include "tests/support/fixture.h"
#include "tests/sync/harness.h"

namespace qor::test::sync {
namespace {

const std::string kPrefix = "/qor/web/";

class Sync : public IsolatedTest {
 protected:
  void SetUp() override {
    if (!etcd_installed()) GTEST_SKIP() << "etcd (Debian's etcd-server) is not installed";
    etcd_ = std::make_unique<Etcd>(dir_.path());
  }

  [[nodiscard]] std::string store() const { return dir_ / "QOR.cfg"; }
  [[nodiscard]] std::string out() const { return read_file(dir_ / "sync.out"); }
  [[nodiscard]] std::string err() const { return read_file(dir_ / "sync.err"); }

  // `qorcfg sync` on the test's store; --once when `once`.
  std::unique_ptr<Child> sync(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--endpoints", etcd_->url(), "--prefix",    kPrefix,
                                  "--store",     store(),      "--retry-max", "1"};
    args.insert(args.end(), more.begin(), more.end());
    return start_sync(args, dir_ / "sync.out", dir_ / "sync.err");
  }
  int sync_once() { return sync({"--once"})->wait(60s); }

  // Whether the store holds the cluster's prefix and the `local` entries,
  // and nothing else.
  bool mirrors(const Entries& local) {
    Entries want = etcd_->read(kPrefix);
    want.insert(local.begin(), local.end());
    return store_entries(store()) == want;
  }
  void expect_mirrors(const Entries& local, std::chrono::milliseconds limit = 20s) {
    EXPECT_TRUE(eventually([&] { return mirrors(local); }, limit))
        << "store:\n"
        << read_file(store()) << "\nsync's output:\n"
        << out() << err();
  }

  std::unique_ptr<Etcd> etcd_;
};

// The README's example of many machines, as written: a put with etcdctl, one
// pass of the sync on the plain store, a get that gives the new value.
TEST_F(Sync, TheReadmeExampleRunsAsWritten) {
  if (std::string(QOR_ETCDCTL_BINARY).empty()) GTEST_SKIP() << "etcdctl is not installed";
  configure_store();
  write_file(store_file(), "");
  const auto dir_of = [](const std::string& file) { return file.substr(0, file.rfind('/')); };
  const std::string out = dir_ / "example.out";
  const std::string command = "cd '" + std::string(dir_.path()) + "' && PATH='" +
                              dir_of(QORCFG_BINARY) + ":" + dir_of(QOR_ETCDCTL_BINARY) +
                              ":'\"$PATH\" ETCDCTL_API=3 ETCDCTL_ENDPOINTS='" + etcd_->url() +
                              "' bash '" QOR_SOURCE_DIR "/tests/support/readme_blocks.sh' run '" +
                              QOR_SOURCE_DIR "/README.md' sync-example >'" + out + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << read_file(out);
  EXPECT_NE(read_file(out).find("mail2"), std::string::npos) << read_file(out);
  EXPECT_EQ(store_entries(store_file()).at("ServerName"), "mail2");
}

TEST_F(Sync, AThousandKeysArriveInOneChangeAndLocalLinesKeepTheirBytes) {
  const std::string local = "# set by the installer\r\nHomeDirectory=/opt/qor\r\nPort=25\r\n";
  write_file(store(), local);
  std::vector<cli::etcd::KeyValue> kvs;
  for (int i = 0; i < 1000; ++i)
    kvs.push_back({kPrefix + "Key" + std::to_string(i), "value " + std::to_string(i)});
  std::int64_t last = 0;
  for (std::size_t at = 0; at < kvs.size(); at += 100)
    last = etcd_->put_all({kvs.begin() + at, kvs.begin() + at + 100});
  ASSERT_EQ(sync_once(), 0) << err();
  EXPECT_TRUE(mirrors({{"HomeDirectory", "/opt/qor"}, {"Port", "25"}}));
  EXPECT_EQ(read_file(store()).substr(0, local.size()), local);
  EXPECT_EQ(reported_revisions(out()), std::vector<std::int64_t>{last}) << out();
}

TEST_F(Sync, PutsAndDeletesAreAppliedAndOnlyOwnedNamesRemoved) {
  write_file(store(), "Local=installer\r\nShared=installer\r\n");
  etcd_->put(kPrefix + "ServerName", "mail1");
  auto s = sync();
  expect_mirrors({{"Local", "installer"}, {"Shared", "installer"}});

  etcd_->put(kPrefix + "ServerName", "mail2");
  etcd_->put(kPrefix + "Proxy", "p1;p2");
  expect_mirrors({{"Local", "installer"}, {"Shared", "installer"}});
  etcd_->remove(kPrefix + "Proxy");
  // A delete in the cluster of a name the sync never wrote (its put was
  // refused) leaves the local entry.
  etcd_->put(kPrefix + "Local", "two\nlines");
  etcd_->remove(kPrefix + "Local");
  const std::int64_t last = etcd_->put(kPrefix + "Marker", "1");
  expect_mirrors({{"Local", "installer"}, {"Shared", "installer"}});
  // A put takes the name over; its delete then removes it.
  etcd_->put(kPrefix + "Shared", "cluster");
  etcd_->remove(kPrefix + "Shared");
  expect_mirrors({{"Local", "installer"}});

  // A local change to an owned name is overwritten at its next event, and said.
  ASSERT_EQ(QOR_setCfgDataEx(store().c_str(), "ServerName", "by hand"), 0);
  etcd_->put(kPrefix + "ServerName", "mail3");
  expect_mirrors({{"Local", "installer"}});
  const std::vector<std::string> lines = {"ServerName (local change overwritten)",
                                          "kept Local (set locally, not the sync's)",
                                          "revision " + std::to_string(last) + ": set Marker"};
  for (const std::string& line : lines)
    EXPECT_TRUE(eventually([&] { return out().find(line) != std::string::npos; }, 10s))
        << line << " is not in\n"
        << out();

  s->signal(SIGTERM);
  EXPECT_EQ(s->wait(10s), 0);
}

TEST_F(Sync, KeysTheStoreRefusesAreLoggedAndTheRestApplied) {
  const std::vector<std::string> refused = {kPrefix + "a=b",
                                            kPrefix + "#comment",
                                            kPrefix + " lead",
                                            kPrefix + "line\nbreak",
                                            kPrefix + std::string(1025, 'n'),
                                            kPrefix};
  std::vector<cli::etcd::KeyValue> kvs{{kPrefix + "Good1", "1"}, {kPrefix + "Bad", "two\nlines"}};
  for (const std::string& k : refused) kvs.push_back({k, "v"});
  kvs.push_back({kPrefix + "Good2", "2"});
  ASSERT_EQ(sync_once(), 0) << err();  // nothing there yet
  auto s = sync();
  etcd_->put_all(kvs);  // one revision: the good keys are applied, the rest logged
  EXPECT_TRUE(eventually([&] { return store_entries(store()).size() == 2; }, 20s)) << err();
  EXPECT_EQ(store_entries(store()), (Entries{{"Good1", "1"}, {"Good2", "2"}}));
  for (const std::string& k : refused)
    EXPECT_NE(err().find("refused " + k.substr(0, 64)), std::string::npos) << k;
  EXPECT_NE(err().find("refused " + kPrefix + "Bad: a value cannot hold a line break"),
            std::string::npos)
      << err();
  // A whole read refuses the same keys and applies the rest.
  s->signal(SIGTERM);
  EXPECT_EQ(s->wait(10s), 0);
  ASSERT_EQ(sync_once(), 0) << err();
  EXPECT_EQ(store_entries(store()), (Entries{{"Good1", "1"}, {"Good2", "2"}}));
}

// Restarts of etcd and of the sync while a writer keeps changing the prefix:
// at the end the store is the cluster's prefix, and the revisions the sync
// reported never went back.
TEST_F(Sync, RestartsOfEtcdAndOfTheSyncLoseNothing) {
  write_file(store(), "Local=kept\r\n");
  auto s = sync();
  std::mt19937 random(7);
  int op = 0;
  const auto change = [&](int count) {
    for (int i = 0; i < count; ++i, ++op) {
      const std::string key = kPrefix + "K" + std::to_string(random() % 40);
      if (random() % 4 == 0)
        etcd_->remove(key);
      else
        etcd_->put(key, "v" + std::to_string(op));
    }
  };
  for (int round = 0; round < 3; ++round) {
    change(40);
    etcd_->kill();  // mid-stream: the sync is applying what came before
    std::this_thread::sleep_for(200ms);
    etcd_->start();
    ASSERT_FALSE(HasFatalFailure());
    change(40);
    s->signal(SIGKILL);
    (void)s->wait(10s);
    change(20);  // while no sync runs
    s = sync();
  }
  change(20);
  expect_mirrors({{"Local", "kept"}}, 30s);
  const std::vector<std::int64_t> revs = reported_revisions(out());
  EXPECT_TRUE(std::is_sorted(revs.begin(), revs.end())) << out();
}

TEST_F(Sync, ACompactedRevisionIsReadWholeAndTheDifferenceApplied) {
  write_file(store(), "Local=kept\r\n");
  etcd_->put(kPrefix + "Stays", "1");
  etcd_->put(kPrefix + "Goes", "1");
  etcd_->put(kPrefix + "Changes", "1");
  ASSERT_EQ(sync_once(), 0) << err();
  etcd_->remove(kPrefix + "Goes");
  etcd_->put(kPrefix + "Changes", "2");
  etcd_->put(kPrefix + "New", "1");
  etcd_->remove(kPrefix + "Local");
  std::int64_t now = 0;
  (void)etcd_->read(kPrefix, &now);
  etcd_->compact(now);
  auto s = sync();
  expect_mirrors({{"Local", "kept"}});
  EXPECT_NE(err().find("is compacted"), std::string::npos) << err();
  etcd_->put(kPrefix + "After", "1");  // and the watch goes on from there
  expect_mirrors({{"Local", "kept"}});
}

// Another process sets local names all the while: every one of its sets
// survives the sync's rewrites, and the sync's changes survive its.
TEST_F(Sync, SetsOfAnotherProcessAreNotLost) {
  write_file(store(), "");
  auto s = sync();
  ASSERT_TRUE(eventually([&] { return exists(store() + ".sync"); }, 20s)) << err();
  const pid_t writer = ::fork();
  if (writer == 0) {
    for (int i = 0; i < 300; ++i)
      if (QOR_setCfgDataEx(store().c_str(), ("Local" + std::to_string(i % 100)).c_str(),
                           std::to_string(i).c_str()) != 0)
        ::_exit(1);
    ::_exit(0);
  }
  for (int i = 0; i < 150; ++i)
    etcd_->put(kPrefix + "C" + std::to_string(i % 50), std::to_string(i));
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Entries local;
  for (int i = 200; i < 300; ++i) local["Local" + std::to_string(i % 100)] = std::to_string(i);
  expect_mirrors(local);
}

TEST_F(Sync, PublishPutsLocalValuesIntoTheCluster) {
  write_file(store(), "ServerName=mail9\r\nProxyList=a;b\r\n");
  const auto publish = [&](const std::vector<std::string>& names) {
    std::vector<std::string> args{"publish", "--endpoints", etcd_->url(), "--prefix",
                                  kPrefix,   "--store",     store()};
    args.insert(args.end(), names.begin(), names.end());
    return run_tool(args);
  };
  const ToolRun ok = publish({"ServerName", "ProxyList"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(etcd_->read(kPrefix), (Entries{{"ServerName", "mail9"}, {"ProxyList", "a;b"}}));
  const ToolRun missing = publish({"ServerName", "Nowhere"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Nowhere"), std::string::npos);
}

TEST_F(Sync, AUserAndPasswordAreAskedForWhenTheClusterWantsThem) {
  if (*QOR_ETCDCTL_BINARY == '\0')
    GTEST_SKIP() << "etcdctl (Debian's etcd-client) is not installed";
  for (const char* step : {"user add root:s3cret", "auth enable"}) {
    std::vector<std::string> argv{QOR_ETCDCTL_BINARY, "--endpoints", etcd_->url()};
    for (const std::string& w : words(step)) argv.push_back(w);
    ASSERT_EQ(Child(argv, dir_ / "etcdctl.log", dir_ / "etcdctl.log").wait(20s), 0)
        << read_file(dir_ / "etcdctl.log");
  }
  etcd_->log_in("root", "s3cret");
  etcd_->put(kPrefix + "ServerName", "mail2");
  EXPECT_EQ(sync_once(), 8);  // no user given: the cluster says no
  EXPECT_NE(err().find("user name is empty"), std::string::npos) << err();
  write_file(dir_ / "password", "s3cret\n", 0600);
  ASSERT_EQ(sync({"--once", "--user", "root", "--password-file", dir_ / "password"})->wait(30s), 0)
      << err();
  EXPECT_EQ(store_entries(store()), (Entries{{"ServerName", "mail2"}}));
}

TEST_F(Sync, TlsWithAClientCertificate) {
  Tls tls;
  ASSERT_TRUE(make_certificates(dir_.path(), tls)) << read_file(dir_ / "openssl.log");
  ASSERT_TRUE(make_dir(dir_ / "tls"));
  etcd_ = std::make_unique<Etcd>(dir_ / "tls", &tls);
  ASSERT_FALSE(HasFatalFailure());
  etcd_->put(kPrefix + "ServerName", "mail2");
  EXPECT_EQ(sync_once(), 8);  // the server's certificate is not one the system trusts
  ASSERT_EQ(sync({"--once", "--cacert", tls.ca, "--cert", tls.client_cert, "--key", tls.client_key})
                ->wait(30s),
            0)
      << err();
  EXPECT_EQ(store_entries(store()), (Entries{{"ServerName", "mail2"}}));
}

}  // namespace
}  // namespace qor::test::sync
