// Tests of the platform pieces every shared file relies on: the path rules
// that the store's location, the error log and restore build on, the atomic
// replace (mode kept, symbolic link followed, and no half state whichever
// system call fails), and the cross-process lock (bounded waits, readers
// sharing, a killed holder releasing at once).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/testing.h"
#include "tests/support/fixture.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Names in `dir` other than the given ones (temporaries left behind).
int others_in(const std::string& dir, std::initializer_list<std::string> known) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) ++n;
  }
  return n;
}

class PlatformTest : public ::testing::Test {
 protected:
  ~PlatformTest() override {
    env::testing::fail_syscall_at(0, 0);
    env::testing::set_lock_timeout(0ms);
  }
  test::TempDir dir_;
};

// ---------------------------------------------------------------------------
// Paths.

TEST(Paths, JoinParentAndTheDirectoryChain) {
  struct Case {
    std::string_view dir, joined, parent;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"/etc/qor", "/etc/qor/QOR.cfg", "/etc", {"/etc", "/etc/qor"}},
      {"/etc/qor/", "/etc/qor/QOR.cfg", "/etc/qor", {"/etc", "/etc/qor"}},
      {"/", "/QOR.cfg", "/", {"/"}},
      {"rel/dir", "rel/dir/QOR.cfg", "rel", {"rel", "rel/dir"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir));
    EXPECT_EQ(env::join_path(c.dir, "QOR.cfg"), c.joined);
    EXPECT_EQ(env::parent_path(c.dir), c.parent);
    EXPECT_EQ(env::directory_chain(c.dir), c.chain);
  }
  EXPECT_EQ(env::base_name("/etc/qor/QOR.cfg"), "QOR.cfg");
  for (std::string_view p : {"/", "/x"})
    EXPECT_TRUE(env::is_absolute_path(p) && env::names_volume(p));
  for (std::string_view p : {"", "x", "C:\\x"})
    EXPECT_FALSE(env::is_absolute_path(p) || env::names_volume(p)) << p;
}

// ---------------------------------------------------------------------------
// Atomic replace.

TEST_F(PlatformTest, ReplaceKeepsModeAndReplacesTheTargetOfALink) {
  const std::string target = dir_ / "target";
  const std::string link = dir_ / "link";
  write_file(target, "old", 0640);
  ASSERT_EQ(::symlink("target", link.c_str()), 0);  // relative link

  EXPECT_EQ(env::replace_file(link, "new"), env::Replace::done);
  EXPECT_TRUE(is_link(link));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(others_in(dir_.path(), {"target", "link"}), 0);

  const std::string fresh = dir_ / "fresh";
  EXPECT_EQ(env::replace_file(fresh, "x", {.perm = env::Perm::owner_only}), env::Replace::done);
  EXPECT_EQ(read_file(fresh), "x");
  EXPECT_EQ(mode_of(fresh), 0600u);
}

TEST_F(PlatformTest, ReplaceByAGroupMemberKeepsTheGroup) {
  // A writer that is not the owner but shares the file's group may set the
  // group, not the owner: the group is kept, so the other members keep their
  // access.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr uid_t kOwner = 54321, kWriter = 54322;
  constexpr gid_t kShared = 54323, kWritersOwn = 54324;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  const std::string shared = dir_ / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0770), 0);
  ASSERT_EQ(::chown(shared.c_str(), kOwner, kShared), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
  const std::string file = shared + "/QOR.cfg";
  write_file(file, "old", 0660);
  ASSERT_EQ(::chown(file.c_str(), kOwner, kShared), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0660), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const gid_t groups[] = {kShared};
    if (::setgroups(1, groups) != 0 || ::setgid(kWritersOwn) != 0 || ::setuid(kWriter) != 0)
      ::_exit(2);
    ::_exit(env::replace_file(file, "new") == env::Replace::done ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(st.st_gid, kShared);
  EXPECT_EQ(st.st_uid, kWriter);  // the owner cannot be kept by this writer
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// The generator of 64-bit numbers that a name would come from if the names
// of a thread were the outputs of one seeded sequence (splitmix64): the
// number after `seen`, worked out from `seen` alone.
std::uint64_t splitmix_successor(std::uint64_t seen) {
  auto unshift = [](std::uint64_t x, int s) {
    for (std::uint64_t y = x >> s; y != 0; y >>= s) x ^= y;
    return x;
  };
  auto inverse = [](std::uint64_t m) {
    std::uint64_t i = m;
    for (int k = 0; k < 6; ++k) i *= 2 - m * i;
    return i;
  };
  std::uint64_t z = unshift(seen, 31);
  z = unshift(z * inverse(0x94D049BB133111EBull), 27);
  z = unshift(z * inverse(0xBF58476D1CE4E5B9ull), 30);  // the state that gave `seen`
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

TEST_F(PlatformTest, TemporaryNamesTellNothingOfTheNextOnes) {
  // The names a watcher of the directory sees, one replace after another in
  // one thread: none follows from the one before.
  const std::string target = dir_ / "target";
  write_file(target, "0");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir_.path().c_str(), IN_CREATE), 0);
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(env::replace_file(target, std::to_string(i)), env::Replace::done);
  std::vector<std::uint64_t> seen;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      const std::string name = e->len > 0 ? e->name : "";
      const std::string prefix = ".target.tmp-";
      if (name.rfind(prefix, 0) == 0)
        seen.push_back(std::stoull(name.substr(prefix.size()), nullptr, 16));
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  ASSERT_EQ(seen.size(), 8u);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_NE(seen[i], seen[i - 1]);
    EXPECT_NE(seen[i], splitmix_successor(seen[i - 1])) << "name " << i << " was predictable";
  }
}

