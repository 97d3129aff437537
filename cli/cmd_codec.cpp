// qorcfg commands that edit the list values of the store through the value
// codecs, so that nobody hand-edits a list: for each kind of list, "add",
// "remove" and "list". A change reads the named value, applies the codec and
// writes the result back with one set, all under one hold of the store's
// lock; an entry that is not there yet counts as an empty list.
// Credentials are read from standard input or a prompt, never from the
// command line, and "list" shows them as "(sealed)" unless asked otherwise
// (so that it needs no key material then);
// "list" of a value that is not there prints an empty list, and --json
// prints the elements as a JSON array of objects.

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "CM_api.h"
#include "MR_api.h"
#include "QOR_api.h"
#include "cli/common.h"
#include "codecs/list.h"
#include "platform/console.h"
#include "seal/keys.h"
#include "store/store.h"

namespace qor::cli {
namespace {

// A store value is at most 1024 characters; codec outputs need 1024 bytes.
using ListBuffer = std::array<char, 1025>;
using TextBuffer = std::array<char, 1024>;

constexpr const char* kProductInfo = "ProductInfo";

// Applies `codec` (an exported function's call) to the list stored under
// `name` and stores what it makes of it. An unchanged list is not written.
Status edit_list(const std::string& name, const std::function<int(char* list)>& codec) {
  return store::update(
      name.c_str(), [&](const std::string* current, std::string& next, Status& code) {
        ListBuffer list{};
        const std::string_view now = current != nullptr ? std::string_view(*current) : "";
        if (now.size() >= list.size()) {
          code = Code::illegal_parameters;
          return store::Update::keep;
        }
        std::memcpy(list.data(), now.data(), now.size());
        code = Status::from_code(codec(list.data()));
        if (!code.is_ok()) return store::Update::keep;
        next = list.data();
        if (current != nullptr && next == *current) return store::Update::keep;
        return store::Update::write;
      });
}

// Prints every element of the list stored under `name`: `show(index, list,
// out)` appends one element's line (or JSON object) to `out`; with `as_json`
// the objects are joined into an array. A value that is not there is an
// empty list. Nothing is printed when an element cannot be read.
int list_elements(
    const std::string& name, int (*count)(const char*), bool as_json,
    const std::function<int(unsigned short index, const char* list, std::string& out)>& show) {
  ListBuffer list{};
  unsigned short len = list.size();
  int rc = QOR_getCfgData(name.c_str(), list.data(), &len);
  if (rc == QOR_ERR_NO_ENTRY) {
    rc = 0;
    list[0] = '\0';
  }
  const int n = rc == 0 ? count(list.data()) : 0;
  std::string out = as_json ? "[" : "";
  for (int i = 1; rc == 0 && i <= n; ++i) {
    if (as_json) out += i > 1 ? ",\n " : "\n ";
    rc = show(static_cast<unsigned short>(i), list.data(), out);
  }
  if (as_json) out += n > 0 ? "\n]\n" : "]\n";
  if (rc == 0) std::cout << out;
  return rc;
}

// The field `key` of a JSON object: `"key": value` with its separator.
std::string field(std::string_view key, const std::string& value, bool first = false) {
  return (first ? "\"" : ", \"") + std::string(key) + "\": " + value;
}

void add_json_flag(CLI::App* list, bool& flag) {
  list->add_flag("--json", flag, "Print a JSON array of objects");
}

struct Args {
  std::string name, host, f1, f2, f3, type;
  unsigned short port = 0;
  unsigned short number = 0;
  bool credentials = false;
  bool show_password = false;
  bool json = false;
};

// An ID and password read from standard input or prompts, in buffers that
// are wiped when done.
struct Credentials {
  env::console::Secret id, password;
  [[nodiscard]] bool read() {
    return read_secret("ID: ", id) && read_secret("Password: ", password);
  }
};

// Plain credentials given back by a query; wiped when done.
struct Plain {
  std::string id = std::string(1024, '\0'), password = std::string(1024, '\0');
  Plain() = default;
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;
  ~Plain() {
    env::console::wipe(id.data(), id.size());
    env::console::wipe(password.data(), password.size());
  }
};

constexpr const char* kNoCredentialsRead = "cannot read the ID and the password";

// The proxy type: 0, 1, 2 or its character "&", "~", "*".
using codec::kTypeChars;
unsigned short type_index(const std::string& type) {
  const auto at = kTypeChars.find(type);
  return static_cast<unsigned short>(at != std::string_view::npos ? at : std::stoi(type));
}

// Set in an ID buffer before a query: still there afterwards, the element
// carried no credentials.
constexpr char kNoCredentials = '\x01';

void credentials_text(std::string& out, const char* id, const char* password, bool show,
                      bool as_json) {
  if (id[0] == kNoCredentials) {
    if (as_json) out += field("sealed", "false");
    return;
  }
  if (as_json) {
    out += field("sealed", "true");
    if (show) out += field("id", json(id)) + field("password", json(password));
  } else if (show) {
    out.append("\t").append(id).append("\t").append(password);
  } else {
    out += "\t(sealed)";
  }
}

// What a failed step (-1) stands for in a command that seals or unseals
// credentials: a sealing failure while there is no usable key material, or
// always where the step is an unsealing; otherwise any other failure (a list
// that would grow too long).
int sealing_exit(bool unsealing = false) {
  return unsealing || !seal::deployment_keys() ? kSeal : kFailed;
}

// The proxy element `element` ("host:port#sealedT") without its sealed
// credentials ("host:portT"), so that it reads without key material; the
// element as it is when it carries none (or is malformed).
std::string without_credentials(std::string_view element, bool& had) {
  had = false;
  const auto hash = element.find('#');
  if (hash == std::string_view::npos) return std::string(element);
  const auto type = element.find_first_of(codec::kTypeChars, hash);
  if (type == std::string_view::npos) return std::string(element);
  had = true;
  return std::string(element.substr(0, hash)).append(element.substr(type));
}

// An outbound proxy record ("\thost port number sealed") read without
// unsealing its credentials; false when it does not hold the four fields.
bool outproxy_fields(std::string_view record, TextBuffer& host, int& port, int& number) {
  const std::string text(record);
  TextBuffer sealed{};
  return std::sscanf(text.c_str(), "%1023s %d %d %1023s", host.data(), &port, &number,
                     sealed.data()) == 4;
}

// A host an address or proxy list can hold and give back.
bool readable_host(const std::string& host) { return !host.empty(); }

// One record of three text fields: a tab-separated line, or a JSON object
// with the given keys.
std::string three_fields(bool as_json, const std::array<const char*, 3>& keys, const TextBuffer& f1,
                         const TextBuffer& f2, const TextBuffer& f3) {
  if (!as_json) return std::string(f1.data()) + '\t' + f2.data() + '\t' + f3.data() + '\n';
  return "{" + field(keys[0], json(f1.data()), true) + field(keys[1], json(f2.data())) +
         field(keys[2], json(f3.data())) + "}";
}

void add_addr_commands(CLI::App& app, Context& ctx) {
  auto* family = app.add_subcommand("addr", "Edit an address list (host:port|host:port...)");
  family->require_subcommand(1);
  auto a = std::make_shared<Args>();

  auto* add = family->add_subcommand("add", "Add HOST:PORT to the address list NAME");
  add->add_option("NAME", a->name, "Store entry holding the list")->required();
  add->add_option("HOST", a->host, "Host name")->required();
  add->add_option("PORT", a->port, "Port (1-65535)")->required()->check(CLI::Range(1, 65535));
  add->callback([a, &ctx] {
    if (!readable_host(a->host)) {
      ctx.exit_code = fail(kUsage, "addr add: the host cannot be empty");
      return;
    }
    const Status rc = edit_list(
        a->name, [&](char* list) { return MR_addAddrToHost(a->host.c_str(), a->port, list); });
    ctx.exit_code = report(rc, a->name);
  });

  auto* remove = family->add_subcommand("remove", "Remove HOST:PORT from the address list NAME");
  remove->add_option("NAME", a->name, "Store entry holding the list")->required();
  remove->add_option("HOST", a->host, "Host name")->required();
  remove->add_option("PORT", a->port, "Port")->required();
  remove->callback([a, &ctx] {
    const Status rc = edit_list(
        a->name, [&](char* list) { return MR_removeAddrFromHost(a->host.c_str(), a->port, list); });
    ctx.exit_code = report(rc, a->name);
  });

  auto* list = family->add_subcommand("list", "Print the address list NAME: HOST<tab>PORT lines");
  list->add_option("NAME", a->name, "Store entry holding the list")->required();
  add_json_flag(list, a->json);
  list->callback([a, &ctx] {
    const bool as_json = a->json;
    const int rc = list_elements(
        a->name, MR_queryAddrNo, as_json, [as_json](unsigned short i, const char* l, auto& out) {
          TextBuffer host{};
          unsigned short port = 0;
          const int r = MR_queryAddr(i, host.data(), &port, l);
          if (r != 0) return r;
          if (as_json)
            out += "{" + field("host", json(host.data()), true) +
                   field("port", std::to_string(port)) + "}";
          else
            out += std::string(host.data()) + '\t' + std::to_string(port) + '\n';
          return 0;
        });
    ctx.exit_code = report(rc, a->name);
  });
}

void add_proxy_commands(CLI::App& app, Context& ctx) {
  auto* family = app.add_subcommand("proxy", "Edit a proxy list (host:port[#sealed]TYPE|...)");
  family->require_subcommand(1);
  auto a = std::make_shared<Args>();

  auto* add = family->add_subcommand(
      "add", "Add or replace HOST:PORT in the proxy list NAME (credentials from standard input)");
  add->add_option("NAME", a->name, "Store entry holding the list")->required();
  add->add_option("HOST", a->host, "Host name")->required();
  add->add_option("PORT", a->port, "Port (1-65535)")->required()->check(CLI::Range(1, 65535));
  add->add_option("TYPE", a->type, "Proxy type: 0 or '&', 1 or '~', 2 or '*'")
      ->required()
      ->check(CLI::IsMember({"0", "1", "2", "&", "~", "*"}));
  add->add_flag("--credentials", a->credentials,
                "Read an ID and a password (one line each) from standard input or prompts");
  add->callback([a, &ctx] {
    if (!readable_host(a->host)) {
      ctx.exit_code = fail(kUsage, "proxy add: the host cannot be empty");
      return;
    }
    Credentials secret;
    if (a->credentials && !secret.read()) {
      ctx.exit_code = fail(kUsage, kNoCredentialsRead);
      return;
    }
    const Status rc = edit_list(a->name, [&](char* list) {
      return MR_addProxyToProxyHost(a->host.c_str(), a->port, type_index(a->type),
                                    a->credentials ? secret.id.c_str() : nullptr,
                                    a->credentials ? secret.password.c_str() : nullptr, list);
    });
    ctx.exit_code = report(rc, a->name, a->credentials ? sealing_exit() : kFailed);
  });

  auto* remove = family->add_subcommand("remove", "Remove HOST:PORT from the proxy list NAME");
  remove->add_option("NAME", a->name, "Store entry holding the list")->required();
  remove->add_option("HOST", a->host, "Host name")->required();
  remove->add_option("PORT", a->port, "Port")->required();
  remove->callback([a, &ctx] {
    const Status rc = edit_list(a->name, [&](char* list) {
      return MR_removeProxyFromProxyHost(a->host.c_str(), a->port, list);
    });
    ctx.exit_code = report(rc, a->name);
  });

  auto* list = family->add_subcommand(
      "list", "Print the proxy list NAME: HOST<tab>PORT<tab>TYPE[<tab>credentials]");
  list->add_option("NAME", a->name, "Store entry holding the list")->required();
  list->add_flag("--show-password", a->show_password,
                 "Show the unsealed ID and password instead of (sealed)");
  add_json_flag(list, a->json);
  list->callback([a, &ctx] {
    const int rc = list_elements(
        a->name, MR_queryProxyNo, a->json, [&](unsigned short i, const char* l, auto& out) {
          TextBuffer host{};
          Plain plain;
          plain.id[0] = kNoCredentials;
          unsigned short port = 0, type = 0;
          int r = 0;
          const auto at = codec::nth(codec::Shape::bar, l, i);
          bool sealed = false;
          const std::string bare =
              at ? without_credentials(codec::text_of(l, *at), sealed) : std::string();
          if (a->show_password || !sealed) {
            r = MR_queryProxy(i, host.data(), &port, &type, plain.id.data(), plain.password.data(),
                              l);
          } else {
            // Shown as "(sealed)": read without the credentials, no key material needed.
            r = MR_queryProxy(1, host.data(), &port, &type, plain.id.data(), plain.password.data(),
                              bare.c_str());
            plain.id[0] = '\0';
          }
          if (r != 0) return r;
          const std::string type_char(1, kTypeChars[type % 3]);
          if (a->json)
            out += "{" + field("host", json(host.data()), true) +
                   field("port", std::to_string(port)) + field("type", json(type_char));
          else
            out += std::string(host.data()) + '\t' + std::to_string(port) + '\t' + type_char;
          credentials_text(out, plain.id.c_str(), plain.password.c_str(), a->show_password,
                           a->json);
          out += a->json ? "}" : "\n";
          return 0;
        });
    ctx.exit_code = report(rc, a->name, sealing_exit(a->show_password));
  });
}

void add_outproxy_commands(CLI::App& app, Context& ctx) {
  auto* family = app.add_subcommand(
      "outproxy", "Edit an outbound proxy list (<tab>host port number sealed...)");
  family->require_subcommand(1);
  auto a = std::make_shared<Args>();

  auto* add = family->add_subcommand(
      "add",
      "Add or replace HOST PORT in the outbound proxy list NAME (ID and password from standard "
      "input)");
  add->add_option("NAME", a->name, "Store entry holding the list")->required();
  add->add_option("HOST", a->host, "Host name")->required();
  add->add_option("PORT", a->port, "Port")->required();
  add->add_option("NUMBER", a->number, "The number kept with the proxy (0-65535)")->required();
  add->callback([a, &ctx] {
    if (!readable_host(a->host) || a->host.find_first_of(" \t\r\n\v\f") != std::string::npos) {
      ctx.exit_code = fail(kUsage, "outproxy add: the host cannot be empty or hold white space");
      return;
    }
    Credentials secret;
    if (!secret.read()) {
      ctx.exit_code = fail(kUsage, kNoCredentialsRead);
      return;
    }
    const Status rc = edit_list(a->name, [&](char* list) {
      return MR_addOutProxy(a->host.c_str(), a->port, a->number, secret.id.c_str(),
                            secret.password.c_str(), list);
    });
    ctx.exit_code = report(rc, a->name, sealing_exit());
  });

  auto* remove =
      family->add_subcommand("remove", "Remove HOST PORT from the outbound proxy list NAME");
  remove->add_option("NAME", a->name, "Store entry holding the list")->required();
  remove->add_option("HOST", a->host, "Host name")->required();
  remove->add_option("PORT", a->port, "Port")->required();
  remove->callback([a, &ctx] {
    const Status rc = edit_list(
        a->name, [&](char* list) { return MR_removeOutProxy(a->host.c_str(), a->port, list); });
    ctx.exit_code = report(rc, a->name);
  });

  auto* list = family->add_subcommand(
      "list", "Print the outbound proxy list NAME: HOST<tab>PORT<tab>NUMBER<tab>credentials");
  list->add_option("NAME", a->name, "Store entry holding the list")->required();
  list->add_flag("--show-password", a->show_password,
                 "Show the unsealed ID and password instead of (sealed)");
  add_json_flag(list, a->json);
  list->callback([a, &ctx] {
    const int rc = list_elements(
        a->name, MR_queryOutProxyNo, a->json, [&](unsigned short i, const char* l, auto& out) {
          TextBuffer host{};
          Plain plain;
          unsigned short port = 0, number = 0;
          if (a->show_password) {
            const int r = MR_queryOutProxy(i, host.data(), &port, &number, plain.id.data(),
                                           plain.password.data(), l);
            if (r != 0) return r;
          } else {
            // Shown as "(sealed)": read without unsealing, no key material needed.
            const auto at = codec::nth(codec::Shape::tab, l, i);
            int p = 0, n = 0;
            if (!at || !outproxy_fields(codec::text_of(l, *at).substr(1), host, p, n))
              return QOR_ERR_ITEM_NOT_FOUND;
            port = static_cast<unsigned short>(p);
            number = static_cast<unsigned short>(n);
          }
          if (a->json)
            out += "{" + field("host", json(host.data()), true) +
                   field("port", std::to_string(port)) + field("number", std::to_string(number));
          else
            out += std::string(host.data()) + '\t' + std::to_string(port) + '\t' +
                   std::to_string(number);
          credentials_text(out, plain.id.c_str(), plain.password.c_str(), a->show_password,
                           a->json);
          out += a->json ? "}" : "\n";
          return 0;
        });
    ctx.exit_code = report(rc, a->name, sealing_exit(a->show_password));
  });
}

void add_public_key_commands(CLI::App& app, Context& ctx) {
  auto* family = app.add_subcommand("pubkey", "Edit an end-to-end public key list");
  family->require_subcommand(1);
  auto a = std::make_shared<Args>();

  auto* add = family->add_subcommand(
      "add", "Add or replace the key of FIELD1 and FIELD2 in the list NAME with FIELD3");
  add->add_option("NAME", a->name, "Store entry holding the list")->required();
  add->add_option("FIELD1", a->f1, "First key field")->required();
  add->add_option("FIELD2", a->f2, "Second key field")->required();
  add->add_option("FIELD3", a->f3, "The key text")->required();
  add->callback([a, &ctx] {
    const Status rc = edit_list(a->name, [&](char* list) {
      return MR_addE2EPublicKey(a->f1.c_str(), a->f2.c_str(), a->f3.c_str(), list);
    });
    ctx.exit_code = report(rc, a->name);
  });

  auto* remove =
      family->add_subcommand("remove", "Remove the key of FIELD1 and FIELD2 from the list NAME");
  remove->add_option("NAME", a->name, "Store entry holding the list")->required();
  remove->add_option("FIELD1", a->f1, "First key field")->required();
  remove->add_option("FIELD2", a->f2, "Second key field")->required();
  remove->callback([a, &ctx] {
    const Status rc = edit_list(a->name, [&](char* list) {
      return MR_removeE2EPublicKey(a->f1.c_str(), a->f2.c_str(), list);
    });
    ctx.exit_code = report(rc, a->name);
  });

  auto* list = family->add_subcommand("list", "Print the list NAME: FIELD1<tab>FIELD2<tab>FIELD3");
  list->add_option("NAME", a->name, "Store entry holding the list")->required();
  add_json_flag(list, a->json);
  list->callback([a, &ctx] {
    const bool as_json = a->json;
    const int rc =
        list_elements(a->name, MR_queryE2EPublicKeyNo, as_json,
                      [as_json](unsigned short i, const char* l, auto& out) {
                        TextBuffer f1{}, f2{}, f3{};
                        const int r = MR_queryE2EPublicKey(i, f1.data(), f2.data(), f3.data(), l);
                        if (r != 0) return r;
                        out += three_fields(as_json, {"field1", "field2", "field3"}, f1, f2, f3);
                        return 0;
                      });
    ctx.exit_code = report(rc, a->name);
  });
}

void add_product_commands(CLI::App& app, Context& ctx) {
  auto* family =
      app.add_subcommand("product", "Edit the product information list (\"ProductInfo\")");
  family->require_subcommand(1);
  auto a = std::make_shared<Args>();

  auto* add = family->add_subcommand("add", "Add or replace the record of PRODUCT");
  add->add_option("PRODUCT", a->f1, "Product name")->required();
  add->add_option("FIELD2", a->f2, "Second field of the record")->required();
  add->add_option("FIELD3", a->f3, "Third field of the record")->required();
  add->callback([a, &ctx] {
    const Status rc = edit_list(kProductInfo, [&](char* list) {
      return CM_addProductInfo(a->f1.c_str(), a->f2.c_str(), a->f3.c_str(), list);
    });
    ctx.exit_code = report(rc, kProductInfo);
  });

  auto* remove = family->add_subcommand("remove", "Remove the record of PRODUCT");
  remove->add_option("PRODUCT", a->f1, "Product name")->required();
  remove->callback([a, &ctx] {
    const Status rc = edit_list(
        kProductInfo, [&](char* list) { return CM_removeProductInfo(a->f1.c_str(), list); });
    ctx.exit_code = report(rc, kProductInfo);
  });

  auto* list = family->add_subcommand("list", "Print the products: NAME<tab>FIELD2<tab>FIELD3");
  add_json_flag(list, a->json);
  list->callback([a, &ctx] {
    const bool as_json = a->json;
    const int rc =
        list_elements(kProductInfo, CM_queryProductNo, as_json,
                      [as_json](unsigned short i, const char* l, auto& out) {
                        TextBuffer f1{}, f2{}, f3{};
                        const int r = CM_queryProduct(i, f1.data(), f2.data(), f3.data(), l);
                        if (r != 0) return r;
                        out += three_fields(as_json, {"name", "field2", "field3"}, f1, f2, f3);
                        return 0;
                      });
    ctx.exit_code = report(rc, kProductInfo);
  });
}

}  // namespace

void add_codec_commands(CLI::App& app, Context& ctx) {
  if (ctx.wants("addr")) add_addr_commands(app, ctx);
  if (ctx.wants("proxy")) add_proxy_commands(app, ctx);
  if (ctx.wants("outproxy")) add_outproxy_commands(app, ctx);
  if (ctx.wants("pubkey")) add_public_key_commands(app, ctx);
  if (ctx.wants("product")) add_product_commands(app, ctx);
}

}  // namespace qor::cli
