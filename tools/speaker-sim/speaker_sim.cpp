/*
 * Plays one speaker over HTTP: a request is recorded, held back by any delay or hang, answered
 * from state in memory, and documents that changed are then broadcast on the push channel. Paths
 * under /_sim/ read and change that state and inject faults if control endpoints are enabled; the
 * public setters do the same in-process. One mutex guards the state. The push server has its own,
 * which is taken while holding the first and never the other way round. Start opens the push
 * channel before the HTTP port, and destruction first releases held requests so that the worker
 * threads can finish.
 */
#include "tools/speaker-sim/speaker_sim.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include "push/frame.h"
#include "tools/speaker-sim/push_server.h"

namespace vexo::tools {
namespace {

using json = nlohmann::json;

constexpr const char* kXmlDecl = R"(<?xml version="1.0" encoding="UTF-8" ?>)";
constexpr const char* kDefaultSource = "SPOTIFY";
constexpr const char* kSoftwareVersion =
    "27.0.3.46298.4608935 epdbuild.trunk.hepdswbld04.2021-10-06T16:35:02";
constexpr const char* kBanner =
    R"(<SoundTouchSdkInfo serverVersion="4" serverBuild="trunk r1 v4 simulated" />)";
// Enough workers that a few hung requests do not starve the others.
constexpr std::size_t kWorkers = 16;

struct Track {
  const char* track;
  const char* artist;
  const char* album;
  const char* trackId;
  int total;
};

// Made-up titles; one carries an ampersand so that decoders meet an escaped entity.
constexpr Track kTracks[] = {
    {"Morning Tide", "The Harbour Lights", "Coastline", "spotify:track:0aTide1Morning7Harbour",
     214},
    {"Paper Lanterns", "Mira Vale", "Evening Songs", "spotify:track:1bPaper2Lanterns8Vale", 187},
    {"Northern Line", "The Harbour Lights", "Coastline", "spotify:track:2cNorth3Line9Harbour", 243},
    {"Slow Orbit", "Kites & Keys", "Weather Patterns", "spotify:track:3dSlow4Orbit0Kites", 305},
};
// Bounds the track index: both the setters and the key handler keep it between 0 and this minus
// one, as it is used on the table unchecked.
constexpr int kTrackCount = static_cast<int>(std::size(kTracks));

// Names accepted by the key endpoint. Key handles the repeat names in its final else, so a name
// added here without a branch of its own would be stored as the repeat mode.
const std::set<std::string> kKnownKeys = {
    "POWER", "PLAY_PAUSE", "PLAY",        "PAUSE",      "STOP",       "NEXT_TRACK", "PREV_TRACK",
    "MUTE",  "SHUFFLE_ON", "SHUFFLE_OFF", "REPEAT_ONE", "REPEAT_OFF", "REPEAT_ALL",
};

// Escapes text for XML content and for attributes in double quotes; the apostrophe can stay
// because no attribute here is in single quotes. It works character by character, so an ampersand
// it has just written is not escaped again.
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
      default:
        out += c;
    }
  }
  return out;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "text/xml";
};

// A canned reply that Route returns in place of the normal one, with the default XML content type.
struct RawAnswer {
  int status;
  std::string body;
};

}  // namespace

// Holds the speaker's state, its faults and both servers. It lives on the heap behind a
// unique_ptr, so the references captured by the handler and by the thread stay valid.
struct SpeakerSim::Impl {
  // networkIp reads `options` after it was filled, because members are initialised in the order of
  // their declaration. A speaker without a MAC of its own reports its device id instead.
  explicit Impl(SpeakerSimOptions opts) : options(std::move(opts)), networkIp(options.address) {
    if (options.mac.empty()) {
      options.mac = options.deviceId;
    }
  }

  // Handles one request on a server worker thread.
  void Serve(const httplib::Request& req, httplib::Response& res);
  void ServeControl(const httplib::Request& req, httplib::Response& res);
  // The answers below are built with `mu` held.
  Answer Route(const SimRequest& req);
  Answer Key(const std::string& body);
  Answer PostVolume(const std::string& body);
  Answer Errors(int status, int value, const std::string& name, const std::string& text) const;
  std::string InfoDoc() const;
  std::string NowPlayingDoc();
  // The <nowPlaying> element as it stands; a read (`forRead`) also counts down StopStateReads.
  std::string NowPlayingElement(bool forRead);
  std::string VolumeDoc() const;
  std::string VolumeElement() const;
  json StateJson() const;
  void ApplyState(const json& j);
  void ApplyFault(const json& j);
  // Push channel, with `mu` held: sends an update for each document that changed since the
  // last one sent.
  void NotifyLocked();
  std::string UpdatesDoc(const std::string& body) const;
  json PushJson() const;
  void ApplyPush(const json& j);

  SpeakerSimOptions options;
  // Atomic because Port() reads it without the mutex.
  std::atomic<int> port{0};

