// The values of a parsed hive text as the tool lists them: platform-free,
// like the rest of the text format, and used by the POSIX listing of the
// hive file.
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/ascii.h"
#include "platform/hive_list.h"

namespace qor::regedit {

using ascii::ascii_lower;

std::vector<env::hive::Entry> list(const Parsed& p) {
  std::vector<env::hive::Entry> out;
  // Only the value that counts for each key and name: the last one.
  std::unordered_set<std::string> seen;
  std::vector<const Value*> shown;
  std::vector<const Section*> where;
  for (auto s = p.sections.rbegin(); s != p.sections.rend(); ++s) {
    if (!s->key) continue;
    for (auto v = s->values.rbegin(); v != s->values.rend(); ++v) {
      if (!v->name) continue;
      std::string id;
      for (char c : *s->key) id += ascii_lower(c);
      id += '\n';
      for (char c : *v->name) id += ascii_lower(c);
      if (!seen.insert(std::move(id)).second || v->type == Type::unknown) continue;
      shown.push_back(&*v);
      where.push_back(&*s);
    }
  }
  for (size_t i = shown.size(); i-- > 0;) {
    env::hive::Entry e;
    e.key = std::string(*where[i]->key);
    e.name = *shown[i]->name;
    e.is_dword = shown[i]->type == Type::dword;
    e.text = e.is_dword ? std::string(shown[i]->dword_text) : shown[i]->text;
    e.number = shown[i]->number;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace qor::regedit
