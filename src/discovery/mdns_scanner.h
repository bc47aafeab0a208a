// The scan behind "cmd.system.sync": an mDNS browse of the given time with a fresh speaker
// client, whose collector appends what it finds to the shared speaker list. Every speaker found
// gets its worker at once; when the scan ends, the workers of speakers it did not find end. A
// scan cut short by the service's stop leaves the list as it was and ends no worker.
#pragma once

#include <algorithm>
#include <chrono>
#include <stop_token>

#include "app/scanner.h"
#include "discovery/collector.h"
#include "discovery/finder.h"
#include "model/states.h"
#include "speaker/client.h"
#include "speaker/speakers.h"
#include "utils/guarded.h"

namespace vexo::discovery {

class MdnsScanner final : public app::Scanner {
 public:
  // `stop` cuts a scan short when the process is stopping. `finder` (optional) browses for
  // lost speakers; it holds off while a scan browses.
  MdnsScanner(utils::Guarded<model::States>& states, speaker::Speakers& speakers,
              std::stop_token stop, Finder* finder = nullptr)
      : states_(states), speakers_(speakers), stop_(std::move(stop)), finder_(finder) {}

  app::ScanEnd Scan(std::chrono::seconds scanTime) override {
    Finder::Pause oneBrowseAtATime(finder_);
    // Each scan reads with a client of its own, whose list of descriptions lives for one scan.
    // A stop ends a read in progress at once.
    api::Client client(api::Client::Records::kKeep, api::HttpOptions{.stop = stop_});
    switch (Discover(states_, client, std::max(scanTime, std::chrono::seconds(0)), stop_,
                     [this] { Reconcile(false); })) {
      case Discovery::kBrowsed:
        Reconcile(true);
        return app::ScanEnd::kOver;
      case Discovery::kNotBrowsed:
        return app::ScanEnd::kOver;  // the list and the workers stay as they were
      case Discovery::kStopped:
        return app::ScanEnd::kStopped;  // the workers end with the service
    }
    return app::ScanEnd::kOver;
  }

 private:
  void Reconcile(bool endUnlisted) { speakers_.Reconcile(states_.Snapshot().Player, endUnlisted); }

  utils::Guarded<model::States>& states_;
  speaker::Speakers& speakers_;
  std::stop_token stop_;
  Finder* finder_;
};

}  // namespace vexo::discovery
