// Internal pieces of the product registration list, shared with the tests:
// the scan of the list "A;B;" for an entry.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qor::install {

// Where the first entry equal to `product` starts in `list`, a concatenation
// of names each followed by ";". Text after the last ";" is not an entry.
[[nodiscard]] std::optional<std::size_t> find_registered(std::string_view list,
                                                         std::string_view product) noexcept;

}  // namespace qor::install
