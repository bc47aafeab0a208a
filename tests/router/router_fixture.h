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

#include "app/adapter_commands.h"
#include "app/scanner.h"
#include "model/configs.h"
#include "model/states.h"
#include "quonkit/edgeapp/lifecycle.h"
#include "quonkit/mqtt_transport.h"
#include "quonkit/sleeper.h"
#include "router/from_quon.h"
#include "speaker/speakers.h"
#include "tests/support/bus_capture.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/mqtt_hub.h"
#include "tests/support/recording_sleeper.h"
#include "tests/support/speakers.h"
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

// Replaces the speaker list with the prepared speakers, as a browse that found them would. A
// held scanner does so only when released, so that tests see what happens during a scan.
class FakeScanner final : public app::Scanner {
 public:
  explicit FakeScanner(utils::Guarded<model::States>& states) : states_(states) {}
  app::ScanEnd Scan(std::chrono::seconds scanTime) override {
    std::vector<api::Player> found;
    {
      std::unique_lock lock(mu_);
      times_.push_back(scanTime);
      scanning_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
      scanning_ = false;
      if (cannotBrowse_) {
        return app::ScanEnd::kOver;  // as without a multicast interface: the list stays
      }
      if (stopped_) {
        return app::ScanEnd::kStopped;  // as the service's stop: the list is put back
      }
      found = found_;
    }
    states_.With([&](model::States& s) { s.Player = found; });
    return app::ScanEnd::kOver;
  }
  // Every later scan finds no way to browse.
  void CannotBrowse() {
    std::lock_guard lock(mu_);
    cannotBrowse_ = true;
  }
  // Every later scan is cut short by the service's stop.
  void CutShort() {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  void WillFind(std::vector<api::Player> players) {
    std::lock_guard lock(mu_);
    found_ = std::move(players);
  }
  std::vector<std::chrono::seconds> Times() const {
    std::lock_guard lock(mu_);
    return times_;
  }
  // Scans wait in Scan until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // True once a scan has begun (and, while held, waits for Release), within 10 s.
  bool WaitUntilScanning() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return scanning_; });
  }

 private:
  utils::Guarded<model::States>& states_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool scanning_ = false;
  bool cannotBrowse_ = false;
  bool stopped_ = false;
  std::vector<api::Player> found_;
  std::vector<std::chrono::seconds> times_;
};

using testsupport::Received;

// The hub's side of the bus: publishes raw payloads, collects everything on the adapter's
// event topics, its device command topics and the test's reply topics.
class Hub : public testsupport::BusCapture {
 public:
  explicit Hub(const std::string& uri) : client_(uri, "hub", "hub-secret", "hub-test-client") {
    client_.OnMessage([this](testsupport::HubMessage m) { Add(std::move(m.topic), m.payload); });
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
    PublishRaw(topic, testsupport::Envelope(type, serv, valT, val, uid, respTo));
    return uid;
  }

 private:
  int counter_ = 0;
  // Last: its network thread calls into the capture until it is gone.
  testsupport::MqttHub client_;
};

using testsupport::PlayerRecord;
using testsupport::StartSpeaker;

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
    speakers_ = std::make_unique<speaker::Speakers>(speaker::SessionDeps{
        .sleeper = sleeper_,
        .publish = [this](quonkit::Address& to,
                          const quonkit::QuonMessage& m) { (void)transport_->Publish(to, m); },
        .keepNowPlaying =
            [this](const api::NowPlaying& np) {
              states_.With([&](model::States& live) { live.NowPlaying = np; });
            },
        .keepVolume =
            [this](const api::Volume& v) {
              states_.With([&](model::States& live) { live.Volume = v; });
            },
    });
    app_ = std::make_unique<app::AdapterCommands>(*transport_, lifecycle_, configs_, states_,
                                                  scanner_);
    app_->Start();
    router_ = NewFromQuonRouter(*transport_, *app_, *speakers_);
    router_->Start();
    hub_ = std::make_unique<Hub>(broker_.Uri());
  }

  void TearDown() override {
    hub_.reset();
    // A scan a test left held would keep the adapter commands from ending.
    scanner_.Release();
    router_.reset();
    app_.reset();
    speakers_.reset();
    transport_.reset();
    sims_.clear();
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

  // Starts a simulated speaker and adds it to the speaker list, with its worker.
  tools::SpeakerSim& AddSpeaker(const std::string& deviceId, const std::string& name = "Kitchen") {
    auto sim = StartSpeaker(deviceId, name);
    EXPECT_NE(sim, nullptr);
    tools::SpeakerSim& ref = *sim;
    states_.With(
        [&](model::States& s) { s.Player.push_back(PlayerRecord(deviceId, name, ref.Address())); });
    speakers_->Reconcile(states_.Snapshot().Player, false);
    sims_.push_back(std::move(sim));
    return ref;
  }

  // An adapter command that is always answered, sent after the commands under test: its reply
  // arrives after they have all been handled and after everything they published. Not a read:
  // a read may be answered while a scan still runs.
  void Settle() {
    std::string uid =
        hub_->Send(kAdapterCmd, "cmd.system.reconnect", "vexo", "null", "", "test/settle");
    ASSERT_TRUE(hub_->WaitForReply(uid, "evt.app.config_action_report"))
        << "adapter stopped answering";
  }

  // Like Settle, for tests that check the files: this command stops early with a log line, and
  // neither replies nor saves. It is no read, so it waits for a scan in progress as well.
  void SettleWithoutSaving() {
    const int before = log_.CountStartingWith(spdlog::level::err, "Wrong msg format");
    hub_->Send(kAdapterCmd, "cmd.thing.delete", "vexo", "string", "\"settle\"");
    ASSERT_TRUE(log_.WaitForCount(spdlog::level::err, "Wrong msg format", before + 1))
        << "adapter commands stopped";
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
  testsupport::RecordingSleeper sleeper_;
  FakeScanner scanner_{states_};
  std::vector<std::unique_ptr<tools::SpeakerSim>> sims_;
  std::unique_ptr<quonkit::MqttTransport> transport_;
  std::unique_ptr<speaker::Speakers> speakers_;
  std::unique_ptr<app::AdapterCommands> app_;
  std::unique_ptr<FromQuonRouter> router_;
  std::unique_ptr<Hub> hub_;
};

}  // namespace vexo::router::testing
