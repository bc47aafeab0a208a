#include "tools/speaker-sim/documents.h"

#include <array>
#include <utility>

namespace vexo::tools::sim {
namespace {

struct Track {
  const char* track;
  const char* artist;
  const char* album;
  const char* trackId;
  int total;
};

// Made-up titles; one carries an ampersand so that decoders meet an escaped entity.
constexpr std::array<Track, kTrackCount> kTracks = {{
    {"Morning Tide", "The Harbour Lights", "Coastline", "spotify:track:0aTide1Morning7Harbour",
     214},
    {"Paper Lanterns", "Mira Vale", "Evening Songs", "spotify:track:1bPaper2Lanterns8Vale", 187},
    {"Northern Line", "The Harbour Lights", "Coastline", "spotify:track:2cNorth3Line9Harbour", 243},
    {"Slow Orbit", "Kites & Keys", "Weather Patterns", "spotify:track:3dSlow4Orbit0Kites", 305},
}};

constexpr const char* kStation = "Radio Lumen";
constexpr const char* kBluetoothPeer = "Laptop-5530-0000aaaa";
constexpr const char* kMediaServer = "00113222-aab9-0011-b9aa-b9aa22321100/0";

std::string Open(const PlayingState& s, const std::string& account) {
  return R"(<nowPlaying deviceID=")" + Escape(s.deviceId) + R"(" source=")" + Escape(s.source) +
         "\"" + account + ">";
}

std::string Text(std::string_view element, std::string_view text) {
  return "<" + std::string(element) + ">" + Escape(text) + "</" + std::string(element) + ">";
}

std::string Modes(const PlayingState& s) {
  return Text("shuffleSetting", s.shuffle ? "SHUFFLE_ON" : "SHUFFLE_OFF") +
         Text("repeatSetting", s.repeat);
}

// now_playing_streaming.xml; internet radio as the same service would report a station.
std::string Streaming(const PlayingState& s, const Track& t) {
  const bool radio = s.source == "LOCAL_INTERNET_RADIO";
  const std::string account = s.source == "SPOTIFY" ? R"( sourceAccount="user@example.com")" : "";
  const std::string art = "https://art.example.com/cover" + std::to_string(s.track + 1) + ".jpg";
  std::string doc = Open(s, account);
  doc += R"(<ContentItem source=")" + Escape(s.source) + R"(" type=")" +
         (radio ? "stationurl" : "tracklisturl") + R"(" location="/playback/container/)" +
         std::to_string(s.track + 1) + "\"" + account + R"( isPresetable="true">)";
  doc += Text("itemName", radio ? kStation : t.album);
  doc += "<containerArt>" + art + "</containerArt></ContentItem>";
  doc += Text("track", t.track) + Text("artist", t.artist) + Text("album", t.album);
  doc += radio ? Text("stationName", kStation) : "<stationName></stationName>";
  doc += R"(<art artImageStatus="IMAGE_PRESENT">)" + art + "</art>";
  doc += R"(<time total=")" + std::to_string(t.total) + R"(">36</time>)";
  doc += "<skipEnabled /><favoriteEnabled />";
  doc += Text("playStatus", s.playStatus) + Modes(s);
  doc += R"(<skipPreviousEnabled /><seekSupported value="true" />)";
  doc += Text("streamType", radio ? "RADIO_STREAMING" : "TRACK_ONDEMAND");
  doc += Text("trackID", t.trackId) + "</nowPlaying>";
  return doc;
}

// now_playing_bluetooth_stopped.xml: no modes; the texts are empty unless something plays.
std::string Bluetooth(const PlayingState& s, const Track& t) {
  const bool idle = s.playStatus == "STOP_STATE";
  std::string doc = Open(s, R"( sourceAccount="")");
  doc += R"(<ContentItem source="BLUETOOTH" location="" sourceAccount="" isPresetable="false">)";
  doc += Text("itemName", kBluetoothPeer) + "</ContentItem>";
  doc += Text("track", idle ? "" : t.track) + Text("artist", idle ? "" : t.artist) +
         Text("album", idle ? "" : t.album);
  doc += Text("stationName", kBluetoothPeer);
  doc += R"(<art artImageStatus="SHOW_DEFAULT_IMAGE" /><skipEnabled />)";
  doc += Text("playStatus", s.playStatus);
  doc += R"(<skipPreviousEnabled /><connectionStatusInfo status="CONNECTED" deviceName=")";
  doc += std::string(kBluetoothPeer) + R"(" /></nowPlaying>)";
  return doc;
}

