// The server's end-to-end data file: a header line of two words and a type,
// optionally the public key text, and a sealed digest of both that lets the
// importer prove them untouched.
//
//   word1 word2 type\n              (type "None" when none is given)
//   [E2EPublicKey]\n<key text>      (only with a key file)
//   [EncryptedDigest]\n<sealed digest, no newline>
//
// The digest is MD5 over the header and key part, taken as a C string; it is
// sealed as the ID of an ID/password pair whose password is a fixed filler.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/status.h"
#include "seal/cbcm.h"

namespace qor::seal {

// The size limit of the key file, of the exported file and of the file read
// on import (the log's messages call it MAX_TMP_STR); also the capacity of
// the word buffers.
inline constexpr std::size_t kMaxTmpStr = 1024;

inline constexpr std::string_view kPublicKeyTag = "[E2EPublicKey]";
// The line that separates the exported content from its sealed digest.
inline constexpr std::string_view kEncryptedDigestTag = "[EncryptedDigest]";
inline constexpr std::string_view kDigestFiller = "E2EDigestFillerPassword-v1.0";

// Seals the digest of `content` into `out` (kMaxTmpStr bytes): Code::ok or
// Code::failed.
[[nodiscard]] Status seal_digest(const KeyMaterial* keys, std::string_view content,
                                 char* out) noexcept;

// Checks `sealed` against the digest of `content`: Code::ok, the unsealing's
// result, or Code::failed when the filler or the digest differ.
[[nodiscard]] Status check_digest(const KeyMaterial* keys, std::string_view content,
                                  const char* sealed) noexcept;

// Writes the end-to-end data file; `key_path` and `type` may be null or
// empty. Code::ok or a failure; failures are logged.
[[nodiscard]] Status export_e2e(const KeyMaterial* keys, const char* word1, const char* word2,
                                const char* key_path, const char* type,
                                const char* out_path) noexcept;

// Reads and checks the end-to-end data file at `in_path`; `word1`, `word2`,
// `type` receive the header words (kMaxTmpStr bytes each), the key text is
// written to `key_out_path` when that is given and not empty. Code::ok or a
// failure; failures are logged.
[[nodiscard]] Status import_e2e(const KeyMaterial* keys, char* word1, char* word2,
                                char* key_out_path, char* type, const char* in_path) noexcept;

// The part of import that works on the file's bytes: parses `file`, fills
// the words (and empties `key_out_path` when the file carries no key), checks
// the digest and leaves the key text in `key_text`.
[[nodiscard]] Status import_e2e_text(const KeyMaterial* keys, std::string_view file, char* word1,
                                     char* word2, char* key_out_path, char* type,
                                     std::string& key_text) noexcept;

}  // namespace qor::seal
