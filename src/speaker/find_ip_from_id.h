// Finds the address at which the program reaches a speaker, from the speaker's device id and
// the speaker list of the last discovery.
#pragma once

#include <string>
#include <vector>

#include "quonkit/error.h"
#include "speaker/records.h"

namespace vexo::handler {

// The IpAddress of the first NetworkInfo entry of the first player whose DeviceID equals
// `deviceID`; later players with the same id are not looked at. Errors (with an empty address):
// "Could not find device with given deviceID" when no player matches, and a "no network
// address" error when the matching player has no NetworkInfo entry. Logs nothing.
[[nodiscard]] quonkit::Result<std::string> GetIPFromID(const std::string& deviceID,
                                                       const std::vector<api::Player>& players);

}  // namespace vexo::handler
