#include "tools/speaker-sim/speaker_sim.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include "tools/speaker-sim/hostile.h"
#include "tools/speaker-sim/push_server.h"

namespace vexo::tools {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using sim::Escape;
using std::chrono::milliseconds;

constexpr const char* kXmlDecl = R"(<?xml version="1.0" encoding="UTF-8" ?>)";
constexpr const char* kDefaultSource = "SPOTIFY";
constexpr const char* kSoftwareVersion =
    "27.0.3.46298.4608935 epdbuild.trunk.hepdswbld04.2021-10-06T16:35:02";
// Server threads beside the hung answers (which hold one each, up to maxHung): the control
// endpoints and the other requests must still find one.
constexpr int kFreeWorkers = 32;
// The largest hostile message; the push server's per-connection budget holds it twice.
constexpr std::size_t kMaxHostileBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxEmptyVolumeUpdates = 1000 * 1000;
constexpr const char* kOtherDevice = "OTHER0000001";
// Requests kept for Requests() and GET /_sim/state: a test looks at the last few, and a long
// soak must not grow the simulator (or its state answer) without end.
constexpr std::size_t kKeptRequests = 1000;

// Names accepted by the key endpoint. Key handles the repeat names in its final else, so a name
// added here without a branch of its own would be stored as the repeat mode.
const std::set<std::string> kKnownKeys = {
    "POWER", "PLAY_PAUSE", "PLAY",        "PAUSE",      "STOP",       "NEXT_TRACK", "PREV_TRACK",
    "MUTE",  "SHUFFLE_ON", "SHUFFLE_OFF", "REPEAT_ONE", "REPEAT_OFF", "REPEAT_ALL",
};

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

// A task queue for the HTTP server that starts a thread whenever a job would otherwise wait,
// up to `max`: a hung answer holds its thread for as long as the hang lasts, and the next
// request must not queue behind it.
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(std::size_t max) : max_(max) {}
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { Run(); });
    }
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) {
      t.join();
    }
    threads_.clear();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [this] { return done_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) {
        return;
      }
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool done_ = false;
  // Written only under mu_ by enqueue and joined by shutdown, both on the server's threads.
  std::vector<std::thread> threads_;
};

// One HTTP server bound to one address; a move starts a new one and retires the old.
struct HttpServer {
  std::unique_ptr<httplib::Server> server;
  std::jthread thread;
};

}  // namespace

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
  // Waits while a hang holds `lock`'s requests; false when the hang budget is spent.
  bool WaitOutHang(std::unique_lock<std::mutex>& lock);
  // The answers below are built with `mu` held.
  Answer Route(const SimRequest& req);
  Answer Key(const std::string& body);
  Answer PostVolume(const std::string& body);
  Answer Errors(int status, int value, const std::string& name, const std::string& text) const;
  // The device id an answer to `path` carries (another one while "other_device" says so).
  std::string AnswerId(const std::string& path) const;
  std::string InfoDoc(const std::string& id) const;
  std::string NowPlayingDoc(const std::string& id);
  sim::PlayingState Playing(const std::string& id) const;
  sim::VolumeState VolumeNow(const std::string& id) const;
  // A new target volume, with the actual one following after the ramp.
  void TurnVolumeLocked(int target);
  json StateJson() const;
  void ApplyState(const json& j);
  void ApplyFault(const json& j);
  // Push channel, with `mu` held: sends one frame with an update for each document that changed
  // since the last one sent.
  void NotifyLocked();
  json PushJson() const;
  void ApplyPush(const json& j);
  void ApplyHostile(const json& j);
  json HostileJson() const;
  // Sends hostile bytes now, or to every new connection while `on`, per "on_connect".
  void EmitHostile(const json& j, const std::string& bytes, bool closeAfter);
  SimPushServer& RequirePush() const;

  // Binds a new server on `address` (retrying while taken, until `deadline`), without `mu`.
  std::unique_ptr<httplib::Server> MakeServer();
  quonkit::Error Listen(HttpServer& bound);
  // The move itself; the caller has set `moving`, which this clears.
  quonkit::Error MoveTo(std::string address, milliseconds timeout);
  void Settle();

  SpeakerSimOptions options;
  // Atomic because Port() reads it without the mutex.
  std::atomic<int> port{0};

  // Guards everything below, the speaker's whole state.
  mutable std::mutex mu;
  // Signalled when a request is recorded, a hang is cleared, the volume turns or the simulator
  // stops.
  mutable std::condition_variable cv;
  bool stopping = false;
  bool started = false;
  bool moving = false;
  bool standby = false;
  std::string playStatus = "PLAY_STATE";
  int volume = 30;
  int actualVolume = 30;
  milliseconds volumeRamp{0};
  std::optional<Clock::time_point> settleAt;
  bool muteElement = true;
  bool muted = false;
  bool shuffle = false;
  std::string repeat = "REPEAT_OFF";
  std::string source = kDefaultSource;
  int track = 0;
  std::string networkIp;
  std::map<std::string, std::pair<int, int>> failNext;  // path -> (status, count)
  milliseconds delay{0};
  bool hang = false;
  std::set<std::string> malformed;
  std::map<std::string, std::deque<RawAnswer>> raw;
  int stopStateReads = 0;
  std::deque<SimRequest> requests;  // the last kKeptRequests
  std::size_t recorded = 0;         // since the last clear
  // Hung requests now, and those answered 503 because maxHung were hung already.
  int hung = 0;
  int hangOverflow = 0;
  bool hangOverflowLogged = false;
  // Hostile HTTP modes: a hang until a time (or until turned off), another device's id.
  bool hostileHang = false;
  std::optional<Clock::time_point> hostileHangUntil;
  std::optional<std::string> otherDevice;
  std::set<std::string> otherDevicePaths;
  bool otherDevicePush = false;
  int otherDeviceAnswers = 0;
  // The hostile modes on, with their arguments, for GET /_sim/hostile.
  json hostileModes = json::object();
  // Push channel: the documents last sent (with the own device id) and how frames are written.
  std::string pushedNowPlaying;
  std::string pushedVolume;
  std::string pushedTrackKey;
  bool emptyVolumeUpdates = false;
  sim::FrameStyle frameStyle = sim::FrameStyle::kCompact;
  bool splitUpdates = false;
  bool chatter = false;
  std::unique_ptr<SimPushServer> push;

  HttpServer http;
  // Servers left behind by moves; their threads end once their hung requests are released.
  std::vector<HttpServer> retired;
  std::jthread mover;
  std::jthread settler;
};

