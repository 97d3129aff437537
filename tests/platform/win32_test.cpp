// The Windows mechanisms under the platform seam, shown with real processes
// and the real registry: values of the product key as other programs see
// them, the store's named semaphore across processes (a holder ended by
// TerminateProcess, the naming rule), the replace against readers
// and against another program's handle, the drive rule of the disk check, the
// access-list rules of key files and their directories, the access list of a
// backup, and the quoting of command lines.
//
// The holder is this test program again, in a child role (the many-process
// tests of the store that hold on both platforms are reliability tests).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// (after windows.h, which they build on)
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CM_api.h"
#include "QOR_api.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/testing.h"
#include "platform/win32/command_line.h"
#include "platform/win32/security_win32.h"
#include "platform/win32/win32.h"
#include "seal/keys.h"
#include "store/location.h"
#include "store/store.h"
#include "tests/support/child_process.h"
#include "tests/support/fixture.h"

// The C runtime's multi-byte code page (mbctype.h, whose macros clash with
// the C++ library's names).
extern "C" int __cdecl _getmbcp(void);
extern "C" int __cdecl _setmbcp(int);

namespace qor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "hold <store> <ready file>": takes the store's lock, writes the ready file
// and keeps the lock until it is ended.
QOR_CHILD_ROLE(hold) {
  if (args.size() != 2) return 2;
  env::FileLock lock;
  if (env::lock_file(args[0], env::LockMode::exclusive, lock) != env::Err::ok) return 3;
  test::write_file(args[1], "held");
  ::Sleep(INFINITE);
  return 0;
}

// "set <store> <name> <value>": one set; 0 when it succeeded.
QOR_CHILD_ROLE(set) {
  if (args.size() != 3) return 2;
  return QOR_setCfgDataEx(args[0].c_str(), args[1].c_str(), args[2].c_str()) == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The registry.

class Registry : public test::IsolatedTest {
 protected:
  // A value of the product key (or of `key`) as any program reads it.
  static bool raw(const char* name, DWORD& type, std::string& data,
                  std::string_view key = env::hive::kProductKey) {
    HKEY h = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, std::string(key).c_str(), 0, KEY_QUERY_VALUE, &h) !=
        ERROR_SUCCESS)
      return false;
    char buf[1024];
    DWORD size = sizeof buf;
    const LONG rc =
        ::RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    ::RegCloseKey(h);
    if (rc != ERROR_SUCCESS) return false;
    data.assign(buf, size);
    return true;
  }
  // A string value's bytes: the text given to RegSetValueExA with its length.
  // The system counts the terminator after it too (the text is stored with
  // one NUL, as every string value is), so exactly one may follow.
  static std::string text_of(const std::string& data) {
    if (!data.empty() && data.back() == '\0') return data.substr(0, data.size() - 1);
    return data;
  }
  static void set_raw(const char* name, DWORD type, std::string_view data) {
    HKEY h = nullptr;
    ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, std::string(env::hive::kProductKey).c_str(), 0,
                                nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetValueExA(h, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                               static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    ::RegCloseKey(h);
  }
};

