// The one exchange behind every speaker command: post a document, and count the answer as
// success only when its status is 200. Shared by the mute, playback and volume commands.
#pragma once

#include <string>
#include <string_view>

#include "quonkit/error.h"
#include "speaker/http.h"

namespace vexo::handler {

// Key documents, byte for byte as the speaker expects them.
std::string KeyPress(std::string_view key);
std::string KeyRelease(std::string_view key);

struct SpeakerPost {
  std::string_view path;        // "/key" or "/volume"
  std::string body;             // the document
  bool contentType = true;      // send "Content-Type: application/xml"
  std::string_view operation;   // named in the send-step log line
  std::string_view buildError;  // fixed text logged before a request-build error
  std::string_view requestLog;  // debug text before the request ("New request: "); empty: none
};

// Performs the exchange and logs its failure (error level). Returns true on status 200;
// otherwise false with the error ("Bad HTTP return code 404" for a status).
[[nodiscard]] quonkit::Result<bool> Post(const SpeakerPost& post, const std::string& ip,
                                         const std::string& port, const api::HttpOptions& http);

}  // namespace vexo::handler
