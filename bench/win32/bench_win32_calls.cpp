// What each Win32 call of a cold get costs in this process, one call timed at
// a time: the file's open, queries, read and close, and the store's lock
// (the semaphore every copy of the library takes and the library's "count"
// mutex beside it: made, waited for, released, closed), with the calls a
// cheaper lock could use instead (a wait of the semaphore alone, a look at
// a mutex without taking it). Under Wine nearly all of a call's cost is its
// round trips to the Wine server, so the table tells which calls make one.
//
// Usage: bench_win32_calls [rounds]   the medians of each call, in µs
//        bench_win32_calls trace      the set's floor, a set and a cold
//                                     get, each between two marks, for
//                                     WINEDEBUG=+server: the server's
//                                     requests between "create_event" of
//                                     QORMARK.set-begin and QORMARK.set-end
//                                     are the set's round trips, those
//                                     between QORMARK.begin and QORMARK.end
//                                     the get's, QORMARK.floor-begin and
//                                     -end the floor's
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "QOR_api.h"
#include "bench_files.h"

namespace {

using bench_files::median;
using bench_files::replace_floor;
using bench_files::store_text;
using bench_files::write_whole;

double now_us() {
  static const double per_us = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart) / 1e6;
  }();
  LARGE_INTEGER t;
  ::QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / per_us;
}

// The lock's name as every copy of the library makes it from the path.
std::string lock_name(const std::string& path) {
  std::string name = path;
  for (char& c : name) c = c == '\\' ? '_' : static_cast<char>(std::toupper(c));
  return name;
}

using QueryFile = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
using QueryMutant = NTSTATUS(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
struct MutantInfo {
  LONG current;
  BOOLEAN owned_by_caller;
  BOOLEAN abandoned;
};

template <class F>
void proc(const char* name, F& out) {
  out = reinterpret_cast<F>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("ntdll.dll"), name)));
}

