/*
 * Reads a message envelope by letting nlohmann's SAX parser walk the payload while a shared cursor
 * tells the handler how far it has read. Collector turns the cursor positions into slices of the
 * original text, one for each direct member of the root, and hands them to a callback.
 * NewMessageFromBytes first gathers the known envelope fields this way and fills the message only
 * after the whole payload has parsed, choosing the conversion by val_t. Maps and arrays are read
 * by a second Collect pass over their own slice. The slices are views, so the payload must stay
 * alive until the message is filled.
 */
#include "bench/sax_envelope_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quonkit/json_depth.h"

namespace benchsax {
namespace {

using quonkit::Error;
using quonkit::QuonMessage;

// An input iterator over the payload whose position the handler can read: nlohmann's lexer
// pulls one byte at a time and reads ahead only after a number.
class CountingIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The moving iterator gets a cursor and a null fixed; the end iterator gets a null cursor and
  // the end address. Copies of the moving one share a single position, so whichever copy the
  // parser advances, the handler sees it.
  CountingIter(const char** cursor, const char* fixed) : cursor_(cursor), fixed_(fixed) {}
  reference operator*() const { return *Get(); }
  CountingIter& operator++() {
    ++*cursor_;
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter old = *this;
    ++*cursor_;
    return old;
  }
  // Compares addresses, which is how the parser notices that the shared cursor has reached the
  // fixed end.
  bool operator==(const CountingIter& o) const { return Get() == o.Get(); }
  bool operator!=(const CountingIter& o) const { return Get() != o.Get(); }

 private:
  const char* Get() const { return cursor_ != nullptr ? *cursor_ : fixed_; }
  const char** cursor_;
  const char* fixed_;
};

enum class Kind { kNone, kString, kInt, kUnsigned, kFloat, kTrue, kFalse, kNull, kContainer };

// One member value (or array element) at the level being collected: its raw text, and what
// the parser made of a scalar.
struct Value {
  // kNone marks a value that was absent or refused, and each conversion below turns it into an
  // empty or zero result.
  Kind kind = Kind::kNone;
  // A view into the parsed text, with the quotes included for strings and the brackets for
  // containers.
  std::string_view raw;
  std::string text;  // decoded string
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

// Collects the members of one object (or the elements of one array) at depth 1 with their raw
// text; reports how deep each nests.
class Collector {
 public:
  using json = nlohmann::json;

  // The cursor must point into the same buffer as text, since offsets are computed as the
  // difference of the two.
  Collector(std::string_view text, const char** cursor) : text_(text), cursor_(cursor) {}

