/*
 * Tests the WebSocket frame encoder and the incremental frame reader, against each other and
 * against frames built by hand. Raw writes frames that may break the protocol, and ReadAll feeds a
 * stream to a fresh reader, whole or one byte per call, and returns the events, the error and the
 * close code together. Running the same stream both ways shows that the result does not depend on
 * how the bytes were cut. An Error tests as true when it holds a failure, so ASSERT_FALSE on a
 * Read means success.
 */
#include "push/frame.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexo::push {
namespace {

constexpr MaskKey kMask = {0x12, 0x34, 0x56, 0x78};
const FrameReaderOptions kClientSide{false, 1024};  // reads a server's frames
const FrameReaderOptions kServerSide{true, 1024};   // reads a client's frames

// A frame written byte by byte: `b0` carries FIN, RSV and the opcode; the length is encoded in
// the shortest form unless `len7` forces the 7-bit field.
std::string Raw(std::uint8_t b0, const std::string& payload, int len7 = -1) {
  std::string f(1, static_cast<char>(b0));
  const std::size_t n = payload.size();
  if (len7 >= 0) {
    f += static_cast<char>(len7);
  } else if (n < 126) {
    f += static_cast<char>(n);
  } else {
    // The value 126 announces a 16-bit length, high byte first: 200 bytes are written as 126, 0,
    // 200. There is no 64-bit form here, so a payload must stay below 65536 bytes or its length
    // loses the upper bits.
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  }
  return f + payload;
}

struct Outcome {
  std::vector<FrameEvent> events;
  quonkit::Error err;
  std::uint16_t code = 0;
};

Outcome ReadAll(const FrameReaderOptions& options, const std::string& bytes, bool oneByOne) {
  FrameReader reader(options);
  Outcome o;
  if (!oneByOne) {
    o.err = reader.Read(bytes, o.events);
  } else {
    // Single bytes put a read boundary inside headers, length fields and payloads alike.
    for (char c : bytes) {
      // The assignment is the condition: the loop stops at the first byte that fails, and o.err
      // keeps that error.
      if ((o.err = reader.Read(std::string(1, c), o.events))) {
        break;
      }
    }
  }
  o.code = reader.FaultCloseCode();
  return o;
}

TEST(EncodeFrame, EveryLengthFormRoundTripsMaskedAndUnmasked) {
  // The sizes lie on both sides of each change of form: up to 125 the length fits the 7-bit field,
  // 126 to 65535 take 16 bits, and from 65536 on it takes 64 bits.
  for (std::size_t n : {0u, 1u, 125u, 126u, 127u, 65535u, 65536u, 70000u}) {
    SCOPED_TRACE(n);
    std::string payload(n, '\0');
    // A running alphabet shows bytes that were shifted or unmasked with the wrong key byte, which
    // a constant fill could hide.
    for (std::size_t i = 0; i < n; ++i) {
      payload[i] = static_cast<char>('a' + i % 26);
    }
    // The bound lies above the largest size, 70000, so no case fails for being too big.
    const FrameReaderOptions big{false, 100000};
    std::vector<FrameEvent> events;
    FrameReader client(big);
    ASSERT_FALSE(client.Read(EncodeFrame(Opcode::kText, payload), events));
    // The reader on the server side demands masked frames and the one on the client side refuses
    // them, so each direction needs its own reader. Both append to the same vector, which gives
    // two events.
    FrameReader server({true, 100000});
    ASSERT_FALSE(server.Read(EncodeFrame(Opcode::kBinary, payload, kMask), events));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].opcode, Opcode::kText);
    EXPECT_EQ(events[0].payload, payload);
    EXPECT_EQ(events[1].opcode, Opcode::kBinary);
    EXPECT_EQ(events[1].payload, payload);
  }
}

TEST(EncodeFrame, MasksThePayloadWithTheKey) {
  // The second byte 0x85 is the mask bit 0x80 plus the length 5. The key is applied in turn and
  // wraps: 'H' 0x48 with 0x37 gives 0x7f, and the fifth byte 'o' 0x6f meets 0x37 again and gives
  // 0x58.
  const std::string f = EncodeFrame(Opcode::kText, "Hello", MaskKey{0x37, 0xfa, 0x21, 0x3d});
  // The masked "Hello" of RFC 6455 section 5.7.
  EXPECT_EQ(f, std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11));
}