TEST_F(PlatformTest, ReplaceThroughDanglingLinkFailsAndKeepsTheLink) {
  const std::string link = dir_ / "link";
  ASSERT_EQ(::symlink("nowhere", link.c_str()), 0);
  EXPECT_NE(env::replace_file(link, "new"), env::Replace::done);
  EXPECT_TRUE(is_link(link));
}

// Whichever system call of the replace fails, the result is whole: either
// the old file untouched (and reported as a failure) or the new text in place
// with the old mode, the link kept, and nothing left behind.
TEST_F(PlatformTest, ReplaceFailingAtAnySystemCallLeavesNoHalfState) {
  const std::string target = dir_ / "target";
  const std::string link = dir_ / "link";
  ASSERT_EQ(::symlink("target", link.c_str()), 0);

  env::testing::fail_syscall_at(1'000'000, EIO);
  write_file(target, "old", 0600);
  ASSERT_EQ(env::replace_file(link, "new"), env::Replace::done);
  const long calls = env::testing::syscall_count();
  ASSERT_GT(calls, 5);

  int failures = 0;
  for (long n = 1; n <= calls; ++n) {
    write_file(target, "old", 0600);
    env::testing::fail_syscall_at(n, EIO);
    const env::Replace r = env::replace_file(link, "new");
    env::testing::fail_syscall_at(0, 0);
    SCOPED_TRACE("failing call " + std::to_string(n));
    EXPECT_TRUE(is_link(link));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(others_in(dir_.path(), {"target", "link"}), 0);
    if (r == env::Replace::failed || r == env::Replace::cannot_create) {
      ++failures;
      EXPECT_EQ(read_file(target), "old");
    } else {
      EXPECT_EQ(read_file(target), "new");
    }
  }
  EXPECT_GE(failures, 5);
}

// ---------------------------------------------------------------------------
// Reads.

// A read gives the file's bytes up to its limit, into a string or a buffer
// of the caller's, with the stamp of the very handle it read through, and
// never waits on or reads anything but a regular file.
TEST_F(PlatformTest, AReadGivesUpToItsLimitThroughOneHandle) {
  const std::string file = dir_ / "f";
  const std::string text = std::string(5000, 'x') + "end";
  write_file(file, text);
  constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
  for (const std::size_t limit :
       {kWhole, std::size_t{0}, std::size_t{3}, std::size_t{4097}, text.size(), text.size() + 1}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const std::string want = text.substr(0, std::min(limit, text.size()));
    std::string out = "old";
    env::FileStamp stamp;
    bool opened = false;
    ASSERT_EQ(env::read_file(file, out, {.limit = limit, .stamp = &stamp, .opened = &opened}),
              env::Err::ok);
    EXPECT_EQ(out, want);
    EXPECT_TRUE(opened);
    EXPECT_EQ(stamp.size, text.size());
    std::vector<unsigned char> buf(std::min(limit, text.size() + 8));
    std::size_t got = 0;
    ASSERT_EQ(env::read_file(file, buf, got, {.limit = limit}), env::Err::ok);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got)), want);
  }
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    env::Err want;
    bool opened;
  } refused[] = {{dir_ / "missing", env::Err::not_found, false},
                 {dir_.path(), env::Err::not_regular, true},
                 {fifo, env::Err::not_regular, true}};
  for (const auto& c : refused) {
    std::string out;
    bool opened = !c.opened;
    EXPECT_EQ(env::read_file(c.path, out, {.opened = &opened}), c.want) << c.path;
    EXPECT_EQ(opened, c.opened) << c.path;
  }
}