  bool null() { return Scalar(Kind::kNull, 4); }
  bool boolean(bool v) { return Scalar(v ? Kind::kTrue : Kind::kFalse, v ? 4 : 5); }
  bool number_integer(json::number_integer_t v) {
    cur_.i = v;
    return Number(Kind::kInt);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    cur_.u = v;
    return Number(Kind::kUnsigned);
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    cur_.f = v;
    return Number(Kind::kFloat);
  }
  bool string(json::string_t& s) {
    // Strings nested deeper are skipped; their text reaches the callback only as part of the
    // enclosing container's raw slice.
    if (depth_ == level_) {
      cur_.text = std::move(s);
    }
    return Scalar(Kind::kString, 0);
  }
  // JSON text has no binary values; the SAX interface just requires the method.
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(json::string_t& k) {
    // Deeper keys are ignored, so key_ still names the outer member when its container closes and
    // is emitted.
    if (depth_ == level_) {
      key_ = std::move(k);
      keyEnd_ = Pos();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }

  // Called with each completed member: key (empty in arrays), value, deepest nesting inside.
  std::function<void(std::string&, Value&, int)> onMember;
  bool RootIsObject() const { return rootObject_; }
  bool Failed() const { return failed_; }

 private:
  std::size_t Pos() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

  // Where the member's value starts: after the key's colon, or after the previous element's
  // comma or the opening bracket.
  std::size_t ValueStart() const {
    // For "val" : 30 the scan starts after the closing quote of the key, passes the space, the
    // colon and the second space, and stops at the 3.
    std::size_t p = keyEnd_;
    while (p < text_.size() &&
           (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' || text_[p] == '\r' ||
            text_[p] == ':' || text_[p] == ',' || text_[p] == '[')) {
      ++p;
    }
    return p;
  }

  bool Scalar(Kind kind, std::size_t literal) {
    if (depth_ != level_) {
      return true;
    }
    const std::size_t start = ValueStart();
    // When a string is reported the cursor stands just past its closing quote, so the slice keeps
    // both quotes.
    std::size_t end = Pos();
    if (literal > 0) {
      end = start + literal;
    }
    cur_.kind = kind;
    cur_.raw = text_.substr(start, end - start);
    Emit(0);
    return true;
  }

  bool Number(Kind kind) {
    if (depth_ != level_) {
      return true;
    }
    const std::size_t start = ValueStart();
    // The lexer needs one byte beyond a number to see that it has ended, so the cursor is too far
    // on here. The end is found by rescanning: in 30,"x" the slice stops before the comma.
    std::size_t end = start;
    while (end < text_.size() &&
           std::string_view("+-0123456789.eE").find(text_[end]) != std::string_view::npos) {
      ++end;
    }
    cur_.kind = kind;
    cur_.raw = text_.substr(start, end - start);
    Emit(0);
    return true;
  }

  bool Open(bool object) {
    if (depth_ == 0) {
      rootObject_ = object;
      // The root opened: elements of an array start after its bracket.
      keyEnd_ = Pos();
    }
    if (depth_ == level_) {
      // The opening bracket has just been consumed, so it lies one byte behind the cursor.
      memberStart_ = Pos() - 1;
      deepest_ = 0;
    }
    ++depth_;
    // Counts containers from the member inwards: for {"val":{"a":[1]}} the outer brace gives 0,
    // the inner brace 1 and the bracket 2, so val is emitted with 2. Scalars report 0.
    deepest_ = std::max(deepest_, depth_ - level_);
    return true;
  }

  bool Close() {
    // Must come before the comparison: a member's container closes when depth returns to 1, while
    // closing the root gives 0 and emits nothing.
    --depth_;
    if (depth_ == level_) {
      cur_.kind = Kind::kContainer;
      cur_.raw = text_.substr(memberStart_, Pos() - memberStart_);
      Emit(deepest_);
    }
    return true;
  }

  void Emit(int deepest) {
    if (onMember) {
      onMember(key_, cur_, deepest);
    }
    // The callback may have moved out of the key and value, so both are reset before the next
    // member.
    cur_ = Value{};
    key_.clear();
    // In an array no key will set this, so the next element is searched for from here.
    keyEnd_ = Pos();
  }

  std::string_view text_;
  const char** cursor_;
  // The root's direct members sit at depth 1; the root itself is at 0.
  const int level_ = 1;
  int depth_ = 0;
  int deepest_ = 0;
  std::size_t memberStart_ = 0;
  // Holds the offset after the last key, the last emitted member or the root's opening bracket,
  // whichever came latest.
  std::size_t keyEnd_ = 0;
  std::string key_;
  Value cur_;
  bool rootObject_ = false;
  bool failed_ = false;
};

// Runs the collector over `text`; false when it is not JSON.
bool Collect(std::string_view text, Collector::json::value_t want,
             const std::function<void(std::string&, Value&, int)>& onMember) {
  // Lives in this frame and is shared by both the collector and the iterator, so neither may
  // outlive the call.
  const char* cursor = text.data();
  Collector c(text, &cursor);
  c.onMember = onMember;
  CountingIter first(&cursor, nullptr);
  CountingIter last(nullptr, text.data() + text.size());
  // Members are delivered while parsing is still running, so a callback may have seen some of them
  // even when this ends in failure.
  const bool ok = nlohmann::json::sax_parse(first, last, &c);
  if (!ok || c.Failed()) {
    return false;
  }
  return (want == Collector::json::value_t::object) == c.RootIsObject();
}

bool ParseInt(std::string_view text, std::int64_t& out) {
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // Requires the whole text to be one number in range: "12x" and an overflowing value both fail
  // and leave out untouched.
  if (text.empty() || ec != std::errc() || p != end) {
    return false;
  }
  out = v;
  return true;
}

double ParseFloat(std::string_view text) {
  // The character filter keeps out words such as "inf" and "nan", which from_chars would accept.
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string_view::npos) {
    return 0;
  }
  // from_chars rejects a leading plus, so one is removed: "+1.5" gives 1.5, while "+-1" gives 0.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') {
      return 0;
    }
  }
  double v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  return ec != std::errc() || p != end ? 0 : v;
}