bool SpeakerSim::Impl::WaitOutHang(std::unique_lock<std::mutex>& lock) {
  auto held = [this] {
    return !stopping &&
           (hang || (hostileHang && (!hostileHangUntil || Clock::now() < *hostileHangUntil)));
  };
  if (!held()) {
    return true;
  }
  if (hung >= options.maxHung) {
    ++hangOverflow;
    if (!hangOverflowLogged) {
      spdlog::warn("speaker-sim: {} requests hung already; answering 503 to the next ones", hung);
      hangOverflowLogged = true;
    }
    return false;
  }
  ++hung;
  while (held()) {
    if (!hang && hostileHangUntil) {
      cv.wait_until(lock, *hostileHangUntil);
    } else {
      cv.wait(lock);
    }
  }
  // The episode ends with its last hung request.
  if (--hung == 0) {
    hangOverflowLogged = false;
  }
  return true;
}

void SpeakerSim::Impl::Serve(const httplib::Request& req, httplib::Response& res) {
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
    requests.push_back(sim);
    if (requests.size() > kKeptRequests) {
      requests.pop_front();
    }
    ++recorded;
    cv.notify_all();
    if (delay.count() > 0) {
      cv.wait_for(lock, delay, [&] { return stopping; });
    }
    const bool served = WaitOutHang(lock);
    if (stopping || !served) {
      answer = {503, "", "text/plain"};
    } else {
      answer = Route(sim);
      NotifyLocked();
    }
  }
  res.status = answer.status;
  res.set_content(answer.body, answer.contentType.c_str());
}

std::string SpeakerSim::Impl::AnswerId(const std::string& path) const {
  return otherDevice && otherDevicePaths.contains(path) ? *otherDevice : options.deviceId;
}

