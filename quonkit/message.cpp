/*
 * Reads and writes the bus envelope. On the way in, NewMessageFromBytes has a Scanner check the
 * whole payload and keep views of the raw member text; ReadValue then converts the raw "val" to
 * the C++ type that "val_t" names. Those views point into the payload, so whatever the message
 * keeps is copied out before the function returns. On the way out, SerializeToJson drives a
 * JsonWriter over the message's fields and gives back no text if a number had no JSON form. The
 * Get methods return the stored value when its type matches exactly, and an error otherwise.
 */
#include "quonkit/message.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <uuid/uuid.h>

#include "quonkit/json_depth.h"

namespace quonkit {
namespace {

// A strict JSON scanner that keeps the raw text of every value it passes. Inbound envelopes
// are read through it rather than through a DOM because the first of two equal keys must win
// and numbers must be judged by their text (12 and 12.0 are different integers here).
class Scanner {
 public:
  // The text is not copied: the views handed out by the scans point into it and stay valid only as
  // long as it does.
  explicit Scanner(std::string_view text) : s_(text) {}

  void SkipWs() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool AtEnd() const { return pos_ == s_.size(); }
  bool Consume(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // A string token at the current position; `content` is the text between the quotes, escapes
  // not decoded.
  bool ScanString(std::string_view& content) {
    // A scan that fails leaves the position wherever it stopped, so callers give up on the text
    // rather than try another rule.
    if (!Consume('"')) {
      return false;
    }
    std::size_t start = pos_;
    while (pos_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        content = s_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      // JSON allows no raw control characters inside a string; a line break has to come as \n.
      // Bytes from 0x80 up pass without a UTF-8 check.
      if (c < 0x20) {
        return false;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      if (++pos_ >= s_.size()) {
        return false;
      }
      // The escaped character is consumed together with its backslash, so the quote in \" does not
      // end the string.
      char e = s_[pos_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++pos_) {
          if (pos_ >= s_.size() || !IsHex(s_[pos_])) {
            return false;
          }
        }
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                 e != 'r' && e != 't') {
        return false;
      }
    }
    return false;
  }

  // Any value at the current position (white space before it skipped); `raw` is its text and
  // `depth` (when given) how many arrays and objects lie inside each other in it. Nesting is
  // tracked on a heap stack, so any depth is scanned without touching the call stack.
  bool ScanValue(std::string_view& raw, std::size_t* depth = nullptr) {
    SkipWs();
    std::size_t start = pos_;
    // Holds one character, '{' or '[', for each open container. Its size is the current level, and
    // its last character tells which bracket must close next.
    std::string open;
    std::size_t deepest = 0;
    for (;;) {
      deepest = std::max(deepest, open.size());
      SkipWs();
      if (pos_ >= s_.size()) {
        return false;
      }
      switch (s_[pos_]) {
        case '{':
          ++pos_;
          SkipWs();
          // An empty container is complete at once and is not pushed, so its own level is added by
          // hand. In [[]] the inner pair is met with one container open, and deepest becomes 2.
          if (Consume('}')) {
            deepest = std::max(deepest, open.size() + 1);
            break;
          }
          open.push_back('{');
          // An object's first key is read here and its later keys after a comma, so the outer loop
          // has a value to read next in both cases. The continue skips the closing loop, since no
          // value is complete yet.
          if (!ScanKey()) {
            return false;
          }
          continue;
        case '[':
          ++pos_;
          SkipWs();
          if (Consume(']')) {
            deepest = std::max(deepest, open.size() + 1);
            break;
          }
          open.push_back('[');
          continue;
        case '"': {
          std::string_view ignored;
          if (!ScanString(ignored)) {
            return false;
          }
          break;
        }
        case 't':
          if (!ScanLiteral("true")) {
            return false;
          }
          break;
        case 'f':
          if (!ScanLiteral("false")) {
            return false;
          }
          break;
        case 'n':
          if (!ScanLiteral("null")) {
            return false;
          }
          break;
        default:
          if (!ScanNumber()) {
            return false;
          }
      }
      // After a complete value: close containers until one continues with a comma.
      for (;;) {
        // With no container left open, the value that began at start is complete. What follows it
        // is left to the caller: ScanTopLevel, for one, looks for a comma or the closing brace.
        if (open.empty()) {
          raw = s_.substr(start, pos_ - start);
          if (depth != nullptr) {
            *depth = deepest;
          }
          return true;
        }
        SkipWs();
        if (Consume(',')) {
          // The break leaves just the inner loop, so a value must come next. That refuses trailing
          // commas: "[1,]" fails in ScanNumber at the bracket, and an object fails here for lack
          // of a key.
          if (open.back() == '{' && !ScanKey()) {
            return false;
          }
          break;
        }
        if (!Consume(open.back() == '{' ? '}' : ']')) {
          return false;
        }
        open.pop_back();
      }
    }
  }

  // A member name and its colon, white space around them skipped.
  bool ScanKey(std::string_view* key = nullptr) {
    SkipWs();
    std::string_view k;
    if (!ScanString(k)) {
      return false;
    }
    if (key != nullptr) {
      *key = k;
    }
    SkipWs();
    return Consume(':');
  }

 private:
  static bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  bool ScanLiteral(std::string_view lit) {
    // substr shortens at the end of the text, so a cut-off "tru" compares unequal. In "truex" the
    // literal matches, and the leftover x fails where a comma or closing bracket is expected.
    if (s_.substr(pos_, lit.size()) != lit) {
      return false;
    }
    pos_ += lit.size();
    return true;
  }

  bool ScanDigits() {
    std::size_t from = pos_;
    while (pos_ < s_.size() && IsDigit(s_[pos_])) {
      ++pos_;
    }
    return pos_ > from;
  }

  bool ScanNumber() {
    Consume('-');
    // A leading zero ends the integer part: in "012" the scan stops after the 0, and the caller
    // then fails on the 1.
    if (Consume('0')) {
      // No leading zeros.
    } else if (!ScanDigits()) {
      return false;
    }
    // A point needs at least one digit after it, so "1." is refused, and so is an exponent without
    // digits such as "1e+".
    if (Consume('.') && !ScanDigits()) {
      return false;
    }
    if (Consume('e') || Consume('E')) {
      if (!Consume('+')) {
        Consume('-');
      }
      if (!ScanDigits()) {
        return false;
      }
    }
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Calls f(rawKeyContent, rawValue) for each member of an object text already known valid.
template <typename F>
void ForEachMember(std::string_view object, F&& f) {
  Scanner sc(object);
  sc.SkipWs();
  sc.Consume('{');
  sc.SkipWs();
  if (sc.Consume('}')) {
    return;
  }
  do {
    std::string_view key;
    std::string_view value;
    if (!sc.ScanKey(&key) || !sc.ScanValue(value)) {
      return;
    }
    // Equal keys are passed on one after the other in text order; the callback decides which of
    // them wins.
    f(key, value);
    sc.SkipWs();
  } while (sc.Consume(','));
}

// Calls f(rawValue) for each element of an array text already known valid.
template <typename F>
void ForEachElement(std::string_view array, F&& f) {
  Scanner sc(array);
  sc.SkipWs();
  sc.Consume('[');
  sc.SkipWs();
  if (sc.Consume(']')) {
    return;
  }
  do {
    std::string_view value;
    if (!sc.ScanValue(value)) {
      return;
    }
    f(value);
    sc.SkipWs();
  } while (sc.Consume(','));
}

// Spreads the code point over one to four bytes: U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
// Surrogates must not come in; Unescape replaces them first.
void AppendUtf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Expects four hex digits, which ScanString has already checked; the last branch takes whatever is
// left as A to F.
std::uint32_t Hex4(std::string_view s) {
  std::uint32_t v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    }
  }
  return v;
}

// Decodes the escapes of string content already known valid. A \u escape of a lone surrogate
// becomes U+FFFD; raw bytes are kept as they are.
std::string Unescape(std::string_view content) {
  // The text before the first backslash needs no decoding and is copied in one piece.
  std::size_t slash = content.find('\\');
  if (slash == std::string_view::npos) {
    return std::string(content);
  }
  std::string out(content.substr(0, slash));
  for (std::size_t i = slash; i < content.size();) {
    char c = content[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    char e = content[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t cp = Hex4(content.substr(i));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && content.substr(i, 2) == "\\u") {
          std::uint32_t low = Hex4(content.substr(i + 2));
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        AppendUtf8(cp, out);
        break;
      }
      default:  // '"', '\\', '/'
        out.push_back(e);
    }
  }
  return out;
}

// The first character is enough to tell the kind: raw text comes from ScanValue, which has checked
// it and cut off the white space before it. An empty view, standing for a missing member, is of no
// kind.
bool IsString(std::string_view raw) {
  return !raw.empty() && raw.front() == '"';
}
bool IsObject(std::string_view raw) {
  return !raw.empty() && raw.front() == '{';
}
bool IsArray(std::string_view raw) {
  return !raw.empty() && raw.front() == '[';
}
bool IsNumber(std::string_view raw) {
  return !raw.empty() && (raw.front() == '-' || (raw.front() >= '0' && raw.front() <= '9'));
}

// A string's content without the quotes (escapes kept), any other value's whole text.
std::string_view MemberContent(std::string_view raw) {
  return IsString(raw) ? raw.substr(1, raw.size() - 2) : raw;
}

std::string MemberText(std::string_view raw) {
  return IsString(raw) ? Unescape(raw.substr(1, raw.size() - 2)) : std::string(raw);
}

// An optional minus sign and decimal digits, in the 64-bit range; false otherwise.
bool ParseInt(std::string_view text, std::int64_t& out) {
  // Parsed into a local so that out keeps its value on failure; MemberInt relies on this to return
  // 0. For "12.0" from_chars stops at the point, p is not end, and the text is refused although 12
  // would pass.
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) {
    return false;
  }
  out = v;
  return true;
}

std::int64_t MemberInt(std::string_view raw) {
  std::int64_t v = 0;
  ParseInt(MemberContent(raw), v);
  return v;
}

// A decimal float ("1", "-2.5", "+3", ".5", "6e-2"); anything else, infinities and NaN
// included, or out of the double range, reads as 0.
double ParseFloat(std::string_view text) {
  // The character filter keeps out "inf" and "nan", which from_chars would accept.
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string_view::npos) {
    return 0;
  }
  // from_chars takes no leading plus, so it is removed here. The check for a second sign keeps
  // "+-3" from reading as -3.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') {
      return 0;
    }
  }
  double v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end) {
    return 0;
  }
  return v;
}

