// A speaker worker under test, wired as the service wires it but without a broker: its replies
// and reports are captured as the hub would receive them, its waits are recorded and skipped,
// and it serves a simulated speaker on port 8090 of a loopback address of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quonkit/message.h"
#include "speaker/locator.h"
#include "speaker/records.h"
#include "speaker/session.h"
#include "speaker/worker.h"
#include "tests/support/bus_capture.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_sleeper.h"
#include "tests/support/speakers.h"
#include "tools/speaker-sim/speaker_sim.h"
#include "utils/guarded.h"

namespace vexo::speaker::testing {

inline std::string DeviceEvtTopic(const std::string& id) {
  return "pt:j1/mt:evt/rt:dev/rn:vexo/ad:1/sv:media_player/ad:" + id;
}

inline std::vector<std::string> KeyBodies(const tools::SpeakerSim& sim) {
  std::vector<std::string> out;
  for (const tools::SimRequest& r : sim.Requests()) {
    if (r.method == "POST" && r.path == "/key") {
      out.push_back(r.body);
    }
  }
  return out;
}

// Records what the worker tells it; `searching` is what Lost answers.
class FakeLocator final : public Locator {
 public:
  bool Lost(const std::string& deviceId, const std::string& lastIp,
            const std::string& answeredBy) override {
    std::lock_guard lock(mu_);
    calls_.push_back("lost " + deviceId + " " + lastIp +
                     (answeredBy.empty() ? "" : " as " + answeredBy));
    changed_.notify_all();
    return searching_;
  }
  void Answering(const std::string& deviceId) override {
    std::lock_guard lock(mu_);
    calls_.push_back("answering " + deviceId);
    changed_.notify_all();
  }

  void SetSearching(bool searching) {
    std::lock_guard lock(mu_);
    searching_ = searching;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until `n` calls were made; false after 10 s.
  bool WaitForCalls(std::size_t n) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
  bool searching_ = true;
};

inline std::string Press(const std::string& key) {
  return "<key state=\"press\" sender=\"Gabbo\">" + key + "</key>";
}
inline std::string Release(const std::string& key) {
  return "<key state=\"release\" sender=\"Gabbo\">" + key + "</key>";
}

class WorkerTest : public ::testing::Test {
 protected:
  static constexpr char kId[] = "A81B6A536A98";

  void SetUp() override {
    sim_ = testsupport::StartSpeaker(kId);
    ASSERT_NE(sim_, nullptr);
    worker_ = MakeWorker(kId, sim_->Address());
  }

  void TearDown() override {
    worker_.reset();
    if (HasFailure()) {
      std::cerr << log_.Dump();
    }
  }

  std::unique_ptr<Worker> MakeWorker(const std::string& id, const std::string& ip,
                                     WorkerOptions options = {}) {
    return std::make_unique<Worker>(id, ip, deps_, options);
  }

  // Queues a command as the hub writes it; returns its uid.
  std::string Send(const std::string& type, const std::string& valT, const std::string& val,
                   Worker* worker = nullptr) {
    std::string uid = "uid-" + std::to_string(++counter_);
    auto msg = std::make_shared<quonkit::QuonMessage>(
        quonkit::NewMessageFromBytes(testsupport::Envelope(type, "media_player", valT, val, uid))
            .value);
    (worker ? *worker : *worker_).Submit(std::move(msg));
    return uid;
  }

  // A command that is always answered, sent after the commands under test: its reply arrives
  // only after they have all been handled. It reads /volume, or /now_playing when that is the
  // one a test breaks.
  void Settle(Worker* worker = nullptr, bool readNowPlaying = false) {
    const char* type = readNowPlaying ? "cmd.playback.get_report" : "cmd.mute.get_report";
    const char* reply = readNowPlaying ? "evt.playback.report" : "evt.mute.report";
    std::string uid = Send(type, "null", "", worker);
    ASSERT_TRUE(published_.WaitForReply(uid, reply)) << "worker stopped answering";
  }

  testsupport::LogCapture log_;
  testsupport::RecordingSleeper sleeper_;
  testsupport::BusCapture published_;
  utils::Guarded<api::NowPlaying> keptNowPlaying_;
  utils::Guarded<api::Volume> keptVolume_;
  SessionDeps deps_{
      .sleeper = sleeper_,
      .publish =
          [this](quonkit::Address& to, const quonkit::QuonMessage& msg) {
            published_.Add(to.Serialize(), msg.SerializeToJson().value);
          },
      .keepNowPlaying =
          [this](const api::NowPlaying& np) {
            keptNowPlaying_.With([&](api::NowPlaying& kept) { kept = np; });
          },
      .keepVolume =
          [this](const api::Volume& v) { keptVolume_.With([&](api::Volume& kept) { kept = v; }); },
  };
  std::unique_ptr<tools::SpeakerSim> sim_;
  std::unique_ptr<Worker> worker_;
  int counter_ = 0;
};

}  // namespace vexo::speaker::testing