TEST_F(Registry, ValuesTheLibraryWritesAreWhatOtherProgramsRead) {
  DWORD type = 0;
  std::string data;
  // ConfigDir and SealKeyFile: strings of the text's length.
  for (const char* name : {"ConfigDir", "SealKeyFile", "InstallStatus"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(env::hive::write_string(env::hive::kProductKey, name, "C:\\qor dir"));
    ASSERT_TRUE(raw(name, type, data));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(text_of(data), "C:\\qor dir");
  }
  // ProductInfoChanged: a set of ProductInfo makes it the number 1.
  configure_store();
  ASSERT_EQ(QOR_setCfgData("ProductInfo", "\tp;CM;1;CM;2"), 0);
  ASSERT_TRUE(raw("ProductInfoChanged", type, data));
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(data, std::string("\1\0\0\0", 4));
  // InstallStatus: the reset writes the string "0" of one byte.
  ASSERT_EQ(QOR_ResetInstallResult(), 0);
  ASSERT_TRUE(raw("InstallStatus", type, data));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(text_of(data), "0");
}

TEST_F(Registry, ValuesOtherProgramsWriteAreRead) {
  // With or without a terminator, as other writers store them.
  set_raw("InstallStatus", REG_SZ, std::string("302\0", 4));
  EXPECT_EQ(QOR_GetInstallResult(), 302);
  set_raw("InstallStatus", REG_SZ, "-7");
  EXPECT_EQ(QOR_GetInstallResult(), -7);
  set_raw("InstallStatus", REG_DWORD, std::string("\7\0\0\0", 4));
  EXPECT_EQ(QOR_GetInstallResult(), 0);  // not a string

  // ConfigDir names the store; QATest, present, selects the current directory.
  const std::string dir = dir_ / "cfg";
  ASSERT_TRUE(test::make_dir(dir));
  set_raw("ConfigDir", REG_SZ, dir + std::string(1, '\0'));
  ASSERT_EQ(QOR_setCfgData("a", "1"), 0);
  EXPECT_EQ(test::read_file(dir + "\\QOR.cfg"), "\r\na=1\r\n");
  // A QATest of any type counts: a string as a number.
  const std::string cwd = env::current_directory();
  for (const DWORD type : {DWORD{REG_SZ}, DWORD{REG_DWORD}}) {
    set_raw("QATest", type, type == REG_SZ ? std::string("anything") : std::string(4, '\0'));
    qor::store::testing::reset();
    (void)std::filesystem::remove(dir_ / "QOR.cfg");
    ASSERT_TRUE(test::change_dir(dir_.path()));
    const int rc = QOR_setCfgData("b", "2");
    ASSERT_TRUE(test::change_dir(cwd));
    EXPECT_EQ(rc, 0) << type;
    EXPECT_EQ(test::read_file(dir_ / "QOR.cfg"), "\r\nb=2\r\n") << type;
  }

  // SealKeyFile names the key file.
  test::write_file(dir_ / "seal.key",
                   "0123456789abcdef 23456789abcdef01 456789abcdef0123 1234567890abcdef\n", 0600);
  set_raw("SealKeyFile", REG_SZ, dir_ / "seal.key");
  char out[64];
  ASSERT_EQ(CM_encryptIDPW("abc", "12345", out, sizeof out), 0);
  EXPECT_STREQ(out, "60e111dc03140faf5e697f36d5d8fae3");
}

TEST_F(Registry, ProgramFilesDirOfWindowsDecidesTheDefaultTarget) {
  // Restored by the fixture afterwards.
  ASSERT_TRUE(env::hive::write_string(env::hive::kWindowsKey, "ProgramFilesDir", "C:\\Apps"));
  DWORD type = 0;
  std::string data;
  ASSERT_TRUE(raw("ProgramFilesDir", type, data, env::hive::kWindowsKey));
  EXPECT_EQ(text_of(data), "C:\\Apps");
  env::testing::set_free_bytes(31457280.0);
  EXPECT_EQ(QOR_CheckDefaultTargetDiskSpace(), 0);
  env::testing::set_free_bytes(1.0);
  EXPECT_EQ(QOR_CheckDefaultTargetDiskSpace(), 11);
  env::testing::set_free_bytes(std::nullopt);
  ASSERT_TRUE(env::hive::write_string(env::hive::kWindowsKey, "ProgramFilesDir", "Apps"));
  EXPECT_EQ(QOR_CheckDefaultTargetDiskSpace(), QOR_ERR_NO_DRIVE);
}

TEST_F(Registry, RefusesWhatWouldNotReadBack) {
  EXPECT_FALSE(env::hive::write_string(env::hive::kProductKey, "a\nb", "x"));
  EXPECT_FALSE(env::hive::write_string(env::hive::kProductKey, "a", "x\r\ny"));
  EXPECT_FALSE(env::hive::key_exists(env::hive::kProductKey));
  // A trailing backslash names the same key.
  ASSERT_TRUE(env::hive::write_dword("SOFTWARE\\VantorSoft\\QOR\\", "n", 5));
  std::uint32_t n = 0;
  EXPECT_TRUE(env::hive::read_dword(env::hive::kProductKey, "N", n));  // names ignore case
  EXPECT_EQ(n, 5u);
}

// ---------------------------------------------------------------------------
// The store's lock: a named semaphore.

class Semaphore : public ::testing::Test {
 protected:
  ~Semaphore() override { env::testing::set_lock_timeout(0ms); }
  test::TempDir dir_;
};

TEST(LockName, BackslashesBecomeUnderscoresThenUpperCase) {
  EXPECT_EQ(env::win::lock_name("c:\\Qor\\qor.cfg"), "C:_QOR_QOR.CFG");
  EXPECT_EQ(env::win::lock_name("C:_QOR_QOR.cfg"), "C:_QOR_QOR.CFG");
  EXPECT_EQ(env::win::lock_name("c:/qor/qor.cfg"), "C:/QOR/QOR.CFG");
  // Multi-byte aware: in code page 932 the second byte of a double-byte
  // character is not a letter, even where its value is that of one.
  const int old = ::_getmbcp();
  ASSERT_EQ(::_setmbcp(932), 0);
  EXPECT_EQ(env::win::lock_name("c:\\\x82\x61x"), "C:_\x82\x61X");
  ::_setmbcp(old);
}

TEST_F(Semaphore, TwoSpellingsOfOnePathShareTheLockAndOthersDoNot) {
  const std::string file = dir_ / "Store.cfg";
  test::write_file(file, "a=1\r\n");
  env::FileLock held;
  ASSERT_EQ(env::lock_file(file, env::LockMode::exclusive, held), env::Err::ok);
  // Anyone may open it (null access list), and its count is taken.
  HANDLE sem = ::OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, env::win::lock_name(file).c_str());
  ASSERT_NE(sem, nullptr);
  EXPECT_EQ(::WaitForSingleObject(sem, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ::CloseHandle(sem);

  env::testing::set_lock_timeout(300ms);
  std::string upper = file;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string underscored = file;
  underscored[underscored.rfind('\\')] = '_';  // "..._Store.cfg": another file, the same lock
  for (const std::string& same : {upper, file}) {
    SCOPED_TRACE(same);
    EXPECT_EQ(QOR_setCfgDataEx(same.c_str(), "a", "2"), QOR_ERR_LOCK);
  }
  test::write_file(underscored, "");
  EXPECT_EQ(QOR_setCfgDataEx(underscored.c_str(), "a", "2"), QOR_ERR_LOCK);
  // Another spelling of the same file is another lock.
  std::string slashed = file;
  slashed[slashed.rfind('\\')] = '/';
  EXPECT_EQ(QOR_setCfgDataEx(slashed.c_str(), "a", "3"), 0);
  EXPECT_EQ(held.release(), env::Err::ok);
  EXPECT_EQ(QOR_setCfgDataEx(file.c_str(), "a", "4"), 0);
}

// A holder ended by TerminateProcess never gives the semaphore's count
// back; the library's next waiter (here a thread that keeps the semaphore
// alive, then another process) goes on at once all the same.
TEST_F(Semaphore, AHolderEndedByTerminateProcessDelaysTheNextSetByASecondAtMost) {
  const std::string file = dir_ / "QOR.cfg";
  test::write_file(file, "a=1\r\n");
  const std::string ready = dir_ / "held";
  auto holder = test::ChildProcess::self("hold", {file, ready});
  ASSERT_TRUE(holder->started());
  for (int i = 0; i < 3000 && !test::exists(ready); ++i) ::Sleep(10);
  ASSERT_TRUE(test::exists(ready));

  HANDLE sem = ::OpenSemaphoreA(SYNCHRONIZE, FALSE, env::win::lock_name(file).c_str());
  ASSERT_NE(sem, nullptr);
  EXPECT_EQ(::WaitForSingleObject(sem, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // it is held
  ::CloseHandle(sem);

  int waited_rc = 0;
  Clock::time_point done{};
  std::thread waiter([&] {
    waited_rc = QOR_setCfgDataEx(file.c_str(), "a", "2");
    done = Clock::now();
  });
  ::Sleep(300);
  const auto killed = Clock::now();
  holder->kill();
  (void)holder->wait();
  waiter.join();
  EXPECT_EQ(waited_rc, 0);
  const auto after = done - killed;
  EXPECT_LT(after, 2s);
  std::printf(
      "the next set went on %lld ms after its holder was ended by TerminateProcess\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
  // The count is back: another process sets at once.
  auto setter = test::ChildProcess::self("set", {file, "a", "3"});
  EXPECT_EQ(setter->wait(), 0) << setter->err();
  EXPECT_EQ(test::read_file(file), "a=3\r\n");
}

// A thread that ends owning the library's "count" leaves it abandoned.
// Ended holding the semaphore's count too (a holder that died), the next
// set takes that count over; ended with the semaphore's count free, the
// next set takes the count as usual. Either way the semaphore's count is
// exactly one once the set is done: given back once, never twice.
TEST_F(Semaphore, ADeadHoldersCountIsTakenOverAndGivenBackOnce) {
  const std::string file = dir_ / "QOR.cfg";
  test::write_file(file, "a=1\r\n");
  const std::string sem_name = env::win::lock_name(file);
  const std::string count_name = env::win::count_mutex_name(file);
  for (const bool with_count : {true, false}) {
    SCOPED_TRACE(with_count ? "ended holding the count" : "ended with the count free");
    HANDLE sem = ::CreateSemaphoreA(nullptr, 1, 10, sem_name.c_str());
    HANDLE count = ::CreateMutexA(nullptr, FALSE, count_name.c_str());
    ASSERT_NE(sem, nullptr);
    ASSERT_NE(count, nullptr);
    std::thread([&] {
      const HANDLE both[2] = {sem, count};
      if (with_count)
        (void)::WaitForMultipleObjects(2, both, TRUE, 0);
      else
        (void)::WaitForSingleObject(count, 0);
    }).join();
    env::testing::set_lock_timeout(5s);
    const auto start = Clock::now();
    EXPECT_EQ(QOR_setCfgDataEx(file.c_str(), "a", with_count ? "2" : "3"), 0);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(::WaitForSingleObject(sem, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(::WaitForSingleObject(sem, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ::ReleaseSemaphore(sem, 1, nullptr);
    ::CloseHandle(count);
    ::CloseHandle(sem);
  }
  EXPECT_EQ(test::read_file(file), "a=3\r\n");
}

// A holder ended while nobody else had the semaphore open takes the
// semaphore with it; a peer then makes it afresh and holds it. Our next set
// must wait for that peer, not take the dead holder's count over, although
// this process has locked the store before.
TEST_F(Semaphore, AfterADeadHoldersSemaphoreIsGoneAPeersNewOneStillExcludesUs) {
  const std::string file = dir_ / "QOR.cfg";
  test::write_file(file, "a=1\r\n");
  ASSERT_EQ(QOR_setCfgDataEx(file.c_str(), "a", "2"), 0);
  const std::string ready = dir_ / "held";
  auto holder = test::ChildProcess::self("hold", {file, ready});
  ASSERT_TRUE(holder->started());
  for (int i = 0; i < 3000 && !test::exists(ready); ++i) ::Sleep(10);
  ASSERT_TRUE(test::exists(ready));
  holder->kill();
  (void)holder->wait();
  HANDLE peer = ::CreateSemaphoreA(nullptr, 1, 10, env::win::lock_name(file).c_str());
  ASSERT_NE(peer, nullptr);
  EXPECT_NE(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));  // made afresh
  ASSERT_EQ(::WaitForSingleObject(peer, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  env::testing::set_lock_timeout(300ms);
  EXPECT_EQ(QOR_setCfgDataEx(file.c_str(), "a", "3"), QOR_ERR_LOCK);
  ::ReleaseSemaphore(peer, 1, nullptr);
  ::CloseHandle(peer);
  EXPECT_EQ(QOR_setCfgDataEx(file.c_str(), "a", "4"), 0);
  EXPECT_EQ(test::read_file(file), "a=4\r\n");
}

// The store's lock is named from ConfigDir, "\" and "QOR.cfg" as a peer
// builds the path, also when ConfigDir ends in a separator: a peer holding
// its lock keeps our set out.
TEST_F(Registry, TheStoresLockIsNamedAsEveryPeerNamesIt) {
  ASSERT_TRUE(test::make_dir(store_dir()));
  test::write_file(store_file(), "a=1\r\n");
  env::testing::set_lock_timeout(300ms);
  for (const std::string& dir : {store_dir(), store_dir() + "\\", store_dir() + "/"}) {
    SCOPED_TRACE(dir);
    store::testing::reset_location();
    configure_store(dir);
    const std::string peer_path = dir + "\\" + "QOR.cfg";
    HANDLE peer = ::CreateSemaphoreA(nullptr, 1, 10, env::win::lock_name(peer_path).c_str());
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(::WaitForSingleObject(peer, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(QOR_setCfgData("a", "2"), QOR_ERR_LOCK);
    ::ReleaseSemaphore(peer, 1, nullptr);
    EXPECT_EQ(QOR_setCfgData("a", dir.c_str()), 0);
    ::CloseHandle(peer);
  }
  env::testing::set_lock_timeout(0ms);
}

// A copy of the library that knows only the semaphore: its holder keeps us
// out, and ours keeps it out.
TEST_F(Semaphore, APeerThatTakesOnlyTheSemaphoreExcludesUsAndWeIt) {
  const std::string file = dir_ / "QOR.cfg";
  test::write_file(file, "a=1\r\n");
  HANDLE peer = ::CreateSemaphoreA(nullptr, 1, 10, env::win::lock_name(file).c_str());
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(::WaitForSingleObject(peer, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  env::testing::set_lock_timeout(300ms);
  EXPECT_EQ(QOR_setCfgDataEx(file.c_str(), "a", "2"), QOR_ERR_LOCK);
  ASSERT_TRUE(::ReleaseSemaphore(peer, 1, nullptr));
  {
    env::FileLock held;
    ASSERT_EQ(env::lock_file(file, env::LockMode::exclusive, held), env::Err::ok);
    EXPECT_EQ(::WaitForSingleObject(peer, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(held.release(), env::Err::ok);
  }
  EXPECT_EQ(::WaitForSingleObject(peer, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_TRUE(::ReleaseSemaphore(peer, 1, nullptr));
  ::CloseHandle(peer);
  EXPECT_EQ(QOR_setCfgDataEx(file.c_str(), "a", "3"), 0);
  EXPECT_EQ(test::read_file(file), "a=3\r\n");
}

// ---------------------------------------------------------------------------
// Replacing a file that others have open.

class Replace : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::string file_ = dir_ / "QOR.cfg";
  [[nodiscard]] int others() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().filename().string() != "QOR.cfg") ++n;
    return n;
  }
};

TEST_F(Replace, AReaderOfOursDoesNotBlockASet) {
  test::write_file(file_, "a=1\r\n");
  // Opened as the library opens what it reads.
  HANDLE reader = ::CreateFileA(file_.c_str(), GENERIC_READ, env::win::kShareAll, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), "a", "2"), 0);
  char buf[16] = {};
  DWORD got = 0;
  EXPECT_TRUE(::ReadFile(reader, buf, sizeof buf - 1, &got, nullptr));
  EXPECT_STREQ(buf, "a=1\r\n");  // the reader still sees the old file whole
  ::CloseHandle(reader);
  EXPECT_EQ(test::read_file(file_), "a=2\r\n");
  EXPECT_EQ(others(), 0);
}

TEST_F(Replace, AnotherProgramWithoutDeleteSharingMakesTheSetFailAfterItsRetries) {
  test::write_file(file_, "a=1\r\nb=2\r\n");
  Clock::duration took{};
  int rc = 0;
  {
    const test::HeldOpen other(file_, true);  // reading shared, deleting not
    ASSERT_TRUE(other.held());
    const auto start = Clock::now();
    rc = QOR_setCfgDataEx(file_.c_str(), "a", "changed");
    took = Clock::now() - start;
  }
  EXPECT_EQ(rc, QOR_ERR_SET_FAILED);
  EXPECT_GE(took, 900ms);  // retried for about a second
  EXPECT_LT(took, 5s);
  EXPECT_EQ(test::read_file(file_), "a=1\r\nb=2\r\n");
  EXPECT_EQ(others(), 0);
  EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), "a", "changed"), 0);  // works once it is closed
}

// The access list of a file as SDDL text.
std::string dacl_of(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return "?";
  char* text = nullptr;
  std::string out = "?";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorA(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

// Gives the file the access list of the SDDL text.
bool set_dacl(const std::string& path, const char* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr))
    return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  const bool ok = ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
                  ::SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                                          nullptr) == ERROR_SUCCESS;
  ::LocalFree(sd);
  return ok;
}

// A store that cannot be opened (another program holds it without sharing)
// fails to load: -2002, not a lock failure.
TEST_F(Replace, AStoreThatCannotBeOpenedIsALoadFailure) {
  test::write_file(file_, "a=1\r\n");
  const test::HeldOpen other(file_, false);
  ASSERT_TRUE(other.held());
  char value[8];
  unsigned short len = sizeof value;
  EXPECT_EQ(QOR_getCfgDataEx(file_.c_str(), "a", value, &len), QOR_ERR_CFG_FILE);
  EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), "a", "2"), QOR_ERR_CFG_FILE);
}

// A set keeps the store's attributes and its access list as they were,
// wider than a new file's or narrower.
TEST_F(Replace, TheAttributesAndTheAccessListStayExactly) {
  struct Case {
    const char* what;
    DWORD attributes;
    const char* sddl;
  };
  for (const Case& c :
       {Case{"hidden, Everyone may write", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE,
             "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301ff;;;WD)"},
        Case{"plain, nobody else", FILE_ATTRIBUTE_ARCHIVE, "D:(A;;FA;;;SY)(A;;FA;;;BA)"}}) {
    SCOPED_TRACE(c.what);
    test::write_file(file_, "a=1\r\n");
    ASSERT_TRUE(set_dacl(file_, c.sddl));
    ASSERT_TRUE(::SetFileAttributesA(file_.c_str(), c.attributes));
    const std::string dacl = dacl_of(file_);
    EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), "a", "2"), 0);  // a rewrite
    EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), "b", "3"), 0);  // an append
    EXPECT_EQ(test::read_file(file_), "a=2\r\n\r\nb=3\r\n");
    EXPECT_EQ(::GetFileAttributesA(file_.c_str()), c.attributes);
    EXPECT_EQ(dacl_of(file_), dacl);
    EXPECT_EQ(others(), 0);
    ASSERT_TRUE(::SetFileAttributesA(file_.c_str(), FILE_ATTRIBUTE_NORMAL));
    ASSERT_TRUE(::DeleteFileA(file_.c_str()));
  }
}

