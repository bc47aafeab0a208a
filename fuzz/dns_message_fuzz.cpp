// libFuzzer target: any packet read as a DNS message, as the browser reads what arrives on port
// 5353. Checks that parsing never fails hard, that every question name it returns encodes again
// and reads back the same, and that the browse bookkeeping takes whatever parses.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "discovery/mdns/browse_state.h"
#include "discovery/mdns/dns_message.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vexo::mdns::BrowseState;
  const std::vector<std::uint8_t> packet(data, data + size);
  auto [msg, err] = vexo::mdns::ParseMessage(packet);
  if (err) {
    return 0;
  }
  for (const auto& q : msg.questions) {
    auto [query, buildErr] = vexo::mdns::BuildQuery({q});
    Check(!buildErr);
    auto [back, parseErr] = vexo::mdns::ParseMessage(query);
    Check(!parseErr && back.questions.size() == 1 && back.questions[0].name == q.name &&
          back.questions[0].type == q.type);
  }
  // Responses only reach the bookkeeping when the flags say so.
  msg.flags |= 0x8000;
  const auto t0 = BrowseState::Clock::time_point{} + std::chrono::hours(1);
  BrowseState state("_soundtouch._tcp", "local");
  state.Add(msg, t0);
  state.DueQuestions(t0);
  state.TakeReady(t0 + std::chrono::seconds(2));
  state.NextWakeup();
  return 0;
}
