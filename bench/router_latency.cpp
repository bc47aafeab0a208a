// Command latency through a real broker: the hub publishes cmd.volume.get_report and waits for
// the adapter's evt.volume.report (router, speaker read from a simulated speaker that answers at
// once, publish), beside the broker's own round trip for the same client (publish to a topic
// it subscribes and receive it back). The hub client sets TCP_NODELAY on its socket. Runs
// against two brokers in turn, one with "set_tcp_nodelay true" and one with Mosquitto's
// default, and prints p50 and p99 of both round trips for each, with the goals.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "app/adapter_commands.h"
#include "app/scanner.h"
#include "model/configs.h"
#include "model/states.h"
#include "quonkit/edgeapp/lifecycle.h"
#include "quonkit/mqtt_transport.h"
#include "quonkit/sleeper.h"
#include "router/from_quon.h"
#include "speaker/speakers.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/mqtt_hub.h"
#include "tests/support/speakers.h"
#include "tools/speaker-sim/speaker_sim.h"
#include "utils/guarded.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Starts one simulated speaker and a temporary work folder, then runs Measure once per broker
// setting and prints both sets of figures as a table. Measure builds the adapter's transport,
// speakers, commands and router in this process and connects a separate hub client to the same
// broker. One message is under way at a time: the measuring loop names the key it expects,
// publishes, and blocks in Waiter until the hub's message callback reports that key. The same loop
// times the echo topic and the command topic, so the difference between them is the adapter's
// share.
constexpr int kRounds = 1000;
// Sent and waited for like the others but not recorded, and added on top of the rounds: 1050
// messages go out for 1000 samples.
constexpr int kWarmup = 50;
// Ties three things together that must agree: the simulated speaker, the player put into the
// states, and the last address part of both topics.
constexpr char kDeviceId[] = "BENCH0000001";

// Fills the scanner place that AdapterCommands asks for and finds nothing, so a scan cannot change
// the one player that Measure sets up.
class NoScanner final : public vexo::app::Scanner {
 public:
  void Scan(std::chrono::seconds) override {}
};

// Waits for the one message the hub expects next, by its correlation id or its topic.
class Waiter {
 public:
  // The key is the topic itself for "bench/" topics and the payload's "corid" for others, so a
  // report that answers uid "bench-7c" matches by that id. Payloads that are not JSON, or have no
  // string "corid", are dropped; contains() has to be tested before the lookup.
  void Arrived(const std::string& topic, const std::string& payload) {
    std::string key = topic;
    if (topic.rfind("bench/", 0) != 0) {
      json doc = json::parse(payload, nullptr, false);
      if (doc.is_discarded() || !doc.contains("corid") || !doc["corid"].is_string()) {
        return;
      }
      key = doc["corid"].get<std::string>();
    }
    std::lock_guard lock(mu_);
    // A late or unrelated message has another key and leaves the wait untouched.
    if (key == expected_) {
      done_ = true;
      cv_.notify_all();
    }
  }
  // Must be called before publishing. It clears done_, so calling it after the answer has arrived
  // would throw that answer away.
  void Expect(std::string key) {
    std::lock_guard lock(mu_);
    expected_ = std::move(key);
    done_ = false;
  }
  // False after ten seconds without the expected message. The predicate also covers an answer that
  // came between the publish and this call, when the notification has already passed.
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string expected_;
  bool done_ = false;
};

// Nearest rank on a sorted copy, so the caller's order is kept. With 1000 samples p50 is index 500
// and p99 is 989.01 + 0.5 cut to index 989. The vector must not be empty, as size() - 1 would wrap
// around.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[idx];
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// All in milliseconds. Measure fills them in at its very end, so they mean something only when it
// returned true.
struct Figures {
  double brokerP50 = 0;
  double brokerP99 = 0;
  double commandP50 = 0;
  double commandP99 = 0;
};

