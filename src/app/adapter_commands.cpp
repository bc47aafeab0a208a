#include "app/adapter_commands.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "model/save_shared.h"

namespace vexo::app {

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
  queue.Close();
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
    if (queue.Closed()) {
      return;
    }
    Handle(*msg->Payload);
  }
}

void AdapterCommands::Handle(const quonkit::QuonMessage& req) {
  const std::string& type = req.Type;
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

void AdapterCommands::replyToRequest(const quonkit::QuonMessage& request,
                                     const quonkit::QuonMessage& reply) {
  if (quonkit::Error err = mqt.RespondToRequest(request, reply); err) {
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
