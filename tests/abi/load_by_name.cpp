// Loads the shared library by its name at run time, as callers that do not
// link it do (LoadLibraryA/GetProcAddress on Windows, dlopen/dlsym
// elsewhere), and finds every exported function of the list by name.
// Usage: load_by_name <library name> <export list file>; exit code 0 when all
// are there.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The library's handle and its functions by name, closed at the end.
class Library {
 public:
  explicit Library(const char* name) {
#ifdef _WIN32
    handle_ = ::LoadLibraryA(name);
#else
    handle_ = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
#endif
  }
  ~Library() {
    if (handle_ == nullptr) return;
#ifdef _WIN32
    ::FreeLibrary(static_cast<HMODULE>(handle_));
#else
    ::dlclose(handle_);
#endif
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  [[nodiscard]] bool loaded() const { return handle_ != nullptr; }
  [[nodiscard]] bool has(const std::string& function) const {
#ifdef _WIN32
    return ::GetProcAddress(static_cast<HMODULE>(handle_), function.c_str()) != nullptr;
#else
    return ::dlsym(handle_, function.c_str()) != nullptr;
#endif
  }

 private:
  void* handle_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <library name> <export list>\n", argv[0]);
    return 2;
  }
  std::vector<std::string> names;
  std::ifstream list(argv[2]);
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) names.push_back(line);
  const Library lib(argv[1]);
  if (!lib.loaded()) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  int missing = 0;
  for (const std::string& n : names) {
    if (!lib.has(n)) {
      std::fprintf(stderr, "missing: %s\n", n.c_str());
      ++missing;
    }
  }
  std::printf("%zu of %zu functions found in %s\n", names.size() - missing, names.size(), argv[1]);
  // The binary interface has 58 functions.
  return missing == 0 && names.size() == 58 ? 0 : 1;
}
