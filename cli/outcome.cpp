// The exit code of each library status, and the line that reports a failed
// call, for every qorcfg command.
#include "cli/outcome.h"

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

std::string failure_line(int code, std::string_view what) {
  const std::string& detail = last_error::detail();
  std::string line = "qorcfg: ";
  if (!what.empty()) line.append(what).append(": ");
  line.append(status_name(code)).append(" (").append(std::to_string(code)).append("): ");
  line.append(detail.empty() ? std::string_view(status_text(code)) : std::string_view(detail));
  line += '\n';
  return line;
}

}  // namespace qor::cli
