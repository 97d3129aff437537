// The whole settings hive file listed for the tool, in file order.
#include <exception>

#include "platform/hive_list.h"
#include "platform/posix/hive_file.h"

namespace qor::env::hive {

using regedit::Parsed;

bool list(std::vector<Entry>& out) try {
  out.clear();
  std::string text;
  Parsed p;
  switch (load(text, p)) {
    case Load::missing:
      return true;
    case Load::unreadable:
      return false;
    case Load::ok:
      break;
  }
  out = regedit::list(p);
  return true;
} catch (const std::exception&) {
  out.clear();
  return false;
}

}  // namespace qor::env::hive
