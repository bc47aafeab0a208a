#include "service/assembly.h"

#include <atomic>
#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>

#include "discovery/collector.h"
#include "discovery/mdns_scanner.h"
#include "model/save_shared.h"
#include "quonkit/discovery/responder.h"
#include "quonkit/edgeapp/lifecycle.h"
#include "quonkit/edgeapp/log_setup.h"
#include "quonkit/mqtt_transport.h"
#include "quonkit/sleeper.h"
#include "router/from_quon.h"
#include "service/poller.h"
#include "service/signal_watch.h"
#include "speaker/client.h"
#include "utils/guarded.h"

namespace vexo::service {
namespace {

constexpr auto kStartupBrowse = std::chrono::seconds(10);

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
  MdnsScanner scanner(states, stop);
  auto router = router::NewFromQuonRouter(*transport, lifecycle, configs, states, sleeper, scanner);
  router->Start();

  // The collector starts from an empty list: what the state file held is replaced by what
  // answers now.
  states.With([](model::States& s) { s.Player.clear(); });
  Discover(states, startupClient, kStartupBrowse, stop);

  lifecycle.SetConnectionState("DISCONNECTED");
  lifecycle.SetAppState("RUNNING", std::nullopt);
  const bool found = states.With([](model::States& s) { return s.IsConfigured(); });
  lifecycle.SetConnectionState(found ? "CONNECTED" : "DISCONNECTED");
  if (!stop.stop_requested()) {
    lifecycle.WaitForState("main", "RUNNING");
  }

  // Polling reads decode into fresh records, so a field missing from one answer is never taken
  // from an earlier answer (or another speaker).
  api::Client pollClient(api::Client::Records::kFresh);
  Poller poller(
      states,
      {
          [&pollClient](const std::string& ip) { return pollClient.GetNowPlaying(ip, "8090"); },
          [&pollClient](const std::string& ip) { return pollClient.GetVolume(ip, "8090"); },
          [&transport](quonkit::Address& to, const quonkit::QuonMessage& m) {
            (void)transport->Publish(to, m);
          },
      });
  // What was published while the broker was away is lost: report everything again once it is
  // back.
  transport->OnConnected(poller.FullReportTrigger());
  poller.Run(stop);

  spdlog::info("Stopped");
  return 0;
}

}  // namespace vexo::service
