/*
 * Converts between slash-separated bus topics and Address records. Parsing cuts the topic at each
 * slash and each component at its colon, then stores the value in the field its key selects.
 * Serialize goes the other way: ResourceType decides which components are written and in what
 * order. Order matters to the parser too, since an "ad" value belongs to the resource until a
 * service name has been read and to the service after that.
 */
#include "quonkit/address.h"

#include <vector>

#include <fmt/format.h>

namespace quonkit {
namespace {

// Splits at every separator, keeping empty parts: "" is one empty part, "a/" is "a" and "".
std::vector<std::string_view> SplitAll(std::string_view text, char sep) {
  // The parts are views into the caller's text and stay valid only as long as it does.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

Result<Address> NewAddressFromString(std::string_view topic) {
  Address addr;
  std::vector<std::string_view> comps = SplitAll(topic, '/');
  for (std::size_t i = 0; i < comps.size(); ++i) {
    std::vector<std::string_view> kv = SplitAll(comps[i], ':');
    // A first component without a colon is the global prefix: "home/pt:j1" gives GlobalPrefix
    // "home" and PayloadType "j1".
    if (i == 0 && kv.size() == 1) {
      addr.GlobalPrefix = std::string(comps[i]);
      continue;
    }
    if (kv.size() != 2) {
      return {Address{}, Error("Incorrectly formatted address")};
    }
    std::string_view key = kv[0];
    std::string value(kv[1]);
    // An unknown key is skipped without an error, and a repeated pt, mt, rt, rn or sv keeps the
    // last value.
    if (key == "pt") {
      addr.PayloadType = std::move(value);
    } else if (key == "mt") {
      addr.MsgType = std::move(value);
    } else if (key == "rt") {
      addr.ResourceType = std::move(value);
    } else if (key == "rn") {
      addr.ResourceName = std::move(value);
    } else if (key == "sv") {
      addr.ServiceName = std::move(value);
    } else if (key == "ad") {
      (addr.ServiceName.empty() ? addr.ResourceAddress : addr.ServiceAddress) = std::move(value);
    }
  }
  return {std::move(addr), Error()};
}

std::string Address::prepComp(std::string_view key, std::string_view value) {
  // An MQTT wildcard fills a whole topic level, so the key is left out.
  if (value == "+" || value == "#") {
    return std::string(value);
  }
  return fmt::format("{}:{}", key, value);
}

std::string Address::Serialize() {
  if (PayloadType.empty()) {
    PayloadType = "j1";
  }
  std::string topic;
  if (ResourceType == "ad" || ResourceType == "app" || ResourceType == "cloud") {
    topic = fmt::format("{}/{}/{}/{}/{}", prepComp("pt", PayloadType), prepComp("mt", MsgType),
                        prepComp("rt", ResourceType), prepComp("rn", ResourceName),
                        prepComp("ad", ResourceAddress));
  } else if (ResourceType == "dev") {
    // The service name has to stand between the two ad components: if it came last, the parser
    // would put both into ResourceAddress.
    topic = fmt::format("{}/{}/{}/{}/{}/{}/{}", prepComp("pt", PayloadType),
                        prepComp("mt", MsgType), prepComp("rt", ResourceType),
                        prepComp("rn", ResourceName), prepComp("ad", ResourceAddress),
                        prepComp("sv", ServiceName), prepComp("ad", ServiceAddress));
  } else if (ResourceType == "discovery") {
    topic = fmt::format("{}/{}/{}", prepComp("pt", PayloadType), prepComp("mt", MsgType),
                        prepComp("rt", ResourceType));
  }
  if (!GlobalPrefix.empty()) {
    return GlobalPrefix + "/" + topic;
  }
  return topic;
}

}  // namespace quonkit
