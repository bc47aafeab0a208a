#include "speaker/client.h"

#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "speaker/xml_codec.h"

namespace vexo::api {
namespace {

// What one read needs to know to log its failures.
struct ReadLog {
  std::string_view operation;   // named in the send and body-read lines
  std::string_view buildError;  // fixed text of a failed request build
};

constexpr ReadLog kInfoLog{"GetInfo", "Error when getting info: "};
constexpr ReadLog kNowPlayingLog{"nowPlaying", "Error when getting nowPlaying: "};
constexpr ReadLog kVolumeLog{"getVolume", "Error when getting volume: "};

HttpRequest Get(const std::string& ip, std::string port, std::string path) {
  HttpRequest request;
  request.method = "GET";
  request.ip = ip;
  request.port = std::move(port);
  request.path = std::move(path);
  return request;
}

// Performs the exchange and logs a failed step. The body is returned whatever the status.
quonkit::Result<std::string> Read(const HttpRequest& request, const HttpOptions& options,
                                  const ReadLog& log, bool logRequest) {
  if (auto [url, err] = BuildUrl(request); err) {
    spdlog::error("{}{}", log.buildError, err.Text());
    return {{}, err};
  }
  if (logRequest) {
    spdlog::debug("New Request: {}", DescribeRequest(request));
  }
  HttpResponse response = Exchange(request, options);
  // An exchange ended by our own stop is no fault of the speaker's.
  const auto level = options.stop.stop_requested() ? spdlog::level::debug : spdlog::level::err;
  switch (response.failedStep) {
    case HttpStep::kNone:
      return {std::move(response.body), {}};
    case HttpStep::kBuild:
      spdlog::error("{}{}", log.buildError, response.err.Text());
      break;
    case HttpStep::kSend:
      spdlog::log(level, "Error when sending request in {}: {}", log.operation,
                  response.err.Text());
      break;
    case HttpStep::kBody:
      spdlog::log(level, "Error when reading body in {}: {}", log.operation, response.err.Text());
      break;
  }
  return {{}, response.err};
}

}  // namespace

Client::Client(Records records, HttpOptions http) : records_(records), http_(http) {}

quonkit::Result<std::vector<Player>> Client::GetInfo(const std::string& ip, int port) {
  HttpRequest request = Get(ip, std::to_string(port), "/info");
  request.headers.emplace_back("Content-Type", "application/xml");
  auto [body, err] = Read(request, http_, kInfoLog, false);
  if (err) {
    return {{}, err};
  }
  // Decoded into a local, so a failed decode leaves info_ untouched.
  Player player;
  if (quonkit::Error decodeErr = DecodeInfoDocument(body, player); decodeErr) {
    spdlog::error("Error when unmarshaling body: {}", decodeErr.Text());
    return {{}, decodeErr};
  }
  // Cleared only once the new description is ready, so a failed read keeps the old list even under
  // kFresh.
  if (records_ == Records::kFresh) {
    info_.clear();
  }
  // Nothing looks for duplicates: under kKeep, reading the same speaker twice lists it twice.
  info_.push_back(std::move(player));
  return {info_, {}};
}

quonkit::Result<NowPlaying> Client::GetNowPlaying(const std::string& ip, const std::string& port,
                                                  std::string* answeredBy) {
  if (answeredBy != nullptr) {
    answeredBy->clear();
  }
  if (records_ == Records::kFresh) {
    nowPlaying_ = {};
  }
  auto [body, err] = Read(Get(ip, port, "/now_playing"), http_, kNowPlayingLog, true);
  if (err) {
    return {nowPlaying_, err};
  }
  quonkit::Error decodeErr = DecodeNowPlayingDocument(body, nowPlaying_, answeredBy);
  if (decodeErr) {
    spdlog::error("Error when unmarshaling body: {}", decodeErr.Text());
  }
  spdlog::debug("source: {}", nowPlaying_.Source);
  return {nowPlaying_, decodeErr};
}

quonkit::Result<Volume> Client::GetVolume(const std::string& ip, const std::string& port,
                                          std::string* answeredBy) {
  if (answeredBy != nullptr) {
    answeredBy->clear();
  }
  if (records_ == Records::kFresh) {
    volume_ = {};
  }
  auto [body, err] = Read(Get(ip, port, "/volume"), http_, kVolumeLog, true);
  if (err) {
    return {volume_, err};
  }
  quonkit::Error decodeErr = DecodeVolumeDocument(body, volume_, answeredBy);
  if (decodeErr) {
    spdlog::error("Error when unmarshaling body: {}", decodeErr.Text());
  }
  return {volume_, decodeErr};
}

}  // namespace vexo::api
