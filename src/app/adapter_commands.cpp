/*
 * Queues incoming commands and runs them one by one on a runner thread. Submit fills the bounded
 * queue; Run empties it, first waiting for a scan in progress unless the command only reads, and
 * Handle picks the method by type and then saves both files. A sync command returns while its scan
 * goes on in a second thread, which replies and saves by itself. Replies pass through respondTo,
 * which checks the topic the requester supplied.
 */
#include "app/adapter_commands.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "model/save_shared.h"
#include "quonkit/utils/utils.h"
#include "utils/quote.h"

namespace vexo::app {
namespace {

// The commands that only read, and so may be answered while a scan runs.
bool OnlyReads(const std::string& type) {
  // A command that changes something must stay off this list, or it would run while the scan is
  // replacing the speaker list.
  return type == "cmd.app.get_state" || type == "cmd.app.get_manifest" ||
         type == "cmd.config.get_extended_report";
}

}  // namespace

AdapterCommands::AdapterCommands(quonkit::MqttTransport& mqt_,
                                 quonkit::edgeapp::Lifecycle& appLifecycle_,
                                 utils::Guarded<model::Configs>& configs_,
                                 utils::Guarded<model::States>& states_, Scanner& scanner_,
                                 std::size_t queueCapacity)
    : mqt(mqt_),
      appLifecycle(appLifecycle_),
      configs(configs_),
      states(states_),
      scanner(scanner_),
      queue(queueCapacity) {}

AdapterCommands::~AdapterCommands() {
  // The order matters: closing the queue lets Run end, and once the runner is joined nothing can
  // assign a new scan while the last wait joins it.
  queue.Close();
  if (runner.joinable()) {
    runner.join();
  }
  waitForScan();
}

void AdapterCommands::Start() {
  runner = std::jthread([this] { Run(); });
}

bool AdapterCommands::Submit(const quonkit::Message& msg) {
  if (queue.TrySend(msg)) {
    return true;
  }
  spdlog::error("Adapter is busy: {} dropped", msg.Payload ? msg.Payload->Type : std::string());
  return false;
}

void AdapterCommands::Run() {
  while (auto msg = queue.Receive()) {
    // Receive can still hand out messages queued before the close; this check drops them.
    if (queue.Closed()) {
      return;
    }
    // Only a read may overtake a scan: anything else is answered after it, in arrival order.
    if (!OnlyReads(msg->Payload->Type)) {
      waitForScan();
    }
    Handle(*msg->Payload);
  }
}

void AdapterCommands::waitForScan() {
  // A finished scan stays joinable until it is joined here, so the join then returns at once.
  if (scan.joinable()) {
    scan.join();
  }
}

void AdapterCommands::Handle(const quonkit::QuonMessage& req) {
  const std::string& type = req.Type;
  // False skips the save: systemSync returns it because the scan thread saves at its end,
  // thingDelete when the payload is not a string map.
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

quonkit::Address AdapterCommands::adapterEventAddress() {
  quonkit::Address addr;
  addr.MsgType = "evt";
  addr.ResourceType = "ad";
  addr.ResourceName = "vexo";
  addr.ResourceAddress = "1";
  return addr;
}

quonkit::Error AdapterCommands::respondTo(const quonkit::QuonMessage& request,
                                          const quonkit::QuonMessage& reply) {
  const std::string& topic = request.ResponseToTopic;
  // A broker closes the whole connection of a client that publishes to a topic it cannot
  // take, so one bad "resp_to" would cut the adapter off the bus.
  if (!topic.empty() && !quonkit::utils::IsPublishTopic(topic)) {
    constexpr std::size_t kShown = 80;
    // An 81-byte topic is shown as its first 80 bytes and "...". The text is joined beforehand, so
    // braces in the topic are not read as format fields.
    spdlog::error("Reply topic refused: " + utils::QuoteText(topic.substr(0, kShown)) +
                  (topic.size() > kShown ? "..." : ""));
    return quonkit::Error("reply topic refused");
  }
  return mqt.RespondToRequest(request, reply);
}

void AdapterCommands::replyToRequest(const quonkit::QuonMessage& request,
                                     const quonkit::QuonMessage& reply) {
  // On an error, such as a missing reply topic, the answer still goes out on the adapter's event
  // address; scanAndAnswer calls respondTo directly to avoid that.
  if (quonkit::Error err = respondTo(request, reply); err) {
    quonkit::Address addr = adapterEventAddress();
    (void)mqt.Publish(addr, reply);
  }
}

void AdapterCommands::announce(const quonkit::QuonMessage& msg) {
  quonkit::Address addr = adapterEventAddress();
  (void)mqt.Publish(addr, msg);
}

void AdapterCommands::saveConfigs() {
  (void)model::SaveShared(configs);
}

void AdapterCommands::saveStates() {
  (void)model::SaveShared(states);
}

void AdapterCommands::saveFiles() {
  saveConfigs();
  saveStates();
}

}  // namespace vexo::app
