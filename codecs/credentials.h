// The sealed ID/password text that proxy lists, outbound proxies and private
// keys carry: sealing and unsealing with the deployment's key material, as
// CM_encryptIDPW / CM_decryptIDPW do, with 1024-byte buffers, logging
// "CM_encryptIDPW()" or "CM_decryptIDPW()" for the calling site when that
// fails. Unsealed IDs and passwords live in
// buffers that are wiped when they go out of scope.
#pragma once

#include <array>
#include <string_view>

#include "codecs/list.h"

namespace qor::codec {

// A plain ID and password, wiped on destruction.
struct Credentials {
  Credentials() noexcept { id[0] = password[0] = '\0'; }
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials();
  std::array<char, kBufferSize> id;
  std::array<char, kBufferSize> password;
};

// A sealed text (hexadecimal, NUL-terminated).
using Sealed = std::array<char, kBufferSize>;

// Seals `id` and `password` into `out`; false (after logging) when sealing fails.
[[nodiscard]] bool seal(const char* id, const char* password, Sealed& out,
                        int line = QOR_CALLER_LINE()) noexcept;

// Unseals `sealed` into `out`; false (after logging) when unsealing fails.
[[nodiscard]] bool unseal(std::string_view sealed, Credentials& out,
                          int line = QOR_CALLER_LINE()) noexcept;

}  // namespace qor::codec
