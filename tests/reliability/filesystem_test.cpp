// The store, the hive, restore and the response file on file systems that
// refuse writes: a small tmpfs that fills in the middle of a write, a
// read-only remount, a directory the caller may not write (an unprivileged
// user through setpriv); symbolic links planted where temporary files and the
// log are made and at the files written on a caller's behalf; files owned by
// another user; the umask. Writes fail with a
// clear code and leave every file as it was, gets go on working, nothing a
// planted link points at is touched, and mode, owner and group are kept.
// Mounts happen in a mount namespace of the test process, so none outlives
// it; where the machine refuses mounts or users, the test says so and skips.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "QOR_api.h"
#include "QOR_status.h"
#include "seal/e2e.h"
#include "tests/reliability/harness.h"
#include "tests/support/child_process.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr gid_t kOtherGroup = 65534;

// qorcfg's exit code for a change that cannot be stored.
constexpr int kNotStored = 7;
// Its exit code for a change the system refuses: no permission, or a
// read-only file system.
constexpr int kRefused = 4;

std::string hive_text(const std::string& config_dir, const std::string& padding = {}) {
  return "REGEDIT4\r\n\r\n" + padding +
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n\"ConfigDir\"=\"" + config_dir +
         "\"\r\n\"InstallStatus\"=\"302\"\r\n";
}

struct Stat {
  bool ok = false;
  unsigned mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
Stat stat_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// The value of `name` in the plain store, or the get's code.
std::string get_plain(const char* name) {
  char buffer[1025];
  unsigned short len = sizeof buffer;
  const int rc = QOR_getCfgData(name, buffer, &len);
  return rc == 0 ? std::string(buffer, len) : "error " + std::to_string(rc);
}

// Temporary files of the store's, the hive's and the response file's writers.
std::vector<std::string> temp_files(const std::string& dir) {
  std::vector<std::string> all;
  for (const char* prefix : {".QOR.cfg.tmp-", ".registry.reg.tmp-", ".setup.iss.tmp-"})
    for (std::string& f : files_with_prefix(dir, prefix)) all.push_back(std::move(f));
  return all;
}

class FileSystems : public IsolatedTest {
 protected:
  // Moves the hive to `path` with `text` for the rest of the test.
  void use_hive_at(const std::string& path, const std::string& text) {
    write_file(path, text);
    hive_env_ = std::make_unique<ScopedEnv>("QOR_REGISTRY", path);
  }

  // A tmpfs of `size` at `where`, in a mount namespace of this process; false
  // (with the reason in `why`) where the machine does not allow it.
  bool mount_tmpfs(const std::string& where, const char* size, std::string& why) {
    if (!in_namespace_) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("no private mount namespace here: ") + std::strerror(errno);
        return false;
      }
      in_namespace_ = true;
    }
    ::mkdir(where.c_str(), 0755);
    const std::string options = std::string("size=") + size + ",mode=0755";
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why = std::string("tmpfs cannot be mounted here: ") + std::strerror(errno);
      return false;
    }
    mounted_.push_back(where);
    return true;
  }
  ~FileSystems() override {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
      ::umount2(it->c_str(), MNT_DETACH);
  }

  // A store directory `dir` named by the hive, holding `store` (with the
  // log switched on into `dir` when `log`).
  void lay_out(const std::string& dir, const std::string& store, bool log = false) {
    configure_store(dir);
    write_file(dir + "/QOR.cfg",
               store + (log ? "CFG_CFG_DEBUG_LOG_ON=1\r\nDebugLogPath=" + dir + "\r\n" : ""));
  }

  bool in_namespace_ = false;
  std::vector<std::string> mounted_;
  std::unique_ptr<ScopedEnv> hive_env_;
};

const std::string kStore = "# kept\r\nName=old value\r\nOther=other value\r\n";

