// qorcfg commands for sealing and the end-to-end data file: keygen, seal,
// unseal, export-e2e and import-e2e. Passwords are read from standard input
// or a prompt without echo, never from the command line, and every buffer
// that held one is wiped before it is released. Every file argument takes
// "-" for standard input or output; key material goes to standard output
// only when that is no terminal.

#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CM_api.h"
#include "QOR_api.h"
#include "cli/common.h"
#include "core/last_error.h"
#include "platform/console.h"
#include "platform/env.h"
#include "seal/cbcm.h"
#include "seal/e2e.h"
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
  ~WipeString() { env::console::wipe(s.data(), s.size()); }
};

// Writes new random key material to `path`, created with mode 0600 and never
// over anything that is already there, or for "-" to standard output.
// Code::ok, or a status for report().
Status write_new_key_file(const std::string& path, std::string& why) {
  seal::KeyMaterial keys;
  seal::Block* fields[] = {&keys.first, &keys.second, &keys.third, &keys.mask_iv};
  for (seal::Block* b : fields) {
    if (!env::console::random_bytes(b->data(), b->size())) {
      why = "the system's random source failed";
      return Code::failed;
    }
  }
  std::string text = seal::key_text(keys);
  WipeString wipe{text};
  if (path == "-") {
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
    return Code::ok;
  }
  switch (env::console::write_private_file(path, text)) {
    case env::Err::ok:
      return Code::ok;
    case env::Err::exists:
      why = path + " exists; a key file is never overwritten";
      return Code::file_open;
    default:
      why = "cannot write " + path + ": " + env::last_error_text();
      return Code::file_io;
  }
}

// Whether `word` can be read back from the header line of an end-to-end data
// file, whose words are separated by white space.
bool readable_word(std::string_view word) {
  return !word.empty() && word.find_first_of(" \t\r\n\v\f") == std::string_view::npos;
}

// The import of an end-to-end data file read by the tool (`in`: a path, or
// "-" for standard input); the key text goes to the file `key_out` when
// given, or for "-" into `key_text`.
Status import_read(const std::string& in, char* word1, char* word2, char* type,
                   std::vector<char>& key_out, std::string& key_text) {
  std::string file, why;
  if (!read_input(in, file, why)) {
    last_error::set(why);
    return in == "-" ? Code::file_io : Code::no_such_file;
  }
  if (file.size() > seal::kMaxTmpStr) {
    last_error::set((in == "-" ? std::string("standard input") : in) +
                    " holds more than 1024 bytes");
    return Code::failed;
  }
  char* key_path = key_out.size() > 1 ? key_out.data() : nullptr;
  const Status s = seal::import_e2e_text(seal::deployment_keys().get(), file, word1, word2,
                                         key_path, type, key_text);
  if (!s.is_ok() || key_path == nullptr || *key_path == '\0' || key_text.empty()) return s;
  if (std::string_view(key_path) == "-") return Code::ok;
  bool opened = false;
  if (env::write_new_file(key_path, key_text, opened) != env::Err::ok) {
    last_error::set(std::string(key_path) + ": cannot write the key: " + env::last_error_text());
    return opened ? Code::file_io : Code::file_open;
  }
  return Code::ok;
}

}  // namespace

