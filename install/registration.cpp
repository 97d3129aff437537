// The product registration list: the store value "ProductRegistered", a
// concatenation of product names each followed by ";", through which
// installers tell whether any product still uses the infrastructure.
// Register and unregister change the list in one read-modify-write under a
// single hold of the store's lock, so two installers registering at the same
// moment both stay registered.
#include "install/registration.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "QOR_api.h"
#include "core/c_api.h"
#include "core/errlog.h"
#include "install/store_read.h"
#include "store/store.h"

namespace qor::install {
namespace {

constexpr const char* kListKey = "ProductRegistered";

// The list is read into a buffer that holds 1023 characters; a list that
// would grow past that is refused.
constexpr std::size_t kListLimit = 1023;
using ListRead = StoreRead<kListLimit + 1>;

Status register_product(const char* product) {
  if (product == nullptr || *product == '\0') {
    QOR_LOG(log::kStore, "Illegal parameters", nullptr);
    return Code::illegal_parameters;
  }
  const std::string_view name = product;
  const Status s =
      store::update(kListKey, [&](const std::string* current, std::string& next, Status& code) {
        code = Code::register_failed;
        // An absent list is logged as the read of the list logs it.
        if (current == nullptr) QOR_LOG(log::kStore, "getConfigData error!", kListKey);
        // A list too long to read is not overwritten.
        if (current != nullptr && current->size() > kListLimit) return store::Update::keep;
        const std::string_view list = current != nullptr ? std::string_view(*current) : "";
        if (find_registered(list, name)) {
          code = Code::ok;
          return store::Update::keep;
        }
        if (list.size() + name.size() + 1 > kListLimit) return store::Update::keep;
        next.assign(list).append(name).append(";");
        return store::Update::write;
      });
  return s.is_ok() ? Code::ok : Code::register_failed;
}

Status unregister_product(const char* product) {
  if (product == nullptr || *product == '\0') {
    QOR_LOG(log::kStore, "Illegal parameters", nullptr);
    return Code::illegal_parameters;
  }
  // A first read outside the change: a list that cannot be read (absent, or
  // no store at all) ends here, and a missing store is not created.
  if (!ListRead(kListKey).ok()) return Code::unregister_failed;
  const std::string_view name = product;
  bool read = false;
  const Status s =
      store::update(kListKey, [&](const std::string* current, std::string& next, Status& code) {
        read = true;
        code = Code::unregister_failed;
        if (current == nullptr || current->size() > kListLimit) return store::Update::keep;
        const auto at = find_registered(*current, name);
        if (!at) return store::Update::keep;
        next.assign(*current, 0, *at).append(*current, *at + name.size() + 1);
        return store::Update::write;
      });
  // A failure before the list was read under the lock is an unreadable list;
  // after it, the result is the write's.
  return read ? s : Code::unregister_failed;
}

Result product_count() noexcept {
  const ListRead list(kListKey);
  if (!list.ok()) return Result::number(0);
  return Result::number(
      static_cast<int>(std::count(list.text, list.text + std::strlen(list.text), ';')));
}

}  // namespace

std::optional<std::size_t> find_registered(std::string_view list,
                                           std::string_view product) noexcept {
  std::size_t start = 0;
  for (std::size_t end; (end = list.find(';', start)) != std::string_view::npos; start = end + 1)
    if (list.substr(start, end - start) == product) return start;
  return std::nullopt;
}

}  // namespace qor::install

extern "C" QOR_API int QOR_CfgRegister(const char* product) {
  return qor::c_call(qor::Code::register_failed,
                     [&] { return qor::install::register_product(product); });
}

extern "C" QOR_API int QOR_CfgUnregister(const char* product) {
  return qor::c_call(qor::Code::unregister_failed,
                     [&] { return qor::install::unregister_product(product); });
}

extern "C" QOR_API int QOR_CfgProductNo(void) {
  return qor::c_call(qor::Code::ok, [] { return qor::install::product_count(); });
}
