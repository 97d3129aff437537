// Internal pieces of the response file and install status, shared with the
// tests: the exact bytes of the response file and the decimal conversion of
// the install status.
#pragma once

#include <string>
#include <string_view>

namespace qor::install {

// The response file's bytes.
[[nodiscard]] std::string response_text();

// Leading white space, an optional sign and the longest run of digits, as
// the standard decimal conversion reads them; anything else ends the number.
// No digits gives 0; values beyond int saturate at INT_MAX / INT_MIN.
[[nodiscard]] int decimal_prefix(std::string_view text) noexcept;

}  // namespace qor::install
