// Topic pattern matching with MQTT-style wildcards, for channel filters: "+" covers exactly one
// level (an empty one too), "#" covers zero or more remaining levels.
#pragma once

#include <string_view>

namespace quonkit::utils {

// True when `route` covers `topic`. Case-sensitive; "+" or "#" inside a longer level are
// ordinary characters, and nothing after a "#" level is looked at.
bool RouteIncludesTopic(std::string_view route, std::string_view topic);

}  // namespace quonkit::utils