Answer SpeakerSim::Impl::Route(const SimRequest& req) {
  if (auto it = raw.find(req.path); it != raw.end() && !it->second.empty()) {
    RawAnswer r = std::move(it->second.front());
    it->second.pop_front();
    return {r.status, std::move(r.body)};
  }
  if (auto it = failNext.find(req.path); it != failNext.end() && it->second.second > 0) {
    it->second.second--;
    return Errors(it->second.first, 1000, "INTERNAL_ERROR", "Request failed");
  }
  const std::string id = AnswerId(req.path);
  if (id != options.deviceId) {
    ++otherDeviceAnswers;
  }
  std::string doc;
  if (req.method == "GET" && req.path == "/info") {
    doc = InfoDoc(id);
  } else if (req.method == "GET" && req.path == "/now_playing") {
    doc = NowPlayingDoc(id);
  } else if (req.method == "GET" && req.path == "/volume") {
    doc = kXmlDecl + sim::VolumeElement(VolumeNow(id));
  } else if (req.method == "POST" && req.path == "/key") {
    return Key(req.body);
  } else if (req.method == "POST" && req.path == "/volume") {
    return PostVolume(req.body);
  } else {
    return {404, "", "text/plain"};
  }
  if (malformed.contains(req.path)) {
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

Answer SpeakerSim::Impl::Key(const std::string& body) {
  pugi::xml_document doc;
  pugi::xml_node key;
  if (doc.load_string(body.c_str())) {
    key = doc.child("key");
  }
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
  if (state == "release") {
    return ok;
  }
  if (push && chatter) {
    push->Broadcast(*sim::CapturedFrame("user_activity", VolumeNow(options.deviceId), frameStyle));
  }
  if (name == "POWER") {
    if (standby) {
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
  if (standby) {
    return ok;
  }
  if (name == "PLAY_PAUSE") {
    playStatus = playStatus == "PLAY_STATE" ? "PAUSE_STATE" : "PLAY_STATE";
  } else if (name == "PLAY") {
    playStatus = "PLAY_STATE";
  } else if (name == "PAUSE") {
    playStatus = "PAUSE_STATE";
  } else if (name == "STOP") {
    playStatus = "STOP_STATE";
  } else if (name == "NEXT_TRACK") {
    track = (track + 1) % sim::kTrackCount;
  } else if (name == "PREV_TRACK") {
    track = (track + sim::kTrackCount - 1) % sim::kTrackCount;
  } else if (name == "MUTE") {
    muted = !muted;
  } else if (name == "SHUFFLE_ON" || name == "SHUFFLE_OFF") {
    shuffle = name == "SHUFFLE_ON";
  } else {
    repeat = name;
  }
  return ok;
}

Answer SpeakerSim::Impl::PostVolume(const std::string& body) {
  pugi::xml_document doc;
  pugi::xml_node node;
  if (doc.load_string(body.c_str())) {
    node = doc.child("volume");
  }
  const std::string_view text = node.child_value();
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!node || text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Errors(500, 1019, "CLIENT_XML_ERROR", "Error parsing request");
  }
  TurnVolumeLocked(static_cast<int>(std::clamp<long long>(value, 0, 100)));
  return {200, std::string(kXmlDecl) + "<status>/volume</status>"};
}

void SpeakerSim::Impl::TurnVolumeLocked(int target) {
  volume = target;
  if (volumeRamp.count() == 0) {
    actualVolume = target;
    settleAt.reset();
    return;
  }
  settleAt = Clock::now() + volumeRamp;
  cv.notify_all();
}

void SpeakerSim::Impl::Settle() {
  std::unique_lock lock(mu);
  while (!stopping) {
    if (!settleAt) {
      cv.wait(lock);
    } else if (Clock::now() < *settleAt) {
      cv.wait_until(lock, *settleAt);
    } else {
      actualVolume = volume;
      settleAt.reset();
      NotifyLocked();
    }
  }
}

std::string SpeakerSim::Impl::InfoDoc(const std::string& deviceId) const {
  const std::string id = Escape(deviceId);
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

sim::PlayingState SpeakerSim::Impl::Playing(const std::string& id) const {
  return {id, standby, source, playStatus, track, shuffle, repeat};
}

sim::VolumeState SpeakerSim::Impl::VolumeNow(const std::string& id) const {
  return {id, volume, actualVolume, muted, muteElement};
}

std::string SpeakerSim::Impl::NowPlayingDoc(const std::string& id) {
  sim::PlayingState state = Playing(id);
  if (!standby && source != "INVALID_SOURCE" && stopStateReads > 0) {
    stopStateReads--;
    state.playStatus = "STOP_STATE";
  }
  const std::string element = sim::NowPlayingElement(state);
  return sim::NowPlayingDeclared(state) ? kXmlDecl + element : element;
}

void SpeakerSim::Impl::NotifyLocked() {
  if (!push) {
    return;
  }
  // Changes are found with the own device id; frames carry another one while "other_device"
  // says so for push.
  const std::string id = otherDevice && otherDevicePush ? *otherDevice : options.deviceId;
  std::vector<std::string> updates;
  std::string vol = sim::VolumeElement(VolumeNow(options.deviceId));
  if (vol != pushedVolume) {
    updates.push_back(sim::UpdateElement(
        "volumeUpdated", emptyVolumeUpdates ? "" : sim::VolumeElement(VolumeNow(id)), id,
        frameStyle));
    pushedVolume = std::move(vol);
  }
  std::string np = sim::NowPlayingElement(Playing(options.deviceId));
  if (np != pushedNowPlaying) {
    updates.push_back(sim::UpdateElement("nowPlayingUpdated", sim::NowPlayingElement(Playing(id)),
                                         id, frameStyle));
    pushedNowPlaying = std::move(np);
    std::string trackKey = source + "/" + std::to_string(track);
    if (chatter && trackKey != pushedTrackKey) {
      updates.push_back(sim::UpdateElement("recentsUpdated", "", id, frameStyle));
    }
    pushedTrackKey = std::move(trackKey);
  }
  if (updates.empty()) {
    return;
  }
  if (!splitUpdates) {
    push->Broadcast(sim::UpdatesFrame(id, frameStyle, updates));
    return;
  }
  for (const std::string& update : updates) {
    push->Broadcast(sim::UpdatesFrame(id, frameStyle, {update}));
  }
}

SimPushServer& SpeakerSim::Impl::RequirePush() const {
  if (!push) {
    throw std::runtime_error("the push channel is off");
  }
  return *push;
}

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
      {"handshakes", push->HandshakeCount()},
      {"empty_volume_updates", emptyVolumeUpdates},
      {"frame_style", sim::FrameStyleName(frameStyle)},
      {"split_updates", splitUpdates},
      {"chatter", chatter},
  };
}

// Every key is optional (see POST /_sim/push in speaker_sim.h); a bad type throws.
void SpeakerSim::Impl::ApplyPush(const json& j) {
  SimPushServer& server = RequirePush();
  if (j.contains("refuse")) {
    if (quonkit::Error err = server.SetRefusing(j.at("refuse").get<bool>())) {
      throw std::runtime_error(err.Text());
    }
  }
  if (j.value("drop", false)) {
    server.DropAll();
  }
  if (j.contains("answer_pings") || j.contains("pong_delay_ms")) {
    server.SetPongs(j.value("answer_pings", true), milliseconds(j.value("pong_delay_ms", 0)));
  }
  if (j.contains("empty_volume_updates")) {
    emptyVolumeUpdates = j.at("empty_volume_updates").get<bool>();
  }
  if (j.contains("frame_style")) {
    const std::string name = j.at("frame_style").get<std::string>();
    const auto style = sim::ParseFrameStyle(name);
    if (!style) {
      throw std::runtime_error("unknown frame style: " + name +
                               " (compact, double_quotes, declared)");
    }
    frameStyle = *style;
  }
  if (j.contains("split_updates")) {
    splitUpdates = j.at("split_updates").get<bool>();
  }
  if (j.contains("chatter")) {
    chatter = j.at("chatter").get<bool>();
  }
  if (j.contains("text")) {
    server.Broadcast(j.at("text").get<std::string>());
  }
  if (j.contains("send")) {
    const std::string what = j.at("send").get<std::string>();
    if (what == "malformed") {
      // A text frame with a reserved bit set, which no extension was agreed for.
      server.SendRaw(hostile::MalformedFrame("reserved_bits").value);
    } else if (what == "oversize") {
      server.Broadcast(std::string(1024 * 1024 + 1, 'x'));
    } else if (what == "invalid_utf8") {
      server.Broadcast("<updates>\xFF\xFE</updates>");
    } else if (what == "broken_xml") {
      server.Broadcast(std::string(kXmlDecl) + "<updates><volumeUpdated><volume>");
    } else if (what == "empty_volume") {
      server.Broadcast(sim::UpdatesFrame(
          options.deviceId, frameStyle,
          {sim::UpdateElement("volumeUpdated", "", options.deviceId, frameStyle)}));
    } else if (what == "banner") {
      server.Broadcast(sim::kBanner);
    } else if (auto frame = sim::CapturedFrame(what, VolumeNow(options.deviceId), frameStyle)) {
      server.Broadcast(*frame);
    } else {
      throw std::runtime_error("unknown push frame: " + what +
                               " (malformed, oversize, invalid_utf8, broken_xml, empty_volume, "
                               "banner, " +
                               sim::CapturedFrameKinds() + ")");
    }
  }
}

void SpeakerSim::Impl::EmitHostile(const json& j, const std::string& bytes, bool closeAfter) {
  SimPushServer& server = RequirePush();
  const std::string kind = j.at("kind").get<std::string>();
  if (!j.value("on_connect", false)) {
    server.SendRaw(bytes, closeAfter);
    return;
  }
  // One kind at a time greets new connections.
  for (auto it = hostileModes.begin(); it != hostileModes.end();) {
    it = it.value().value("on_connect", false) ? hostileModes.erase(it) : std::next(it);
  }
  server.SetOnConnect(bytes, closeAfter);
  hostileModes[kind] = j;
}

// See SpeakerSim::Hostile; a bad body throws, caught by the caller.
void SpeakerSim::Impl::ApplyHostile(const json& j) {
  if (j.value("clear", false)) {
    if (push) {
      push->SetPingFlood(std::nullopt);
      push->SetTrickle(std::nullopt);
      push->SetOnConnect("", false);
    }
    hostileHang = false;
    hostileHangUntil.reset();
    otherDevice.reset();
    hostileModes = json::object();
    cv.notify_all();
  }
  if (!j.contains("kind")) {
    if (!j.value("clear", false)) {
      throw std::runtime_error("no \"kind\"");
    }
    return;
  }
  const std::string kind = j.at("kind").get<std::string>();
  const bool on = j.value("on", true);
  const std::string& id = options.deviceId;
  auto mode = [&] {
    if (on) {
      hostileModes[kind] = j;
    } else {
      hostileModes.erase(kind);
    }
  };
  auto oneShot = [&](const std::function<std::string()>& bytes, bool closeAfter = false) {
    if (on) {
      EmitHostile(j, bytes(), closeAfter);
    } else if (hostileModes.contains(kind)) {
      RequirePush().SetOnConnect("", false);
      hostileModes.erase(kind);
    }
  };
  auto unwrap = [](quonkit::Result<std::string> r) {
    if (r.err) {
      throw std::runtime_error(r.err.Text());
    }
    return std::move(r.value);
  };

  if (kind == "ping_flood") {
    SimPingFlood flood{j.value("payload_bytes", std::size_t{16}),
                       milliseconds(j.value("interval_ms", 0))};
    if (flood.payloadBytes > 125) {
      throw std::runtime_error("a ping carries at most 125 bytes");
    }
    RequirePush().SetPingFlood(on ? std::optional(flood) : std::nullopt);
    mode();
  } else if (kind == "trickle") {
    SimTrickle trickle{j.value("bytes", std::size_t{1}), milliseconds(j.value("interval_ms", 100))};
    if (trickle.bytes == 0) {
      throw std::runtime_error("trickle needs at least 1 byte per step");
    }
    RequirePush().SetTrickle(on ? std::optional(trickle) : std::nullopt);
    mode();
  } else if (kind == "oversize") {
    const std::size_t bytes =
        j.contains("bytes") ? j.at("bytes").get<std::size_t>() : j.value("kib", 65u) * 1024u;
    if (bytes > kMaxHostileBytes) {
      throw std::runtime_error("at most " + std::to_string(kMaxHostileBytes) + " bytes");
    }
    const int fragments = j.value("fragments", 1);
    oneShot([&] { return hostile::OversizeMessage(id, bytes, fragments); });
  } else if (kind == "malformed") {
    const std::string frame = j.value("frame", std::string("reserved_bits"));
    const std::string bytes = unwrap(hostile::MalformedFrame(frame));
    oneShot([&] { return bytes; }, j.value("close", false));
  } else if (kind == "invalid_utf8") {
    const std::string bytes =
        unwrap(hostile::InvalidUtf8Frame(j.value("variant", std::string("bytes")), id));
    oneShot([&] { return bytes; });
  } else if (kind == "bad_xml") {
    const std::size_t depth = j.value("depth", std::size_t{100000});
    if (depth > kMaxHostileBytes / 7) {
      throw std::runtime_error("nesting too deep");
    }
    const std::string bytes =
        unwrap(hostile::BadXmlFrame(j.value("variant", std::string("unclosed")), id, depth));
    oneShot([&] { return bytes; });
  } else if (kind == "empty_volume_flood") {
    const std::size_t count = j.value("count", std::size_t{1000});
    if (count > kMaxEmptyVolumeUpdates) {
      throw std::runtime_error("at most " + std::to_string(kMaxEmptyVolumeUpdates) + " updates");
    }
    oneShot([&] { return hostile::EmptyVolumeFlood(id, count); });
  } else if (kind == "drop") {
    if (on) {
      RequirePush().DropAll(j.value("rst", false));
    }
  } else if (kind == "other_device") {
    if (on) {
      otherDevice = j.value("device_id", std::string(kOtherDevice));
      otherDevicePaths.clear();
      for (const json& path : j.value("paths", json::array({"/now_playing", "/volume"}))) {
        otherDevicePaths.insert(path.get<std::string>());
      }
      otherDevicePush = j.value("push", false);
    } else {
      otherDevice.reset();
    }
    mode();
  } else if (kind == "http_hang") {
    const int ms = j.value("ms", 0);
    hostileHang = on;
    hostileHangUntil.reset();
    if (on && ms > 0) {
      hostileHangUntil = Clock::now() + milliseconds(ms);
    }
    cv.notify_all();
    mode();
  } else {
    throw std::runtime_error("unknown hostile kind: " + kind +
                             " (ping_flood, trickle, oversize, malformed, invalid_utf8, bad_xml, "
                             "empty_volume_flood, drop, other_device, http_hang)");
  }
}

json SpeakerSim::Impl::HostileJson() const {
  json modes = hostileModes;
  // A timed hang that ran out is over.
  if (hostileHang && hostileHangUntil && Clock::now() >= *hostileHangUntil) {
    modes.erase("http_hang");
  }
  return {
      {"modes", modes},
      {"pings_sent", push ? push->PingsSent() : 0},
      {"hung", hung},
      {"hang_overflow", hangOverflow},
      {"other_device_answers", otherDeviceAnswers},
  };
}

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
      {"address", options.address},
      {"moving", moving},
      {"standby", standby},
      {"source", source},
      {"play_status", playStatus},
      {"volume", volume},
      {"actual_volume", actualVolume},
      {"volume_ramp_ms", volumeRamp.count()},
      {"mute_element", muteElement},
      {"muted", muted},
      {"shuffle", shuffle},
      {"repeat", repeat},
      {"track", track},
      {"track_name", sim::TrackName(track)},
      {"network_ip", networkIp},
      {"requests", reqs},
      {"requests_total", recorded},
  };
}

