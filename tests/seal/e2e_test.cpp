// The end-to-end data file over explicit key material: its exact bytes, the
// round trip with and without a key, tamper detection, the size limits and
// the failures of each step.
#include "seal/e2e.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "QOR_api.h"
#include "QOR_status.h"
#include "seal/crypto.h"
#include "seal/idpw.h"
#include "tests/seal/seal_support.h"

namespace qor::seal {
namespace {

// The sealed digest an exporter must write for `content`, built from the
// file format's definition: MD5 as a C string, sealed with the filler.
std::string expected_seal(const KeyMaterial& keys, const std::string& content) {
  unsigned char md[64] = {};
  crypto::Md5Digest digest{};
  EXPECT_TRUE(crypto::md5(content, digest));
  std::memcpy(md, digest.data(), digest.size());
  char out[1024];
  EXPECT_EQ(seal_idpw(&keys, reinterpret_cast<const char*>(md), "E2EDigestFillerPassword-v1.0", out,
                      sizeof out)
                .value(),
            0);
  return out;
}

class E2E : public test::IsolatedTest {
 protected:
  int export_file(const char* w1, const char* w2, const char* key_path, const char* type,
                  const std::string& out) {
    return export_e2e(&keys_, w1, w2, key_path, type, out.c_str()).value();
  }
  // Imports `in`; the key goes to `key_out` when given.
  int import_file(const std::string& in, const std::string& key_out = {}) {
    std::memset(w1_, 0, sizeof w1_);
    std::memset(w2_, 0, sizeof w2_);
    std::memset(type_, 0, sizeof type_);
    std::strcpy(key_out_, key_out.c_str());
    return import_e2e(&keys_, w1_, w2_, key_out_, type_, in.c_str()).value();
  }
  int import_bytes(const std::string& bytes) {
    test::write_file(dir_ / "in.e2e", bytes);
    return import_file(dir_ / "in.e2e");
  }

