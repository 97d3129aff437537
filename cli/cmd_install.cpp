// qorcfg commands of the installation and product-lifecycle family: the
// product registration list, version and disk checks, the installer response
// file and install status, the start/stop handshake (and `serve`, the
// infrastructure service's side of it), and database table creation.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CM_api.h"
#include "DM_api.h"
#include "QOR_api.h"
#include "cli/common.h"
#include "cli/service.h"
#include "install/handshake.h"
#include "install/response.h"
#include "platform/console.h"
#include "platform/process.h"

namespace qor::cli {
namespace {

// The options of `serve` as the command line (or its options file) gives
// them.
struct ServeArgs {
  long long interval_ms = 500;
  std::string hook;
  long long hook_seconds = 100;
  bool accept_all = false;
};

// What the commands of this family read from the command line; owned by the
// commands' callbacks.
struct Args {
  std::string product;
  std::string last;
  std::string middle;
  std::string version;
  std::string build;
  std::string path;
  bool use_default = false;
  std::string file;
  bool reset = false;
  bool json = false;
  std::string server;
  std::string database;
  std::string extra;
  std::string driver;
  ServeArgs serve;
  std::string options_file;
};
using ArgsPtr = std::shared_ptr<Args>;

// Whether the registration list names `product`; a list that cannot be read
// is not known to leave it out, a missing list names nothing.
bool is_registered(const std::string& product) {
  char list[1025] = {};
  unsigned short len = 1024;
  const int rc = QOR_getCfgData("ProductRegistered", list, &len);
  if (rc == QOR_ERR_NO_ENTRY) return false;
  if (rc != 0) return true;
  std::string_view rest = list;
  for (auto semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
    if (rest.substr(0, semi) == product) return true;
    rest.remove_prefix(semi + 1);
  }
  return false;
}

void add_registration(CLI::App& app, Context& ctx, const ArgsPtr& a) {
  if (ctx.wants("register")) {
    auto* reg = app.add_subcommand("register", "Add a product to the registration list");
    reg->add_option("PRODUCT", a->product, "Product name")->required();
    reg->callback([&ctx, a] {
      // The list is "A;B;": a name holding ";" would come back as two.
      if (a->product.find(';') != std::string::npos) {
        ctx.exit_code = fail(kUsage, "register: a product name cannot hold \";\"");
        return;
      }
      ctx.exit_code = report(QOR_CfgRegister(a->product.c_str()), "register");
    });
  }

  if (ctx.wants("unregister")) {
    auto* unreg = app.add_subcommand("unregister", "Remove a product from the registration list");
    unreg->add_option("PRODUCT", a->product, "Product name")->required();
    unreg->callback([&ctx, a] {
      const int rc = QOR_CfgUnregister(a->product.c_str());
      ctx.exit_code = report(rc, "unregister");
      if (rc == QOR_ERR_UNREGISTER && !is_registered(a->product)) ctx.exit_code = kAbsent;
    });
  }

  if (ctx.wants("products")) {
    auto* products =
        app.add_subcommand("products", "Print the number of registered products, then their names");
    products->add_flag("--json", a->json, "Print {\"count\": N, \"products\": [...]}");
    products->callback([&ctx, a] {
      // One read for the count and the names, so that they agree; the
      // count is QOR_CfgProductNo's (the number of ";").
      char list[1025] = {};
      unsigned short len = 1024;
      std::vector<std::string_view> names;
      const int rc = QOR_getCfgData("ProductRegistered", list, &len);
      if (rc != 0 && rc != QOR_ERR_NO_ENTRY) {
        ctx.exit_code = report(rc, "products");
        return;
      }
      std::string_view rest = rc == 0 ? std::string_view(list) : std::string_view();
      for (auto semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
        names.push_back(rest.substr(0, semi));
        rest.remove_prefix(semi + 1);
      }
      if (a->json) {
        std::string out = "{\"count\": " + std::to_string(names.size()) + ", \"products\": [";
        for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + json(names[i]);
        std::cout << out << "]}\n";
      } else {
        std::cout << names.size() << "\n";
        for (std::string_view n : names) std::cout << n << "\n";
      }
      ctx.exit_code = 0;
    });
  }
}

void add_checks(CLI::App& app, Context& ctx, const ArgsPtr& a) {
  if (ctx.wants("version")) {
    auto* version =
        app.add_subcommand("version", "Show the installed infrastructure version and build");
    version->add_flag("--json", a->json, "Print {\"QORVersion\": ..., \"BuildNo\": ...}");
    version->callback([&ctx, a] {
      char version[1025] = {};
      char build[1025] = {};
      unsigned short vlen = 1024;
      unsigned short blen = 1024;
      const int rc = QOR_GetCurrentQORVersion(version, &vlen, build, &blen);
      if (rc == 0 && a->json)
        std::cout << "{\"QORVersion\": " << json(version) << ", \"BuildNo\": " << json(build)
                  << "}\n";
      else if (rc == 0)
        std::cout << "QORVersion: " << version << "\nBuildNo: " << build << "\n";
      ctx.exit_code = report(rc, "version");
    });
  }

  if (ctx.wants("check-version")) {
    auto* check = app.add_subcommand(
        "check-version",
        "Exit 0 when the installed version and build are at least VERSION BUILD, 8 when older");
    check->add_option("VERSION", a->version, "Required version (a decimal number)")->required();
    check->add_option("BUILD", a->build, "Required build number")->required();
    check->callback([&ctx, a] {
      const int rc = QOR_CheckQORVersion(a->version.c_str(), a->build.c_str());
      if (rc == 2) {
        std::cout << "the installed version is the same or newer\n";
        ctx.exit_code = kOk;
      } else if (rc == 1) {
        std::cout << "the installed version is older\n";
        ctx.exit_code = kNo;
      } else if (rc == 0) {
        ctx.exit_code = fail(kAbsent, "check-version: the installed version cannot be read");
      } else {
        ctx.exit_code = report(rc, "check-version");
      }
    });
  }

  if (ctx.wants("check-disk")) {
    auto* disk = app.add_subcommand(
        "check-disk", "Check for 30 MiB free on the volume of a path (exit 8 with less)");
    auto* path_opt = disk->add_option("PATH", a->path, "Absolute path (it need not exist yet)");
    auto* default_opt =
        disk->add_flag("--default", a->use_default, "Check the default target directory instead");
    path_opt->excludes(default_opt);
    disk->callback([&ctx, a, path_opt] {
      if (!a->use_default && path_opt->count() == 0) {
        ctx.exit_code = fail(kUsage, "check-disk: give a PATH or --default");
        return;
      }
      const int rc =
          a->use_default ? QOR_CheckDefaultTargetDiskSpace() : QOR_CheckDiskSpace(a->path.c_str());
      if (rc == 0) std::cout << "enough free space\n";
      ctx.exit_code = report(rc, "check-disk");
    });
  }
}

void add_setup(CLI::App& app, Context& ctx, const ArgsPtr& a) {
  if (ctx.wants("response-file")) {
    auto* resp = app.add_subcommand("response-file", "Write the installer's silent response file");
    resp->add_option("FILE", a->file,
                     "File to write (an existing one is replaced), or - for standard output")
        ->required();
    resp->callback([&ctx, a] {
      if (a->file == "-") {
        std::cout << install::response_text();
        return;
      }
      ctx.exit_code = report(QOR_CreateResponseFile(a->file.c_str()), "response-file");
    });
  }

  if (ctx.wants("install-result")) {
    auto* result =
        app.add_subcommand("install-result", "Print the recorded install status, or reset it");
    result->add_flag("--reset", a->reset, "Set the install status to 0");
    result->callback([&ctx, a] {
      if (a->reset) {
        ctx.exit_code = report(QOR_ResetInstallResult(), "install-result --reset");
        return;
      }
      std::cout << QOR_GetInstallResult() << "\n";
      ctx.exit_code = 0;
    });
  }

  if (ctx.wants("create-tables")) {
    auto* tables = app.add_subcommand(
        "create-tables",
        "Run ./CreateTable.bat SERVER DATABASE PRODUCT EXTRA, then print the connection string");
    tables->add_option("PRODUCT", a->product, "Product name")->required();
    tables->add_option("SERVER", a->server, "Database server")->required();
    tables->add_option("DATABASE", a->database, "Database name")->required();
    auto* extra_opt = tables->add_option(
        "--extra", a->extra,
        "Last text of the command line (its words are the command file's further arguments)");
    auto* driver_opt =
        tables->add_option("--driver", a->driver, "ODBC driver (default SQL Server)");
    tables->callback([&ctx, a, extra_opt, driver_opt] {
      char connection[4096] = {};
      int len = static_cast<int>(sizeof connection);
      const int rc = DM_CreateSQLTable(
          a->product.c_str(), extra_opt->count() != 0 ? a->extra.c_str() : nullptr,
          a->server.c_str(), a->database.c_str(),
          driver_opt->count() != 0 ? a->driver.c_str() : nullptr, connection, &len);
      if (rc == 0) std::cout << connection << "\n";
      ctx.exit_code = report(rc, "create-tables");
    });
  }
}

// On a terminal, shows the wait for the service's answer on one line:
// elapsed seconds of the 120, ended by the answer.
class WaitDisplay {
 public:
  explicit WaitDisplay(std::string what) : what_(std::move(what)) {}