// One broker: the adapter's transport and router against it, the hub measuring.
bool Measure(bool brokerNoDelay, int rounds, const std::string& speakerIp,
             const std::filesystem::path& dir, Figures& out) {
  testsupport::BrokerOptions brokerOptions;
  brokerOptions.tcpNoDelay = brokerNoDelay;
  testsupport::MosquittoBroker broker(brokerOptions);
  if (!broker.Start()) {
    std::fprintf(stderr, "broker did not start:\n%s\n", broker.Log().c_str());
    return false;
  }

  auto [configs, cErr] = vexo::model::NewConfigs(dir.string());
  auto [states, sErr] = vexo::model::NewStates(dir.string());
  if (cErr || sErr || configs.LoadFromFile() || states.LoadFromFile()) {
    std::fprintf(stderr, "work folder not usable\n");
    return false;
  }
  vexo::api::Player player;
  player.DeviceID = kDeviceId;
  vexo::api::NetworkInfo net;
  net.IpAddress = speakerIp;
  player.NetworkInfo.push_back(net);
  states.Player.push_back(player);
  // The plain configs and states are moved from here on; the guarded copies are the ones to use.
  vexo::utils::Guarded<vexo::model::Configs> sharedConfigs(std::move(configs));
  vexo::utils::Guarded<vexo::model::States> sharedStates(std::move(states));

  quonkit::edgeapp::Lifecycle lifecycle;
  quonkit::RealSleeper sleeper;
  NoScanner scanner;
  auto transport =
      quonkit::NewMqttTransport(broker.Uri(), "vexo-bench", "hub", "hub-secret", true, 1, 1);
  // Start returns an error, so a true value means failure.
  if (transport->Start()) {
    std::fprintf(stderr, "adapter could not connect\n");
    return false;
  }
  // The callbacks hold references to transport and sharedStates, which therefore have to be
  // declared before the speakers.
  vexo::speaker::Speakers speakers(vexo::speaker::SessionDeps{
      .sleeper = sleeper,
      .publish = [&transport](quonkit::Address& to,
                              const quonkit::QuonMessage& m) { (void)transport->Publish(to, m); },
      .keepNowPlaying =
          [&sharedStates](const vexo::api::NowPlaying& np) {
            sharedStates.With([&np](vexo::model::States& s) { s.NowPlaying = np; });
          },
      .keepVolume =
          [&sharedStates](const vexo::api::Volume& v) {
            sharedStates.With([&v](vexo::model::States& s) { s.Volume = v; });
          },
  });
  speakers.Reconcile(sharedStates.Snapshot().Player, false);
  vexo::app::AdapterCommands app(*transport, lifecycle, sharedConfigs, sharedStates, scanner);
  app.Start();
  auto router = vexo::router::NewFromQuonRouter(*transport, app, speakers);
  router->Start();

  // Declared before the hub, whose callback refers to it, so that it is destroyed after the hub.
  Waiter waiter;
  testsupport::MqttHub hub(broker.Uri(), "hub", "hub-secret", "bench-hub");
  hub.OnMessage([&](testsupport::HubMessage m) { waiter.Arrived(m.topic, m.payload); });
  std::string evtTopic =
      std::string("pt:j1/mt:evt/rt:dev/rn:vexo/ad:1/sv:media_player/ad:") + kDeviceId;
  std::string cmdTopic =
      std::string("pt:j1/mt:cmd/rt:dev/rn:vexo/ad:1/sv:media_player/ad:") + kDeviceId;
  // Both subscriptions come before the first round, since an answer to an unsubscribed topic would
  // never reach the waiter.
  if (!hub.Connect() || !hub.Subscribe(evtTopic) || !hub.Subscribe("bench/echo")) {
    std::fprintf(stderr, "hub client: %s\n", hub.LastError().c_str());
    return false;
  }

  auto measure = [&](bool command) {
    std::vector<double> ms;
    for (int i = 0; i < rounds + kWarmup; ++i) {
      std::string uid = "bench-" + std::to_string(i) + (command ? "c" : "e");
      std::string topic = command ? cmdTopic : "bench/echo";
      std::string payload =
          "{\"type\":\"cmd.volume.get_report\",\"serv\":\"media_player\","
          "\"val_t\":\"null\",\"val\":null,\"props\":{},\"tags\":null,"
          "\"ver\":\"1\",\"uid\":\"" +
          uid + "\"}";
      // Echo rounds all share one key, which works because the next round starts only after the
      // previous echo came back. Both kinds send a payload of the same shape and length, so size
      // does not explain a difference.
      waiter.Expect(command ? uid : topic);
      // Taken after the payload is built and the key is set, so neither is part of the time.
      auto start = Clock::now();
      // One lost answer ends the whole run, so a returned vector holds exactly the requested
      // number of samples.
      if (!hub.PublishNoWait(topic, payload) || !waiter.Wait()) {
        std::fprintf(stderr, "no answer to round %d\n", i);
        std::exit(1);
      }
      if (i >= kWarmup) {
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    }
    return ms;
  };
  // The echo is measured before and after the commands and the two sets are merged, 2000 samples
  // in all, so that a slow drift of the machine weighs on both figures.
  std::vector<double> broker1 = measure(false);
  std::vector<double> command = measure(true);
  std::vector<double> broker2 = measure(false);
  broker1.insert(broker1.end(), broker2.begin(), broker2.end());
  out.brokerP50 = Percentile(broker1, 0.5);
  out.brokerP99 = Percentile(broker1, 0.99);
  out.commandP50 = Percentile(command, 0.5);
  out.commandP99 = Percentile(command, 0.99);
  // The router was built on *transport, so it goes first.
  router.reset();
  transport.reset();
  return true;
}

}  // namespace

