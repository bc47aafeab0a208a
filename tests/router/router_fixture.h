// The router under test, wired as in the service: a real Mosquitto, the real MQTT transport, a
// work folder with both files, simulated speakers on their own loopback addresses (port 8090,
// as the router always uses it), a sleeper that records its waits and returns at once, and a
// "hub" client that publishes envelopes and collects what the adapter publishes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/configs.h"
#include "model/states.h"
#include "quonkit/edgeapp/lifecycle.h"
#include "quonkit/mqtt_transport.h"
#include "quonkit/sleeper.h"
#include "router/from_quon.h"
#include "router/scanner.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/mqtt_hub.h"
#include "tools/speaker-sim/speaker_sim.h"
#include "utils/guarded.h"

namespace vexo::router::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kAdapterEvt[] = "pt:j1/mt:evt/rt:ad/rn:vexo/ad:1";
constexpr char kAdapterCmd[] = "pt:j1/mt:cmd/rt:ad/rn:vexo/ad:1";

inline std::string DeviceCmdTopic(const std::string& id) {
  return "pt:j1/mt:cmd/rt:dev/rn:vexo/ad:1/sv:media_player/ad:" + id;
}
inline std::string DeviceEvtTopic(const std::string& id) {
  return "pt:j1/mt:evt/rt:dev/rn:vexo/ad:1/sv:media_player/ad:" + id;
}

class FakeSleeper final : public quonkit::Sleeper {
 public:
  void SleepFor(std::chrono::milliseconds duration) override {
    std::lock_guard lock(mu_);
    waits_.push_back(duration);
  }
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  std::vector<std::chrono::milliseconds> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    waits_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

// Appends the prepared speakers to the state record, as a browse that found them would.
class FakeScanner final : public Scanner {
 public:
  explicit FakeScanner(utils::Guarded<model::States>& states) : states_(states) {}
  void Scan(std::chrono::seconds scanTime) override {
    std::vector<api::Player> found;
    {
      std::lock_guard lock(mu_);
      times_.push_back(scanTime);
      found = found_;
    }
    states_.With(
        [&](model::States& s) { s.Player.insert(s.Player.end(), found.begin(), found.end()); });
  }
  void WillFind(std::vector<api::Player> players) {
    std::lock_guard lock(mu_);
    found_ = std::move(players);
  }
  std::vector<std::chrono::seconds> Times() const {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  utils::Guarded<model::States>& states_;
  mutable std::mutex mu_;
  std::vector<api::Player> found_;
  std::vector<std::chrono::seconds> times_;
};

// One message the adapter published, as the hub received it.
struct Received {
  std::string topic;
  json payload;

  std::string Str(const char* key) const {
    auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  std::string Type() const { return Str("type"); }
  std::string Corid() const { return Str("corid"); }
  const json& Val() const { return payload.at("val"); }
};

// The hub's side of the bus: publishes raw payloads, collects everything on the adapter's
// event topics, its device command topics and the test's reply topics.
class Hub {
 public:
  explicit Hub(const std::string& uri) : client_(uri, "hub", "hub-secret", "hub-test-client") {
    client_.OnMessage([this](testsupport::HubMessage m) {
      Received r{std::move(m.topic), json::parse(m.payload, nullptr, false)};
      std::lock_guard lock(mu_);
      received_.push_back(std::move(r));
      arrived_.notify_all();
    });
    EXPECT_TRUE(client_.Connect()) << client_.LastError();
    for (const char* topic : {"pt:j1/mt:evt/#", "pt:j1/mt:cmd/rt:dev/#", "test/#"}) {
      EXPECT_TRUE(client_.Subscribe(topic)) << client_.LastError();
    }
  }

  void PublishRaw(const std::string& topic, const std::string& payload) {
    EXPECT_TRUE(client_.Publish(topic, payload)) << client_.LastError();
  }