std::string_view Content(const Value& v) {
  // Escapes are not decoded, only the quotes are dropped.
  return v.kind == Kind::kString ? v.raw.substr(1, v.raw.size() - 2) : v.raw;
}
std::string Text(Value& v) {
  // A non-string is given as its JSON text, so 30 becomes "30" and null becomes "null". The
  // decoded string is moved out, so call this once per value.
  return v.kind == Kind::kString ? std::move(v.text) : std::string(v.raw);
}
std::int64_t Int(Value& v) {
  std::int64_t out = 0;
  if (v.kind == Kind::kInt) {
    return v.i;
  }
  if (v.kind == Kind::kUnsigned) {
    // nlohmann reports non-negative integers as unsigned; those beyond the signed range become 0
    // instead of wrapping negative.
    return v.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(v.u)
               : 0;
  }
  ParseInt(Content(v), out);
  // Strings holding an integer are accepted, so "42" gives 42, while 1.5, true and null give 0.
  return v.kind == Kind::kString ? out : 0;
}
double Float(Value& v) {
  return ParseFloat(Content(v));
}
bool Bool(Value& v) {
  return v.kind == Kind::kTrue;
}

template <typename T>
std::map<std::string, T> ReadMap(const Value& raw, T (*convert)(Value&)) {
  std::map<std::string, T> m;
  // The kind is tested first because an absent value has an empty slice, on which front() would be
  // undefined.
  if (raw.kind != Kind::kContainer || raw.raw.front() != '{') {
    return m;
  }
  // A repeated key keeps its last value, so {"a":1,"a":2} gives 2. The result is not checked
  // because this slice already parsed as part of the payload.
  Collect(raw.raw, Collector::json::value_t::object,
          [&](std::string& k, Value& v, int) { m.insert_or_assign(std::move(k), convert(v)); });
  return m;
}

template <typename T>
std::vector<T> ReadList(const Value& raw, T (*convert)(Value&)) {
  std::vector<T> list;
  if (raw.kind != Kind::kContainer || raw.raw.front() != '[') {
    return list;
  }
  Collect(raw.raw, Collector::json::value_t::array,
          [&](std::string&, Value& v, int) { list.push_back(convert(v)); });
  return list;
}

}  // namespace