// now_playing_product_tv.xml.
std::string ProductTv(const PlayingState& s) {
  return Open(s, R"( sourceAccount="TV")") +
         R"(<ContentItem source="PRODUCT" sourceAccount="TV" isPresetable="false"/>)"
         R"(<art artImageStatus="SHOW_DEFAULT_IMAGE"/>)" +
         Text("playStatus", s.playStatus) + "</nowPlaying>";
}

// now_playing_tunein_buffering.xml: a station, whatever the track index.
std::string Tunein(const PlayingState& s) {
  std::string doc = Open(s, R"( sourceAccount="")");
  doc += R"(<ContentItem source="TUNEIN" type="stationurl" location="/v1/playback/station/s24950")"
         R"( sourceAccount="" isPresetable="true">)";
  doc += Text("itemName", kStation);
  doc += "<containerArt>https://art.example.com/station.jpg</containerArt></ContentItem>";
  doc += Text("track", kStation) + Text("artist", "Radio Lumen - the best songs of all time") +
         "<album></album>" + Text("stationName", kStation);
  doc += R"(<art artImageStatus="IMAGE_PRESENT">https://art.example.com/station-logo.jpg</art>)";
  doc += "<favoriteEnabled />" + Text("playStatus", s.playStatus);
  doc += "<streamType>RADIO_STREAMING</streamType></nowPlaying>";
  return doc;
}

// now_playing_stored_music.xml: a media server on the home network.
std::string StoredMusic(const PlayingState& s, const Track& t) {
  const std::string account = std::string(R"( sourceAccount=")") + kMediaServer + "\"";
  std::string doc = Open(s, account);
  doc += R"(<ContentItem source="STORED_MUSIC" location="27$274)" + std::to_string(s.track) + "\"" +
         account + R"( isPresetable="true">)";
  doc += Text("itemName", t.artist) + "</ContentItem>";
  doc += Text("track", t.track) + Text("artist", t.artist) + Text("album", t.album);
  doc += Text("offset", std::to_string(s.track));
  doc += R"(<art artImageStatus="SHOW_DEFAULT_IMAGE"/>)";
  doc += R"(<time total=")" + std::to_string(t.total) + R"(">77</time><skipEnabled/>)";
  doc += Text("playStatus", s.playStatus) + Modes(s) + "<skipPreviousEnabled/></nowPlaying>";
  return doc;
}

std::string Quote(FrameStyle style) {
  return style == FrameStyle::kCompact ? "'" : "\"";
}

}  // namespace

std::string TrackName(int index) {
  return kTracks.at(static_cast<std::size_t>(index)).track;
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string NowPlayingElement(const PlayingState& s) {
  if (s.standby || s.source == "INVALID_SOURCE") {
    const std::string src = s.standby ? "STANDBY" : "INVALID_SOURCE";
    return R"(<nowPlaying deviceID=")" + Escape(s.deviceId) + R"(" source=")" + src +
           R"("><ContentItem source=")" + src + R"(" isPresetable="false" /></nowPlaying>)";
  }
  const Track& t = kTracks.at(static_cast<std::size_t>(s.track));
  if (s.source == "BLUETOOTH") {
    return Bluetooth(s, t);
  }
  if (s.source == "PRODUCT") {
    return ProductTv(s);
  }
  if (s.source == "TUNEIN") {
    return Tunein(s);
  }
  if (s.source == "STORED_MUSIC") {
    return StoredMusic(s, t);
  }
  return Streaming(s, t);
}

bool NowPlayingDeclared(const PlayingState& s) {
  return s.standby || (s.source != "BLUETOOTH" && s.source != "TUNEIN");
}

std::string VolumeElement(const VolumeState& s) {
  std::string doc = R"(<volume deviceID=")" + Escape(s.deviceId) + R"(">)";
  doc += "<targetvolume>" + std::to_string(s.target) + "</targetvolume>";
  doc += "<actualvolume>" + std::to_string(s.actual) + "</actualvolume>";
  if (s.muteElement) {
    doc += std::string("<muteenabled>") + (s.muted ? "true" : "false") + "</muteenabled>";
  }
  return doc + "</volume>";
}