  // Guards everything below, the speaker's whole state.
  mutable std::mutex mu;
  // Signalled when a request is recorded, a hang is cleared or the simulator stops.
  mutable std::condition_variable cv;
  // Ends the waits of delayed and hung requests; set once by the destructor.
  bool stopping = false;
  // Set by the first call of Start and never cleared, so a simulator is started at most once, even
  // if that attempt fails.
  bool started = false;
  bool standby = false;
  std::string playStatus = "PLAY_STATE";
  int volume = 30;
  bool muted = false;
  bool shuffle = false;
  std::string repeat = "REPEAT_OFF";
  std::string source = kDefaultSource;
  // Index into kTracks; setters clamp it and the track keys wrap it.
  int track = 0;
  // The address reported by /info. It starts as the listening address but can be set to another
  // without moving the server.
  std::string networkIp;
  std::map<std::string, std::pair<int, int>> failNext;  // path -> (status, count)
  std::chrono::milliseconds delay{0};
  bool hang = false;
  std::set<std::string> malformed;
  // Replies queued per path, used up in order, one per request.
  std::map<std::string, std::deque<RawAnswer>> raw;
  int stopStateReads = 0;
  std::vector<SimRequest> requests;
  // Push channel: the documents last sent, and the firmware quirk of empty volume updates.
  std::string pushedNowPlaying;
  std::string pushedVolume;
  bool emptyVolumeUpdates = false;
  // Null while the push channel is off or has failed to start; users check it first.
  std::unique_ptr<SimPushServer> push;

  httplib::Server server;
  std::jthread thread;
};

void SpeakerSim::Impl::Serve(const httplib::Request& req, httplib::Response& res) {
  // Control requests leave early: they are not recorded, and neither delay nor hang touches them,
  // so a hung speaker can still be released over HTTP.
  if (options.controlEndpoints && req.path.starts_with("/_sim/")) {
    ServeControl(req, res);
    return;
  }
  SimRequest sim{req.method, req.path, req.body, {}};
  for (const auto& [name, value] : req.headers) {
    // The server adds the peer and local addresses as pseudo headers.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    // Lower-case names let tests look up a header without knowing how the client spelled it.
    sim.headers.emplace(Lower(name), value);
  }
  if (options.logRequests) {
    if (sim.body.empty()) {
      spdlog::debug("{} {}", sim.method, sim.path);
    } else {
      spdlog::debug("{} {} {}", sim.method, sim.path, sim.body);
    }
  }

  Answer answer;
  {
    std::unique_lock lock(mu);
    // Recorded and announced before any waiting, so WaitForRequests can see a request that is
    // still hanging.
    requests.push_back(sim);
    cv.notify_all();
    if (delay.count() > 0) {
      // The wait gives up the mutex, so other requests and the setters go on. Its predicate looks
      // only at `stopping`, so a wake-up meant for someone else does not shorten the delay.
      cv.wait_for(lock, delay, [&] { return stopping; });
    }
    cv.wait(lock, [&] { return !hang || stopping; });
    if (stopping) {
      answer = {503, "", "text/plain"};
    } else {
      // Runs after the waits, so the answer reflects the state at the time of answering and not at
      // arrival.
      answer = Route(sim);
      // In the same locked section as the change, so pushes go out in the order in which the state
      // changed.
      NotifyLocked();
    }
  }
  res.status = answer.status;
  res.set_content(answer.body, answer.contentType.c_str());
}

// Decides in a fixed order: a queued raw answer wins, then a pending failure, then the real
// endpoint. A request served by a raw answer does not use up a failure, and neither of the two
// changes the speaker's state.
Answer SpeakerSim::Impl::Route(const SimRequest& req) {
  if (auto it = raw.find(req.path); it != raw.end() && !it->second.empty()) {
    RawAnswer r = std::move(it->second.front());
    it->second.pop_front();
    return {r.status, std::move(r.body)};
  }
  if (auto it = failNext.find(req.path); it != failNext.end() && it->second.second > 0) {
    // A used-up entry stays in the map with count 0, which the condition above treats as absent.
    it->second.second--;
    return Errors(it->second.first, 1000, "INTERNAL_ERROR", "Request failed");
  }
  std::string doc;
  if (req.method == "GET" && req.path == "/info") {
    doc = InfoDoc();
  } else if (req.method == "GET" && req.path == "/now_playing") {
    doc = NowPlayingDoc();
  } else if (req.method == "GET" && req.path == "/volume") {
    doc = VolumeDoc();
  } else if (req.method == "POST" && req.path == "/key") {
    // Returned directly, so the malformed fault below cuts only the documents of GET requests,
    // even though /volume has both methods.
    return Key(req.body);
  } else if (req.method == "POST" && req.path == "/volume") {
    return PostVolume(req.body);
  } else {
    return {404, "", "text/plain"};
  }
  if (malformed.contains(req.path)) {
    // Half a document with status 200: the transfer succeeds and the client's XML parser is what
    // meets the fault.
    doc.resize(doc.size() / 2);
  }
  return {200, std::move(doc)};
}