// ---------------------------------------------------------------------------
// Locks.

TEST_F(PlatformTest, ExclusiveWaiterTimesOutAndReadersShare) {
  const std::string file = dir_ / "f";
  write_file(file, "x");
  env::testing::set_lock_timeout(200ms);
  struct Case {
    env::LockMode held, wanted;
    env::Err want;
  } cases[] = {
      {env::LockMode::exclusive, env::LockMode::exclusive, env::Err::timeout},
      {env::LockMode::exclusive, env::LockMode::shared, env::Err::timeout},
      {env::LockMode::shared, env::LockMode::exclusive, env::Err::timeout},
      {env::LockMode::shared, env::LockMode::shared, env::Err::ok},
  };
  for (const auto& c : cases) {
    env::FileLock holder;
    ASSERT_EQ(env::lock_file(file, c.held, holder), env::Err::ok);
    env::FileLock waiter;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(env::lock_file(file, c.wanted, waiter), c.want);
    if (c.want == env::Err::timeout) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
      EXPECT_FALSE(waiter.held());
    }
  }
}

TEST_F(PlatformTest, LockOfMissingOrNonRegularFileIsRefused) {
  env::FileLock lock;
  EXPECT_EQ(env::lock_file(dir_ / "missing", env::LockMode::shared, lock), env::Err::not_found);
  EXPECT_EQ(env::lock_file(dir_.path(), env::LockMode::shared, lock), env::Err::not_regular);
}

TEST_F(PlatformTest, LockHeldByKilledProcessIsFreeAtOnce) {
  const std::string file = dir_ / "f";
  write_file(file, "x");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    env::FileLock lock;
    char ok = env::lock_file(file, env::LockMode::exclusive, lock) == env::Err::ok ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'y');

  env::testing::set_lock_timeout(200ms);
  env::FileLock lock;
  EXPECT_EQ(env::lock_file(file, env::LockMode::exclusive, lock), env::Err::timeout);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(env::lock_file(file, env::LockMode::exclusive, lock), env::Err::ok);
}

// A child forked after a reader's open (here: while the reader looks before
// it locks) or while its lock is held shares the descriptor: the reader must
// let go of its lock for the child too, or the child, which lives on
// without exec, keeps the file locked and a writer waits for it.
TEST_F(PlatformTest, AReaderForkedAroundLetsGoOfItsLockForTheChildToo) {
  const std::string file = dir_ / "f";
  write_file(file, "x");
  env::testing::set_lock_timeout(200ms);
  struct ForkingLook final : env::BeforeLock {
    int hold[2] = {-1, -1};
    pid_t child = -1;
    bool suffices(const env::FileStamp&) noexcept override {
      child = ::fork();
      if (child == 0) {
        ::close(hold[1]);
        char c;
        (void)!::read(hold[0], &c, 1);  // until the test lets it end
        ::_exit(0);
      }
      return false;
    }
  };
  for (const bool while_held : {false, true}) {
    SCOPED_TRACE(while_held ? "forked while the lock is held" : "forked before the lock");
    ForkingLook look;
    ASSERT_EQ(::pipe(look.hold), 0);
    env::FileLock reader;
    if (while_held) {
      ASSERT_EQ(env::lock_file(file, env::LockMode::shared, reader), env::Err::ok);
      look.suffices({});
    } else {
      ASSERT_EQ(env::lock_file(file, reader, look), env::Err::ok);
    }
    ASSERT_GT(look.child, 0);
    EXPECT_EQ(reader.release(), env::Err::ok);
    env::FileLock writer;
    EXPECT_EQ(env::lock_file(file, env::LockMode::exclusive, writer), env::Err::ok)
        << "the child kept the reader's lock";
    ::close(look.hold[1]);
    ::close(look.hold[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(look.child, &status, 0), look.child);
  }
}

}  // namespace
}  // namespace qor
