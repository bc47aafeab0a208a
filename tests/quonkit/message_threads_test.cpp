/*
 * Checks that concurrent NewMessage calls give no UID twice, by collecting the UIDs of four
 * threads in one set.
 */
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quonkit/message.h"

namespace quonkit {
namespace {

TEST(NewMessage, GivesDistinctUidsWhenCalledFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  // Each thread appends to its own inner list, so no lock is needed. The jthread destructors join
  // at the end of the inner scope, before the lists are read.
  std::vector<std::vector<std::string>> uids(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&uids, t] {
        for (int i = 0; i < kPerThread; ++i) {
          uids[t].push_back(NewMessage("evt.x.report", "s", "int", std::int64_t{i}, std::nullopt,
                                       std::nullopt, nullptr)
                                .UID);
        }
      });
    }
  }
  // A repeated UID collapses in the set, so one duplicate among the 4 * 250 = 1000 gives 999.
  std::set<std::string> all;
  for (const auto& list : uids) {
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace quonkit
