/*
 * Tests how a request becomes a URL and how one HTTP exchange with a speaker ends. BuildUrl
 * accepts only IP literals with a port from 1 to 65535, and Exchange reports the step at which a
 * failure occurred: building, sending or reading the body. SpeakerSim records the requests it
 * gets, while RawServer sends fixed bytes and so can give broken or unusual answers. Timing tests
 * use short timeouts and check the elapsed time, some of them from both sides.
 */
#include "speaker/http.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/speaker/raw_server.h"
#include "tools/speaker-sim/speaker_sim.h"

namespace vexo::api {
namespace {

using namespace std::chrono_literals;
using testing::RawServer;
using testing::UnusedPort;

// Leaves headers and body empty. Address and port stay text, so that tests can pass in values
// BuildUrl must refuse.
HttpRequest Get(std::string ip, std::string port, std::string path = "/info") {
  return {.method = "GET", .ip = std::move(ip), .port = std::move(port), .path = std::move(path)};
}

TEST(BuildUrl, AcceptsIpLiteralsAndNumericPorts) {
  struct Case {
    int line;
    std::string ip;
    std::string port;
    std::string url;
  };
  // The URL is normalised: port 08090 loses its leading zero, and an IPv6 address gets brackets
  // unless it already has them.
  const Case cases[] = {
      {__LINE__, "192.168.42.1", "8090", "http://192.168.42.1:8090/info"},
      {__LINE__, "127.0.0.1", "1", "http://127.0.0.1:1/info"},
      {__LINE__, "10.0.0.2", "65535", "http://10.0.0.2:65535/info"},
      {__LINE__, "10.0.0.2", "08090", "http://10.0.0.2:8090/info"},
      {__LINE__, "::1", "8090", "http://[::1]:8090/info"},
      {__LINE__, "[::1]", "8090", "http://[::1]:8090/info"},
      {__LINE__, "fe80::a00:27ff:fe4e:66a1", "80", "http://[fe80::a00:27ff:fe4e:66a1]:80/info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [url, err] = BuildUrl(Get(c.ip, c.port));
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(url, c.url);
  }
}

TEST(BuildUrl, RefusesHostNamesAndAnythingThatIsNotALiteral) {
  struct Case {
    int line;
    std::string ip;
    std::string port;
  };
  // The first group varies the address: names, characters that would add a path, user or port to
  // the URL, shortened and hexadecimal IPv4 forms, misplaced brackets and a zone suffix. The
  // second varies the port, with 0 and 65536 just outside the range and signs, spaces and letters
  // refused.
  const Case cases[] = {
      {__LINE__, "example.com", "8090"},
      {__LINE__, "localhost", "8090"},
      {__LINE__, "127.0.0.1/evil", "8090"},
      {__LINE__, "1.2.3.4@host", "8090"},
      {__LINE__, "user@1.2.3.4", "8090"},
      {__LINE__, "127.0.0.1:80", "8090"},
      {__LINE__, "1.2.3", "8090"},
      {__LINE__, "0x7f.0.0.1", "8090"},
      {__LINE__, " 127.0.0.1", "8090"},
      {__LINE__, "[127.0.0.1]", "8090"},
      {__LINE__, "[::1", "8090"},
      {__LINE__, "fe80::1%eth0", "8090"},
      {__LINE__, "", "8090"},
      {__LINE__, "127.0.0.1", ""},
      {__LINE__, "127.0.0.1", "0"},
      {__LINE__, "127.0.0.1", "65536"},
      {__LINE__, "127.0.0.1", "123456"},
      {__LINE__, "127.0.0.1", "-1"},
      {__LINE__, "127.0.0.1", "+80"},
      {__LINE__, "127.0.0.1", "80 "},
      {__LINE__, "127.0.0.1", "80/x"},
      {__LINE__, "127.0.0.1", "http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [url, err] = BuildUrl(Get(c.ip, c.port));
    EXPECT_TRUE(err);
    // An error comes with an empty URL, so no half-built address reaches the caller.
    EXPECT_EQ(url, "");
  }
}

// Runs each test against its own speaker, which records the requests for later checks.
class ExchangeWithSpeaker : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sim_.Start()); }
  std::string Port() const { return std::to_string(sim_.Port()); }

