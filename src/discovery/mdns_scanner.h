// The scan behind "cmd.system.sync": an mDNS browse of the given time with a fresh speaker
// client, whose collector appends what it finds to the shared speaker list.
#pragma once

#include <chrono>
#include <stop_token>

#include "discovery/collector.h"
#include "model/states.h"
#include "router/scanner.h"
#include "speaker/client.h"
#include "utils/guarded.h"

namespace vexo::service {

class MdnsScanner final : public router::Scanner {
 public:
  // `stop` cuts a scan short when the process is stopping.
  MdnsScanner(utils::Guarded<model::States>& states, std::stop_token stop)
      : states_(states), stop_(std::move(stop)) {}

  void Scan(std::chrono::seconds scanTime) override {
    // Each scan reads with a client of its own, whose list of descriptions lives for one scan.
    api::Client client;
    Discover(states_, client, std::max(scanTime, std::chrono::seconds(0)), stop_);
  }

 private:
  utils::Guarded<model::States>& states_;
  std::stop_token stop_;
};

}  // namespace vexo::service
