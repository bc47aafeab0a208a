// The XML documents of the simulated speaker, shaped like the captured answers and push frames
// of real speakers: the now-playing element of each kind of source, the volume element (also
// still turning, or without its mute element), and the push frame around updates in the quoting
// and layout styles that firmware sends, with the update kinds the adapter has no use for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::tools::sim {

// The simulated track list: NEXT_TRACK and PREV_TRACK move over it.
inline constexpr int kTrackCount = 4;
std::string TrackName(int index);

// Escapes the five XML specials for text and double-quoted attribute values.
std::string Escape(std::string_view text);

struct PlayingState {
  std::string deviceId;
  bool standby = false;
  // "SPOTIFY", "LOCAL_INTERNET_RADIO", "TUNEIN", "BLUETOOTH", "PRODUCT" (a TV input),
  // "STORED_MUSIC", "INVALID_SOURCE" or any other text (answered like a streaming service).
  std::string source;
  std::string playStatus;
  int track = 0;  // 0..kTrackCount-1
  bool shuffle = false;
  std::string repeat;
};

// The <nowPlaying> element a speaker answers in this state, as captured for that source:
// standby and INVALID_SOURCE carry only the ContentItem, BLUETOOTH and TUNEIN have no shuffle or
// repeat elements, PRODUCT has only its art and play status.
std::string NowPlayingElement(const PlayingState& state);
// True when the captured GET /now_playing answers of `source` begin with an XML declaration
// (those of Bluetooth and internet radio captures do not).
bool NowPlayingDeclared(const PlayingState& state);

struct VolumeState {
  std::string deviceId;
  int target = 0;
  int actual = 0;  // behind `target` while the speaker is still turning
  bool muted = false;
  // Some firmware leaves <muteenabled> out of its volume documents.
  bool muteElement = true;
};
std::string VolumeElement(const VolumeState& state);

// How a push frame is written, each as captured from real speakers.
enum class FrameStyle {
  kCompact,       // no declaration, <updates deviceID='...'> in single quotes, one line
  kDoubleQuotes,  // no declaration, <updates deviceID="..."> in double quotes, one line
  kDeclared,      // XML declaration, one update per indented line, each carrying the deviceID
};
std::optional<FrameStyle> ParseFrameStyle(std::string_view name);
std::string FrameStyleName(FrameStyle style);

// One update element named `name` around `inner` (self-closed when `inner` is empty).
std::string UpdateElement(std::string_view name, const std::string& inner,
                          const std::string& deviceId, FrameStyle style);
// A whole push frame: <updates> holding `updates` (made by UpdateElement) in order.
std::string UpdatesFrame(const std::string& deviceId, FrameStyle style,
                         const std::vector<std::string>& updates);

// A frame of a kind the adapter has no use for, as captured: "presets", "now_selection",
// "recents", "zone", "bass", "connection_state", "user_activity" (a root of its own, not
// <updates>), "two_updates" (a volume and a bass update in one frame, both carrying the
// deviceID; `volume` fills the first). Nothing for an unknown kind.
std::optional<std::string> CapturedFrame(std::string_view kind, const VolumeState& volume,
                                         FrameStyle style);
// The names CapturedFrame knows, for error texts.
std::string CapturedFrameKinds();

// The greeting a speaker sends first on every push connection.
inline constexpr const char* kBanner =
    R"(<SoundTouchSdkInfo serverVersion="4" serverBuild="trunk r46330 v4 epdbuild hepdswbld04" />)";

}  // namespace vexo::tools::sim
