// What the transport hands its readers: one inbound message (topic, parsed address, parsed
// envelope), the channel that carries it, and the filter a channel may be registered with.
#pragma once

#include <memory>
#include <string>

#include "quonkit/address.h"
#include "quonkit/channel.h"
#include "quonkit/message.h"

namespace quonkit {

// What a channel receives. Every channel gets a Message of its own; the address and the
// envelope are shared between them and only read.
struct Message {
  // The inbound topic exactly as received.
  std::string Topic;
  std::shared_ptr<const Address> Addr;
  std::shared_ptr<const QuonMessage> Payload;
};

// Channels are created (with the capacity they want) by their readers and shared with the
// transport.
using MessageCh = Channel<Message>;

// Accepts a message when Topic (a route pattern) covers its topic, Service equals its Service
// and Interface equals its Type; "*" as the whole text matches anything.
struct QuonFilter {
  std::string Topic;
  std::string Service;
  std::string Interface;
};

}  // namespace quonkit
