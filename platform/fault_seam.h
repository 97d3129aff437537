// The fault seam's state, shared by the system-call wrappers of every
// platform: a counter of calls (of every name, or of one) and the call number
// at which (or from which on) calls fail with the errno value a test chose.
// Tests arm it through platform/testing.h; each platform's wrappers ask it
// before each call and turn the chosen value into their own error.
#pragma once

namespace qor::env::seam {

// True when this call (of the system function `name`) is one a test asked to
// fail; `error` is then the errno value to fail it with. In production one
// relaxed load.
[[nodiscard]] bool injected(const char* name, int& error) noexcept;

}  // namespace qor::env::seam
