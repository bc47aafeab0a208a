/*
 * Tests QuonMessage: writing it as JSON, building it with NewMessage, reading it with
 * NewMessageFromBytes, and the typed getters. val_t decides how val is read; an "object" is kept
 * as raw text in ValueObj until GetObjectValue decodes it, while the other value types fill Value.
 * Reading is lenient about members of the wrong kind, which fall back to empty or zero, and strict
 * about syntax, where nothing is kept. Too deep nesting lies between the two: the member is
 * dropped, the rest is filled, and an error is returned as well.
 */
#include "quonkit/message.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quonkit {
namespace {

using StrMap = std::map<std::string, std::string>;
using IntMap = std::map<std::string, std::int64_t>;
using FloatMap = std::map<std::string, double>;
using BoolMap = std::map<std::string, bool>;
using StrList = std::vector<std::string>;
using IntList = std::vector<std::int64_t>;
using FloatList = std::vector<double>;
using BoolList = std::vector<bool>;

// A record with its own key order, "name" before "level". The & shows that string escaping applies
// inside a record too, and 2.0 comes out as 2.
class NamedRecord : public JsonRecord {
 public:
  void WriteJson(JsonWriter& w) const override {
    w.BeginObject();
    w.Key("name");
    w.String("r&d");
    w.Key("level");
    w.Float(2.0);
    w.EndObject();
  }
};

// `depth` arrays inside each other around `inner`: Nested(2, "1") is [[1]].
std::string Nested(int depth, const std::string& inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Sets fields that NewMessage fills from the clock and the UUID source.
QuonMessage Fixed(QuonMessage m) {
  m.CreationTime = "2021-03-04T10:11:12.5+01:00";
  m.UID = "u1";
  return m;
}

TEST(SerializeToJson, WritesKeysInFixedOrderWithTheNullAndOmissionRules) {
  QuonMessage request;
  request.UID = "req-7";
  request.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:x/ad:1";

  // Passing the request makes its UID, req-7, the corid of the new message. Empty Props and Tags
  // are given here, so they appear as {} and [], while nullopt in the first row below gives null.
  QuonMessage withOptionals =
      Fixed(NewMessage("evt.app.manifest_report", "vexo", "object", std::make_shared<NamedRecord>(),
                       Props{}, Tags{}, &request));
  // resp_to and src appear only when they are not empty; corid is written even when it is empty,
  // as the first row shows.
  withOptionals.ResponseToTopic = "a/b";
  withOptionals.Source = "vexo";

  struct Case {
    int line;
    QuonMessage msg;
    const char* want;
  };
  // Tags keep the order they were given in, but map keys are sorted by byte value, so "B" comes
  // before "z". The keys of the message itself follow a fixed order, not the alphabet.
  const Case cases[] = {
      {__LINE__,
       Fixed(NewMessage("evt.volume.report", "media_player", "int", std::int64_t{30}, std::nullopt,
                        std::nullopt, nullptr)),
       R"({"type":"evt.volume.report","serv":"media_player","val_t":"int","val":30,)"
       R"("tags":null,"props":null,"ver":"1","corid":"",)"
       R"("ctime":"2021-03-04T10:11:12.5+01:00","uid":"u1"})"},
      {__LINE__, withOptionals,
       R"({"type":"evt.app.manifest_report","serv":"vexo","val_t":"object",)"
       R"("val":{"name":"r\u0026d","level":2},"tags":[],"props":{},"ver":"1",)"
       R"("corid":"req-7","resp_to":"a/b","src":"vexo",)"
       R"("ctime":"2021-03-04T10:11:12.5+01:00","uid":"u1"})"},
      {__LINE__,
       Fixed(NewMessage("evt.playbackmode.report", "media_player", "bool_map",
                        BoolMap{{"shuffle", true}, {"repeat", false}},
                        Props{{"z", "1"}, {"B", "<x>"}}, Tags{"b", "a"}, nullptr)),
       R"({"type":"evt.playbackmode.report","serv":"media_player","val_t":"bool_map",)"
       R"("val":{"repeat":false,"shuffle":true},"tags":["b","a"],)"
       R"("props":{"B":"\u003cx\u003e","z":"1"},"ver":"1","corid":"",)"
       R"("ctime":"2021-03-04T10:11:12.5+01:00","uid":"u1"})"},
      {__LINE__,
       Fixed(NewMessage("t", "s", "null", std::monostate{}, std::nullopt, std::nullopt, nullptr)),
       R"({"type":"t","serv":"s","val_t":"null","val":null,"tags":null,"props":null,)"
       R"("ver":"1","corid":"","ctime":"2021-03-04T10:11:12.5+01:00","uid":"u1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [json, err] = c.msg.SerializeToJson();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(json, c.want);
  }
}

TEST(SerializeToJson, WritesEveryValueKind) {
  struct Case {
    int line;
    QuonValue value;
    const char* want;
  };
  // The smallest int64 is written as a subtraction because its digits without the sign do not fit
  // a signed 64-bit literal. Map keys sort by bytes, which places the two-byte U+00E9 after the
  // ASCII letters. A null record pointer is written as null.
  const Case cases[] = {
      {__LINE__, std::string("<a>"), R"("\u003ca\u003e")"},
      {__LINE__, std::int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {__LINE__, 1.0, "1"},
      {__LINE__, 1e-7, "1e-7"},
      {__LINE__, true, "true"},
      {__LINE__, StrMap{{"b", "2"}, {"a", "1"}, {"\xc3\xa9", "e"}, {"Z", ""}},
       "{\"Z\":\"\",\"a\":\"1\",\"b\":\"2\",\"\xc3\xa9\":\"e\"}"},
      {__LINE__, IntMap{{"x", 1}}, R"({"x":1})"},
      {__LINE__, FloatMap{{"x", 0.5}, {"y", 3}}, R"({"x":0.5,"y":3})"},
      {__LINE__, StrList{"b", "a"}, R"(["b","a"])"},
      {__LINE__, IntList{}, "[]"},
      {__LINE__, FloatList{1.5, 2}, "[1.5,2]"},
      {__LINE__, BoolList{true, false}, "[true,false]"},
      {__LINE__, std::shared_ptr<const JsonRecord>(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    QuonMessage m;
    m.Value = c.value;
    auto [json, err] = m.SerializeToJson();
    EXPECT_FALSE(err);
    EXPECT_EQ(json, std::string(R"({"type":"","serv":"","val_t":"","val":)") + c.want +
                        R"(,"tags":null,"props":null,"ver":"","corid":"","ctime":"","uid":""})");
  }
}

TEST(SerializeToJson, FailsOnAFloatThatIsNotFinite) {
  QuonMessage m;
  // JsonWriter puts null in place of such a float and carries on; a message is given up as a
  // whole, so the caller gets an error and an empty string, not half a message.
  m.Value = FloatList{1, std::numeric_limits<double>::infinity()};
  auto [json, err] = m.SerializeToJson();
  EXPECT_TRUE(err);
  EXPECT_EQ(json, "");
}

TEST(NewMessage, StampsVersionTimeAndUidAndTakesOnlyTheUidOfTheRequest) {
  QuonMessage request;
  request.UID = "abc";
  request.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:hub/ad:1";
  request.Source = "hub";
  QuonMessage a = NewMessage("cmd.x", "s", "string", "v", std::nullopt, std::nullopt, &request);
  QuonMessage b = NewMessage("cmd.x", "s", "string", "v", std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(a.Version, "1");
  EXPECT_EQ(a.CorrelationID, "abc");
  EXPECT_EQ(a.ResponseToTopic, "");
  EXPECT_EQ(a.Source, "");
  EXPECT_EQ(b.CorrelationID, "");
  // std::get throws unless the literal "v" was stored as text; a pointer can also convert to bool,
  // which the value could hold too.
  EXPECT_EQ(std::get<std::string>(a.Value), "v");
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a.UID, uuid)) << a.UID;
  EXPECT_NE(a.UID, b.UID);
  const std::regex ctime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,2}[1-9])?(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(std::regex_match(a.CreationTime, ctime)) << a.CreationTime;
  auto [json, err] = a.SerializeToJson();
  EXPECT_EQ(json.find("resp_to"), std::string::npos);
  EXPECT_EQ(json.find("\"src\""), std::string::npos);
}

TEST(FormatCreationTime, WritesLocalTimeWithShortFractionAndZone) {
  struct Case {
    int line;
    const char* tz;
    int millis;
    const char* want;
  };
  // 2021-03-04T09:11:12Z
  const std::time_t base = 1614849072;
  // POSIX zone strings count hours west of UTC as positive, so CET-1 is one hour ahead and
  // <-0330>3:30 is three and a half behind: 09:11:12Z becomes 05:41:12-03:30.
  const Case cases[] = {
      {__LINE__, "UTC0", 0, "2021-03-04T09:11:12Z"},
      {__LINE__, "CET-1", 500, "2021-03-04T10:11:12.5+01:00"},
      {__LINE__, "CET-1", 120, "2021-03-04T10:11:12.12+01:00"},
      {__LINE__, "CET-1", 7, "2021-03-04T10:11:12.007+01:00"},
      {__LINE__, "<-0330>3:30", 999, "2021-03-04T05:41:12.999-03:30"},
  };
  const char* old = std::getenv("TZ");
  // Copied, because the pointer from getenv may not survive the setenv calls in the loop.
  std::string saved = old != nullptr ? old : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    setenv("TZ", c.tz, 1);
    tzset();
    // The 400 microseconds must be cut off: 7.4 ms is written as .007, and 0.4 ms leaves no
    // fraction.
    auto t = std::chrono::system_clock::from_time_t(base) + std::chrono::milliseconds(c.millis) +
             std::chrono::microseconds(400);
    EXPECT_EQ(FormatCreationTime(t), c.want);
  }
  // TZ affects the whole process, so it is put back for later tests. An empty TZ is not the same
  // as none, so an unset one is unset again. The loop uses EXPECT checks, which do not leave the
  // function before this point.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(NewMessageFromBytes, ReadsValueAsItsValueTypeSays) {
  struct Case {
    int line;
    const char* valT;
    std::optional<const char*> val;  // nullopt: no "val" key
    QuonValue want;
    std::string wantObj = "";
    // Set for "int" rows whose value is missing or no usable integer, so that a caller can tell
    // this from a real 0. The other types fall back without a mark.
    bool intInvalid = false;
  };
  // A val of the wrong kind gives the empty or zero value of its type. A plain int must be written
  // as an integer, so 12.0 and 1e2 are refused. Inside int and float maps and arrays, a string
  // holding a number is converted, "2" to 2, but for bool the text "true" gives false. Non-string
  // members of a str_map keep their JSON text. A repeated map key takes the last value. An
  // "object" given as a string keeps what is between the quotes, escapes included. Type names are
  // matched by exact case.
  const Case cases[] = {
      {__LINE__, "string", R"("a\u0041\n")", std::string("aA\n")},
      {__LINE__, "string", std::nullopt, std::string()},
      {__LINE__, "string", "5", std::string()},
      {__LINE__, "bin", R"("AAE=")", std::string("AAE=")},
      {__LINE__, "int", "-7", std::int64_t{-7}},
      {__LINE__, "int", "-0", std::int64_t{0}},
      {__LINE__, "int", "9223372036854775807", std::int64_t{9223372036854775807}},
      {__LINE__, "int", R"("12")", std::int64_t{0}, "", true},
      {__LINE__, "int", "12.5", std::int64_t{0}, "", true},
      {__LINE__, "int", "12.0", std::int64_t{0}, "", true},
      {__LINE__, "int", "1e2", std::int64_t{0}, "", true},
      {__LINE__, "int", std::nullopt, std::int64_t{0}, "", true},
      {__LINE__, "int", "null", std::int64_t{0}, "", true},
      // Out of the 64-bit range: not a usable integer either.
      {__LINE__, "int", "9223372036854775808", std::int64_t{0}, "", true},
      {__LINE__, "float", "12.5", 12.5},
      {__LINE__, "float", "1e2", 100.0},
      {__LINE__, "float", "-3", -3.0},
      {__LINE__, "float", R"("1.5")", 0.0},
      {__LINE__, "float", std::nullopt, 0.0},
      {__LINE__, "float", "1e400", 0.0},
      {__LINE__, "bool", "true", true},
      {__LINE__, "bool", "false", false},
      {__LINE__, "bool", R"("true")", false},
      {__LINE__, "bool", "1", false},
      {__LINE__, "bool", std::nullopt, false},
      {__LINE__, "str_map", R"({"a":"x","n":5,"b":true,"e":"\u0041","z":null,"o":{"k":[1]}})",
       StrMap{{"a", "x"},
              {"n", "5"},
              {"b", "true"},
              {"e", "A"},
              {"z", "null"},
              {"o", R"({"k":[1]})"}}},
      {__LINE__, "str_map", R"({"k\u00e9":"v","k":"1","k":"2"})",
       StrMap{{"k\xc3\xa9", "v"}, {"k", "2"}}},
      {__LINE__, "str_map", R"("x")", StrMap{}},
      {__LINE__, "str_map", std::nullopt, StrMap{}},
      {__LINE__, "int_map", R"({"a":1,"b":"2","c":2.5,"d":-3,"e":"x","f":1e1})",
       IntMap{{"a", 1}, {"b", 2}, {"c", 0}, {"d", -3}, {"e", 0}, {"f", 0}}},
      {__LINE__, "float_map", R"({"a":1.5,"b":"2.5","c":"x","d":true,"e":"NaN","f":"+1"})",
       FloatMap{{"a", 1.5}, {"b", 2.5}, {"c", 0}, {"d", 0}, {"e", 0}, {"f", 1}}},
      {__LINE__, "bool_map", R"({"shuffle":true,"repeat":"true","x":1,"y":false})",
       BoolMap{{"shuffle", true}, {"repeat", false}, {"x", false}, {"y", false}}},
      {__LINE__, "bool_map", "[true]", BoolMap{}},
      {__LINE__, "str_array", R"(["a",1,null,"\u0041",[2]])",
       StrList{"a", "1", "null", "A", "[2]"}},
      {__LINE__, "str_array", "{}", StrList{}},
      {__LINE__, "int_array", R"([1,"2",3.5,-4])", IntList{1, 2, 0, -4}},
      {__LINE__, "float_array", R"([1,"2.5",null])", FloatList{1, 2.5, 0}},
      {__LINE__, "bool_array", R"([true,"true",false])", BoolList{true, false, false}},
      {__LINE__, "bool_array", std::nullopt, BoolList{}},
      {__LINE__, "object", R"( {"a" : [1, 2]} )", std::monostate{}, R"({"a" : [1, 2]})"},
      {__LINE__, "object", "[null]", std::monostate{}, "[null]"},
      {__LINE__, "object", R"("s\"x")", std::monostate{}, R"(s\"x)"},
      {__LINE__, "object", "5", std::monostate{}, "5"},
      {__LINE__, "object", std::nullopt, std::monostate{}, ""},
      {__LINE__, "null", "5", std::monostate{}},
      {__LINE__, "", "5", std::monostate{}},
      {__LINE__, "Int", "5", std::monostate{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // val is pasted in as JSON text, so a row that means a JSON string has to bring its own
    // quotes.
    std::string payload = std::string(R"({"val_t":")") + c.valT + "\"";
    if (c.val) {
      payload += std::string(R"(,"val":)") + *c.val;
    }
    payload += "}";
    auto [msg, err] = NewMessageFromBytes(payload);
    // An unusable value is no error: it shows in the fallback value and, for int, in
    // IntValueInvalid.
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(msg.ValueType, c.valT);
    EXPECT_TRUE(msg.Value == c.want) << payload;
    EXPECT_EQ(msg.ValueObj, c.wantObj);
    EXPECT_EQ(msg.IntValueInvalid, c.intInvalid);
  }
}

TEST(NewMessageFromBytes, ReadsTextFieldsLenientlyAndNeverVersionOrTags) {
  struct Case {
    int line;
    std::string payload;
    QuonMessage want;  // Properties defaults to an empty map below
    bool wantErr = false;
  };
  auto env = [](auto&& fill) {
    QuonMessage m;
    // The reader leaves an empty props map, not nullopt, when props is missing or of the wrong
    // kind and even when the text is rejected, so the expected message starts with one.
    m.Properties.emplace();
    fill(m);
    return m;
  };
  const Case cases[] = {
      {__LINE__,
       R"({"type":"cmd.volume.set","serv":"media_player","val_t":"int","val":30,)"
       R"("tags":["t"],"props":{"a":"b"},"ver":"1","corid":"c","resp_to":"r",)"
       R"("src":"s","ctime":"now","uid":"u"})",
       env([](QuonMessage& m) {
         // The payload also has tags and ver. They are not set here because the reader skips them,
         // and the checks in the loop expect them unset in each row.
         m.Type = "cmd.volume.set";
         m.Service = "media_player";
         m.ValueType = "int";
         m.Value = std::int64_t{30};
         m.Properties = Props{{"a", "b"}};
         m.CorrelationID = "c";
         m.ResponseToTopic = "r";
         m.Source = "s";
         m.CreationTime = "now";
         m.UID = "u";
       })},
      // First occurrence of a key counts, also for the value and its type.
      {__LINE__,
       R"({"type":"first","val_t":"string","val":"one","ty\u0070e":"second","val":"two",)"
       R"("val_t":"int"})",
       env([](QuonMessage& m) {
         // The key with the escaped p decodes to "type", so it counts as a repeat and loses. The
         // first val goes with the first val_t: "one" is read as a string, not "two" as an int.
         m.Type = "first";
         m.ValueType = "string";
         m.Value = std::string("one");
       })},
      // Wrong JSON kinds leave fields empty; props members become text.
      {__LINE__,
       R"( {"type":5,"serv":null,"uid":["x"],"corid":{"a":1},"src":"\u003c",)"
       R"("props":{"n":5,"b":false,"s":"x\"y","o":{}}} )",
       env([](QuonMessage& m) {
         // type, serv, uid and corid have kinds other than string and stay empty. In props the
         // members are turned into text instead: 5 gives "5" and {} gives "{}".
         m.Source = "<";
         m.Properties = Props{{"n", "5"}, {"b", "false"}, {"s", "x\"y"}, {"o", "{}"}};
       })},
      {__LINE__, R"({"props":"x","type":"t"})", env([](QuonMessage& m) { m.Type = "t"; })},
      // Not an object, not JSON at all, or broken after good members: nothing is kept.
      {__LINE__, "", env([](QuonMessage&) {}), true},
      {__LINE__, "hello", env([](QuonMessage&) {}), true},
      {__LINE__, R"(["type","t"])", env([](QuonMessage&) {}), true},
      {__LINE__, R"({"type":"t"} x)", env([](QuonMessage&) {}), true},
      {__LINE__, R"({"type":"t","val":01})", env([](QuonMessage&) {}), true},
      {__LINE__, R"({"type":"t","val":[1,}])", env([](QuonMessage&) {}), true},
      {__LINE__, "{\"type\":\"a\tb\"}", env([](QuonMessage&) {}), true},
      {__LINE__, R"({"type":"t")", env([](QuonMessage&) {}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [msg, err] = NewMessageFromBytes(c.payload);
    // Some failing rows have a complete "type" member before the fault. The checks below still
    // expect it empty, so members must not be handed out unless the whole text is valid.
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << err.Text();
    EXPECT_EQ(msg.Type, c.want.Type);
    EXPECT_EQ(msg.Service, c.want.Service);
    EXPECT_EQ(msg.ValueType, c.want.ValueType);
    EXPECT_TRUE(msg.Value == c.want.Value);
    EXPECT_EQ(msg.Tags, std::nullopt);
    EXPECT_EQ(msg.Properties, c.want.Properties);
    EXPECT_EQ(msg.Version, "");
    EXPECT_EQ(msg.CorrelationID, c.want.CorrelationID);
    EXPECT_EQ(msg.ResponseToTopic, c.want.ResponseToTopic);
    EXPECT_EQ(msg.Source, c.want.Source);
    EXPECT_EQ(msg.CreationTime, c.want.CreationTime);
    EXPECT_EQ(msg.UID, c.want.UID);
  }
}

TEST(NewMessageFromBytes, WritesBackWhatItReadWithEmptyPropsAsObject) {
  // Reading and writing again is not a lossless round trip. tags and ver are ignored by the
  // reader, val 7 is dropped because the type is "null", and the missing props become {} where
  // NewMessage without props would give null.
  auto [msg, err] = NewMessageFromBytes(
      R"({"type":"cmd.x","serv":"vexo","val_t":"null","val":7,"tags":["a"],"ver":"1","uid":"u"})");
  auto [json, werr] = msg.SerializeToJson();
  EXPECT_EQ(json,
            R"({"type":"cmd.x","serv":"vexo","val_t":"null","val":null,"tags":null,"props":{},)"
            R"("ver":"","corid":"","ctime":"","uid":"u"})");
}

TEST(QuonMessageGetters, ReturnOnlyTheKindTheValueHolds) {
  auto read = [](const char* valT, const char* val) {
    return NewMessageFromBytes(std::string(R"({"val_t":")") + valT + R"(","val":)" + val + "}")
        .value;
  };
  QuonMessage asInt = read("int", "42");
  QuonMessage asFloat = read("float", "12.5");
  QuonMessage asText = read("string", R"("hi")");
  QuonMessage asStrMap = read("str_map", R"({"a":"b"})");
  QuonMessage asBoolMap = read("bool_map", R"({"a":true,"b":false})");
  QuonMessage none = read("null", "1");

  EXPECT_EQ(asInt.GetIntValue().value, 42);
  EXPECT_FALSE(asInt.GetIntValue().err);
  EXPECT_EQ(asText.GetStringValue().value, "hi");
  EXPECT_EQ(asStrMap.GetStrMapValue().value, StrMap({{"a", "b"}}));
  EXPECT_EQ(asBoolMap.GetBoolMapValue().value, BoolMap({{"a", true}, {"b", false}}));

  struct Case {
    int line;
    Error err;
    const char* want;
  };
  // The texts are compared in full. They use Go notation for the expected type and the held value:
  // map[a:true b:false] for a map, <nil> for no value.
  const Case cases[] = {
      {__LINE__, asFloat.GetIntValue().err, "wrong value type. expected int64, got 12.5"},
      {__LINE__, asInt.GetStringValue().err, "wrong value type. expected string, got 42"},
      {__LINE__, asBoolMap.GetStrMapValue().err,
       "wrong value type. expected map[string]string, got map[a:true b:false]"},
      {__LINE__, asStrMap.GetBoolMapValue().err,
       "wrong value type. expected map[string]bool, got map[a:b]"},
      {__LINE__, none.GetIntValue().err, "wrong value type. expected int64, got <nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.err.Text(), c.want);
  }
  // A failed getter returns the empty value of its own type and converts nothing: 12.5 gives 0,
  // not 12.
  EXPECT_EQ(asFloat.GetIntValue().value, 0);
  EXPECT_TRUE(asInt.GetBoolMapValue().value.empty());
}

TEST(QuonMessageGetters, GetObjectValueDecodesTheRawObjectOnly) {
  auto [msg, err] = NewMessageFromBytes(
      R"({"type":"cmd.config.extended_set","val_t":"object","val":{"scan":10,"ok":[true]}})");
  nlohmann::json obj;
  // The message holds the object as raw text until this call, which parses it into obj and returns
  // an Error that is false on success.
  EXPECT_FALSE(msg.GetObjectValue(obj));
  EXPECT_EQ(obj, nlohmann::json({{"scan", 10}, {"ok", {true}}}));

  nlohmann::json untouched = "keep";
  QuonMessage notObject = NewMessageFromBytes(R"({"val_t":"int","val":1})").value;
  // The reader accepts this one, since a string is allowed for "object" and its content x goes to
  // ValueObj. The failure comes only when GetObjectValue tries to parse x.
  QuonMessage notJson = NewMessageFromBytes(R"({"val_t":"object","val":"x"})").value;
  EXPECT_TRUE(notObject.GetObjectValue(untouched));
  EXPECT_TRUE(notJson.GetObjectValue(untouched));
  EXPECT_EQ(untouched, "keep");
}

TEST(NewMessageFromBytes, ReadsAMemberNestedDeeperThan64LevelsAsMissing) {
  struct Case {
    int line;
    std::string valT;
    std::string val;
    std::string props;  // the JSON text of "props"
    QuonValue want;
    std::string wantObj;
    Props wantProps;
    bool readable;  // false: the reader reports the depth
  };
  const std::string limit = Nested(64, "1");
  // The outer brackets of a member count, the envelope's do not. A map holding Nested(63) has 64
  // levels and is read; with Nested(64) it has 65 and is treated as missing. props follows the
  // same count. A value refused this way becomes the empty value of its type, and an "object"
  // leaves ValueObj empty.
  const Case cases[] = {
      {__LINE__, "object", limit, "{}", std::monostate{}, limit, {}, true},
      {__LINE__, "object", Nested(65), "{}", std::monostate{}, "", {}, false},
      {__LINE__, "object", Nested(100000), "{}", std::monostate{}, "", {}, false},
      {__LINE__,
       "object",
       "{\"players\":" + Nested(64) + "}",
       "{}",
       std::monostate{},
       "",
       {},
       false},
      {__LINE__,
       "str_map",
       "{\"a\":" + Nested(63, "1") + "}",
       "{}",
       StrMap{{"a", Nested(63, "1")}},
       "",
       {},
       true},
      {__LINE__, "str_map", "{\"a\":" + Nested(64) + "}", "{}", StrMap{}, "", {}, false},
      {__LINE__, "str_array", "[" + Nested(64) + "]", "{}", StrList{}, "", {}, false},
      {__LINE__, "bool_map", Nested(100000), "{}", BoolMap{}, "", {}, false},
      {__LINE__, "string", "\"x\"", "{\"p\":" + Nested(64) + "}", std::string("x"), "", {}, false},
      {__LINE__, "string", "\"x\"", "{\"p\":" + Nested(63) + "}", std::string("x"), "",
       Props{{"p", Nested(63)}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // uid comes last, after the deep members, so the check on it proves that the reader goes on
    // behind a member it refuses.
    std::string payload = R"({"type":"cmd.x","serv":"vexo","val_t":")" + c.valT + R"(","val":)" +
                          c.val + R"(,"props":)" + c.props + R"(,"uid":"u"})";
    auto [msg, err] = NewMessageFromBytes(payload);
    // Everything else of the envelope is read as usual.
    EXPECT_EQ(msg.Type, "cmd.x");
    EXPECT_EQ(msg.Service, "vexo");
    EXPECT_EQ(msg.UID, "u");
    EXPECT_TRUE(msg.Value == c.want);
    EXPECT_EQ(msg.ValueObj, c.wantObj);
    EXPECT_EQ(msg.Properties, c.wantProps);
    // Here the error comes with a filled message, unlike a syntax error, which leaves nothing. A
    // caller that looks only at the error would drop a message whose type, service and uid were
    // read.
    EXPECT_EQ(static_cast<bool>(err), !c.readable) << err.Text();
    if (!c.readable) {
      EXPECT_NE(err.Text().find("deeper than 64 levels"), std::string::npos) << err.Text();
    }
  }
}

TEST(QuonMessageGetters, GetObjectValueRefusesTextNestedDeeperThan64Levels) {
  struct Case {
    int line;
    std::string raw;
    bool ok;
  };
  // The brackets inside the string in the first row do not count, so its depth stays 64. In the
  // second and third rows the object adds one level to those of Nested: 63 gives 64 and passes, 64
  // gives 65 and fails.
  const Case cases[] = {
      {__LINE__, Nested(64, "\"]]]]\""), true},
      {__LINE__, "{\"a\":" + Nested(63) + "}", true},
      {__LINE__, "{\"a\":" + Nested(64) + "}", false},
      {__LINE__, Nested(65), false},
      {__LINE__, Nested(100000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    QuonMessage msg;
    msg.ValueType = "object";
    // As an inbound string value would leave it: the scanner does not look inside strings.
    msg.ValueObj = c.raw;
    nlohmann::json out = "keep";
    Error err = msg.GetObjectValue(out);
    EXPECT_EQ(static_cast<bool>(err), !c.ok) << err.Text();
    if (c.ok) {
      // Both sides go through the same parser and dump, so spacing does not matter.
      EXPECT_EQ(out.dump(), nlohmann::json::parse(c.raw).dump());
    } else {
      EXPECT_EQ(out, "keep");
    }
  }
}

}  // namespace
}  // namespace quonkit
