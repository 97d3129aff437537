// The seal module's primitives on the Windows CryptoAPI (ADVAPI32): a DES key
// imported as a plain-text key blob into a PROV_RSA_FULL context, used in ECB
// mode without padding (CryptEncrypt/CryptDecrypt with Final = FALSE, one
// block at a time); CALG_MD5 hashes; CryptGenRandom; SecureZeroMemory.
//
// One verification context serves the whole process (acquired on first use,
// never released: its handle is valid in every thread). A key handle keeps a
// direction once used, so a DesKey imports one handle per direction, each on
// first use: a call that only enciphers with a key imports it once.
#include <windows.h>
// (after windows.h, which it builds on)
#include <wincrypt.h>

#include <cstring>
#include <new>

#include "seal/crypto.h"

namespace qor::seal::crypto {
namespace {

// What a DesKey holds on this platform.
struct State {
  Block key{};
  HCRYPTKEY enc = 0;
  HCRYPTKEY dec = 0;
};
static_assert(sizeof(State) <= DesKey::kStateSize);
static_assert(alignof(State) <= 8);

State* state_of(unsigned char* raw) noexcept { return std::launder(reinterpret_cast<State*>(raw)); }

// The process's provider context; 0 when none could be had.
HCRYPTPROV provider() noexcept {
  static const HCRYPTPROV prov = [] {
    HCRYPTPROV p = 0;
    // The enhanced provider where it is there, else the default of the type.
    if (CryptAcquireContextA(&p, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL,
                             CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
      return p;
    if (CryptAcquireContextA(&p, nullptr, nullptr, PROV_RSA_FULL,
                             CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
      return p;
    return HCRYPTPROV{0};
  }();
  return prov;
}

// The plain-text key blob of one DES key.
struct DesKeyBlob {
  BLOBHEADER header;
  DWORD size;
  BYTE key[8];
};

HCRYPTKEY import_key(const Block& key) noexcept {
  const HCRYPTPROV prov = provider();
  if (prov == 0) return 0;
  DesKeyBlob blob{};
  blob.header.bType = PLAINTEXTKEYBLOB;
  blob.header.bVersion = CUR_BLOB_VERSION;
  blob.header.reserved = 0;
  blob.header.aiKeyAlg = CALG_DES;
  blob.size = sizeof blob.key;
  std::memcpy(blob.key, key.data(), sizeof blob.key);
  HCRYPTKEY h = 0;
  const BOOL ok = CryptImportKey(prov, reinterpret_cast<const BYTE*>(&blob), sizeof blob, 0, 0, &h);
  SecureZeroMemory(&blob, sizeof blob);
  if (!ok) return 0;
  DWORD mode = CRYPT_MODE_ECB;
  if (!CryptSetKeyParam(h, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0)) {
    CryptDestroyKey(h);
    return 0;
  }
  return h;
}

}  // namespace

DesKey::DesKey(const Block& key) noexcept {
  auto* s = new (state_) State{};
  s->key = key;
}

DesKey::~DesKey() {
  State* s = state_of(state_);
  if (s->enc != 0) CryptDestroyKey(s->enc);
  if (s->dec != 0) CryptDestroyKey(s->dec);
  SecureZeroMemory(state_, sizeof state_);
}

bool DesKey::encrypt(Block& block) noexcept {
  State* s = state_of(state_);
  if (s->enc == 0 && (s->enc = import_key(s->key)) == 0) return false;
  DWORD len = static_cast<DWORD>(block.size());
  return CryptEncrypt(s->enc, 0, FALSE, 0, block.data(), &len, len) && len == block.size();
}

bool DesKey::decrypt(Block& block) noexcept {
  State* s = state_of(state_);
  if (s->dec == 0 && (s->dec = import_key(s->key)) == 0) return false;
  DWORD len = static_cast<DWORD>(block.size());
  return CryptDecrypt(s->dec, 0, FALSE, 0, block.data(), &len) && len == block.size();
}

bool md5(std::string_view data, Md5Digest& out) noexcept {
  const HCRYPTPROV prov = provider();
  if (prov == 0) return false;
  HCRYPTHASH h = 0;
  if (!CryptCreateHash(prov, CALG_MD5, 0, 0, &h)) return false;
  // CryptHashData takes a DWORD length: longer data goes in pieces.
  constexpr std::size_t kPiece = 1u << 30;
  bool ok = true;
  for (std::size_t at = 0; ok && at < data.size(); at += kPiece) {
    const std::size_t n = data.size() - at < kPiece ? data.size() - at : kPiece;
    ok = CryptHashData(h, reinterpret_cast<const BYTE*>(data.data() + at), static_cast<DWORD>(n),
                       0) != FALSE;
  }
  DWORD len = static_cast<DWORD>(out.size());
  ok = ok && CryptGetHashParam(h, HP_HASHVAL, out.data(), &len, 0) && len == out.size();
  CryptDestroyHash(h);
  return ok;
}

bool random_bytes(unsigned char* out, std::size_t size) noexcept {
  const HCRYPTPROV prov = provider();
  if (prov == 0) return false;
  constexpr std::size_t kPiece = 1u << 30;
  for (std::size_t at = 0; at < size; at += kPiece) {
    const std::size_t n = size - at < kPiece ? size - at : kPiece;
    if (!CryptGenRandom(prov, static_cast<DWORD>(n), out + at)) return false;
  }
  return true;
}

void wipe(void* p, std::size_t size) noexcept { SecureZeroMemory(p, size); }

}  // namespace qor::seal::crypto
