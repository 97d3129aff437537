// Gets and sets on a store in the Windows build (1,000 entries by default),
// each beside its floor measured the same way in the same process, with the
// ratios the Windows build is held to:
//  - a warm get (the store unchanged and older than the read cache's margin
//    for a stalled writer, so that a kept table serves it) beside opening
//    the same file, asking it one query (its times and attributes) and
//    closing it, the least any get that looks at the file can cost;
//  - a cold get (the store just changed by a set, so that nothing can be
//    kept of it and every get reads and parses it) beside reading the whole
//    file through one handle;
//  - a set beside writing the whole text to a new file, flushing it and
//    putting it in place with ReplaceFileA.
// Under Wine the times are Wine's, not Windows's, and most of a call's cost
// is its round trips to the Wine server, so the ratios are what to read.
// Medians of interleaved rounds of 50 calls; no Google Benchmark (it is not
// cross-built). With QOR_CFG_CACHE=off every get is cold.
//
// Usage: bench_win32 [entries] [rounds]
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "QOR_api.h"
#include "bench_files.h"

namespace {

using bench_files::median;
using bench_files::replace_floor;
using bench_files::store_text;
using bench_files::write_whole;

using Clock = std::chrono::steady_clock;

double micros(const std::function<void()>& f, int reps) {
  const auto start = Clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / reps;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The floor of a warm get: the file opened, asked one query, closed.
void look_floor(const std::string& path) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) std::abort();
  ::CloseHandle(h);
}

// The floor of a cold get: the whole file read through one handle.
void read_floor(const std::string& path, std::string& buf) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  LARGE_INTEGER size{};
  ::GetFileSizeEx(h, &size);
  buf.resize(static_cast<std::size_t>(size.QuadPart) + 1);
  DWORD got = 0;
  ::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr);
  ::CloseHandle(h);
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const int reps = 50;
  const std::string dir = bench_files::temp_dir("qorbench-");
  const std::string store = dir + "\\QOR.cfg";
  const std::string floor = dir + "\\floor.cfg";
  const std::string text = store_text(entries);
  write_whole(store, text);
  write_whole(floor, text);
  const std::string name = "key" + std::to_string(100000 + entries / 2).substr(1);
  auto get = [&] {
    char value[1025];
    unsigned short len = sizeof value;
    if (QOR_getCfgDataEx(store.c_str(), name.c_str(), value, &len) != 0) std::abort();
  };

  // Sets, then cold gets right after them: the store is younger than the
  // stalled-writer margin, so no get keeps it.
  std::vector<double> cold, cold_floor, set, set_floor;
  std::string buf;
  int flip = 0;
  for (int r = 0; r < rounds; ++r) {
    set_floor.push_back(micros([&] { (void)replace_floor(floor, text); }, reps));
    set.push_back(micros(
        [&] {
          const char* v = (flip++ % 2) != 0 ? "one value" : "another value";
          if (QOR_setCfgDataEx(store.c_str(), name.c_str(), v) != 0) std::abort();
        },
        reps));
    cold_floor.push_back(micros([&] { read_floor(floor, buf); }, reps));
    cold.push_back(micros(get, reps));
  }
  // Warm gets: once the store is older than the margin (2 s), the first get
  // keeps its table and the others are served by it.
  ::Sleep(2300);
  get();
  std::vector<double> warm, warm_floor;
  for (int r = 0; r < rounds; ++r) {
    warm_floor.push_back(micros([&] { look_floor(store); }, reps));
    warm.push_back(micros(get, reps));
  }

  const char* cache = std::getenv("QOR_CFG_CACHE");
  std::printf("entries %d, %d rounds of %d calls, medians (us), read cache %s\n", entries, rounds,
              reps, cache != nullptr && *cache != '\0' ? cache : "on");
  struct Row {
    const char* what;
    const char* floor;
    double ours, base, bound;
  } rows[] = {
      {"warm get", "open + query + close", median(warm), median(warm_floor), 1.5},
      {"cold get", "read the whole file", median(cold), median(cold_floor), 2.5},
      {"set", "write, flush, ReplaceFileA", median(set), median(set_floor), 1.5},
  };
  std::printf("%-9s %9s  %-27s %9s  %6s  %s\n", "call", "us", "floor", "us", "ratio", "target");
  for (const Row& row : rows) {
    const double ratio = row.ours / row.base;
    std::printf("%-9s %9.1f  %-27s %9.1f  %6.2f  <= %.1f %s\n", row.what, row.ours, row.floor,
                row.base, ratio, row.bound, verdict(ratio <= row.bound));
  }
  ::DeleteFileA(store.c_str());
  ::DeleteFileA(floor.c_str());
  ::RemoveDirectoryA(dir.c_str());
  return 0;
}
