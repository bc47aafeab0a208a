/*
 * Resolves a device id to an address by scanning the player list in order.
 */
#include "speaker/find_ip_from_id.h"

namespace vexo::handler {

quonkit::Result<std::string> GetIPFromID(const std::string& deviceID,
                                         const std::vector<api::Player>& players) {
  for (const api::Player& player : players) {
    if (player.DeviceID != deviceID) {
      continue;
    }
    // Tested before front(), which is undefined on an empty container; the error ends the search
    // at this player.
    if (player.NetworkInfo.empty()) {
      return {{}, quonkit::Error("Device with given deviceID has no network address")};
    }
    return {player.NetworkInfo.front().IpAddress, {}};
  }
  return {{}, quonkit::Error("Could not find device with given deviceID")};
}

}  // namespace vexo::handler