template <typename T>
std::map<std::string, T> ReadMap(std::string_view raw, T (*convert)(std::string_view)) {
  std::map<std::string, T> m;
  // A missing value or one of another kind gives an empty map, not an error.
  if (!IsObject(raw)) {
    return m;
  }
  ForEachMember(raw, [&](std::string_view key, std::string_view value) {
    m.insert_or_assign(Unescape(key), convert(value));
  });
  return m;
}

template <typename T>
std::vector<T> ReadList(std::string_view raw, T (*convert)(std::string_view)) {
  std::vector<T> list;
  if (!IsArray(raw)) {
    return list;
  }
  ForEachElement(raw, [&](std::string_view value) { list.push_back(convert(value)); });
  return list;
}

std::string ConvText(std::string_view raw) {
  return MemberText(raw);
}
std::int64_t ConvInt(std::string_view raw) {
  return MemberInt(raw);
}
double ConvFloat(std::string_view raw) {
  // Inside a map or list a quoted number counts as well: "2.5" in quotes and a bare 2.5 both give
  // 2.5.
  return ParseFloat(MemberContent(raw));
}
bool ConvBool(std::string_view raw) {
  // Just the bare literal counts; the quoted string "true" still has its quotes in raw and reads
  // as false.
  return raw == "true";
}

