#include "push/handshake.h"

#include <string>

#include <gtest/gtest.h>

namespace vexo::push {
namespace {

// The key and accept value of RFC 6455 section 1.3.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(AcceptValue, MatchesPublishedExamples) {
  struct Case {
    int line;
    std::string key;
    std::string accept;
  };
  const Case cases[] = {
      {__LINE__, kKey, kAccept},  // RFC 6455 section 1.3
      {__LINE__, "x3JJHMbDL1EzLkh9GBhXDw==", "HSmrc0sMlYUkAGmm5OPpG2HaGWk="},
      {__LINE__, "", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(AcceptValue(c.key), c.accept);
  }
  const std::array<std::uint8_t, 16> nonce = {'t', 'h', 'e', ' ', 's', 'a', 'm', 'p',
                                              'l', 'e', ' ', 'n', 'o', 'n', 'c', 'e'};
  EXPECT_EQ(NewClientKey(nonce), kKey);
}

TEST(ClientRequest, WrittenByTheClientIsReadByTheServer) {
  const std::string request =
      WriteClientRequest({"10.0.0.5:8080", "/", "gabbo", "vexo-adapter/1.0", kKey});
  EXPECT_EQ(request,
            "GET / HTTP/1.1\r\nHost: 10.0.0.5:8080\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: gabbo\r\n"
            "User-Agent: vexo-adapter/1.0\r\n\r\n");
  // Prefixes in steps of seven bytes, the empty one included, must ask for more bytes and not
  // fail, since a request may arrive in pieces.
  for (std::size_t cut = 0; cut < request.size(); cut += 7) {
    EXPECT_EQ(ReadClientRequest(request.substr(0, cut)).state, HeadState::kIncomplete) << cut;
  }
  // The extra byte stands for a frame that arrived in the same read. It must not disturb the head,
  // and headBytes must stop before it so that the caller can hand the rest to a frame reader.
  const ClientHello hello = ReadClientRequest(request + "\x81");
  ASSERT_EQ(hello.state, HeadState::kComplete) << hello.err.Text();
  EXPECT_EQ(hello.headBytes, request.size());
  EXPECT_EQ(hello.path, "/");
  EXPECT_EQ(hello.key, kKey);
  EXPECT_EQ(hello.protocols, std::vector<std::string>{"gabbo"});
  EXPECT_EQ(hello.userAgent, "vexo-adapter/1.0");
}

TEST(ClientRequest, ServerRejectsRequestsThatAreNoUpgrade) {
  // Holds a good version and key and the closing blank line, so that a row which uses it fails
  // through its own lines and not for want of these.
  const std::string tail =
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  struct Case {
    int line;
    std::string head;
  };
  // In order: wrong method, wrong HTTP version, no Upgrade, a Connection without the upgrade
  // token, a key of the wrong size, no version, and a header line without a colon. The last row
  // has no end of head; at 9000 bytes it must fail instead of staying incomplete, or a peer could
  // make the reader buffer forever.
  const Case cases[] = {
      {__LINE__, "POST / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + tail},
      {__LINE__, "GET / HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + tail},
      {__LINE__, "GET / HTTP/1.1\r\nConnection: Upgrade\r\n" + tail},
      {__LINE__, "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: close\r\n" + tail},
      {__LINE__,
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: short\r\nSec-WebSocket-Version: 13\r\n\r\n"},
      {__LINE__,
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
      {__LINE__, "GET / HTTP/1.1\r\nUpgrade websocket\r\n" + tail},
      {__LINE__, "GET / HTTP/1.1\r\nUpgrade: websocket\r\n" + std::string(9000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ClientHello hello = ReadClientRequest(c.head);
    EXPECT_EQ(hello.state, HeadState::kFailed);
    EXPECT_TRUE(hello.err);
  }
}

TEST(ServerAnswer, GoodAnswerEndsWhereTheFramesBegin) {
  const std::string answer = WriteServerAnswer(kKey, "gabbo");
  EXPECT_EQ(answer,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Sec-WebSocket-Protocol: gabbo\r\n\r\n");
  // The four bytes behind the head are a text frame "hi", and they must not count towards
  // headBytes.
  const ServerAnswer a = ReadServerAnswer(answer + "\x81\x02hi", kKey, "gabbo");
  ASSERT_EQ(a.state, HeadState::kComplete) << a.err.Text();
  EXPECT_EQ(a.headBytes, answer.size());
  EXPECT_EQ(a.status, 101);
  // Without the last newline the blank line is not finished, so the reader still waits.
  EXPECT_EQ(ReadServerAnswer(answer.substr(0, answer.size() - 1), kKey, "gabbo").state,
            HeadState::kIncomplete);
}

TEST(ServerAnswer, ToleratesCaseListsAndAMissingProtocol) {
  // Header names and the websocket token match in either case, Connection is searched as a list,
  // and the reason phrase is free. The client asked for gabbo, but an answer that names no
  // subprotocol is accepted.
  const std::string answer = std::string("HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\n") +
                             "connection: keep-alive, upgrade\r\nsec-websocket-accept: " + kAccept +
                             "\r\nServer: x\r\n\r\n";
  const ServerAnswer a = ReadServerAnswer(answer, kKey, "gabbo");
  EXPECT_EQ(a.state, HeadState::kComplete) << a.err.Text();
}

TEST(ServerAnswer, FailsOnAnythingButAnAgreedUpgrade) {
  // Together with a 101 status line and a blank line, these two strings make a good answer. The
  // rows below leave one out, repeat one or add something to them.
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string accept = std::string("Sec-WebSocket-Accept: ") + kAccept + "\r\n";
  struct Case {
    int line;
    std::string head;
    int status;
    std::string text;
  };
  // The status is kept when the head could be parsed, so a refusal can be told by its number. It
  // is 0 when there is no status line, and also when the head is malformed or too long, even
  // though those rows begin with 101.
  const Case cases[] = {
      {__LINE__, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, "status 404"},
      {__LINE__, "HTTP/1.1 200 OK\r\n" + upgrade + accept + "\r\n", 200, "status 200"},
      {__LINE__, "SSH-2.0-OpenSSH\r\n\r\n", 0, "status line"},
      {__LINE__, "HTTP/1.1 101 Switching\r\nConnection: Upgrade\r\n" + accept + "\r\n", 101,
       "Upgrade"},
      {__LINE__, "HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\n" + accept + "\r\n", 101,
       "Connection"},
      {__LINE__, "HTTP/1.1 101 Switching\r\n" + upgrade + "\r\n", 101, "Accept"},
      {__LINE__, "HTTP/1.1 101 Switching\r\n" + upgrade + "Sec-WebSocket-Accept: AAAA\r\n\r\n", 101,
       "Accept"},
      {__LINE__, "HTTP/1.1 101 Switching\r\n" + upgrade + accept + accept + "\r\n", 101, "Accept"},
      {__LINE__,
       "HTTP/1.1 101 Switching\r\n" + upgrade + accept + "Sec-WebSocket-Protocol: chat\r\n\r\n",
       101, "subprotocol"},
      {__LINE__,
       "HTTP/1.1 101 Switching\r\n" + upgrade + accept +
           "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       101, "extension"},
      {__LINE__, "HTTP/1.1 101 Switching\r\n" + upgrade + " folded\r\n" + accept + "\r\n", 0,
       "malformed header"},
      {__LINE__, "HTTP/1.1 101 Switching\r\n" + std::string(9000, 'x'), 0, "longer than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Only gabbo is offered, so the row that answers with chat names a subprotocol the client
    // never asked for.
    const ServerAnswer a = ReadServerAnswer(c.head, kKey, "gabbo");
    EXPECT_EQ(a.state, HeadState::kFailed);
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.err.Text().find(c.text), std::string::npos) << a.err.Text();
  }
}

}  // namespace
}  // namespace vexo::push
