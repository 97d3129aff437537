// ID/password sealing and the exported CM_encryptIDPW / CM_decryptIDPW.
// Sealing logs nothing: its callers log their own message. Every buffer that
// holds a plain record is wiped before it is released.
#include "seal/idpw.h"

#include <cstring>
#include <string_view>

#include "CM_api.h"
#include "core/c_api.h"
#include "platform/ascii.h"
#include "seal/keys.h"
#include "seal/secure.h"

namespace qor::seal {
namespace {

// Copies the NUL-terminated field that starts at `from` (within
// [from, end)) into `dest` when it is `expected` characters long and fits
// `capacity` with its NUL. Returns the position after its NUL, or nullptr.
const unsigned char* take_field(const unsigned char* from, const unsigned char* end,
                                unsigned expected, char* dest, unsigned short capacity) noexcept {
  // An ID whose NUL is the record's last byte leaves the password starting at `end`.
  if (from >= end) return nullptr;
  // The search stops at `end` because text deciphered under another key need not contain a NUL.
  const auto* nul =
      static_cast<const unsigned char*>(std::memchr(from, 0, static_cast<std::size_t>(end - from)));
  if (nul == nullptr) return nullptr;
  const auto length = static_cast<std::size_t>(nul - from);
  // The length byte and the NUL's position must agree, which is how a wrong key or altered text
  // usually shows. A 255-character field needs a capacity of 256.
  if (length != expected || length + 1 > capacity) return nullptr;
  std::memcpy(dest, from, length);
  dest[length] = '\0';
  return nul + 1;
}

}  // namespace

Status seal_idpw(const KeyMaterial* keys, const char* id, const char* password, char* out,
                 unsigned short out_size) noexcept {
  if (keys == nullptr || id == nullptr || password == nullptr || out == nullptr)
    return Code::failed;
  const std::size_t id_len = std::strlen(id);
  const std::size_t pw_len = std::strlen(password);
  if (id_len > kMaxFieldLength || pw_len > kMaxFieldLength) return Code::failed;
  try {
    Schedules schedules(*keys);
    // The 4 counts two length bytes and two NULs; adding 7 before dividing rounds up to whole DES
    // blocks. An ID of 5 and a password of 8 give 17, padded to 24, so `out` needs 49 bytes.
    const std::size_t padded = (id_len + pw_len + 4 + 7) / 8 * 8;
    if (out_size < 2 * padded + 1) return Code::failed;
    // Neither the NULs nor the padding is written below; they rely on the record starting out
    // zeroed.
    SecureBytes record(padded);
    record[0] = static_cast<unsigned char>(id_len);
    record[1] = static_cast<unsigned char>(pw_len);
    std::memcpy(record.data() + 2, id, id_len);
    // Skips the two length bytes, the ID and its NUL: a 5-character ID fills bytes 2 to 6, its NUL
    // is byte 7 and the password starts at 8.
    std::memcpy(record.data() + 3 + id_len, password, pw_len);
    // Enciphers in place, and before `out` is first written, so a failure here leaves the caller's
    // buffer as it was.
    if (!schedules.encrypt(record.data(), record.data(), padded / 8, keys->mask_iv))
      return Code::failed;
    std::memset(out, 0, 2 * padded + 1);
    for (std::size_t i = 0; i < padded; ++i) ascii::put_hex(record[i], out + 2 * i);
    return Code::ok;
  } catch (...) {
    return Code::failed;
  }
}

Status unseal_idpw(const KeyMaterial* keys, const char* sealed, char* id, unsigned short id_size,
                   char* password, unsigned short password_size) noexcept {
  if (keys == nullptr || sealed == nullptr || id == nullptr || password == nullptr)
    return Code::failed;
  const std::size_t digits = std::strlen(sealed);
  // Sixteen digits make one 8-byte block. Refusing empty text also guarantees at least 8 record
  // bytes, so reading both length bytes below stays in range.
  if (digits == 0 || digits % 16 != 0) return Code::failed;
  try {
    Schedules schedules(*keys);
    const std::size_t size = digits / 2;
    SecureBytes record(size);
    // Only hexadecimal digits (of either case) are a sealed text.
    for (std::size_t i = 0; i < size; ++i) {
      const int high = ascii::hex_value(sealed[2 * i]);
      const int low = ascii::hex_value(sealed[2 * i + 1]);
      if (high < 0 || low < 0) return Code::failed;
      record[i] = static_cast<unsigned char>(high * 16 + low);
    }
    // Deciphering under the wrong key can still succeed and yield garbage; the field checks that
    // follow are what reject it.
    if (!schedules.decrypt(record.data(), record.data(), size / 8, keys->mask_iv))
      return Code::failed;
    const unsigned char* end = record.data() + size;
    const unsigned char* next = take_field(record.data() + 2, end, record[0], id, id_size);
    if (next == nullptr) return Code::failed;
    // The password is looked for right after the ID's NUL. `id` is already filled by now, even if
    // this second field fails.
    return take_field(next, end, record[1], password, password_size) != nullptr ? Code::ok
                                                                                : Code::failed;
  } catch (...) {
    return Code::failed;
  }
}

}  // namespace qor::seal

extern "C" QOR_API int CM_encryptIDPW(const char* id, const char* password, char* out,
                                      unsigned short outSize) {
  // The shared_ptr from deployment_keys() lives until the full expression ends, so the keys
  // outlast the call even if another thread replaces the cached entry. Without keys, get() gives
  // null and seal_idpw returns Code::failed.
  return qor::secret_call(qor::Code::failed, [&] {
    return qor::seal::seal_idpw(qor::seal::deployment_keys().get(), id, password, out, outSize);
  });
}

extern "C" QOR_API int CM_decryptIDPW(const char* sealed, char* id, unsigned short idSize,
                                      char* password, unsigned short passwordSize) {
  return qor::secret_call(qor::Code::failed, [&] {
    return qor::seal::unseal_idpw(qor::seal::deployment_keys().get(), sealed, id, idSize, password,
                                  passwordSize);
  });
}