  [[nodiscard]] install::PollObserver observer() {
    if (!env::console::is_terminal(env::console::Stream::error)) return {};
    return [this](int /*poll*/, int polls) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::steady_clock::now() - begin_);
      const auto total =
          std::chrono::duration_cast<std::chrono::seconds>(polls * install::kPollInterval);
      std::fprintf(stderr, "\r%s: waiting for the infrastructure service, %lld s of %lld",
                   what_.c_str(), static_cast<long long>(elapsed.count()),
                   static_cast<long long>(total.count()));
      std::fflush(stderr);
      shown_ = true;
    };
  }

  // Ends the progress line with the answer (or what came instead).
  void finish(const install::Outcome& r) const {
    if (!shown_) return;
    const char* end = !r.answer.empty()         ? r.answer.c_str()
                      : r.code == Code::timeout ? "no answer"
                                                : "failed";
    std::fprintf(stderr, "\r%s: %s\033[K\n", what_.c_str(), end);
  }

 private:
  std::string what_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
};

// Whether the product information list can be read and has no record of
// `product` (a list that is not there has none).
bool not_in_product_info(const std::string& product) {
  char list[1025] = {};
  unsigned short len = 1024;
  const int rc = QOR_getCfgData("ProductInfo", list, &len);
  if (rc == QOR_ERR_NO_ENTRY) return true;
  if (rc != 0) return false;
  char second[1024] = {}, third[1024] = {};
  return CM_findProduct(product.c_str(), second, third, list) == QOR_ERR_ITEM_NOT_FOUND;
}