// The top-level members the reader looks at, first occurrence of each.
struct TopLevel {
  // An unset slot means that the member has not been seen; a set but empty one means that it was
  // seen and dropped for its depth. The views point into the payload.
  std::optional<std::string_view> type, serv, valT, val, props, uid, corid, ctime, respTo, src;

  std::optional<std::string_view>* Slot(std::string_view key) {
    if (key == "type")
      return &type;
    if (key == "serv")
      return &serv;
    if (key == "val_t")
      return &valT;
    if (key == "val")
      return &val;
    if (key == "props")
      return &props;
    if (key == "uid")
      return &uid;
    if (key == "corid")
      return &corid;
    if (key == "ctime")
      return &ctime;
    if (key == "resp_to")
      return &respTo;
    if (key == "src")
      return &src;
    // Other keys, "tags" and "ver" among them, are scanned for valid syntax but not kept.
    return nullptr;
  }
};

// A member whose value nests deeper than kMaxJsonDepth is read as missing: whatever builds a
// document from it later (GetObjectValue, a copy, a writer) recurses once per level.
bool ScanTopLevel(std::string_view payload, TopLevel& top, std::string& tooDeep) {
  Scanner sc(payload);
  sc.SkipWs();
  if (!sc.Consume('{')) {
    return false;
  }
  sc.SkipWs();
  if (!sc.Consume('}')) {
    do {
      std::string_view key;
      std::string_view value;
      std::size_t depth = 0;
      if (!sc.ScanKey(&key) || !sc.ScanValue(value, &depth)) {
        return false;
      }
      std::string decoded;
      // A key may be spelled with escapes, so it is decoded before the lookup. The string decoded
      // owns the text that key then points to, and both last until the end of this round.
      if (key.find('\\') != std::string_view::npos) {
        decoded = Unescape(key);
        key = decoded;
      }
      if (auto* slot = top.Slot(key); slot != nullptr && !slot->has_value()) {
        if (depth > static_cast<std::size_t>(kMaxJsonDepth)) {
          // The slot is set to an empty view rather than left unset, so a later member with the
          // same key cannot take its place. A value with 64 levels is kept, one with 65 is
          // dropped.
          value = std::string_view();
          if (tooDeep.empty()) {
            tooDeep = key;
          }
        }
        *slot = value;
      }
      sc.SkipWs();
    } while (sc.Consume(','));
    if (!sc.Consume('}')) {
      return false;
    }
  }
  sc.SkipWs();
  // Anything but white space after the closing brace makes the whole payload invalid.
  return sc.AtEnd();
}

