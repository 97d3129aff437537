// Proxy lists: a bar list of "host:port" elements ended by a type character
// ("&", "~", "*" for type 0, 1, 2), with the sealed ID/password behind a "#"
// when the proxy needs credentials: "proxy1:8080&|proxy2:3128#60e1...e3~".
#include <string_view>

#include "MR_api.h"
#include "codecs/credentials.h"
#include "codecs/list.h"

namespace qor::codec {
namespace {

constexpr auto npos = std::string_view::npos;

// The key "host:port" is followed by the credentials' "#" or the type.
bool ends_proxy(std::string_view after) noexcept {
  return !after.empty() && (after.front() == '#' || is_type_char(after.front()));
}

bool proxy_key(std::string_view host, unsigned short port, Text& key) noexcept {
  return key.add(host).add(':').add_decimal(port).ok();
}

Status add_proxy(std::string_view host, unsigned short port, unsigned short type, const char* id,
                 const char* password, char* list) noexcept {
  // "|" would split the element and ":" would end the host early for readers.
  if (type >= kTypeChars.size() || contains_any(host, "|:")) return illegal_parameters();
  Text key;
  if (!proxy_key(host, port, key)) return Code::failed;
  Text element;
  element.add(key.view());
  if (id != nullptr) {
    Sealed sealed;
    if (!seal(id, password, sealed)) return Code::failed;
    element.add('#').add(sealed.data());
  }
  element.add(kTypeChars[type]);
  Text result;
  if (!element.ok() || !put(Shape::bar, list, key.view(), ends_proxy, element.view(), result))
    return Code::failed;
  result.copy_to(list);
  return Code::ok;
}

Status remove_proxy(std::string_view host, unsigned short port, char* list) noexcept {
  Text key;
  if (!proxy_key(host, port, key)) return Code::failed;
  return remove_keyed(Shape::bar, list, key.view(), ends_proxy);
}

Status query_proxy(unsigned short index, char* host, unsigned short* port, unsigned short* type,
                   char* id, char* password, std::string_view list) noexcept {
  const auto at = nth(Shape::bar, list, index);
  if (!at) return Code::item_not_found;
  const std::string_view element = text_of(list, *at);
  const auto colon = element.find(':');
  if (colon == npos) return Code::item_not_found;
  // The type character is looked for within the next 1024 characters of the
  // list, as stored lists are read; the port and credentials come before it.
  const std::string_view window = list.substr(at->begin + colon + 1, kBufferSize);
  const auto type_at = window.find_first_of(kTypeChars);
  if (type_at == npos) return failed("Error format! No '&' '~' or'*'");
  const std::string_view body = window.substr(0, type_at);
  const auto hash = body.find('#');
  Credentials plain;
  if (hash != npos && !unseal(body.substr(hash + 1), plain)) return Code::failed;
  const unsigned short number = leading_number(body.substr(0, hash));
  if (number == 0) return Code::item_not_found;
  std::optional<std::string_view> id_text, password_text;
  if (hash != npos) {
    id_text = plain.id.data();
    password_text = plain.password.data();
  }
  if (!write_outputs({{host, element.substr(0, colon)}, {id, id_text}, {password, password_text}}))
    return Code::failed;
  *port = number;
  *type = static_cast<unsigned short>(kTypeChars.find(window[type_at]));
  return Code::ok;
}

}  // namespace
}  // namespace qor::codec

namespace codec = qor::codec;

extern "C" {

QOR_API int MR_addProxyToProxyHost(const char* host, unsigned short port, unsigned short type,
                                   const char* id, const char* password, char* list) {
  return qor::secret_call(qor::Code::failed, [&] {
    return codec::given(host, list) && (id == nullptr) == (password == nullptr)
               ? codec::add_proxy(host, port, type, id, password, list)
               : codec::illegal_parameters();
  });
}

QOR_API int MR_removeProxyFromProxyHost(const char* host, unsigned short port, char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(host, list) ? codec::remove_proxy(host, port, list)
                                    : codec::illegal_parameters();
  });
}

QOR_API int MR_queryProxyNo(const char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(list) ? qor::Result::number(codec::count(codec::Shape::bar, list))
                              : qor::Result(codec::illegal_parameters());
  });
}

QOR_API int MR_queryProxy(unsigned short index, char* host, unsigned short* port,
                          unsigned short* type, char* id, char* password, const char* list) {
  return qor::secret_call(qor::Code::failed, [&] {
    return codec::given(host, port, type, id, password, list) && index != 0
               ? codec::query_proxy(index, host, port, type, id, password, list)
               : codec::illegal_parameters();
  });
}

}  // extern "C"
