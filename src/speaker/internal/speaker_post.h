// The one exchange behind every speaker command: post a document, and count the answer as
// success only when its status is 200. Shared by the mute, playback and volume commands.
#pragma once

#include <string>
#include <string_view>

#include "quonkit/error.h"
#include "speaker/http.h"

namespace vexo::handler {

// True for a name that a key document can carry as it is: 1 to 32 of A-Z, 0-9 and "_".
[[nodiscard]] bool IsKeyName(std::string_view name);

// Key documents, byte for byte as the speaker expects them. The name is written into the XML
// unescaped, so anything but a key name (IsKeyName) is an error instead of a document.
[[nodiscard]] quonkit::Result<std::string> KeyPress(std::string_view key);
[[nodiscard]] quonkit::Result<std::string> KeyRelease(std::string_view key);

struct SpeakerPost {
  std::string_view path;  // "/key" or "/volume"
  // The document, or why it could not be built; Post sends nothing then.
  quonkit::Result<std::string> body;
  bool contentType = true;      // send "Content-Type: application/xml"
  std::string_view operation;   // named in the send-step log line
  std::string_view buildError;  // fixed text logged before a request-build error
  std::string_view requestLog;  // debug text before the request ("New request: "); empty: none
};

// Performs the exchange and logs its failure (error level, a body that could not be built
// after `buildError`). Returns true on status 200; otherwise false with the error ("Bad HTTP
// return code 404" for a status).
[[nodiscard]] quonkit::Result<bool> Post(const SpeakerPost& post, const std::string& ip,
                                         const std::string& port, const api::HttpOptions& http);

}  // namespace vexo::handler
