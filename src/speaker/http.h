// One HTTP exchange with a speaker, shared by the speaker client (reads) and the speaker
// commands (key and volume posts). The target must be an IP literal and a numeric port, every
// exchange is bounded in time, and answer bodies are bounded in size.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "quonkit/error.h"

namespace vexo::api {

// The step at which an exchange failed.
enum class HttpStep { kNone, kBuild, kSend, kBody };

struct HttpResponse {
  long status = 0;
  std::string body{};
  HttpStep failedStep = HttpStep::kNone;
  quonkit::Error err;
  // A connection to the speaker was made: false means not a byte of the request reached it
  // (refused, unreachable, no connection in time).
  bool connected = false;
};

struct HttpOptions {
  // Both bounds count as "sending failed or no answer" when they run out.
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds totalTimeout{10000};
  // A larger answer body fails at the body-read step; the transfer is aborted there.
  std::size_t maxBodyBytes = 1024 * 1024;
  // A stop request ends an exchange in progress at once, as a failed send ("stopped").
  std::stop_token stop{};
  // Sees the outcome of every exchange (on the calling thread, after it ended): lets an owner
  // tell a speaker that is gone from one that answers badly, whichever call made the exchange.
  std::function<void(const HttpResponse&)> observe{};
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string ip;      // IPv4 or IPv6 literal; IPv6 may come with or without brackets
  std::string port;    // decimal, 1-65535
  std::string path;    // "/info", "/key", ...
  std::string body{};
  // Sent as given. A POST without a Content-Type here goes out with no Content-Type at all.
  std::vector<std::pair<std::string, std::string>> headers{};
};

// The URL `request` goes to ("http://127.0.0.1:8090/info", "http://[::1]:8090/key"), or an
// error when the address is not an IP literal or the port not a number in range.
[[nodiscard]] quonkit::Result<std::string> BuildUrl(const HttpRequest& request);

// "GET http://127.0.0.1:8090/info": the request as the debug log shows it.
std::string DescribeRequest(const HttpRequest& request);

// Performs one exchange. Blocks for at most options.totalTimeout. Any status code is an
// answer; on failure `failedStep` and `err` say where it failed and why. Safe to call from
// any thread; each exchange opens its own connection and closes it before returning.
[[nodiscard]] HttpResponse Exchange(const HttpRequest& request, const HttpOptions& options);

}  // namespace vexo::api
