// qorcfg commands for sealing and the end-to-end data file: keygen, seal,
// unseal, export-e2e and import-e2e. Passwords are read from standard input
// or a prompt without echo, never from the command line, and every buffer
// that held one is wiped before it is released.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "CM_api.h"
#include "QOR_api.h"
#include "cli/common.h"
#include "platform/env.h"
#include "seal/cbcm.h"
#include "seal/crypto.h"
#include "seal/keys.h"

namespace qor::cli {
namespace {

struct SealArgs {
  std::string file, id, sealed, word1, word2, key, type, out, in, key_out;
  bool reg = false, show_password = false;
};

// Wipes a string's characters when the scope ends.
struct WipeString {
  std::string& s;
  ~WipeString() { qor::seal::crypto::wipe(s.data(), s.size()); }
};

// Writes new random key material to `path`, created with mode 0600 and never
// over anything that is already there. 0, or a status for report().
int write_new_key_file(const std::string& path, std::string& why) {
  seal::KeyMaterial keys;
  seal::Block* fields[] = {&keys.first, &keys.second, &keys.third, &keys.mask_iv};
  for (seal::Block* b : fields) {
    if (!qor::seal::crypto::random_bytes(b->data(), b->size())) {
      why = "the system's random source failed";
      return -1;
    }
  }
  std::string text = seal::key_text(keys);
  WipeString wipe{text};
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = errno == EEXIST ? path + " exists; a key file is never overwritten"
                          : "cannot create " + path;
    return QOR_ERR_FILE_OPEN;
  }
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    why = "cannot write " + path;
    return QOR_ERR_FILE_IO;
  }
  return 0;
}

}  // namespace

void add_seal_commands(CLI::App& app, Context& ctx) {
  auto a = std::make_shared<SealArgs>();

  auto* keygen = app.add_subcommand(
      "keygen", "Write new random seal key material to FILE (mode 0600, never overwriting)");
  keygen->add_option("FILE", a->file, "Key file to create")->required();
  keygen->add_flag("--register", a->reg,
                   "Also name the new file in the settings hive (\"SealKeyFile\")");
  keygen->callback([a, &ctx] {
    std::string why;
    int rc = write_new_key_file(a->file, why);
    if (rc == 0 && a->reg) {
      std::unique_ptr<char, decltype(&std::free)> full(::realpath(a->file.c_str(), nullptr),
                                                       &std::free);
      if (!full ||
          !env::hive::write_string(env::hive::kProductKey, seal::kKeyFileValue, full.get())) {
        rc = QOR_ERR_SET_FAILED;
        why = "keygen: the key file is written, but \"SealKeyFile\" cannot be set in the hive " +
              env::hive::path();
      } else {
        std::cout << "SealKeyFile=" << full.get() << "\n";
      }
    }
    ctx.exit_code = report(rc, why.empty() ? std::string("keygen") : "keygen: " + why);
  });

  auto* seal = app.add_subcommand(
      "seal", "Seal ID with a password read from standard input (or a prompt without echo)");
  seal->add_option("ID", a->id, "The ID (at most 255 characters)")->required();
  seal->callback([a, &ctx] {
    std::string password;
    WipeString wipe{password};
    if (!read_secret("Password: ", password)) {
      ctx.exit_code = report(QOR_ERR_ILLEGAL_PARAMETERS, "seal: no password was given");
      return;
    }
    char out[1100] = {};
    int rc = CM_encryptIDPW(a->id.c_str(), password.c_str(), out, sizeof out);
    if (rc == 0) std::cout << out << "\n";
    ctx.exit_code = report(rc,
                           "seal: cannot seal (no usable key file named by \"SealKeyFile\", or "
                           "the ID or the password is longer than 255 characters)");
  });

  auto* unseal = app.add_subcommand("unseal", "Print the ID sealed in SEALED");
  unseal->add_option("SEALED", a->sealed, "The sealed hexadecimal text")->required();
  unseal->add_flag("--show-password", a->show_password, "Print the password too, on a second line");
  unseal->callback([a, &ctx] {
    char id[1024] = {};
    char password[1024] = {};
    int rc = CM_decryptIDPW(a->sealed.c_str(), id, sizeof id, password, sizeof password);
    if (rc == 0) {
      std::cout << id << "\n";
      if (a->show_password) std::cout << password << "\n";
    }
    qor::seal::crypto::wipe(password, sizeof password);
    ctx.exit_code = report(rc,
                           "unseal: cannot unseal (no usable key file named by \"SealKeyFile\", "
                           "other key material, or not a sealed text)");
  });

  auto* exp = app.add_subcommand(
      "export-e2e", "Write the end-to-end data file OUT for WORD1 WORD2, sealed with a digest");
  exp->add_option("WORD1", a->word1, "First header word")->required();
  exp->add_option("WORD2", a->word2, "Second header word")->required();
  exp->add_option("OUT", a->out, "File to write")->required();
  exp->add_option("--key", a->key, "Public key file to include")->type_name("FILE");
  exp->add_option("--type", a->type, "One-character type (default: none)")->type_name("T");
  exp->callback([a, &ctx] {
    ctx.exit_code =
        report(QOR_exportServerE2EData(a->word1.c_str(), a->word2.c_str(),
                                       a->key.empty() ? nullptr : a->key.c_str(),
                                       a->type.empty() ? nullptr : a->type.c_str(), a->out.c_str()),
               "export-e2e");
  });

  auto* imp = app.add_subcommand("import-e2e",
                                 "Check the end-to-end data file IN and print its words and type");
  imp->add_option("IN", a->in, "File to read")->required();
  imp->add_option("--key-out", a->key_out, "Write the public key text to this file")
      ->type_name("FILE");
  imp->callback([a, &ctx] {
    char word1[1024] = {};
    char word2[1024] = {};
    char type[1024] = {};
    std::vector<char> key_out(a->key_out.begin(), a->key_out.end());
    key_out.push_back('\0');
    int rc = QOR_importServerE2EData(word1, word2, a->key_out.empty() ? nullptr : key_out.data(),
                                     type, a->in.c_str());
    if (rc == 0) {
      std::cout << "word1: " << word1 << "\nword2: " << word2 << "\ntype:  " << type << "\n";
      if (!a->key_out.empty())
        std::cout << "key:   " << (key_out[0] == '\0' ? "(none in the file)" : a->key_out) << "\n";
    }
    ctx.exit_code = report(rc, "import-e2e");
  });
}

}  // namespace qor::cli
