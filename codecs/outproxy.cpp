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

// 0, or -1 when fewer than four fields are read or unsealing fails.
int read_record(const char* record, OutProxy& out) noexcept {
  Sealed sealed;
  if (std::sscanf(record, "%1023s %d %d %1023s", out.host.data(), &out.port, &out.second,
                  sealed.data()) != 4)
    return -1;
  return unseal(sealed.data(), out.plain) ? 0 : -1;
}

int add_outproxy(std::string_view host, unsigned short port, unsigned short second, const char* id,
                 const char* password, char* list) noexcept {
  // White space inside the host would split it into two fields for readers.
  if (host.empty() || contains_any(host, " \t\n\v\f\r")) return illegal_parameters();
  Text key;
  if (!outproxy_key(host, port, key)) return -1;
  Sealed sealed;
  if (!seal(id, password, sealed)) return -1;
  Text record;
  Text result;
  if (!record.add(key.view()).add(' ').add_decimal(second).add(' ').add(sealed.data()).ok() ||
      !put(Shape::tab, list, key.view(), ends_outproxy, record.view(), result))
    return -1;
  result.copy_to(list);
  return 0;
}

int remove_outproxy(std::string_view host, unsigned short port, char* list) noexcept {
  Text key;
  if (!outproxy_key(host, port, key)) return -1;
  return remove_keyed(Shape::tab, list, key.view(), ends_outproxy);
}

int query_outproxy(unsigned short index, char* host, unsigned short* port, unsigned short* second,
                   char* id, char* password, const char* list) noexcept {
  const auto at = nth(Shape::tab, list, index);
  if (!at) return QOR_ERR_ITEM_NOT_FOUND;
  OutProxy record;
  if (read_record(list + at->begin + 1, record) != 0 ||
      !write_outputs({{host, record.host.data()},
                      {id, record.plain.id.data()},
                      {password, record.plain.password.data()}}))
    return -1;
  *port = static_cast<unsigned short>(record.port);
  *second = static_cast<unsigned short>(record.second);
  return 0;
}

int find_outproxy(std::string_view host, unsigned short port, unsigned short* second, char* id,
                  char* password, const char* list) noexcept {
  Text key;
  if (!outproxy_key(host, port, key)) return -1;
  const auto at = find(Shape::tab, list, key.view(), ends_outproxy);
  if (!at) return QOR_ERR_ITEM_NOT_FOUND;
  OutProxy record;
  if (read_record(list + at->begin + 1, record) != 0 ||
      !write_outputs({{id, record.plain.id.data()}, {password, record.plain.password.data()}}))
    return -1;
  *second = static_cast<unsigned short>(record.second);
  return 0;
}

}  // namespace
}  // namespace qor::codec

namespace codec = qor::codec;

extern "C" {

QOR_API int MR_addOutProxy(const char* host, unsigned short port, unsigned short second,
                           const char* id, const char* password, char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return qor::codec::result(codec::given(host, id, password, list)
                                  ? codec::add_outproxy(host, port, second, id, password, list)
                                  : codec::illegal_parameters());
  });
}

QOR_API int MR_removeOutProxy(const char* host, unsigned short port, char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return qor::codec::result(codec::given(host, list) ? codec::remove_outproxy(host, port, list)
                                                       : codec::illegal_parameters());
  });
}

QOR_API int MR_queryOutProxyNo(const char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return qor::codec::result(codec::given(list) ? codec::count(codec::Shape::tab, list)
                                                 : codec::illegal_parameters());
  });
}

QOR_API int MR_queryOutProxy(unsigned short index, char* host, unsigned short* port,
                             unsigned short* second, char* id, char* password, const char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return qor::codec::result(
        codec::given(host, port, second, id, password, list) && index != 0
            ? codec::query_outproxy(index, host, port, second, id, password, list)
            : codec::illegal_parameters());
  });
}

QOR_API int MR_findOutProxy(const char* host, unsigned short port, unsigned short* second, char* id,
                            char* password, const char* list) {
  return qor::c_call(qor::Code::failed, [&] {
    return qor::codec::result(codec::given(host, second, id, password, list)
                                  ? codec::find_outproxy(host, port, second, id, password, list)
                                  : codec::illegal_parameters());
  });
}

}  // extern "C"
