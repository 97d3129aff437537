// The library's status: what an internal step reports, as the code it stands
// for. Steps give a Status; the exported functions turn it into their int
// result once, at the C boundary (core/c_api.h). Every code, with its name,
// its plain sentence and the exit class the command-line tool gives it, is
// one row of core/status.def.
#pragma once

namespace qor {

// Every status the exported functions return, by name.
enum class Code : int {
#define QOR_STATUS(id, value, name, exit, text) id = (value),
#include "core/status.def"
#undef QOR_STATUS
};

// What the command-line tool makes of a status (cli/outcome.h gives each
// class its exit code).
enum class ExitClass : unsigned char {
  ok,
  absent,    // what was asked for is not there
  usage,     // the arguments are refused
  no_store,  // no store, or the infrastructure is not installed
  file,      // a file cannot be read, loaded or written
  lock,      // the store's lock cannot be taken or released
  store,     // the change cannot be stored
  no,        // the answer is no
  failed,    // any other failure
  command,   // the command that got it decides
};

class [[nodiscard]] Status {
 public:
  constexpr Status() noexcept = default;
  // Implicit, so that a step may `return Code::no_entry;`.
  constexpr Status(Code code) noexcept : code_(code) {}  // NOLINT(google-explicit-constructor)

  // The status an int result stands for, where one enters from outside the
  // library's own steps: an exported function's result, a hook's code.
  [[nodiscard]] static constexpr Status from_code(int code) noexcept {
    return Status(static_cast<Code>(code));
  }

  [[nodiscard]] constexpr bool is_ok() const noexcept { return code_ == Code::ok; }
  [[nodiscard]] constexpr Code code() const noexcept { return code_; }
  // The exported code, for the C boundary and for messages.
  [[nodiscard]] constexpr int value() const noexcept { return static_cast<int>(code_); }

  friend constexpr bool operator==(Status, Status) noexcept = default;

 private:
  Code code_ = Code::ok;
};

// "QOR_ERR_LOCK" for -2017, "OK" for 0, "FAILED" for -1; "UNKNOWN" for a
// value no row has.
[[nodiscard]] const char* status_name(Status s) noexcept;

// One plain sentence on what the status means.
[[nodiscard]] const char* status_text(Status s) noexcept;

// The tool's exit class of the status; ExitClass::failed for a value no row
// has.
[[nodiscard]] ExitClass exit_class(Status s) noexcept;

}  // namespace qor
