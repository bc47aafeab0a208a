/*
 * Runs a single consumer over a bounded queue. The constructor registers the queue with the
 * transport, `Start` subscribes and launches the reader thread, and that thread dispatches each
 * message by its service and then its type. Speaker commands take a path of their own, while
 * adapter commands finish with a save of both shared records unless their handler returns false. A
 * reply goes to the topic the request names and falls back to the adapter's event topic when that
 * fails.
 */
#include "router/from_quon.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "model/save_shared.h"
#include "quonkit/channel.h"
#include "quonkit/utils/utils.h"
#include "utils/quote.h"

namespace vexo::router {
namespace {

constexpr std::size_t kQueueCapacity = 5;
constexpr char kChannelName[] = "ch1";
// Part of both subscription patterns and of the event address, so changing it moves the commands
// heard and the events sent together.
constexpr char kResourceName[] = "vexo";

// The speaker's device id from its topic's service address; the hub may append "_0".
std::string DeviceIdFromAddress(const quonkit::Address& addr) {
  std::string id = addr.ServiceAddress;
  // "A1B2_0" becomes "A1B2"; an address without the suffix is returned unchanged.
  if (auto pos = id.find("_0"); pos != std::string::npos) {
    id.erase(pos, 2);
  }
  return id;
}

}  // namespace

FromQuonRouter::FromQuonRouter(quonkit::MqttTransport& mqt_,
                               quonkit::edgeapp::Lifecycle& appLifecycle_,
                               utils::Guarded<model::Configs>& configs_,
                               utils::Guarded<model::States>& states_, quonkit::Sleeper& sleeper_,
                               Scanner& scanner_)
    : inboundMsgCh(std::make_shared<quonkit::Channel<quonkit::Message>>(kQueueCapacity)),
      mqt(mqt_),
      appLifecycle(appLifecycle_),
      configs(configs_),
      states(states_),
      sleeper(sleeper_),
      scanner(scanner_),
      client(api::Client::Records::kFresh) {
  mqt.RegisterChannel(kChannelName, inboundMsgCh);
}

FromQuonRouter::~FromQuonRouter() {
  // Closing must come before the join: it makes `Receive` return empty, which is what ends
  // `readLoop`. The loop watches no stop token, so joining first would wait forever. The reader is
  // not joinable when `Start` was never called.
  inboundMsgCh->Close();
  if (reader.joinable()) {
    reader.join();
  }
}

std::unique_ptr<FromQuonRouter> NewFromQuonRouter(quonkit::MqttTransport& mqt,
                                                  quonkit::edgeapp::Lifecycle& appLifecycle,
                                                  utils::Guarded<model::Configs>& configs,
                                                  utils::Guarded<model::States>& states,
                                                  quonkit::Sleeper& sleeper, Scanner& scanner) {
  return std::make_unique<FromQuonRouter>(mqt, appLifecycle, configs, states, sleeper, scanner);
}

// In the topic filters "+" matches exactly one level and the trailing "#" any remaining levels, so
// "pt:j1/+/rt:dev/rn:vexo/ad:1/#" covers every speaker address below the adapter.
void FromQuonRouter::Start() {
  (void)mqt.Subscribe(fmt::format("pt:j1/+/rt:dev/rn:{}/ad:1/#", kResourceName));
  (void)mqt.Subscribe(fmt::format("pt:j1/+/rt:ad/rn:{}/ad:1", kResourceName));
  // Assigning over a running jthread joins the old one, so a second call would block until the
  // queue closes.
  reader = std::jthread([this] { readLoop(); });
}

void FromQuonRouter::readLoop() {
  while (auto msg = inboundMsgCh->Receive()) {
    routeQuonMessage(*msg);
  }
}

void FromQuonRouter::routeQuonMessage(const quonkit::Message& msg) {
  spdlog::debug("New quon msg");
  if (!msg.Payload) {
    return;
  }
  const quonkit::QuonMessage& req = *msg.Payload;
  // Without an address the id is empty. Only the speaker commands receive it; the adapter commands
  // work from the request alone.
  std::string deviceId = msg.Addr ? DeviceIdFromAddress(*msg.Addr) : std::string();
  // This path returns before the save at the end of the method.
  if (req.Service == "media_player") {
    routeMediaPlayer(req, deviceId);
    return;
  }
  if (req.Service != "vexo") {
    return;
  }
  const std::string& type = req.Type;
  // Starts true so that a type matched by no branch still reaches the save.
  bool completed = true;
  if (type == "cmd.app.get_manifest") {
    completed = appGetManifest(req);
  } else if (type == "cmd.system.sync") {
    completed = systemSync(req);
  } else if (type == "cmd.app.get_state") {
    completed = appGetState(req);
  } else if (type == "cmd.config.get_extended_report") {
    completed = configGetExtendedReport(req);
  } else if (type == "cmd.config.extended_set") {
    completed = configExtendedSet(req);
  } else if (type == "cmd.log.set_level") {
    completed = logSetLevel(req);
  } else if (type == "cmd.system.reconnect") {
    completed = systemReconnect(req);
  } else if (type == "cmd.app.factory_reset") {
    completed = appFactoryReset(req);
  } else if (type == "cmd.thing.delete") {
    completed = thingDelete(req);
  } else if (type == "cmd.app.uninstall") {
    completed = appUninstall(req);
  }
  // "cmd.network.get_all_nodes", "cmd.thing.get_inclusion_report", "cmd.thing.inclusion" and
  // unknown types do nothing but the save below.
  if (completed) {
    saveFiles();
  }
}

quonkit::Address FromQuonRouter::adapterEventAddress() {
  quonkit::Address addr;
  addr.MsgType = "evt";
  addr.ResourceType = "ad";
  addr.ResourceName = kResourceName;
  addr.ResourceAddress = "1";
  return addr;
}

quonkit::Error FromQuonRouter::respondTo(const quonkit::QuonMessage& request,
                                         const quonkit::QuonMessage& reply) {
  const std::string& topic = request.ResponseToTopic;
  // A broker closes the whole connection of a client that publishes to a topic it cannot
  // take, so one bad "resp_to" would cut the adapter off the bus.
  if (!topic.empty() && !quonkit::utils::IsPublishTopic(topic)) {
    // Limits how much of a refused topic reaches the log: 200 bytes are cut to 80 and followed by
    // "...", while exactly 80 are shown whole.
    constexpr std::size_t kShown = 80;
    spdlog::error("Reply topic refused: " + utils::QuoteText(topic.substr(0, kShown)) +
                  (topic.size() > kShown ? "..." : ""));
    return quonkit::Error("reply topic refused");
  }
  return mqt.RespondToRequest(request, reply);
}

void FromQuonRouter::replyToRequest(const quonkit::QuonMessage& request,
                                    const quonkit::QuonMessage& reply) {
  // A missing topic, a refused one and a failed send all end here, so the reply is still published
  // as an adapter event. An error from that second attempt is dropped.
  if (quonkit::Error err = respondTo(request, reply); err) {
    quonkit::Address addr = adapterEventAddress();
    (void)mqt.Publish(addr, reply);
  }
}

void FromQuonRouter::announce(const quonkit::QuonMessage& msg) {
  quonkit::Address addr = adapterEventAddress();
  (void)mqt.Publish(addr, msg);
}

void FromQuonRouter::saveConfigs() {
  (void)model::SaveShared(configs);
}

void FromQuonRouter::saveStates() {
  (void)model::SaveShared(states);
}

void FromQuonRouter::saveFiles() {
  // A failed write of the configs does not keep the states from being written.
  saveConfigs();
  saveStates();
}

}  // namespace vexo::router
