// Internal pieces of the version check, shared with the tests: how version
// and build texts turn into numbers, and how the installed pair is compared
// with the required one.
#pragma once

namespace qor::install {

// The standard string-to-double conversion in the "C" locale whatever the
// process's locale: leading white space skipped, the longest leading number
// taken, the rest ignored; text without a number gives 0.
[[nodiscard]] double version_number(const char* text) noexcept;

// 1 when the installed version (then build) is older than the required one,
// 2 when it is the same or newer. Versions compare as numbers; builds decide
// only when the versions are equal.
[[nodiscard]] int compare_versions(const char* installed_version, const char* installed_build,
                                   const char* required_version,
                                   const char* required_build) noexcept;

}  // namespace qor::install
