#include "router/from_quon.h"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quonkit/channel.h"
#include "speaker/media_commands.h"

namespace vexo::router {
namespace {

constexpr std::size_t kQueueCapacity = 5;
constexpr char kChannelName[] = "ch1";
constexpr char kResourceName[] = "vexo";

// The speaker's device id from its topic's service address; the hub may append "_0".
std::string DeviceIdFromAddress(const quonkit::Address& addr) {
  std::string id = addr.ServiceAddress;
  if (auto pos = id.find("_0"); pos != std::string::npos) {
    id.erase(pos, 2);
  }
  return id;
}

}  // namespace

FromQuonRouter::FromQuonRouter(quonkit::MqttTransport& mqt_, app::AdapterCommands& app_,
                               speaker::Speakers& speakers_)
    : inboundMsgCh(std::make_shared<quonkit::Channel<quonkit::Message>>(kQueueCapacity)),
      mqt(mqt_),
      app(app_),
      speakers(speakers_) {
  mqt.RegisterChannel(kChannelName, inboundMsgCh);
}

FromQuonRouter::~FromQuonRouter() {
  inboundMsgCh->Close();
  if (reader.joinable()) {
    reader.join();
  }
}

std::unique_ptr<FromQuonRouter> NewFromQuonRouter(quonkit::MqttTransport& mqt,
                                                  app::AdapterCommands& app,
                                                  speaker::Speakers& speakers) {
  return std::make_unique<FromQuonRouter>(mqt, app, speakers);
}

void FromQuonRouter::Start() {
  (void)mqt.Subscribe(fmt::format("pt:j1/+/rt:dev/rn:{}/ad:1/#", kResourceName));
  (void)mqt.Subscribe(fmt::format("pt:j1/+/rt:ad/rn:{}/ad:1", kResourceName));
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
  if (req.Service == "vexo") {
    (void)app.Submit(msg);
    return;
  }
  if (req.Service != "media_player" || !speaker::IsMediaCommand(req.Type)) {
    return;
  }
  std::string deviceId = msg.Addr ? DeviceIdFromAddress(*msg.Addr) : std::string();
  if (speakers.Dispatch(deviceId, msg.Payload) == speaker::Speakers::Dispatched::kUnknownSpeaker) {
    // Nothing is reported for a speaker the adapter does not know: a made-up empty state
    // would mislead the hub.
    spdlog::error("Could not find device with given deviceID {}", deviceId);
  }
}

}  // namespace vexo::router
