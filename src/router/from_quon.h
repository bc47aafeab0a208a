// The command router: the one consumer of the bus commands addressed to the adapter and to its
// speakers. Its thread takes every inbound message in turn and hands it on at once: commands
// with service "vexo" to the adapter's commands, those with service "media_player" to the worker
// of the speaker they name. It never waits for a speaker or a scan.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "app/adapter_commands.h"
#include "quonkit/mqtt_transport.h"
#include "speaker/speakers.h"

namespace vexo::router {

class FromQuonRouter {
 public:
  // Registers the router's queue "ch1" (capacity 5, no filter) with the transport. Every
  // reference must outlive the router.
  FromQuonRouter(quonkit::MqttTransport& mqt, app::AdapterCommands& app,
                 speaker::Speakers& speakers);
  // Closes the queue and joins. The transport then drops what it still has for "ch1".
  ~FromQuonRouter();
  FromQuonRouter(const FromQuonRouter&) = delete;
  FromQuonRouter& operator=(const FromQuonRouter&) = delete;

  // Subscribes the adapter's device and adapter topics (failures ignored) and starts the thread
  // that hands on the queued messages. Call once; returns at once.
  void Start();

 private:
  void readLoop();
  void routeQuonMessage(const quonkit::Message& msg);

  std::shared_ptr<quonkit::MessageCh> inboundMsgCh;
  quonkit::MqttTransport& mqt;
  app::AdapterCommands& app;
  speaker::Speakers& speakers;
  std::jthread reader;
};

// A new router, registered with the transport but not started.
std::unique_ptr<FromQuonRouter> NewFromQuonRouter(quonkit::MqttTransport& mqt,
                                                  app::AdapterCommands& app,
                                                  speaker::Speakers& speakers);

}  // namespace vexo::router