  KeyMaterial keys_ = test::example_keys();
  char w1_[1024], w2_[1024], type_[1024], key_out_[1024];
};

TEST_F(E2E, ExportWithoutKeyOrTypeAndImportIt) {
  const std::string out = dir_ / "plain.e2e";
  ASSERT_EQ(export_file("server01", "alpha", nullptr, nullptr, out), 0);
  const std::string header = "server01 alpha None\n";
  EXPECT_EQ(test::read_file(out), header + "[EncryptedDigest]\n" + expected_seal(keys_, header));
  ASSERT_EQ(export_file("server01", "alpha", "", "", out), 0);  // empty = not given
  EXPECT_EQ(test::read_file(out), header + "[EncryptedDigest]\n" + expected_seal(keys_, header));

  ASSERT_EQ(import_file(out, dir_ / "key.out"), 0);
  EXPECT_STREQ(w1_, "server01");
  EXPECT_STREQ(w2_, "alpha");
  EXPECT_STREQ(type_, "");
  EXPECT_EQ(key_out_[0], '\0');  // no key in the file
  EXPECT_FALSE(test::exists(dir_ / "key.out"));
}

TEST_F(E2E, ExportWithKeyAndTypeAndImportIt) {
  // The key text begins with white space and has no final newline: it comes
  // back byte for byte.
  const std::string key = "\n  -----BEGIN KEY-----\r\nMIIBCgKCAQEA\t\n-----END KEY-----";
  test::write_file(dir_ / "pub.key", key);
  const std::string out = dir_ / "keyed.e2e";
  ASSERT_EQ(export_file("srv", "beta", (dir_ / "pub.key").c_str(), "R", out), 0);
  const std::string content = "srv beta R\n[E2EPublicKey]\n" + key;
  EXPECT_EQ(test::read_file(out), content + "[EncryptedDigest]\n" + expected_seal(keys_, content));

  ASSERT_EQ(import_file(out, dir_ / "key.out"), 0);
  EXPECT_STREQ(w1_, "srv");
  EXPECT_STREQ(w2_, "beta");
  EXPECT_STREQ(type_, "R");
  EXPECT_EQ(test::read_file(dir_ / "key.out"), key);

  // Without a key output path the check still runs and nothing is written.
  ASSERT_EQ(import_file(out), 0);
}

TEST_F(E2E, CrLfAfterTheKeyTagIsOneLineEnd) {
  const std::string content = "a b c\n[E2EPublicKey]\nKEY\n";
  std::string file =
      "a b c\n[E2EPublicKey]\r\nKEY\n[EncryptedDigest]\n" + expected_seal(keys_, content);
  ASSERT_EQ(import_bytes(file), 0);
  std::string key;
  ASSERT_EQ(import_e2e_text(&keys_, file, w1_, w2_, nullptr, type_, key).value(), 0);
  EXPECT_EQ(key, "KEY\n");
}

TEST_F(E2E, KeyTextEndsAtItsFirstNul) {
  test::write_file(dir_ / "pub.key", std::string("KEY\0hidden", 10));
  const std::string out = dir_ / "zero.e2e";
  ASSERT_EQ(export_file("a", "b", (dir_ / "pub.key").c_str(), "x", out), 0);
  const std::string content = "a b x\n[E2EPublicKey]\nKEY";
  EXPECT_EQ(test::read_file(out), content + "[EncryptedDigest]\n" + expected_seal(keys_, content));
}

TEST_F(E2E, AnyChangedByteIsRefused) {
  test::write_file(dir_ / "pub.key", "PUBLIC-KEY-TEXT\n");
  const std::string out = dir_ / "good.e2e";
  ASSERT_EQ(export_file("host", "word", (dir_ / "pub.key").c_str(), "T", out), 0);
  const std::string good = test::read_file(out);
  ASSERT_EQ(import_bytes(good), 0);
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // A hex digit becomes another hex digit, so the sealed text stays
    // decodable; anything else becomes a letter.
    const char c = bad[i];
    bad[i] = std::isxdigit(static_cast<unsigned char>(c)) ? (c == '0' ? '1' : '0')
                                                          : (c == 'Z' ? 'Y' : 'Z');
    EXPECT_EQ(import_bytes(bad), -1) << "byte " << i;
  }
}

TEST_F(E2E, SizeLimits) {
  // A key file over the limit is refused; one at the limit makes the export
  // too large, and that file is removed.
  test::write_file(dir_ / "big.key", std::string(1025, 'k'));
  EXPECT_EQ(export_file("a", "b", (dir_ / "big.key").c_str(), "", dir_ / "o1"), -1);
  test::write_file(dir_ / "full.key", std::string(1024, 'k'));
  EXPECT_EQ(export_file("a", "b", (dir_ / "full.key").c_str(), "", dir_ / "o2"), -1);
  EXPECT_FALSE(test::exists(dir_ / "o2"));

  const std::string long_word(1024, 'w');
  EXPECT_EQ(export_file(long_word.c_str(), "b", nullptr, "", dir_ / "o3"),
            QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(export_file("a", long_word.c_str(), nullptr, "", dir_ / "o3"),
            QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(export_file("a", "b", nullptr, "ab", dir_ / "o3"), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_FALSE(test::exists(dir_ / "o3"));

  // An input file over the limit, and a word that fills a whole buffer.
  const std::string header = "a b None\n";
  std::string padded = header + "[EncryptedDigest]\n" + expected_seal(keys_, header);
  padded += std::string(1025 - padded.size(), ' ');
  EXPECT_EQ(import_bytes(padded), -1);
  padded.pop_back();
  EXPECT_EQ(import_bytes(padded), 0);  // exactly at the limit
  EXPECT_EQ(import_bytes(std::string(1020, 'w') + " b c"), QOR_ERR_FILE_IO);
  EXPECT_EQ(import_bytes(std::string(1023, 'w') + "\n"), QOR_ERR_FILE_IO);
}

TEST_F(E2E, MissingArgumentsAndFiles) {
  const std::string out = dir_ / "o.e2e";
  EXPECT_EQ(export_file(nullptr, "b", nullptr, nullptr, out), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(export_file("a", "", nullptr, nullptr, out), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(export_e2e(&keys_, "a", "b", nullptr, nullptr, "").value(), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(export_file("a", "b", (dir_ / "none.key").c_str(), nullptr, out), QOR_ERR_NO_SUCH_FILE);
  EXPECT_EQ(export_file("a", "b", dir_.path().c_str(), nullptr, out), QOR_ERR_NO_SUCH_FILE);
  EXPECT_EQ(export_file("a", "b", nullptr, nullptr, dir_ / "no/dir/o.e2e"), QOR_ERR_FILE_OPEN);
  EXPECT_EQ(export_e2e(nullptr, "a", "b", nullptr, nullptr, out.c_str()).value(), -1);  // no keys
  EXPECT_FALSE(test::exists(out));

  char w[1024], t[1024];
  EXPECT_EQ(import_e2e(&keys_, nullptr, w, nullptr, t, out.c_str()).value(),
            QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(import_e2e(&keys_, w, w, nullptr, nullptr, out.c_str()).value(),
            QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(import_e2e(&keys_, w, w, nullptr, t, "").value(), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(import_file(dir_ / "none.e2e"), QOR_ERR_NO_SUCH_FILE);
  EXPECT_EQ(import_file(dir_.path()), QOR_ERR_NO_SUCH_FILE);

  test::write_file(dir_ / "pub.key", "K");
  ASSERT_EQ(export_file("a", "b", (dir_ / "pub.key").c_str(), nullptr, out), 0);
  EXPECT_EQ(import_file(out, dir_ / "no/dir/key.out"), QOR_ERR_FILE_OPEN);
  EXPECT_EQ(import_e2e(nullptr, w1_, w2_, nullptr, type_, out.c_str()).value(), -1);  // no keys
#ifdef _WIN32
  {
    const test::HeldOpen other(out);  // another program's handle that shares nothing
    ASSERT_TRUE(other.held());
    EXPECT_EQ(import_file(out), QOR_ERR_FILE_OPEN);
  }
#else
  if (::geteuid() != 0) {  // root reads anything
    ::chmod(out.c_str(), 0);
    EXPECT_EQ(import_file(out), QOR_ERR_FILE_OPEN);
  }
#endif
}

TEST_F(E2E, MalformedFiles) {
  const std::string sealed = expected_seal(keys_, "a b c\n");
  const std::string keyed = "a b c\n[E2EPublicKey]\nKEY\n[EncryptedDigest]\n";
  const std::string keyed_seal = expected_seal(keys_, "a b c\n[E2EPublicKey]\nKEY\n");
  struct Case {
    std::string file;
    int rc;
  };
  const Case cases[] = {
      {"", QOR_ERR_FILE_IO},
      {"a b", QOR_ERR_FILE_IO},
      {"a b c\n", QOR_ERR_FILE_IO},
      {"a b c\n[Other]\n" + sealed, -1},
      {"a b c\n[E2EPublicKey]\nKEY\n" + sealed, -1},
      {"a b c\n[E2EPublicKey]\nKEY[EncryptedDigest]", -1},
      {"a b c\n[EncryptedDigest]\n", QOR_ERR_FILE_IO},
      {"a b c\n[EncryptedDigest]\n" + sealed.substr(1), -1},
      {"a b c\n[EncryptedDigest]\n" + sealed.substr(0, 15) + "g" + sealed.substr(16), -1},
      {"a b c\n[EncryptedDigest]\n" + sealed.substr(0, 15) + " " + sealed.substr(16), -1},
      // After a key the sealed text runs to the end of the file: all of it
      // must be hexadecimal digits.
      {keyed + keyed_seal, 0},
      {keyed + keyed_seal.substr(0, 15) + "g" + keyed_seal.substr(16), -1},
      {keyed + keyed_seal + "\n", -1},
      {"a b c\n[EncryptedDigest]\n" + sealed, 0},
      {"  a\tb\r\nc [EncryptedDigest] " + sealed + "\n", 0},  // separators are not digested
  };
  for (const Case& c : cases) EXPECT_EQ(import_bytes(c.file), c.rc) << "'" << c.file << "'";
}

TEST_F(E2E, DigestIsComparedAsACString) {
  // Two headers whose MD5 begins with a zero byte both seal an empty ID, so
  // the sealed digest of one passes for the other: the format compares the
  // digest as a C string.
  std::vector<std::string> headers;
  for (int n = 0; headers.size() < 2; ++n) {
    std::string h = "a w" + std::to_string(n) + " None\n";
    crypto::Md5Digest md{};
    ASSERT_TRUE(crypto::md5(h, md));
    if (md[0] == 0) headers.push_back(h);
  }
  const std::string file = headers[1] + "[EncryptedDigest]\n" + expected_seal(keys_, headers[0]);
  EXPECT_EQ(import_bytes(file), 0);
}

// The exported functions with the deployment's key material and the store's
// error log switched on: the same file, and one record per failing step.
class E2EExported : public test::SealTest {
 protected:
  void SetUp() override {
    (void)test::make_dir(store_dir());
    install_keys();
    write_seal_hive(key_path(), "\"ConfigDir\"=\"" + test::reg_quote(store_dir()) + "\"\r\n");
    test::write_file(store_file(),
                     "CFG_CFG_DEBUG_LOG_ON=1\r\nDebugLogPath=" + dir_.path() + "\r\n");
    char value[1024];
    unsigned short len = sizeof value;
    ASSERT_EQ(QOR_getCfgData("CFG_CFG_DEBUG_LOG_ON", value, &len), 0);  // opens the log
  }
  [[nodiscard]] std::string log() const { return test::read_file(dir_ / "CFG_error.log"); }
};

TEST_F(E2EExported, RoundTripAndLoggedFailures) {
  const std::string out = dir_ / "srv.e2e";
  test::write_file(dir_ / "pub.key", "KEY");
  ASSERT_EQ(QOR_exportServerE2EData("a", "b", (dir_ / "pub.key").c_str(), "t", out.c_str()), 0);
  const std::string content = "a b t\n[E2EPublicKey]\nKEY";
  EXPECT_EQ(test::read_file(out),
            content + "[EncryptedDigest]\n" + expected_seal(test::example_keys(), content));
  char w1[1024], w2[1024], type[1024], key_out[1024];
  std::strcpy(key_out, (dir_ / "key.out").c_str());
  ASSERT_EQ(QOR_importServerE2EData(w1, w2, key_out, type, out.c_str()), 0);
  EXPECT_EQ(test::read_file(dir_ / "key.out"), "KEY");
  EXPECT_EQ(log(), "");

  EXPECT_EQ(QOR_exportServerE2EData("", "b", nullptr, nullptr, out.c_str()),
            QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_importServerE2EData(w1, w2, nullptr, type, (dir_ / "gone").c_str()),
            QOR_ERR_NO_SUCH_FILE);
  EXPECT_EQ(QOR_importServerE2EData(w1, w2, nullptr, type, dir_.path().c_str()),
            QOR_ERR_NO_SUCH_FILE);
  test::write_file(dir_ / "tampered.e2e", "x" + test::read_file(out));
  EXPECT_EQ(QOR_importServerE2EData(w1, w2, nullptr, type, (dir_ / "tampered.e2e").c_str()), -1);
  install_keys(test::kOtherKeyText);  // a foreign key fails the check too
  EXPECT_EQ(QOR_importServerE2EData(w1, w2, nullptr, type, out.c_str()), -1);

  const std::string text = log();
  const std::string wanted[] = {",[Error],Illegal parameters, [QOR_config(",
                                ",[Error],No such file:" + dir_ / "gone" + ", [",
                                ",[Error]," + dir_.path() + ":is not a file, [",
                                ",[Error],CM_checkEncryptDigest error!, [QOR_config("};
  for (const std::string& want : wanted)
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos);  // no key bytes
}

}  // namespace
}  // namespace qor::seal
