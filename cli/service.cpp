// The reference infrastructure service. Each round it looks at "AddProduct"
// and then "RemoveProduct"; a non-empty value is a request. It is decided
// (by the hook, or accepted), then answered and taken off in one change
// under the store's lock: the answer goes into the result key ("OK", or
// "refused: " and a reason) and the request key is cleared only if it still
// holds the request answered, so a request written meanwhile by another
// product stays in the key for the next round and is never lost. Until the
// answer is there the request stays, and products that wait their turn see
// the exchange busy: no product writes its request, and so resets the result
// key, between a request's being taken and its answer.
// Between rounds it takes up a reload: the settings read again replace its
// own only when it can serve with them.
#include "cli/service.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/c_api.h"
#include "core/status.h"
#include "install/store_read.h"
#include "platform/env.h"
#include "platform/process.h"
#include "store/store.h"

namespace qor::cli {
namespace {

struct Kind {
  const char* request;
  const char* result;
};
constexpr Kind kKinds[] = {{"AddProduct", "AddProductResult"},
                           {"RemoveProduct", "RemoveProductResult"}};

// The product reads the answer into 1024 bytes: at most 1023 characters.
constexpr std::size_t kAnswerLimit = 1023;
constexpr std::string_view kRefused = "refused: ";

// The service sleeps in short steps so that a stop is noticed at once.
constexpr std::chrono::milliseconds kStep{20};

// A failed answer write is tried again for about as long as the product
// waits, and a few times even when the service is asked to stop.
constexpr int kAnswerAttempts = 120;
constexpr int kAnswerAttemptsWhenStopping = 3;

std::string quoted(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q.append(1, '"').append(s).append(1, '"');
  return q;
}

// The hook's words as a store value can hold them and a get gives them back
// unchanged: every control character (CR among them, which the store refuses)
// becomes "?".
std::string storable(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') c = '?';
  return text;
}

std::string status(Status s) {
  return std::string(status_name(s)) + " (" + std::to_string(s.value()) + ")";
}

std::string describe(const ServeSettings& s) {
  return "looking at the store every " + std::to_string(s.interval.count()) + " ms" +
         (s.hook.empty() ? std::string(", every request answered OK") : ", hook " + s.hook);
}

class Service {
 public:
  explicit Service(const ServeOptions& o) : o_(o), s_(o.settings) {}

  [[nodiscard]] int run() {
    if (const std::string problem = settings_problem(s_); !problem.empty()) {
      say("cannot serve: " + problem);
      return 2;
    }
    say("serving: " + describe(s_));
    tell("READY=1\nSTATUS=serving: " + describe(s_));
    while (!stopped()) {
      if (reload_pending()) {
        reload_seen_ = false;
        reload();
      }
      for (std::size_t i = 0; i < std::size(kKinds) && !stopped(); ++i)
        look(kKinds[i], problem_[i]);
      if (!pause(s_.interval)) break;
    }
    tell("STOPPING=1");
    say("stopped");
    return 0;
  }

 private:
  void tell(const std::string& state) const {
    if (o_.notify) o_.notify(state);
  }

  // New settings take effect between rounds; settings that cannot be had or
  // served with leave the service as it was.
  void reload() {
    tell("RELOADING=1");
    std::string why;
    std::optional<ServeSettings> next =
        o_.reread ? o_.reread(why) : std::optional<ServeSettings>(s_);
    if (next) why = settings_problem(*next);
    if (!next || !why.empty()) {
      say("reload refused, serving as before: " + why);
    } else {
      s_ = std::move(*next);
      say("reloaded: " + describe(s_));
    }
    tell("READY=1\nSTATUS=serving: " + describe(s_));
  }

  [[nodiscard]] bool stopped() const { return o_.stop && o_.stop(); }

  // A reload asked for ends a pause early; it is taken up by the next round.
  [[nodiscard]] bool reload_pending() const {
    if (!reload_seen_ && o_.reload_requested) reload_seen_ = o_.reload_requested();
    return reload_seen_;
  }

  void say(const std::string& line) const {
    if (o_.log) o_.log(line);
  }

  // Sleeps for `d`, or less when a reload is asked for (if `wake_for_reload`);
  // false when a stop came meanwhile.
  [[nodiscard]] bool pause(std::chrono::milliseconds d, bool wake_for_reload = true) const {
    for (auto left = d; left.count() > 0; left -= kStep) {
      if (stopped()) return false;
      if (wake_for_reload && reload_pending()) return true;
      env::sleep_for(std::min(left, kStep));
    }
    return !stopped();
  }

