#include "quonkit/address.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quonkit/utils/utils.h"

namespace quonkit {
namespace {

// An address from its fields in declaration order; missing trailing fields are empty.
Address Addr(std::vector<std::string> f) {
  f.resize(8);
  return {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
}

TEST(NewAddressFromString, ParsesComponentsAndSerializesThemBack) {
  struct Case {
    int line;
    const char* topic;
    Address want;
    const char* written;
  };
  const Case cases[] = {
      {__LINE__, "pt:j1/mt:cmd/rt:dev/rn:vexo/ad:1/sv:media_player/ad:ABC",
       Addr({"", "j1", "cmd", "dev", "vexo", "1", "media_player", "ABC"}),
       "pt:j1/mt:cmd/rt:dev/rn:vexo/ad:1/sv:media_player/ad:ABC"},
      {__LINE__, "pt:j1/mt:cmd/rt:discovery", Addr({"", "j1", "cmd", "discovery"}),
       "pt:j1/mt:cmd/rt:discovery"},
      {__LINE__, "prefix/pt:j1/mt:evt/rt:ad/rn:vexo/ad:1",
       Addr({"prefix", "j1", "evt", "ad", "vexo", "1"}), "prefix/pt:j1/mt:evt/rt:ad/rn:vexo/ad:1"},
      {__LINE__, "pt:j1/mt:evt/rt:ad/rn:vexo", Addr({"", "j1", "evt", "ad", "vexo"}),
       "pt:j1/mt:evt/rt:ad/rn:vexo/ad:"},
      // Unknown keys are ignored, a repeated key overwrites, "ad" after "sv" is the service's.
      {__LINE__, "pt:j1/xx:y/rt:app/rt:cloud/rn:a/ad:2/ad:3",
       Addr({"", "j1", "", "cloud", "a", "3"}), "pt:j1/mt:/rt:cloud/rn:a/ad:3"},
      {__LINE__, "mt:cmd/ad:9/sv:s/ad:8/rt:dev", Addr({"", "", "cmd", "dev", "", "9", "s", "8"}),
       "pt:j1/mt:cmd/rt:dev/rn:/ad:9/sv:s/ad:8"},
      // A bare first component is the prefix even when empty; unknown resource types write
      // nothing after it.
      {__LINE__, "/pt:j1", Addr({"", "j1"}), ""},
      {__LINE__, "", Addr({}), ""},
      {__LINE__, "p/rt:other", Addr({"p", "", "", "other"}), "p/"},
      {__LINE__, "pt:/mt:", Addr({}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [addr, err] = NewAddressFromString(c.topic);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(addr, c.want);
    EXPECT_EQ(addr.Serialize(), c.written);
  }
}

TEST(NewAddressFromString, RejectsComponentsThatAreNotOneKeyAndValue) {
  const char* topics[] = {
      "pt:j1/mt:evt/rt:ad/rn:vexo/ad:1/",  // trailing "/"
      "pt:j1//mt:evt",                     // empty component
      "pt:j1/+/rt:dev",                    // wildcard level
      "pt:j1/mt:cmd/#",
      "pt:j1/mt:evt/rt:ad/rn:vexo/ad:1:2",
      "a:b:c",
      "prefix/other",
  };
  for (const char* topic : topics) {
    SCOPED_TRACE(topic);
    auto [addr, err] = NewAddressFromString(topic);
    EXPECT_EQ(err.Text(), "Incorrectly formatted address");
    EXPECT_EQ(addr, Address{});
  }
}

TEST(AddressSerialize, WritesWildcardsAloneAndDefaultsThePayloadType) {
  Address dev = Addr({"", "", "cmd", "dev", "vexo", "1", "+", "#"});
  EXPECT_EQ(dev.Serialize(), "pt:j1/mt:cmd/rt:dev/rn:vexo/ad:1/+/#");
  EXPECT_EQ(dev.PayloadType, "j1");
  EXPECT_EQ(Address::prepComp("ad", ""), "ad:");
  EXPECT_EQ(Address::prepComp("ad", "+x"), "ad:+x");
}

TEST(RouteIncludesTopic, MatchesLevelByLevelWithWildcards) {
  struct Case {
    int line;
    const char* route;
    const char* topic;
    bool want;
  };
  const Case cases[] = {
      {__LINE__, "a/#", "a", true},
      {__LINE__, "a/#", "a/b", true},
      {__LINE__, "a/#", "a/b/c", true},
      {__LINE__, "a/#", "b", false},
      {__LINE__, "a/+", "a/b", true},
      {__LINE__, "a/+", "a/", true},
      {__LINE__, "a/+", "a", false},
      {__LINE__, "a/+", "a/b/c", false},
      {__LINE__, "#", "", true},
      {__LINE__, "#", "x/y", true},
      {__LINE__, "", "", true},
      {__LINE__, "", "a", false},
      {__LINE__, "a", "", false},
      {__LINE__, "a/#/z", "a/b/c", true},
      {__LINE__, "A/b", "a/b", false},
      {__LINE__, "a+/b", "ax/b", false},
      {__LINE__, "a+/b", "a+/b", true},
      {__LINE__, "+/+", "$SYS/x", true},
      {__LINE__, "pt:j1/mt:cmd/rt:discovery", "pt:j1/mt:cmd/rt:discovery", true},
      {__LINE__, "pt:j1/mt:cmd/rt:discovery", "pt:j1/mt:cmd/rt:discovery/", false},
      {__LINE__, "pt:j1/+/rt:dev/rn:vexo/ad:1/#",
       "pt:j1/mt:cmd/rt:dev/rn:vexo/ad:1/sv:media_player/ad:X", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(utils::RouteIncludesTopic(c.route, c.topic), c.want) << c.route << " vs " << c.topic;
  }
}

TEST(IsPublishTopic, TakesWhatABrokerTakesForAPublish) {
  struct Case {
    int line;
    std::string topic;
    bool want;
  };
  const Case cases[] = {
      {__LINE__, "pt:j1/mt:evt/rt:ad/rn:vexo/ad:1", true},
      {__LINE__, "/", true},
      {__LINE__, "a//b", true},
      {__LINE__, "caf\xc3\xa9/\xf0\x9f\x98\x80", true},
      {__LINE__, "$SYS/x", true},
      {__LINE__, "", false},
      {__LINE__, "a/#", false},
      {__LINE__, "a/+/b", false},
      {__LINE__, "a+b", false},
      {__LINE__, std::string("a\0b", 3), false},
      {__LINE__, "a\nb", false},
      {__LINE__, "a\x7f", false},
      {__LINE__, "a\xc2\x85", false},      // U+0085, a control character
      {__LINE__, "a\xef\xbf\xbf", false},  // U+FFFF
      {__LINE__, "a\xff", false},          // not UTF-8
      {__LINE__, "a\xed\xa0\x80", false},  // a surrogate
      {__LINE__, "a\xc3", false},          // cut short
      {__LINE__, std::string(65535, 'a'), true},
      {__LINE__, std::string(65536, 'a'), false},
      {__LINE__, std::string(199, '/'), true},  // 200 levels
      {__LINE__, std::string(200, '/'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(utils::IsPublishTopic(c.topic), c.want);
  }
}

}  // namespace
}  // namespace quonkit
