// Exit codes, failure reports, secret and file input and JSON text for
// qorcfg.
#include "cli/common.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "QOR_status.h"
#include "core/last_error.h"
#include "core/status.h"

namespace qor::cli {

int exit_for(int status, int minus_one) noexcept {
  switch (status) {
    case 0:
      return kOk;
    case -1:
      return minus_one;
    case QOR_ERR_NO_ENTRY:
    case QOR_ERR_ITEM_NOT_FOUND:
    case 23:  // the installed version cannot be read
      return kAbsent;
    case QOR_ERR_ILLEGAL_PARAMETERS:
    case QOR_ERR_NO_DRIVE:
      return kUsage;
    case QOR_ERR_NO_STORE:
    case QOR_ERR_NOT_INSTALLED:
      return kNoStore;
    case QOR_ERR_CFG_FILE:
    case QOR_ERR_RESPONSE_FILE:
    case QOR_ERR_NO_SUCH_FILE:
    case QOR_ERR_FILE_OPEN:
    case QOR_ERR_FILE_IO:
      return kFile;
    case QOR_ERR_LOCK:
    case QOR_ERR_UNLOCK:
      return kLock;
    case QOR_ERR_SET_FAILED:
    case QOR_ERR_REGISTER:
    case QOR_ERR_UNREGISTER:
    case QOR_ERR_PRODUCT_INFO:
      return kStore;
    case 11:  // too little disk space
    case QOR_ERR_TIMEOUT:
      return kNo;
    default:
      return kFailed;
  }
}

int report(int code, std::string_view what, int minus_one) {
  if (code == 0) return kOk;
  const std::string& detail = last_error::detail();
  std::cerr << "qorcfg: ";
  if (!what.empty()) std::cerr << what << ": ";
  std::cerr << status_name(code) << " (" << code
            << "): " << (detail.empty() ? std::string_view(status_text(code)) : detail) << "\n";
  return exit_for(code, minus_one);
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
  if (in.bad()) {
    why = "cannot read " + path;
    return false;
  }
  return true;
}

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_length(std::string_view s) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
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
