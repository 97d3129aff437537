// Every call that a write makes through the platform's fault seam
// (platform/testing.h: the system calls on POSIX, the Win32 calls on
// Windows), failed in turn with each error that matters, once or from then
// on: a set on a caller-given file (a rewrite and an append), the same on a
// file of two names (rewritten in place), a set on the plain store with the
// error log on, a restore (of a store of one name and of two), a backup, the
// installer response file and, on POSIX, a write of the settings hive file. Each case
// starts from a fresh process's state (on POSIX in a forked child; on
// Windows the store's path, the read cache and the error log are forgotten).
// After the failing call the status is right (0 only with the new file in
// place), the old file is byte for byte as it was or the new one is
// complete (a file rewritten in place may be neither only with a failure
// reported, after a lasting fault), no file is left or lost, and the same
// call works once the fault is gone. An injected EINTR must not be seen at all where the call is
// retried.
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "QOR_api.h"
#include "QOR_status.h"
#include "core/errlog.h"
#include "platform/env.h"
#include "platform/testing.h"
#include "store/store.h"
#include "tests/reliability/harness.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

namespace seam = env::testing;

// One write to sweep: how to lay out its files, the call, the file it
// replaces, and the status codes it may fail with.
struct Operation {
  const char* name;
  std::function<void()> prepare;  // writes the old files
  std::function<int()> call;
  std::string target;
  std::string temp_prefix;
  std::set<int> failure_codes;
  // Whether the next call removes what a failed writer left (the writers
  // that hold the file's lock do; the copy of a backup and the response file
  // are written without one).
  bool cleans_leftovers = true;
  // Whether the target is rewritten in place (it has a second name): a
  // lasting fault that also fails putting the old bytes back may then leave
  // a partial file, with a failure reported.
  bool in_place = false;
};

enum State : int { old_file, new_file, other_file, no_file };

// What one case gave.
struct Outcome {
  int rc = 0;
  char failed[32] = {};
  int state = old_file;
  int extra = 0, extra_temps = 0, missing = 0;  // files against those before the call
  int rc_after = 0;
  int state_after = old_file;
  int extra_after = 0, missing_after = 0;
};

struct Fault {
  const char* name;
  int error;
};
#ifdef _WIN32
// The seam makes the nearest Win32 error of each (EIO: a general failure).
constexpr Fault kFaults[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EACCES", EACCES}};
// A lasting fault fails the removal of a temporary file too, yet none stays.
constexpr bool kLastingFaultMayLeaveTemps = false;
#else
constexpr Fault kFaults[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EACCES", EACCES},
                             {"EROFS", EROFS},   {"EMFILE", EMFILE}, {"EINTR", EINTR}};
// A lasting fault fails the removal of the temporary file too; then the
// next call must remove it.
constexpr bool kLastingFaultMayLeaveTemps = true;
#endif

// Calls that the platform layer retries on EINTR: there an injected EINTR
// must be invisible. Elsewhere (but in close) EINTR cannot occur.
const std::set<std::string> kRetried = {"open",  "openat", "read",     "write",
                                        "fsync", "flock",  "ftruncate"};

// Whether a failure may be reported with the new file in place: on POSIX
// only for a failed sync or close after the rename (or after the rewrite in
// place), or a failed release of the lock. (A failed release of the
// writers' queue, or of its look for a writer to wake, is not reported,
// but a lasting fault that begins there fails the directory's sync after
// it.) On Windows
// only for a failed flush of a rewrite in place.
bool may_fail_with_new_file([[maybe_unused]] const std::string& failed, [[maybe_unused]] int rc,
                            [[maybe_unused]] bool lasting, [[maybe_unused]] bool in_place) {
#ifdef _WIN32
  return in_place && failed == "FlushFileBuffers";
#else
  return failed == "fsync" || failed == "close" || (failed == "flock" && rc == QOR_ERR_UNLOCK) ||
         (lasting && (failed == "lock_range" || failed == "pread"));
#endif
}

int state_of(const std::string& path, const std::string& old_text, const std::string& new_text) {
  if (!exists(path)) return no_file;
  const std::string now = read_file(path);
  return now == old_text ? old_file : now == new_text ? new_file : other_file;
}

// The names of the files in `dir` (the error log aside: it may grow any time).
std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  names.erase("CFG_error.log");
  return names;
}

