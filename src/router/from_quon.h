// The command router: the one consumer of the bus commands addressed to the adapter and to its
// speakers. One task of its own takes every inbound message in turn and carries it out: app and
// thing commands with service "vexo", speaker commands with service "media_player".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "handler/cmd_mute.h"
#include "handler/cmd_playback.h"
#include "handler/cmd_volume.h"
#include "model/configs.h"
#include "model/states.h"
#include "quonkit/address.h"
#include "quonkit/edgeapp/lifecycle.h"
#include "quonkit/message.h"
#include "quonkit/mqtt_transport.h"
#include "quonkit/sleeper.h"
#include "router/scanner.h"
#include "utils/guarded.h"
#include "vexo-api/client.h"
#include "vexo-api/records.h"

namespace vexo::router {

class FromQuonRouter {
 public:
  // Registers the router's queue "ch1" (capacity 5, no filter) with the transport. Every
  // reference must outlive the router. `sleeper` paces every wait of the speaker commands;
  // `scanner` runs the speaker scan of "cmd.system.sync".
  FromQuonRouter(quonkit::MqttTransport& mqt, quonkit::edgeapp::Lifecycle& appLifecycle,
                 utils::Guarded<model::Configs>& configs, utils::Guarded<model::States>& states,
                 quonkit::Sleeper& sleeper, Scanner& scanner);
  // Closes the queue and waits for the message in hand to finish. The transport then drops
  // what it still has for "ch1".
  ~FromQuonRouter();
  FromQuonRouter(const FromQuonRouter&) = delete;
  FromQuonRouter& operator=(const FromQuonRouter&) = delete;

  // Subscribes the adapter's device and adapter topics (failures ignored) and starts the task
  // that handles the queued messages one at a time. Call once; returns at once.
  void Start();

 private:
  void readLoop();
  void routeQuonMessage(const quonkit::Message& msg);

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

  // Adapter-level commands. Each returns false when it stopped early (no save afterwards).
  bool appGetManifest(const quonkit::QuonMessage& req);
  bool appGetState(const quonkit::QuonMessage& req);
  bool configGetExtendedReport(const quonkit::QuonMessage& req);
  bool configExtendedSet(const quonkit::QuonMessage& req);
  bool logSetLevel(const quonkit::QuonMessage& req);
  bool systemReconnect(const quonkit::QuonMessage& req);
  bool appFactoryReset(const quonkit::QuonMessage& req);
  bool appUninstall(const quonkit::QuonMessage& req);
  bool systemSync(const quonkit::QuonMessage& req);
  bool thingDelete(const quonkit::QuonMessage& req);
  void includeWantedPlayers();

  // Speaker commands.
  void routeMediaPlayer(const quonkit::QuonMessage& req, const std::string& deviceId);
  void playbackSet(const quonkit::QuonMessage& req, const std::string& deviceId);
  void standbySet(const quonkit::QuonMessage& req, const std::string& deviceId);
  void playbackGetReport(const quonkit::QuonMessage& req, const std::string& deviceId);
  void metadataGetReport(const quonkit::QuonMessage& req, const std::string& deviceId);
  void volumeSet(const quonkit::QuonMessage& req, const std::string& deviceId);
  void volumeGetReport(const quonkit::QuonMessage& req, const std::string& deviceId);
  void muteSet(const quonkit::QuonMessage& req, const std::string& deviceId);
  void muteGetReport(const quonkit::QuonMessage& req, const std::string& deviceId);
  void playbackModeSet(const quonkit::QuonMessage& req, const std::string& deviceId);
  void playbackModeGetReport(const quonkit::QuonMessage& req, const std::string& deviceId);

  // Speaker steps shared by those commands.
  std::string resolve(const std::string& deviceId);
  // Reads into the shared state record as well; `logged` adds the error's text to the client's
  // own line on failure.
  quonkit::Result<api::NowPlaying> readNowPlaying(const std::string& ip, bool logged);
  quonkit::Result<api::Volume> readVolume(const std::string& ip, bool logged);
  // Wakes a speaker in standby and waits until it plays from a source again.
  void wakeUpAndWait(const std::string& ip);
  void report(const quonkit::QuonMessage& req, const std::string& deviceId, std::string type,
              std::string valueType, quonkit::QuonValue value);
  void reportVolume(const quonkit::QuonMessage& req, const std::string& deviceId,
                    const api::Volume& volume);

  std::shared_ptr<quonkit::MessageCh> inboundMsgCh;
  quonkit::MqttTransport& mqt;
  std::string instanceId;
  quonkit::edgeapp::Lifecycle& appLifecycle;
  utils::Guarded<model::Configs>& configs;
  utils::Guarded<model::States>& states;
  quonkit::Sleeper& sleeper;
  Scanner& scanner;
  // Speaker reads of the commands decode every answer afresh, so a field an answer lacks is
  // empty rather than left over from another speaker.
  api::Client client;
  handler::Playback pb;
  handler::Volume vol;
  handler::Mute mute;
  std::jthread reader;
};

// A new router, registered with the transport but not started.
std::unique_ptr<FromQuonRouter> NewFromQuonRouter(quonkit::MqttTransport& mqt,
                                                  quonkit::edgeapp::Lifecycle& appLifecycle,
                                                  utils::Guarded<model::Configs>& configs,
                                                  utils::Guarded<model::States>& states,
                                                  quonkit::Sleeper& sleeper, Scanner& scanner);

}  // namespace vexo::router