TEST_F(Replace, ASetOnAReadOnlyStoreFailsAndLeavesNoFile) {
  test::write_file(file_, "a=1\r\n");
  ASSERT_TRUE(::SetFileAttributesA(file_.c_str(), FILE_ATTRIBUTE_READONLY));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), "a", "2"), QOR_ERR_SET_FAILED);
  EXPECT_EQ(others(), 0);
  EXPECT_EQ(test::read_file(file_), "a=1\r\n");
  ASSERT_TRUE(::SetFileAttributesA(file_.c_str(), FILE_ATTRIBUTE_NORMAL));
}

// A directory that refuses new files, by its read-only attribute or by an
// access list that lets everyone write the store but add no file beside it.
// Where the system refuses the new file, a set rewrites the store in place:
// the same file, its attributes and access list kept, nothing left beside
// it. Where it creates the file all the same (Wine honours neither), the set
// replaces the store as ever, and the test says that nothing refused.
TEST_F(Replace, ADirectoryThatRefusesNewFiles) {
  struct Case {
    const char* what;
    DWORD attributes;  // of the directory, beside FILE_ATTRIBUTE_DIRECTORY
    const char* sddl;  // of the directory, or null
  };
  const std::string probe = dir_ / "probe";
  int refused = 0;
  for (const Case& c : {Case{"the read-only attribute", FILE_ATTRIBUTE_READONLY, nullptr},
                        Case{"an access list that adds no file", 0,
                             "D:P(D;;0x2;;;WD)(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)"}}) {
    SCOPED_TRACE(c.what);
    test::write_file(file_, "a=1\r\n");
    const std::string dacl = dacl_of(file_);
    const std::string dir_dacl = dacl_of(dir_.path());
    ASSERT_TRUE(::SetFileAttributesA(dir_.path().c_str(), FILE_ATTRIBUTE_DIRECTORY | c.attributes));
    if (c.sddl != nullptr) {
      ASSERT_TRUE(set_dacl(dir_.path(), c.sddl));
    }
    HANDLE h = ::CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool refuses = h == INVALID_HANDLE_VALUE;
    if (!refuses) {
      ::CloseHandle(h);
      ::DeleteFileA(probe.c_str());
    }
    refused += refuses ? 1 : 0;
    env::FileStamp before, after;
    ASSERT_TRUE(env::stamp_file(file_, before));
    EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), "a", "2"), 0);
    EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), "b", "3"), 0);
    ASSERT_TRUE(env::stamp_file(file_, after));
    if (c.sddl != nullptr) {
      ASSERT_TRUE(set_dacl(dir_.path(), dir_dacl.c_str()));
    }
    ASSERT_TRUE(::SetFileAttributesA(dir_.path().c_str(), FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(test::read_file(file_), "a=2\r\n\r\nb=3\r\n");
    EXPECT_EQ(dacl_of(file_), dacl);
    EXPECT_EQ(others(), 0);
    if (refuses) {
      EXPECT_EQ(after.inode, before.inode) << "not rewritten in place";
    }
    ASSERT_TRUE(::DeleteFileA(file_.c_str()));
  }
  if (refused == 0)
    GTEST_SKIP() << "this system creates files in a directory whose read-only attribute or access "
                    "list refuses them: only the set that replaces the store was seen";
}

