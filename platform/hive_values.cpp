// The hive's reads of one value, on every platform: each is a read_values()
// of that one value, so a single value and several are read the same way.
#include <string>
#include <string_view>

#include "platform/env.h"

namespace qor::env::hive {

bool read_string(std::string_view key, std::string_view value, std::string& out) {
  ValueRead v;
  v.name = value;
  read_values(key, {&v, 1});
  if (!v.is_string) return false;
  out = std::move(v.text);
  return true;
}

bool value_exists(std::string_view key, std::string_view value) {
  ValueRead v;
  v.name = value;
  v.want_text = false;
  read_values(key, {&v, 1});
  return v.exists;
}

}  // namespace qor::env::hive