int handshake_result(const install::Outcome& r, const std::string& what) {
  if (r.code.is_ok()) {
    std::cout << what << ": " << r.answer << "\n";
    return 0;
  }
  if (!r.answer.empty())
    return report(r.code, what + ": the service answered \"" + r.answer + "\"", kNo);
  return report(r.code, what, kNo);
}

void add_lifecycle(CLI::App& app, Context& ctx, const ArgsPtr& a) {
  if (ctx.wants("start")) {
    auto* start = app.add_subcommand("start", "Announce a product's start and wait for the answer");
    start->add_option("PRODUCT", a->product, "Product key in the product information list")
        ->required();
    start->add_option("LAST", a->last, "Last field of the product's record")->required();
    start->add_option("MIDDLE", a->middle, "Middle field of the product's record")->required();
    start->callback([&ctx, a] {
      const std::string what = "start " + a->product;
      WaitDisplay display(what);
      const auto r = install::start_product(a->product.c_str(), a->last.c_str(), a->middle.c_str(),
                                            display.observer());
      display.finish(r);
      ctx.exit_code = handshake_result(r, what);
    });
  }

  if (ctx.wants("stop")) {
    auto* stop = app.add_subcommand("stop", "Announce a product's stop and wait for the answer");
    stop->add_option("PRODUCT", a->product, "Product key in the product information list")
        ->required();
    stop->callback([&ctx, a] {
      const std::string what = "stop " + a->product;
      WaitDisplay display(what);
      const auto r = install::stop_product(a->product.c_str(), display.observer());
      display.finish(r);
      // A product that is not in the list is absent, as for every command.
      if (r.code == Code::product_info && not_in_product_info(a->product)) {
        ctx.exit_code = fail(kAbsent, what + ": there is no record of \"" + a->product +
                                          "\" in the product information list (ProductInfo)");
        return;
      }
      ctx.exit_code = handshake_result(r, what);
    });
  }
}

