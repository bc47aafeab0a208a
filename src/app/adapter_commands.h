// The adapter's own commands (service "vexo"): manifest, states and configuration, a new
// configuration with the inclusion of the picked speakers, log level, reconnect, factory reset,
// uninstall, the speaker scan and the removal of a thing. They run on a thread of their own, one
// at a time in arrival order, so a scan never holds up a speaker's command. A scan browses on a
// thread of its own: while it runs, the commands that only read (states, manifest, configuration
// report) are answered at once; any other command waits for the scan's end and its reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "app/scanner.h"
#include "model/configs.h"
#include "model/states.h"
#include "quonkit/address.h"
#include "quonkit/channel.h"
#include "quonkit/edgeapp/lifecycle.h"
#include "quonkit/message.h"
#include "quonkit/mqtt_transport.h"
#include "utils/guarded.h"

namespace vexo::app {

class AdapterCommands {
 public:
  // Every reference must outlive the object. `scanner` runs the speaker scan of
  // "cmd.system.sync".
  AdapterCommands(quonkit::MqttTransport& mqt, quonkit::edgeapp::Lifecycle& appLifecycle,
                  utils::Guarded<model::Configs>& configs, utils::Guarded<model::States>& states,
                  Scanner& scanner, std::size_t queueCapacity = 32);
  // Drops what is still queued and waits for the command in hand and a scan in progress.
  ~AdapterCommands();
  AdapterCommands(const AdapterCommands&) = delete;
  AdapterCommands& operator=(const AdapterCommands&) = delete;

  // Starts the thread that runs the queued commands. Call once.
  void Start();
  // Queues a command; false, with an error line, when the queue is full. Never blocks.
  bool Submit(const quonkit::Message& msg);

 private:
  void Run();
  // Runs one command, then saves both files unless it stopped early.
  void Handle(const quonkit::QuonMessage& req);
  // Waits for the end (and reply) of a scan still running.
  void waitForScan();

  // Replies and announcements.
  static quonkit::Address adapterEventAddress();
  void replyToRequest(const quonkit::QuonMessage& request, const quonkit::QuonMessage& reply);
  // Publishes `reply` on the request's "resp_to" topic; an error when there is none or the
  // broker would not take it (logged here).
  [[nodiscard]] quonkit::Error respondTo(const quonkit::QuonMessage& request,
                                         const quonkit::QuonMessage& reply);
  void announce(const quonkit::QuonMessage& msg);
  // Both files, each from a copy taken under its lock; write errors are ignored.
  void saveConfigs();
  void saveStates();
  void saveFiles();

  // Each returns false when it stopped early (no save afterwards).
  bool appGetManifest(const quonkit::QuonMessage& req);
  bool appGetState(const quonkit::QuonMessage& req);
  bool configGetExtendedReport(const quonkit::QuonMessage& req);
  bool configExtendedSet(const quonkit::QuonMessage& req);
  bool logSetLevel(const quonkit::QuonMessage& req);
  bool systemReconnect(const quonkit::QuonMessage& req);
  bool appFactoryReset(const quonkit::QuonMessage& req);
  bool appUninstall(const quonkit::QuonMessage& req);
  // Starts the scan on its thread, which replies and saves when it is over; a scan cut short by
  // the service's stop does neither.
  bool systemSync(const quonkit::QuonMessage& req);
  void scanAndAnswer(const quonkit::QuonMessage& req, std::chrono::seconds scanTime);
  bool thingDelete(const quonkit::QuonMessage& req);
  void includeWantedPlayers();

  quonkit::MqttTransport& mqt;
  quonkit::edgeapp::Lifecycle& appLifecycle;
  utils::Guarded<model::Configs>& configs;
  utils::Guarded<model::States>& states;
  Scanner& scanner;
  quonkit::Channel<quonkit::Message> queue;
  // The scan of "cmd.system.sync"; started and joined by the runner only (and by the destructor
  // once the runner has ended).
  std::jthread scan;
  std::jthread runner;
};

}  // namespace vexo::app
