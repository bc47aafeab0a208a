// Decoding of whole speaker answers ("/info", "/now_playing", "/volume") into the speaker
// records, for callers that hold the body as text.
#pragma once

#include <string>
#include <string_view>

#include "quonkit/error.h"
#include "speaker/records.h"

namespace vexo::api {

// Decodes `body` into `out` with the record binding (absent fields keep their values). The root
// element must be `info`; another root is an error and leaves `out` untouched. A malformed
// document is an error; the part of the document parsed before the fault has already been
// decoded into `out` by then.
[[nodiscard]] quonkit::Error DecodeInfoDocument(std::string_view body, Player& out);
// Same for a now-playing answer; the root element may have any name. `answeredBy`, when given,
// receives the root element's deviceID attribute: the speaker that answered (empty without one).
[[nodiscard]] quonkit::Error DecodeNowPlayingDocument(std::string_view body, NowPlaying& out,
                                                      std::string* answeredBy = nullptr);
// Same for a volume answer; the root element may have any name.
[[nodiscard]] quonkit::Error DecodeVolumeDocument(std::string_view body, Volume& out,
                                                  std::string* answeredBy = nullptr);

}  // namespace vexo::api