// The options of `serve` that its options file may give too, on `app`.
void add_serve_options(CLI::App& app, ServeArgs& a) {
  app.add_option("--interval", a.interval_ms, "How often to look at the store, in ms")
      ->check(CLI::Range(1LL, 3600000LL))
      ->capture_default_str();
  app.add_option("--hook", a.hook,
                 "Command run per request with the product key as its argument and "
                 "QOR_REQUEST (AddProduct or RemoveProduct) in its environment; exit 0 accepts")
      ->type_name("PATH");
  app.add_flag("--accept-all", a.accept_all, "Without a hook, answer every request OK");
  app.add_option("--hook-timeout", a.hook_seconds, "Seconds a hook may run before it is killed")
      ->check(CLI::Range(1LL, 86400LL))
      ->capture_default_str();
}

[[nodiscard]] ServeSettings settings_of(const ServeArgs& a) {
  ServeSettings s;
  s.interval = std::chrono::milliseconds(a.interval_ms);
  s.hook = a.hook;
  s.accept_all = a.accept_all;
  s.hook_limit = std::chrono::seconds(a.hook_seconds);
  return s;
}

// The value of QORCFG_SERVE_OPTIONS in an options file of systemd's
// EnvironmentFile= form (NAME=VALUE lines, "#" comments, the value perhaps
// in double or single quotes; the last assignment counts); empty when the
// file assigns none.
[[nodiscard]] std::string options_in(std::string_view text) {
  constexpr std::string_view kName = "QORCFG_SERVE_OPTIONS=";
  std::string value;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (!line.starts_with(kName)) continue;
    line.remove_prefix(kName.size());
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
        line.back() == line.front())
      line = line.substr(1, line.size() - 2);
    value = line;
  }
  return value;
}

// The settings of the command line's options `base` with those of the
// options file `path` over them; nothing, with the reason in `why`, when the
// file cannot be read (`unreadable` then true) or holds an option `serve`
// refuses.
[[nodiscard]] std::optional<ServeSettings> settings_with_file(const ServeArgs& base,
                                                              const std::string& path,
                                                              std::string& why, bool& unreadable) {
  std::string text;
  unreadable = !read_input(path, text, why);
  if (unreadable) return std::nullopt;
  ServeArgs merged = base;
  CLI::App file_options("the options of " + path);
  file_options.set_help_flag();
  add_serve_options(file_options, merged);
  try {
    file_options.parse(options_in(text), false);
  } catch (const CLI::ParseError& e) {
    why = path + ": QORCFG_SERVE_OPTIONS: " + e.what();
    return std::nullopt;
  }
  return settings_of(merged);
}

void add_service(CLI::App& app, Context& ctx, const ArgsPtr& a) {
  if (ctx.wants("serve")) {
    auto* serve = app.add_subcommand(
        "serve", "Act as the infrastructure service: answer start and stop requests until SIGTERM");
    add_serve_options(*serve, a->serve);
    serve
        ->add_option("--options-file", a->options_file,
                     "Read more options from QORCFG_SERVE_OPTIONS in FILE at start and on SIGHUP")
        ->type_name("FILE");
    serve->callback([&ctx, a] {
      const env::proc::StopSignals signals;
      const env::proc::ReloadSignal reloads;  // a SIGHUP without an options file changes nothing
      ServeOptions o;
      o.settings = settings_of(a->serve);
      if (!a->options_file.empty()) {
        std::string why;
        bool unreadable = false;
        const auto settings = settings_with_file(a->serve, a->options_file, why, unreadable);
        if (!settings) {
          ctx.exit_code = fail(unreadable ? kFile : kUsage, "serve: " + why);
          return;
        }
        o.settings = *settings;
      }
      o.log = [](const std::string& line) { std::cerr << "qorcfg serve: " << line << std::endl; };
      o.stop = [] { return env::proc::stop_requested(); };
      o.reload_requested = [] { return env::proc::reload_requested(); };
      o.reread = [a](std::string& why) -> std::optional<ServeSettings> {
        if (a->options_file.empty()) {
          why = "no --options-file to read";
          return std::nullopt;
        }
        bool unreadable = false;
        return settings_with_file(a->serve, a->options_file, why, unreadable);
      };
      if (ctx.notify) o.notify = [&ctx](const std::string& state) { ctx.notify(state); };
      ctx.exit_code = cli::serve(o);
    });
  }
}

}  // namespace

void add_install_commands(CLI::App& app, Context& ctx) {
  const auto args = std::make_shared<Args>();
  add_registration(app, ctx, args);
  add_checks(app, ctx, args);
  add_setup(app, ctx, args);
  add_lifecycle(app, ctx, args);
  add_service(app, ctx, args);
}

}  // namespace qor::cli
