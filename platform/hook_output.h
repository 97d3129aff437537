// The first line of what a hook writes to its standard output, collected as
// the platform's process runner reads the pipe: at most `limit` characters,
// ended by LF or NUL, a CR before the LF dropped. The rest is still read
// (and dropped) by the runner, so the hook never blocks on a full pipe.
#pragma once

#include <cstddef>
#include <string>

namespace qor::env::proc {

struct LineCollector {
  std::string line;
  bool complete = false;
  std::size_t limit;

  void take(const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n && !complete; ++i) {
      const char c = data[i];
      if (c == '\n' || c == '\0') {
        complete = true;
      } else if (line.size() < limit) {
        line += c;
      }
    }
  }
  void finish() {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
};

}  // namespace qor::env::proc
