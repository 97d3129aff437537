// Gets and sets on a 1,000-entry store in the Windows build, each beside its
// floor measured the same way in the same process: for a get, reading the
// whole file through one handle; for a set, writing the whole text to a new
// file, flushing it and putting it in place with ReplaceFileA. Under Wine the
// times are Wine's, not Windows's, so the ratios are what to read. Medians of
// interleaved rounds; no Google Benchmark (it is not cross-built). Each round
// of gets begins once the store is older than the read cache's racy window,
// so that with the cache on (the default; QOR_CFG_CACHE=off turns it off)
// the gets after the first reuse the kept table.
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

namespace {

using Clock = std::chrono::steady_clock;

double micros(const std::function<void()>& f, int reps) {
  const auto start = Clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / reps;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string temp_dir() {
  char base[MAX_PATH + 1];
  const DWORD n = ::GetTempPathA(sizeof base, base);
  std::string dir = std::string(base, n) + "qorbench-" + std::to_string(::GetCurrentProcessId());
  ::CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

std::string store_text(int entries) {
  std::string text;
  for (int i = 0; i < entries; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "key%05d=value number %d of the generated store\r\n", i, i);
    text += line;
  }
  return text;
}

void write_whole(const std::string& path, const std::string& text) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD done = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  ::CloseHandle(h);
}

// The floor of a get: the whole file read through one handle.
void read_floor(const std::string& path, std::string& buf) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  LARGE_INTEGER size{};
  ::GetFileSizeEx(h, &size);
  buf.resize(static_cast<std::size_t>(size.QuadPart) + 1);
  DWORD got = 0;
  ::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr);
  ::CloseHandle(h);
}

// The floor of a set: the whole text to a new file, flushed, put in place.
void replace_floor(const std::string& path, const std::string& text) {
  const std::string temp = path + ".floor-tmp";
  HANDLE h = ::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD done = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  ::FlushFileBuffers(h);
  ::CloseHandle(h);
  if (!::ReplaceFileA(path.c_str(), temp.c_str(), nullptr, 0, nullptr, nullptr))
    ::DeleteFileA(temp.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const int reps = 50;
  const std::string dir = temp_dir();
  const std::string store = dir + "\\QOR.cfg";
  const std::string floor = dir + "\\floor.cfg";
  const std::string text = store_text(entries);
  write_whole(store, text);
  write_whole(floor, text);
  const std::string name = "key" + std::to_string(100000 + entries / 2).substr(1);

  std::vector<double> get_ours, get_floor, set_ours, set_floor;
  std::string buf;
  int flip = 0;
  for (int r = 0; r < rounds; ++r) {
    ::Sleep(100);  // the last set's file ages
    get_floor.push_back(micros([&] { read_floor(floor, buf); }, reps));
    get_ours.push_back(micros(
        [&] {
          char value[1025];
          unsigned short len = sizeof value;
          if (QOR_getCfgDataEx(store.c_str(), name.c_str(), value, &len) != 0) std::abort();
        },
        reps));
    set_floor.push_back(micros([&] { replace_floor(floor, text); }, reps));
    set_ours.push_back(micros(
        [&] {
          const char* v = (flip++ % 2) != 0 ? "one value" : "another value";
          if (QOR_setCfgDataEx(store.c_str(), name.c_str(), v) != 0) std::abort();
        },
        reps));
  }
  const double g = median(get_ours), gf = median(get_floor);
  const double s = median(set_ours), sf = median(set_floor);
  const char* cache = std::getenv("QOR_CFG_CACHE");
  std::printf("entries %d, %d rounds of %d calls, medians, read cache %s\n", entries, rounds, reps,
              cache != nullptr && *cache != '\0' ? cache : "on");
  std::printf("get: %.1f us, floor (read the whole file) %.1f us, ratio %.2f\n", g, gf, g / gf);
  std::printf("set: %.1f us, floor (write, flush, ReplaceFileA) %.1f us, ratio %.2f\n", s, sf,
              s / sf);
  ::DeleteFileA(store.c_str());
  ::DeleteFileA(floor.c_str());
  ::RemoveDirectoryA(dir.c_str());
  return 0;
}
