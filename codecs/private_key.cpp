// Private keys (end-to-end and SSL alike): "name;CM;sealed", where the sealed
// text holds the fixed ID "nonesenseID" and the key text as the password.
#include <string_view>

#include "MR_api.h"
#include "codecs/credentials.h"
#include "codecs/list.h"

namespace qor::codec {
namespace {

// The ID sealed with every private key; readers ignore it.
constexpr const char* kPrivateKeyId = "nonesenseID";

Status compose_private_key(std::string_view name, const char* key, char* out) noexcept {
  // A name that does not end where its separator begins would be read back
  // with part of the sealed text.
  if (!separable(name)) return illegal_parameters();
  Sealed sealed;
  if (!seal(kPrivateKeyId, key, sealed)) return Code::failed;
  Text value;
  if (!value.add(name).add(kFieldSep).add(sealed.data()).ok()) return Code::failed;
  value.copy_to(out);
  return Code::ok;
}

Status decompose_private_key(char* name, char* key, std::string_view value) noexcept {
  const Fields f = split_two(value);
  Credentials plain;
  if (!unseal(f[1].value_or(std::string_view{}), plain)) return Code::failed;
  return write_outputs({{name, f[0]}, {key, plain.password.data()}}) ? Code::ok : Code::failed;
}

}  // namespace
}  // namespace qor::codec

namespace codec = qor::codec;

extern "C" {

QOR_API int MR_composeE2EPrivateKey(const char* name, const char* key, char* out) {
  return qor::secret_call(qor::Code::failed, [&] {
    return codec::given(name, key, out) ? codec::compose_private_key(name, key, out)
                                        : codec::illegal_parameters();
  });
}

QOR_API int MR_composeSSLPrivateKey(const char* name, const char* key, char* out) {
  return qor::secret_call(qor::Code::failed, [&] {
    return codec::given(name, key, out) ? codec::compose_private_key(name, key, out)
                                        : codec::illegal_parameters();
  });
}

QOR_API int MR_decomposeE2EPrivateKey(char* name, char* key, const char* value) {
  return qor::secret_call(qor::Code::failed, [&] {
    return codec::given(name, key, value) ? codec::decompose_private_key(name, key, value)
                                          : codec::illegal_parameters();
  });
}

QOR_API int MR_decomposeSSLPrivateKey(char* name, char* key, const char* value) {
  return qor::secret_call(qor::Code::failed, [&] {
    return codec::given(name, key, value) ? codec::decompose_private_key(name, key, value)
                                          : codec::illegal_parameters();
  });
}

}  // extern "C"
