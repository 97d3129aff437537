// The reference infrastructure service. Each round it looks at "AddProduct"
// and then "RemoveProduct"; a non-empty value is a request. The request is
// taken up by clearing the key only if it still holds the value read and
// the result key holds no answer still to be read by the product that asked
// before (one read-modify-write under the store's lock), so a request
// written meanwhile by another product stays in the key for a later round
// and never costs another product its answer.
// The answer goes into the result key: "OK", or "refused: " and a reason.
// Between rounds it takes up a reload: the settings read again replace its
// own only when it can serve with them.
#include "cli/service.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "QOR_api.h"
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

// An answer the product before has not reset holds the next request back
// for this long (a product reads its answer within a poll of 1 s; a refused
// one never resets it), then it counts as read.
constexpr std::chrono::milliseconds kAnswerLeftFor{2500};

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
        look(kKinds[i], problem_[i], unread_[i]);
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

  // An answer not yet reset, first found at `since`.
  struct Unread {
    std::string text;
    std::chrono::steady_clock::time_point since;
  };

  // Whether the answer `text` left in a result key counts as read: it has
  // been found there, unchanged, for kAnswerLeftFor.
  [[nodiscard]] static bool read_by_now(std::optional<Unread>& waiting, const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    if (!waiting || waiting->text != text) waiting = Unread{text, now};
    return now - waiting->since >= kAnswerLeftFor;
  }

  void look(const Kind& kind, std::string& problem, std::optional<Unread>& waiting) {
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
    bool taken = false;
    const Status rc = store::update_many(
        {kind.request, kind.result},
        [&](const std::vector<std::optional<std::string>>& current,
            std::vector<std::pair<std::string, std::string>>& sets, Status& code) {
          code = Code::ok;
          if (!current[0] || *current[0] != product) return store::Update::keep;
          if (current[1] && !current[1]->empty() && !read_by_now(waiting, *current[1]))
            return store::Update::keep;
          sets = {{kind.request, ""}};
          taken = true;
          return store::Update::write;
        });
    if (!rc.is_ok()) {
      say(std::string("cannot take up ") + kind.request + " " + quoted(product) + ": " +
          status(rc));
      return;
    }
    // Changed meanwhile (the new value is seen next round), or held back by
    // an answer still to be read.
    if (!taken) return;
    waiting.reset();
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

  void answer(const Kind& kind, const std::string& product, const std::string& text) const {
    for (int attempt = 1;; ++attempt) {
      const int rc = QOR_setCfgData(kind.result, text.c_str());
      if (rc == 0) {
        say(std::string(kind.result) + " for " + quoted(product) + ": " + quoted(text));
        return;
      }
      say(std::string("cannot write ") + kind.result + " for " + quoted(product) + ": " +
          status(Status::from_code(rc)));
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
  std::optional<Unread> unread_[std::size(kKinds)];  // an answer holding a request back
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
