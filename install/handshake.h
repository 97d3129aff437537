// The product side of the start and stop handshake with the infrastructure
// service. A product records itself in the product information list, writes
// a request key ("AddProduct" / "RemoveProduct") and polls the result key
// until the service answers "OK", refuses, or the wait runs out.
//
// The exported QOR_startProduct / QOR_stopProduct are these functions without
// an observer. The command-line tool passes one to show the wait.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/status.h"

namespace qor::install {

// The wait for the service's answer: this many polls, each a sleep of the
// interval followed by one read of the result key.
inline constexpr std::chrono::milliseconds kPollInterval{1000};
inline constexpr int kPollCount = 120;

// Called after each poll's sleep with the poll's number (from 1) and the
// number of polls allowed.
using PollObserver = std::function<void(int poll, int polls)>;

// What a handshake came to: the status of QOR_startProduct / QOR_stopProduct
// and, when the service answered, its answer ("OK" or the refusal text).
struct Outcome {
  Status code;
  std::string answer;
};

[[nodiscard]] Outcome start_product(const char* product, const char* last_field,
                                    const char* middle_field, const PollObserver& observer = {});
[[nodiscard]] Outcome stop_product(const char* product, const PollObserver& observer = {});

namespace testing {
// Test-only: polls every `interval`, at most `polls` times. Never reachable
// from a deployment (no setting or environment variable changes them).
void set_polling(std::chrono::milliseconds interval, int polls) noexcept;
// Back to 120 polls of 1000 ms.
void reset_polling() noexcept;
}  // namespace testing

}  // namespace qor::install