  tools::SpeakerSim sim_{tools::SpeakerSimOptions{}};
};

// In the first request the # would turn the appended :8090/info into a fragment, leaving the
// speaker's own port and the path /evil. In the second, user would become the login part.
TEST_F(ExchangeWithSpeaker, RefusedAddressesFailAtTheBuildStepWithoutARequest) {
  // Each of these, pasted into a URL, would reach the running speaker.
  const HttpRequest requests[] = {
      Get("127.0.0.1:" + Port() + "/evil#", "8090"),
      Get("user@127.0.0.1", Port()),
      Get("127.0.0.1", Port() + "/x"),
  };
  for (const HttpRequest& request : requests) {
    SCOPED_TRACE(request.ip + " " + request.port);
    HttpResponse response = Exchange(request, {});
    EXPECT_EQ(response.failedStep, HttpStep::kBuild);
    EXPECT_TRUE(response.err);
  }
  EXPECT_TRUE(sim_.Requests().empty());
}

// An HTTP error status is no failure of the exchange: the step stays kNone and the body is
// delivered, so judging the status is left to the caller.
TEST_F(ExchangeWithSpeaker, AnyStatusIsAnAnswerWithItsBody) {
  sim_.SetRawAnswer("/info", 500, "<errors/>");
  HttpResponse response = Exchange(Get("127.0.0.1", Port()), {});
  EXPECT_EQ(response.failedStep, HttpStep::kNone);
  EXPECT_FALSE(response.err);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "<errors/>");
}

TEST_F(ExchangeWithSpeaker, PostSendsOnlyTheHeadersAskedFor) {
  HttpRequest bare{.method = "POST",
                   .ip = "127.0.0.1",
                   .port = Port(),
                   .path = "/key",
                   .body = "<key state=\"release\" sender=\"Gabbo\">POWER</key>"};
  // A copy, so the two requests differ only in the content type.
  HttpRequest typed = bare;
  typed.headers = {{"Content-Type", "application/xml"}};
  ASSERT_EQ(Exchange(bare, {}).status, 200);
  ASSERT_EQ(Exchange(typed, {}).status, 200);

  const auto requests = sim_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, bare.body);
  // A POST without a content type goes out without one, not with a default. No Expect header is
  // sent either, so the body does not wait for an interim answer.
  EXPECT_FALSE(requests[0].headers.contains("content-type"));
  EXPECT_FALSE(requests[0].headers.contains("expect"));
  EXPECT_EQ(requests[1].headers.count("content-type"), 1u);
  EXPECT_EQ(requests[1].headers.find("content-type")->second, "application/xml");
}

