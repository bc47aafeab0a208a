#include "discovery/finder.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "model/save_shared.h"
#include "quonkit/channel.h"
#include "speaker/client.h"
#include "utils/header_text.h"

namespace vexo::discovery {
namespace {

using namespace std::chrono_literals;

// How long the finder waits when nothing is due; anything new wakes it earlier.
constexpr auto kIdleWait = std::chrono::milliseconds(std::chrono::hours(1));
// Bounds on what announcements (anyone on the network may send them) can make the finder do.
constexpr std::size_t kMaxHeardWaiting = 64;
// Each worker tells of one address per episode: bounded by the speakers in the list.
constexpr std::size_t kMaxHintsWaiting = 64;
constexpr std::size_t kMaxPassiveChecksPerMinute = 10;
constexpr std::size_t kMaxChecksPerBrowse = 64;
constexpr std::size_t kMaxAddressesPerEntry = 4;
constexpr std::size_t kMaxCheckedKept = 256;

std::string FirstIp(const api::Player& p) {
  return p.NetworkInfo.empty() ? std::string() : p.NetworkInfo.front().IpAddress;
}

// The entry's IPv4 addresses, the last announced first (as discovery uses it), each once.
std::vector<std::string> Addresses(const mdns::ServiceEntry& entry) {
  std::vector<std::string> out;
  for (auto it = entry.addrIPv4.rbegin(); it != entry.addrIPv4.rend(); ++it) {
    if (out.size() < kMaxAddressesPerEntry && std::find(out.begin(), out.end(), *it) == out.end()) {
      out.push_back(*it);
    }
  }
  return out;
}

// The MAC address an announcement gives in its TXT record ("MAC=..."); empty without one.
std::string AnnouncedMac(const mdns::ServiceEntry& entry) {
  for (const std::string& text : entry.text) {
    if (text.size() > 4 && utils::SameIgnoringCase(std::string_view(text).substr(0, 4), "mac=")) {
      return text.substr(4);
    }
  }
  return {};
}

bool Names(const api::Player& p, const std::string& mac) {
  if (utils::SameIgnoringCase(p.DeviceID, mac)) {
    return true;
  }
  return std::any_of(p.NetworkInfo.begin(), p.NetworkInfo.end(), [&mac](const api::NetworkInfo& n) {
    return !n.MacAddress.empty() && utils::SameIgnoringCase(n.MacAddress, mac);
  });
}

long long Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

Finder::Finder(Deps deps, FinderOptions options)
    : deps_(std::move(deps)),
      options_(options),
      thread_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

Finder::~Finder() {
  thread_.request_stop();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.request_stop();
    browseStop_.request_stop();
  }
  thread_.join();
}

bool Finder::Lost(const std::string& deviceId, const std::string& lastIp,
                  const std::string& answeredBy) {
  bool first = false;
  bool searching = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      return false;
    }
    const auto now = deps_.sleeper.Now();
    auto [it, inserted] = searches_.try_emplace(deviceId);
    Search& search = it->second;
    if (inserted) {
      first = true;
      search.nextBrowse = now;
      search.backoff = options_.firstBackoff;
      wake_.request_stop();
    }
    searching = paused_ == 0 && (search.inBrowse || search.nextBrowse <= now);
    if (!answeredBy.empty() && hints_.size() < kMaxHintsWaiting &&
        std::none_of(hints_.begin(), hints_.end(), [&](const Hint& h) { return h.ip == lastIp; })) {
      hints_.push_back({lastIp, answeredBy});
      wake_.request_stop();
    }
  }
  if (first && answeredBy.empty()) {
    spdlog::info("Speaker {} does not answer at {}: looking for it", deviceId, lastIp);
  } else if (first) {
    spdlog::info("Speaker {} is no longer at {}: looking for it", deviceId, lastIp);
  }
  return searching;
}

void Finder::Answering(const std::string& deviceId) {
  bool was = false;
  {
    std::lock_guard lock(mu_);
    was = searches_.erase(deviceId) > 0;
  }
  if (was) {
    spdlog::info("Speaker {} answers again", deviceId);
  }
}

