#include "discovery/mdns/listener.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "discovery/mdns/browse_state.h"
#include "discovery/mdns/dns_message.h"
#include "discovery/mdns/internal/multicast_sockets.h"
#include "utils/header_text.h"

namespace vexo::mdns {
namespace {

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
                                                            ResolverOptions options) {
  std::string serviceName = Trim(service);
  std::string domainName = Trim(domain);
  if (auto err = BuildQuery({{serviceName + "." + domainName, kTypePTR}}).err) {
    return {nullptr, err};
  }
  auto [sockets, err] = internal::MulticastSockets::Open(options, internal::Bind::kGroup);
  if (err) {
    return {nullptr, err};
  }
  return {std::unique_ptr<Listener>(new Listener(std::move(sockets), std::move(serviceName),
                                                 std::move(domainName), std::move(handler))),
          {}};
}

Listener::Listener(std::unique_ptr<internal::MulticastSockets> sockets, std::string service,
                   std::string domain, Handler handler)
    : sockets_(std::move(sockets)),
      service_(std::move(service)),
      domain_(std::move(domain)),
      serviceLabel_(service_.substr(0, service_.find('.'))),
      handler_(std::move(handler)),
      thread_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

Listener::~Listener() {
  thread_.request_stop();
  sockets_->Wake();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::vector<std::string> Listener::Joined() const {
  return sockets_->Labels();
}

void Listener::Run(std::stop_token stop) {
  std::vector<std::uint8_t> buf;
  while (!stop.stop_requested()) {
    // Nothing is due between packets, so the wait is long; the destructor wakes it.
    const bool woken = !sockets_->Receive(
        std::chrono::minutes(1), buf, [this](const std::vector<std::uint8_t>& packet) {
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
        });
    if (woken) {
      return;
    }
  }
}

}  // namespace vexo::mdns
