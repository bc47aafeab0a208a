/*
 * Compares topics with wildcard routes and checks topics before a publish. Route matching splits
 * both texts at "/" and walks the levels in step, while the publish check decodes the topic
 * character by character. Neither keeps state between calls.
 */
#include "quonkit/utils/utils.h"

#include <span>
#include <vector>

#include "quonkit/utils/utf8.h"

namespace quonkit::utils {
namespace {

// The parts are views into `text`, which must outlive them. There is always at least one: "" gives
// one empty level, and "/a" gives "" and "a".
std::vector<std::string_view> SplitLevels(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = text.find('/', start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Walks both level lists from the front; written as a loop so a long topic cannot exhaust the
// stack.
bool Match(std::span<const std::string_view> route, std::span<const std::string_view> topic) {
  for (;;) {
    if (route.empty()) {
      return topic.empty();
    }
    // With the topic used up only a "#" still fits, so "a/#" covers "a" but "a/+" does not.
    if (topic.empty()) {
      return route.front() == "#";
    }
    if (route.front() == "#") {
      return true;
    }
    if (route.front() != "+" && route.front() != topic.front()) {
      return false;
    }
    route = route.subspan(1);
    topic = topic.subspan(1);
  }
}

}  // namespace

bool RouteIncludesTopic(std::string_view route, std::string_view topic) {
  std::vector<std::string_view> r = SplitLevels(route);
  std::vector<std::string_view> t = SplitLevels(topic);
  return Match(r, t);
}

bool IsPublishTopic(std::string_view topic) {
  constexpr std::size_t kMaxBytes = 65535;
  constexpr std::size_t kMaxLevels = 200;
  if (topic.empty() || topic.size() > kMaxBytes) {
    return false;
  }
  std::size_t levels = 1;
  for (std::size_t i = 0; i < topic.size();) {
    char32_t c = 0;
    std::size_t n = DecodeUtf8(topic.substr(i), c);
    // A zero length must be tested first, since `c` means nothing then. The mask finds the last
    // two code points of every plane, such as U+FFFE and U+1FFFF.
    if (n == 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c & 0xFFFE) == 0xFFFE ||
        (c >= 0xFDD0 && c <= 0xFDEF) || c == '+' || c == '#') {
      return false;
    }
    // Levels are one more than the slashes: 199 slashes pass, the 200th fails.
    if (c == '/' && ++levels > kMaxLevels) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace quonkit::utils
