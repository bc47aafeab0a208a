/*
 * Turns a configured broker URI into a host and port, or into an error that names the problem.
 * ParseBrokerUri narrows one view of the text step by step: scheme, trailing slash, refused parts,
 * then host and port. The order matters, because the later steps rely on what the earlier ones
 * took off or refused. A failing step returns at once with a default endpoint, so the value counts
 * only when the error is empty.
 */
#include "quonkit/internal/broker_uri.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

namespace quonkit::internal {
namespace {

constexpr int kDefaultPort = 1883;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 0x7F.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

Error SchemeError(const std::string& scheme) {
  if (scheme == "ssl" || scheme == "mqtts" || scheme == "tls") {
    return Error("TLS broker URIs (" + scheme +
                 "://) are not supported: the adapter speaks plain MQTT to the hub's own "
                 "broker; use tcp://HOST:PORT");
  }
  if (scheme == "ws" || scheme == "wss") {
    return Error("WebSocket broker URIs (" + scheme +
                 "://) are not supported; use tcp://HOST:PORT");
  }
  return Error("broker URI scheme \"" + scheme + "://\" is not supported; use tcp://HOST:PORT");
}

}  // namespace

Result<BrokerEndpoint> ParseBrokerUri(const std::string& uri) {
  std::string_view rest = uri;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string scheme = Lower(rest.substr(0, sep));
    if (scheme != "tcp" && scheme != "mqtt") {
      return {{}, SchemeError(scheme)};
    }
    rest.remove_prefix(sep + 3);
  }
  // A single trailing slash is harmless; anything else after the port is not.
  if (rest.ends_with('/')) {
    rest.remove_suffix(1);
  }

  // Checked before the colons are counted: "user:pw@host:1883" has two and would otherwise be
  // reported as a bare IPv6 address.
  if (rest.find('@') != std::string_view::npos) {
    return {{},
            Error("broker URI holds user information; give the user name and password "
                  "on their own")};
  }
  if (rest.find('/') != std::string_view::npos) {
    return {{}, Error("broker URI has a path; use tcp://HOST:PORT")};
  }

  BrokerEndpoint ep;
  std::string_view portText;
  // Tells "host", which takes the default port, from "host:", whose empty port text is an error.
  bool hasPort = false;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return {{}, Error("broker URI has an unclosed '[' around its IPv6 address")};
    }
    ep.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return {{}, Error("broker URI has text after its IPv6 address; use tcp://[ADDRESS]:PORT")};
      }
      portText = after.substr(1);
      hasPort = true;
    }
  } else {
    auto colon = rest.rfind(':');
    // The first and last colon differ when there are at least two, as in "::1"; host and port
    // could then not be told apart.
    if (colon != std::string_view::npos && rest.find(':') != colon) {
      return {{},
              Error("broker URI has an IPv6 address without brackets; use tcp://[ADDRESS]:PORT")};
    }
    ep.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = rest.substr(colon + 1);
      hasPort = true;
    }
  }

  if (ep.host.empty()) {
    return {{}, Error("broker URI has no host; use tcp://HOST:PORT")};
  }
  if (ep.host.find_first_of(" \t") != std::string::npos) {
    return {{}, Error("broker URI host is not a host name or address; use tcp://HOST:PORT")};
  }
  ep.port = kDefaultPort;
  if (hasPort) {
    int port = 0;
    // from_chars stops at the first character that does not fit, so "1883x" is caught by the end
    // check, "99999999999" by ec and "-1" by the range.
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
        port < 1 || port > 65535) {
      return {{}, Error("broker URI port is not a number from 1 to 65535")};
    }
    ep.port = port;
  }
  return {ep, {}};
}

}  // namespace quonkit::internal