Answer SpeakerSim::Impl::Errors(int status, int value, const std::string& name,
                                const std::string& text) const {
  return {status, std::string(kXmlDecl) + R"(<errors deviceID=")" + Escape(options.deviceId) +
                      R"("><error value=")" + std::to_string(value) + R"(" name=")" + name +
                      R"(" severity="Unknown">)" + Escape(text) + "</error></errors>"};
}

// Checks a key request in steps, each with its own error: shape and state first, then the sender,
// then the name. Only a press of a known key changes anything.
Answer SpeakerSim::Impl::Key(const std::string& body) {
  pugi::xml_document doc;
  pugi::xml_node key;
  if (doc.load_string(body.c_str())) {
    key = doc.child("key");
  }
  // If parsing failed, `key` is an empty node. pugixml answers lookups on it with empty text, so
  // this line needs no check of its own.
  const std::string state = key.attribute("state").value();
  if (!key || (state != "press" && state != "release")) {
    return Errors(500, 1019, "CLIENT_XML_ERROR", "Error parsing request");
  }
  if (std::string_view(key.attribute("sender").value()) != "Gabbo") {
    return Errors(500, 1008, "INVALID_SENDER", "Key sender not allowed");
  }
  const std::string name = key.child_value();
  if (!kKnownKeys.contains(name)) {
    return Errors(500, 1005, "UNKNOWN_KEY", "Unknown key: " + name);
  }
  const Answer ok{200, std::string(kXmlDecl) + "<status>/key</status>"};
  // Acknowledged without effect; a client that sends press and release for one tap toggles once,
  // not twice.
  if (state == "release") {
    return ok;
  }
  // Handled before the standby check because it is the one key that works in standby.
  if (name == "POWER") {
    if (standby) {
      // Waking up starts playback whatever the status was before, and replaces an invalid source,
      // which would have nothing to play.
      standby = false;
      playStatus = "PLAY_STATE";
      if (source == "INVALID_SOURCE") {
        source = kDefaultSource;
      }
    } else {
      standby = true;
    }
    return ok;
  }
  // The other keys are accepted in standby but ignored.
  if (standby) {
    return ok;
  }
  if (name == "PLAY_PAUSE") {
    // Anything but playing turns into playing, so from STOP_STATE this starts playback.
    playStatus = playStatus == "PLAY_STATE" ? "PAUSE_STATE" : "PLAY_STATE";
  } else if (name == "PLAY") {
    playStatus = "PLAY_STATE";
  } else if (name == "PAUSE") {
    playStatus = "PAUSE_STATE";
  } else if (name == "STOP") {
    playStatus = "STOP_STATE";
  } else if (name == "NEXT_TRACK") {
    // Wraps around: with four tracks, index 3 is followed by (3 + 1) % 4 = 0.
    track = (track + 1) % kTrackCount;
  } else if (name == "PREV_TRACK") {
    // Adding the count first keeps the left side of % from going negative: from 0 it is (0 + 4 -
    // 1) % 4 = 3.
    track = (track + kTrackCount - 1) % kTrackCount;
  } else if (name == "MUTE") {
    muted = !muted;
  } else if (name == "SHUFFLE_ON" || name == "SHUFFLE_OFF") {
    shuffle = name == "SHUFFLE_ON";
  } else {
    // Only the three repeat names get here, and they are stored as they are, since the document
    // uses the same words.
    repeat = name;
  }
  return ok;
}

// Takes a whole number from the volume element. Text that is not one is an error, while a number
// out of range is clamped. Muting is left as it was.
Answer SpeakerSim::Impl::PostVolume(const std::string& body) {
  pugi::xml_document doc;
  pugi::xml_node node;
  if (doc.load_string(body.c_str())) {
    node = doc.child("volume");
  }
  const std::string_view text = node.child_value();
  long long value = 0;
  // from_chars does not skip spaces, and the end check refuses leftovers, so "30 " is a parse
  // error just like an empty element.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!node || text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Errors(500, 1019, "CLIENT_XML_ERROR", "Error parsing request");
  }
  // 150 becomes 100 and -5 becomes 0. The wide type lets numbers beyond int be clamped too instead
  // of failing.
  volume = static_cast<int>(std::clamp<long long>(value, 0, 100));
  return {200, std::string(kXmlDecl) + "<status>/volume</status>"};
}

