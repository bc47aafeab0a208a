#include "quonkit/internal/broker_uri.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quonkit::internal {
namespace {

TEST(ParseBrokerUri, PlainMqttFormsGiveHostAndPort) {
  struct Case {
    int line;
    std::string uri;
    std::string host;
    int port;
  } cases[] = {
      {__LINE__, "tcp://127.0.0.1:1883", "127.0.0.1", 1883},
      {__LINE__, "mqtt://hub.local:11883", "hub.local", 11883},
      {__LINE__, "TCP://hub:1", "hub", 1},
      {__LINE__, "127.0.0.1:65535", "127.0.0.1", 65535},
      {__LINE__, "tcp://127.0.0.1", "127.0.0.1", 1883},
      {__LINE__, "localhost", "localhost", 1883},
      {__LINE__, "tcp://127.0.0.1:1883/", "127.0.0.1", 1883},
      {__LINE__, "tcp://[::1]:1884", "::1", 1884},
      {__LINE__, "[fe80::1]", "fe80::1", 1883},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [ep, err] = ParseBrokerUri(c.uri);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ep.host, c.host);
    EXPECT_EQ(ep.port, c.port);
  }
}

TEST(ParseBrokerUri, UnusableUrisSayWhyWithoutRepeatingTheUri) {
  struct Case {
    int line;
    std::string uri;
    std::string errorPart;
  } cases[] = {
      {__LINE__, "ssl://secret@hub:8883", "TLS broker URIs (ssl://) are not supported"},
      {__LINE__, "mqtts://secret@hub:8883", "TLS broker URIs (mqtts://) are not supported"},
      {__LINE__, "SSL://secret@hub:8883", "TLS broker URIs (ssl://) are not supported"},
      {__LINE__, "ws://secret@hub:80", "WebSocket broker URIs (ws://) are not supported"},
      {__LINE__, "http://secret@hub:80", "scheme \"http://\" is not supported"},
      {__LINE__, "", "no host"},
      {__LINE__, "tcp://", "no host"},
      {__LINE__, "tcp://:1883", "no host"},
      {__LINE__, "tcp://user:secret@hub:1883", "user information"},
      {__LINE__, "tcp://hub:1883/secret", "has a path"},
      {__LINE__, "tcp://hub name:1883", "not a host name or address"},
      {__LINE__, "tcp://hub:", "port is not a number"},
      {__LINE__, "tcp://hub:0", "port is not a number"},
      {__LINE__, "tcp://hub:65536", "port is not a number"},
      {__LINE__, "tcp://hub:18x3", "port is not a number"},
      {__LINE__, "tcp://hub:-1", "port is not a number"},
      {__LINE__, "tcp://::1:1883", "IPv6 address without brackets"},
      {__LINE__, "tcp://[::1:1883", "unclosed '['"},
      {__LINE__, "tcp://[::1]x1883", "text after its IPv6 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [ep, err] = ParseBrokerUri(c.uri);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), ::testing::HasSubstr(c.errorPart));
    EXPECT_THAT(err.Text(), ::testing::Not(::testing::HasSubstr("secret")));
  }
}

}  // namespace
}  // namespace quonkit::internal
