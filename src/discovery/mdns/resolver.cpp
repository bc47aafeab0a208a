/*
 * Runs one mDNS browse at a time on a background thread. Browse() checks the query, claims the
 * resolver and starts a loop that hands over finished entries, sends the questions now due and
 * then waits for packets, whose answers feed the next round. The loop ends at the deadline, on a
 * stop or wake-up, or once the channel takes no more, and closes the channel on its way out.
 */
#include "discovery/mdns/resolver.h"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "discovery/mdns/browse_state.h"
#include "discovery/mdns/dns_message.h"
#include "discovery/mdns/internal/multicast_sockets.h"

namespace vexo::mdns {
namespace {

constexpr std::chrono::milliseconds kMaxWait = std::chrono::minutes(1);

// Only the view shrinks, so the text must outlive it; inner dots stay, and a text of dots alone
// comes out empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
  }
  while (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

quonkit::Result<std::unique_ptr<Resolver>> Resolver::Create(ResolverOptions options) {
  auto [sockets, err] = internal::MulticastSockets::Open(options, internal::Bind::kWildcard);
  if (err) {
    return {nullptr, err};
  }
  return {std::unique_ptr<Resolver>(new Resolver(std::move(sockets))), {}};
}

Resolver::Resolver(std::unique_ptr<internal::MulticastSockets> sockets)
    : sockets_(std::move(sockets)) {}

Resolver::~Resolver() {
  // The stop request and the wake-up end a wait for packets, and closing the channel releases a
  // browse blocked in Send(). Joining before these could wait until the deadline, or for a reader
  // that never comes.
  browse_.request_stop();
  sockets_->Wake();
  if (entries_) {
    entries_->Close();
  }
  if (browse_.joinable()) {
    browse_.join();
  }
}

std::vector<std::string> Resolver::Joined() const {
  return sockets_->Labels();
}

quonkit::Error Resolver::Browse(std::chrono::steady_clock::time_point deadline,
                                std::string_view service, std::string_view domain,
                                std::shared_ptr<EntryChannel> entries) {
  if (!entries) {
    return quonkit::Error("browse needs an entry channel");
  }
  auto state = std::make_unique<BrowseState>(std::string(Trim(service)), std::string(Trim(domain)));
  // Built here only for its error, and before browsing_ is claimed, so a bad name leaves nothing
  // to undo.
  if (auto err = BuildQuery({{state->ServiceName(), kTypePTR}}).err) {
    return err;
  }
  if (browsing_.exchange(true)) {
    return quonkit::Error("a browse of this resolver is still running");
  }
  // browsing_ is cleared shortly before the old thread ends, so that thread may still be closing
  // its own channel here.
  if (browse_.joinable()) {
    browse_.join();
  }
  // Forget a wake-up left over from an earlier browse.
  sockets_->ClearWake();
  entries_ = entries;
  browse_ = std::jthread([this, deadline, state = std::move(state),
                          entries = std::move(entries)](std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::uint8_t> buf;
    bool woken = false;
    while (!stop.stop_requested() && !woken) {
      auto now = Clock::now();
      if (now >= deadline) {
        break;
      }
      // A hand-over blocks until the entry is taken, even past the deadline; no further entry
      // starts after it.
      bool ended = false;
      for (auto& entry : state->TakeReady(now)) {
        spdlog::debug("mDNS found {}", ToString(entry));
        if (!entries->Send(std::move(entry)) || Clock::now() >= deadline) {
          ended = true;
          break;
        }
      }
      if (ended) {
        break;
      }
      now = Clock::now();
      sockets_->SendQuestions(state->DueQuestions(now));
      now = Clock::now();
      // The wait is rounded up to whole milliseconds: 0.4 ms left gives 1 ms, where rounding down
      // would give 0 and spin the loop until the time came.
      const auto wake = std::min(deadline, state->NextWakeup());
      // The wake event ends the wait on stop, so a long wait costs nothing.
      const auto timeout =
          wake > now ? std::min<std::chrono::milliseconds>(
                           std::chrono::ceil<std::chrono::milliseconds>(wake - now), kMaxWait)
                     : std::chrono::milliseconds(0);
      const auto got =
          sockets_->Receive(timeout, buf, [&](const std::vector<std::uint8_t>& packet) {
            auto [msg, err] = ParseMessage(packet);
            if (err) {
              spdlog::debug("mDNS packet dropped: {}", err.Text());
              return;
            }
            state->Add(msg, Clock::now());
          });
      // A browse is short: a socket that fails leaves it to the others.
      if (!got.failure.empty()) {
        spdlog::debug("mDNS receive failed on {}", got.failure);
      }
      woken = got.woken;
    }
    // Cleared first, so that whoever sees the channel closed may start the next browse.
    browsing_ = false;
    entries->Close();
  });
  return {};
}

}  // namespace vexo::mdns