// Builds the /info document. Inserted option values are escaped once at the top or in place. For a
// MAC of A0B1C2D3E4F5 the second interface reports 06B1C2D3E4F5, with the same IP address as the
// first.
std::string SpeakerSim::Impl::InfoDoc() const {
  const std::string id = Escape(options.deviceId);
  const std::string mac = Escape(options.mac);
  // The second interface of a real speaker has its own MAC, differing in the first octet.
  const std::string mac2 = mac.size() >= 2 ? "06" + mac.substr(2) : mac;
  const std::string ip = Escape(networkIp);
  std::string doc = kXmlDecl;
  doc += R"(<info deviceID=")" + id + R"(">)";
  doc += "<name>" + Escape(options.name) + "</name>";
  doc += "<type>" + Escape(options.type) + "</type>";
  doc += "<margeAccountUUID>0</margeAccountUUID><components>";
  doc += "<component><componentCategory>SCM</componentCategory><softwareVersion>";
  doc += kSoftwareVersion;
  doc += "</softwareVersion><serialNumber>P" + id + "0000000001</serialNumber></component>";
  doc += "<component><componentCategory>PackagedProduct</componentCategory><softwareVersion>";
  doc += kSoftwareVersion;
  doc += "</softwareVersion><serialNumber>" + id + "P01AE</serialNumber></component>";
  doc += "</components><margeURL>https://streaming.example.com</margeURL>";
  doc += R"(<networkInfo type="SCM"><macAddress>)" + mac + "</macAddress><ipAddress>" + ip +
         "</ipAddress></networkInfo>";
  doc += R"(<networkInfo type="SMSC"><macAddress>)" + mac2 + "</macAddress><ipAddress>" + ip +
         "</ipAddress></networkInfo>";
  doc += "<moduleType>sm2</moduleType><variant>rhino</variant><variantMode>normal</variantMode>";
  doc += "<countryCode>US</countryCode><regionCode>US</regionCode></info>";
  return doc;
}

std::string SpeakerSim::Impl::NowPlayingDoc() {
  return kXmlDecl + NowPlayingElement(true);
}

// Builds the element for both HTTP reads and push updates. A read may use up one of the forced
// stop states; an update must not, or pushes would eat the count that a test has set for its
// reads.
std::string SpeakerSim::Impl::NowPlayingElement(bool forRead) {
  const std::string id = Escape(options.deviceId);
  // Standby hides the source: both cases give a short element without track or play status, and
  // standby wins if both hold.
  if (standby || source == "INVALID_SOURCE") {
    const std::string src = standby ? "STANDBY" : "INVALID_SOURCE";
    return R"(<nowPlaying deviceID=")" + id + R"(" source=")" + src + R"("><ContentItem source=")" +
           src + R"(" isPresetable="false" /></nowPlaying>)";
  }
  // A copy, so the forced status shows in this one document and the real one comes back when the
  // count is used up.
  std::string status = playStatus;
  if (forRead && stopStateReads > 0) {
    stopStateReads--;
    status = "STOP_STATE";
  }
  const Track& t = kTracks[track];
  const std::string src = Escape(source);
  const bool radio = source == "LOCAL_INTERNET_RADIO";
  // The leading space is part of the text, so that it can be dropped into a tag and leave no gap
  // when empty.
  const std::string account = source == "SPOTIFY" ? R"( sourceAccount="user@example.com")" : "";
  // Numbered from 1, so index 0 has cover1.jpg; the location further down counts the same way.
  const std::string art = "https://art.example.com/cover" + std::to_string(track + 1) + ".jpg";
  std::string doc;
  doc += R"(<nowPlaying deviceID=")" + id + R"(" source=")" + src + "\"" + account + ">";
  doc += R"(<ContentItem source=")" + src + R"(" type=")" +
         (radio ? "stationurl" : "tracklisturl") + R"(" location="/playback/container/)" +
         std::to_string(track + 1) + "\"" + account + R"( isPresetable="true">)";
  doc += "<itemName>" + Escape(radio ? "Radio Lumen" : t.album) + "</itemName>";
  doc += "<containerArt>" + art + "</containerArt></ContentItem>";
  doc += "<track>" + Escape(t.track) + "</track>";
  doc += "<artist>" + Escape(t.artist) + "</artist>";
  doc += "<album>" + Escape(t.album) + "</album>";
  doc += radio ? "<stationName>Radio Lumen</stationName>" : "<stationName></stationName>";
  doc += R"(<art artImageStatus="IMAGE_PRESENT">)" + art + "</art>";
  // The position is constant, not a running clock. Otherwise the element would differ at each look
  // and NotifyLocked would report changes that never happened.
  doc += R"(<time total=")" + std::to_string(t.total) + R"(">36</time>)";
  doc += "<skipEnabled /><favoriteEnabled />";
  doc += "<playStatus>" + Escape(status) + "</playStatus>";
  doc += std::string("<shuffleSetting>") + (shuffle ? "SHUFFLE_ON" : "SHUFFLE_OFF") +
         "</shuffleSetting>";
  doc += "<repeatSetting>" + Escape(repeat) + "</repeatSetting>";
  doc += R"(<skipPreviousEnabled /><seekSupported value="true" />)";
  doc += std::string("<streamType>") + (radio ? "RADIO_STREAMING" : "TRACK_ONDEMAND") +
         "</streamType>";
  doc += "<trackID>" + Escape(t.trackId) + "</trackID></nowPlaying>";
  return doc;
}

std::string SpeakerSim::Impl::VolumeDoc() const {
  return kXmlDecl + VolumeElement();
}

// Target and actual volume are the same number, so a change takes effect at once with no ramp
// between them.
std::string SpeakerSim::Impl::VolumeElement() const {
  const std::string v = std::to_string(volume);
  return R"(<volume deviceID=")" + Escape(options.deviceId) + R"("><targetvolume>)" + v +
         "</targetvolume><actualvolume>" + v + "</actualvolume><muteenabled>" +
         (muted ? "true" : "false") + "</muteenabled></volume>";
}