// A writer ended between the two renames of a replace over an open file
// leaves the old store under its backup name: the next get finds it there,
// it does not report a missing store.
TEST_F(Replace, AStoreLeftUnderItsBackupNameIsFoundByTheNextGet) {
  test::write_file(file_, "a=1\r\n");
  ASSERT_TRUE(::MoveFileExA(file_.c_str(), (dir_ / ".QOR.cfg.old-0123456789abcdef").c_str(), 0));
  char value[8];
  unsigned short len = sizeof value;
  EXPECT_EQ(QOR_getCfgDataEx(file_.c_str(), "a", value, &len), 0);
  EXPECT_STREQ(value, "1");
  EXPECT_EQ(test::read_file(file_), "a=1\r\n");
  EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), "a", "2"), 0);
  EXPECT_EQ(others(), 0);
}

// ---------------------------------------------------------------------------
// The installer response file: the bytes of the system's profile writer.

TEST(ResponseFile, TheLibrarysBytesAreThoseOfWritePrivateProfileString) {
  test::TempDir dir;
  const std::string ours = dir / "ours.iss";
  const std::string system = dir / "system.iss";
  const char* entries[][3] = {
      {"InstallShield Silent", "Version", "v5.00.000"},
      {"InstallShield Silent", "File", "Response File"},
      {"File Transfer", "OverwriteReadOnly", "NoToAll"},
      {"DlgOrder", "Dlg0", "SetupType-0"},
      {"DlgOrder", "Count", "1"},
      {"SetupType-0", "Result", "302"},
      {"Application", "Name", "VantorSoft Infrastructure"},
      {"Application", "Version", "1.000"},
      {"Application", "Company", "Vantor"},
      {"Application", "Lang", "0009"},
  };
  for (const auto& e : entries)
    ASSERT_TRUE(::WritePrivateProfileStringA(e[0], e[1], e[2], system.c_str()));
  ASSERT_EQ(QOR_CreateResponseFile(ours.c_str()), 0);
  EXPECT_EQ(test::read_file(ours), test::read_file(system));
}