// Every key is optional; a value of the wrong type throws json::type_error, caught by the caller.
void SpeakerSim::Impl::ApplyState(const json& j) {
  if (j.contains("standby")) {
    standby = j.at("standby").get<bool>();
  }
  if (j.contains("source")) {
    source = j.at("source").get<std::string>();
  }
  if (j.contains("play_status")) {
    playStatus = j.at("play_status").get<std::string>();
  }
  if (j.contains("volume_ramp_ms")) {
    volumeRamp = milliseconds(std::max(0, j.at("volume_ramp_ms").get<int>()));
  }
  if (j.contains("volume")) {
    TurnVolumeLocked(j.at("volume").get<int>());
  }
  if (j.contains("actual_volume")) {
    actualVolume = j.at("actual_volume").get<int>();
    settleAt.reset();
  }
  if (j.contains("mute_element")) {
    muteElement = j.at("mute_element").get<bool>();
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
    track = std::clamp(j.at("track").get<int>(), 0, sim::kTrackCount - 1);
  }
  if (j.contains("network_ip")) {
    networkIp = j.at("network_ip").get<std::string>();
  }
}

void SpeakerSim::Impl::ApplyFault(const json& j) {
  if (j.contains("fail_next")) {
    const json& f = j.at("fail_next");
    failNext[f.at("path").get<std::string>()] = {f.at("status").get<int>(), f.value("count", 1)};
  }
  if (j.contains("delay_ms")) {
    delay = milliseconds(j.at("delay_ms").get<int>());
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
    raw[r.at("path").get<std::string>()].push_back(
        {r.value("status", 200), r.at("body").get<std::string>()});
  }
  if (j.contains("stop_state_reads")) {
    stopStateReads = j.at("stop_state_reads").get<int>();
  }
  if (j.value("clear", false)) {
    failNext.clear();
    delay = milliseconds(0);
    hang = false;
    malformed.clear();
    raw.clear();
    stopStateReads = 0;
  }
}

