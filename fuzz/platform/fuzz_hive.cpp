// Fuzzes the settings hive's text format: any bytes parse (a text that is no
// hive is never rewritten); a set of one value either is refused for a
// reason the caller could know (no hive, a key, name or text that cannot be
// stored) or gives a text in which that value reads back as set, every other
// value reads as before, and every line outside the value's own lines is
// there byte for byte (only a last line without LF may get its end). Setting
// the same data again changes nothing.
//
// Input: the first byte picks the key, the name and the data; the rest is
// the hive text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hive_list.h"
#include "platform/hive_text.h"

using namespace qor;

namespace {

// Aborts with the line of the property that failed.
void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_hive: the property at line %d does not hold\n", line);
  std::abort();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Every value that counts, by key and name (compared without case), with its
// type and data.
std::map<std::string, std::string> values_of(const regedit::Parsed& p) {
  std::map<std::string, std::string> out;
  for (const env::hive::Entry& e : regedit::list(p))
    out[lower(regedit::normalize_key(e.key)) + "\n" + lower(e.name)] =
        (e.is_dword ? "d:" : "s:") + e.text;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned sel = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // An empty text is a new hive.
  const regedit::Parsed before = regedit::parse(text.empty() ? regedit::kNewHive : text);
  const std::vector<env::hive::Entry> listed = regedit::list(before);

  // What to set: an existing value (rewritten in place) or a name under one
  // of a few keys (added to a section, or in a new one).
  static const char* const kKeys[] = {"SOFTWARE\\VantorSoft\\QOR", "software\\vantorsoft\\qor\\",
                                      "SOFTWARE\\Fuzz\\New", "SOFTWARE\\\\Bad", "\\Bad"};
  static const char* const kNames[] = {"ConfigDir", "Added", "a\"b\\c", "", "line\nbreak"};
  static const char* const kTexts[] = {"/etc/qor", "", "quote \" and \\ slash", "\x80\xff",
                                       "cr\rinside"};
  std::string key, name;
  if ((sel & 1) != 0 && !listed.empty()) {
    const env::hive::Entry& e = listed[(sel >> 4) % listed.size()];
    key = e.key;
    name = e.name;
  } else {
    key = kKeys[(sel >> 1) % std::size(kKeys)];
    name = kNames[(sel >> 4) % std::size(kNames)];
  }
  const std::string value_text = kTexts[(sel >> 3) % std::size(kTexts)];
  const bool is_dword = (sel & 0x80) != 0;
  const std::uint32_t number = static_cast<std::uint32_t>(size * 2654435761u);
  const regedit::Data set =
      is_dword ? regedit::Data::dword(number) : regedit::Data::string(value_text);

  std::string out;
  const regedit::Edit edit = regedit::set_value(text, key, name, set, out);
  const bool hive = text.empty() || before.is_hive;
  const bool storable = regedit::valid_key(regedit::normalize_key(key)) &&
                        regedit::valid_name(name) &&
                        (is_dword || !regedit::has_line_break_or_nul(value_text));
  check((edit == regedit::Edit::refused) == !(hive && storable));
  if (edit == regedit::Edit::refused) return 0;
  if (edit == regedit::Edit::unchanged) {
    const regedit::Value* v = regedit::lookup(before, key, name);
    check(v != nullptr && v->type == set.type);
    return 0;
  }

  const regedit::Parsed after = regedit::parse(out);
  check(after.is_hive);
  // The value reads back as set.
  const regedit::Value* now = regedit::lookup(after, key, name);
  check(now != nullptr && now->type == set.type);
  check(is_dword ? now->number == number : now->text == value_text);
  // Every other value reads as before.
  std::map<std::string, std::string> was = values_of(before), is = values_of(after);
  const std::string id = lower(regedit::normalize_key(key)) + "\n" + lower(name);
  was.erase(id);
  is.erase(id);
  check(was == is);
  // Every line outside the value's own lines is there byte for byte, in
  // order; what may come new besides is a blank line and a section header
  // for a new key, and the end of a last line that had none.
  std::vector<std::string_view> rest(after.lines.begin(), after.lines.begin() + now->first);
  rest.insert(rest.end(), after.lines.begin() + now->end, after.lines.end());
  const regedit::Value* old = regedit::lookup(before, key, name);
  std::vector<std::string_view> kept = before.lines;
  if (old != nullptr) kept.erase(kept.begin() + old->first, kept.begin() + old->end);
  check(rest.size() >= kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (rest[i] == kept[i]) continue;
    const bool last_without_end = kept[i].empty() || kept[i].back() != '\n';
    check(last_without_end && rest[i].substr(0, kept[i].size()) == kept[i] &&
          (rest[i].substr(kept[i].size()) == "\n" || rest[i].substr(kept[i].size()) == "\r\n"));
  }
  for (std::size_t i = kept.size(); i < rest.size(); ++i)
    check(rest[i] == "\r\n" || (!rest[i].empty() && rest[i].front() == '['));
  // Set again: nothing to do.
  std::string again;
  check(regedit::set_value(out, key, name, set, again) == regedit::Edit::unchanged);
  return 0;
}