// A name without a directory goes to the Windows directory, as the profile
// writer puts it, never to the current directory.
TEST(ResponseFile, ANameWithoutADirectoryGoesWhereTheProfileWriterPutsIt) {
  test::TempDir dir;
  char windows[MAX_PATH + 1];
  const UINT n = ::GetWindowsDirectoryA(windows, sizeof windows);
  ASSERT_GT(n, 0u);
  const std::string tag = std::to_string(::GetCurrentProcessId());
  const std::string ours = "ours-" + tag + ".iss", system = "system-" + tag + ".iss";
  const std::string cwd = env::current_directory();
  ASSERT_TRUE(test::change_dir(dir.path()));
  const bool written = ::WritePrivateProfileStringA("Application", "Lang", "0009", system.c_str());
  const int rc = QOR_CreateResponseFile(ours.c_str());
  ASSERT_TRUE(test::change_dir(cwd));
  const std::string in_windows = std::string(windows, n) + "\\";
  EXPECT_TRUE(written);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(test::exists(in_windows + system));
  EXPECT_TRUE(test::exists(in_windows + ours));
  EXPECT_FALSE(test::exists(dir / ours));
  EXPECT_FALSE(test::exists(dir / system));
  (void)std::filesystem::remove(in_windows + ours);
  (void)std::filesystem::remove(in_windows + system);
}

