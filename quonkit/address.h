// Topics of the bus as records: pt:j1/mt:cmd/rt:dev/rn:vexo/ad:1/sv:media_player/ad:ID splits
// into its named components. NewAddressFromString parses a topic, Serialize writes one.
#pragma once

#include <string>
#include <string_view>

#include "quonkit/error.h"

namespace quonkit {

struct Address {
  std::string GlobalPrefix;
  std::string PayloadType;
  std::string MsgType;
  std::string ResourceType;
  std::string ResourceName;
  std::string ResourceAddress;
  std::string ServiceName;
  std::string ServiceAddress;

  // The topic text. An empty PayloadType is set to "j1" first (hence not const). Resource
  // types other than "ad", "app", "cloud", "dev" and "discovery" give the empty topic (after
  // the global prefix and "/" when there is one).
  std::string Serialize();

  // One topic component: "key:value", or the value alone when it is a wildcard "+" or "#".
  static std::string prepComp(std::string_view key, std::string_view value);

  friend bool operator==(const Address&, const Address&) = default;
};

// Fails with "Incorrectly formatted address" (and an empty address) when a component other
// than the first has no ":" (wildcards and empty components included) or has more than one.
[[nodiscard]] Result<Address> NewAddressFromString(std::string_view topic);

}  // namespace quonkit