std::string SpeakerSim::Impl::UpdatesDoc(const std::string& body) const {
  return std::string(kXmlDecl) + R"(<updates deviceID=")" + Escape(options.deviceId) + R"(">)" +
         body + "</updates>";
}

// Compares the current elements with those last sent and broadcasts the ones that differ. Calling
// it with nothing changed costs only the comparison, so callers need not know whether they changed
// something.
void SpeakerSim::Impl::NotifyLocked() {
  if (!push) {
    return;
  }
  std::string np = NowPlayingElement(false);
  if (np != pushedNowPlaying) {
    push->Broadcast(UpdatesDoc("<nowPlayingUpdated>" + np + "</nowPlayingUpdated>"));
    // Moved only after the broadcast has used it.
    pushedNowPlaying = std::move(np);
  }
  std::string vol = VolumeElement();
  if (vol != pushedVolume) {
    push->Broadcast(UpdatesDoc(emptyVolumeUpdates ? "<volumeUpdated />"
                                                  : "<volumeUpdated>" + vol + "</volumeUpdated>"));
    // The full element is remembered even if the client got an empty update; the comparison has to
    // follow the state, not what was sent.
    pushedVolume = std::move(vol);
  }
}

// Describes the push channel for the control endpoint. The calls take the push server's lock while
// `mu` is held, which cannot deadlock because the server never calls back into the simulator.
json SpeakerSim::Impl::PushJson() const {
  if (!push) {
    return {{"enabled", false}};
  }
  json agents = json::array();
  for (const SimPushHandshake& h : push->Handshakes()) {
    agents.push_back(h.userAgent);
  }
  return {
      {"enabled", true},
      {"port", push->Port()},
      {"listening", !push->Refusing()},
      {"connections", push->Connections()},
      {"pings", push->PingsReceived()},
      {"user_agents", agents},
      {"empty_volume_updates", emptyVolumeUpdates},
  };
}

// Every key is optional (see POST /_sim/push in speaker_sim.h); a bad type throws.
void SpeakerSim::Impl::ApplyPush(const json& j) {
  if (!push) {
    throw std::runtime_error("the push channel is off");
  }
  // The keys are applied from top to bottom, so "refuse" set to false reopens the port before a
  // text in the same body is sent. What was applied before a later key throws stays applied.
  if (j.contains("refuse")) {
    if (quonkit::Error err = push->SetRefusing(j.at("refuse").get<bool>())) {
      throw std::runtime_error(err.Text());
    }
  }
  if (j.value("drop", false)) {
    push->DropAll();
  }
  if (j.contains("answer_pings") || j.contains("pong_delay_ms")) {
    // Both settings are passed together, so a missing one falls back to its default: a body with
    // only pong_delay_ms also switches answers on again.
    push->SetPongs(j.value("answer_pings", true),
                   std::chrono::milliseconds(j.value("pong_delay_ms", 0)));
  }
  if (j.contains("empty_volume_updates")) {
    emptyVolumeUpdates = j.at("empty_volume_updates").get<bool>();
  }
  if (j.contains("text")) {
    push->Broadcast(j.at("text").get<std::string>());
  }
  if (j.contains("send")) {
    const std::string what = j.at("send").get<std::string>();
    if (what == "malformed") {
      // A text frame with a reserved bit set, which no extension was agreed for.
      push->SendRaw(std::string("\xC1\x01x", 3));
    } else if (what == "oversize") {
      // 1048577 bytes, one more than 1 MiB.
      push->Broadcast(std::string(1024 * 1024 + 1, 'x'));
    } else if (what == "invalid_utf8") {
      // The bytes FF and FE never occur in UTF-8, yet the frame around them is well formed.
      push->Broadcast("<updates>\xFF\xFE</updates>");
    } else if (what == "broken_xml") {
      // Valid as a frame and as text; only the XML inside ends with its elements still open.
      push->Broadcast(std::string(kXmlDecl) + "<updates><volumeUpdated><volume>");
    } else if (what == "empty_volume") {
      push->Broadcast(UpdatesDoc("<volumeUpdated />"));
    } else if (what == "banner") {
      push->Broadcast(kBanner);
    } else {
      // Reaches the client as status 400 through the catch in ServeControl.
      throw std::runtime_error("unknown push frame: " + what);
    }
  }
}

// Reports the speaker's state together with the requests recorded since the last clearing. Control
// requests are not among them, so polling this does not add to the list.
json SpeakerSim::Impl::StateJson() const {
  json reqs = json::array();
  for (const SimRequest& r : requests) {
    json headers = json::object();
    for (const auto& [name, value] : r.headers) {
      headers[name] = value;
    }
    reqs.push_back(
        {{"method", r.method}, {"path", r.path}, {"body", r.body}, {"headers", headers}});
  }
  return {
      {"device_id", options.deviceId},
      {"standby", standby},
      {"source", source},
      {"play_status", playStatus},
      {"volume", volume},
      {"muted", muted},
      {"shuffle", shuffle},
      {"repeat", repeat},
      {"track", track},
      {"track_name", kTracks[track].track},
      {"network_ip", networkIp},
      {"requests", reqs},
  };
}

