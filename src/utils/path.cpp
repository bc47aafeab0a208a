/*
 * Cleans a path by splitting it at slashes and keeping the surviving elements on a stack, which is
 * joined again at the end; joining parts only glues them with slashes and leaves the rest to that
 * clean-up.
 */
#include "utils/path.h"

#include <vector>

namespace vexo::utils {

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  // Number of leading ".." elements of a relative path, which nothing can cancel.
  size_t fixed = 0;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") {
      continue;
    }
    if (elem != "..") {
      elems.push_back(elem);
      continue;
    }
    // Kept ".." elements are never popped: "a/../../b" drops "a", keeps the second ".." and gives
    // "../b".
    if (elems.size() > fixed) {
      elems.pop_back();
    } else if (!rooted) {
      elems.push_back(elem);
      ++fixed;
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += elems[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) {
      continue;
    }
    if (!joined.empty()) {
      joined += '/';
    }
    joined += part;
  }
  // Caught here because CleanPath would turn an empty string into ".".
  return joined.empty() ? "" : CleanPath(joined);
}

}  // namespace vexo::utils
