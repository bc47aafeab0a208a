// How deep JSON from outside (the bus, config.json) may nest. Copying, writing and comparing a
// parsed value recurse once per level, so every reader checks the depth before it builds one.
#pragma once

#include <string_view>

namespace quonkit {

// Arrays and objects inside each other: [] is one level, [[]] two, a scalar none.
inline constexpr int kMaxJsonDepth = 64;

// True when no array or object in `text` lies deeper than `maxDepth` levels. Brackets inside
// strings do not count. Exact for valid JSON; other text is not checked (its parse fails anyway).
// Needs no memory and no recursion, so any length is safe.
[[nodiscard]] bool JsonDepthWithin(std::string_view text, int maxDepth = kMaxJsonDepth);

}  // namespace quonkit
