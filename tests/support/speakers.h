// Simulated speakers for in-process tests: each listens on port 8090 (as the adapter always uses
// it) of a loopback address of its own, and a speaker-list record that points at it.
#pragma once

#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "speaker/records.h"
#include "tools/speaker-sim/speaker_sim.h"

namespace testsupport {

// With `push`, the speaker also serves its push channel on port 8080 of the same address.
inline std::unique_ptr<vexo::tools::SpeakerSim> StartSpeaker(const std::string& deviceId,
                                                             const std::string& name = "Kitchen",
                                                             bool push = false) {
  static std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::uniform_int_distribution<int> octet(1, 254);
    vexo::tools::SpeakerSimOptions opts;
    opts.address = "127." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." +
                   std::to_string(octet(rng));
    opts.port = 8090;
    opts.deviceId = deviceId;
    opts.name = name;
    opts.push = push;
    opts.pushPort = 8080;
    auto sim = std::make_unique<vexo::tools::SpeakerSim>(opts);
    if (!sim->Start()) {
      return sim;
    }
  }
  ADD_FAILURE() << "no loopback address free for a speaker on port 8090";
  return nullptr;
}

inline vexo::api::Player PlayerRecord(const std::string& deviceId, const std::string& name,
                                      const std::string& ip) {
  vexo::api::Player p;
  p.XMLName = "info";
  p.DeviceID = deviceId;
  p.Name = name;
  vexo::api::NetworkInfo net;
  net.Type = "SCM";
  net.IpAddress = ip;
  p.NetworkInfo.push_back(net);
  return p;
}

}  // namespace testsupport
