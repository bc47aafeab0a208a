// Quoting of user-supplied text for log lines, in the form of a printf "%q": double quotes,
// backslash escapes for quotes, backslashes and control characters, and \x, \u or \U escapes for
// bytes and characters that are not printable (invalid UTF-8 bytes included).
#pragma once

#include <string>
#include <string_view>

namespace vexo::utils {

// For example: abc -> "abc"; a"b -> "a\"b"; a TAB -> "a\t"; a NBSP -> "\u00a0"; byte FF -> "\xff".
std::string QuoteText(std::string_view text);

}  // namespace vexo::utils