// Every key is optional; a value of the wrong type throws json::type_error, caught by the caller.
void SpeakerSim::Impl::ApplyState(const json& j) {
  if (j.contains("standby")) {
    standby = j.at("standby").get<bool>();
  }
  if (j.contains("source")) {
    // Taken as given; INVALID_SOURCE switches the now-playing document to its short form.
    source = j.at("source").get<std::string>();
  }
  if (j.contains("play_status")) {
    playStatus = j.at("play_status").get<std::string>();
  }
  if (j.contains("volume")) {
    // Stored as given, whereas PostVolume clamps what a client sends.
    volume = j.at("volume").get<int>();
  }
  if (j.contains("muted")) {
    muted = j.at("muted").get<bool>();
  }
  if (j.contains("shuffle")) {
    shuffle = j.at("shuffle").get<bool>();
  }
  if (j.contains("repeat")) {
    repeat = j.at("repeat").get<std::string>();
  }
  if (j.contains("track")) {
    // Clamped because it indexes the track table: 9 becomes 3 and -1 becomes 0.
    track = std::clamp(j.at("track").get<int>(), 0, kTrackCount - 1);
  }
  if (j.contains("network_ip")) {
    networkIp = j.at("network_ip").get<std::string>();
  }
}

void SpeakerSim::Impl::ApplyFault(const json& j) {
  if (j.contains("fail_next")) {
    const json& f = j.at("fail_next");
    // Replaces an earlier entry for the same path, so counts do not add up. Without a count one
    // request fails.
    failNext[f.at("path").get<std::string>()] = {f.at("status").get<int>(), f.value("count", 1)};
  }
  if (j.contains("delay_ms")) {
    delay = std::chrono::milliseconds(j.at("delay_ms").get<int>());
  }
  if (j.contains("hang")) {
    hang = j.at("hang").get<bool>();
  }
  if (j.contains("malformed")) {
    const json& m = j.at("malformed");
    if (m.value("on", true)) {
      malformed.insert(m.at("path").get<std::string>());
    } else {
      malformed.erase(m.at("path").get<std::string>());
    }
  }
  if (j.contains("raw")) {
    const json& r = j.at("raw");
    // Appended, so several calls script a sequence of answers for one path.
    raw[r.at("path").get<std::string>()].push_back(
        {r.value("status", 200), r.at("body").get<std::string>()});
  }
  if (j.contains("stop_state_reads")) {
    stopStateReads = j.at("stop_state_reads").get<int>();
  }
  // Comes last so that it wins over other keys in the same body: "hang" and "clear" together end
  // with no hang. The speaker's own state is left alone.
  if (j.value("clear", false)) {
    failNext.clear();
    delay = std::chrono::milliseconds(0);
    hang = false;
    malformed.clear();
    raw.clear();
    stopStateReads = 0;
  }
}

// Serves /_sim/: parses the body without the lock, then applies it and builds the answer in one
// locked section, so the state returned is the one this request produced.
void SpeakerSim::Impl::ServeControl(const httplib::Request& req, httplib::Response& res) {
  json answer;
  int status = 200;
  json body;
  if (req.method == "POST") {
    // Parses without exceptions and marks bad input as discarded. An empty body counts as an empty
    // object, so a POST without one changes nothing through the optional keys.
    body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      res.status = 400;
      res.set_content(R"({"error":"body is not a JSON object"})", "application/json");
      return;
    }
  }
  {
    std::lock_guard lock(mu);
    try {
      if (req.method == "GET" && req.path == "/_sim/state") {
        answer = StateJson();
      } else if (req.method == "POST" && req.path == "/_sim/state") {
        ApplyState(body);
        answer = StateJson();
      } else if (req.method == "GET" && req.path == "/_sim/push") {
        answer = PushJson();
      } else if (req.method == "POST" && req.path == "/_sim/push") {
        ApplyPush(body);
        answer = PushJson();
      } else if (req.method == "POST" && req.path == "/_sim/fault") {
        ApplyFault(body);
        // Requests held by a hang wait on this condition and would not notice that it was cleared
        // otherwise.
        cv.notify_all();
        answer = {{"ok", true}};
      } else if (req.method == "POST" && req.path == "/_sim/clear_requests") {
        requests.clear();
        answer = {{"ok", true}};
      } else {
        status = 404;
        answer = {{"error", "unknown control endpoint"}};
      }
    } catch (const std::exception& e) {
      // Bad types in the body (json::exception) or a push control that cannot be done.
      status = 400;
      answer = {{"error", e.what()}};
    }
    // Also after a body that failed half-way: what it changed is pushed.
    NotifyLocked();
  }
  res.status = status;
  res.set_content(answer.dump(), "application/json");
}