// ---------------------------------------------------------------------------
// Disk space of a drive.

TEST(DriveRule, TheRootOfTheDriveIsMeasured) {
  env::testing::set_free_bytes(std::nullopt);
  // The same drive whatever follows its letter (within what other programs
  // write meanwhile).
  const auto root = env::free_bytes("C:\\");
  ASSERT_TRUE(root.has_value());
  for (const char* path : {"C:\\no\\such\\dir", "C:", "c:relative"}) {
    const auto other = env::free_bytes(path);
    ASSERT_TRUE(other.has_value()) << path;
    EXPECT_NEAR(*other, *root, 1e8) << path;
  }
  EXPECT_FALSE(env::free_bytes("qor").has_value());
  EXPECT_EQ(QOR_CheckDiskSpace("C:\\"), 0);  // Wine's C: is on the build machine's disk
  EXPECT_EQ(QOR_CheckDiskSpace("qor\\dir"), QOR_ERR_NO_DRIVE);
  EXPECT_EQ(QOR_CheckDiskSpace("\\\\server\\share"), QOR_ERR_NO_DRIVE);
}

// ---------------------------------------------------------------------------
// The key file's access-list rule, on descriptors built here.

TEST(AccessRule, BroadGroupsWithReadOrWriteMakeAFileOpen) {
  struct Case {
    const char* sddl;
    bool open;
  } const cases[] = {
      {"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;CO)", false},
      {"D:P(A;;FA;;;SY)(A;;FR;;;WD)", true},         // Everyone reads
      {"D:P(A;;FA;;;SY)(A;;FW;;;WD)", true},         // Everyone writes
      {"D:P(A;;FA;;;SY)(A;;0x2;;;BU)", true},        // Users write data
      {"D:P(A;;FA;;;SY)(A;;GR;;;AU)", true},         // Authenticated Users read
      {"D:P(A;;FA;;;SY)(A;;WD;;;WD)", true},         // Everyone may change the list
      {"D:P(A;;FA;;;SY)(A;;0x100000;;;WD)", false},  // waiting on it is no access
      {"D:P(A;;FA;;;SY)(A;IO;FA;;;WD)", false},      // only for files made inside
      {"D:P(A;;FA;;;SY)(A;;FA;;;BG)", false},        // guests: not one of the three
  };
  for (const Case& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl, SDDL_REVISION_1, &sd,
                                                                       nullptr))
        << c.sddl;
    EXPECT_EQ(env::win::descriptor_open_to_others(sd), c.open) << c.sddl;
    ::LocalFree(sd);
  }
  EXPECT_TRUE(env::win::descriptor_open_to_others(nullptr));
  // No list at all (a null one): everyone may do anything.
  SECURITY_DESCRIPTOR open{};
  ASSERT_TRUE(::InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
  EXPECT_TRUE(env::win::descriptor_open_to_others(&open));
}