int main() {
  // ROUTER_BENCH_TRACE=1 logs every step with microsecond times, to see where the time goes.
  bool trace = std::getenv("ROUTER_BENCH_TRACE") != nullptr;
  // Being set is enough: ROUTER_BENCH_TRACE=0 turns tracing on too. The warm-up rounds still run
  // then, so 53 messages are logged per pass.
  spdlog::set_level(trace ? spdlog::level::trace : spdlog::level::warn);
  spdlog::set_pattern("%H:%M:%S.%f %l %v");
  const int rounds = trace ? 3 : kRounds;

  std::unique_ptr<vexo::tools::SpeakerSim> sim = testsupport::StartSpeaker(kDeviceId);
  if (!sim) {
    std::fprintf(stderr, "no loopback address free for the speaker\n");
    return 1;
  }
  sim->SetVolume(30);

  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("router-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "data");
  // The files that LoadFromFile needs in Measure, which is given the parent folder and not "data".
  WriteText(dir / "data" / "config.json", "{\"scan_sec\":\"1\"}");
  WriteText(dir / "data" / "state.xml", "<States></States>");

  Figures noDelay;
  Figures standard;
  bool ok = Measure(true, rounds, sim->Address(), dir, noDelay) &&
            Measure(false, rounds, sim->Address(), dir, standard);
  // The folder is removed before the result is looked at, so it also goes when a run returned
  // false; the error code keeps a failed removal from throwing.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ok) {
    return 1;
  }

  std::printf(
      "rounds: %d commands and 2 x %d broker round trips per broker (after %d warm-up "
      "rounds each); hub client with TCP_NODELAY\n",
      rounds, rounds, kWarmup);
  std::printf(
      "| broker | broker round trip p50 / p99 (ms) | command -> report p50 / p99 (ms) | "
      "difference p50 (ms) | goal (p50) |\n|---|---|---|---|---|\n");
  // Relative to the same broker: an echo p50 of 0.2 ms gives a goal of 1.2 ms. The default broker
  // below has a fixed goal of 50 ms instead.
  const double noDelayGoal = noDelay.brokerP50 + 1.0;
  std::printf("| `set_tcp_nodelay true` | %.3f / %.3f | %.3f / %.3f | %.3f | <= %.3f: %s |\n",
              noDelay.brokerP50, noDelay.brokerP99, noDelay.commandP50, noDelay.commandP99,
              noDelay.commandP50 - noDelay.brokerP50, noDelayGoal,
              noDelay.commandP50 <= noDelayGoal ? "met" : "NOT met");
  std::printf("| default | %.3f / %.3f | %.3f / %.3f | %.3f | <= 50: %s |\n", standard.brokerP50,
              standard.brokerP99, standard.commandP50, standard.commandP99,
              standard.commandP50 - standard.brokerP50,
              standard.commandP50 <= 50.0 ? "met" : "NOT met");
  // A missed goal shows in the table only; the exit status stays 0.
  return 0;
}
