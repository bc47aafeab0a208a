#include "speaker/internal/speaker_post.h"

#include <spdlog/spdlog.h>

namespace vexo::handler {

std::string KeyPress(std::string_view key) {
  return "<key state=\"press\" sender=\"Gabbo\">" + std::string(key) + "</key>";
}

std::string KeyRelease(std::string_view key) {
  return "<key state=\"release\" sender=\"Gabbo\">" + std::string(key) + "</key>";
}

quonkit::Result<bool> Post(const SpeakerPost& post, const std::string& ip, const std::string& port,
                           const api::HttpOptions& http) {
  api::HttpRequest request;
  request.method = "POST";
  request.ip = ip;
  request.port = port;
  request.path = std::string(post.path);
  request.body = post.body;
  if (post.contentType) {
    request.headers.emplace_back("Content-Type", "application/xml");
  }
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
  if (response.status != 200) {
    spdlog::error("Bad HTTP return code {}", response.status);
    return {false, quonkit::Error("Bad HTTP return code " + std::to_string(response.status))};
  }
  return {true, {}};
}

}  // namespace vexo::handler