class FaultSweep : public IsolatedTest {
 protected:
  // Runs `body` as a fresh process would: on POSIX in a forked child whose
  // result comes back through a pipe.
  template <class T, class Body>
  T fresh(Body&& body) {
#ifdef _WIN32
    log::testing::reset();
    store::testing::reset();
    return body();
#else
    Pipe pipe;
    auto child = ChildProcess::fork([&] {
      pipe.close_read();
      // A fault in reading the log's directory sends the log to the current
      // one: let that be the test's.
      if (::chdir(files_.path().c_str()) != 0) return 2;
      T result = body();
      return pipe.put(&result, sizeof result) ? 0 : 1;
    });
    pipe.close_write();
    T result{};
    EXPECT_TRUE(pipe.get(&result, sizeof result)) << "the child died";
    EXPECT_EQ(child->wait(), 0);
    return result;
#endif
  }

  // Sweeps one operation; returns the number of cases run and adds failures.
  long sweep(const Operation& op, long& failures) {
    // The new text, from one call without faults.
    op.prepare();
    const std::string old_text = read_file(op.target);
    struct Counted {
      int rc;
      long calls;
    };
    const Counted clean = fresh<Counted>([&] {
      seam::fail_syscall_at(1'000'000'000, EIO);  // counts, never fails
      int rc = op.call();
      long calls = seam::syscall_count();
      seam::fail_syscall_at(0, 0);
      return Counted{rc, calls};
    });
    EXPECT_EQ(clean.rc, 0) << op.name << " fails without a fault";
    const std::string new_text = read_file(op.target);
    EXPECT_NE(new_text, old_text) << op.name << " changed nothing";
    const std::string dir = env::parent_path(op.target);

    long cases = 0;
    for (long n = 1; n <= clean.calls; ++n) {
      for (const Fault& fault : kFaults) {
        for (bool lasting : {false, true}) {
          if (lasting && fault.error == EINTR) continue;
          op.prepare();
          for (const std::string& t : files_with_prefix(dir, op.temp_prefix))
            std::filesystem::remove(std::filesystem::path(dir) / t);
          const std::set<std::string> before = files_in(dir);
          auto compare = [&](int& extra, int* extra_temps, int& missing) {
            const std::set<std::string> now = files_in(dir);
            for (const std::string& f : now) {
              if (before.contains(f)) continue;
              ++extra;
              if (extra_temps != nullptr && f.rfind(op.temp_prefix, 0) == 0) ++*extra_temps;
            }
            for (const std::string& f : before) missing += now.contains(f) ? 0 : 1;
          };
          const Outcome o = fresh<Outcome>([&] {
            Outcome out;
            if (lasting)
              seam::fail_syscalls_from(n, fault.error);
            else
              seam::fail_syscall_at(n, fault.error);
            out.rc = op.call();
            const char* failed = seam::failed_syscall();
            seam::fail_syscall_at(0, 0);
            std::snprintf(out.failed, sizeof out.failed, "%s", failed ? failed : "");
            out.state = state_of(op.target, old_text, new_text);
            compare(out.extra, &out.extra_temps, out.missing);
            out.rc_after = op.call();
            out.state_after = state_of(op.target, old_text, new_text);
            compare(out.extra_after, nullptr, out.missing_after);
            return out;
          });
          const std::string failed = o.failed;
          if (fault.error == EINTR && failed != "close" && !kRetried.contains(failed)) continue;
          ++cases;
          const std::string where = std::string(op.name) + ": " + fault.name + " at call " +
                                    std::to_string(n) + " (" + failed + ")" +
                                    (lasting ? " and every call after it" : "");
          std::vector<std::string> wrong;
          const bool invisible = fault.error == EINTR && failed != "close";
          if (invisible && (o.rc != 0 || o.state != new_file))
            wrong.push_back("an EINTR that is retried was seen: status " + std::to_string(o.rc));
          if (o.rc == 0 && o.state != new_file) wrong.push_back("status 0 without the new file");
          if (o.rc != 0 && !op.failure_codes.contains(o.rc))
            wrong.push_back("unexpected status " + std::to_string(o.rc));
          if (o.rc != 0 && o.state == new_file &&
              !may_fail_with_new_file(failed, o.rc, lasting, op.in_place))
            wrong.push_back("failure reported though the new file is in place");
          const bool may_be_partial = op.in_place && lasting && o.rc != 0;
          if (o.state == other_file && !may_be_partial)
            wrong.push_back("the file is neither the old nor the new one");
          if (o.state == no_file) wrong.push_back("the file is gone");
          if (o.missing != 0) wrong.push_back("files were lost");
          const bool temps_only = o.extra == o.extra_temps;
          if (o.extra != 0 && !(lasting && kLastingFaultMayLeaveTemps && temps_only))
            wrong.push_back("files were left");
          const bool may_keep_temp = lasting && kLastingFaultMayLeaveTemps && !op.cleans_leftovers;
          if (o.rc_after != 0 || o.state_after != new_file || o.missing_after != 0 ||
              (o.extra_after != 0 && !may_keep_temp))
            wrong.push_back("the call after the fault gives " + std::to_string(o.rc_after) +
                            (o.state_after == new_file ? "" : " without the new file") +
                            (o.extra_after != 0 ? ", a file left" : "") +
                            (o.missing_after != 0 ? ", a file lost" : ""));
          if (!wrong.empty()) {
            ++failures;
            std::string all;
            for (const std::string& w : wrong) all += "; " + w;
            ADD_FAILURE() << where << all;
          }
        }
      }
    }
    return cases;
  }

#ifndef _WIN32
  // The sweep's files live in memory where the system offers it: the calls
  // are the same, without the disk's syncs.
  ScopedEnv tmpdir_{"TMPDIR", ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"};
#endif
  TempDir files_;
};

const std::string kStoreText =
    "# the store of the fault sweep\r\n\r\n  # indented comment\r\nlonely line\r\n"
    "Name=old value\r\nOther=kept\r\n";

TEST_F(FaultSweep, EveryCallOfEveryWrite) {
  const std::string store = files_ / "QOR.cfg";
  const std::string cfg_dir = files_ / "cfg";
  const std::string plain_store = files_ / "cfg/QOR.cfg";
  const std::string source = files_ / "restore-source.cfg";
  const std::string copy = files_ / "backup.cfg";
  const std::string response = files_ / "setup.iss";
  const std::string hive_text =
      "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n\"ConfigDir\"=\"" +
      reg_quote(cfg_dir) + "\"\r\n\"InstallStatus\"=\"302\"\r\n; kept\r\n";
  (void)make_dir(cfg_dir);
  auto lay_out_plain = [&] {
    write_hive(hive_text);
    std::filesystem::remove(plain_store);
    write_file(plain_store,
               kStoreText + "CFG_CFG_DEBUG_LOG_ON=1\r\nDebugLogPath=" + files_.path() + "\r\n");
  };
  // The same files, the store with a second name (rewritten in place).
  const std::string second_name = files_ / "second-name.cfg";
  auto with_second_name = [&](const std::string& file) {
    std::filesystem::remove(second_name);
    std::filesystem::create_hard_link(file, second_name);
  };
  const std::set<int> set_codes = {QOR_ERR_CFG_FILE, QOR_ERR_SET_FAILED, QOR_ERR_LOCK,
                                   QOR_ERR_UNLOCK};
  std::vector<Operation> operations = {
      {"set (rewrite)", [&] { write_file(store, kStoreText); },
       [&] { return QOR_setCfgDataEx(store.c_str(), "Name", "new value"); }, store, ".QOR.cfg.tmp-",
       set_codes},
      {"set (append)", [&] { write_file(store, kStoreText); },
       [&] { return QOR_setCfgDataEx(store.c_str(), "Added", "appended"); }, store, ".QOR.cfg.tmp-",
       set_codes},
      {"plain set, log on",
       lay_out_plain,
       [&] { return QOR_setCfgData("Name", "new value"); },
       plain_store,
       ".QOR.cfg.tmp-",
       {QOR_ERR_CFG_FILE, QOR_ERR_SET_FAILED, QOR_ERR_LOCK, QOR_ERR_UNLOCK, QOR_ERR_NO_STORE}},
      {"restore",
       [&] {
         lay_out_plain();
         write_file(source, "Restored=yes\r\n");
       },
       [&] { return QOR_restoreCfgStorage(source.c_str()); },
       plain_store,
       ".QOR.cfg.tmp-",
       // A source that cannot be examined counts as missing (-2012); a store
       // that cannot be locked is left as it is (-2017).
       {QOR_ERR_CFG_FILE, QOR_ERR_NO_SUCH_FILE, QOR_ERR_FILE_OPEN, QOR_ERR_FILE_IO,
        QOR_ERR_NO_STORE, QOR_ERR_LOCK}},
      {"set in place (rewrite)",
       [&] {
         std::filesystem::remove(store);
         write_file(store, kStoreText);
         with_second_name(store);
       },
       [&] { return QOR_setCfgDataEx(store.c_str(), "Name", "new value"); }, store, ".QOR.cfg.tmp-",
       set_codes, true, true},
      {"set in place (append)",
       [&] {
         std::filesystem::remove(store);
         write_file(store, kStoreText);
         with_second_name(store);
       },
       [&] { return QOR_setCfgDataEx(store.c_str(), "Added", "appended"); }, store, ".QOR.cfg.tmp-",
       set_codes, true, true},
      {"restore in place",
       [&] {
         lay_out_plain();
         with_second_name(plain_store);
         write_file(source, "Restored=yes\r\n");
       },
       [&] { return QOR_restoreCfgStorage(source.c_str()); },
       plain_store,
       ".QOR.cfg.tmp-",
       {QOR_ERR_CFG_FILE, QOR_ERR_NO_SUCH_FILE, QOR_ERR_FILE_OPEN, QOR_ERR_FILE_IO,
        QOR_ERR_NO_STORE, QOR_ERR_LOCK},
       true,
       true},
      {"backup",
       [&] {
         lay_out_plain();
         write_file(copy, "an older copy\r\n");
       },
       [&] { return QOR_backupCfgStorage(copy.c_str()); },
       copy,
       ".backup.cfg.tmp-",
       {QOR_ERR_CFG_FILE, QOR_ERR_FILE_OPEN, QOR_ERR_FILE_IO, QOR_ERR_NO_STORE},
       false},
      {"response file",
       [&] { write_file(response, "[Old]\r\nEntry=from before\r\n"); },
       [&] { return QOR_CreateResponseFile(response.c_str()); },
       response,
       ".setup.iss.tmp-",
       {QOR_ERR_RESPONSE_FILE},
       false},
  };
#ifndef _WIN32
  // The settings hive is a file of its own on POSIX (the registry on Windows).
  operations.push_back({"hive write",
                        [&] { write_hive(hive_text); },
                        [] { return QOR_ResetInstallResult(); },
                        hive_path(),
                        ".registry.reg.tmp-",
                        {QOR_ERR_SET_FAILED}});
#endif
  long cases = 0, failures = 0;
  std::string per_operation;
  for (const Operation& op : operations) {
    const long n = sweep(op, failures);
    cases += n;
    per_operation +=
        std::string(per_operation.empty() ? "" : ", ") + op.name + " " + std::to_string(n);
  }
  figures("fault sweep: %ld cases (%s), %ld failures", cases, per_operation.c_str(), failures);
}

}  // namespace
}  // namespace qor::test