int trace(const std::string& store) {
  char value[1025];
  unsigned short len = sizeof value;
  // A first set makes what a process makes once (the thread's memory, the
  // log's state), so that the marked set is one like every later one.
  if (QOR_setCfgDataEx(store.c_str(), "key00500", "a first value") != 0) return 1;
  // The set's floor as bench_win32 measures it: the text to a new file,
  // flushed, put in place with ReplaceFileA.
  const std::string floor = store + ".floor";
  write_whole(floor, store_text(1000));
  const std::string text = store_text(1000);
  HANDLE floor_begin = ::CreateEventA(nullptr, FALSE, FALSE, "QORMARK.floor-begin");
  const bool replaced = replace_floor(floor, text);
  HANDLE floor_end = ::CreateEventA(nullptr, FALSE, FALSE, "QORMARK.floor-end");
  ::DeleteFileA(floor.c_str());
  if (!replaced) return 1;
  HANDLE set_begin = ::CreateEventA(nullptr, FALSE, FALSE, "QORMARK.set-begin");
  if (QOR_setCfgDataEx(store.c_str(), "key00500", "a changed value") != 0) return 1;
  HANDLE set_end = ::CreateEventA(nullptr, FALSE, FALSE, "QORMARK.set-end");
  HANDLE begin = ::CreateEventA(nullptr, FALSE, FALSE, "QORMARK.begin");
  const int rc = QOR_getCfgDataEx(store.c_str(), "key00500", value, &len);
  HANDLE end = ::CreateEventA(nullptr, FALSE, FALSE, "QORMARK.end");
  for (HANDLE e : {floor_begin, floor_end, set_begin, set_end, begin, end}) ::CloseHandle(e);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = bench_files::temp_dir("qorcalls-");
  const std::string store = dir + "\\QOR.cfg";
  write_whole(store, store_text(1000));
  if (argc > 1 && std::strcmp(argv[1], "trace") == 0) {
    const int rc = trace(store);
    ::DeleteFileA(store.c_str());
    ::RemoveDirectoryA(dir.c_str());
    return rc;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 400;

  QueryFile query_file = nullptr;
  QueryMutant query_mutant = nullptr;
  proc("NtQueryInformationFile", query_file);
  proc("NtQueryMutant", query_mutant);
  SECURITY_DESCRIPTOR sd;
  ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  const std::string name = lock_name(store);
  const std::string count_name = "QORCfgApi.count:" + name;
  const std::string turn_name = "QORCfgApi.turn:" + name;
  HANDLE turn = ::CreateMutexA(&sa, FALSE, turn_name.c_str());  // kept, as the library keeps it
  std::string buf(64 * 1024, '\0');

  const char* steps[] = {
      "CreateFileA (the store, read, share all)",
      "GetFileInformationByHandleEx basic (first)",
      "GetFileInformationByHandleEx standard",
      "NtQueryInformationFile internal (index)",
      "CreateSemaphoreA (null access list)",
      "CreateMutexA (\"count\", null access list)",
      "WaitForSingleObject (kept \"turn\", 0)",
      "WaitForMultipleObjects (sem + count, all, 0)",
      "NtQueryMutant (\"count\", a look)",
      "ReadFile (the whole store)",
      "ReleaseMutex (\"count\")",
      "ReleaseSemaphore",
      "ReleaseMutex (kept \"turn\")",
      "CloseHandle (\"count\")",
      "CloseHandle (semaphore)",
      "CloseHandle (the store)",
      "WaitForSingleObject (semaphore alone, 0)",
      "SignalObjectAndWait (release sem, wait 0)",
  };
  constexpr int kSteps = sizeof steps / sizeof *steps;
  std::vector<std::vector<double>> took(kSteps);
  for (int r = 0; r < rounds; ++r) {
    int i = 0;
    double t = now_us();
    auto lap = [&] {
      const double n = now_us();
      took[i++].push_back(n - t);
      t = n;
    };
    HANDLE f = ::CreateFileA(
        store.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    lap();
    FILE_BASIC_INFO basic{};
    ::GetFileInformationByHandleEx(f, FileBasicInfo, &basic, sizeof basic);
    lap();
    FILE_STANDARD_INFO standard{};
    ::GetFileInformationByHandleEx(f, FileStandardInfo, &standard, sizeof standard);
    lap();
    IO_STATUS_BLOCK io{};
    FILE_INTERNAL_INFORMATION internal{};
    query_file(f, &io, &internal, sizeof internal, FileInternalInformation);
    lap();
    HANDLE sem = ::CreateSemaphoreA(&sa, 1, 10, name.c_str());
    lap();
    HANDLE count = ::CreateMutexA(&sa, FALSE, count_name.c_str());
    lap();
    ::WaitForSingleObject(turn, 0);
    lap();
    const HANDLE both[2] = {sem, count};
    if (::WaitForMultipleObjects(2, both, TRUE, 0) != WAIT_OBJECT_0) return 2;
    lap();
    MutantInfo info{};
    if (query_mutant != nullptr) query_mutant(count, 0, &info, sizeof info, nullptr);
    lap();
    DWORD got = 0;
    ::ReadFile(f, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr);
    lap();
    ::ReleaseMutex(count);
    lap();
    ::ReleaseSemaphore(sem, 1, nullptr);
    lap();
    ::ReleaseMutex(turn);
    lap();
    ::CloseHandle(count);
    lap();
    ::CloseHandle(sem);
    lap();
    ::CloseHandle(f);
    lap();
    // The semaphore alone, taken, then given back by a signal-and-wait on
    // an event that is never set (a wait of 0 that times out).
    sem = ::CreateSemaphoreA(&sa, 1, 10, name.c_str());
    HANDLE never = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    t = now_us();
    ::WaitForSingleObject(sem, 0);
    lap();
    ::SignalObjectAndWait(sem, never, 0, FALSE);
    lap();
    ::CloseHandle(never);
    ::CloseHandle(sem);
  }
  std::printf("%d rounds, medians (us)\n", rounds);
  for (int i = 0; i < kSteps; ++i) std::printf("%-46s %8.1f\n", steps[i], median(took[i]));
  ::CloseHandle(turn);
  ::DeleteFileA(store.c_str());
  ::RemoveDirectoryA(dir.c_str());
  return 0;
}
