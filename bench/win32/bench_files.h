// What the Windows benchmarks share: a directory of their own under the
// temporary directory, the generated store's text, a file written whole,
// the floor of a set, and the median of a run's figures.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench_files {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// `prefix` + the process id, made under the temporary directory.
inline std::string temp_dir(const char* prefix) {
  char base[MAX_PATH + 1];
  const DWORD n = ::GetTempPathA(sizeof base, base);
  std::string dir = std::string(base, n) + prefix + std::to_string(::GetCurrentProcessId());
  ::CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

// A store of `entries` lines of about 50 bytes.
inline std::string store_text(int entries) {
  std::string text;
  for (int i = 0; i < entries; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "key%05d=value number %d of the generated store\r\n", i, i);
    text += line;
  }
  return text;
}

inline void write_whole(const std::string& path, const std::string& text) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD done = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  ::CloseHandle(h);
}

// The floor of a set: the whole text to a new file, flushed, put in place
// with ReplaceFileA. False when it could not be put in place.
inline bool replace_floor(const std::string& path, const std::string& text) {
  const std::string temp = path + ".floor-tmp";
  HANDLE h = ::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD done = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  ::FlushFileBuffers(h);
  ::CloseHandle(h);
  if (::ReplaceFileA(path.c_str(), temp.c_str(), nullptr, 0, nullptr, nullptr)) return true;
  ::DeleteFileA(temp.c_str());
  return false;
}

}  // namespace bench_files
