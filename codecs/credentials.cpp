// Sealing and unsealing of the credentials carried in list elements.
#include "codecs/credentials.h"

#include "seal/crypto.h"

#include "CM_api.h"
#include "core/errlog.h"

namespace qor::codec {

Credentials::~Credentials() {
  qor::seal::crypto::wipe(id.data(), id.size());
  qor::seal::crypto::wipe(password.data(), password.size());
}

bool seal(const char* id, const char* password, Sealed& out, int line) noexcept {
  if (CM_encryptIDPW(id, password, out.data(), static_cast<unsigned short>(out.size())) == 0)
    return true;
  log::error(log::kL2, line, "CM_encryptIDPW()", nullptr);
  return false;
}

bool unseal(std::string_view sealed, Credentials& out, int line) noexcept {
  Text text;
  if (text.add(sealed).ok() &&
      CM_decryptIDPW(text.c_str(), out.id.data(), static_cast<unsigned short>(out.id.size()),
                     out.password.data(), static_cast<unsigned short>(out.password.size())) == 0)
    return true;
  log::error(log::kL2, line, "CM_decryptIDPW()", nullptr);
  return false;
}

}  // namespace qor::codec
