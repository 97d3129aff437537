// Sealing and unsealing of the credentials carried in list elements.
#include "codecs/credentials.h"

#include "core/errlog.h"
#include "seal/crypto.h"
#include "seal/idpw.h"
#include "seal/keys.h"

namespace qor::codec {

Credentials::~Credentials() {
  seal::crypto::wipe(id.data(), id.size());
  seal::crypto::wipe(password.data(), password.size());
}

bool seal(const char* id, const char* password, Sealed& out, int line) noexcept {
  if (seal::seal_idpw(seal::deployment_keys().get(), id, password, out.data(),
                      static_cast<unsigned short>(out.size()))
          .is_ok())
    return true;
  log::error(log::kL2, line, "CM_encryptIDPW()", nullptr);
  return false;
}

bool unseal(std::string_view sealed, Credentials& out, int line) noexcept {
  Text text;
  if (text.add(sealed).ok() &&
      seal::unseal_idpw(seal::deployment_keys().get(), text.c_str(), out.id.data(),
                        static_cast<unsigned short>(out.id.size()), out.password.data(),
                        static_cast<unsigned short>(out.password.size()))
          .is_ok())
    return true;
  log::error(log::kL2, line, "CM_decryptIDPW()", nullptr);
  return false;
}

}  // namespace qor::codec
