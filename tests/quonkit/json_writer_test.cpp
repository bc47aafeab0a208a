/*
 * Tests JsonWriter by feeding it values through its calls and comparing the exact text that Take
 * returns. The rows fix number formatting, string escaping, comma placement and the order of
 * object keys. A float that JSON cannot express does not stop the writer but is remembered in Err.
 */
#include "quonkit/json_writer.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quonkit {
namespace {

TEST(JsonWriter, WritesFloatsInShortestFormWithExponentOnlyOutsideTheUsualRange) {
  struct Case {
    int line;
    double value;
    const char* want;
  };
  // Nonzero values use plain digits from 1e-6 up to below 1e21 and an exponent outside that range,
  // without padding zeros: 1e-7, 1e+21. The digits are the fewest that read back as the same
  // double, so 0.1 + 0.2 needs seventeen.
  const Case cases[] = {
      {__LINE__, 1.0, "1"},
      {__LINE__, 0.0, "0"},
      {__LINE__, -0.0, "-0"},
      {__LINE__, 12.5, "12.5"},
      {__LINE__, -3.25, "-3.25"},
      {__LINE__, 0.1, "0.1"},
      {__LINE__, 0.1 + 0.2, "0.30000000000000004"},
      {__LINE__, 100.0, "100"},
      {__LINE__, 1e-6, "0.000001"},
      {__LINE__, 0.000123, "0.000123"},
      {__LINE__, 1e-7, "1e-7"},
      {__LINE__, -1.23456789e-7, "-1.23456789e-7"},
      {__LINE__, 1e-10, "1e-10"},
      {__LINE__, 1e20, "100000000000000000000"},
      // Shortest digits, then zeros: not the exact binary value 123456789012345683968.
      {__LINE__, 123456789012345680000.0, "123456789012345680000"},
      {__LINE__, 1e21, "1e+21"},
      {__LINE__, 1.5e300, "1.5e+300"},
      {__LINE__, std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {__LINE__, std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    JsonWriter w;
    w.Float(c.value);
    EXPECT_FALSE(w.Err());
    EXPECT_EQ(w.Take(), c.want);
  }
}

TEST(JsonWriter, NonFiniteFloatIsWrittenAsNullAndReported) {
  JsonWriter w;
  w.BeginArray();
  w.Float(1);
  w.Float(std::nan(""));
  w.Float(std::numeric_limits<double>::infinity());
  w.EndArray();
  // Err keeps the first problem, NaN, though infinity follows. Both bad values are written as
  // null, so the array keeps its length and stays valid JSON.
  EXPECT_EQ(w.Err().Text(), "json: unsupported value: NaN");
  EXPECT_EQ(w.Take(), "[1,null,null]");
}

TEST(JsonWriter, EscapesStringsForSafeEmbedding) {
  struct Case {
    int line;
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {__LINE__, "plain / text", R"("plain / text")"},
      {__LINE__, "a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {__LINE__, "q\"b\\", R"("q\"b\\")"},
      {__LINE__, "\n\r\t", R"("\n\r\t")"},
      {__LINE__, std::string("\x00\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {__LINE__, "\x7f", "\"\x7f\""},
      {__LINE__, "\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      // Valid multi-byte text (U+00E9, U+20AC, U+1F600, U+FFFD itself) passes through.
      {__LINE__, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      // Each byte that is not part of valid UTF-8 becomes one U+FFFD escape.
      {__LINE__,
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {__LINE__, "\xe2\x82", R"("\ufffd\ufffd")"},
      {__LINE__, "\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {__LINE__, "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate D800
      {__LINE__, "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {__LINE__, "\x80x", R"("\ufffdx")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    JsonWriter w;
    w.String(c.in);
    EXPECT_EQ(w.Take(), c.want);
  }
}

TEST(JsonWriter, NestsObjectsAndArraysWithCommasOnlyBetweenValues) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.Key("b<");
  w.Bool(false);
  w.Key("c");
  // The largest unsigned 64-bit value, which a signed 64-bit integer could not hold.
  w.Uint(18446744073709551615u);
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({"a":[-1,{},[],null],"b\u003c":false,"c":18446744073709551615})");
  // Take left the writer empty, with no open container or pending comma.
  w.Int(5);
  EXPECT_EQ(w.Take(), "5");
}

TEST(JsonWriter, AnySortsKeysAndKeepsIntegersApartFromFloats) {
  // Keys sort by byte value, so "B" comes before "a". The 64-bit integers keep their full digits,
  // while as a double 18446744073709551615 would be rounded; 1.0 is a float and loses its point.
  nlohmann::json v =
      nlohmann::json::parse(R"({"z":1,"a":{"y":[1.0,2.5,-0.0,1e21],"b":null},"B":"<",)"
                            R"("m":-9223372036854775808,"u":18446744073709551615,"t":true})");
  JsonWriter w;
  w.Any(v);
  EXPECT_EQ(w.Take(), R"({"B":"\u003c","a":{"b":null,"y":[1,2.5,-0,1e+21]},)"
                      R"("m":-9223372036854775808,"t":true,"u":18446744073709551615,"z":1})");
}

}  // namespace
}  // namespace quonkit