std::string TextField(const std::optional<std::string_view>& raw) {
  // A member of another kind reads as empty text: a type given as the number 5 becomes "", not
  // "5".
  if (!raw || !IsString(*raw)) {
    return {};
  }
  return Unescape(raw->substr(1, raw->size() - 2));
}

void ReadValue(const std::optional<std::string_view>& val, QuonMessage& msg) {
  // ValueType must be filled in before this call, as it picks the branch. A name not listed below,
  // the empty one included, leaves the message's value untouched.
  const std::string& t = msg.ValueType;
  std::string_view raw = val.value_or(std::string_view());
  if (t == "string" || t == "bin") {
    msg.Value = TextField(val);
  } else if (t == "int") {
    std::int64_t v = 0;
    // IsNumber refuses a quoted "12", and ParseInt refuses 12.0 and numbers beyond 64 bits. The
    // value is then 0, and the flag is what tells it from a real 0.
    msg.IntValueInvalid = !(IsNumber(raw) && ParseInt(raw, v));
    msg.Value = v;
  } else if (t == "float") {
    msg.Value = IsNumber(raw) ? ParseFloat(raw) : 0.0;
  } else if (t == "bool") {
    msg.Value = raw == "true";
  } else if (t == "str_map") {
    msg.Value = ReadMap(raw, ConvText);
  } else if (t == "int_map") {
    msg.Value = ReadMap(raw, ConvInt);
  } else if (t == "float_map") {
    msg.Value = ReadMap(raw, ConvFloat);
  } else if (t == "bool_map") {
    msg.Value = ReadMap(raw, ConvBool);
  } else if (t == "str_array") {
    msg.Value = ReadList(raw, ConvText);
  } else if (t == "int_array") {
    msg.Value = ReadList(raw, ConvInt);
  } else if (t == "float_array") {
    msg.Value = ReadList(raw, ConvFloat);
  } else if (t == "bool_array") {
    msg.Value = ReadList(raw, ConvBool);
  } else if (t == "object") {
    // An object stays as JSON text in ValueObj until GetObjectValue parses it. If the sender put a
    // string here, the text between its quotes is taken with the escapes left in.
    msg.ValueObj = std::string(MemberContent(raw));
  }
}

template <typename T>
void WriteScalar(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    w.Int(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Float(v);
  } else {
    w.Bool(v);
  }
}

template <typename T>
void WriteContainer(JsonWriter& w, const std::map<std::string, T>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    WriteScalar(w, v);
  }
  w.EndObject();
}

template <typename T>
void WriteContainer(JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& v : list) {
    // vector<bool> stores bits, and some libraries hand out a proxy object instead of a bool; the
    // cast makes WriteScalar see the element type itself.
    WriteScalar(w, static_cast<T>(v));
  }
  w.EndArray();
}

void WriteValue(JsonWriter& w, const QuonValue& value) {
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Float(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const JsonRecord>>) {
          if (v == nullptr) {
            w.Null();
          } else {
            v->WriteJson(w);
          }
        } else {
          // The types left over are the maps and vectors; overload resolution picks the object or
          // the array form of WriteContainer.
          WriteContainer(w, v);
        }
      },
      value);
}

