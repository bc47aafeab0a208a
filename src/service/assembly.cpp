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

}  // namespace

int RunService(std::string /*workDir*/, model::Configs loadedConfigs, model::States loadedStates) {
  // First, before any thread exists, so that every thread leaves the stop signals to it.
  SignalWatch signals;
  std::stop_token stop = signals.Token();

  quonkit::edgeapp::Lifecycle lifecycle;
  api::Client startupClient;

  quonkit::edgeapp::SetupLog(loadedConfigs.LogFile, loadedConfigs.LogLevel,
                             loadedConfigs.LogFormat);
  spdlog::info("--------------Starting vexo----------------");
  spdlog::info("Work directory : {}", loadedConfigs.WorkDir);

  utils::Guarded<model::Configs> configs(std::move(loadedConfigs));
  utils::Guarded<model::States> states(std::move(loadedStates));
  const model::Configs c = configs.Snapshot();

  auto transport = quonkit::NewMqttTransport(c.MqttServerURI, c.MqttClientIdPrefix, c.MqttUsername,
                                             c.MqttPassword, true, 1, 1);
  // Without a broker the service runs all the same; the transport keeps trying by itself.
  (void)transport->Start();

  quonkit::discovery::ServiceDiscoveryResponder responder(*transport);
  responder.RegisterResource(AdapterResource());
  responder.Start();

  quonkit::RealSleeper sleeper;
  // One thread carries every speaker's push channel; it outlives the workers that hold them.
  push::PushService pushService;
  // Looks for a speaker that is not where it was last seen. It tells the speakers' workers,
  // made after it and ended before it, through this reference.
  std::weak_ptr<speaker::Speakers> workers;
  discovery::Finder finder({
      .sleeper = sleeper,
      .states = states,
      .browse = discovery::Finder::MdnsBrowse(),
      .readInfo = discovery::Finder::HttpReadInfo(),
      .found =
          [&workers](const std::string& id, const std::string& ip) {
            if (auto live = workers.lock()) {
              live->Found(id, ip);
            }
          },
      .searchEnded =
          [&workers](const std::string& id) {
            if (auto live = workers.lock()) {
              live->SearchEnded(id);
            }
          },
      .displaced =
          [&workers](const std::string& id, const std::string& ip, const std::string& by) {
            if (auto live = workers.lock()) {
              live->Displaced(id, ip, by);
            }
          },
  });
  auto speakers = std::make_shared<speaker::Speakers>(speaker::SessionDeps{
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
  workers = speakers;
  // What was published while the broker was away is lost: report everything again once it is
  // back. The transport keeps its listeners longer than the speakers live.
  transport->OnConnected([weak = std::weak_ptr<speaker::Speakers>(speakers)] {
    if (auto live = weak.lock()) {
      live->RequestFullReport();
    }
  });
  auto reconcile = [&states, &speakers](bool endUnlisted) {
    speakers->Reconcile(states.Snapshot().Player, endUnlisted);
  };

  discovery::MdnsScanner scanner(states, *speakers, stop, &finder);
  app::AdapterCommands app(*transport, lifecycle, configs, states, scanner);
  app.Start();
  auto router = router::NewFromQuonRouter(*transport, app, *speakers);
  router->Start();

  // The collector starts from an empty list: what the state file held is replaced by what
  // answers now.
  states.With([](model::States& s) { s.Player.clear(); });
  {
    discovery::Finder::Pause startupBrowse(&finder);
    discovery::Discover(states, startupClient, kStartupBrowse, stop, [&] { reconcile(false); });
  }
  reconcile(true);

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

  spdlog::info("Stopped");
  return 0;
}

}  // namespace vexo::service
