/*
 * Builds compact JSON text in one string, each call appending its token at the end. The flag
 * needComma_ links the calls: Separate writes a comma when one is due, the openers and Key clear
 * the flag, and the closers set it. Balanced brackets and a key before each member's value are up
 * to the caller; nothing here checks them. A number without a JSON form does not stop the output,
 * so Err has to be asked before the text is used.
 */
#include "quonkit/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "quonkit/utils/utf8.h"

namespace quonkit {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the first byte does not
// begin one.
std::size_t ValidUtf8Length(std::string_view s) {
  char32_t rune = 0;
  return utils::DecodeUtf8(s, rune);
}

}  // namespace

// Lays out the digits of the scientific form by its exponent: 123.45 arrives as "1.2345e+02",
// giving digits "12345" and exp 2. The value must be finite, since "inf" and "nan" have no
// exponent to read.
void FormatJsonFloat(double value, std::string& out) {
  // Shortest round-trip digits come from the scientific form; the layout is then chosen here
  // rather than by to_chars, whose fixed form would print every digit of large values.
  char buf[32];
  // The longest shortest form has 24 characters, such as "-2.2250738585072014e-308", so the buffer
  // cannot run out and ec needs no check.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  bool negative = sci.front() == '-';
  if (negative) {
    sci.remove_prefix(1);
    out.push_back('-');
  }
  std::size_t ePos = sci.find('e');
  std::string_view mantissa = sci.substr(0, ePos);
  int exp = std::atoi(std::string(sci.substr(ePos + 1)).c_str());
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  double magnitude = std::fabs(value);
  // Zero is kept out of the exponent form: it lies below 1e-6 but must print as 0.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    out.append(std::to_string(std::abs(exp)));
    return;
  }
  int n = static_cast<int>(digits.size());
  // No point is needed: "1.2e+03" has n = 2 and exp = 3, so 3 - 1 = 2 zeros follow "12" and give
  // 1200.
  if (exp >= n - 1) {
    out.append(digits);
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    // The point goes after exp + 1 digits: "12345" with exp 2 becomes 123.45.
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exp + 1));
  } else {
    out.append("0.");
    // 1.2e-04 needs 4 - 1 = 3 zeros after the point and becomes 0.00012.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits);
  }
}

// One flag serves nested containers too, because a closed container is itself a finished value: in
// [[1],2] the inner bracket sets the flag and 2 gets its comma.
void JsonWriter::Separate() {
  if (needComma_) {
    out_.push_back(',');
  }
  needComma_ = true;
}

void JsonWriter::Null() {
  Separate();
  out_.append("null");
}

void JsonWriter::Bool(bool value) {
  Separate();
  out_.append(value ? "true" : "false");
}

void JsonWriter::Int(std::int64_t value) {
  Separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

void JsonWriter::Uint(std::uint64_t value) {
  Separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

void JsonWriter::Float(double value) {
  if (!std::isfinite(value)) {
    if (!err_) {
      err_ = Error(std::string("json: unsupported value: ") +
                   (std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf")));
    }
    // Null calls Separate itself; calling it here as well would put a stray comma before the null.
    Null();
    return;
  }
  Separate();
  FormatJsonFloat(value, out_);
}

void JsonWriter::String(std::string_view value) {
  Separate();
  AppendQuoted(value);
}

void JsonWriter::AppendQuoted(std::string_view value) {
  out_.push_back('"');
  // Start of the run of bytes that need no escape and are not yet written. An escape must flush
  // that run first and then move plainFrom past the bytes it replaces, or text would be lost or
  // written twice.
  std::size_t plainFrom = 0;
  std::size_t i = 0;
  auto flush = [&] { out_.append(value.data() + plainFrom, i - plainFrom); };
  while (i < value.size()) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
          out_.append("\\\"");
          break;
        case '\\':
          out_.append("\\\\");
          break;
        case '\n':
          out_.append("\\n");
          break;
        case '\r':
          out_.append("\\r");
          break;
        case '\t':
          out_.append("\\t");
          break;
        default:
          out_.append("\\u00");
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 0xF]);
      }
      plainFrom = ++i;
      continue;
    }
    std::size_t n = ValidUtf8Length(value.substr(i));
    // One byte is skipped, not a guessed sequence length, so valid text right after a bad byte is
    // kept.
    if (n == 0) {
      flush();
      out_.append("\\ufffd");
      plainFrom = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(value[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out_.append(static_cast<unsigned char>(value[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      plainFrom = i;
      continue;
    }
    i += n;
  }
  flush();
  out_.push_back('"');
}

void JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  needComma_ = false;
}

void JsonWriter::Key(std::string_view key) {
  Separate();
  AppendQuoted(key);
  out_.push_back(':');
  needComma_ = false;
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  needComma_ = true;
}

void JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  needComma_ = false;
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  needComma_ = true;
}

void JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
}

void JsonWriter::Any(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      // nlohmann's object is a std::map: its members already come in ascending byte order.
      BeginObject();
      for (const auto& [k, v] : value.items()) {
        Key(k);
        Any(v);
      }
      EndObject();
      return;
    case nlohmann::json::value_t::array:
      BeginArray();
      for (const auto& v : value) {
        Any(v);
      }
      EndArray();
      return;
    case nlohmann::json::value_t::string:
      String(value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      Bool(value.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      Int(value.get<std::int64_t>());
      return;
    // Unsigned numbers have their own case because those above the int64 maximum would not survive
    // Int.
    case nlohmann::json::value_t::number_unsigned:
      Uint(value.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      Float(value.get<double>());
      return;
    default:
      // null, discarded, and binary (which has no JSON text).
      Null();
      return;
  }
}

std::string JsonWriter::Take() {
  // A moved-from string has unspecified content, hence the clear. Resetting the flag keeps the
  // next text from starting with a comma.
  std::string out = std::move(out_);
  out_.clear();
  needComma_ = false;
  return out;
}

}  // namespace quonkit
