/*
 * Puts text in double quotes, with characters that would not show as themselves turned into
 * backslash escapes. QuoteText takes the input from the front, one decoded character at a time;
 * IsPrintable decides whether its bytes are copied as they came, and AppendHex writes the digits
 * of numeric escapes.
 */
#include "utils/quote.h"

#include <cstdint>

#include "quonkit/utils/utf8.h"

namespace vexo::utils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Characters beyond ASCII that are shown as escapes: controls, spaces other than the ASCII
// blank, line and paragraph separators, format characters, private use and non-characters.
bool IsPrintable(char32_t r) {
  if (r < 0x80) {
    return r >= 0x20 && r < 0x7F;
  }
  struct Range {
    char32_t lo;
    char32_t hi;
  };
  static constexpr Range kHidden[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},        {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},      {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xE000, 0xF8FF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const Range& range : kHidden) {
    if (r >= range.lo && r <= range.hi) {
      return false;
    }
  }
  // Hides the last two code points of each plane, such as 0x1FFFE, whose low 16 bits are 0xFFFE.
  return (r & 0xFFFF) < 0xFFFE;
}

// Writes the highest digit first and pads with zeros: 0x7 with two digits gives "07".
void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 0xF]);
  }
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t rune = 0;
    std::size_t n = quonkit::utils::DecodeUtf8(text, rune);
    // Nothing could be decoded here, so one byte is escaped and skipped, and decoding starts again
    // at the next byte.
    if (n == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    std::string_view raw = text.substr(0, n);
    // Must come before the switch, whose cases `continue` the outer loop directly; `raw` still
    // refers to the removed bytes.
    text.remove_prefix(n);
    switch (rune) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrintable(rune)) {
      out += raw;
    } else if (rune < 0x80) {
      out += "\\x";
      AppendHex(out, rune, 2);
    } else if (rune < 0x10000) {
      out += "\\u";
      AppendHex(out, rune, 4);
    } else {
      out += "\\U";
      AppendHex(out, rune, 8);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace vexo::utils
