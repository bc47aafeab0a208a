/*
 * Checks QuoteText row by row: printable text passes through, while quotes, control bytes,
 * invisible code points and invalid UTF-8 come out as escapes.
 */
#include "utils/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace vexo::utils {
namespace {

TEST(QuoteText, EscapesLikeAPrintfQuote) {
  struct Case {
    int line;
    std::string in;
    std::string want;
  };
  // The row starting with a zero byte passes its length, as a plain literal would end there. The
  // split literal keeps "a" from being read as another hex digit of \xff.
  const Case cases[] = {
      {__LINE__, "abc", R"("abc")"},
      {__LINE__, "", R"("")"},
      {__LINE__, "a\"b\\c", R"("a\"b\\c")"},
      {__LINE__, "\t\n\r\a\b\f\v", R"("\t\n\r\a\b\f\v")"},
      {__LINE__, std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {__LINE__, "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {__LINE__, "\xc2\xa0\xc2\x85\xe2\x80\xa8\xef\xbb\xbf", R"("\u00a0\u0085\u2028\ufeff")"},
      {__LINE__, "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {__LINE__,
       "\xff"
       "a\xc3",
       R"("\xffa\xc3")"},
      {__LINE__, "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(QuoteText(c.in), c.want);
  }
}

}  // namespace
}  // namespace vexo::utils
