#include "discovery/mdns/listener.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <poll.h>
#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include "discovery/mdns/browse_state.h"
#include "discovery/mdns/dns_message.h"
#include "discovery/mdns/internal/link_watch.h"
#include "discovery/mdns/internal/multicast_sockets.h"
#include "discovery/mdns/internal/wake_event.h"
#include "utils/header_text.h"

namespace vexo::mdns {
namespace {

using Clock = ReopenSchedule::Clock;

std::string Trim(std::string_view s) {
  while (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
  }
  while (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// True when `packet` holds `label` (ASCII letters in any case), as a packet about that service
// must: a name is written out in full at its first appearance, compression only points back.
bool Mentions(const std::vector<std::uint8_t>& packet, std::string_view label) {
  return std::search(packet.begin(), packet.end(), label.begin(), label.end(),
                     [](std::uint8_t a, char b) {
                       return utils::LowerAscii(static_cast<char>(a)) == utils::LowerAscii(b);
                     }) != packet.end();
}

}  // namespace

quonkit::Result<std::unique_ptr<Listener>> Listener::Create(std::string_view service,
                                                            std::string_view domain,
                                                            Handler handler,
                                                            ResolverOptions options,
                                                            ListenerTiming timing) {
  std::string serviceName = Trim(service);
  std::string domainName = Trim(domain);
  if (auto err = BuildQuery({{serviceName + "." + domainName, kTypePTR}}).err) {
    return {nullptr, err};
  }
  auto wake = std::make_unique<internal::WakeEvent>();
  if (wake->Failed()) {
    return {nullptr, wake->Failed()};
  }
  return {std::unique_ptr<Listener>(new Listener(std::move(serviceName), std::move(domainName),
                                                 std::move(handler), std::move(options), timing,
                                                 std::move(wake))),
          {}};
}

Listener::Listener(std::string service, std::string domain, Handler handler,
                   ResolverOptions options, ListenerTiming timing,
                   std::unique_ptr<internal::WakeEvent> wake)
    : service_(std::move(service)),
      domain_(std::move(domain)),
      serviceLabel_(service_.substr(0, service_.find('.'))),
      handler_(std::move(handler)),
      options_(std::move(options)),
      timing_(timing),
      wake_(std::move(wake)),
      schedule_(Clock::now(), timing.reopen) {
  auto [links, linksErr] = internal::LinkWatch::Open();
  if (linksErr) {
    spdlog::debug("mDNS listener without link events: {}", linksErr.Text());
  }
  links_ = std::move(links);
  Open();
  thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

Listener::~Listener() {
  thread_.request_stop();
  wake_->Set();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::vector<std::string> Listener::Joined() const {
  std::lock_guard lock(joinedMu_);
  return joined_;
}

void Listener::Open() {
  const auto now = Clock::now();
  auto [sockets, err] = internal::MulticastSockets::Open(options_, internal::Bind::kGroup);
  if (err) {
    schedule_.On(ReopenSchedule::Event::kOpenFailed, now);
    const auto wait = std::chrono::ceil<std::chrono::seconds>(schedule_.NextAttempt() - now);
    // Once per episode: a hub without network would otherwise say so every few minutes.
    spdlog::log(failing_ ? spdlog::level::debug : spdlog::level::warn,
                "Not listening for speaker announcements: {}; trying again in {} s", err.Text(),
                wait.count());
    failing_ = true;
    return;
  }
  const std::vector<std::string> labels = sockets->Labels();
  sockets_ = std::move(sockets);
  schedule_.On(ReopenSchedule::Event::kOpened, now);
  failing_ = false;
  {
    std::lock_guard lock(joinedMu_);
    joined_ = labels;
  }
  spdlog::info("Listening for speaker announcements on {}", fmt::join(labels, ", "));
}

void Listener::Lose(const std::string& why) {
  const auto now = Clock::now();
  sockets_.reset();
  {
    std::lock_guard lock(joinedMu_);
    joined_.clear();
  }
  schedule_.On(ReopenSchedule::Event::kLost, now);
  const auto wait = std::chrono::ceil<std::chrono::seconds>(schedule_.NextAttempt() - now);
  spdlog::warn("Speaker announcements not heard any more ({}); listening again in {} s", why,
               wait.count());
}

void Listener::WaitClosed(std::stop_token stop) {
  const auto left = schedule_.NextAttempt() - Clock::now();
  if (left <= Clock::duration::zero() || stop.stop_requested()) {
    return;
  }
  const auto ms = std::min<std::chrono::milliseconds>(
      std::chrono::ceil<std::chrono::milliseconds>(left), timing_.recheck);
  std::array<pollfd, 2> fds = {{{wake_->Fd(), POLLIN, 0}, {links_ ? links_->Fd() : -1, POLLIN, 0}}};
  if (poll(fds.data(), fds.size(), static_cast<int>(ms.count())) <= 0) {
    return;
  }
  if (fds[1].revents != 0 && links_->Drain()) {
    schedule_.On(ReopenSchedule::Event::kLinksChanged, Clock::now());
  }
}

void Listener::Run(std::stop_token stop) {
  std::vector<std::uint8_t> buf;
  auto lastCheck = Clock::now();
  while (!stop.stop_requested()) {
    if (!sockets_) {
      if (Clock::now() >= schedule_.NextAttempt()) {
        Open();
        lastCheck = Clock::now();
        continue;
      }
      WaitClosed(stop);
      continue;
    }
    // Nothing is due between packets, so the wait is long; the destructor wakes it.
    const std::array<int, 2> alsoWait = {wake_->Fd(), links_ ? links_->Fd() : -1};
    const auto got = sockets_->Receive(
        timing_.recheck, buf, [this](const std::vector<std::uint8_t>& p) { OnPacket(p); },
        alsoWait);
    if (stop.stop_requested()) {
      return;
    }
    if (!got.failure.empty()) {
      Lose(got.failure);
      continue;
    }
    const bool linkEvent = (got.alsoReady & 2u) != 0 && links_->Drain();
    const auto now = Clock::now();
    // The group membership goes with the interface: one that went away, or came back as a new
    // interface of the same name, is heard no more until the sockets are made anew.
    if (linkEvent || now - lastCheck >= timing_.recheck) {
      lastCheck = now;
      if (!sockets_->StillCurrent(options_)) {
        Lose("the network interfaces changed");
      }
    }
  }
}

void Listener::OnPacket(const std::vector<std::uint8_t>& packet) {
  // Most of what a network multicasts is about other services.
  if (!Mentions(packet, serviceLabel_)) {
    return;
  }
  auto [msg, err] = ParseMessage(packet);
  if (err || !msg.IsResponse()) {
    return;
  }
  // Each packet on its own: what it announces now, whatever came before.
  BrowseState state(service_, domain_);
  state.Add(msg, BrowseState::Clock::now());
  // No second's wait for a TXT record that did not come with the rest.
  for (auto& entry : state.TakeReady(BrowseState::Clock::time_point::max())) {
    spdlog::debug("mDNS heard {}", ToString(entry));
    handler_(std::move(entry));
  }
}

}  // namespace vexo::mdns
