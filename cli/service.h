// The reference infrastructure service, the other side of the product start
// and stop handshake: it watches the store for an "AddProduct" or
// "RemoveProduct" request, lets a hook command decide (or, when asked to,
// accepts every request), and writes the answer into the result key as it
// clears the request key. `qorcfg serve` runs it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qor::cli {

// What the service does with a request: the options of `qorcfg serve`.
struct ServeSettings {
  // How often the store is looked at.
  std::chrono::milliseconds interval{500};
  // Command run for every request with the product key as its one argument
  // and QOR_REQUEST ("AddProduct" or "RemoveProduct") in its environment;
  // exit 0 answers "OK", anything else "refused: " and the first line it
  // printed.
  std::string hook;
  // Without a hook, every request is answered "OK" only when this says so.
  bool accept_all = false;
  // A hook still running after this long is killed and the request refused,
  // so that the product hears back before its own wait of 120 s runs out.
  std::chrono::milliseconds hook_limit{100000};
};

// Why the service cannot serve with `s`: empty when it can, else the reason
// (no hook and no accept_all, both at once, a hook that is missing or not
// executable, named with the system's reason).
[[nodiscard]] std::string settings_problem(const ServeSettings& s);

struct ServeOptions {
  ServeSettings settings;
  // Where the service tells what it does (one line per call, no line end).
  std::function<void(const std::string&)> log;
  // Asked between steps; true ends the service.
  std::function<bool()> stop;
  // Asked between rounds; true when the settings are to be read again.
  std::function<bool()> reload_requested;
  // Reads the settings again: the new ones, or nothing with the reason in
  // `why` (the service then keeps the settings it has).
  std::function<std::optional<ServeSettings>(std::string& why)> reread;
  // Tells the service manager the state: "READY=1" once serving (again, after
  // a reload), "RELOADING=1", "STOPPING=1", "STATUS=..." lines.
  std::function<void(const std::string&)> notify;
};

// Serves until `stop` turns true. The settings are checked first: settings
// it cannot serve with end it at once with the reason logged (returns 2).
// A reload whose settings cannot be had or served with is logged and changes
// nothing. A request taken up is answered before the service ends, a stop
// included ("refused: service stopping" when its hook was cut short); only
// a store that cannot be written keeps the answer from the product. Returns
// 0 after a stop.
[[nodiscard]] int serve(const ServeOptions& options);

}  // namespace qor::cli
