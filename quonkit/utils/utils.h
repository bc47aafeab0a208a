// Topic pattern matching with MQTT-style wildcards, for channel filters: "+" covers exactly one
// level (an empty one too), "#" covers zero or more remaining levels. And the check of a topic
// that came from outside before anything is published to it.
#pragma once

#include <string_view>

namespace quonkit::utils {

// True when `route` covers `topic`. Case-sensitive; "+" or "#" inside a longer level are
// ordinary characters, and nothing after a "#" level is looked at.
bool RouteIncludesTopic(std::string_view route, std::string_view topic);

// True when the broker takes `topic` for a publish: 1 to 65535 bytes of valid UTF-8 without
// control characters or noncharacters, no "+" or "#", at most 200 levels. A broker closes the
// connection of a client that publishes to anything else.
[[nodiscard]] bool IsPublishTopic(std::string_view topic);

}  // namespace quonkit::utils