TEST(FrameReader, StreamSplitAnywhereGivesTheSameEvents) {
  std::string stream = Raw(0x01, "Hel") +                  // text, not final
                       Raw(0x89, "p1") +                   // ping in between
                       Raw(0x00, "lo ") +                  // continuation
                       Raw(0x80, std::string(200, 'w')) +  // final continuation, 16-bit length
                       Raw(0x8A, "") +                     // pong
                       EncodeFrame(Opcode::kText, "\xC3\xA9t\xC3\xA9") +
                       EncodeFrame(Opcode::kClose, ClosePayload(1001, "bye"));
  for (bool oneByOne : {false, true}) {
    SCOPED_TRACE(oneByOne);
    Outcome o = ReadAll(kClientSide, stream, oneByOne);
    ASSERT_FALSE(o.err) << o.err.Text();
    // Seven frames give five events, because the three text fragments join into one. The ping is
    // complete while that text is still open, so it comes first.
    ASSERT_EQ(o.events.size(), 5u);
    EXPECT_EQ(o.events[0].opcode, Opcode::kPing);
    EXPECT_EQ(o.events[0].payload, "p1");
    EXPECT_EQ(o.events[1].opcode, Opcode::kText);
    EXPECT_EQ(o.events[1].payload, "Hello " + std::string(200, 'w'));
    EXPECT_EQ(o.events[2].opcode, Opcode::kPong);
    EXPECT_EQ(o.events[3].payload, "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(o.events[4].opcode, Opcode::kClose);
    // The first two bytes of a close payload are the code; only the reason after them is left in
    // payload.
    EXPECT_EQ(o.events[4].closeCode, 1001);
    EXPECT_EQ(o.events[4].payload, "bye");
  }
}

TEST(FrameReader, TextSplitInsideACharacterAcrossFragmentsIsValid) {
  // "é" is C3 A9; the fragments cut between the two bytes.
  Outcome o = ReadAll(kClientSide, Raw(0x01, "a\xC3") + Raw(0x80, "\xA9z"), false);
  // UTF-8 is judged over the joined message. The first fragment ends in a lone C3 and would be
  // invalid if checked by itself.
  ASSERT_FALSE(o.err) << o.err.Text();
  ASSERT_EQ(o.events.size(), 1u);
  EXPECT_EQ(o.events[0].payload, "a\xC3\xA9z");
}

TEST(FrameReader, BrokenRulesFailWithTheirCloseCode) {
  struct Case {
    int line;
    FrameReaderOptions options;
    std::string bytes;
    std::uint16_t code;
    std::string text;
  };
  const std::string okText = Raw(0x81, "ok");
  // The first byte selects the rule: 0xC1 and 0x91 set a reserved bit beside FIN and the text
  // opcode, and 0x09 is a ping without FIN. In the close rows 03 ED is 1005, a code that may not
  // be sent, while 03 E8 is 1000, so there only the reason is at fault. Strings that hold zero
  // bytes are built with an explicit length, as the literal would otherwise end at the first zero.
  const Case cases[] = {
      {__LINE__, kClientSide, Raw(0xC1, "x"), 1002, "reserved bits"},
      {__LINE__, kClientSide, Raw(0x91, "x"), 1002, "reserved bits"},
      {__LINE__, kClientSide, Raw(0x83, "x"), 1002, "unknown opcode 3"},
      {__LINE__, kClientSide, Raw(0x8B, "x"), 1002, "unknown opcode 11"},
      {__LINE__, kClientSide, EncodeFrame(Opcode::kText, "x", kMask), 1002, "masked frame"},
      {__LINE__, kServerSide, EncodeFrame(Opcode::kText, "x"), 1002, "unmasked frame"},
      {__LINE__, kClientSide, Raw(0x89, std::string(126, 'p')), 1002, "longer than 125"},
      {__LINE__, kClientSide, Raw(0x09, "p"), 1002, "fragmented control"},
      {__LINE__, kClientSide, Raw(0x80, "x"), 1002, "continuation frame without"},
      {__LINE__, kClientSide, Raw(0x01, "a") + Raw(0x81, "b"), 1002, "new message before"},
      {__LINE__, kClientSide, std::string("\x81\x7f\x80\0\0\0\0\0\0\0", 10), 1002,
       "most significant bit"},
      {__LINE__, kClientSide, Raw(0x88, "\x03"), 1002, "one-byte payload"},
      {__LINE__, kClientSide, Raw(0x88, std::string("\x03\xED", 2)), 1002, "code 1005"},
      {__LINE__, kClientSide, Raw(0x88, std::string("\x03\xE8\xFF", 3)), 1007, "close reason"},
      {__LINE__, kClientSide, Raw(0x81, "a\xFF"), 1007, "not valid UTF-8"},
      {__LINE__, kClientSide, Raw(0x81, "\xED\xA0\x80"), 1007, "not valid UTF-8"},  // surrogate
      {__LINE__, kClientSide, Raw(0x81, "\xC0\xAF"), 1007, "not valid UTF-8"},      // overlong
      {__LINE__, kClientSide, Raw(0x01, "a") + Raw(0x80, "\xC3"), 1007, "not valid UTF-8"},
      // Over the bound of 1024 bytes: one frame, or fragments that add up.
      {__LINE__, kClientSide, Raw(0x81, std::string(1025, 'x')), 1009, "larger than 1024"},
      {__LINE__, kClientSide, Raw(0x01, std::string(1000, 'x')) + Raw(0x80, std::string(25, 'x')),
       1009, "larger than 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    for (bool oneByOne : {false, true}) {
      // The good frame in front must itself be legal for the side under test, so it is masked when
      // the peer has to mask.
      const std::string ok = c.options.peerMasks ? EncodeFrame(Opcode::kText, "ok", kMask) : okText;
      Outcome o = ReadAll(c.options, ok + c.bytes, oneByOne);
      ASSERT_TRUE(o.err);
      EXPECT_NE(o.err.Text().find(c.text), std::string::npos) << o.err.Text();
      EXPECT_EQ(o.code, c.code);
      // What came before the fault is still read.
      ASSERT_GE(o.events.size(), 1u);
      EXPECT_EQ(o.events[0].payload, "ok");
    }
  }
}

TEST(FrameReader, OversizeFailsOnTheHeaderBeforeThePayloadArrives) {
  FrameReader reader({false, 1024 * 1024});
  std::vector<FrameEvent> events;
  // A header announcing 2^40 bytes and nothing else.
  const quonkit::Error err = reader.Read(std::string("\x81\x7f\0\0\x01\0\0\0\0\0", 10), events);
  // The length field reads 00 00 01 followed by five zero bytes. A reader that waited for the
  // payload would report no error here and would have to buffer without a useful bound.
  ASSERT_TRUE(err);
  EXPECT_EQ(reader.FaultCloseCode(), kCloseTooBig);
  EXPECT_EQ(err.Text(), "message larger than 1048576 bytes");
}

TEST(FrameReader, StaysFailedAndIgnoresBytesAfterClose) {
  FrameReader reader(kClientSide);
  std::vector<FrameEvent> events;
  // The fault sticks: the second Read gets a correct frame, yet it still reports an error and adds
  // no event.
  ASSERT_TRUE(reader.Read(Raw(0xC1, "x"), events));
  EXPECT_TRUE(reader.Read(Raw(0x81, "later"), events));
  EXPECT_TRUE(events.empty());

  FrameReader closed(kClientSide);
  // After a close frame the rest of the same read is dropped, even the frame with a reserved bit
  // that would fail by itself.
  ASSERT_FALSE(closed.Read(Raw(0x88, "") + Raw(0x81, "after") + Raw(0xC1, "bad"), events));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].opcode, Opcode::kClose);
  // A close frame without a payload carries no code, which is reported as 0.
  EXPECT_EQ(events[0].closeCode, 0);
}

