// Export and import of the end-to-end data file, and the exported
// QOR_exportServerE2EData / QOR_importServerE2EData. Every failing step is
// logged under the store's source name with its fixed message.
#include "seal/e2e.h"

#include <array>
#include <cstring>
#include <string>

#include "QOR_api.h"
#include "core/c_api.h"
#include "core/errlog.h"
#include "core/file_check.h"
#include "core/last_error.h"
#include "platform/ascii.h"
#include "platform/env.h"
#include "seal/crypto.h"
#include "seal/idpw.h"
#include "seal/keys.h"
#include "seal/secure.h"

namespace qor::seal {
namespace {

constexpr const char* kSource = log::kStore;

// Text as a C string would see it: up to its first NUL.
std::string_view c_string(std::string_view s) noexcept { return s.substr(0, s.find('\0')); }

using ascii::is_space;

// The digest of `content` as a C string: the MD5 bytes up to the first zero
// byte, in a zeroed buffer. false when the digest cannot be had.
bool digest_string(std::string_view content, std::array<char, kMaxTmpStr>& digest) noexcept {
  digest.fill('\0');
  crypto::Md5Digest md{};
  if (!crypto::md5(c_string(content), md)) return false;
  std::memcpy(digest.data(), md.data(), md.size());
  return true;
}

// The checks shared by the key file of export and the input file of import:
// it exists, is a regular file, is within the limit and opens for reading;
// then up to kMaxTmpStr + 1 of its bytes are read into `out`, so that a file
// that has grown past the limit shows. `read_failed` tells a failed read
// (its code and message are the caller's) from the other failures.
Status read_limited(const char* path, std::string& out, bool& read_failed) {
  read_failed = false;
  if (const Presence p = check_presence(kSource, path); p != Presence::regular) {
    last_error::set(std::string(path) +
                    (p == Presence::missing ? ": no such file" : ": not a regular file"));
    return Code::no_such_file;
  }
  const auto size = env::file_size(path);
  if (!size || *size > kMaxTmpStr) {
    QOR_LOG(kSource, path, "is bigger that MAX_TMP_STR");
    last_error::set(std::string(path) + ": larger than 1024 bytes");
    return Code::failed;
  }
  bool opened = false;
  if (env::read_file(path, out, {.limit = kMaxTmpStr + 1, .opened = &opened}) != env::Err::ok) {
    last_error::set(std::string(path) + (opened ? ": cannot read the file: " : ": cannot open: ") +
                    env::last_error_text());
    if (opened) {
      read_failed = true;
      return Code::file_io;
    }
    QOR_LOG(kSource, "fopen error! ", path);
    return Code::file_open;
  }
  return Code::ok;
}

// A failure before this call's own steps says nothing about them; without
// key material, the reason the keys could not be had is kept.
void forget_earlier_reason(const KeyMaterial* keys) noexcept {
  if (keys != nullptr) last_error::clear();
}

// Writes `parts` to a new file at `path`, created or truncated. 0, or the
// open or write failure.
Status write_parts(const char* path, std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view p : parts) text += p;
  bool opened = false;
  const env::Err e = env::write_new_file(path, text, opened, false);
  if (!opened) {
    QOR_LOG(kSource, "fopen error! ", path);
    last_error::set(std::string(path) + ": cannot create the file: " + env::last_error_text());
    return Code::file_open;
  }
  if (e != env::Err::ok) {
    QOR_LOG(kSource, "fprintf error! ", nullptr);
    last_error::set(std::string(path) + ": cannot write the file: " + env::last_error_text());
    return Code::file_io;
  }
  return Code::ok;
}

// White-space separated words over the file's bytes, as the C library's %s
// conversion reads them.
class Words {
 public:
  explicit Words(std::string_view text) noexcept : text_(text) {}
  // The next word; false at the end of the text.
  bool next(std::string_view& word) noexcept {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    if (pos_ == text_.size()) return false;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !is_space(text_[pos_])) ++pos_;
    word = text_.substr(start, pos_ - start);
    return true;
  }
  // Skips one line end (LF or CR LF) if one follows.
  void skip_line_end() noexcept {
    if (text_.substr(pos_, 1) == "\n")
      pos_ += 1;
    else if (text_.substr(pos_, 2) == "\r\n")
      pos_ += 2;
  }
  [[nodiscard]] std::string_view rest() const noexcept { return text_.substr(pos_); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads the next word into a caller buffer of kMaxTmpStr bytes; false when
// there is none or it does not fit with its NUL.
bool read_word(Words& words, char* dest) noexcept {
  std::string_view w;
  if (!words.next(w) || w.size() >= kMaxTmpStr) return false;
  std::memcpy(dest, w.data(), w.size());
  dest[w.size()] = '\0';
  return true;
}

Status export_impl(const KeyMaterial* keys, const char* word1, const char* word2,
                   const char* key_path, const char* type, const char* out_path) {
  forget_earlier_reason(keys);
  if (word1 == nullptr || word2 == nullptr || out_path == nullptr || *word1 == '\0' ||
      *word2 == '\0' || *out_path == '\0' || std::strlen(word1) >= kMaxTmpStr ||
      std::strlen(word2) >= kMaxTmpStr || (type != nullptr && std::strlen(type) > 1)) {
    QOR_LOG(kSource, "Illegal parameters", nullptr);
    last_error::set("the words must hold 1 to 1023 characters and the type at most one");
    return Code::illegal_parameters;
  }
  std::string content = std::string(word1) + ' ' + word2 + ' ' +
                        (type != nullptr && *type != '\0' ? type : "None") + '\n';
  if (key_path != nullptr && *key_path != '\0') {
    std::string key;
    bool read_failed = false;
    const Status s = read_limited(key_path, key, read_failed);
    if (!s.is_ok() && !read_failed) return s;
    if (read_failed || key.size() > kMaxTmpStr) {
      QOR_LOG(kSource, "public key file if bigger than MAX_TMP_STR!", nullptr);
      return Code::file_io;
    }
    content += kPublicKeyTag;
    content += '\n';
    content += c_string(key);
  }
  std::array<char, kMaxTmpStr> sealed{};
  if (Status s = seal_digest(keys, content, sealed.data()); !s.is_ok()) {
    QOR_LOG(kSource, "CM_encryptDigest error! ", nullptr);
    return s;
  }
  if (Status s = write_parts(out_path, {content, kEncryptedDigestTag, "\n", sealed.data()});
      !s.is_ok())
    return s;
  const auto size = env::file_size(out_path);
  if (!size) {
    QOR_LOG(kSource, "No such file", out_path);
    return Code::no_such_file;
  }
  if (*size > kMaxTmpStr) {
    (void)env::remove_file(out_path);
    QOR_LOG(kSource, out_path, "is bigger that MAX_TMP_STR");
    return Code::failed;
  }
  return Code::ok;
}

Status import_text_impl(const KeyMaterial* keys, std::string_view file, char* word1, char* word2,
                        char* key_out_path, char* type, std::string& key_text) {
  forget_earlier_reason(keys);
  key_text.clear();
  Words words(file);
  if (!read_word(words, word1) || !read_word(words, word2) || !read_word(words, type)) {
    QOR_LOG(kSource, "fscanf error! ", nullptr);
    last_error::set("not an end-to-end data file: no header of two words and a type");
    return Code::file_io;
  }
  std::string content = std::string(word1) + ' ' + word2 + ' ' + type + '\n';
  if (std::strcmp(type, "None") == 0) type[0] = '\0';
  std::string_view tag;
  if (!words.next(tag)) {
    QOR_LOG(kSource, "fscanf error! ", nullptr);
    last_error::set("not an end-to-end data file: nothing after the header");
    return Code::file_io;
  }
  std::string sealed;
  if (c_string(tag) == kPublicKeyTag) {
    // Exactly the line end after the tag is skipped: the key text may itself
    // begin with white space.
    words.skip_line_end();
    const std::string_view rest = c_string(words.rest());
    const std::size_t at = rest.find(kEncryptedDigestTag);
    if (at == std::string_view::npos) {
      QOR_LOG(kSource, "No ENCRYPTED_DIGEST_TAG was found!", nullptr);
      last_error::set("no [EncryptedDigest] after the public key");
      return Code::failed;
    }
    const std::size_t newline = rest.find('\n', at);
    if (newline == std::string_view::npos) {
      QOR_LOG(kSource, "No digest head was found!", nullptr);
      last_error::set("no sealed digest after [EncryptedDigest]");
      return Code::failed;
    }
    sealed = rest.substr(newline + 1);
    key_text = rest.substr(0, at);
    content += kPublicKeyTag;
    content += '\n';
    content += key_text;
  } else if (c_string(tag) == kEncryptedDigestTag) {
    if (key_out_path != nullptr) key_out_path[0] = '\0';
    std::string_view word;
    if (!words.next(word)) {
      QOR_LOG(kSource, "fscanf error! ", nullptr);
      last_error::set("no sealed digest after [EncryptedDigest]");
      return Code::file_io;
    }
    sealed = c_string(word);
  } else {
    QOR_LOG(kSource, "Unknown data type! ", nullptr);
    last_error::set("neither [E2EPublicKey] nor [EncryptedDigest] after the header");
    return Code::failed;
  }
  if (!check_digest(keys, content, sealed.c_str()).is_ok()) {
    QOR_LOG(kSource, "CM_checkEncryptDigest error!", nullptr);
    // Without key material the reason is the keys' (left by their loading).
    if (keys != nullptr)
      last_error::set(
          "the digest does not match: the file was changed, or sealed with other key material");
    return Code::failed;
  }
  return Code::ok;
}

Status import_impl(const KeyMaterial* keys, char* word1, char* word2, char* key_out_path,
                   char* type, const char* in_path) {
  if (word1 == nullptr || word2 == nullptr || type == nullptr || in_path == nullptr ||
      *in_path == '\0') {
    QOR_LOG(kSource, "Illegal parameters", nullptr);
    return Code::illegal_parameters;
  }
  std::string file;
  bool read_failed = false;
  if (Status s = read_limited(in_path, file, read_failed); !s.is_ok()) {
    if (read_failed) QOR_LOG(kSource, "fread error!", nullptr);
    return s;
  }
  if (file.size() > kMaxTmpStr) {  // grew since it was measured
    QOR_LOG(kSource, in_path, "is bigger that MAX_TMP_STR");
    return Code::failed;
  }
  std::string key_text;
  if (Status s = import_text_impl(keys, file, word1, word2, key_out_path, type, key_text);
      !s.is_ok())
    return s;
  if (key_out_path == nullptr || *key_out_path == '\0' || key_text.empty()) return Code::ok;
  return write_parts(key_out_path, {key_text});
}

}  // namespace

Status seal_digest(const KeyMaterial* keys, std::string_view content, char* out) noexcept {
  std::array<char, kMaxTmpStr> digest{};
  if (!digest_string(content, digest)) return Code::failed;
  return seal_idpw(keys, digest.data(), kDigestFiller.data(), out, kMaxTmpStr);
}

Status check_digest(const KeyMaterial* keys, std::string_view content,
                    const char* sealed) noexcept {
  std::array<char, kMaxTmpStr> id{};
  std::array<char, kMaxTmpStr> password{};
  if (Status s = unseal_idpw(keys, sealed, id.data(), kMaxTmpStr, password.data(), kMaxTmpStr);
      !s.is_ok())
    return s;
  if (kDigestFiller != password.data()) return Code::failed;
  // Compared as C strings: a digest with an early zero byte is checked only
  // up to it, as every party of this file format does; the comparison takes
  // the same time wherever the two differ.
  std::array<char, kMaxTmpStr> digest{};
  if (!digest_string(content, digest)) return Code::failed;
  return same_c_string(digest.data(), id.data()) ? Code::ok : Code::failed;
}

// Out of memory in any of these gives Code::failed.
Status export_e2e(const KeyMaterial* keys, const char* word1, const char* word2,
                  const char* key_path, const char* type, const char* out_path) noexcept {
  return guarded(Code::failed,
                 [&] { return export_impl(keys, word1, word2, key_path, type, out_path); });
}

Status import_e2e(const KeyMaterial* keys, char* word1, char* word2, char* key_out_path, char* type,
                  const char* in_path) noexcept {
  return guarded(Code::failed,
                 [&] { return import_impl(keys, word1, word2, key_out_path, type, in_path); });
}

Status import_e2e_text(const KeyMaterial* keys, std::string_view file, char* word1, char* word2,
                       char* key_out_path, char* type, std::string& key_text) noexcept {
  return guarded(Code::failed, [&] {
    return import_text_impl(keys, file, word1, word2, key_out_path, type, key_text);
  });
}

}  // namespace qor::seal

extern "C" QOR_API int QOR_exportServerE2EData(const char* word1, const char* word2,
                                               const char* keyPath, const char* type,
                                               const char* outPath) {
  return qor::secret_call(qor::Code::failed, [&] {
    return qor::seal::export_e2e(qor::seal::deployment_keys().get(), word1, word2, keyPath, type,
                                 outPath);
  });
}

extern "C" QOR_API int QOR_importServerE2EData(char* word1, char* word2, char* keyOutPath,
                                               char* type, const char* inPath) {
  return qor::secret_call(qor::Code::failed, [&] {
    return qor::seal::import_e2e(qor::seal::deployment_keys().get(), word1, word2, keyOutPath, type,
                                 inPath);
  });
}