std::optional<FrameStyle> ParseFrameStyle(std::string_view name) {
  for (FrameStyle style :
       {FrameStyle::kCompact, FrameStyle::kDoubleQuotes, FrameStyle::kDeclared}) {
    if (name == FrameStyleName(style)) {
      return style;
    }
  }
  return std::nullopt;
}

std::string FrameStyleName(FrameStyle style) {
  switch (style) {
    case FrameStyle::kCompact:
      return "compact";
    case FrameStyle::kDoubleQuotes:
      return "double_quotes";
    case FrameStyle::kDeclared:
      return "declared";
  }
  return "compact";
}

std::string UpdateElement(std::string_view name, const std::string& inner,
                          const std::string& deviceId, FrameStyle style) {
  std::string open = "<" + std::string(name);
  if (style == FrameStyle::kDeclared) {
    open += R"( deviceID=")" + Escape(deviceId) + "\"";
  }
  if (inner.empty()) {
    return open + "/>";
  }
  return open + ">" + inner + "</" + std::string(name) + ">";
}

std::string UpdatesFrame(const std::string& deviceId, FrameStyle style,
                         const std::vector<std::string>& updates) {
  const std::string q = Quote(style);
  std::string frame;
  if (style == FrameStyle::kDeclared) {
    frame = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
  }
  frame += "<updates deviceID=" + q + Escape(deviceId) + q + ">";
  for (const std::string& update : updates) {
    frame += style == FrameStyle::kDeclared ? "\n\t" + update : update;
  }
  frame += style == FrameStyle::kDeclared ? "\n</updates>" : "</updates>";
  return frame;
}

std::optional<std::string> CapturedFrame(std::string_view kind, const VolumeState& volume,
                                         FrameStyle style) {
  const std::string& id = volume.deviceId;
  auto frame = [&](std::string_view name, const std::string& inner) {
    return UpdatesFrame(id, style, {UpdateElement(name, inner, id, style)});
  };
  const std::string station =
      R"(<ContentItem source="TUNEIN" type="stationurl" location="/v1/playback/station/s24950")"
      R"( sourceAccount="" isPresetable="true"><itemName>Radio Lumen</itemName>)"
      R"(<containerArt>https://art.example.com/station.jpg</containerArt></ContentItem>)";
  if (kind == "presets") {
    return frame("presetsUpdated", R"(<presets><preset id="1">)" + station + "</preset></presets>");
  }
  if (kind == "now_selection") {
    return frame("nowSelectionUpdated", R"(<preset id="2">)" + station + "</preset>");
  }
  if (kind == "recents") {
    return frame("recentsUpdated", "");
  }
  if (kind == "zone") {
    // Captured as an empty element with both tags.
    return UpdatesFrame(id, style, {"<zoneUpdated></zoneUpdated>"});
  }
  if (kind == "bass") {
    return UpdatesFrame(id, style, {"<bassUpdated></bassUpdated>"});
  }
  if (kind == "connection_state") {
    return UpdatesFrame(id, style,
                        {R"(<connectionStateUpdated state="NETWORK_WIFI_CONNECTED" up="true")"
                         R"( signal="GOOD_SIGNAL" />)"}) +
           " ";
  }
  if (kind == "user_activity") {
    return R"(<userActivityUpdate deviceID=")" + Escape(id) + R"(" />)";
  }
  if (kind == "two_updates") {
    const std::string bass = R"(<bass deviceID=")" + Escape(id) +
                             R"("><targetbass>2</targetbass><actualbass>2</actualbass></bass>)";
    return UpdatesFrame(
        id, FrameStyle::kDeclared,
        {UpdateElement("volumeUpdated", VolumeElement(volume), id, FrameStyle::kDeclared),
         UpdateElement("bassUpdated", bass, id, FrameStyle::kDeclared)});
  }
  return std::nullopt;
}

std::string CapturedFrameKinds() {
  return "presets, now_selection, recents, zone, bass, connection_state, user_activity, "
         "two_updates";
}

}  // namespace vexo::tools::sim
