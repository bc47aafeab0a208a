// The values reported for a speaker on the bus, worked out from its now-playing and volume
// records the same way by the polling loop and by the commands' replies, and the speaker's topic
// address.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "quonkit/address.h"
#include "quonkit/error.h"
#include "speaker/records.h"

namespace vexo::speaker {

// The speaker's media_player topic for message type `msgType` ("cmd" or "evt"):
// pt:j1/mt:<msgType>/rt:dev/rn:vexo/ad:1/sv:media_player/ad:<deviceId>.
quonkit::Address SpeakerAddress(std::string msgType, std::string deviceId);

// "play" when the speaker plays, "pause" otherwise; a speaker in standby plays nothing,
// whatever its status says.
std::string PlaybackValue(const api::NowPlaying& np);

// {"album", "track", "artist"}, empty texts included.
std::map<std::string, std::string> MetadataValue(const api::NowPlaying& np);

// {"shuffle", "repeat_one", "repeat"}, all always present.
std::map<std::string, bool> PlaybackModeValue(const api::NowPlaying& np);

// The speaker's volume text as a decimal integer with an optional sign; 0 and an error saying
// why otherwise (an empty text included).
[[nodiscard]] quonkit::Result<std::int64_t> ParseVolume(const std::string& text);

}  // namespace vexo::speaker