void SpeakerSim::Impl::ServeControl(const httplib::Request& req, httplib::Response& res) {
  json answer;
  int status = 200;
  json body;
  if (req.method == "POST") {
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
      } else if (req.method == "GET" && req.path == "/_sim/hostile") {
        answer = HostileJson();
      } else if (req.method == "POST" && req.path == "/_sim/hostile") {
        ApplyHostile(body);
        answer = HostileJson();
      } else if (req.method == "POST" && req.path == "/_sim/fault") {
        ApplyFault(body);
        cv.notify_all();
        answer = {{"ok", true}};
      } else if (req.method == "POST" && req.path == "/_sim/address") {
        const std::string address = body.at("address").get<std::string>();
        const milliseconds timeout(body.value("timeout_ms", 10000));
        if (moving || stopping) {
          status = 409;
          answer = {{"error", "already moving"}};
        } else {
          // Answered from the server that is about to go: the move runs on its own thread.
          moving = true;
          mover = std::jthread([this, address, timeout] {
            if (quonkit::Error err = MoveTo(address, timeout)) {
              spdlog::error("speaker-sim: {}", err.Text());
            }
          });
          status = 202;
          answer = {{"moving_to", address}};
        }
      } else if (req.method == "POST" && req.path == "/_sim/clear_requests") {
        requests.clear();
        recorded = 0;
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

std::unique_ptr<httplib::Server> SpeakerSim::Impl::MakeServer() {
  auto server = std::make_unique<httplib::Server>();
  const auto workers = static_cast<std::size_t>(std::max(0, options.maxHung) + kFreeWorkers);
  server->new_task_queue = [workers] { return new GrowingPool(workers); };
  // Short keep-alive: an idle client connection holds up the server's stop for this long.
  server->set_keep_alive_timeout(1);
  // The library's default adds SO_REUSEPORT, which would let a second simulator share a taken
  // port; a restart on the same port only needs SO_REUSEADDR.
  server->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Delete(".*", handler);
  server->Patch(".*", handler);
  server->Options(".*", handler);
  return server;
}

// Serves a bound server on its own thread; returns once its accept loop runs.
quonkit::Error SpeakerSim::Impl::Listen(HttpServer& bound) {
  httplib::Server* server = bound.server.get();
  bound.thread = std::jthread([server] { server->listen_after_bind(); });
  // The socket already queues connections; waiting for the accept loop to run makes a stop
  // right after it reach it (a stop before it starts would be lost).
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!server->is_running()) {
    if (Clock::now() > deadline) {
      return quonkit::Error("speaker simulator did not start serving");
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return {};
}

quonkit::Error SpeakerSim::Impl::MoveTo(std::string address, milliseconds timeout) {
  HttpServer old;
  {
    std::lock_guard lock(mu);
    if (!started || stopping) {
      moving = false;
      return quonkit::Error("speaker simulator not serving");
    }
    old = std::move(http);
    if (networkIp == options.address) {
      networkIp = address;
    }
    options.address = address;
  }
  spdlog::info("speaker-sim: moving to {}", address);
  // Both addresses are given up at once, so that another simulator can take them.
  if (old.server) {
    old.server->stop();
  }
  if (push) {
    push->Release(address);
  }
  const auto deadline = Clock::now() + timeout;
  HttpServer fresh;
  bool pushUp = !push;
  quonkit::Error err;
  while (true) {
    if (!fresh.server) {
      auto server = MakeServer();
      if (server->bind_to_port(address, port)) {
        fresh.server = std::move(server);
      }
    }
    if (!pushUp) {
      pushUp = !push->Relisten();
    }
    if (fresh.server && pushUp) {
      err = Listen(fresh);
      break;
    }
    std::unique_lock lock(mu);
    if (stopping) {
      err = quonkit::Error("speaker simulator stopped while moving to " + address);
      break;
    }
    if (Clock::now() >= deadline) {
      err = quonkit::Error("cannot bind " + address + ":" + std::to_string(port.load()) +
                           (fresh.server ? " (push channel)" : "") + " in time");
      break;
    }
    cv.wait_for(lock, milliseconds(20));
  }
  std::lock_guard lock(mu);
  retired.push_back(std::move(old));
  if (!err) {
    http = std::move(fresh);
    spdlog::info("speaker-sim: serving on {}:{}", address, port.load());
  } else {
    retired.push_back(std::move(fresh));
  }
  moving = false;
  return err;
}

SpeakerSim::SpeakerSim(SpeakerSimOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

SpeakerSim::~SpeakerSim() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // A move in progress sees `stopping` and gives up; after it, nothing replaces the servers.
  if (impl_->mover.joinable()) {
    impl_->mover.join();
  }
  if (impl_->http.server) {
    impl_->http.server->stop();
  }
  for (HttpServer& h : impl_->retired) {
    if (h.server) {
      h.server->stop();
    }
  }
  // Hung and delayed answers were released by `stopping`; the server threads end with them.
  if (impl_->http.thread.joinable()) {
    impl_->http.thread.join();
  }
  for (HttpServer& h : impl_->retired) {
    if (h.thread.joinable()) {
      h.thread.join();
    }
  }
  if (impl_->settler.joinable()) {
    impl_->settler.join();
  }
}

quonkit::Error SpeakerSim::Start() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.started) {
      return quonkit::Error("speaker simulator already started");
    }
    s.started = true;
    if (s.options.push) {
      s.push = std::make_unique<SimPushServer>(sim::kBanner);
      if (quonkit::Error err = s.push->Start(s.options.address, s.options.pushPort)) {
        s.push.reset();
        return err;
      }
      // Clients learn the state over HTTP; updates report changes from here on.
      s.pushedNowPlaying = sim::NowPlayingElement(s.Playing(s.options.deviceId));
      s.pushedVolume = sim::VolumeElement(s.VolumeNow(s.options.deviceId));
      s.pushedTrackKey = s.source + "/" + std::to_string(s.track);
    }
  }
  HttpServer http;
  http.server = s.MakeServer();
  int port = s.options.port;
  if (port == 0) {
    port = http.server->bind_to_any_port(s.options.address);
    if (port < 0) {
      return quonkit::Error("cannot bind " + s.options.address);
    }
  } else if (!http.server->bind_to_port(s.options.address, port)) {
    return quonkit::Error("cannot bind " + s.options.address + ":" + std::to_string(port));
  }
  s.port = port;
  quonkit::Error err = s.Listen(http);
  {
    std::lock_guard lock(s.mu);
    s.http = std::move(http);
  }
  s.settler = std::jthread([&s] { s.Settle(); });
  return err;
}