SpeakerSim::SpeakerSim(SpeakerSimOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// The order lets worker threads finish: `stopping` is set under the lock so that no waiter can
// miss it, the wake-up turns held requests into 503 answers, and only then is the server stopped
// and its thread joined. The push server goes last, with the other members.
SpeakerSim::~SpeakerSim() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

// Starts the push channel, if enabled, then binds the HTTP port and serves on a new thread. It
// returns only when the accept loop runs, so a caller can connect or stop at once.
quonkit::Error SpeakerSim::Start() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.started) {
      return quonkit::Error("speaker simulator already started");
    }
    s.started = true;
    if (s.options.push) {
      s.push = std::make_unique<SimPushServer>(kBanner);
      if (quonkit::Error err = s.push->Start(s.options.address, s.options.pushPort)) {
        // Dropped again so that the rest of the class sees the push channel as off.
        s.push.reset();
        return err;
      }
      // Clients learn the state over HTTP; updates report changes from here on.
      s.pushedNowPlaying = s.NowPlayingElement(false);
      s.pushedVolume = s.VolumeElement();
    }
  }
  // The server takes ownership of the pool it is handed here, so nothing deletes it in this class.
  s.server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // Short keep-alive: an idle client connection holds up the server's stop for this long.
  s.server.set_keep_alive_timeout(1);
  // The library's default adds SO_REUSEPORT, which would let a second simulator share a taken
  // port; a restart on the same port only needs SO_REUSEADDR.
  s.server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.Serve(req, res); };
  // One handler takes all paths for these methods, so an unknown path or method still gets
  // recorded and is then answered with 404 by Route.
  s.server.Get(".*", handler);
  s.server.Post(".*", handler);
  s.server.Put(".*", handler);
  s.server.Delete(".*", handler);
  s.server.Patch(".*", handler);
  s.server.Options(".*", handler);

  int port = s.options.port;
  // Binding is separate from serving so that the chosen port is known, and a taken one is
  // reported, before the thread starts.
  if (port == 0) {
    port = s.server.bind_to_any_port(s.options.address);
    if (port < 0) {
      return quonkit::Error("cannot bind " + s.options.address);
    }
  } else if (!s.server.bind_to_port(s.options.address, port)) {
    return quonkit::Error("cannot bind " + s.options.address + ":" + std::to_string(port));
  }
  // Stored before the thread starts, so Port() is right from the first request on.
  s.port = port;
  s.thread = std::jthread([&s] { s.server.listen_after_bind(); });
  // The socket already queues connections; waiting for the accept loop to run makes a stop
  // right after Start reach it (a stop before it starts would be lost).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!s.server.is_running()) {
    // Bounds the wait: if the loop has not come up after five seconds the caller gets an error and
    // not an endless wait.
    if (std::chrono::steady_clock::now() > deadline) {
      return quonkit::Error("speaker simulator did not start serving");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

// 0 until Start has bound the port.
int SpeakerSim::Port() const {
  return impl_->port;
}
const std::string& SpeakerSim::Address() const {
  return impl_->options.address;
}
const std::string& SpeakerSim::DeviceId() const {
  return impl_->options.deviceId;
}

std::vector<SimRequest> SpeakerSim::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy made under the lock, so the caller can walk through it while further requests
  // arrive.
  return impl_->requests;
}

void SpeakerSim::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

bool SpeakerSim::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts requests since the last clearing, including those still delayed or hanging. The result
  // is false if the timeout passes first.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

// Like the other setters of visible state, it changes the field and notifies under one lock, so
// push clients see each change even if the next follows at once. Before Start there is no push
// channel and the call only sets the field.
void SpeakerSim::SetStandby(bool standby) {
  std::lock_guard lock(impl_->mu);
  impl_->standby = standby;
  impl_->NotifyLocked();
}
bool SpeakerSim::Standby() const {
  std::lock_guard lock(impl_->mu);
  return impl_->standby;
}
void SpeakerSim::SetPlayStatus(std::string status) {
  std::lock_guard lock(impl_->mu);
  impl_->playStatus = std::move(status);
  impl_->NotifyLocked();
}
std::string SpeakerSim::PlayStatus() const {
  std::lock_guard lock(impl_->mu);
  return impl_->playStatus;
}
void SpeakerSim::SetVolume(int volume) {
  std::lock_guard lock(impl_->mu);
  // Not clamped, so a test can make the speaker report any number.
  impl_->volume = volume;
  impl_->NotifyLocked();
}
int SpeakerSim::Volume() const {
  std::lock_guard lock(impl_->mu);
  return impl_->volume;
}
void SpeakerSim::SetMuted(bool muted) {
  std::lock_guard lock(impl_->mu);
  impl_->muted = muted;
  impl_->NotifyLocked();
}
bool SpeakerSim::Muted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->muted;
}
void SpeakerSim::SetShuffle(bool shuffle) {
  std::lock_guard lock(impl_->mu);
  impl_->shuffle = shuffle;
  impl_->NotifyLocked();
}
bool SpeakerSim::Shuffle() const {
  std::lock_guard lock(impl_->mu);
  return impl_->shuffle;
}
void SpeakerSim::SetRepeat(std::string repeat) {
  std::lock_guard lock(impl_->mu);
  impl_->repeat = std::move(repeat);
  impl_->NotifyLocked();
}
std::string SpeakerSim::Repeat() const {
  std::lock_guard lock(impl_->mu);
  return impl_->repeat;
}
void SpeakerSim::SetSource(std::string source) {
  std::lock_guard lock(impl_->mu);
  impl_->source = std::move(source);
  impl_->NotifyLocked();
}
std::string SpeakerSim::Source() const {
  std::lock_guard lock(impl_->mu);
  return impl_->source;
}
void SpeakerSim::SetTrackIndex(int index) {
  std::lock_guard lock(impl_->mu);
  // Clamped rather than wrapped: an index beyond the last track selects the last one.
  impl_->track = std::clamp(index, 0, kTrackCount - 1);
  impl_->NotifyLocked();
}
int SpeakerSim::TrackIndex() const {
  std::lock_guard lock(impl_->mu);
  return impl_->track;
}
std::string SpeakerSim::TrackName() const {
  std::lock_guard lock(impl_->mu);
  return kTracks[impl_->track].track;
}
// Sends no update, since the address appears in /info and not in a pushed document.
void SpeakerSim::SetNetworkIp(std::string ip) {
  std::lock_guard lock(impl_->mu);
  impl_->networkIp = std::move(ip);
}

