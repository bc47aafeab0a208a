// How the speaker side reaches the bus: one function that publishes an envelope to an address.
// The service passes the MQTT transport's Publish; tests capture what would go out.
#pragma once

#include <functional>

#include "quonkit/address.h"
#include "quonkit/message.h"

namespace vexo::speaker {

// Must be safe to call from any thread; its outcome is not looked at.
using Publish = std::function<void(quonkit::Address& to, const quonkit::QuonMessage& msg)>;

}  // namespace vexo::speaker