// A store of about 64 KiB on a tmpfs with 16 KiB left: the new text's
// temporary file fills the disk in the middle of its write.
TEST_F(FileSystems, FullDiskFailsTheWriteAndKeepsEveryFile) {
  const std::string fs = dir_ / "fs";
  std::string why;
  if (!mount_tmpfs(fs, "512k", why)) GTEST_SKIP() << why;
  const std::string big(64 * 1024, 'x');
  lay_out(fs, kStore + "# " + big + "\r\n");
  const std::string store = fs + "/QOR.cfg";
  // The hive lives on the full disk too, as large as the store.
  const std::string hive = fs + "/registry.reg";
  use_hive_at(hive, hive_text(fs, "; " + big + "\r\n"));
  const std::string source = dir_ / "source.cfg";
  write_file(source, "Restored=yes\r\n# " + big + "\r\n");
  const std::string response = fs + "/setup.iss";
  write_file(response, "[Old]\r\nEntry=kept\r\n");

  // Fill the disk, then leave 16 KiB.
  const std::string filler = fs + "/filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(::ftruncate(fd, st.st_size - 16 * 1024), 0);
    ::close(fd);
  }
  const std::string store_before = read_file(store);
  const std::string hive_before = read_file(hive);

  EXPECT_EQ(QOR_setCfgData("Name", "new value"), QOR_ERR_SET_FAILED);
  EXPECT_EQ(QOR_setCfgData("Added", "new entry"), QOR_ERR_SET_FAILED);
  EXPECT_EQ(QOR_restoreCfgStorage(source.c_str()), QOR_ERR_FILE_IO);
  EXPECT_EQ(QOR_ResetInstallResult(), QOR_ERR_SET_FAILED);
  const ToolRun tool = run_tool({"set", "Name", "from the tool"});
  EXPECT_EQ(tool.exit_code, kNotStored);
  EXPECT_NE(tool.err.find("QOR_ERR_SET_FAILED (-2009)"), std::string::npos) << tool.err;
  EXPECT_EQ(read_file(store), store_before);
  EXPECT_EQ(read_file(hive), hive_before);
  EXPECT_EQ(get_plain("Name"), "old value");
  EXPECT_EQ(QOR_GetInstallResult(), 302);

  // With no byte left even the small response file cannot be written.
  {
    const int fd = ::open((fs + "/filler2").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string block(1024, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  EXPECT_EQ(QOR_CreateResponseFile(response.c_str()), QOR_ERR_RESPONSE_FILE);
  EXPECT_EQ(read_file(response), "[Old]\r\nEntry=kept\r\n");
  EXPECT_TRUE(temp_files(fs).empty()) << "a temporary file is left";

  // Room again: everything works.
  ::unlink(filler.c_str());
  ::unlink((fs + "/filler2").c_str());
  EXPECT_EQ(QOR_setCfgData("Name", "new value"), 0);
  EXPECT_EQ(get_plain("Name"), "new value");
  EXPECT_EQ(QOR_ResetInstallResult(), 0);
  EXPECT_EQ(QOR_CreateResponseFile(response.c_str()), 0);
}

TEST_F(FileSystems, ReadOnlyRemountFailsWritesAndKeepsGets) {
  const std::string fs = dir_ / "fs";
  std::string why;
  if (!mount_tmpfs(fs, "1m", why)) GTEST_SKIP() << why;
  lay_out(fs, kStore, true);
  const std::string hive = fs + "/registry.reg";
  use_hive_at(hive, hive_text(fs));
  const std::string other = fs + "/other.cfg";
  write_file(other, kStore);
  const std::string response = fs + "/setup.iss";
  write_file(response, "[Old]\r\n");
  const std::string source = dir_ / "source.cfg";
  write_file(source, "Restored=yes\r\n");
  ASSERT_EQ(::mount(nullptr, fs.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  const std::string before = read_file(fs + "/QOR.cfg");

  EXPECT_EQ(QOR_setCfgData("Name", "new value"), QOR_ERR_SET_FAILED);
  EXPECT_EQ(QOR_setCfgDataEx(other.c_str(), "Name", "new value"), QOR_ERR_SET_FAILED);
  EXPECT_EQ(QOR_setCfgDataEx((fs + "/missing.cfg").c_str(), "Name", "x"), QOR_ERR_CFG_FILE);
  EXPECT_EQ(QOR_restoreCfgStorage(source.c_str()), QOR_ERR_FILE_OPEN);
  EXPECT_EQ(QOR_CreateResponseFile(response.c_str()), QOR_ERR_RESPONSE_FILE);
  EXPECT_EQ(QOR_ResetInstallResult(), QOR_ERR_SET_FAILED);
  EXPECT_EQ(run_tool({"hive", "set", "QOR", "Extra", "value"}).exit_code, kRefused);
  EXPECT_EQ(read_file(hive), hive_text(fs));
  EXPECT_EQ(QOR_GetInstallResult(), 302);
  EXPECT_EQ(read_file(fs + "/QOR.cfg"), before);
  EXPECT_EQ(read_file(other), kStore);
  EXPECT_EQ(read_file(response), "[Old]\r\n");
  EXPECT_EQ(get_plain("Name"), "old value");
  EXPECT_EQ(get_plain("Missing"), "error " + std::to_string(QOR_ERR_NO_ENTRY));
  char buffer[64];
  unsigned short len = sizeof buffer;
  EXPECT_EQ(QOR_getCfgDataEx(other.c_str(), "Other", buffer, &len), 0);
  const ToolRun tool = run_tool({"set", "Name", "from the tool"});
  EXPECT_EQ(tool.exit_code, kRefused);
  EXPECT_NE(tool.err.find("QOR_ERR_SET_FAILED (-2009)"), std::string::npos) << tool.err;
  EXPECT_EQ(run_tool({"get", "Name"}).out, "old value\n");
}

// A user who may write the store but not its directory (a root-owned
// directory 0755 holding a store 0666): sets rewrite the store in place,
// keeping its mode, owner and inode and leaving nothing beside it. A store
// the user may only read is refused with -2009, which the tool reports as
// the permission problem it is; the store is unchanged, gets work.
TEST_F(FileSystems, DirectoryTheCallerCannotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string cfg = dir_ / "cfg";
  const std::string store = cfg + "/QOR.cfg";
  ::mkdir(cfg.c_str(), 0755);
  lay_out(cfg, kStore);
  ::chmod(store.c_str(), 0666);
  struct stat before {};
  ASSERT_EQ(::stat(store.c_str(), &before), 0);
  auto as_nobody = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                    QORCFG_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess child("/usr/bin/setpriv", all);
    ToolRun r;
    r.exit_code = child.wait();
    r.out = child.out() + child.err();
    return r;
  };
  const ToolRun probe = as_nobody({"where"});
  if (probe.exit_code != 0) GTEST_SKIP() << "setpriv cannot switch users here: " << probe.out;

  const ToolRun set = as_nobody({"set", "Name", "new value"});
  EXPECT_EQ(set.exit_code, 0) << set.out;
  const ToolRun add = as_nobody({"set", "Added", "x"});
  EXPECT_EQ(add.exit_code, 0) << add.out;
  EXPECT_EQ(as_nobody({"get", "Name"}).out, "new value\n");
  EXPECT_EQ(as_nobody({"get", "Added"}).out, "x\n");
  struct stat after {};
  ASSERT_EQ(::stat(store.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(stat_of(store).mode, 0666u);
  EXPECT_EQ(stat_of(store).uid, 0u);
  EXPECT_TRUE(temp_files(cfg).empty());

  ::chmod(store.c_str(), 0644);
  const std::string kept = read_file(store);
  const ToolRun refused = as_nobody({"set", "Name", "refused"});
  EXPECT_EQ(refused.exit_code, kRefused);
  EXPECT_NE(refused.out.find("QOR_ERR_SET_FAILED (-2009)"), std::string::npos) << refused.out;
  EXPECT_EQ(read_file(store), kept);
  EXPECT_EQ(as_nobody({"get", "Name"}).out, "new value\n");
  EXPECT_TRUE(temp_files(cfg).empty());
}

// Links planted where the writers make their temporary files and where the
// log goes, each pointing at a victim file: the victim is never touched, and
// every call works as without the links.
TEST_F(FileSystems, PlantedLinksTouchNoVictim) {
  const std::string cfg = dir_ / "cfg";
  ::mkdir(cfg.c_str(), 0755);
  lay_out(cfg, kStore, true);
  const std::string victim = dir_ / "victim";
  write_file(victim, "victim\n", 0640);
  const Stat victim_before = stat_of(victim);
  std::vector<std::string> links;
  for (const char* prefix : {".QOR.cfg.tmp-", ".registry.reg.tmp-", ".setup.iss.tmp-"})
    for (const char* suffix : {"", "0", "0000000000000000", "ffffffffffffffff", "X"})
      links.push_back(std::string(prefix) + suffix);
  for (const std::string& l : links) {
    ASSERT_EQ(::symlink(victim.c_str(), (cfg + "/" + l).c_str()), 0);
    ::symlink(victim.c_str(), (dir_ / l).c_str());
  }
  ASSERT_EQ(::symlink(victim.c_str(), (cfg + "/CFG_error.log").c_str()), 0);
  const std::string response = cfg + "/setup.iss";
  ASSERT_EQ(::symlink(victim.c_str(), response.c_str()), 0);

  EXPECT_EQ(get_plain("Missing"), "error " + std::to_string(QOR_ERR_NO_ENTRY));  // logs
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(QOR_setCfgData("Name", ("value " + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(QOR_setCfgData(("Added" + std::to_string(i)).c_str(), "x"), 0);
  }
  EXPECT_EQ(QOR_ResetInstallResult(), 0);
  EXPECT_EQ(run_tool({"hive", "set", "QOR", "Extra", "value"}).exit_code, 0);
  EXPECT_EQ(QOR_CreateResponseFile(response.c_str()), 0);
  const std::string source = dir_ / "source.cfg";
  write_file(source, "Restored=yes\r\n");
  EXPECT_EQ(QOR_restoreCfgStorage(source.c_str()), 0);

  EXPECT_EQ(read_file(victim), "victim\n");
  const Stat victim_after = stat_of(victim);
  EXPECT_EQ(victim_after.mode, victim_before.mode);
  EXPECT_EQ(victim_after.uid, victim_before.uid);
  EXPECT_EQ(get_plain("Restored"), "yes");
  EXPECT_EQ(QOR_GetInstallResult(), 0);
  // The response file's link was replaced by the file itself.
  EXPECT_EQ(read_file(response).substr(0, 22), "[InstallShield Silent]");
  EXPECT_FALSE(S_ISLNK(stat_of(response).mode));
}

// Every file written on a caller's behalf, at a path that holds a plain
// file or a symbolic link (the caller's own, to a file or to nothing; or
// another user's, planted in a directory open to all as /tmp is): a link
// of another user's is never written through nor removed (the call fails
// with its open code), nor is a link that leads nowhere written through; a
// link of the caller's own is followed by the writers that overwrite a
// file, replaced by the response file, and refused by keygen, which never
// overwrites anything.
TEST_F(FileSystems, LinksAtACallersTargetAreFollowedOnlyWhenTheCallersOwn) {
  const std::string cfg = dir_ / "cfg";
  ::mkdir(cfg.c_str(), 0755);
  lay_out(cfg, kStore);
  const std::string shared = dir_ / "shared";  // open to all, sticky
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const bool root = ::geteuid() == 0;

  seal::KeyMaterial keys{};
  const std::string with_key = dir_ / "with_key.e2e";
  write_file(dir_ / "pub.key", "KEY");
  ASSERT_TRUE(
      seal::export_e2e(&keys, "a", "b", (dir_ / "pub.key").c_str(), "t", with_key.c_str()).is_ok());

  enum class Own { followed, replaced, refused };
  struct Writer {
    const char* what;
    std::function<int(const std::string&)> write;
    int refused;  // its code for a refused target (0: any failure)
    Own own;
  };
  const Writer writers[] = {
      {"backup", [](const std::string& p) { return QOR_backupCfgStorage(p.c_str()); },
       QOR_ERR_FILE_OPEN, Own::followed},
      {"export-e2e's data file",
       [&](const std::string& p) {
         return seal::export_e2e(&keys, "a", "b", nullptr, "t", p.c_str()).value();
       },
       QOR_ERR_FILE_OPEN, Own::followed},
      {"import-e2e's --key-out",
       [&](const std::string& p) {
         char w1[1024], w2[1024], type[1024], key_out[1024];
         std::strcpy(key_out, p.c_str());
         return seal::import_e2e(&keys, w1, w2, key_out, type, with_key.c_str()).value();
       },
       QOR_ERR_FILE_OPEN, Own::followed},
      {"the response file", [](const std::string& p) { return QOR_CreateResponseFile(p.c_str()); },
       QOR_ERR_RESPONSE_FILE, Own::replaced},
      {"keygen",
       [](const std::string& p) {
         return run_tool({"keygen", p}).exit_code;
       },
       0, Own::refused},
  };
  enum class At { plain, own_link, own_dangling, foreign_link, foreign_dangling };
  const char* const kAt[] = {"a plain file", "a link of our own", "a dangling link of our own",
                             "a link of another user's", "a dangling link of another user's"};
  const std::string victim = dir_ / "victim";
  const std::string nowhere = dir_ / "nowhere";
  for (const Writer& w : writers)
    for (const At at :
         {At::plain, At::own_link, At::own_dangling, At::foreign_link, At::foreign_dangling}) {
      SCOPED_TRACE(std::string(w.what) + " at " + kAt[static_cast<int>(at)]);
      const bool foreign = at == At::foreign_link || at == At::foreign_dangling;
      const bool dangling = at == At::own_dangling || at == At::foreign_dangling;
      if (foreign && !root) continue;  // reported below
      const std::string target = shared + "/target";
      (void)::unlink(target.c_str());
      (void)::unlink(nowhere.c_str());
      write_file(victim, "victim\n", 0644);
      const std::string points_at = dangling ? nowhere : victim;
      if (at == At::plain) {
        write_file(target, "old\n", 0644);
      } else if (foreign) {
        auto planter = ChildProcess::fork([&] {
          return ::setgid(kOtherGroup) == 0 && ::setuid(kOtherUser) == 0 &&
                         ::symlink(points_at.c_str(), target.c_str()) == 0
                     ? 0
                     : 1;
        });
        ASSERT_EQ(planter->wait(), 0);
      } else {
        ASSERT_EQ(::symlink(points_at.c_str(), target.c_str()), 0);
      }
      const int rc = w.write(target);
      const bool refused = foreign || w.own == Own::refused || (dangling && w.own == Own::followed);
      const bool through = !refused && at == At::own_link && w.own == Own::followed;
      struct stat st {};
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_EQ(read_file(victim) != "victim\n", through) << "the link's target written";
      if (refused) {
        EXPECT_TRUE(w.refused == 0 ? rc != 0 : rc == w.refused) << rc;
        EXPECT_EQ(S_ISLNK(st.st_mode), at != At::plain) << "the link was removed";
        EXPECT_FALSE(exists(nowhere)) << "a file was made where a link led";
        if (at == At::plain) {
          EXPECT_EQ(read_file(target), "old\n");
        }
      } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), through);
        EXPECT_NE(read_file(target), "old\n");
        if (!through) {
          EXPECT_NE(read_file(target), "victim\n");
        }
      }
    }
  figures("links at a caller's target: %s", root ? "every case"
                                                 : "the caller's own links only "
                                                   "(planting another user's "
                                                   "needs root)");
}

// Files owned by another user, or with another group, keep mode, owner and
// group through every kind of write.
TEST_F(FileSystems, ForeignOwnerGroupAndModeAreKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const std::string cfg = dir_ / "cfg";
  ::mkdir(cfg.c_str(), 0755);
  lay_out(cfg, kStore);
  const std::string store = cfg + "/QOR.cfg";
  const std::string other = cfg + "/other.cfg";
  write_file(other, kStore);
  struct Case {
    std::string path;
    uid_t uid;
    gid_t gid;
    unsigned mode;
  };
  const std::vector<Case> cases = {
      {store, kOtherUser, kOtherGroup, 0640},
      {other, 0, kOtherGroup, 0660},
      {hive_path(), kOtherUser, 0, 0604},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chown(c.path.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
  }
  EXPECT_EQ(QOR_setCfgData("Name", "new value"), 0);
  EXPECT_EQ(QOR_setCfgDataEx(other.c_str(), "Added", "x"), 0);
  EXPECT_EQ(QOR_ResetInstallResult(), 0);
  EXPECT_EQ(run_tool({"hive", "set", "QOR", "Extra", "value"}).exit_code, 0);
  for (const Case& c : cases) {
    const Stat s = stat_of(c.path);
    EXPECT_EQ(s.mode, c.mode) << c.path;
    EXPECT_EQ(s.uid, c.uid) << c.path;
    EXPECT_EQ(s.gid, c.gid) << c.path;
  }
  const std::string source = dir_ / "source.cfg";
  write_file(source, "Restored=yes\r\n", 0644);
  EXPECT_EQ(QOR_restoreCfgStorage(source.c_str()), 0);
  const Stat restored = stat_of(store);
  EXPECT_EQ(restored.mode, 0640u);
  EXPECT_EQ(restored.uid, kOtherUser);
  EXPECT_EQ(restored.gid, kOtherGroup);
}

// New files take the umask; existing files keep their mode whatever it is.
TEST_F(FileSystems, UmaskShapesNewFilesOnly) {
  struct ScopedUmask {
    explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
    ~ScopedUmask() { ::umask(old); }
    mode_t old;
  };
  for (mode_t mask : {mode_t{0000}, mode_t{0022}, mode_t{0077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const std::string cfg = dir_ / ("cfg" + std::to_string(mask));
    ::mkdir(cfg.c_str(), 0755);
    configure_store(cfg);
    const std::string existing = cfg + "/existing.cfg";
    write_file(existing, kStore, 0640);
    const std::string source = dir_ / "source.cfg";
    write_file(source, "Restored=yes\r\n", 0600);
    const std::string new_hive = cfg + "/registry.reg";
    ScopedUmask umask_for_the_case(mask);

    EXPECT_EQ(QOR_setCfgDataEx((cfg + "/new.cfg").c_str(), "Name", "first"), 0);
    EXPECT_EQ(QOR_setCfgDataEx((cfg + "/new.cfg").c_str(), "Name", "second"), 0);
    EXPECT_EQ(QOR_setCfgDataEx(existing.c_str(), "Name", "changed"), 0);
    EXPECT_EQ(QOR_CreateResponseFile((cfg + "/setup.iss").c_str()), 0);
    EXPECT_EQ(QOR_restoreCfgStorage(source.c_str()), 0);  // creates QOR.cfg
    EXPECT_EQ(run_tool({"--registry", new_hive, "hive", "set", "QOR", "Name", "v"}).exit_code, 0);
    EXPECT_EQ(run_tool({"--registry", new_hive, "hive", "set", "QOR", "Name", "w"}).exit_code, 0);

    EXPECT_EQ(stat_of(cfg + "/new.cfg").mode, 0666u & ~mask);
    EXPECT_EQ(stat_of(existing).mode, 0640u);
    EXPECT_EQ(stat_of(cfg + "/setup.iss").mode, 0666u & ~mask);
    EXPECT_EQ(stat_of(cfg + "/QOR.cfg").mode, 0666u & ~mask);
    EXPECT_EQ(stat_of(new_hive).mode, 0644u & ~mask);
    EXPECT_TRUE(temp_files(cfg).empty()) << "a temporary file is left";
  }
}

}  // namespace
}  // namespace qor::test