void Finder::Heard(mdns::ServiceEntry entry) {
  // Known speakers answering other devices' questions where they are reached already: what a
  // quiet network mostly carries, and nothing to wake the finder for.
  const auto addresses = Addresses(entry);
  if (!addresses.empty() &&
      std::all_of(addresses.begin(), addresses.end(),
                  [&](const std::string& ip) { return NothingNew(entry, ip); })) {
    return;
  }
  const auto now = deps_.sleeper.Now();
  std::lock_guard lock(mu_);
  if (std::all_of(addresses.begin(), addresses.end(),
                  [&](const std::string& ip) { return CheckedLately(ip, now); })) {
    return;
  }
  if (heard_.size() < kMaxHeardWaiting) {
    heard_.push_back(std::move(entry));
    wake_.request_stop();
  }
}

void Finder::PauseBrowsing() {
  std::lock_guard lock(mu_);
  ++paused_;
  browseStop_.request_stop();
}

void Finder::ResumeBrowsing() {
  std::lock_guard lock(mu_);
  if (paused_ > 0) {
    --paused_;
  }
  wake_.request_stop();
}

void Finder::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::optional<mdns::ServiceEntry> heard;
    std::optional<Hint> hint;
    std::stop_token wake;
    bool due = false;
    auto next = Clock::time_point::max();
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        return;
      }
      // Whatever arrives from now on ends the wait below at once.
      wake_ = std::stop_source();
      wake = wake_.get_token();
      const auto now = deps_.sleeper.Now();
      for (const auto& [id, search] : searches_) {
        if (paused_ > 0) {
          break;
        }
        if (search.nextBrowse <= now) {
          due = true;
        } else {
          next = std::min(next, search.nextBrowse);
        }
      }
      // An address where a worker met another speaker first: one /info there may settle two
      // speakers at once. Then the speakers looked for: checking what was heard may take
      // seconds per address that does not answer.
      if (!hints_.empty()) {
        hint = std::move(hints_.front());
        hints_.pop_front();
        due = false;
      } else if (!due && !heard_.empty()) {
        heard = std::move(heard_.front());
        heard_.pop_front();
      }
    }
    if (hint) {
      CheckHint(*hint, stop);
      continue;
    }
    if (due) {
      RunBrowse();
      continue;
    }
    if (heard) {
      CheckHeard(*heard, stop);
      continue;
    }
    const auto wait =
        next == Clock::time_point::max()
            ? kIdleWait
            : std::chrono::ceil<std::chrono::milliseconds>(next - deps_.sleeper.Now());
    if (wait > 0ms) {
      (void)deps_.sleeper.SleepOrStop(wait, wake);
    }
  }
}

void Finder::RunBrowse() {
  // Speakers a scan has dropped from the list are no longer looked for.
  std::set<std::string> listed;
  deps_.states.With([&listed](const model::States& s) {
    for (const auto& p : s.Player) {
      listed.insert(p.DeviceID);
    }
  });
  std::set<std::string> wanted;
  std::vector<std::string> dropped;
  std::stop_token stop;
  const auto start = deps_.sleeper.Now();
  {
    std::lock_guard lock(mu_);
    if (stopping_ || paused_ > 0) {
      return;
    }
    for (auto it = searches_.begin(); it != searches_.end();) {
      if (!listed.contains(it->first)) {
        dropped.push_back(it->first);
        it = searches_.erase(it);
        continue;
      }
      if (it->second.nextBrowse <= start) {
        it->second.inBrowse = true;
        wanted.insert(it->first);
      }
      ++it;
    }
    browseStop_ = std::stop_source();
    stop = browseStop_.get_token();
  }
  for (const auto& id : dropped) {
    deps_.searchEnded(id);
  }
  if (wanted.empty()) {
    return;
  }

  std::set<std::string> found;
  std::size_t checks = 0;
  deps_.browse(options_.browseTime, stop, [&](const mdns::ServiceEntry& entry) {
    for (const auto& ip : Addresses(entry)) {
      if (stop.stop_requested() || checks >= kMaxChecksPerBrowse) {
        return false;
      }
      ++checks;
      // Announcements of the same address heard meanwhile need no second check.
      NoteChecked(ip, deps_.sleeper.Now());
      if (auto id = Check(ip, stop)) {
        found.insert(*id);
      }
    }
    // Every speaker waiting is found: the rest of the browse would only cost time.
    return !std::includes(found.begin(), found.end(), wanted.begin(), wanted.end());
  });
  const bool cut = stop.stop_requested();

  // The speakers found have left the search already (Confirmed).
  std::vector<std::pair<std::string, Clock::duration>> notFound;
  std::vector<std::string> ended;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, search] : searches_) {
      if (!wanted.contains(id) || found.contains(id)) {
        continue;
      }
      ended.push_back(id);
      search.inBrowse = false;
      if (cut) {
        // Cut short by a scan: not a step of the back-off.
        search.nextBrowse = start;
        continue;
      }
      search.nextBrowse = start + search.backoff;
      notFound.emplace_back(id, search.backoff);
      search.backoff = std::min<Clock::duration>(search.backoff * 2, options_.maxBackoff);
    }
  }
  for (const auto& [id, backoff] : notFound) {
    spdlog::info("Speaker {} not found; looking again in {} s", id, Seconds(backoff));
  }
  for (const auto& id : ended) {
    deps_.searchEnded(id);
  }
}

