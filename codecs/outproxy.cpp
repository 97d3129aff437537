// Outbound proxies: a tab list of records "\thost port second sealed" (the
// second number is kept for the caller, the sealed text holds the ID and
// password), keyed by "\thost port".
#include <cstdio>
#include <string_view>

#include "MR_api.h"
#include "codecs/credentials.h"
#include "codecs/list.h"

namespace qor::codec {
namespace {

bool ends_outproxy(std::string_view after) noexcept { return after.starts_with(' '); }

bool outproxy_key(std::string_view host, unsigned short port, Text& key) noexcept {
  return key.add('\t').add(host).add(' ').add_decimal(port).ok();
}

// One record read back: the fields as "%s %d %d %s" reads them from the
// record's first character on, the credentials unsealed.
struct OutProxy {
  std::array<char, kBufferSize> host;
  int port = 0;
  int second = 0;
  Credentials plain;
};

// Code::ok, or Code::failed when fewer than four fields are read or
// unsealing fails.
Status read_record(const char* record, OutProxy& out) noexcept {
  Sealed sealed;
  if (std::sscanf(record, "%1023s %d %d %1023s", out.host.data(), &out.port, &out.second,
                  sealed.data()) != 4)
    return Code::failed;
  return unseal(sealed.data(), out.plain) ? Code::ok : Code::failed;
}

Status add_outproxy(std::string_view host, unsigned short port, unsigned short second,
                    const char* id, const char* password, char* list) noexcept {
  // White space inside the host would split it into two fields for readers.
  if (host.empty() || contains_any(host, " \t\n\v\f\r")) return illegal_parameters();
  Text key;
  if (!outproxy_key(host, port, key)) return Code::failed;
  Sealed sealed;
  if (!seal(id, password, sealed)) return Code::failed;
  Text record;
  Text result;
  if (!record.add(key.view()).add(' ').add_decimal(second).add(' ').add(sealed.data()).ok() ||
      !put(Shape::tab, list, key.view(), ends_outproxy, record.view(), result))
    return Code::failed;
  result.copy_to(list);
  return Code::ok;
}

Status remove_outproxy(std::string_view host, unsigned short port, char* list) noexcept {
  Text key;
  if (!outproxy_key(host, port, key)) return Code::failed;
  return remove_keyed(Shape::tab, list, key.view(), ends_outproxy);
}

Status query_outproxy(unsigned short index, char* host, unsigned short* port,
                      unsigned short* second, char* id, char* password, const char* list) noexcept {
  const auto at = nth(Shape::tab, list, index);
  if (!at) return Code::item_not_found;
  OutProxy record;
  if (!read_record(list + at->begin + 1, record).is_ok() ||
      !write_outputs({{host, record.host.data()},
                      {id, record.plain.id.data()},
                      {password, record.plain.password.data()}}))
    return Code::failed;
  *port = static_cast<unsigned short>(record.port);
  *second = static_cast<unsigned short>(record.second);
  return Code::ok;
}

Status find_outproxy(std::string_view host, unsigned short port, unsigned short* second, char* id,
                     char* password, const char* list) noexcept {
  Text key;
  if (!outproxy_key(host, port, key)) return Code::failed;
  const auto at = find(Shape::tab, list, key.view(), ends_outproxy);
  if (!at) return Code::item_not_found;
  OutProxy record;
  if (!read_record(list + at->begin + 1, record).is_ok() ||
      !write_outputs({{id, record.plain.id.data()}, {password, record.plain.password.data()}}))
    return Code::failed;
  *second = static_cast<unsigned short>(record.second);
  return Code::ok;
}

}  // namespace
}  // namespace qor::codec

namespace codec = qor::codec;

extern "C" {

QOR_API int MR_addOutProxy(const char* host, unsigned short port, unsigned short second,
                           const char* id, const char* password, char* list) {
  return qor::secret_call(qor::Code::failed, [&] {
    return codec::given(host, id, password, list)
               ? codec::add_outproxy(host, port, second, id, password, list)
               : codec::illegal_parameters();
  });
}

QOR_API int MR_removeOutProxy(const char* host, unsigned short port, char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(host, list) ? codec::remove_outproxy(host, port, list)
                                    : codec::illegal_parameters();
  });
}

QOR_API int MR_queryOutProxyNo(const char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(list) ? qor::Result::number(codec::count(codec::Shape::tab, list))
                              : qor::Result(codec::illegal_parameters());
  });
}

QOR_API int MR_queryOutProxy(unsigned short index, char* host, unsigned short* port,
                             unsigned short* second, char* id, char* password, const char* list) {
  return qor::secret_call(qor::Code::failed, [&] {
    return codec::given(host, port, second, id, password, list) && index != 0
               ? codec::query_outproxy(index, host, port, second, id, password, list)
               : codec::illegal_parameters();
  });
}

QOR_API int MR_findOutProxy(const char* host, unsigned short port, unsigned short* second, char* id,
                            char* password, const char* list) {
  return qor::secret_call(qor::Code::failed, [&] {
    return codec::given(host, second, id, password, list)
               ? codec::find_outproxy(host, port, second, id, password, list)
               : codec::illegal_parameters();
  });
}

}  // extern "C"
