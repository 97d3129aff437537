// The sync's figures, measured against a real etcd (not a ctest test: run
// it by hand, build/default/tests/sync/sync_figures): how long from a put
// in the cluster until QOR_getCfgData on this machine gives the new value
// (median and worst of QOR_SYNC_PUTS puts, default 1000, into a store of
// 1,000 entries), how long a whole read of 1,000 keys applied in one change
// takes (a `qorcfg sync --once` process, from start to end), and how many
// restarts of etcd and of the sync (QOR_SYNC_ROUNDS of each, default 10)
// leave the store equal to the cluster.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

using Clock = std::chrono::steady_clock;
const std::string kPrefix = "/qor/web/";

int from_env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string value_of(const char* name) {
  char buf[1025];
  unsigned short len = sizeof buf;
  return QOR_getCfgData(name, buf, &len) == 0 ? std::string(buf) : std::string();
}

class SyncFigures : public IsolatedTest {
 protected:
  void SetUp() override {
    if (!etcd_installed()) GTEST_SKIP() << "etcd (Debian's etcd-server) is not installed";
    configure_store();
    write_file(store_file(), "");
    etcd_ = std::make_unique<Etcd>(dir_.path());
    std::vector<cli::etcd::KeyValue> kvs;
    for (int i = 0; i < 1000; ++i) kvs.push_back({kPrefix + "Key" + std::to_string(i), "v"});
    for (std::size_t at = 0; at < kvs.size(); at += 100)
      etcd_->put_all({kvs.begin() + at, kvs.begin() + at + 100});
  }
  // A sync of the machine's store (the hive names it), its state beside it.
  std::unique_ptr<Child> sync(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--endpoints", etcd_->url(),  "--prefix",
                                  kPrefix,       "--retry-max", "1"};
    args.insert(args.end(), more.begin(), more.end());
    return start_sync(args, dir_ / "sync.out", dir_ / "sync.err");
  }
  std::unique_ptr<Etcd> etcd_;
};

TEST_F(SyncFigures, PutToReadable) {
  auto s = sync();
  ASSERT_TRUE(eventually([&] { return value_of("Key999") == "v"; }, 30s));
  const int puts = from_env("QOR_SYNC_PUTS", 1000);
  std::vector<double> took;
  for (int i = 0; i < puts; ++i) {
    const std::string value = "mail" + std::to_string(i);
    const auto t0 = Clock::now();
    etcd_->put(kPrefix + "ServerName", value);
    while (value_of("ServerName") != value) {
      ASSERT_LT(Clock::now() - t0, 10s) << "put " << i << " did not arrive";
      std::this_thread::sleep_for(100us);
    }
    took.push_back(ms(Clock::now() - t0));
  }
  std::sort(took.begin(), took.end());
  std::printf(
      "put -> readable through QOR_getCfgData, %d puts, store of %zu entries: "
      "median %.2f ms, 99th %.2f ms, worst %.2f ms\n",
      puts, store_entries(store_file()).size(), took[took.size() / 2], took[took.size() * 99 / 100],
      took.back());
}

TEST_F(SyncFigures, AThousandKeysInOneChange) {
  std::vector<double> took;
  for (int run = 0; run < 5; ++run) {
    write_file(store_file(), "");
    (void)std::remove((store_file() + ".sync").c_str());
    const auto t0 = Clock::now();
    ASSERT_EQ(sync({"--once"})->wait(60s), 0) << read_file(dir_ / "sync.err");
    took.push_back(ms(Clock::now() - t0));
    ASSERT_EQ(store_entries(store_file()).size(), 1000u);
  }
  std::sort(took.begin(), took.end());
  std::printf(
      "1,000 keys read and applied in one change (qorcfg sync --once, whole process), "
      "5 runs: median %.1f ms, worst %.1f ms\n",
      took[2], took.back());
}

TEST_F(SyncFigures, RestartsLoseNothing) {
  const int rounds = from_env("QOR_SYNC_ROUNDS", 10);
  auto s = sync();
  std::mt19937 random(11);
  int changes = 0;
  const auto change = [&](int count) {
    for (int i = 0; i < count; ++i, ++changes) {
      const std::string key = kPrefix + "R" + std::to_string(random() % 100);
      if (random() % 4 == 0)
        etcd_->remove(key);
      else
        etcd_->put(key, "v" + std::to_string(changes));
    }
  };
  for (int round = 0; round < rounds; ++round) {
    change(50);
    etcd_->kill();
    etcd_->start();
    ASSERT_FALSE(HasFatalFailure());
    change(50);
    s->signal(SIGKILL);
    (void)s->wait(10s);
    change(20);
    s = sync();
  }
  const bool same =
      eventually([&] { return store_entries(store_file()) == etcd_->read(kPrefix); }, 60s);
  std::printf(
      "%d kills of etcd and %d of the sync (SIGKILL, mid-stream), %d changes: "
      "the store %s the cluster's prefix\n",
      rounds, rounds, changes, same ? "equals" : "DIFFERS FROM");
  EXPECT_TRUE(same);
}

}  // namespace
}  // namespace qor::test::sync