bool Finder::NothingNew(const mdns::ServiceEntry& entry, const std::string& ip) {
  const std::string mac = AnnouncedMac(entry);
  if (mac.empty()) {
    return false;
  }
  std::string named;
  bool othersThere = false;
  deps_.states.With([&](const model::States& s) {
    for (const auto& p : s.Player) {
      if (FirstIp(p) != ip) {
        continue;
      }
      if (named.empty() && Names(p, mac)) {
        named = p.DeviceID;
      } else {
        othersThere = true;
      }
    }
  });
  if (named.empty() || othersThere) {
    return false;
  }
  std::lock_guard lock(mu_);
  return !searches_.contains(named);
}

bool Finder::CheckedLately(const std::string& ip, Clock::time_point now) const {
  auto it = checkedAt_.find(ip);
  return it != checkedAt_.end() && now - it->second < options_.recheckAfter;
}

void Finder::NoteChecked(const std::string& ip, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (checkedAt_.size() >= kMaxCheckedKept) {
    std::erase_if(checkedAt_,
                  [&](const auto& kv) { return now - kv.second >= options_.recheckAfter; });
  }
  checkedAt_[ip] = now;
}

bool Finder::PassiveCheckAllowed(const std::string& ip, Clock::time_point now) {
  {
    std::lock_guard lock(mu_);
    if (CheckedLately(ip, now)) {
      return false;
    }
    while (!passiveChecks_.empty() && now - passiveChecks_.front() >= 1min) {
      passiveChecks_.pop_front();
    }
    if (passiveChecks_.size() < kMaxPassiveChecksPerMinute) {
      passiveChecks_.push_back(now);
      return true;
    }
  }
  spdlog::debug("Announcement at {} not checked: too many announcements", ip);
  return false;
}

void Finder::CheckHeard(const mdns::ServiceEntry& entry, std::stop_token stop) {
  for (const auto& ip : Addresses(entry)) {
    // Whatever name it gives, only the /info at the address tells who is there.
    const auto now = deps_.sleeper.Now();
    if (NothingNew(entry, ip) || !PassiveCheckAllowed(ip, now)) {
      continue;
    }
    NoteChecked(ip, now);
    (void)Check(ip, stop);
  }
}

void Finder::CheckHint(const Hint& hint, std::stop_token stop) {
  // Confirmed there a moment ago (an announcement, another worker's word): nothing to add.
  if (auto c = confirmed_.find(hint.answeredBy);
      c != confirmed_.end() && c->second.ip == hint.ip &&
      deps_.sleeper.Now() - c->second.at < options_.recheckAfter) {
    return;
  }
  NoteChecked(hint.ip, deps_.sleeper.Now());
  (void)Check(hint.ip, stop);
}

std::optional<std::string> Finder::Check(const std::string& ip, std::stop_token stop) {
  auto [player, err] = deps_.readInfo(ip, stop);
  if (err) {
    spdlog::debug("No speaker confirmed at {}: {}", ip, err.Text());
    return std::nullopt;
  }
  return Confirmed(player, ip);
}