void SpeakerSim::FailNext(std::string path, int status, int count) {
  std::lock_guard lock(impl_->mu);
  // Overwrites what was pending for the path; a count of 0 therefore cancels it.
  impl_->failNext[std::move(path)] = {status, count};
}
void SpeakerSim::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = delay;
}
void SpeakerSim::SetHang(bool hang) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->hang = hang;
  }
  // Held requests sleep until they are told to look again; releasing the hang without this would
  // leave them waiting.
  impl_->cv.notify_all();
}
void SpeakerSim::SetMalformed(std::string path, bool malformed) {
  std::lock_guard lock(impl_->mu);
  if (malformed) {
    impl_->malformed.insert(std::move(path));
  } else {
    impl_->malformed.erase(path);
  }
}
void SpeakerSim::SetRawAnswer(std::string path, int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->raw[std::move(path)].push_back({status, std::move(body)});
}
void SpeakerSim::StopStateReads(int k) {
  std::lock_guard lock(impl_->mu);
  // Counts only reads that show a track: in standby or with an invalid source none is used up.
  impl_->stopStateReads = k;
}

int SpeakerSim::PushPort() const {
  std::lock_guard lock(impl_->mu);
  return impl_->push ? impl_->push->Port() : 0;
}
int SpeakerSim::PushConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->push ? impl_->push->Connections() : 0;
}
// Takes the pointer under the lock but waits without it. Holding `mu` for the whole timeout would
// block the HTTP requests and setters that a test may be waiting for.
bool SpeakerSim::WaitForPushConnections(int n, std::chrono::milliseconds timeout) const {
  SimPushServer* push = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    push = impl_->push.get();
  }
  // The server lives until the simulator is destroyed, and waits under its own lock.
  return push != nullptr && push->WaitForConnections(n, timeout);
}
std::vector<std::string> SpeakerSim::PushUserAgents() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> agents;
  if (impl_->push) {
    // One entry per accepted handshake, oldest first, so a client that reconnects appears again.
    for (const SimPushHandshake& h : impl_->push->Handshakes()) {
      agents.push_back(h.userAgent);
    }
  }
  return agents;
}
void SpeakerSim::DropPushConnections() {
  std::lock_guard lock(impl_->mu);
  if (impl_->push) {
    impl_->push->DropAll();
  }
}
// Unlike the other push controls, which do nothing while the channel is off, this one reports it,
// as it has an error to return.
quonkit::Error SpeakerSim::SetPushRefusing(bool refusing) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->push) {
    return quonkit::Error("the push channel is off");
  }
  return impl_->push->SetRefusing(refusing);
}
void SpeakerSim::SendPushText(const std::string& text) {
  std::lock_guard lock(impl_->mu);
  if (impl_->push) {
    impl_->push->Broadcast(text);
  }
}
void SpeakerSim::SendPushRaw(const std::string& bytes) {
  std::lock_guard lock(impl_->mu);
  if (impl_->push) {
    // Written as is with no frame added, so the caller supplies the frame header too, or leaves it
    // wrong on purpose.
    impl_->push->SendRaw(bytes);
  }
}
void SpeakerSim::SetPushPongs(bool answer, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  if (impl_->push) {
    impl_->push->SetPongs(answer, delay);
  }
}
void SpeakerSim::SetEmptyVolumeUpdates(bool empty) {
  std::lock_guard lock(impl_->mu);
  // Only affects how the next volume change is sent; switching it pushes nothing by itself.
  impl_->emptyVolumeUpdates = empty;
}
int SpeakerSim::PushPingsReceived() const {
  std::lock_guard lock(impl_->mu);
  return impl_->push ? impl_->push->PingsReceived() : 0;
}

}  // namespace vexo::tools
