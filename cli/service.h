// The reference infrastructure service, the other side of the product start
// and stop handshake: it watches the store for an "AddProduct" or
// "RemoveProduct" request, takes it up (clears the request key), lets an
// optional hook command decide, and writes the answer into the result key.
// `qorcfg serve` runs it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace qor::cli {

struct ServeOptions {
  // How often the store is looked at.
  std::chrono::milliseconds interval{500};
  // Command run for every request with the product key as its one argument
  // and QOR_REQUEST ("AddProduct" or "RemoveProduct") in its environment;
  // exit 0 answers "OK", anything else "refused: " and the first line it
  // printed. Empty: every request is answered "OK".
  std::string hook;
  // A hook still running after this long is killed and the request refused,
  // so that the product hears back before its own wait of 120 s runs out.
  std::chrono::milliseconds hook_limit{100000};
  // Where the service tells what it does (one line per call, no line end).
  std::function<void(const std::string&)> log;
  // Asked between steps; true ends the service.
  std::function<bool()> stop;
};

// Serves until `stop` turns true. A request taken up is answered before the
// service ends, a stop included ("refused: service stopping" when its hook
// was cut short); only a store that cannot be written keeps the answer from
// the product. Returns 0.
[[nodiscard]] int serve(const ServeOptions& options);

}  // namespace qor::cli
