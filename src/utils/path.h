// Path joining with the usual lexical clean-up (no file-system access), so that a work folder of
// "./" gives "data/config.json" rather than "./data/config.json".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vexo::utils {

// The shortest path equal to `path` by purely lexical processing: repeated separators become one,
// "." elements go, ".." elements remove the element before them where one exists (and are
// dropped right after the root), and a trailing separator goes. An empty path gives ".".
std::string CleanPath(std::string_view path);

// The non-empty parts joined with "/" and cleaned; "" when every part is empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace vexo::utils
