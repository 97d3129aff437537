// The table of status codes with their kinds, names and plain sentences.
#include "core/status.h"

namespace qor {
namespace {

struct Row {
  int code;
  Kind kind;
  const char* name;
  const char* text;
};

constexpr Row kRows[] = {
    {0, Kind::ok, "OK", "The operation succeeded."},
    {-1, Kind::failed, "FAILED", "The operation failed."},
    {static_cast<int>(Code::low_disk_space), Kind::failed, "LOW_DISK_SPACE",
     "The drive has less than 30 MiB free, or its free space is unknown."},
    {static_cast<int>(Code::no_version), Kind::not_found, "NO_VERSION",
     "The installed version or build number cannot be read."},
    {QOR_ERR_BUFFER_TOO_SMALL, Kind::failed, "QOR_ERR_BUFFER_TOO_SMALL",
     "The value is longer than the buffer."},
    {QOR_ERR_CFG_FILE, Kind::io_error, "QOR_ERR_CFG_FILE",
     "The configuration file cannot be created, loaded or written."},
    {QOR_ERR_RESPONSE_FILE, Kind::io_error, "QOR_ERR_RESPONSE_FILE",
     "The response file cannot be written."},
    {QOR_ERR_NO_DRIVE, Kind::invalid_argument, "QOR_ERR_NO_DRIVE",
     "The path does not name a drive (it must be absolute)."},
    {QOR_ERR_ILLEGAL_PARAMETERS, Kind::invalid_argument, "QOR_ERR_ILLEGAL_PARAMETERS",
     "An argument is missing, empty, too long or not allowed."},
    {QOR_ERR_SET_FAILED, Kind::io_error, "QOR_ERR_SET_FAILED", "The value could not be stored."},
    {QOR_ERR_NO_ENTRY, Kind::not_found, "QOR_ERR_NO_ENTRY", "There is no entry of that name."},
    {QOR_ERR_NO_SUCH_FILE, Kind::not_found, "QOR_ERR_NO_SUCH_FILE",
     "The file does not exist or is not a regular file."},
    {QOR_ERR_FILE_OPEN, Kind::io_error, "QOR_ERR_FILE_OPEN",
     "A file or its directory cannot be opened or made."},
    {QOR_ERR_FILE_IO, Kind::io_error, "QOR_ERR_FILE_IO",
     "Reading, writing or copying a file failed, or it is too large."},
    {QOR_ERR_REGISTER, Kind::io_error, "QOR_ERR_REGISTER",
     "The product registration list cannot be stored."},
    {QOR_ERR_UNREGISTER, Kind::failed, "QOR_ERR_UNREGISTER",
     "The product is not registered, or the list cannot be read or stored."},
    {QOR_ERR_LOCK, Kind::busy, "QOR_ERR_LOCK",
     "The store's lock could not be taken within 60 seconds."},
    {QOR_ERR_UNLOCK, Kind::io_error, "QOR_ERR_UNLOCK", "The store's lock could not be released."},
    {QOR_ERR_NO_STORE, Kind::not_found, "QOR_ERR_NO_STORE",
     "There is no configuration store: no directory is configured or the file is missing."},
    {QOR_ERR_TIMEOUT, Kind::busy, "QOR_ERR_TIMEOUT",
     "The infrastructure service did not answer in time."},
    {QOR_ERR_NOT_INSTALLED, Kind::not_found, "QOR_ERR_NOT_INSTALLED",
     "The infrastructure is not installed."},
    {QOR_ERR_PRODUCT_INFO, Kind::failed, "QOR_ERR_PRODUCT_INFO",
     "The product information list cannot be read, or the product is not in it."},
    {QOR_ERR_ITEM_NOT_FOUND, Kind::not_found, "QOR_ERR_ITEM_NOT_FOUND",
     "The item is not in the list."},
};

const Row* find(int code) noexcept {
  for (const Row& r : kRows)
    if (r.code == code) return &r;
  return nullptr;
}

}  // namespace

Kind Status::kind() const noexcept {
  const Row* r = find(value());
  return r != nullptr ? r->kind : Kind::failed;
}

const char* status_name(int code) noexcept {
  const Row* r = find(code);
  return r != nullptr ? r->name : "UNKNOWN";
}

const char* status_text(int code) noexcept {
  const Row* r = find(code);
  return r != nullptr ? r->text : "Unknown status.";
}

}  // namespace qor
