// Saves of one shared record from several threads at once (the router, the polling loop and the
// discovery collectors all save): the file must always end up with the newest copy.
#include "model/save_shared.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/configs.h"
#include "tests/model/work_folder.h"
#include "utils/guarded.h"

namespace vexo::model {
namespace {

using vexo::testing::ReadText;
using vexo::testing::WorkDir;
using vexo::testing::WriteText;

int ScanSecOnDisk(const std::string& path) {
  nlohmann::json file = nlohmann::json::parse(ReadText(path), nullptr, false);
  return file.is_object() ? std::stoi(file.value("scan_sec", "-1")) : -1;
}

// Each save follows a change, so once a save has returned the file holds that change or a
// newer one; an older copy renamed over a newer one breaks this at once.
TEST(SaveShared, NeverLetsAnOlderCopyLandAfterANewerOne) {
  constexpr int kThreads = 8;
  constexpr int kSavesEach = 40;
  WorkDir w;
  WriteText(w.dir / "data/config.json", R"({"scan_sec":"0"})");
  auto [configs, err] = NewConfigs(w.dir.Path());
  ASSERT_FALSE(err);
  ASSERT_FALSE(configs.LoadFromFile());
  utils::Guarded<Configs> shared(configs);
  const std::string path = configs.Path();

  std::vector<int> stale(kThreads, 0);
  {
    std::vector<std::jthread> savers;
    for (int t = 0; t < kThreads; ++t) {
      savers.emplace_back([&, t] {
        for (int i = 0; i < kSavesEach; ++i) {
          int mine = shared.With([](Configs& c) {
            int next = std::stoi(c.ScanSec) + 1;
            c.ScanSec = std::to_string(next);
            return next;
          });
          if (SaveShared(shared)) {
            ++stale[t];
            continue;
          }
          if (ScanSecOnDisk(path) < mine) {
            ++stale[t];
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(stale[t], 0) << "thread " << t;
  }
  EXPECT_EQ(ScanSecOnDisk(path), kThreads * kSavesEach);
  Configs live = shared.Snapshot();
  Configs onDisk = live;
  ASSERT_FALSE(onDisk.LoadFromFile());
  EXPECT_EQ(onDisk, live);
}

}  // namespace
}  // namespace vexo::model
