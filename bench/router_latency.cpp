// Command latency through a real broker: the hub publishes cmd.volume.get_report and waits for
// the adapter's evt.volume.report (router, speaker read from a simulated speaker that answers at
// once, publish), beside the broker's own round trip for the same client (publish to a topic
// it subscribes and receive it back). Prints p50 and p99 of both.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <mqtt/async_client.h>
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
#include "tools/speaker-sim/speaker_sim.h"
#include "utils/guarded.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr int kRounds = 1000;
constexpr int kWarmup = 50;
constexpr char kDeviceId[] = "BENCH0000001";

class NoScanner final : public vexo::app::Scanner {
 public:
  void Scan(std::chrono::seconds) override {}
};

// Waits for the one message the hub expects next, by its correlation id or its topic.
class Waiter {
 public:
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
    if (key == expected_) {
      done_ = true;
      cv_.notify_all();
    }
  }
  void Expect(std::string key) {
    std::lock_guard lock(mu_);
    expected_ = std::move(key);
    done_ = false;
  }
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

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[idx];
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

}  // namespace

int main() {
  // ROUTER_BENCH_TRACE=1 logs every step with microsecond times, to see where the time goes.
  bool trace = std::getenv("ROUTER_BENCH_TRACE") != nullptr;
  spdlog::set_level(trace ? spdlog::level::trace : spdlog::level::warn);
  spdlog::set_pattern("%H:%M:%S.%f %l %v");
  const int rounds = trace ? 3 : kRounds;
  testsupport::MosquittoBroker broker;
  if (!broker.Start()) {
    std::fprintf(stderr, "broker did not start:\n%s\n", broker.Log().c_str());
    return 1;
  }

  std::mt19937 rng(std::random_device{}());
  std::unique_ptr<vexo::tools::SpeakerSim> sim;
  for (int attempt = 0; attempt < 20 && !sim; ++attempt) {
    std::uniform_int_distribution<int> octet(1, 254);
    vexo::tools::SpeakerSimOptions opts;
    opts.address = "127." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." +
                   std::to_string(octet(rng));
    opts.port = 8090;
    opts.deviceId = kDeviceId;
    sim = std::make_unique<vexo::tools::SpeakerSim>(opts);
    if (sim->Start()) {
      sim.reset();
    }
  }
  if (!sim) {
    std::fprintf(stderr, "no loopback address free for the speaker\n");
    return 1;
  }
  sim->SetVolume(30);

  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("router-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "data");
  WriteText(dir / "data" / "config.json", "{\"scan_sec\":\"1\"}");
  WriteText(dir / "data" / "state.xml", "<States></States>");
  auto [configs, cErr] = vexo::model::NewConfigs(dir.string());
  auto [states, sErr] = vexo::model::NewStates(dir.string());
  if (cErr || sErr || configs.LoadFromFile() || states.LoadFromFile()) {
    std::fprintf(stderr, "work folder not usable\n");
    return 1;
  }
  vexo::api::Player player;
  player.DeviceID = kDeviceId;
  vexo::api::NetworkInfo net;
  net.IpAddress = sim->Address();
  player.NetworkInfo.push_back(net);
  states.Player.push_back(player);
  vexo::utils::Guarded<vexo::model::Configs> sharedConfigs(std::move(configs));
  vexo::utils::Guarded<vexo::model::States> sharedStates(std::move(states));

  quonkit::edgeapp::Lifecycle lifecycle;
  quonkit::RealSleeper sleeper;
  NoScanner scanner;
  auto transport =
      quonkit::NewMqttTransport(broker.Uri(), "vexo-bench", "hub", "hub-secret", true, 1, 1);
  if (transport->Start()) {
    std::fprintf(stderr, "adapter could not connect\n");
    return 1;
  }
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

  Waiter waiter;
  mqtt::async_client hub(broker.Uri(), "bench-hub");
  hub.set_message_callback(
      [&](mqtt::const_message_ptr m) { waiter.Arrived(m->get_topic(), m->to_string()); });
  hub.connect(mqtt::connect_options_builder()
                  .user_name("hub")
                  .password("hub-secret")
                  .clean_session(true)
                  .finalize())
      ->wait();
  std::string evtTopic =
      std::string("pt:j1/mt:evt/rt:dev/rn:vexo/ad:1/sv:media_player/ad:") + kDeviceId;
  std::string cmdTopic =
      std::string("pt:j1/mt:cmd/rt:dev/rn:vexo/ad:1/sv:media_player/ad:") + kDeviceId;
  hub.subscribe(evtTopic, 1)->wait();
  hub.subscribe("bench/echo", 1)->wait();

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
      waiter.Expect(command ? uid : topic);
      auto start = Clock::now();
      hub.publish(topic, payload.data(), payload.size(), 1, false);
      if (!waiter.Wait()) {
        std::fprintf(stderr, "no answer to round %d\n", i);
        std::exit(1);
      }
      if (i >= kWarmup) {
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    }
    return ms;
  };
  std::vector<double> broker1 = measure(false);
  std::vector<double> command = measure(true);
  std::vector<double> broker2 = measure(false);
  std::vector<double> brokerAll = broker1;
  brokerAll.insert(brokerAll.end(), broker2.begin(), broker2.end());

  double cmdP50 = Percentile(command, 0.5);
  double cmdP99 = Percentile(command, 0.99);
  double brkP50 = Percentile(brokerAll, 0.5);
  double brkP99 = Percentile(brokerAll, 0.99);
  std::printf("rounds: %d commands, %zu broker round trips (after %d warm-up rounds each)\n",
              rounds, brokerAll.size(), kWarmup);
  std::printf("| | p50 (ms) | p99 (ms) |\n|---|---|---|\n");
  std::printf("| broker round trip | %.3f | %.3f |\n", brkP50, brkP99);
  std::printf("| cmd.volume.get_report -> evt.volume.report | %.3f | %.3f |\n", cmdP50, cmdP99);
  std::printf("| adapter's share (difference) | %.3f | %.3f |\n", cmdP50 - brkP50, cmdP99 - brkP99);

  hub.disconnect()->wait();
  router.reset();
  transport.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
