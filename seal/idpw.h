// Sealing of ID/password pairs into hexadecimal text and back, over explicit
// key material (the exported CM_ functions pass the deployment's).
//
// Plain record: ID length byte, password length byte, the ID, NUL, the
// password, NUL, zero padding to a multiple of 8 bytes. The record is
// enciphered with triple-DES CBCM and written as two lowercase hexadecimal
// digits per byte, then a NUL.
#pragma once

#include <cstddef>

#include "core/status.h"
#include "seal/cbcm.h"

namespace qor::seal {

// The longest ID or password a record can carry (its length is one byte).
inline constexpr std::size_t kMaxFieldLength = 255;

// Seals `id` and `password` into `out` (capacity `out_size`, which must hold
// twice the padded record length plus the NUL). Code::ok, or Code::failed
// when an argument or `keys` is missing, a field is longer than
// kMaxFieldLength, the output does not fit (the buffer is then untouched) or
// memory runs out.
[[nodiscard]] Status seal_idpw(const KeyMaterial* keys, const char* id, const char* password,
                               char* out, unsigned short out_size) noexcept;

// Unseals `sealed` into `id` and `password` (capacities with their NULs).
// Code::ok, or Code::failed when an argument or `keys` is missing, the text
// is empty or not a multiple of 16 digits, the deciphered record is
// inconsistent or a field does not fit. On failure the outputs are
// unspecified.
[[nodiscard]] Status unseal_idpw(const KeyMaterial* keys, const char* sealed, char* id,
                                 unsigned short id_size, char* password,
                                 unsigned short password_size) noexcept;

}  // namespace qor::seal
