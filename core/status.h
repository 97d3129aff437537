// The library's status: what an internal step reports, as a kind of outcome
// the code can decide on and the exported code it stands for. Steps produce
// a Status; the exported functions turn it into their int result once, at
// the C boundary (core/c_api.h). The names and plain sentences of the codes
// serve the command-line tool's messages and tests.
#pragma once

#include "QOR_status.h"

namespace qor {

// Every status the exported functions return, by name.
enum class Code : int {
  ok = 0,
  failed = -1,  // an internal step failed without a code of its own
  buffer_too_small = QOR_ERR_BUFFER_TOO_SMALL,
  cfg_file = QOR_ERR_CFG_FILE,
  response_file = QOR_ERR_RESPONSE_FILE,
  no_drive = QOR_ERR_NO_DRIVE,
  illegal_parameters = QOR_ERR_ILLEGAL_PARAMETERS,
  set_failed = QOR_ERR_SET_FAILED,
  no_entry = QOR_ERR_NO_ENTRY,
  no_such_file = QOR_ERR_NO_SUCH_FILE,
  file_open = QOR_ERR_FILE_OPEN,
  file_io = QOR_ERR_FILE_IO,
  register_failed = QOR_ERR_REGISTER,
  unregister_failed = QOR_ERR_UNREGISTER,
  lock = QOR_ERR_LOCK,
  unlock = QOR_ERR_UNLOCK,
  no_store = QOR_ERR_NO_STORE,
  timeout = QOR_ERR_TIMEOUT,
  not_installed = QOR_ERR_NOT_INSTALLED,
  product_info = QOR_ERR_PRODUCT_INFO,
  item_not_found = QOR_ERR_ITEM_NOT_FOUND,
  low_disk_space = 11,  // the disk checks: too little space, or it cannot be found out
  no_version = 23,      // the installed version or build cannot be read
};

// Kinds of outcome, for decisions that do not care which code it is.
enum class Kind {
  ok,
  invalid_argument,  // the caller's arguments are refused
  not_found,         // what was asked for is not there
  io_error,          // a file could not be read, written or created
  busy,              // a lock or an answer did not come in time
  failed,            // anything else
};

class Status {
 public:
  constexpr Status() noexcept = default;
  // Implicit, so that a step may `return Code::no_entry;`.
  constexpr Status(Code code) noexcept : code_(code) {}  // NOLINT(google-explicit-constructor)

  // A status from an exported code that another step already chose (the
  // store's interface gives its results that way).
  [[nodiscard]] static constexpr Status from_code(int code) noexcept {
    return Status(static_cast<Code>(code));
  }

  [[nodiscard]] constexpr bool is_ok() const noexcept { return code_ == Code::ok; }
  [[nodiscard]] constexpr Code code() const noexcept { return code_; }
  // The exported code, for the C boundary and for messages.
  [[nodiscard]] constexpr int value() const noexcept { return static_cast<int>(code_); }
  [[nodiscard]] Kind kind() const noexcept;

  friend constexpr bool operator==(Status, Status) noexcept = default;

 private:
  Code code_ = Code::ok;
};

// "QOR_ERR_LOCK" for -2017; "OK" for 0; "FAILED" for -1; "LOW_DISK_SPACE"
// for 11; "NO_VERSION" for 23; "UNKNOWN" otherwise.
[[nodiscard]] const char* status_name(int code) noexcept;

// One plain sentence on what the code means.
[[nodiscard]] const char* status_text(int code) noexcept;

}  // namespace qor