TEST(AccessRule, PrivateFilesAreMadePrivate) {
  test::TempDir dir;
  const std::string key = dir / "k";
  ASSERT_EQ(env::create_if_missing(key, env::Perm::owner_only), env::Err::ok);
  env::FileStamp st;
  ASSERT_TRUE(env::stamp_file(key, st));
  EXPECT_FALSE(st.open_to_others);
}

// A directory is open when the broad groups may create, rename or remove
// names in it; reading or listing it is no such access.
TEST(AccessRule, BroadGroupsThatMayAddOrRemoveNamesMakeADirectoryOpen) {
  struct Case {
    const char* sddl;
    bool open;
  } const cases[] = {
      {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)", false},  // all may list
      {"D:P(A;;FA;;;SY)(A;;FR;;;WD)", false},      // reading is not adding
      {"D:P(A;;FA;;;SY)(A;;0x2;;;BU)", true},      // Users add files (as in ProgramData)
      {"D:P(A;;FA;;;SY)(A;;0x4;;;AU)", true},      // Authenticated Users add directories
      {"D:P(A;;FA;;;SY)(A;;0x40;;;WD)", true},     // Everyone removes names
      {"D:P(A;;FA;;;SY)(A;;GW;;;WD)", true},       // Everyone writes
      {"D:P(A;;FA;;;SY)(A;;WD;;;BU)", true},       // Users may change the list
      {"D:P(A;;FA;;;SY)(A;IO;FA;;;WD)", false},    // only for what is made inside
      {"D:P(A;;FA;;;SY)(A;OICI;FA;;;BG)", false},  // guests: not one of the three
  };
  for (const Case& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl, SDDL_REVISION_1, &sd,
                                                                       nullptr))
        << c.sddl;
    EXPECT_EQ(env::win::directory_descriptor_open_to_others(sd), c.open) << c.sddl;
    ::LocalFree(sd);
  }
  EXPECT_TRUE(env::win::directory_descriptor_open_to_others(nullptr));
}

