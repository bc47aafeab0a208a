// The bookkeeping of one DNS-SD browse, without sockets or threads: takes in the records of each
// response, says which questions to send and when, and which instances are complete and ready to
// be handed on. Each instance is handed on at most once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "discovery/mdns/dns_message.h"
#include "discovery/mdns/service_entry.h"

namespace vexo::mdns {

class BrowseState {
 public:
  using Clock = std::chrono::steady_clock;

  // The most IPv4 and the most IPv6 addresses kept per host name; later ones are ignored until
  // a goodbye frees a place. A real host has a few; the cap bounds what a hostile network can
  // make a browse hold, like the cap on the number of names.
  static constexpr std::size_t kMaxAddressesPerHost = 16;

  // `service` ("_soundtouch._tcp") and `domain` ("local") in text form, without outer dots.
  BrowseState(std::string service, std::string domain);
  // Not copied: it keeps iterators into its own tables.
  BrowseState(const BrowseState&) = delete;
  BrowseState& operator=(const BrowseState&) = delete;

  // The name asked for: "_soundtouch._tcp.local".
  const std::string& ServiceName() const { return serviceName_; }

  // Takes in every record of a response; queries (our own included) are ignored.
  void Add(const DnsMessage& msg, Clock::time_point now);

  // The questions due at `now`: the service's PTR while no answer has come, and the SRV, TXT,
  // A and AAAA records still missing for known instances. Each is repeated at growing
  // intervals (1 s, 2 s, 4 s, capped at 8 s). The first ask of each question sets the QU bit.
  std::vector<Question> DueQuestions(Clock::time_point now);

  // The instances that became complete (PTR TTL above zero, SRV, an address, and their TXT or a
  // second's wait for it), each returned once over the life of this object, in the order they
  // became complete (within one response, the order of its PTR records).
  std::vector<ServiceEntry> TakeReady(Clock::time_point now);

  // When DueQuestions or TakeReady next has something to do (time_point::max() if never).
  Clock::time_point NextWakeup() const;

 private:
  struct Backoff {
    Clock::time_point next{};  // zero: due at once
    Clock::duration interval = std::chrono::seconds(1);
    bool asked = false;
    bool Due(Clock::time_point now) const { return now >= next; }
    void Fire(Clock::time_point now);
  };
  struct Instance {
    std::string name;       // full instance name, text form
    std::string label;      // unescaped first label
    std::uint32_t ttl = 0;  // of the PTR record
    bool delivered = false;
    Clock::time_point completeSince{};  // when everything but the TXT was there
    bool complete = false;
    std::uint64_t completeOrder = 0;  // rank among the instances by when they became complete
    Backoff ask;
    std::uint8_t askedTypes = 0;  // AskedBit of each type asked for already
  };
  struct Srv {
    std::string host;
    std::uint16_t port = 0;
  };
  struct Addresses {
    std::vector<std::string> v4;
    std::vector<std::string> v6;
  };

  void AddRecord(const ResourceRecord& rr, Clock::time_point now);
  // Marks which instances are complete after a response, ranking the newly complete ones.
  void Settle(Clock::time_point now);
  bool IsComplete(const std::string& key, const Instance& inst) const;
  // The questions that would complete the instance; empty when nothing is missing.
  std::vector<Question> Missing(const std::string& key, const Instance& inst) const;
  const Srv* FindSrv(const std::string& instanceKey) const;
  const Addresses* FindAddresses(const std::string& host) const;
  bool HasAddress(const std::string& host) const;

  std::string service_;
  std::string domain_;
  std::string serviceName_;
  std::string serviceKey_;
  bool answered_ = false;
  Backoff ptrAsk_;
  // Keyed by NameKey of the record's name; kept apart from the instances because an SRV or A
  // record may arrive before the PTR that names its instance.
  std::map<std::string, Instance> instances_;
  // The instances in the order their PTR first came, which ranks those completed by one response.
  std::vector<std::map<std::string, Instance>::iterator> named_;
  std::uint64_t completions_ = 0;
  std::map<std::string, Srv> srvs_;
  std::map<std::string, std::vector<std::string>> txts_;
  std::map<std::string, Addresses> addresses_;
};

}  // namespace vexo::mdns