TEST(FrameReader, BuffersOnlyTheFrameInProgress) {
  FrameReader reader({false, 1 << 20});
  std::vector<FrameEvent> events;
  const std::string frame = EncodeFrame(Opcode::kText, std::string(100000, 'x'));
  // The header takes 10 bytes here, so the frame is 100010 bytes long. The first 50000 bytes stay
  // buffered, header included, and the count falls to zero once the frame is complete.
  ASSERT_FALSE(reader.Read(frame.substr(0, 50000), events));
  EXPECT_EQ(reader.Buffered(), 50000u);
  ASSERT_FALSE(reader.Read(frame.substr(50000), events));
  EXPECT_EQ(reader.Buffered(), 0u);
  ASSERT_EQ(events.size(), 1u);
}

TEST(IsUtf8, AcceptsWellFormedTextOnly) {
  EXPECT_TRUE(IsUtf8(""));
  EXPECT_TRUE(IsUtf8("plain <xml/>"));
  EXPECT_TRUE(IsUtf8("\xE2\x82\xAC \xF0\x9F\x8E\xB5"));
  // A three-byte character cut after two bytes; at the end of a text this is an error, not a
  // request for more.
  EXPECT_FALSE(IsUtf8("\xE2\x82"));
  EXPECT_FALSE(IsUtf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
  // A continuation byte with no lead byte before it.
  EXPECT_FALSE(IsUtf8("\x80"));
}

}  // namespace
}  // namespace vexo::push