// The value in a readable form for error texts: map[a:b c:d], [1 2], <nil>.
std::string Describe(const QuonValue& value) {
  auto scalar = [](const auto& v) -> std::string {
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, std::string>) {
      return v;
    } else if constexpr (std::is_same_v<T, double>) {
      std::string s;
      // Uses the writer's float form, so a number looks the same in an error text as on the bus.
      FormatJsonFloat(v, s);
      return s;
    } else if constexpr (std::is_same_v<T, bool>) {
      return v ? "true" : "false";
    } else {
      return std::to_string(v);
    }
  };
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const JsonRecord>>) {
          if (v == nullptr) {
            return "<nil>";
          }
          JsonWriter w;
          v->WriteJson(w);
          return w.Take();
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, double> || std::is_same_v<T, bool>) {
          return scalar(v);
        } else if constexpr (requires { typename T::key_type; }) {
          std::string s = "map[";
          for (const auto& [k, e] : v) {
            // "map[" is 4 characters long, so a longer string already holds an entry and needs a
            // space before the next.
            if (s.size() > 4) {
              s.push_back(' ');
            }
            s.append(k).append(":").append(scalar(e));
          }
          return s + "]";
        } else {
          std::string s = "[";
          bool first = true;
          for (const auto& e : v) {
            if (!first) {
              s.push_back(' ');
            }
            first = false;
            s.append(scalar(static_cast<typename T::value_type>(e)));
          }
          return s + "]";
        }
      },
      value);
}

template <typename T>
Result<T> Get(const QuonValue& value, const char* kind) {
  // get_if matches the exact stored type and converts nothing: a stored double is an error for
  // int64, even when it is a whole number. The caller gets a copy, or a default T beside the
  // error.
  if (const T* v = std::get_if<T>(&value)) {
    return {*v, Error()};
  }
  return {T{}, Error(fmt::format("wrong value type. expected {}, got {}", kind, Describe(value)))};
}

std::string NewUID() {
  uuid_t id;
  uuid_generate_random(id);
  // A UUID in text form takes 36 characters plus the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace

std::string FormatCreationTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // floor rounds towards minus infinity, so the remainder is not negative even before the epoch:
  // -0.25 s splits into second -1 and 750 ms. A plain duration_cast would give second 0 and -250
  // ms.
  auto secs = floor<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // localtime_r fills the local tm, whereas localtime would use a buffer shared between threads.
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (millis != 0) {
    std::string frac = fmt::format(".{:03}", millis);
    // Trailing zeros are dropped: 120 ms is first ".120" and ends as ".12". Since millis is not 0,
    // the loop stops at a digit before it reaches the point.
    while (frac.back() == '0') {
      frac.pop_back();
    }
    out += frac;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    return out + "Z";
  }
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first, because dividing a negative offset would put minus signs into the
  // fields. An offset of 19800 seconds gives 19800 / 3600 = 5 and 330 % 60 = 30, written +05:30.
  offset = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset / 60) % 60);
}

QuonMessage NewMessage(std::string type, std::string service, std::string valueType,
                       QuonValue value, std::optional<Props> props, std::optional<Tags> tags,
                       const QuonMessage* request) {
  QuonMessage msg;
  msg.Version = "1";
  msg.Type = std::move(type);
  msg.Service = std::move(service);
  msg.ValueType = std::move(valueType);
  msg.Value = std::move(value);
  msg.Properties = std::move(props);
  msg.Tags = std::move(tags);
  msg.CreationTime = FormatCreationTime(std::chrono::system_clock::now());
  msg.UID = NewUID();
  // The correlation ID ties a reply to its request. The request is read during this call and not
  // kept.
  if (request != nullptr) {
    msg.CorrelationID = request->UID;
  }
  return msg;
}

