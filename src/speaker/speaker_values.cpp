/*
 * Pure conversions from the speaker's raw text to bus values. They keep no state, so equal records
 * give equal maps, which is what lets the reporter detect a change by comparing them.
 */
#include "speaker/speaker_values.h"

#include <charconv>
#include <string_view>
#include <utility>

#include "utils/quote.h"

namespace vexo::speaker {

quonkit::Address SpeakerAddress(std::string msgType, std::string deviceId) {
  quonkit::Address a;
  a.MsgType = std::move(msgType);
  a.ResourceType = "dev";
  a.ResourceName = "vexo";
  a.ResourceAddress = "1";
  a.ServiceName = "media_player";
  a.ServiceAddress = std::move(deviceId);
  return a;
}

std::string PlaybackValue(const api::NowPlaying& np) {
  return np.Source != "STANDBY" && np.PlayStatus == "PLAY_STATE" ? "play" : "pause";
}

std::map<std::string, std::string> MetadataValue(const api::NowPlaying& np) {
  return {{"album", np.Album}, {"track", np.Track}, {"artist", np.Artist}};
}

// The two repeat flags are never both true: REPEAT_ALL sets "repeat" alone, REPEAT_ONE sets
// "repeat_one" alone. A missing setting reads as false.
std::map<std::string, bool> PlaybackModeValue(const api::NowPlaying& np) {
  return {{"shuffle", np.ShuffleSetting == "SHUFFLE_ON"},
          {"repeat_one", np.RepeatSetting == "REPEAT_ONE"},
          {"repeat", np.RepeatSetting == "REPEAT_ALL"}};
}

quonkit::Result<std::int64_t> ParseVolume(const std::string& text) {
  std::string_view digits = text;
  // from_chars accepts a minus but no plus, so "+12" loses its sign and gives 12. "+-5" keeps its
  // plus and is refused, where stripping would have let it pass as -5.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') {
    digits.remove_prefix(1);
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return {0, quonkit::Error("volume " + utils::QuoteText(text) + " is out of range")};
  }
  // The end check refuses trailing characters such as "12a". No range is imposed: "150" gives 150.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return {0, quonkit::Error("volume " + utils::QuoteText(text) + " is not a decimal integer")};
  }
  return {value, {}};
}

}  // namespace vexo::speaker
