// The start and stop handshake, product side. The product's record goes into
// (or out of) the product information list in one read-modify-write of the
// store under a single hold of its lock; the result key's reset and the
// request are written together in another, and only when no request is
// pending and no answer waits for the product that asked before. Products
// that start (or stop) at the same moment so take turns, and none loses its
// record, its request or its answer. No lock is held between those steps.
// Each failing store call is mapped to the handshake's own result (the
// store's codes are not passed through) and logged under this module's
// source name.
#include "install/handshake.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "CM_api.h"
#include "QOR_api.h"
#include "core/c_api.h"
#include "core/errlog.h"
#include "install/store_read.h"
#include "platform/env.h"
#include "store/store.h"

namespace qor::install {
namespace {

// Every key is read into a working buffer of 1024 bytes.
constexpr std::size_t kValueBuffer = 1024;
using Read = StoreRead<kValueBuffer>;

// The list buffer holds 1023 characters and its terminator.
constexpr std::size_t kListLimit = kValueBuffer - 1;

constexpr const char* kVersionKey = "QORVersion";
constexpr const char* kListKey = "ProductInfo";

// A service at work answers a request within a round or two (and the time
// it takes to decide), so another product's request that stays as it is for
// this many polls, and at least kStuckAtLeast, has no service taking it up:
// the call waiting for its turn is refused.
constexpr int kStuckPolls = 5;
constexpr std::chrono::milliseconds kStuckAtLeast{3000};
// An answer in the result key is for the product that asked before; it is
// left for that product (which polls as often, and resets an "OK" once it
// has read it) until the store has stayed unchanged for this many polls, and
// at least kUnreadAtLeast, then taken as read. Answers look alike ("OK"),
// so only a store at rest shows that nobody is at work on the exchange.
constexpr int kUnreadPolls = 5;
constexpr std::chrono::milliseconds kUnreadAtLeast{1000};

// Poll settings; changed only by the test seam.
std::atomic<long long> g_poll_ms{kPollInterval.count()};
std::atomic<int> g_polls{kPollCount};

// The keys and messages of one of the two exchanges.
struct Exchange {
  const char* request;
  const char* result;
  const char* pending;  // logged when another request is pending
  const char* refused;  // logged when the service refuses
  const char* timeout;  // logged when no answer came in time
};

constexpr Exchange kStart{"AddProduct", "AddProductResult", "Another product is starting!",
                          "Product start failed!", "Start porduct timeout expired"};
constexpr Exchange kStop{"RemoveProduct", "RemoveProductResult", "Another product is removing!",
                         "Product stop failed!", "Stop porduct timeout expired"};

[[nodiscard]] Outcome fail(Status code) { return Outcome{code, {}}; }

// The infrastructure is installed when "QORVersion" can be read.
[[nodiscard]] Status check_installed() noexcept {
  const Read version(kVersionKey);
  if (version.code == Code::no_store) {
    QOR_LOG(log::kL2, "No QOR was installed", nullptr);
    return Code::not_installed;
  }
  if (!version.ok()) {
    QOR_LOG(log::kL2, "Can't read QOR version info from QOR cfg", nullptr);
    return Code::failed;
  }
  return Code::ok;
}

// A set of the plain store; out of memory fails it as it fails QOR_setCfgData.
[[nodiscard]] bool stored(const char* name, const char* value) noexcept {
  return guarded(Code::set_failed, [&] { return store::set(name, value); }).is_ok();
}

// What one look at an exchange's keys found: the exchange free for this
// product, a request pending (another product's), an answer not yet taken as
// read, or a failed store call.
struct Look {
  enum class Is { free, pending, unread, failed } is = Is::free;
  std::string text;  // the pending request or the unread answer
};

// Looks at the request key; with `write`, at the result key too, and when
// the exchange is free resets the result key and writes the request in the
// same locked change. `read` is an answer taken as read, which the reset may
// overwrite. Without `write`, a failed read of the request key counts as no
// request pending.
[[nodiscard]] Look look(const Exchange& ex, const char* product, bool write,
                        const std::optional<std::string>& read) {
  // A read first, which waits for no writer's turn: the waiting products'
  // looks keep the lock free for the product and the service they wait for.
  const Read pending(ex.request);
  if (pending.ok() && !pending.empty()) return {Look::Is::pending, pending.text};
  if (!write) return {};
  const Read answer(ex.result);
  if (answer.ok() && !answer.empty() && answer.text != read) return {Look::Is::unread, answer.text};
  Look out;
  const Status s =
      store::update_many({ex.request, ex.result},
                         [&](const std::vector<std::optional<std::string>>& current,
                             std::vector<std::pair<std::string, std::string>>& sets, Status& code) {
                           code = Code::ok;
                           const std::optional<std::string>& request = current[0];
                           const std::optional<std::string>& result = current[1];
                           if (request && !request->empty()) {
                             out = {Look::Is::pending, *request};
                             return store::Update::keep;
                           }
                           if (result && !result->empty() && result != read) {
                             out = {Look::Is::unread, *result};
                             return store::Update::keep;
                           }
                           sets = {{ex.result, ""}, {ex.request, product}};
                           return store::Update::write;
                         });
  if (!s.is_ok()) out = {Look::Is::failed, {}};
  return out;
}

// Waits, poll by poll, until the exchange is this product's: no request
// pending and, with `write`, no answer left for the product before; with
// `write` the request is then written (look()). A pending request that stays
// as it is for the stuck bound, or any for as many polls as an answer is
// waited for, refuses the call with the exchange's message.
[[nodiscard]] Status take_turn(const Exchange& ex, const char* product, bool write) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds interval{g_poll_ms.load()};
  const int limit = g_polls.load();
  const auto stuck = std::max<std::chrono::milliseconds>(kStuckPolls * interval, kStuckAtLeast);
  const auto unread = std::max<std::chrono::milliseconds>(kUnreadPolls * interval, kUnreadAtLeast);
  Look last;
  Clock::time_point since;          // when `last` was first found
  Clock::time_point quiet;          // since when the store has not changed, at the latest `since`
  env::FileStamp store;             // the store as `last` was found in it
  std::optional<std::string> read;  // an answer the next look may take as read
  for (int poll = 0;; ++poll) {
    const Look now = look(ex, product, write, read);
    read.reset();
    if (now.is == Look::Is::free) return Code::ok;
    if (now.is == Look::Is::failed) {
      QOR_LOG(log::kL2, "QOR_setCfgData() failed!", ex.request);
      return Code::failed;
    }
    env::FileStamp stamp;
    if (!store::plain_store_stamp(stamp)) stamp = {};
    const auto at = Clock::now();
    if (poll == 0 || now.is != last.is || now.text != last.text) since = quiet = at;
    if (stamp != store) quiet = at;
    last = now;
    store = stamp;
    if (now.is == Look::Is::unread) {
      if (at - quiet >= unread || poll >= limit) {
        read = now.text;
        continue;  // the next look may reset it
      }
    } else if (at - since >= stuck || poll >= limit) {
      QOR_LOG(log::kL2, ex.pending, now.text.c_str());
      return Code::failed;
    }
    env::sleep_for(interval);
  }
}

// How a change of the list ended.
enum class ListChange { changed, unreadable, refused, not_written };

// Changes the product information list in one read-modify-write: `edit`
// gets the list (empty when there is none and `absent_is_empty`) and changes
// it, or returns false to refuse. A list longer than the list buffer is
// unreadable, as a get into that buffer finds it.
template <class Edit>
[[nodiscard]] ListChange edit_list(bool absent_is_empty, Edit&& edit) {
  ListChange how = ListChange::not_written;
  const Status s =
      store::update(kListKey, [&](const std::string* current, std::string& next, Status& code) {
        code = Code::failed;
        if ((current == nullptr && !absent_is_empty) ||
            (current != nullptr && current->size() > kListLimit)) {
          how = ListChange::unreadable;
          return store::Update::keep;
        }
        next = current != nullptr ? *current : std::string();
        if (!edit(next)) {
          how = ListChange::refused;
          return store::Update::keep;
        }
        how = ListChange::changed;
        return store::Update::write;
      });
  if (how == ListChange::changed && !s.is_ok()) return ListChange::not_written;
  return how;
}

// edit_list(), with a failure logged as the product's call logs it:
// `refusal` (with the product's name) for a record the list refused; an
// unreadable or refused list gives `list_failure`, a list not written
// Code::failed. Code::ok once the list is changed.
template <class Edit>
[[nodiscard]] Code change_list(bool absent_is_empty, const char* refusal, const char* product,
                               Code list_failure, Edit&& edit) {
  switch (edit_list(absent_is_empty, std::forward<Edit>(edit))) {
    case ListChange::changed:
      return Code::ok;
    case ListChange::unreadable:
      QOR_LOG(log::kL2, "QOR_getCfgData() failed!", kListKey);
      return list_failure;
    case ListChange::refused:
      QOR_LOG(log::kL2, refusal, product);
      return list_failure;
    case ListChange::not_written:
      break;
  }
  QOR_LOG(log::kL2, "QOR_setCfgData() failed!", kListKey);
  return Code::failed;
}

// Waits for the service's answer to the request just written.
[[nodiscard]] Outcome wait_for_answer(const Exchange& ex, const char* product,
                                      const PollObserver& observer) {
  const std::chrono::milliseconds interval{g_poll_ms.load()};
  const int polls = g_polls.load();
  for (int poll = 1; poll <= polls; ++poll) {
    env::sleep_for(interval);
    if (observer) observer(poll, polls);
    const Read answer(ex.result);
    if (answer.code == Code::no_entry) continue;
    if (!answer.ok()) {
      QOR_LOG(log::kL2, "QOR_getCfgData() failed!", ex.result);
      return fail(Code::failed);
    }
    if (answer.empty()) continue;
    if (std::strcmp(answer.text, "OK") != 0) {
      QOR_LOG(log::kL2, ex.refused, product);
      return Outcome{Code::failed, answer.text};
    }
    if (!stored(ex.result, "")) QOR_LOG(log::kL2, "Reset failed!", ex.result);
    return Outcome{Code::ok, answer.text};
  }
  QOR_LOG(log::kL2, ex.timeout, product);
  return fail(Code::timeout);
}

// An empty product key could never be seen as a request (an empty request
// key means none is pending), so it is refused with the null ones.
[[nodiscard]] bool missing(const char* s) noexcept { return s == nullptr; }
[[nodiscard]] bool missing_key(const char* s) noexcept { return s == nullptr || *s == '\0'; }

// The list with the product's record added (or put in its place), or false
// when the result would not fit the list buffer.
[[nodiscard]] bool add_record(std::string& list, const char* product, const char* middle_field,
                              const char* last_field) {
  // The add works on a scratch buffer with room for the longest list and the
  // longest record, so that an over-long result is refused here rather than
  // written past the list buffer.
  const std::size_t record =
      1 + std::strlen(product) + 4 + std::strlen(middle_field) + 4 + std::strlen(last_field);
  if (record >= kValueBuffer) return false;
  std::vector<char> scratch(2 * kValueBuffer, '\0');
  std::memcpy(scratch.data(), list.data(), list.size());
  if (CM_addProductInfo(product, middle_field, last_field, scratch.data()) != 0) return false;
  const std::size_t n = std::strlen(scratch.data());
  if (n > kListLimit) return false;
  list.assign(scratch.data(), n);
  return true;
}

[[nodiscard]] bool remove_record(std::string& list, const char* product) {
  std::vector<char> scratch(list.begin(), list.end());
  scratch.push_back('\0');
  if (CM_removeProductInfo(product, scratch.data()) != 0) return false;
  list = scratch.data();
  return true;
}

}  // namespace

