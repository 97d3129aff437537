// The product information list ("ProductInfo": a tab list of records
// "\tname;CM;field 2;CM;field 3", keyed by "\tname;CM;") and the two-field
// values "first;CM;second".
#include <string_view>

#include "CM_api.h"
#include "codecs/list.h"

namespace qor::codec {
namespace {

// The key "\tname;CM;" already ends the name field.
bool ends_product(std::string_view) noexcept { return true; }

bool product_key(std::string_view name, Text& key) noexcept {
  return key.add('\t').add(name).add(kFieldSep).ok();
}

Status compose_info(std::string_view first, std::string_view second, char* out) noexcept {
  Text value;
  if (!value.add(first).add(kFieldSep).add(second).ok()) return Code::failed;
  value.copy_to(out);
  return Code::ok;
}

Status decompose_info(char* first, char* second, std::string_view value) noexcept {
  const Fields f = split_two(value);
  return write_outputs({{first, f[0]}, {second, f[1]}}) ? Code::ok : Code::failed;
}

Status add_product(std::string_view name, std::string_view second, std::string_view third,
                   char* list) noexcept {
  // A tab inside a field would start a record of its own, and a name that
  // does not end where its separator begins would match another record's key.
  if (contains_any(name, "\t") || contains_any(second, "\t") || contains_any(third, "\t") ||
      !separable(name))
    return illegal_parameters();
  Text key;
  Text record;
  if (!product_key(name, key) || !record.add(key.view()).add(second).add(kFieldSep).add(third).ok())
    return Code::failed;
  Text result;
  if (!put(Shape::tab, list, key.view(), ends_product, record.view(), result)) return Code::failed;
  result.copy_to(list);
  return Code::ok;
}

Status remove_product(std::string_view name, char* list) noexcept {
  Text key;
  if (!product_key(name, key)) return Code::failed;
  return remove_keyed(Shape::tab, list, key.view(), ends_product);
}

Status query_product(unsigned short index, char* name, char* second, char* third,
                     std::string_view list) noexcept {
  return query_three(list, index, name, second, third);
}

Status find_product(std::string_view name, char* second, char* third,
                    std::string_view list) noexcept {
  Text key;
  if (!product_key(name, key)) return Code::failed;
  const auto at = find(Shape::tab, list, key.view(), ends_product);
  if (!at) return Code::item_not_found;
  const Fields f = split_three(list.substr(at->begin + 1));
  return write_outputs({{second, f[1]}, {third, f[2]}}) ? Code::ok : Code::failed;
}

}  // namespace
}  // namespace qor::codec

namespace codec = qor::codec;

extern "C" {

QOR_API int CM_composeQORInfo(const char* first, const char* second, char* out) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(first, second, out) ? codec::compose_info(first, second, out)
                                            : codec::illegal_parameters();
  });
}

QOR_API int CM_decomposeQORInfo(char* first, char* second, const char* value) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(first, second, value) ? codec::decompose_info(first, second, value)
                                              : codec::illegal_parameters();
  });
}

QOR_API int CM_addProductInfo(const char* name, const char* second, const char* third, char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(name, second, third, list) ? codec::add_product(name, second, third, list)
                                                   : codec::illegal_parameters();
  });
}

QOR_API int CM_removeProductInfo(const char* name, char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(name, list) ? codec::remove_product(name, list)
                                    : codec::illegal_parameters();
  });
}

QOR_API int CM_queryProductNo(const char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(list) ? qor::Result::number(codec::count(codec::Shape::tab, list))
                              : qor::Result(codec::illegal_parameters());
  });
}

QOR_API int CM_queryProduct(unsigned short index, char* name, char* second, char* third,
                            const char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(name, second, third, list) && index != 0
               ? codec::query_product(index, name, second, third, list)
               : codec::illegal_parameters();
  });
}

QOR_API int CM_findProduct(const char* name, char* second, char* third, const char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(name, second, third, list) ? codec::find_product(name, second, third, list)
                                                   : codec::illegal_parameters();
  });
}

}  // extern "C"
