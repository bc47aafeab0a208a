#include "discovery/mdns/dns_message.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vexo::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A length-prefixed label or character string.
Bytes L(std::string_view s) {
  // Byte by byte: GCC 12 at -O2 misreads a range insert after a one-element start as an
  // out-of-bounds copy (-Warray-bounds).
  Bytes out;
  out.reserve(s.size() + 1);
  out.push_back(static_cast<std::uint8_t>(s.size()));
  for (char c : s) {
    out.push_back(static_cast<std::uint8_t>(c));
  }
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// What a SoundTouch speaker sends: the PTR in the answers, SRV, TXT, A and AAAA in the
// additionals, names compressed, the cache-flush bit on the unique records. Offsets: service
// name 12 (_tcp 24, local 29), instance name 46, host name 74.
Bytes Announcement() {
  return Cat({
      {0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04},
      // PTR _soundtouch._tcp.local -> Kitchen._soundtouch._tcp.local, TTL 4500
      L("_soundtouch"),
      L("_tcp"),
      L("local"),
      {0x00},
      {0x00, 0x0c, 0x00, 0x01, 0x00, 0x00, 0x11, 0x94, 0x00, 0x0a},
      L("Kitchen"),
      {0xc0, 0x0c},
      // SRV Kitchen... -> port 8090, SoundTouch-Kitchen.local, TTL 120
      {0xc0, 0x2e, 0x00, 0x21, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x1b},
      {0x00, 0x00, 0x00, 0x00, 0x1f, 0x9a},
      L("SoundTouch-Kitchen"),
      {0xc0, 0x1d},
      // TXT Kitchen... MAC, MODEL
      {0xc0, 0x2e, 0x00, 0x10, 0x80, 0x01, 0x00, 0x00, 0x11, 0x94, 0x00, 0x25},
      L("MAC=A0F6FD123456"),
      L("MODEL=SoundTouch 10"),
      // A SoundTouch-Kitchen.local -> 192.168.1.20
      {0xc0, 0x4a, 0x00, 0x01, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x04, 192, 168, 1, 20},
      // AAAA SoundTouch-Kitchen.local -> fe80::1
      {0xc0, 0x4a, 0x00, 0x1c, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x10},
      {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
  });
}

TEST(ParseMessage, ReadsATypicalSoundTouchAnnouncement) {
  const Bytes packet = Announcement();
  ASSERT_EQ(packet.size(), 188u);
  auto [msg, err] = ParseMessage(packet);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(msg.IsResponse());
  EXPECT_TRUE(msg.questions.empty());
  ASSERT_EQ(msg.answers.size(), 1u);
  ASSERT_EQ(msg.additionals.size(), 4u);

  const auto& ptr = msg.answers[0];
  EXPECT_EQ(ptr.name, "_soundtouch._tcp.local");
  EXPECT_EQ(ptr.type, kTypePTR);
  EXPECT_EQ(ptr.rrclass, kClassIN);
  EXPECT_FALSE(ptr.cacheFlush);
  EXPECT_EQ(ptr.ttl, 4500u);
  EXPECT_EQ(ptr.target, "Kitchen._soundtouch._tcp.local");

  const auto& srv = msg.additionals[0];
  EXPECT_EQ(srv.name, "Kitchen._soundtouch._tcp.local");
  EXPECT_EQ(srv.type, kTypeSRV);
  EXPECT_EQ(srv.rrclass, kClassIN);
  EXPECT_TRUE(srv.cacheFlush);
  EXPECT_EQ(srv.ttl, 120u);
  EXPECT_EQ(srv.port, 8090);
  EXPECT_EQ(srv.target, "SoundTouch-Kitchen.local");

  const auto& txt = msg.additionals[1];
  EXPECT_EQ(txt.type, kTypeTXT);
  EXPECT_EQ(txt.rrclass, kClassIN);
  EXPECT_EQ(txt.texts, (std::vector<std::string>{"MAC=A0F6FD123456", "MODEL=SoundTouch 10"}));

  const auto& a = msg.additionals[2];
  EXPECT_EQ(a.name, "SoundTouch-Kitchen.local");
  EXPECT_EQ(a.type, kTypeA);
  EXPECT_EQ(a.address, "192.168.1.20");
  const auto& aaaa = msg.additionals[3];
  EXPECT_EQ(aaaa.type, kTypeAAAA);
  EXPECT_EQ(aaaa.address, "fe80::1");
}

TEST(ParseMessage, KeepsOddLabelsAndUnknownRecordsIntact) {
  // A question, then an answer of an unknown type (HINFO, 13) whose owner name holds a dot,
  // a backslash and upper case, then an empty TXT (one zero-length string).
  const Bytes packet = Cat({
      {0x00, 0x07, 0x84, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00},
      L("Mr. B\\ath"),
      L("local"),
      {0x00},
      {0x00, 0x0c, 0x80, 0x01},
      {0xc0, 0x0c, 0x00, 0x0d, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x02, 0xaa, 0xbb},
      {0xc0, 0x0c, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0x00},
  });
  auto [msg, err] = ParseMessage(packet);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(msg.id, 7);
  ASSERT_EQ(msg.questions.size(), 1u);
  EXPECT_EQ(msg.questions[0].name, "Mr\\. B\\\\ath.local");
  EXPECT_TRUE(msg.questions[0].unicastResponse);
  EXPECT_EQ(msg.questions[0].qclass, kClassIN);
  ASSERT_EQ(msg.answers.size(), 2u);
  EXPECT_EQ(msg.answers[0].type, 13);
  EXPECT_EQ(msg.answers[0].ttl, 5u);
  EXPECT_TRUE(msg.answers[1].texts.empty());

  auto [labels, splitErr] = SplitName(msg.questions[0].name);
  ASSERT_FALSE(splitErr);
  EXPECT_EQ(labels, (std::vector<std::string>{"Mr. B\\ath", "local"}));
  EXPECT_EQ(JoinLabels(labels), msg.questions[0].name);
  EXPECT_EQ(NameKey("SoundTouch-Kitchen.LOCAL"), "soundtouch-kitchen.local");
}

TEST(ParseMessage, RejectsEveryTruncationOfAValidPacket) {
  const Bytes packet = Announcement();
  for (std::size_t n = 0; n < packet.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes cut(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_TRUE(ParseMessage(cut).err);
  }
}

TEST(ParseMessage, RejectsMalformedPackets) {
  const Bytes oneQuestion = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  const Bytes oneAnswer = {0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0};
  // A record header for the name "a" at offset 12: type, class IN, TTL 1, then the length.
  auto answer = [&](std::uint16_t type, Bytes rdata, int rdlen = -1) {
    const auto len = static_cast<std::uint16_t>(rdlen < 0 ? rdata.size() : rdlen);
    return Cat({oneAnswer,
                L("a"),
                {0x00},
                {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0x00, 0x01,
                 0, 0, 0, 1, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)},
                rdata});
  };
  Bytes longName = oneQuestion;
  for (int i = 0; i < 5; ++i) {
    const Bytes label = L(std::string(51, 'x'));
    longName.insert(longName.end(), label.begin(), label.end());
  }
  longName.insert(longName.end(), {0x00, 0x00, 0x0c, 0x00, 0x01});
  // 3 * 63-byte labels: fine on their own, too long when a second name adds a 63-byte label
  // and points back at them.
  Bytes longViaPointer = {0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const Bytes label = L(std::string(63, 'y'));
    longViaPointer.insert(longViaPointer.end(), label.begin(), label.end());
  }
  longViaPointer.insert(longViaPointer.end(), {0x00, 0x00, 0x0c, 0x00, 0x01});
  const Bytes extra = Cat({L(std::string(63, 'z')), {0xc0, 0x0c, 0x00, 0x0c, 0x00, 0x01}});
  longViaPointer.insert(longViaPointer.end(), extra.begin(), extra.end());

  struct Case {
    int line;
    Bytes packet;
  };
  const Case cases[] = {
      {__LINE__, {}},
      {__LINE__, {0x00, 0x00, 0x84}},
      // A pointer to itself.
      {__LINE__, Cat({oneQuestion, {0xc0, 0x0c, 0x00, 0x0c, 0x00, 0x01}})},
      // A label, then a pointer back to that label: a loop through backward pointers.
      {__LINE__, Cat({oneQuestion, L("a"), {0xc0, 0x0c, 0x00, 0x0c, 0x00, 0x01}})},
      // Pointers forward, and beyond the packet.
      {__LINE__, Cat({oneQuestion, {0xc0, 0x0e, 0x01, 'a', 0x00, 0x00, 0x0c, 0x00, 0x01}})},
      {__LINE__, Cat({oneQuestion, {0xff, 0xff, 0x00, 0x0c, 0x00, 0x01}})},
      // A pointer cut after its first byte.
      {__LINE__, Cat({oneQuestion, {0xc0}})},
      // A label longer than what is left of the packet.
      {__LINE__, Cat({oneQuestion, {0x3f, 'a', 'b', 'c'}})},
      // Reserved label types 0x40 and 0x80.
      {__LINE__, Cat({oneQuestion, {0x41, 'a', 0x00, 0x00, 0x0c, 0x00, 0x01}})},
      {__LINE__, Cat({oneQuestion, {0x81, 'a', 0x00, 0x00, 0x0c, 0x00, 0x01}})},
      // Names over 255 bytes, plain and through a pointer.
      {__LINE__, longName},
      {__LINE__, longViaPointer},
      // Counts far beyond the data.
      {__LINE__, {0x00, 0x00, 0x84, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      // Record data longer than the packet.
      {__LINE__, answer(kTypeA, {1, 2, 3, 4}, 200)},
      // Address records of the wrong size.
      {__LINE__, answer(kTypeA, {1, 2, 3})},
      {__LINE__, answer(kTypeAAAA, Bytes(15, 0))},
      // A TXT string running past its record.
      {__LINE__, answer(kTypeTXT, {0x05, 'a', 'b'})},
      // An SRV too short for its fixed fields, and one whose target runs past the record.
      {__LINE__, answer(kTypeSRV, {0, 0, 0, 0})},
      {__LINE__, Cat({answer(kTypeSRV, Cat({{0, 0, 0, 0, 0x1f, 0x9a}, L("host")}), 8), {0x00}})},
      // A PTR whose target runs past the record.
      {__LINE__, Cat({answer(kTypePTR, L("host"), 2), {0x00}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_TRUE(ParseMessage(c.packet).err);
  }
}

TEST(BuildQuery, WritesPlainQuestionsThatParseBack) {
  auto [packet, err] =
      BuildQuery({{"_soundtouch._tcp.local", kTypePTR},
                  {"Mr\\. Bath._soundtouch._tcp.local", kTypeSRV, kClassIN, true}});
  ASSERT_FALSE(err) << err.Text();
  const Bytes head = Cat({{0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0},
                          L("_soundtouch"),
                          L("_tcp"),
                          L("local"),
                          {0x00, 0x00, 0x0c, 0x00, 0x01},
                          L("Mr. Bath")});
  ASSERT_GE(packet.size(), head.size());
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(head.size())), head);

  auto [msg, parseErr] = ParseMessage(packet);
  ASSERT_FALSE(parseErr) << parseErr.Text();
  EXPECT_FALSE(msg.IsResponse());
  ASSERT_EQ(msg.questions.size(), 2u);
  EXPECT_EQ(msg.questions[0].name, "_soundtouch._tcp.local");
  EXPECT_EQ(msg.questions[0].type, kTypePTR);
  EXPECT_FALSE(msg.questions[0].unicastResponse);
  EXPECT_EQ(msg.questions[1].name, "Mr\\. Bath._soundtouch._tcp.local");
  EXPECT_EQ(msg.questions[1].type, kTypeSRV);
  EXPECT_TRUE(msg.questions[1].unicastResponse);
}

TEST(BuildQuery, RejectsNamesThatCannotBeEncoded) {
  struct Case {
    int line;
    std::vector<Question> questions;
  };
  std::string tooLong;
  for (int i = 0; i < 4; ++i) {
    tooLong += std::string(63, 'n') + ".";
  }
  tooLong.pop_back();  // 4 * 64 + 1 = 257 bytes on the wire
  const Case cases[] = {
      {__LINE__, {}},
      {__LINE__, {{"a..local", kTypePTR}}},
      {__LINE__, {{std::string(64, 'a') + ".local", kTypePTR}}},
      {__LINE__, {{tooLong, kTypePTR}}},
      {__LINE__, {{"dangling\\", kTypePTR}}},
      {__LINE__, {{"_soundtouch._tcp.local", kTypePTR}, {"x..y", kTypeA}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_TRUE(BuildQuery(c.questions).err);
  }
  EXPECT_FALSE(BuildQuery({{std::string(63, 'a') + ".local", kTypePTR}}).err);
}

}  // namespace
}  // namespace vexo::mdns