TEST_F(ExchangeWithSpeaker, HungSpeakerFailsAtTheSendStepWithinTheTimeout) {
  sim_.SetHang(true);
  // Connecting succeeds here, so it is the total timeout of 300ms that ends the exchange.
  const HttpOptions options{.connectTimeout = 200ms, .totalTimeout = 300ms};
  const auto start = std::chrono::steady_clock::now();
  HttpResponse response = Exchange(Get("127.0.0.1", Port()), options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  sim_.SetHang(false);
  EXPECT_EQ(response.failedStep, HttpStep::kSend);
  EXPECT_TRUE(response.err);
  // Above the 200ms connect timeout and slightly below the 300ms total, which shows that the
  // exchange waited while allowing for timer inaccuracy.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 3s);
  // The request reached the speaker; on a slow machine it may be recorded only after the
  // exchange has given up.
  EXPECT_TRUE(sim_.WaitForRequests(1, 5s));
  EXPECT_EQ(sim_.Requests().size(), 1u);
}

// A worker that ends must not wait out the time-out of a speaker that never answers.
TEST_F(ExchangeWithSpeaker, AStopEndsAnExchangeAtOnce) {
  sim_.SetHang(true);
  std::stop_source stop;
  // Both timeouts lie far above the 2s bound checked below, so only the stop request can end the
  // exchange in time.
  const HttpOptions options{.connectTimeout = 10s, .totalTimeout = 10s, .stop = stop.get_token()};
  // The lambda uses stop's token and options by reference. If the assertion below returns early,
  // the future from std::async is destroyed first and waits for the thread, so they outlive it.
  auto pending =
      std::async(std::launch::async, [&] { return Exchange(Get("127.0.0.1", Port()), options); });
  // Waits until the speaker has the request, so that the stop arrives in the middle of the
  // exchange and not before it starts.
  ASSERT_TRUE(sim_.WaitForRequests(1, 5s));
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  HttpResponse response = pending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(response.failedStep, HttpStep::kSend);
  EXPECT_THAT(response.err.Text(), ::testing::EndsWith("stopped"));

  // Asked to stop before it starts, an exchange sends nothing.
  sim_.ClearRequests();
  // options still holds the same token, and a requested stop cannot be withdrawn.
  response = Exchange(Get("127.0.0.1", Port()), options);
  EXPECT_THAT(response.err.Text(), ::testing::EndsWith("stopped"));
  EXPECT_TRUE(sim_.Requests().empty());
  sim_.SetHang(false);
}

TEST_F(ExchangeWithSpeaker, BodyUpToTheLimitIsReadAndALargerOneRefused) {
  const std::size_t limit = HttpOptions{}.maxBodyBytes;
  ASSERT_EQ(limit, 1024u * 1024u);
  // The limit is inclusive: exactly maxBodyBytes is read in full and one byte more is refused. The
  // two answers are consumed in this order.
  sim_.SetRawAnswer("/info", 200, std::string(limit, 'a'));
  sim_.SetRawAnswer("/info", 200, std::string(limit + 1, 'a'));

  HttpResponse atLimit = Exchange(Get("127.0.0.1", Port()), {});
  EXPECT_EQ(atLimit.failedStep, HttpStep::kNone);
  EXPECT_EQ(atLimit.body.size(), limit);

  HttpResponse over = Exchange(Get("127.0.0.1", Port()), {});
  EXPECT_EQ(over.failedStep, HttpStep::kBody);
  EXPECT_TRUE(over.err);
  // A refused body is dropped as a whole, not cut to the limit.
  EXPECT_EQ(over.body, "");
}

TEST_F(ExchangeWithSpeaker, ThreadsExchangeAtTheSameTime) {
  // Counts successes and returns them, which keeps the checks on the test's own thread.
  auto reads = [this] {
    int ok = 0;
    for (int i = 0; i < 5; ++i) {
      ok += Exchange(Get("127.0.0.1", Port(), "/volume"), {}).status == 200 ? 1 : 0;
    }
    return ok;
  };
  // launch::async forces real threads; a deferred call would not run at the same time, and
  // wait_for would report it as deferred.
  auto a = std::async(std::launch::async, reads);
  auto b = std::async(std::launch::async, reads);
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  // Two threads with five exchanges each.
  EXPECT_EQ(a.get() + b.get(), 10);
}

TEST(Exchange, ChunkedBodyOverTheLimitIsAbortedAtTheBodyStep) {
  std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 4; ++i) {
    // Chunk sizes are hexadecimal: 0x200 is 512 bytes, and four chunks make 2048, or 0x800. No
    // total is announced, so the limit has to be applied while chunks arrive.
    answer += "200\r\n" + std::string(0x200, 'x') + "\r\n";
  }
  answer += "0\r\n\r\n";
  RawServer server(answer);
  ASSERT_NE(server.Port(), 0);
  const std::string port = std::to_string(server.Port());

  // One byte below the size of the body, while the second exchange allows exactly that size. The
  // same server answers both connections.
  HttpResponse over = Exchange(Get("127.0.0.1", port), {.maxBodyBytes = 0x7ff});
  EXPECT_EQ(over.failedStep, HttpStep::kBody);
  EXPECT_TRUE(over.err);

  HttpResponse fits = Exchange(Get("127.0.0.1", port), {.maxBodyBytes = 0x800});
  EXPECT_EQ(fits.failedStep, HttpStep::kNone) << fits.err.Text();
  EXPECT_EQ(fits.body.size(), 0x800u);
}

