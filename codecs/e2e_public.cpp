// End-to-end public keys: a tab list of records "\tf1;CM;f2;CM;f3", keyed
// by the first two fields ("\tf1;CM;f2", ended by the next ";CM;").
#include <string_view>

#include "MR_api.h"
#include "codecs/list.h"

namespace qor::codec {
namespace {

bool ends_public_key(std::string_view after) noexcept { return after.starts_with(kFieldSep); }

bool public_key_key(std::string_view f1, std::string_view f2, Text& key) noexcept {
  return key.add('\t').add(f1).add(kFieldSep).add(f2).ok();
}

Status add_public_key(std::string_view f1, std::string_view f2, std::string_view f3,
                      char* list) noexcept {
  if (f1.empty() || f2.empty() || f3.empty()) return illegal_parameters();
  // A tab inside a field would start a record of its own, and a separator in
  // the key fields would make them the key of another record.
  if (contains_any(f1, "\t") || contains_any(f2, "\t") || contains_any(f3, "\t") ||
      !separable(f1) || !separable(f2))
    return illegal_parameters();
  Text key;
  Text record;
  if (!public_key_key(f1, f2, key) || !record.add(key.view()).add(kFieldSep).add(f3).ok())
    return Code::failed;
  Text result;
  if (!put(Shape::tab, list, key.view(), ends_public_key, record.view(), result))
    return Code::failed;
  result.copy_to(list);
  return Code::ok;
}

Status remove_public_key(std::string_view f1, std::string_view f2, char* list) noexcept {
  Text key;
  if (!public_key_key(f1, f2, key)) return Code::failed;
  return remove_keyed(Shape::tab, list, key.view(), ends_public_key);
}

Status query_public_key(unsigned short index, char* f1, char* f2, char* f3,
                        std::string_view list) noexcept {
  return query_three(list, index, f1, f2, f3);
}

}  // namespace
}  // namespace qor::codec

namespace codec = qor::codec;

extern "C" {

QOR_API int MR_addE2EPublicKey(const char* f1, const char* f2, const char* f3, char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(f1, f2, f3, list) ? codec::add_public_key(f1, f2, f3, list)
                                          : codec::illegal_parameters();
  });
}

QOR_API int MR_removeE2EPublicKey(const char* f1, const char* f2, char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(f1, f2, list) ? codec::remove_public_key(f1, f2, list)
                                      : codec::illegal_parameters();
  });
}

QOR_API int MR_queryE2EPublicKeyNo(const char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(list) ? qor::Result::number(codec::count(codec::Shape::tab, list))
                              : qor::Result(codec::illegal_parameters());
  });
}

QOR_API int MR_queryE2EPublicKey(unsigned short index, char* f1, char* f2, char* f3,
                                 const char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(f1, f2, f3, list) && index != 0
               ? codec::query_public_key(index, f1, f2, f3, list)
               : codec::illegal_parameters();
  });
}

}  // extern "C"
