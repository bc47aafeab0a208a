#include "service/assembly.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "app/adapter_commands.h"
#include "discovery/collector.h"
#include "discovery/finder.h"
#include "discovery/mdns/listener.h"
#include "discovery/mdns_scanner.h"
#include "push/push_service.h"
#include "quonkit/discovery/responder.h"
#include "quonkit/edgeapp/lifecycle.h"
#include "quonkit/edgeapp/log_setup.h"
#include "quonkit/mqtt_transport.h"
#include "quonkit/sleeper.h"
#include "router/from_quon.h"
#include "service/call_gate.h"
#include "service/signal_watch.h"
#include "service/ticker.h"
#include "speaker/client.h"
#include "speaker/speakers.h"
#include "utils/guarded.h"

namespace vexo::service {
namespace {

constexpr auto kStartupBrowse = std::chrono::seconds(10);
constexpr auto kPollPeriod = std::chrono::seconds(15);

// How the adapter describes itself to the hub's discovery.
quonkit::discovery::Resource AdapterResource() {
  quonkit::discovery::Resource r;
  r.ResourceName = "vexo";
  r.ResourceType = "ad";
  r.Author = "your email";
  r.Version = "1";
  r.AdapterInfo.FwVersion = "all";
  r.AdapterInfo.Technology = "vexo";
  r.AdapterInfo.NetworkManagementType = "inclusion_exclusion";
  r.ConfigRequired = false;
  r.IsInstanceConfigurable = false;
  r.InstanceId = "1";
  return r;
}

// Builds the service, runs it until `stop` is requested, then takes it down again. Every object
// lives in this scope, so the teardown at its end is over when it returns.
void Run(std::stop_token stop, model::Configs loadedConfigs, model::States loadedStates) {
  quonkit::edgeapp::Lifecycle lifecycle;
  // A stop ends a read in progress at once, as it does every speaker exchange.
  api::Client startupClient(api::Client::Records::kKeep, api::HttpOptions{.stop = stop});

  quonkit::edgeapp::SetupLog(loadedConfigs.LogFile, loadedConfigs.LogLevel,
                             loadedConfigs.LogFormat);
  spdlog::info("--------------Starting vexo----------------");
  spdlog::info("Work directory : {}", loadedConfigs.WorkDir);

  utils::Guarded<model::Configs> configs(std::move(loadedConfigs));
  utils::Guarded<model::States> states(std::move(loadedStates));
  const model::Configs c = configs.Snapshot();

  // The finder's callbacks and the transport's connection listener run on threads of their own
  // that may outlive the speakers; they reach them only through this gate, which outlives both.
  CallGate<speaker::Speakers> toSpeakers;

  auto transport = quonkit::NewMqttTransport(c.MqttServerURI, c.MqttClientIdPrefix, c.MqttUsername,
                                             c.MqttPassword, true, 1, 1);
  // Without a broker the service runs all the same; the transport keeps trying by itself. A
  // stop ends the start-up attempts at once.
  (void)transport->Start(stop);

  auto responder = std::make_unique<quonkit::discovery::ServiceDiscoveryResponder>(*transport);
  responder->RegisterResource(AdapterResource());
  responder->Start();

  quonkit::RealSleeper sleeper;
  // One thread carries every speaker's push channel; it outlives the workers that hold them.
  push::PushService pushService;
  // Looks for a speaker that is not where it was last seen, and tells the speakers' workers,
  // made after it and ended before it.
  discovery::Finder finder({
      .sleeper = sleeper,
      .states = states,
      .browse = discovery::Finder::MdnsBrowse(),
      .readInfo = discovery::Finder::HttpReadInfo(),
      .found =
          [&toSpeakers](const std::string& id, const std::string& ip) {
            toSpeakers.Call([&](speaker::Speakers& live) { live.Found(id, ip); });
          },
      .searchEnded =
          [&toSpeakers](const std::string& id) {
            toSpeakers.Call([&](speaker::Speakers& live) { live.SearchEnded(id); });
          },
      .displaced =
          [&toSpeakers](const std::string& id, const std::string& ip, const std::string& by) {
            toSpeakers.Call([&](speaker::Speakers& live) { live.Displaced(id, ip, by); });
          },
  });
  auto speakers = std::make_unique<speaker::Speakers>(speaker::SessionDeps{
      .sleeper = sleeper,
      .publish = [&transport](quonkit::Address& to,
                              const quonkit::QuonMessage& m) { (void)transport->Publish(to, m); },
      .keepNowPlaying =
          [&states](const api::NowPlaying& np) {
            states.With([&np](model::States& s) { s.NowPlaying = np; });
          },
      .keepVolume =
          [&states](const api::Volume& v) {
            states.With([&v](model::States& s) { s.Volume = v; });
          },
      .push = &pushService,
      .locator = &finder,
  });
  toSpeakers.Open(speakers.get());
  // What was published while the broker was away is lost: report everything again once it is
  // back. The listener runs until the transport stops, before the speakers go.
  transport->OnConnected([&toSpeakers] {
    toSpeakers.Call([](speaker::Speakers& live) { live.RequestFullReport(); });
  });
  auto reconcile = [&states, &speakers](bool endUnlisted) {
    speakers->Reconcile(states.Snapshot().Player, endUnlisted);
  };

  discovery::MdnsScanner scanner(states, *speakers, stop, &finder);
  auto app =
      std::make_unique<app::AdapterCommands>(*transport, lifecycle, configs, states, scanner);
  app->Start();
  auto router = router::NewFromQuonRouter(*transport, *app, *speakers);
  router->Start();

  // What the state file held is replaced by what answers now; without a multicast interface
  // the service runs on with the speakers the file lists. A browse cut short by the stop keeps
  // the file's list, and the service goes down with the workers it has.
  discovery::Discovery startup = discovery::Discovery::kStopped;
  {
    discovery::Finder::Pause startupBrowse(&finder);
    startup =
        discovery::Discover(states, startupClient, kStartupBrowse, stop, [&] { reconcile(false); });
  }
  if (startup != discovery::Discovery::kStopped) {
    reconcile(true);
  }

  // Between browses, speakers that announce themselves at a new address are followed at once.
  auto [listener, listenErr] =
      mdns::Listener::Create("._soundtouch._tcp", ".local",
                             [&finder](mdns::ServiceEntry e) { finder.Heard(std::move(e)); });
  if (listenErr) {
    spdlog::warn("Not listening for speaker announcements: {}", listenErr.Text());
  }

  lifecycle.SetConnectionState("DISCONNECTED");
  lifecycle.SetAppState("RUNNING", std::nullopt);
  const bool found = states.With([](model::States& s) { return s.IsConfigured(); });
  lifecycle.SetConnectionState(found ? "CONNECTED" : "DISCONNECTED");
  if (!stop.stop_requested()) {
    lifecycle.WaitForState("main", "RUNNING");
  }

  // Each speaker's worker reads it when asked; a slow speaker delays nobody else.
  RunEvery(stop, kPollPeriod, [&speakers] { speakers->PollAll(); });

  // Teardown, in an order in which no callback outlives what it uses.
  // 1. Nothing takes new work: bus commands, discovery requests, announcements.
  router.reset();
  app.reset();
  responder.reset();
  listener.reset();
  // 2. The transport: its threads end here, so no connection listener or delivery runs after
  //    this point.
  transport->Stop();
  // 3. The speakers' workers, which use the finder, the push service, the sleeper and the
  //    transport's publishing. The gate first: a finder callback in progress is waited for.
  toSpeakers.Close();
  speakers.reset();
  // Then, at the end of this scope in reverse order of making: the finder, the push service,
  // the sleeper, the transport and the shared records.
}

}  // namespace

int RunService(std::string /*workDir*/, model::Configs loadedConfigs, model::States loadedStates) {
  {
    // First, before any thread exists, so that every thread leaves the stop signals to it. Its
    // end, after the whole teardown, disarms the forced exit.
    SignalWatch signals;
    Run(signals.Token(), std::move(loadedConfigs), std::move(loadedStates));
  }
  spdlog::info("Stopped");
  return 0;
}

}  // namespace vexo::service
