/*
 * Checks the lookup of a speaker's address by device ID in a list of players. The first player
 * with an equal ID decides, and its first address is the result.
 */
#include "speaker/find_ip_from_id.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexo::handler {
namespace {

// Fills in just the ID and the addresses; the other fields keep their defaults.
api::Player Speaker(std::string id, std::vector<std::string> ips) {
  api::Player p;
  p.DeviceID = std::move(id);
  for (std::string& ip : ips) {
    api::NetworkInfo& n = p.NetworkInfo.emplace_back();
    n.IpAddress = std::move(ip);
  }
  return p;
}

TEST(GetIPFromID, TakesTheFirstAddressOfTheFirstMatchingSpeaker) {
  const std::vector<api::Player> players = {
      Speaker("A", {"10.0.0.1"}), Speaker("B", {"10.0.0.2", "10.0.0.3"}),
      Speaker("B", {"10.0.0.4"}), Speaker("C", {}),
      Speaker("C", {"10.0.0.5"}), Speaker("", {"10.0.0.6"}),
  };
  struct Case {
    int line;
    std::string id;
    std::string ip;
    std::string error;  // empty: none
  };
  const Case cases[] = {
      {__LINE__, "A", "10.0.0.1", ""},
      {__LINE__, "B", "10.0.0.2", ""},
      {__LINE__, "", "10.0.0.6", ""},
      {__LINE__, "C", "", "Device with given deviceID has no network address"},
      {__LINE__, "a", "", "Could not find device with given deviceID"},
      {__LINE__, "A ", "", "Could not find device with given deviceID"},
      {__LINE__, "D", "", "Could not find device with given deviceID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [ip, err] = GetIPFromID(c.id, players);
    EXPECT_EQ(ip, c.ip);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty());
  }
}

TEST(GetIPFromID, EmptyListFindsNothing) {
  auto [ip, err] = GetIPFromID("A", {});
  EXPECT_EQ(ip, "");
  EXPECT_EQ(err.Text(), "Could not find device with given deviceID");
}

}  // namespace
}  // namespace vexo::handler