int SpeakerSim::Port() const {
  return impl_->port;
}
std::string SpeakerSim::Address() const {
  std::lock_guard lock(impl_->mu);
  return impl_->options.address;
}
const std::string& SpeakerSim::DeviceId() const {
  return impl_->options.deviceId;
}
quonkit::Error SpeakerSim::MoveTo(std::string address, std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->moving) {
      return quonkit::Error("speaker simulator already moving");
    }
    impl_->moving = true;
  }
  return impl_->MoveTo(std::move(address), timeout);
}

std::vector<SimRequest> SpeakerSim::Requests() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->requests.begin(), impl_->requests.end()};
}

void SpeakerSim::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
  impl_->recorded = 0;
}

bool SpeakerSim::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->recorded >= n; });
}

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
  impl_->volume = volume;
  impl_->actualVolume = volume;
  impl_->settleAt.reset();
  impl_->NotifyLocked();
}
int SpeakerSim::Volume() const {
  std::lock_guard lock(impl_->mu);
  return impl_->volume;
}
void SpeakerSim::SetActualVolume(int volume) {
  std::lock_guard lock(impl_->mu);
  impl_->actualVolume = volume;
  impl_->settleAt.reset();
  impl_->NotifyLocked();
}
int SpeakerSim::ActualVolume() const {
  std::lock_guard lock(impl_->mu);
  return impl_->actualVolume;
}
void SpeakerSim::SetVolumeRamp(std::chrono::milliseconds ramp) {
  std::lock_guard lock(impl_->mu);
  impl_->volumeRamp = std::max(ramp, std::chrono::milliseconds(0));
}
void SpeakerSim::SetMuteElement(bool present) {
  std::lock_guard lock(impl_->mu);
  impl_->muteElement = present;
  impl_->NotifyLocked();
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
  impl_->track = std::clamp(index, 0, sim::kTrackCount - 1);
  impl_->NotifyLocked();
}
int SpeakerSim::TrackIndex() const {
  std::lock_guard lock(impl_->mu);
  return impl_->track;
}
std::string SpeakerSim::TrackName() const {
  std::lock_guard lock(impl_->mu);
  return sim::TrackName(impl_->track);
}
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
  impl_->emptyVolumeUpdates = empty;
}
void SpeakerSim::SetFrameStyle(sim::FrameStyle style) {
  std::lock_guard lock(impl_->mu);
  impl_->frameStyle = style;
}
void SpeakerSim::SetSplitUpdates(bool split) {
  std::lock_guard lock(impl_->mu);
  impl_->splitUpdates = split;
}
void SpeakerSim::SetChatter(bool chatter) {
  std::lock_guard lock(impl_->mu);
  impl_->chatter = chatter;
}
int SpeakerSim::PushPingsReceived() const {
  std::lock_guard lock(impl_->mu);
  return impl_->push ? impl_->push->PingsReceived() : 0;
}

quonkit::Error SpeakerSim::Hostile(std::string_view body) {
  const json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return quonkit::Error("body is not a JSON object");
  }
  std::lock_guard lock(impl_->mu);
  try {
    impl_->ApplyHostile(j);
  } catch (const std::exception& e) {
    return quonkit::Error(e.what());
  }
  return {};
}

}  // namespace vexo::tools