std::optional<std::string> Finder::Confirmed(const api::Player& player, const std::string& ip) {
  const std::string& id = player.DeviceID;
  if (id.empty()) {
    return std::nullopt;
  }
  bool known = false;
  std::string stored;
  std::vector<std::string> othersThere;
  deps_.states.With([&](const model::States& s) {
    for (const auto& p : s.Player) {
      if (p.DeviceID == id) {
        if (!known) {
          known = true;
          stored = FirstIp(p);
        }
      } else if (FirstIp(p) == ip) {
        othersThere.push_back(p.DeviceID);
      }
    }
  });
  if (!known) {
    // New speakers join through a scan, which the user asks for.
    spdlog::debug("Speaker {} at {} is not in the speaker list", id, ip);
    return std::nullopt;
  }
  const auto now = deps_.sleeper.Now();
  if (auto c = confirmed_.find(id); c != confirmed_.end() && c->second.ip != ip &&
                                    now - c->second.at < options_.twoAddressWindow &&
                                    warned_.insert(id).second) {
    spdlog::warn("speaker {} answers at two addresses, {} and {}: keeping {}, the latest to answer",
                 id, c->second.ip, ip, ip);
  }
  confirmed_[id] = {ip, now};
  bool searched = false;
  {
    // Found: it leaves the search, and its back-off is forgotten.
    std::lock_guard lock(mu_);
    searched = searches_.erase(id) > 0;
  }
  if (stored != ip ? Move(id, stored, ip, player) : searched) {
    if (stored == ip) {
      spdlog::info("Speaker {} answers again", id);
    }
    deps_.found(id, ip);
  }
  // Whoever else the list placed at this address is not there any more: its worker decides.
  for (const auto& other : othersThere) {
    deps_.displaced(other, ip, id);
  }
  return id;
}

bool Finder::Move(const std::string& deviceId, const std::string& from, const std::string& to,
                  const api::Player& player) {
  // The entry becomes the description the speaker just gave, reached where it answered.
  api::Player entry = player;
  if (entry.NetworkInfo.empty()) {
    entry.NetworkInfo.emplace_back();
  }
  entry.NetworkInfo.front().IpAddress = to;
  const bool updated = deps_.states.With([&](model::States& s) {
    for (auto& p : s.Player) {
      if (p.DeviceID == deviceId) {
        p = entry;
        return true;
      }
    }
    return false;
  });
  if (!updated) {
    return false;
  }
  if (auto err = model::SaveShared(deps_.states)) {
    spdlog::error("State file not saved after a speaker moved: {}", err.Text());
  }
  spdlog::info("speaker {} moved from {} to {}", deviceId, from, to);
  return true;
}

Finder::Browse Finder::MdnsBrowse(mdns::ResolverOptions options) {
  return [options](std::chrono::milliseconds time, std::stop_token stop,
                   const std::function<bool(const mdns::ServiceEntry&)>& found) {
    // A resolver per browse: between browses no socket takes the unicast answers meant for a
    // scan's browse.
    auto [resolver, err] = mdns::Resolver::Create(options);
    if (err) {
      spdlog::error("Cannot look for speakers: {}", err.Text());
      return;
    }
    auto entries = std::make_shared<mdns::Resolver::EntryChannel>(0);
    std::stop_callback cut(stop, [&entries] { entries->Close(); });
    if (auto browseErr = resolver->Browse(std::chrono::steady_clock::now() + time,
                                          "._soundtouch._tcp", ".local", entries)) {
      spdlog::error("Cannot look for speakers: {}", browseErr.Text());
      return;
    }
    while (auto entry = entries->Receive()) {
      if (!found(*entry)) {
        break;
      }
    }
  };
}

api::HttpOptions Finder::InfoCheckHttp() {
  api::HttpOptions http;
  // A speaker that has just announced itself is awake and answers in milliseconds; an address
  // that takes seconds is not worth holding up the search for the others.
  http.connectTimeout = std::chrono::seconds(3);
  http.totalTimeout = std::chrono::seconds(5);
  return http;
}

Finder::ReadInfo Finder::HttpReadInfo(api::HttpOptions http) {
  return [http](const std::string& ip, std::stop_token stop) -> quonkit::Result<api::Player> {
    api::HttpOptions options = http;
    options.stop = std::move(stop);
    api::Client client(api::Client::Records::kFresh, options);
    auto [players, err] = client.GetInfo(ip, 8090);
    if (err) {
      return {{}, err};
    }
    return {players.back(), {}};
  };
}

}  // namespace vexo::discovery