quonkit::Result<QuonMessage> NewMessageFromBytes(std::string_view payload) {
  QuonMessage msg;
  // Set before any return, so the map exists even when parsing fails or props is missing.
  msg.Properties.emplace();
  struct Top {
    std::optional<Value> type, serv, valT, val, props, uid, corid, ctime, respTo, src;
  } top;
  auto slot = [&top](const std::string& key) -> std::optional<Value>* {
    if (key == "type")
      return &top.type;
    if (key == "serv")
      return &top.serv;
    if (key == "val_t")
      return &top.valT;
    if (key == "val")
      return &top.val;
    if (key == "props")
      return &top.props;
    if (key == "uid")
      return &top.uid;
    if (key == "corid")
      return &top.corid;
    if (key == "ctime")
      return &top.ctime;
    if (key == "resp_to")
      return &top.respTo;
    if (key == "src")
      return &top.src;
    // Other keys, such as ver and tags, are ignored, and their nesting depth is not checked
    // either.
    return nullptr;
  };
  std::string tooDeep;
  const bool ok = Collect(payload, Collector::json::value_t::object,
                          [&](std::string& key, Value& v, int deepest) {
                            auto* s = slot(key);
                            // The first occurrence of an envelope field wins, unlike in ReadMap.
                            if (s == nullptr || s->has_value()) {
                              return;
                            }
                            if (deepest > quonkit::kMaxJsonDepth) {
                              if (tooDeep.empty()) {
                                tooDeep = key;
                              }
                              // Occupies the slot with an empty value, so a later duplicate of the
                              // refused field is not taken.
                              s->emplace();
                              return;
                            }
                            *s = std::move(v);
                          });
  if (!ok) {
    return {std::move(msg), Error("payload is not a JSON object")};
  }
  auto text = [](std::optional<Value>& v) {
    // A field of another type, such as a null corid, reads as an empty string.
    return v && v->kind == Kind::kString ? std::move(v->text) : std::string();
  };
  msg.Type = text(top.type);
  msg.Service = text(top.serv);
  msg.ValueType = text(top.valT);
  msg.UID = text(top.uid);
  msg.CorrelationID = text(top.corid);
  msg.CreationTime = text(top.ctime);
  msg.ResponseToTopic = text(top.respTo);
  msg.Source = text(top.src);
  Value none;
  Value& val = top.val ? *top.val : none;
  const std::string& t = msg.ValueType;
  if (t == "string" || t == "bin") {
    msg.Value = val.kind == Kind::kString ? std::move(val.text) : std::string();
  } else if (t == "int") {
    // Stricter than the map and array conversion: 30 is accepted, but "30", 30.5 and a missing val
    // set IntValueInvalid and store 0.
    const bool plain =
        val.kind == Kind::kInt ||
        (val.kind == Kind::kUnsigned &&
         val.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    msg.IntValueInvalid = !plain;
    msg.Value = plain ? Int(val) : std::int64_t{0};
  } else if (t == "float") {
    const bool number =
        val.kind == Kind::kInt || val.kind == Kind::kUnsigned || val.kind == Kind::kFloat;
    // Parsed from the raw text, which handles integers and fractions alike.
    msg.Value = number ? ParseFloat(val.raw) : 0.0;
  } else if (t == "bool") {
    msg.Value = val.kind == Kind::kTrue;
  } else if (t == "str_map") {
    msg.Value = ReadMap(val, Text);
  } else if (t == "int_map") {
    msg.Value = ReadMap(val, Int);
  } else if (t == "float_map") {
    msg.Value = ReadMap(val, Float);
  } else if (t == "bool_map") {
    msg.Value = ReadMap(val, Bool);
  } else if (t == "str_array") {
    msg.Value = ReadList(val, Text);
  } else if (t == "int_array") {
    msg.Value = ReadList(val, Int);
  } else if (t == "float_array") {
    msg.Value = ReadList(val, Float);
  } else if (t == "bool_array") {
    msg.Value = ReadList(val, Bool);
  } else if (t == "object") {
    // Keeps the object's JSON undecoded for later; a val that is a string loses only its quotes.
    msg.ValueObj = std::string(Content(val));
  }
  if (top.props) {
    *msg.Properties = ReadMap(*top.props, Text);
  }
  if (!tooDeep.empty()) {
    // The remaining fields stay filled in, so the caller gets a usable type and identifiers along
    // with the error.
    return {std::move(msg), Error("value of \"" + tooDeep + "\" nested deeper than 64 levels")};
  }
  return {std::move(msg), Error()};
}

}  // namespace benchsax
