// Failure reports, secret and file input and JSON text for qorcfg.
#include "cli/common.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "platform/env.h"

namespace qor::cli {

// Success prints nothing, so callers can pass any status on and use the result as the exit code.
int report(Status status, std::string_view what, int minus_one) {
  if (status.is_ok()) return kOk;
  const Failure f = failure_of(status, what, minus_one);
  std::cerr << f.line;
  return f.exit;
}

int report(int result, std::string_view what, int minus_one) {
  return report(Status::from_code(result), what, minus_one);
}

std::string hive_write_failure(int& exit) {
  // A cause found by hive_trouble comes first and brings its own exit code. An empty text or
  // kNoStore does not explain a failed write, so the system's error is used instead.
  std::string why = hive_trouble(exit);
  if (!why.empty() && exit != kNoStore) return why;
  // Taken before the other calls below, so that they cannot replace the error of the failed write.
  const std::string os = env::last_error_text();
  exit = env::last_error_kind() == env::Err::access ? kFile : kStore;
  if (env::hive::last_write_not_durable())
    return "the new text of the settings hive " + env::hive::path() +
           " is in place, but its directory could not be synced, so a crash may still take it "
           "back" +
           (os.empty() ? std::string() : ": " + os);
  return "cannot write the settings hive " + env::hive::path() +
         (os.empty() ? std::string(" (its directory must exist and be writable)") : ": " + os);
}

int fail(int exit, std::string_view message) {
  std::cerr << "qorcfg: " << message << "\n";
  return exit;
}

bool read_secret(const char* prompt, env::console::Secret& out) {
  return env::console::read_secret_line(prompt, out);
}

bool read_input(const std::string& path, std::string& out, std::string& why) {
  if (path == "-") {
    // Stream buffer iterators copy every byte, blanks and line ends included, where >> would skip
    // them. Any earlier content of `out` is replaced.
    out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) {
      why = "cannot read standard input";
      return false;
    }
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "cannot open " + path;
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Reaching the end of the file does not set bad(), so an empty file is a success with empty
  // text.
  if (in.bad()) {
    why = "cannot read " + path;
    return false;
  }
  return true;
}

std::string private_copy(std::string_view text) {
  std::error_code ec;
  const std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec) return {};
  // A new random name is tried only when the name is already taken; any other error ends the
  // attempt. An empty result means that no copy was made.
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char r[6];
    if (!env::console::random_bytes(r, sizeof r)) return {};
    // The name takes 23 characters (7, then 12 hex digits for 6 bytes, then 4) and the closing
    // zero, which fits in 32.
    char name[32];
    std::snprintf(name, sizeof name, "qorcfg-%02x%02x%02x%02x%02x%02x.tmp", r[0], r[1], r[2], r[3],
                  r[4], r[5]);
    const std::string path = env::join_path(dir, name);
    const env::Err e = env::console::write_private_file(path, text);
    if (e == env::Err::ok) return path;
    if (e != env::Err::exists) return {};
  }
  return {};
}

// An empty path means there is no file to remove. A failed removal is ignored, as a destructor has
// no result to return.
PrivateFile::~PrivateFile() {
  if (!path_.empty()) (void)env::remove_file(path_);
}

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_length(std::string_view s) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte without a test, so `s` must not be empty; json calls this only with a
  // byte at hand.
  const unsigned char c = b(0);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no over-long forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // The size is tested first, so a sequence cut off by the end of the text is refused before its
  // second byte is read. E0 80 80 fails here too, since 80 lies below the A0 that E0 asks for.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string json(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  char esc[8];
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A valid sequence is copied whole and `i` jumps past it, skipping the ++i at the end of the
      // loop.
      if (const std::size_t n = utf8_length(s.substr(i)); n != 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace qor::cli