  // Logs a problem once, not every round, and its end.
  void note(std::string& last, const std::string& problem) const {
    if (problem == last) return;
    if (!problem.empty())
      say(problem);
    else if (!last.empty())
      say("store readable again");
    last = problem;
  }

  void look(const Kind& kind, std::string& problem) {
    const install::StoreRead<kAnswerLimit + 2> request(kind.request);  // any store value fits
    if (request.code == Code::no_entry || (request.ok() && request.empty())) {
      note(problem, {});
      return;
    }
    if (!request.ok()) {
      note(problem, std::string("cannot read ") + kind.request + ": " + status(request.code));
      return;
    }
    note(problem, {});
    const std::string product = request.text;
    say(std::string(kind.request) + " " + quoted(product) + ": taken up");
    answer(kind, product, decide(kind, product));
  }

  [[nodiscard]] std::string decide(const Kind& kind, const std::string& product) const {
    if (s_.hook.empty()) return "OK";
    const env::proc::HookRun run =
        env::proc::run_hook({s_.hook, product}, {std::string("QOR_REQUEST=") + kind.request},
                            s_.hook_limit, o_.stop, kAnswerLimit - kRefused.size());
    const std::string refused = std::string(kRefused);
    switch (run.end) {
      case env::proc::HookRun::End::exited:
        if (run.exit_code == 0) return "OK";
        say("hook exited with " + std::to_string(run.exit_code) + " for " + quoted(product));
        return refused + storable(run.first_line);
      case env::proc::HookRun::End::signalled:
        say("hook killed by a signal for " + quoted(product));
        return refused + storable(run.first_line);
      case env::proc::HookRun::End::not_started:
        say("hook " + s_.hook + " cannot be run");
        return refused + "the hook cannot be run";
      case env::proc::HookRun::End::timed_out:
        say("hook ran out of time for " + quoted(product));
        return refused + "the hook did not finish in time";
      case env::proc::HookRun::End::stopped:
        break;
    }
    return refused + "service stopping";
  }

  // Writes the answer and clears the request key if it still holds
  // `product`, in one change; Code::ok or the store's codes.
  [[nodiscard]] static Status answered(const Kind& kind, const std::string& product,
                                       const std::string& text) {
    return guarded(Code::set_failed, [&] {
      return store::update_many(
          {kind.request, kind.result},
          [&](const std::vector<std::optional<std::string>>& current,
              std::vector<std::pair<std::string, std::string>>& sets, Status& code) {
            code = Code::ok;
            sets = {{kind.result, text}};
            if (current[0] && *current[0] == product) sets.emplace_back(kind.request, "");
            return store::Update::write;
          });
    });
  }

  void answer(const Kind& kind, const std::string& product, const std::string& text) const {
    for (int attempt = 1;; ++attempt) {
      const Status rc = answered(kind, product, text);
      if (rc.is_ok()) {
        say(std::string(kind.result) + " for " + quoted(product) + ": " + quoted(text));
        return;
      }
      say(std::string("cannot write ") + kind.result + " for " + quoted(product) + ": " +
          status(rc));
      if (attempt == kAnswerAttempts || (stopped() && attempt >= kAnswerAttemptsWhenStopping)) {
        say(std::string("gave up answering ") + kind.request + " " + quoted(product));
        return;
      }
      if (!pause(s_.interval, false)) env::sleep_for(5 * kStep);  // stopping: a short wait only
    }
  }

  const ServeOptions& o_;
  ServeSettings s_;
  mutable bool reload_seen_ = false;  // a reload asked for, not yet taken up
  std::string problem_[std::size(kKinds)];
};

}  // namespace

std::string settings_problem(const ServeSettings& s) {
  if (s.hook.empty())
    return s.accept_all ? std::string()
                        : "no hook: give --hook PATH, or --accept-all to answer every request OK";
  if (s.accept_all) return "--hook and --accept-all exclude each other";
  if (const std::string why = env::proc::hook_problem(s.hook); !why.empty())
    return "hook " + s.hook + ": " + why;
  return {};
}

int serve(const ServeOptions& options) { return Service(options).run(); }

}  // namespace qor::cli