// Sets the access list of an existing file or directory (under Wine, what
// the list gives Everyone becomes the permission bits of others).
void set_access(const std::string& path, const char* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(
      ::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  const DWORD rc =
      ::SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << path;
}

TEST(KeyFile, RefusedInADirectoryWhereEveryoneMayPutAnotherFile) {
  test::TempDir dir;
  const std::string file = dir / "seal.key";
  test::write_file(file, "0123456789abcdef 23456789abcdef01 456789abcdef0123 1234567890abcdef\n",
                   0600);
  seal::KeyMaterial k;
  ASSERT_TRUE(seal::load_key_file(file, k));
  set_access(dir.path(), "D:P(A;OICI;FA;;;WD)");
  EXPECT_TRUE(env::directory_open_to_others(file));
  EXPECT_FALSE(seal::load_key_file(file, k));
  set_access(dir.path(), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)");
  EXPECT_FALSE(env::directory_open_to_others(file));
  EXPECT_TRUE(seal::load_key_file(file, k));
  EXPECT_TRUE(env::directory_open_to_others(dir / "missing\\seal.key"));
}

// A backup is open to no more users than the store, nor than the target it
// replaces: it is made with the store's access list, protected (nothing of
// its directory inherited), unless the store is open to others and the old
// target was not.
class BackupAccess : public test::IsolatedTest {
 protected:
  [[nodiscard]] static bool open_to_others(const std::string& path) {
    env::FileStamp st;
    EXPECT_TRUE(env::stamp_file(path, st)) << path;
    return st.open_to_others;
  }
};

TEST_F(BackupAccess, TheCopyIsNeverWiderOpenThanTheStoreOrTheTarget) {
  configure_store();
  const std::string text = "# settings\r\na=1\r\n";
  struct Case {
    const char* what;
    unsigned store_mode;
    int target_mode;  // -1: no target yet
    bool open;
  } const cases[] = {
      {"a private store, no target", 0600, -1, false},
      {"a private store over a target all may read", 0600, 0644, false},
      {"a store all may read, no target", 0644, -1, true},
      {"a store all may read over a private target", 0644, 0600, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(store_file(), text, c.store_mode);
    ASSERT_EQ(open_to_others(store_file()), (c.store_mode & 04) != 0);
    const std::string target = dir_ / ("copy" + std::to_string(i++) + ".cfg");
    if (c.target_mode >= 0) test::write_file(target, "old", static_cast<unsigned>(c.target_mode));
    ASSERT_EQ(QOR_backupCfgStorage(target.c_str()), 0);
    EXPECT_EQ(test::read_file(target), text);
    EXPECT_EQ(open_to_others(target), c.open);
  }
}

// ---------------------------------------------------------------------------
// Command lines.

TEST(CommandLine, ArgumentsSurviveTheRuntimesSplitting) {
  struct Case {
    const char* arg;
    const char* quoted;
  } const cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(env::win::quote_argument(c.arg), c.quoted) << c.arg;
}

TEST(CommandLine, TheInterpreterGetsTheArgumentTextAsItStandsOrNothing) {
  EXPECT_EQ(env::win::cmd_command_line("CreateTable.bat", "my server d p "),
            "cmd.exe /d /s /c \".\\CreateTable.bat my server d p \"");
  for (const char* bad : {"\"", "%", "!", "^", "&", "|", "<", ">", "\r", "\n"}) {
    EXPECT_EQ(env::win::cmd_command_line("CreateTable.bat", std::string("a") + bad + "b"), "")
        << bad;
    EXPECT_EQ(env::run_command_file("CreateTable.bat", std::string("a") + bad), std::nullopt);
  }
}

// A hook that is a command file runs through cmd.exe: an argument with a
// space arrives whole, the exit code and the first line of the output come
// back, and an argument holding a character cmd acts on is refused before
// anything runs.
TEST(CommandLine, ACommandFileHookRunsThroughTheInterpreter) {
  test::TempDir dir;
  std::string hook = std::string(QOR_TEST_FIXTURES) + "/win32/hook.bat";
  for (char& c : hook)
    if (c == '/') c = '\\';
  const std::string log = dir / "hook.log";
  auto run = [&](const std::string& product) {
    return env::proc::run_hook({hook, product},
                               {"QOR_REQUEST=start", "QOR_TEST_HOOK_DIR=" + dir.path()},
                               std::chrono::seconds(60), {}, 200);
  };
  using End = env::proc::HookRun::End;
  auto r = run("prod A");
  EXPECT_EQ(r.end, End::exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(test::read_file(log), "start [prod A]\r\n");
  test::write_file(dir / "hook_refuse", "no licence\r\n");
  r = run("prodB");
  EXPECT_EQ(r.end, End::exited);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.first_line, "no licence");
  ::DeleteFileA(log.c_str());
  for (const char* bad : {"\"", "%", "!", "^", "&", "|", "<", ">", "\r", "\n"}) {
    r = run(std::string("a") + bad + "b");
    EXPECT_EQ(r.end, End::not_started) << bad;
  }
  EXPECT_FALSE(test::exists(log)) << "a refused hook ran";
  const std::string upper = dir / "HOOK.CMD";  // either extension, in any case
  ASSERT_TRUE(::CopyFileA(hook.c_str(), upper.c_str(), FALSE));
  r = env::proc::run_hook({upper, "x&y"}, {}, std::chrono::seconds(60), {}, 200);
  EXPECT_EQ(r.end, End::not_started);
}

// ---------------------------------------------------------------------------
// Stop requests: the process's stop event (how a program without a console
// is asked to stop) is seen while a scope lives; scopes nest, a stop seen
// stays seen until a new outermost scope begins.

TEST(StopSignals, TheProcessStopEventIsSeenAndScopesNest) {
  namespace proc = env::proc;
  auto set_stop_event = [] {
    HANDLE e = ::OpenEventA(EVENT_MODIFY_STATE, FALSE,
                            proc::stop_event_name(::GetCurrentProcessId()).c_str());
    ASSERT_NE(e, nullptr);
    ::SetEvent(e);
    ::CloseHandle(e);
  };
  {
    proc::StopSignals outer;
    {
      proc::StopSignals inner;
      EXPECT_FALSE(proc::stop_requested());
    }
    EXPECT_FALSE(proc::stop_requested());
    set_stop_event();  // the outer scope still has its event
    EXPECT_TRUE(proc::stop_requested());
    {
      proc::StopSignals inner;  // a stop already seen stays seen
      EXPECT_TRUE(proc::stop_requested());
    }
    EXPECT_TRUE(proc::stop_requested());
  }
  EXPECT_TRUE(proc::stop_requested());
  proc::StopSignals again;  // a new outermost scope starts without a stop
  EXPECT_FALSE(proc::stop_requested());
}

}  // namespace
}  // namespace qor
