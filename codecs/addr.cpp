// Host identifiers ("ap1>r1&mail1": articulation point, path, host name) and
// address lists ("mail1:25|mail2:587": a bar list of host:port elements).
#include <string_view>

#include "MR_api.h"
#include "codecs/list.h"

namespace qor::codec {
namespace {

constexpr auto npos = std::string_view::npos;

// An address element is its key: "host:port" and nothing behind it.
bool ends_address(std::string_view after) noexcept { return after.empty(); }

bool address_key(std::string_view host, unsigned short port, Text& key) noexcept {
  return key.add(host).add(':').add_decimal(port).ok();
}

Status compose_host_id(const char* point, const char* path, std::string_view host,
                       char* out) noexcept {
  Text id;
  if (point != nullptr && *point != '\0') id.add(point).add('>');
  if (path != nullptr) id.add(path);
  id.add(host);
  if (!id.ok()) return Code::failed;
  id.copy_to(out);
  return Code::ok;
}

Status decompose_host_id(char* point, char* path, char* host, std::string_view id) noexcept {
  std::optional<std::string_view> point_text;
  std::optional<std::string_view> path_text;
  std::string_view rest = id;
  if (const auto gt = rest.find('>'); gt != npos) {
    point_text = rest.substr(0, gt);
    rest = rest.substr(gt + 1);
  }
  if (const auto type = rest.find_last_of(kTypeChars); type != npos) {
    path_text = rest.substr(0, type + 1);
    rest = rest.substr(type + 1);
  }
  return write_outputs({{point, point_text}, {path, path_text}, {host, rest}}) ? Code::ok
                                                                               : Code::failed;
}

Status add_address(std::string_view host, unsigned short port, char* list) noexcept {
  // "|" would split the element and ":" would end the host early for readers.
  if (contains_any(host, "|:")) return illegal_parameters();
  Text key;
  if (!address_key(host, port, key)) return Code::failed;
  const std::string_view current(list);
  if (find(Shape::bar, current, key.view(), ends_address)) return Code::ok;
  Text result;
  if (!append(Shape::bar, current, key.view(), result)) return Code::failed;
  result.copy_to(list);
  return Code::ok;
}

Status remove_address(std::string_view host, unsigned short port, char* list) noexcept {
  Text key;
  if (!address_key(host, port, key)) return Code::failed;
  return remove_keyed(Shape::bar, list, key.view(), ends_address);
}

Status query_address(unsigned short index, char* host, unsigned short* port,
                     std::string_view list) noexcept {
  const auto at = nth(Shape::bar, list, index);
  if (!at) return Code::item_not_found;
  const std::string_view element = text_of(list, *at);
  const auto colon = element.find(':');
  if (colon == npos) return Code::item_not_found;
  const unsigned short number = leading_number(element.substr(colon + 1));
  if (number == 0) return Code::item_not_found;
  if (!write_outputs({{host, element.substr(0, colon)}})) return Code::failed;
  *port = number;
  return Code::ok;
}

}  // namespace
}  // namespace qor::codec

namespace codec = qor::codec;

extern "C" {

QOR_API int MR_composeHostID(const char* point, const char* path, const char* host, char* out) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(host, out) ? codec::compose_host_id(point, path, host, out)
                                   : codec::illegal_parameters();
  });
}

QOR_API int MR_decomposeHostID(char* point, char* path, char* host, const char* id) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(point, path, host, id) ? codec::decompose_host_id(point, path, host, id)
                                               : codec::illegal_parameters();
  });
}

QOR_API int MR_addAddrToHost(const char* host, unsigned short port, char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(host, list) ? codec::add_address(host, port, list)
                                    : codec::illegal_parameters();
  });
}

QOR_API int MR_removeAddrFromHost(const char* host, unsigned short port, char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(host, list) ? codec::remove_address(host, port, list)
                                    : codec::illegal_parameters();
  });
}

QOR_API int MR_queryAddrNo(const char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(list) ? qor::Result::number(codec::count(codec::Shape::bar, list))
                              : qor::Result(codec::illegal_parameters());
  });
}

QOR_API int MR_queryAddr(unsigned short index, char* host, unsigned short* port, const char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(host, port, list) && index != 0 && *list != '\0'
               ? codec::query_address(index, host, port, list)
               : codec::illegal_parameters();
  });
}

}  // extern "C"
