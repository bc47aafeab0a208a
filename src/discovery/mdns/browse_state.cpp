#include "discovery/mdns/browse_state.h"

#include <algorithm>
#include <utility>

namespace vexo::mdns {
namespace {

constexpr auto kMaxInterval = std::chrono::seconds(8);
// How long a complete instance waits for its TXT record before it is handed on without one.
constexpr auto kTxtGrace = std::chrono::seconds(1);
// Other services' records are kept too (an SRV may come before its PTR); the cap bounds what a
// busy or hostile network can make a long browse hold.
constexpr std::size_t kMaxNames = 1024;

// The bit of Instance::askedTypes for a question type.
std::uint8_t AskedBit(std::uint16_t type) {
  switch (type) {
    case kTypeSRV:
      return 1;
    case kTypeTXT:
      return 2;
    case kTypeA:
      return 4;
    case kTypeAAAA:
      return 8;
    default:
      return 0;
  }
}

template <typename Map>
bool Full(const Map& m, const std::string& key) {
  return m.size() >= kMaxNames && m.find(key) == m.end();
}

// Appends `s` unless it is already there or `v` is full.
void AddAddress(std::vector<std::string>& v, const std::string& s) {
  if (v.size() < BrowseState::kMaxAddressesPerHost && std::find(v.begin(), v.end(), s) == v.end()) {
    v.push_back(s);
  }
}

void Remove(std::vector<std::string>& v, const std::string& s) {
  v.erase(std::remove(v.begin(), v.end(), s), v.end());
}

}  // namespace

void BrowseState::Backoff::Fire(Clock::time_point now) {
  asked = true;
  next = now + interval;
  interval = std::min<Clock::duration>(interval * 2, kMaxInterval);
}

BrowseState::BrowseState(std::string service, std::string domain)
    : service_(std::move(service)),
      domain_(std::move(domain)),
      serviceName_(service_ + "." + domain_),
      serviceKey_(NameKey(serviceName_)) {}

void BrowseState::Add(const DnsMessage& msg, Clock::time_point now) {
  if (!msg.IsResponse()) {
    return;
  }
  for (const auto* section : {&msg.answers, &msg.authorities, &msg.additionals}) {
    for (const auto& rr : *section) {
      AddRecord(rr, now);
    }
  }
  Settle(now);
}

bool BrowseState::IsComplete(const std::string& key, const Instance& inst) const {
  const Srv* srv = FindSrv(key);
  return inst.ttl > 0 && srv != nullptr && HasAddress(srv->host);
}

void BrowseState::Settle(Clock::time_point now) {
  for (auto it : named_) {
    Instance& inst = it->second;
    if (inst.delivered) {
      continue;
    }
    if (!IsComplete(it->first, inst)) {
      inst.complete = false;
      continue;
    }
    if (!inst.complete) {
      inst.complete = true;
      inst.completeSince = now;
      inst.completeOrder = ++completions_;
    }
  }
}

void BrowseState::AddRecord(const ResourceRecord& rr, Clock::time_point now) {
  if (rr.rrclass != kClassIN) {
    return;
  }
  const std::string key = NameKey(rr.name);
  switch (rr.type) {
    case kTypePTR: {
      if (key != serviceKey_) {
        return;
      }
      const std::string target = NameKey(rr.target);
      // The instance is the first label; the rest must be the service itself.
      auto [labels, err] = SplitName(rr.target);
      if (err || labels.size() < 2 || target.size() <= serviceKey_.size() + 1 ||
          target.compare(target.size() - serviceKey_.size(), serviceKey_.size(), serviceKey_) !=
              0 ||
          target[target.size() - serviceKey_.size() - 1] != '.') {
        return;
      }
      answered_ = true;
      if (Full(instances_, target)) {
        return;
      }
      auto [it, inserted] = instances_.try_emplace(target);
      if (inserted) {
        it->second.name = rr.target;
        it->second.label = labels.front();
        it->second.ask.next = now;
        named_.push_back(it);
      }
      it->second.ttl = rr.ttl;
      return;
    }
    case kTypeSRV:
      if (rr.ttl == 0) {
        srvs_.erase(key);
        return;
      }
      if (!Full(srvs_, key)) {
        srvs_[key] = Srv{rr.target, rr.port};
      }
      return;
    case kTypeTXT:
      if (rr.ttl == 0) {
        txts_.erase(key);
        return;
      }
      if (!Full(txts_, key)) {
        txts_[key] = rr.texts;
      }
      return;
    case kTypeA:
    case kTypeAAAA: {
      if (rr.ttl == 0) {
        if (auto it = addresses_.find(key); it != addresses_.end()) {
          Remove(rr.type == kTypeA ? it->second.v4 : it->second.v6, rr.address);
        }
        return;
      }
      if (Full(addresses_, key)) {
        return;
      }
      auto& a = addresses_[key];
      AddAddress(rr.type == kTypeA ? a.v4 : a.v6, rr.address);
      return;
    }
    default:
      return;
  }
}

const BrowseState::Srv* BrowseState::FindSrv(const std::string& instanceKey) const {
  auto it = srvs_.find(instanceKey);
  return it == srvs_.end() ? nullptr : &it->second;
}

const BrowseState::Addresses* BrowseState::FindAddresses(const std::string& host) const {
  auto it = addresses_.find(NameKey(host));
  return it == addresses_.end() ? nullptr : &it->second;
}

bool BrowseState::HasAddress(const std::string& host) const {
  const Addresses* a = FindAddresses(host);
  return a != nullptr && (!a->v4.empty() || !a->v6.empty());
}

std::vector<Question> BrowseState::Missing(const std::string& key, const Instance& inst) const {
  std::vector<Question> out;
  const Srv* srv = FindSrv(key);
  if (srv == nullptr) {
    out.push_back({inst.name, kTypeSRV});
  }
  if (txts_.count(key) == 0) {
    out.push_back({inst.name, kTypeTXT});
  }
  if (srv != nullptr && !HasAddress(srv->host)) {
    out.push_back({srv->host, kTypeA});
    out.push_back({srv->host, kTypeAAAA});
  }
  return out;
}

// A responder must not multicast a record again within a second of doing so (RFC 6762,
// section 6), so a plain question about records just announced (by a speaker that has just come
// up, or for another querier) is answered a second late. A question with the QU bit is answered
// at once, by unicast when the records were multicast lately, so the first ask of each question
// sets it (section 5.4); repeats ask for multicast answers, which every cache on the link hears.
std::vector<Question> BrowseState::DueQuestions(Clock::time_point now) {
  std::vector<Question> out;
  if (!answered_ && ptrAsk_.Due(now)) {
    out.push_back({serviceName_, kTypePTR, kClassIN, !ptrAsk_.asked});
    ptrAsk_.Fire(now);
  }
  for (auto& [key, inst] : instances_) {
    if (inst.delivered || inst.ttl == 0 || !inst.ask.Due(now)) {
      continue;
    }
    auto missing = Missing(key, inst);
    if (missing.empty()) {
      continue;
    }
    for (auto& q : missing) {
      const std::uint8_t bit = AskedBit(q.type);
      q.unicastResponse = (inst.askedTypes & bit) == 0;
      inst.askedTypes |= bit;
    }
    out.insert(out.end(), missing.begin(), missing.end());
    inst.ask.Fire(now);
  }
  return out;
}

std::vector<ServiceEntry> BrowseState::TakeReady(Clock::time_point now) {
  std::vector<std::map<std::string, Instance>::iterator> ready;
  for (auto it : named_) {
    const Instance& inst = it->second;
    if (inst.delivered || !inst.complete) {
      continue;
    }
    if (txts_.count(it->first) == 0 && now < inst.completeSince + kTxtGrace) {
      continue;
    }
    ready.push_back(it);
  }
  std::sort(ready.begin(), ready.end(), [](const auto& a, const auto& b) {
    return a->second.completeOrder < b->second.completeOrder;
  });
  std::vector<ServiceEntry> out;
  for (auto it : ready) {
    const std::string& key = it->first;
    Instance& inst = it->second;
    const Srv* srv = FindSrv(key);
    auto txt = txts_.find(key);
    const Addresses* addrs = FindAddresses(srv->host);
    ServiceEntry e;
    e.instance = inst.label;
    e.service = service_;
    e.domain = domain_;
    e.hostName = srv->host + ".";
    e.port = srv->port;
    if (txt != txts_.end()) {
      e.text = txt->second;
    }
    e.ttl = inst.ttl;
    e.addrIPv4 = addrs->v4;
    e.addrIPv6 = addrs->v6;
    inst.delivered = true;
    out.push_back(std::move(e));
  }
  return out;
}

BrowseState::Clock::time_point BrowseState::NextWakeup() const {
  auto next = Clock::time_point::max();
  if (!answered_) {
    next = std::min(next, ptrAsk_.next);
  }
  for (const auto& [key, inst] : instances_) {
    if (inst.delivered || inst.ttl == 0) {
      continue;
    }
    if (inst.complete) {
      next = std::min(next, inst.completeSince + kTxtGrace);
    }
    if (!Missing(key, inst).empty()) {
      next = std::min(next, inst.ask.next);
    }
  }
  return next;
}

}  // namespace vexo::mdns
