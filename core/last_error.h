// The reason behind the last failure of the calling thread, in words: which
// file, which line of it, what the operating system said. The exported
// functions keep returning their status codes; the failing step also leaves
// this detail, so that a tool can tell a permission problem from a lock
// time-out, or name the line that stops a store from loading, without
// parsing the error log.
#pragma once

#include <string>
#include <string_view>

namespace qor::last_error {

// Replaces the thread's detail.
void set(std::string_view detail) noexcept;

// "PATH: what" as the thread's detail, followed by the operating system's
// words for the last failed system call when `with_os_text` is set and it
// left any.
void set_for(std::string_view path, std::string_view what, bool with_os_text = false) noexcept;

// Forgets the thread's detail (a call about to start).
void clear() noexcept;

// The thread's detail; empty when the last failure left none.
[[nodiscard]] const std::string& detail() noexcept;

}  // namespace qor::last_error
