// Decoding one UTF-8 character, for writers that must treat invalid bytes one by one (the JSON
// writer replaces them, log quoting escapes them).
#pragma once

#include <cstddef>
#include <string_view>

namespace quonkit::utils {

// Decodes the character at the start of `s` into `rune` and returns its length in bytes, or 0
// when the bytes do not start a valid sequence (an empty text, a stray continuation byte, an
// overlong form, a surrogate, beyond U+10FFFF, or a sequence cut short).
inline std::size_t DecodeUtf8(std::string_view s, char32_t& rune) {
  if (s.empty()) {
    return 0;
  }
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  std::size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    rune = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    rune = c & 0x0F;
    lo = c == 0xE0 ? 0xA0 : lo;
    hi = c == 0xED ? 0x9F : hi;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    rune = c & 0x07;
    lo = c == 0xF0 ? 0x90 : lo;
    hi = c == 0xF4 ? 0x8F : hi;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) {
    return 0;
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) {
      return 0;
    }
    rune = (rune << 6) | (b(i) & 0x3F);
  }
  return n;
}

}  // namespace quonkit::utils
