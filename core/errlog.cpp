// The error log's process-wide state (the open file, the attempted flag, the
// process id taken at the first record) and its record writer. The log file is
// opened O_APPEND|O_CREAT|O_NOFOLLOW, so a symbolic link planted where the log
// is expected cannot redirect the appends, and each record reaches the file
// with one write(), so records of several processes never mix within a line.
#include "core/errlog.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/env.h"

namespace qor::log {
namespace {

env::ForkSafeMutex g_mutex{env::kRankErrorLog};  // guards g_log and g_pid
env::File g_log;                                 // the open log
int g_pid = -1;                                  // the process id of the first record
std::atomic<bool> g_attempted{false};
std::atomic<bool> g_open{false};  // fast check for open_if_needed

void close_locked() noexcept {
  (void)g_log.close();
  g_open.store(false);
}

bool is_control(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

// `text` as a record shows it: one line whatever it holds. CR and LF become
// \r and \n, other control characters \xHH; everything else is kept (a
// backslash too, so that Windows paths read as they are). `text` itself when
// there is nothing to escape, else `buf`, which then holds the escaped form.
const char* escaped(const char* text, std::string& buf) {
  const char* p = text;
  while (*p != '\0' && !is_control(*p)) ++p;
  if (*p == '\0') return text;
  static constexpr char kHex[] = "0123456789abcdef";
  buf.assign(text, p);
  for (; *p != '\0'; ++p) {
    const auto u = static_cast<unsigned char>(*p);
    if (*p == '\r') {
      buf += "\\r";
    } else if (*p == '\n') {
      buf += "\\n";
    } else if (is_control(*p)) {
      buf += "\\x";
      buf += kHex[u >> 4];
      buf += kHex[u & 15];
    } else {
      buf += *p;
    }
  }
  return buf.c_str();
}

}  // namespace

void error(const char* source, int line, const char* message, const char* detail) noexcept {
  if (!g_open.load(std::memory_order_acquire)) return;
  std::lock_guard<env::ForkSafeMutex> hold(g_mutex);
  if (!g_log.valid()) return;
  const env::LocalTime tm = env::local_time();
  if (g_pid < 0) g_pid = env::process_id();
  // The message may be a path and the detail a caller's name: both are
  // escaped, so that no text can end a record early or forge another.
  std::string msg_buf, detail_buf;
  const char* msg = "";
  const char* src = source != nullptr ? source : "";
  try {
    msg = message != nullptr ? escaped(message, msg_buf) : "";
    if (detail != nullptr) detail = escaped(detail, detail_buf);
  } catch (...) {
    return;  // out of memory: the record is dropped
  }
  char small[2048];
  auto format = [&](char* buf, size_t size) {
    return detail != nullptr
               ? std::snprintf(buf, size, "%02d-%02d %02d:%02d:%02d,%05d:-,[Error],%s:%s, [%s(%d)]",
                               tm.month, tm.day, tm.hour, tm.minute, tm.second, g_pid, msg, detail,
                               src, line)
               : std::snprintf(buf, size, "%02d-%02d %02d:%02d:%02d,%05d:-,[Error],%s, [%s(%d)]",
                               tm.month, tm.day, tm.hour, tm.minute, tm.second, g_pid, msg, src,
                               line);
  };
  // The record ends as a text-mode append ends a line on this system (CR LF
  // on Windows), so a log shared with other programs keeps one line end.
  const std::string_view end = env::text_line_end();
  int n = format(small, sizeof small);
  if (n < 0) return;
  if (static_cast<size_t>(n) + end.size() < sizeof small) {
    std::memcpy(small + n, end.data(), end.size());
    (void)env::write_all(g_log, std::string_view(small, static_cast<size_t>(n) + end.size()));
    return;
  }
  try {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    format(big.data(), big.size());
    big.resize(static_cast<size_t>(n));
    big += end;
    (void)env::write_all(g_log, big);
  } catch (...) {
    // Out of memory: the record is dropped; logging never fails its caller.
  }
}

int open(const char* file_name, SettingReader read) noexcept {
  g_attempted.store(true);
  {
    std::lock_guard<env::ForkSafeMutex> hold(g_mutex);
    close_locked();
  }
  if (file_name == nullptr || std::string_view(file_name) == "none") return 0;
  try {
    std::string flag;
    if (!read("CFG_CFG_DEBUG_LOG_ON", flag) || flag.empty() || flag[0] != '1') return 0;
    std::string dir;
    if (!read("DebugLogPath", dir)) dir.assign(1, '.');  // (not = ".": a false -Wrestrict)
    // A directory written with a trailing backslash keeps it as its
    // separator; any other gets the platform's.
    const std::string_view d = dir;
    const std::string path =
        !d.empty() && d.back() == '\\' ? std::string(d) + file_name : env::join_path(d, file_name);
    env::File fd = env::open_for_append(path);
    if (!fd.valid()) return -1;
    std::lock_guard<env::ForkSafeMutex> hold(g_mutex);
    close_locked();
    g_log = std::move(fd);
    g_open.store(true, std::memory_order_release);
    return 0;
  } catch (...) {
    return -1;
  }
}

bool will_open() noexcept {
  return !g_open.load(std::memory_order_acquire) && !g_attempted.load(std::memory_order_acquire);
}

void open_if_needed(SettingReader read) noexcept {
  if (!will_open()) return;
  if (open("CFG_error.log", read) != 0) g_attempted.store(false);
}

namespace testing {
void reset() noexcept {
  std::lock_guard<env::ForkSafeMutex> hold(g_mutex);
  close_locked();
  g_pid = -1;
  g_attempted.store(false);
}
}  // namespace testing

}  // namespace qor::log