void add_seal_commands(CLI::App& app, Context& ctx) {
  auto a = std::make_shared<SealArgs>();

  if (ctx.wants("keygen")) {
    auto* keygen = app.add_subcommand(
        "keygen", "Write new random seal key material to FILE (mode 0600, never overwriting)");
    keygen
        ->add_option("FILE", a->file,
                     "Key file to create, or - for standard output (never a terminal)")
        ->required();
    keygen->add_flag("--register", a->reg,
                     "Also name the new file in the settings hive (\"SealKeyFile\")");
    keygen->callback([a, &ctx] {
      if (a->file == "-" && a->reg) {
        ctx.exit_code = fail(kUsage, "keygen: --register needs a key file, not -");
        return;
      }
      if (a->file == "-" && env::console::is_terminal(env::console::Stream::output)) {
        ctx.exit_code = fail(kUsage,
                             "keygen: standard output is a terminal, and key material is never "
                             "shown on one; redirect it (keygen - > FILE) or give a FILE");
        return;
      }
      std::string why;
      Status rc = write_new_key_file(a->file, why);
      if (rc.is_ok() && a->reg) {
        const std::string full = env::console::real_path(a->file);
        if (full.empty() ||
            !env::hive::write_string(env::hive::kProductKey, seal::kKeyFileValue, full)) {
          rc = Code::set_failed;
          why = "the key file is written, but \"SealKeyFile\" cannot be set in the hive " +
                env::hive::path();
        } else {
          std::cout << "SealKeyFile=" << full << "\n";
        }
      }
      if (!why.empty()) last_error::set(why);
      ctx.exit_code = report(rc, "keygen", kSeal);
    });
  }

  if (ctx.wants("seal")) {
    auto* seal = app.add_subcommand(
        "seal", "Seal ID with a password read from standard input (or a prompt without echo)");
    seal->add_option("ID", a->id, "The ID (at most 255 characters)")->required();
    seal->callback([a, &ctx] {
      env::console::Secret password;
      if (!read_secret("Password: ", password)) {
        ctx.exit_code =
            fail(kUsage, "seal: no password was given (or it is longer than 1023 bytes)");
        return;
      }
      if (a->id.size() > 255 || password.size() > 255) {
        ctx.exit_code = fail(kUsage, "seal: the ID and the password hold at most 255 characters");
        return;
      }
      char out[1100] = {};
      int rc = CM_encryptIDPW(a->id.c_str(), password.c_str(), out, sizeof out);
      if (rc == 0) std::cout << out << "\n";
      ctx.exit_code = report(rc, "seal", kSeal);
    });
  }

  if (ctx.wants("unseal")) {
    auto* unseal = app.add_subcommand("unseal", "Print the ID sealed in SEALED");
    unseal->add_option("SEALED", a->sealed, "The sealed hexadecimal text")->required();
    unseal->add_flag("--show-password", a->show_password,
                     "Print the password too, on a second line");
    unseal->callback([a, &ctx] {
      char id[1024] = {};
      char password[1024] = {};
      int rc = CM_decryptIDPW(a->sealed.c_str(), id, sizeof id, password, sizeof password);
      if (rc == 0) {
        std::cout << id << "\n";
        if (a->show_password) std::cout << password << "\n";
      }
      env::console::wipe(password, sizeof password);
      if (rc != 0 && last_error::detail().empty())
        last_error::set("not a text sealed with this key material");
      ctx.exit_code = report(rc, "unseal", kSeal);
    });
  }

  if (ctx.wants("export-e2e")) {
    auto* exp = app.add_subcommand(
        "export-e2e", "Write the end-to-end data file OUT for WORD1 WORD2, sealed with a digest");
    exp->add_option("WORD1", a->word1, "First header word")->required();
    exp->add_option("WORD2", a->word2, "Second header word")->required();
    exp->add_option("OUT", a->out, "File to write, or - for standard output")->required();
    exp->add_option("--key", a->key, "Public key file to include, or - for standard input")
        ->type_name("FILE");
    exp->add_option("--type", a->type, "One-character type (default: none)")->type_name("T");
    exp->callback([a, &ctx] {
      // The importer splits the header line at white space.
      for (const std::string* w : {&a->word1, &a->word2, &a->type}) {
        if (w == &a->type && w->empty()) continue;
        if (!readable_word(*w)) {
          ctx.exit_code = fail(kUsage, "export-e2e: \"" + *w +
                                           "\" cannot be read back: the words and the type must be "
                                           "non-empty and hold no white space");
          return;
        }
      }
      // "-" goes through private temporary files: the key read from
      // standard input, the data file written for standard output.
      std::unique_ptr<PrivateFile> key_in, out;
      std::string key = a->key, target = a->out;
      if (key == "-") {
        std::string text, why;
        if (!read_input("-", text, why)) {
          ctx.exit_code = fail(kFile, "export-e2e: " + why);
          return;
        }
        key_in = std::make_unique<PrivateFile>(text);
        key = key_in->path();
      }
      if (target == "-") {
        out = std::make_unique<PrivateFile>("");
        target = out->path();
      }
      if ((key.empty() && !a->key.empty()) || target.empty()) {
        ctx.exit_code = fail(
            kFile, "export-e2e: cannot make a private temporary file: " + env::last_error_text());
        return;
      }
      const int rc = QOR_exportServerE2EData(
          a->word1.c_str(), a->word2.c_str(), key.empty() ? nullptr : key.c_str(),
          a->type.empty() ? nullptr : a->type.c_str(), target.c_str());
      if (rc == 0 && out) {
        std::string text;
        if (env::read_file(target, text) != env::Err::ok) {
          ctx.exit_code =
              fail(kFile, "export-e2e: cannot read back the data file: " + env::last_error_text());
          return;
        }
        std::cout << text;
      }
      ctx.exit_code = report(rc, "export-e2e", kSeal);
    });
  }

  if (ctx.wants("import-e2e")) {
    auto* imp = app.add_subcommand(
        "import-e2e", "Check the end-to-end data file IN and print its words and type");
    imp->add_option("IN", a->in, "File to read, or - for standard input")->required();
    imp->add_option("--key-out", a->key_out,
                    "Write the public key text to this file (- for standard output, which "
                    "then carries the key text alone)")
        ->type_name("FILE");
    imp->callback([a, &ctx] {
      char word1[1024] = {};
      char word2[1024] = {};
      char type[1024] = {};
      std::vector<char> key_out(a->key_out.begin(), a->key_out.end());
      key_out.push_back('\0');
      std::string key_text;
      const Status rc = a->in == "-" || a->key_out == "-"
                            ? import_read(a->in, word1, word2, type, key_out, key_text)
                            : Status::from_code(QOR_importServerE2EData(
                                  word1, word2, a->key_out.empty() ? nullptr : key_out.data(), type,
                                  a->in.c_str()));
      if (rc.is_ok() && a->key_out == "-") {
        std::cout << key_text;
      } else if (rc.is_ok()) {
        std::cout << "word1: " << word1 << "\nword2: " << word2 << "\ntype:  " << type << "\n";
        if (!a->key_out.empty())
          std::cout << "key:   " << (key_out[0] == '\0' ? "(none in the file)" : a->key_out)
                    << "\n";
      }
      ctx.exit_code = report(rc, "import-e2e", kSeal);
    });
  }
}

}  // namespace qor::cli
