// The table of status codes with their names and plain sentences.
#include "core/status.h"

#include "QOR_status.h"

namespace qor {
namespace {

struct Row {
  int code;
  const char* name;
  const char* text;
};

constexpr Row kRows[] = {
    {0, "OK", "The operation succeeded."},
    {-1, "FAILED", "The operation failed."},
    {11, "LOW_DISK_SPACE", "The drive has less than 30 MiB free, or its free space is unknown."},
    {23, "NO_VERSION", "The installed version or build number cannot be read."},
    {QOR_ERR_BUFFER_TOO_SMALL, "QOR_ERR_BUFFER_TOO_SMALL", "The value is longer than the buffer."},
    {QOR_ERR_CFG_FILE, "QOR_ERR_CFG_FILE",
     "The configuration file cannot be created, loaded or written."},
    {QOR_ERR_RESPONSE_FILE, "QOR_ERR_RESPONSE_FILE", "The response file cannot be written."},
    {QOR_ERR_NO_DRIVE, "QOR_ERR_NO_DRIVE", "The path does not name a drive (it must be absolute)."},
    {QOR_ERR_ILLEGAL_PARAMETERS, "QOR_ERR_ILLEGAL_PARAMETERS",
     "An argument is missing, empty, too long or not allowed."},
    {QOR_ERR_SET_FAILED, "QOR_ERR_SET_FAILED", "The value could not be stored."},
    {QOR_ERR_NO_ENTRY, "QOR_ERR_NO_ENTRY", "There is no entry of that name."},
    {QOR_ERR_NO_SUCH_FILE, "QOR_ERR_NO_SUCH_FILE",
     "The file does not exist or is not a regular file."},
    {QOR_ERR_FILE_OPEN, "QOR_ERR_FILE_OPEN", "A file or its directory cannot be opened or made."},
    {QOR_ERR_FILE_IO, "QOR_ERR_FILE_IO",
     "Reading, writing or copying a file failed, or it is too large."},
    {QOR_ERR_REGISTER, "QOR_ERR_REGISTER", "The product registration list cannot be stored."},
    {QOR_ERR_UNREGISTER, "QOR_ERR_UNREGISTER",
     "The product is not registered, or the list cannot be read or stored."},
    {QOR_ERR_LOCK, "QOR_ERR_LOCK", "The store's lock could not be taken within 60 seconds."},
    {QOR_ERR_UNLOCK, "QOR_ERR_UNLOCK", "The store's lock could not be released."},
    {QOR_ERR_NO_STORE, "QOR_ERR_NO_STORE",
     "There is no configuration store: no directory is configured or the file is missing."},
    {QOR_ERR_TIMEOUT, "QOR_ERR_TIMEOUT", "The infrastructure service did not answer in time."},
    {QOR_ERR_NOT_INSTALLED, "QOR_ERR_NOT_INSTALLED", "The infrastructure is not installed."},
    {QOR_ERR_PRODUCT_INFO, "QOR_ERR_PRODUCT_INFO",
     "The product information list cannot be read, or the product is not in it."},
    {QOR_ERR_ITEM_NOT_FOUND, "QOR_ERR_ITEM_NOT_FOUND", "The item is not in the list."},
};

const Row* find(int code) noexcept {
  for (const Row& r : kRows)
    if (r.code == code) return &r;
  return nullptr;
}

}  // namespace

const char* status_name(int code) noexcept {
  const Row* r = find(code);
  return r != nullptr ? r->name : "UNKNOWN";
}

const char* status_text(int code) noexcept {
  const Row* r = find(code);
  return r != nullptr ? r->text : "Unknown status.";
}

}  // namespace qor