  // Publishes an envelope; returns its uid. `val` is the JSON text of "val" (omitted when
  // empty).
  std::string Send(const std::string& topic, const std::string& type, const std::string& serv,
                   const std::string& valT, const std::string& val,
                   const std::string& respTo = "") {
    std::string uid = "uid-" + std::to_string(++counter_);
    std::string payload = "{\"type\":" + json(type).dump() + ",\"serv\":" + json(serv).dump() +
                          ",\"val_t\":" + json(valT).dump();
    if (!val.empty()) {
      payload += ",\"val\":" + val;
    }
    if (!respTo.empty()) {
      payload += ",\"resp_to\":" + json(respTo).dump();
    }
    payload += ",\"props\":{},\"tags\":null,\"ver\":\"1\",\"uid\":\"" + uid + "\"}";
    PublishRaw(topic, payload);
    return uid;
  }

  // Waits for the first message (from the start) for which `match` holds.
  std::optional<Received> WaitFor(const std::function<bool(const Received&)>& match,
                                  std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    std::optional<Received> found;
    arrived_.wait_for(lock, timeout, [&] {
      for (const Received& r : received_) {
        if (match(r)) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The reply (or report) correlated with `uid`, of type `type`.
  std::optional<Received> WaitForReply(const std::string& uid, const std::string& type,
                                       std::chrono::milliseconds timeout = 10s) {
    return WaitFor([&](const Received& r) { return r.Corid() == uid && r.Type() == type; },
                   timeout);
  }

  std::vector<Received> All() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::vector<Received> Matching(const std::function<bool(const Received&)>& match) const {
    std::vector<Received> out;
    for (const Received& r : All()) {
      if (match(r)) {
        out.push_back(r);
      }
    }
    return out;
  }
  std::vector<Received> WithCorid(const std::string& uid) const {
    return Matching([&](const Received& r) { return r.Corid() == uid; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Received> received_;
  int counter_ = 0;
  // Last: its network thread calls into the members above until it is gone.
  testsupport::MqttHub client_;
};

// A speaker simulator listening on port 8090 of a loopback address of its own.
inline std::unique_ptr<tools::SpeakerSim> StartSpeaker(const std::string& deviceId,
                                                       const std::string& name) {
  static std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::uniform_int_distribution<int> octet(1, 254);
    tools::SpeakerSimOptions opts;
    opts.address = "127." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." +
                   std::to_string(octet(rng));
    opts.port = 8090;
    opts.deviceId = deviceId;
    opts.name = name;
    auto sim = std::make_unique<tools::SpeakerSim>(opts);
    if (!sim->Start()) {
      return sim;
    }
  }
  ADD_FAILURE() << "no loopback address free for a speaker on port 8090";
  return nullptr;
}

inline api::Player PlayerRecord(const std::string& deviceId, const std::string& name,
                                const std::string& ip) {
  api::Player p;
  p.XMLName = "info";
  p.DeviceID = deviceId;
  p.Name = name;
  api::NetworkInfo net;
  net.Type = "SCM";
  net.IpAddress = ip;
  p.NetworkInfo.push_back(net);
  return p;
}

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

constexpr char kManifest[] = R"({
  "configs": [
    {"id": "players", "label": {"en": "Players"}, "val_t": "str_map",
     "ui": {"type": "list_checkbox", "select": []}, "val": {"default": null},
     "is_required": false, "config_point": "any", "hidden": false},
    {"id": "scan_sec", "label": {"en": "Scan time"}, "val_t": "string",
     "ui": {"type": "input_string", "select": null}, "val": {"default": "10"},
     "is_required": false, "config_point": "any", "hidden": false}
  ],
  "ui_blocks": [], "ui_buttons": [], "auth": {"type": ""}, "init_flow": ["config"],
  "services": [], "app_state": {"app": "FROM_FILE"}, "config_state": {"from": "file"}
})";

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    workDir_ =
        std::filesystem::temp_directory_path() / ("router-test-" + std::to_string(::getpid()) +
                                                  "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(workDir_ / "data");
    std::filesystem::create_directories(workDir_ / "defaults");
    WriteText(workDir_ / "data" / "config.json", InitialConfig());
    WriteText(workDir_ / "data" / "state.xml", "<States></States>");
    WriteText(workDir_ / "defaults" / "app-manifest.json", kManifest);

    auto [c, cErr] = model::NewConfigs(workDir_.string());
    ASSERT_FALSE(cErr) << cErr.Text();
    ASSERT_FALSE(c.LoadFromFile());
    auto [s, sErr] = model::NewStates(workDir_.string());
    ASSERT_FALSE(sErr) << sErr.Text();
    ASSERT_FALSE(s.LoadFromFile());
    configs_.With([&](model::Configs& live) { live = c; });
    states_.With([&](model::States& live) { live = s; });

    transport_ = quonkit::NewMqttTransport(broker_.Uri(), "vexo-router-test", "hub", "hub-secret",
                                           true, 1, 1);
    ASSERT_FALSE(transport_->Start());
    router_ = NewFromQuonRouter(*transport_, lifecycle_, configs_, states_, sleeper_, scanner_);
    router_->Start();
    hub_ = std::make_unique<Hub>(broker_.Uri());
  }

  void TearDown() override {
    hub_.reset();
    router_.reset();
    transport_.reset();
    speakers_.clear();
    broker_.PrintLogIfFailed();
    if (HasFailure()) {
      std::cerr << log_.Dump();
    }
    std::error_code ec;
    std::filesystem::remove_all(workDir_, ec);
  }

  virtual std::string InitialConfig() const {
    return R"({"instance_address":"1","mqtt_server_uri":"tcp://127.0.0.1:1883",)"
           R"("mqtt_server_username":"hub","mqtt_server_password":"secret-pw",)"
           R"("mqtt_client_id_prefix":"vexo","log_file":"","log_level":"info",)"
           R"("log_format":"text","configured_at":"","configured_by":"","players":null,)"
           R"("scan_sec":"7"})";
  }

  // Starts a simulated speaker and adds it to the speaker list.
  tools::SpeakerSim& AddSpeaker(const std::string& deviceId, const std::string& name = "Kitchen") {
    auto sim = StartSpeaker(deviceId, name);
    EXPECT_NE(sim, nullptr);
    tools::SpeakerSim& ref = *sim;
    states_.With(
        [&](model::States& s) { s.Player.push_back(PlayerRecord(deviceId, name, ref.Address())); });
    speakers_.push_back(std::move(sim));
    return ref;
  }

  // A media-player command that is always answered, sent after the commands under test: its
  // report arrives only after they have all been handled.
  void Settle() {
    std::string uid =
        hub_->Send(DeviceCmdTopic("SETTLE"), "cmd.mute.get_report", "media_player", "null", "");
    ASSERT_TRUE(hub_->WaitForReply(uid, "evt.mute.report")) << "router stopped answering";
  }

  json ConfigFile() const {
    return json::parse(ReadText(workDir_ / "data" / "config.json"), nullptr, false);
  }
  std::string StateFile() const { return ReadText(workDir_ / "data" / "state.xml"); }

  testsupport::LogCapture log_;
  testsupport::MosquittoBroker broker_;
  std::filesystem::path workDir_;
  utils::Guarded<model::Configs> configs_;
  utils::Guarded<model::States> states_;
  quonkit::edgeapp::Lifecycle lifecycle_;
  FakeSleeper sleeper_;
  FakeScanner scanner_{states_};
  std::vector<std::unique_ptr<tools::SpeakerSim>> speakers_;
  std::unique_ptr<quonkit::MqttTransport> transport_;
  std::unique_ptr<FromQuonRouter> router_;
  std::unique_ptr<Hub> hub_;
};

}  // namespace vexo::router::testing
