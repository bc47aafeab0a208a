/*
 * Builds the XML key documents and runs a speaker command's single POST, reducing its outcome to
 * true or one error. A refused key name travels as the error inside the post's body, so Post can
 * log it and return before any request is made. After that come the address check, the exchange
 * and the status check, and the first one to fail ends the call.
 */
#include "speaker/internal/speaker_post.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/quote.h"

namespace vexo::handler {

namespace {

quonkit::Result<std::string> KeyDocument(std::string_view state, std::string_view key) {
  if (!IsKeyName(key)) {
    // Enough of the name to recognise it; a bus value can be megabytes long.
    constexpr std::size_t kShown = 48;
    std::string shown = utils::QuoteText(key.substr(0, kShown));
    // The dots depend on the full length: a 48-character name is quoted whole, a 49-character one
    // is cut to 48 and gets "...".
    return {{}, quonkit::Error("invalid key name " + shown + (key.size() > kShown ? "..." : ""))};
  }
  // Only `key` is checked; `state` goes in unescaped, so callers must pass fixed text, as KeyPress
  // and KeyRelease do.
  return {fmt::format("<key state=\"{}\" sender=\"Gabbo\">{}</key>", state, key), {}};
}

}  // namespace

bool IsKeyName(std::string_view name) {
  constexpr std::size_t kMaxLength = 32;
  if (name.empty() || name.size() > kMaxLength) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

quonkit::Result<std::string> KeyPress(std::string_view key) {
  return KeyDocument("press", key);
}

quonkit::Result<std::string> KeyRelease(std::string_view key) {
  return KeyDocument("release", key);
}

quonkit::Result<bool> Post(const SpeakerPost& post, const std::string& ip, const std::string& port,
                           const api::HttpOptions& http) {
  if (post.body.err) {
    spdlog::error("{}{}", post.buildError, post.body.err.Text());
    return {false, post.body.err};
  }
  api::HttpRequest request;
  request.method = "POST";
  request.ip = ip;
  request.port = port;
  request.path = std::string(post.path);
  request.body = post.body.value;
  if (post.contentType) {
    request.headers.emplace_back("Content-Type", "application/xml");
  }
  // Checked ahead of the debug line, so a bad address or port is logged with `buildError` and no
  // request line precedes it.
  if (auto [url, err] = api::BuildUrl(request); err) {
    spdlog::error("{}{}", post.buildError, err.Text());
    return {false, err};
  }
  if (!post.requestLog.empty()) {
    spdlog::debug("{}{}", post.requestLog, api::DescribeRequest(request));
  }
  api::HttpResponse response = api::Exchange(request, http);
  switch (response.failedStep) {
    case api::HttpStep::kNone:
      break;
    case api::HttpStep::kBuild:
      spdlog::error("{}{}", post.buildError, response.err.Text());
      return {false, response.err};
    case api::HttpStep::kSend:
      spdlog::error("Error when sending request in {}: {}", post.operation, response.err.Text());
      return {false, response.err};
    case api::HttpStep::kBody:
      spdlog::error("Error when reading answer in {}: {}", post.operation, response.err.Text());
      return {false, response.err};
  }
  if (!post.requestLog.empty()) {
    spdlog::debug("Answer: {} {}", response.status, response.body);
  }
  // Stricter than the usual 2xx test: a 204 is an error here too.
  if (response.status != 200) {
    spdlog::error("Bad HTTP return code {}", response.status);
    return {false, quonkit::Error("Bad HTTP return code " + std::to_string(response.status))};
  }
  return {true, {}};
}

}  // namespace vexo::handler