Result<QuonMessage> NewMessageFromBytes(std::string_view payload) {
  QuonMessage msg;
  // An inbound message has a property map even when the payload brings none or is broken, and the
  // callback further down relies on it being there.
  msg.Properties.emplace();
  TopLevel top;
  std::string tooDeep;
  if (!ScanTopLevel(payload, top, tooDeep)) {
    // Nothing from a broken payload is trusted, not even the members before the fault. The
    // value still gets the kind its (empty) type names: none.
    return {std::move(msg), Error("payload is not a JSON object")};
  }
  msg.Type = TextField(top.type);
  msg.Service = TextField(top.serv);
  msg.ValueType = TextField(top.valT);
  msg.UID = TextField(top.uid);
  msg.CorrelationID = TextField(top.corid);
  msg.CreationTime = TextField(top.ctime);
  msg.ResponseToTopic = TextField(top.respTo);
  msg.Source = TextField(top.src);
  ReadValue(top.val, msg);
  if (top.props && IsObject(*top.props)) {
    ForEachMember(*top.props, [&](std::string_view key, std::string_view value) {
      // Properties are text whatever their JSON kind: 5 becomes "5", and a nested object is kept
      // as its raw JSON. The last of equal keys wins.
      msg.Properties->insert_or_assign(Unescape(key), MemberText(value));
    });
  }
  if (!tooDeep.empty()) {
    std::string text = fmt::format("value of \"{}\" nested deeper than {} levels, read as missing",
                                   tooDeep, kMaxJsonDepth);
    // The transport, the only caller, delivers the envelope whatever the reader says.
    spdlog::error("<MqttAd> Unreadable message: " + text);
    // The text is moved away here, so it has to be logged before. The message returned beside the
    // error is complete except for the members that were too deep.
    return {std::move(msg), Error(std::move(text))};
  }
  return {std::move(msg), Error()};
}

Result<std::string> QuonMessage::SerializeToJson() const {
  JsonWriter w;
  w.BeginObject();
  w.Key("type");
  w.String(Type);
  w.Key("serv");
  w.String(Service);
  w.Key("val_t");
  w.String(ValueType);
  w.Key("val");
  WriteValue(w, Value);
  w.Key("tags");
  // Absent tags are written as null and present but empty ones as {}, so a receiver can tell the
  // two apart; the properties follow the same rule.
  if (Tags) {
    WriteContainer(w, *Tags);
  } else {
    w.Null();
  }
  w.Key("props");
  if (Properties) {
    WriteContainer(w, *Properties);
  } else {
    w.Null();
  }
  w.Key("ver");
  w.String(Version);
  w.Key("corid");
  w.String(CorrelationID);
  // An empty response topic or source is left out altogether, unlike the correlation ID, which is
  // written even when empty.
  if (!ResponseToTopic.empty()) {
    w.Key("resp_to");
    w.String(ResponseToTopic);
  }
  if (!Source.empty()) {
    w.Key("src");
    w.String(Source);
  }
  w.Key("ctime");
  w.String(CreationTime);
  w.Key("uid");
  w.String(UID);
  w.EndObject();
  // Asked once at the end, since the writer carries on after a number it cannot write and puts
  // null in its place. The text would parse but have lost that value, so it is not returned.
  if (w.Err()) {
    return {std::string(), w.Err()};
  }
  return {w.Take(), Error()};
}

Result<std::int64_t> QuonMessage::GetIntValue() const {
  return Get<std::int64_t>(Value, "int64");
}

Result<std::string> QuonMessage::GetStringValue() const {
  return Get<std::string>(Value, "string");
}

Result<std::map<std::string, std::string>> QuonMessage::GetStrMapValue() const {
  return Get<std::map<std::string, std::string>>(Value, "map[string]string");
}

Result<std::map<std::string, bool>> QuonMessage::GetBoolMapValue() const {
  return Get<std::map<std::string, bool>>(Value, "map[string]bool");
}

Error QuonMessage::GetObjectValue(nlohmann::json& out) const {
  // The reader fills ValueObj just for the value type "object", so a message read with another
  // type ends here.
  if (ValueObj.empty()) {
    return Error("unexpected end of JSON input");
  }
  // A string value's content is not looked into by the reader, so its depth is checked here.
  if (!JsonDepthWithin(ValueObj)) {
    return Error(fmt::format("JSON value nested deeper than {} levels", kMaxJsonDepth));
  }
  // With exceptions turned off, bad text comes back as a discarded value instead of being thrown.
  // The depth check has to run before this call, because the document is built here.
  nlohmann::json parsed = nlohmann::json::parse(ValueObj, nullptr, false);
  if (parsed.is_discarded()) {
    return Error("invalid JSON in object value");
  }
  // Assigned last, so the caller's value is unchanged when one of the checks above fails.
  out = std::move(parsed);
  return Error();
}

}  // namespace quonkit