Outcome start_product(const char* product, const char* last_field, const char* middle_field,
                      const PollObserver& observer) {
  if (missing_key(product) || missing(last_field) || missing(middle_field)) {
    QOR_LOG(log::kL2, "Illegal parameters", nullptr);
    return fail(Code::illegal_parameters);
  }
  if (Status s = check_installed(); !s.is_ok()) return fail(s);
  if (!take_turn(kStart, product, false).is_ok()) return fail(Code::failed);
  if (const Code c = change_list(
          true, "CM_addProductInfo!", product, Code::failed,
          [&](std::string& list) { return add_record(list, product, middle_field, last_field); });
      c != Code::ok)
    return fail(c);
  if (!take_turn(kStart, product, true).is_ok()) return fail(Code::failed);
  return wait_for_answer(kStart, product, observer);
}

Outcome stop_product(const char* product, const PollObserver& observer) {
  if (missing_key(product)) {
    QOR_LOG(log::kL2, "Illegal parameters", nullptr);
    return fail(Code::illegal_parameters);
  }
  if (Status s = check_installed(); !s.is_ok()) return fail(s);
  if (!take_turn(kStop, product, false).is_ok()) return fail(Code::failed);
  if (const Code c = change_list(false, "CM_removeProductInfo!", product, Code::product_info,
                                 [&](std::string& list) { return remove_record(list, product); });
      c != Code::ok)
    return fail(c);
  if (!take_turn(kStop, product, true).is_ok()) return fail(Code::failed);
  return wait_for_answer(kStop, product, observer);
}

namespace testing {
void set_polling(std::chrono::milliseconds interval, int polls) noexcept {
  g_poll_ms = interval.count();
  g_polls = polls;
}
void reset_polling() noexcept { set_polling(kPollInterval, kPollCount); }
}  // namespace testing

}  // namespace qor::install

extern "C" QOR_API int QOR_startProduct(const char* product, const char* lastField,
                                        const char* middleField) {
  return qor::c_call(qor::Code::failed, [&] {
    return qor::install::start_product(product, lastField, middleField).code;
  });
}

extern "C" QOR_API int QOR_stopProduct(const char* product) {
  return qor::c_call(qor::Code::failed, [&] { return qor::install::stop_product(product).code; });
}