TEST(Exchange, StepOfAFailureIsTheSendOrTheBodyRead) {
  struct Case {
    int line;
    std::string answer;
    HttpStep step;
  };
  // A failure before the header block is complete and valid counts as the send step: no answer, a
  // cut or malformed header, a four-digit status, a length of 1x or an overlong header. After it,
  // a short body, a bad chunk size or a chunk longer than announced counts as the body step.
  const Case cases[] = {
      {__LINE__, "", HttpStep::kSend},
      {__LINE__, "garbage\r\n\r\n", HttpStep::kSend},
      {__LINE__, "HTTP/1.1 200 OK\r\nContent-Le", HttpStep::kSend},
      {__LINE__, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", HttpStep::kBody},
      {__LINE__, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", HttpStep::kBody},
      {__LINE__, "HTTP/1.1 2000 OK\r\n\r\n", HttpStep::kSend},
      {__LINE__, "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", HttpStep::kSend},
      {__LINE__, "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n1x", HttpStep::kSend},
      {__LINE__, "HTTP/1.1 200 OK\r\n" + std::string(70000, 'X') + ": y\r\n\r\n", HttpStep::kSend},
      {__LINE__, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", HttpStep::kBody},
      {__LINE__, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       HttpStep::kBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RawServer server(c.answer);
    ASSERT_NE(server.Port(), 0);
    HttpResponse response = Exchange(Get("127.0.0.1", std::to_string(server.Port())), {});
    EXPECT_EQ(response.failedStep, c.step) << response.err.Text();
    EXPECT_TRUE(response.err);
  }
}

TEST(Exchange, EveryWayAServerFramesABodyGivesTheWholeBody) {
  struct Case {
    int line;
    std::string answer;
    long status;
    std::string body;
  };
  // Bytes beyond Content-Length are ignored, so hello with length 2 gives he. Chunk extensions and
  // trailers are dropped, and chunked framing wins over a length of 99. Without either, the body
  // runs until the connection closes. Bare line feeds are accepted, an interim 100 is skipped in
  // favour of the 201, and 204 has no body.
  const Case cases[] = {
      {__LINE__, "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\nhello", 200, "hello"},
      {__LINE__, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", 200, "he"},
      {__LINE__,
       "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n3;x=y\r\nhel\r\n2\r\nlo\r\n"
       "0\r\nX-Trailer: 1\r\n\r\n",
       200, "hello"},
      {__LINE__,
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       200, "hello"},
      {__LINE__, "HTTP/1.0 404 Not Found\r\n\r\nno length", 404, "no length"},
      {__LINE__, "HTTP/1.1 200\nContent-Length: 5\n\nhello", 200, "hello"},
      {__LINE__, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       201, "ok"},
      {__LINE__, "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RawServer server(c.answer);
    ASSERT_NE(server.Port(), 0);
    HttpResponse response = Exchange(Get("127.0.0.1", std::to_string(server.Port())), {});
    EXPECT_EQ(response.failedStep, HttpStep::kNone) << response.err.Text();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(Exchange, BodyWithoutALengthIsBoundedByTheLimit) {
  // With neither a length nor chunks the end of the connection ends the body, so the size is
  // unknown until then. It is 0x800 bytes, tried against a limit one below and one equal.
  RawServer server("HTTP/1.1 200 OK\r\n\r\n" + std::string(0x800, 'x'));
  ASSERT_NE(server.Port(), 0);
  const std::string port = std::to_string(server.Port());

  HttpResponse over = Exchange(Get("127.0.0.1", port), {.maxBodyBytes = 0x7ff});
  EXPECT_EQ(over.failedStep, HttpStep::kBody);
  EXPECT_TRUE(over.err);
  EXPECT_EQ(over.body, "");

  HttpResponse fits = Exchange(Get("127.0.0.1", port), {.maxBodyBytes = 0x800});
  EXPECT_EQ(fits.failedStep, HttpStep::kNone) << fits.err.Text();
  EXPECT_EQ(fits.body.size(), 0x800u);
}

TEST(Exchange, SpeakerStallingInTheBodyFailsAtTheSendStepWithinTheTimeout) {
  // Sends 2 of the 10 announced bytes and keeps the connection open. A timeout is reported as the
  // send step even though the headers have arrived; a server that closes at the same point gives
  // the body step.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", /*holdOpen=*/true);
  ASSERT_NE(server.Port(), 0);
  const auto start = std::chrono::steady_clock::now();
  HttpResponse response = Exchange(Get("127.0.0.1", std::to_string(server.Port())),
                                   {.connectTimeout = 200ms, .totalTimeout = 300ms});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(response.failedStep, HttpStep::kSend);
  EXPECT_TRUE(response.err);
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 3s);
}

TEST_F(ExchangeWithSpeaker, RequestNamesTheHostAndTheBodyLengthAndClosesTheConnection) {
  HttpRequest post{.method = "POST",
                   .ip = "127.0.0.1",
                   .port = Port(),
                   .path = "/volume",
                   .body = "<volume>35</volume>"};
  ASSERT_EQ(Exchange(post, {}).status, 200);
  ASSERT_EQ(Exchange(Get("127.0.0.1", Port()), {}).status, 200);

  const auto requests = sim_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    ASSERT_TRUE(request.headers.contains("host"));
    EXPECT_EQ(request.headers.find("host")->second, "127.0.0.1:" + Port());
    ASSERT_TRUE(request.headers.contains("connection"));
    // One exchange uses one connection, so the request asks the speaker to close it.
    EXPECT_EQ(request.headers.find("connection")->second, "close");
  }
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, post.body);
  ASSERT_TRUE(requests[0].headers.contains("content-length"));
  // The tags take 8 and 9 characters and the number 2, which makes 19.
  EXPECT_EQ(requests[0].headers.find("content-length")->second, "19");
  EXPECT_EQ(requests[1].method, "GET");
  // A GET without a body announces no length, not even zero.
  EXPECT_FALSE(requests[1].headers.contains("content-length"));
}

TEST(Exchange, HeaderThatWouldSplitTheRequestFailsAtTheBuildStep) {
  // Nothing listens on this port, so a request that passed the build step would fail with kSend
  // instead and the checks would notice.
  HttpRequest request = Get("127.0.0.1", std::to_string(UnusedPort()));
  // The line break in the value would begin a second header line.
  request.headers = {{"Content-Type", "text/xml\r\nX-Evil: 1"}};
  EXPECT_EQ(Exchange(request, {}).failedStep, HttpStep::kBuild);
  // A space is not allowed in a header name.
  request.headers = {{"Bad Name", "x"}};
  EXPECT_EQ(Exchange(request, {}).failedStep, HttpStep::kBuild);
  request.headers = {};
  // A path with a space and a line break would end the request line early, so the path is checked
  // as well as the headers.
  request.path = "/info HTTP/1.0\r\n";
  EXPECT_EQ(Exchange(request, {}).failedStep, HttpStep::kBuild);
}

// A listener that never accepts and whose queue is full: the kernel drops further connection
// attempts, so a connect hangs as it does towards a speaker that went off the network.
TEST(Exchange, ConnectThatHangsFailsAtTheSendStepAfterTheConnectTimeout) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  // The port was left at zero for bind, so the kernel picked one; getsockname reads it back for
  // the connects below.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking sockets, because a blocking connect would hang the test itself once the queue
    // is full.
    fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    connect(fillers.back(), reinterpret_cast<sockaddr*>(&addr), len);
  }

  const auto start = std::chrono::steady_clock::now();
  HttpResponse response = Exchange(Get("127.0.0.1", std::to_string(ntohs(addr.sin_port))),
                                   {.connectTimeout = 200ms, .totalTimeout = 5s});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  for (int fd : fillers) {
    close(fd);
  }
  close(listener);
  EXPECT_EQ(response.failedStep, HttpStep::kSend);
  EXPECT_TRUE(response.err);
  EXPECT_GE(elapsed, 150ms);
  // Well under the total timeout of 5s, so it was the connect timeout of 200ms that ended the
  // attempt.
  EXPECT_LT(elapsed, 2s);
}

// A refused connection is reported at once as a send failure, the same step as a connect that
// hangs.
TEST(Exchange, NothingListeningFailsAtTheSendStep) {
  HttpResponse response = Exchange(Get("127.0.0.1", std::to_string(UnusedPort())), {});
  EXPECT_EQ(response.failedStep, HttpStep::kSend);
  EXPECT_TRUE(response.err);
}

TEST(Exchange, ReachesASpeakerAtAnIPv6Literal) {
  tools::SpeakerSim sim(tools::SpeakerSimOptions{.address = "::1"});
  // Start returns an error when the address cannot be used, and the test is then skipped, since a
  // machine without IPv6 says nothing about Exchange.
  if (sim.Start()) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  // Both spellings must reach the same speaker, with and without brackets.
  for (const std::string ip : {"::1", "[::1]"}) {
    SCOPED_TRACE(ip);
    HttpResponse response = Exchange(Get(ip, std::to_string(sim.Port())), {});
    EXPECT_EQ(response.failedStep, HttpStep::kNone) << response.err.Text();
    EXPECT_EQ(response.status, 200);
  }
  EXPECT_EQ(sim.Requests().size(), 2u);
}

}  // namespace
}  // namespace vexo::api
