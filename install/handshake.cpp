// The start and stop handshake, product side. Every step is one store
// operation under the store's own lock; no lock is held across steps. Each
// failing store call is mapped to the handshake's own result (the store's
// codes are not passed through) and logged under this module's source name.
#include "install/handshake.h"

#include <atomic>
#include <cstring>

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

constexpr const char* kVersionKey = "QORVersion";
constexpr const char* kListKey = "ProductInfo";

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

// A request key that reads as a non-empty value is a pending request; a
// failed read of any kind counts as none.
[[nodiscard]] Status check_not_pending(const Exchange& ex) noexcept {
  const Read pending(ex.request);
  if (pending.ok() && !pending.empty()) {
    QOR_LOG(log::kL2, ex.pending, pending.text);
    return Code::failed;
  }
  return Code::ok;
}

// A set of the plain store; out of memory fails it as it fails QOR_setCfgData.
[[nodiscard]] bool stored(const char* name, const char* value) noexcept {
  return guarded(Code::set_failed, [&] { return store::set(name, value); }).is_ok();
}

[[nodiscard]] Status write_list(const char* list) noexcept {
  if (!stored(kListKey, list)) {
    QOR_LOG(log::kL2, "QOR_setCfgData() failed!", kListKey);
    return Code::failed;
  }
  return Code::ok;
}

// Resets the result key, writes the request and waits for the answer.
[[nodiscard]] Outcome request_and_wait(const Exchange& ex, const char* product,
                                       const PollObserver& observer) {
  if (!stored(ex.result, "")) {
    QOR_LOG(log::kL2, "Reset failed!", ex.result);
    return fail(Code::failed);
  }
  if (!stored(ex.request, product)) {
    QOR_LOG(log::kL2, "QOR_setCfgData() failed!", ex.request);
    return fail(Code::failed);
  }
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

}  // namespace

Outcome start_product(const char* product, const char* last_field, const char* middle_field,
                      const PollObserver& observer) {
  if (missing_key(product) || missing(last_field) || missing(middle_field)) {
    QOR_LOG(log::kL2, "Illegal parameters", nullptr);
    return fail(Code::illegal_parameters);
  }
  if (Status s = check_installed(); !s.is_ok()) return fail(s);
  if (!check_not_pending(kStart).is_ok()) return fail(Code::failed);

  Read list(kListKey);
  if (!list.ok() && list.code != Code::no_entry) {
    QOR_LOG(log::kL2, "QOR_getCfgData() failed!", kListKey);
    return fail(Code::failed);
  }
  if (!list.ok()) list.text[0] = '\0';

  // The add works on a scratch buffer with room for the longest list and the
  // longest record, so that an over-long result is refused here rather than
  // written past the list buffer.
  const std::size_t record =
      1 + std::strlen(product) + 4 + std::strlen(middle_field) + 4 + std::strlen(last_field);
  char scratch[2 * kValueBuffer] = {};
  std::memcpy(scratch, list.text, std::strlen(list.text));
  if (record >= kValueBuffer ||
      CM_addProductInfo(product, middle_field, last_field, scratch) != 0 ||
      std::strlen(scratch) >= kValueBuffer) {
    QOR_LOG(log::kL2, "CM_addProductInfo!", product);
    return fail(Code::failed);
  }
  if (!write_list(scratch).is_ok()) return fail(Code::failed);
  return request_and_wait(kStart, product, observer);
}

Outcome stop_product(const char* product, const PollObserver& observer) {
  if (missing_key(product)) {
    QOR_LOG(log::kL2, "Illegal parameters", nullptr);
    return fail(Code::illegal_parameters);
  }
  if (Status s = check_installed(); !s.is_ok()) return fail(s);
  if (!check_not_pending(kStop).is_ok()) return fail(Code::failed);

  Read list(kListKey);
  if (!list.ok()) {
    QOR_LOG(log::kL2, "QOR_getCfgData() failed!", kListKey);
    return fail(Code::product_info);
  }
  if (CM_removeProductInfo(product, list.text) != 0) {
    QOR_LOG(log::kL2, "CM_removeProductInfo!", product);
    return fail(Code::product_info);
  }
  if (!write_list(list.text).is_ok()) return fail(Code::failed);
  return request_and_wait(kStop, product, observer);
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
