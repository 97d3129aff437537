// The reference service's hook in the Windows tests, doing what
// fixtures/hook.sh does on POSIX: appends "<QOR_REQUEST> <first argument>"
// to hook.log in QOR_TEST_HOOK_DIR; sleeps for the seconds in hook_sleep when
// that file exists; refuses (exit 3) printing the text of hook_refuse when
// that file exists; accepts (exit 0) otherwise.
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

bool read(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("QOR_TEST_HOOK_DIR");
  const char* request = std::getenv("QOR_REQUEST");
  if (dir == nullptr) return 2;
  const std::string base = std::string(dir) + "\\";
  {
    std::ofstream log(base + "hook.log", std::ios::binary | std::ios::app);
    log << (request != nullptr ? request : "") << " " << (argc > 1 ? argv[1] : "") << "\n";
  }
  std::string text;
  if (read(base + "hook_sleep", text))
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(text.c_str())));
  if (read(base + "hook_refuse", text)) {
    // The bytes as the test wrote them (no LF turned into CR LF).
    (void)_setmode(_fileno(stdout), _O_BINARY);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 3;
  }
  return 0;
}
