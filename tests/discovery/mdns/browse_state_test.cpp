/*
 * Feeds hand-built DNS messages and hand-picked times into BrowseState and checks what comes out:
 * the questions it wants sent, the time it next wants waking, and the complete service entries.
 * The record builders make single PTR, SRV, TXT and address records, Response wraps them in a
 * message, and Kitchen gives a complete announcement that many tests alter in one spot. A typical
 * test adds messages, then calls TakeReady for entries and DueQuestions for what is still missing.
 * Both calls change the state, since an entry is handed over once and an ask starts the wait for
 * the next, so their order within a test matters.
 */
#include "discovery/mdns/browse_state.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexo::mdns {
namespace {

using namespace std::chrono_literals;
using Clock = BrowseState::Clock;

// Times are passed in as offsets from this fixed point, so the tests neither sleep nor read the
// real clock.
const Clock::time_point t0 = Clock::time_point{} + 1h;
constexpr const char* kService = "_soundtouch._tcp.local";
constexpr const char* kKitchen = "Kitchen._soundtouch._tcp.local";
constexpr const char* kKitchenHost = "SoundTouch-Kitchen.local";

// The owner name is the service and the target is the instance. A ttl of 0 turns the record into a
// goodbye, here as in the other builders.
ResourceRecord Ptr(std::string target, std::uint32_t ttl = 4500, std::string name = kService) {
  ResourceRecord rr;
  rr.name = std::move(name);
  rr.type = kTypePTR;
  rr.rrclass = kClassIN;
  rr.ttl = ttl;
  rr.target = std::move(target);
  return rr;
}

// The target is the host here, which is how an instance leads on to its address records.
ResourceRecord Srv(std::string name, std::string host, std::uint16_t port = 8090,
                   std::uint32_t ttl = 120) {
  ResourceRecord rr;
  rr.name = std::move(name);
  rr.type = kTypeSRV;
  rr.rrclass = kClassIN;
  rr.ttl = ttl;
  rr.target = std::move(host);
  rr.port = port;
  return rr;
}

// An empty list still makes a TXT record, and BrowseState counts that as having the text; having
// no TXT record at all is a different case, which makes it wait.
ResourceRecord Txt(std::string name, std::vector<std::string> texts, std::uint32_t ttl = 4500) {
  ResourceRecord rr;
  rr.name = std::move(name);
  rr.type = kTypeTXT;
  rr.rrclass = kClassIN;
  rr.ttl = ttl;
  rr.texts = std::move(texts);
  return rr;
}

// The caller must pass a type that fits the address text, as nothing here checks one against the
// other.
ResourceRecord Addr(std::uint16_t type, std::string host, std::string address,
                    std::uint32_t ttl = 120) {
  ResourceRecord rr;
  rr.name = std::move(host);
  rr.type = type;
  rr.rrclass = kClassIN;
  rr.ttl = ttl;
  rr.address = std::move(address);
  return rr;
}

DnsMessage Response(std::vector<ResourceRecord> answers,
                    std::vector<ResourceRecord> additionals = {}) {
  DnsMessage msg;
  // 0x8400 sets the response bit (0x8000) and the authoritative bit (0x0400). Without the response
  // bit the message is a query, whose records BrowseState does not take in.
  msg.flags = 0x8400;
  msg.answers = std::move(answers);
  msg.additionals = std::move(additionals);
  return msg;
}

// Tests change this message by position: answers[0] must stay the PTR and the address must stay
// last in the additionals, or their cases break something other than intended.
DnsMessage Kitchen() {
  return Response({Ptr(kKitchen)}, {Srv(kKitchen, kKitchenHost),
                                    Txt(kKitchen, {"MAC=A0F6FD123456", "MODEL=SoundTouch 10"}),
                                    Addr(kTypeA, kKitchenHost, "192.168.1.20")});
}

// Gives "name/type" with the type as a decimal number: 12 is PTR, 33 SRV, 16 TXT, 1 A and 28 AAAA.
std::vector<std::string> Names(const std::vector<Question>& qs) {
  std::vector<std::string> out;
  for (const auto& q : qs) {
    out.push_back(q.name + "/" + std::to_string(q.type));
  }
  return out;
}

TEST(BrowseState, DeliversACompleteAnnouncementOnce) {
  BrowseState state("_soundtouch._tcp", "local");
  EXPECT_EQ(state.ServiceName(), kService);
  EXPECT_EQ(Names(state.DueQuestions(t0)), (std::vector<std::string>{"_soundtouch._tcp.local/12"}));

  state.Add(Kitchen(), t0);
  auto ready = state.TakeReady(t0);
  ASSERT_EQ(ready.size(), 1u);
  // The instance loses its service suffix and the host name gains a trailing dot. The ttl of 4500
  // is that of the PTR and TXT records, not the 120 of the SRV and address records.
  const ServiceEntry want{.instance = "Kitchen",
                          .service = "_soundtouch._tcp",
                          .domain = "local",
                          .hostName = "SoundTouch-Kitchen.local.",
                          .port = 8090,
                          .text = {"MAC=A0F6FD123456", "MODEL=SoundTouch 10"},
                          .ttl = 4500,
                          .addrIPv4 = {"192.168.1.20"},
                          .addrIPv6 = {}};
  EXPECT_EQ(ready[0], want);

  // Announced again, in other letter case, and answered again: never a second delivery, and no
  // more questions once an answer has come.
  state.Add(Kitchen(), t0 + 1s);
  auto upper = Kitchen();
  // Only the service part of the name changes case. Comparing names byte by byte would make this a
  // second instance and deliver it again.
  upper.answers[0].target = "Kitchen._SOUNDTOUCH._tcp.local";
  state.Add(upper, t0 + 2s);
  EXPECT_TRUE(state.TakeReady(t0 + 3s).empty());
  EXPECT_TRUE(state.DueQuestions(t0 + 60s).empty());
  // The largest time point means that nothing is left to ask or wait for.
  EXPECT_EQ(state.NextWakeup(), Clock::time_point::max());
}

TEST(BrowseState, RepeatsThePtrQuestionWithGrowingIntervalsUntilAnswered) {
  BrowseState state("_soundtouch._tcp", "local");
  std::vector<int> askedAt;
  for (int s = 0; s <= 30; ++s) {
    if (!state.DueQuestions(t0 + std::chrono::seconds(s)).empty()) {
      askedAt.push_back(s);
    }
  }
  // The gaps are 1, 2, 4, 8 and 8 seconds: the wait doubles until it reaches eight and then stays
  // there. The last ask at 23 puts the next one at 31, just past the end of the loop.
  EXPECT_EQ(askedAt, (std::vector<int>{0, 1, 3, 7, 15, 23}));
  EXPECT_EQ(state.NextWakeup(), t0 + 31s);

  state.Add(Response({Ptr(kKitchen)}), t0 + 30s);
  // By 40 s the repeat set for 31 s has passed, so a PTR question would show up here had the
  // answer not stopped it. Questions about the instance itself are fine.
  for (const auto& q : state.DueQuestions(t0 + 40s)) {
    EXPECT_NE(q.type, kTypePTR);
  }
}

TEST(BrowseState, AsksForWhatIsMissingAndDeliversOnceComplete) {
  BrowseState state("_soundtouch._tcp", "local");
  state.DueQuestions(t0);
  state.Add(Response({Ptr(kKitchen)}), t0);
  EXPECT_TRUE(state.TakeReady(t0).empty());
  EXPECT_EQ(
      Names(state.DueQuestions(t0)),
      (std::vector<std::string>{std::string(kKitchen) + "/33", std::string(kKitchen) + "/16"}));
  // Not asked again before a second has passed.
  EXPECT_TRUE(state.DueQuestions(t0 + 500ms).empty());
  // The instance was first asked about at t0, and its first repeat comes one second later.
  EXPECT_EQ(state.NextWakeup(), t0 + 1s);

  // The SRV names the host, so from here on the missing part is an address, and the questions move
  // from the instance name to the host name.
  state.Add(Response({Srv(kKitchen, kKitchenHost), Txt(kKitchen, {"MAC=1"})}), t0 + 600ms);
  EXPECT_TRUE(state.TakeReady(t0 + 600ms).empty());
  EXPECT_EQ(Names(state.DueQuestions(t0 + 1s)),
            (std::vector<std::string>{std::string(kKitchenHost) + "/1",
                                      std::string(kKitchenHost) + "/28"}));
  // The next ask waits two seconds.
  EXPECT_TRUE(state.DueQuestions(t0 + 2s).empty());

  // The host is spelled in other letter case than in the SRV and must still match. One address of
  // either kind completes the entry, so no A record is needed.
  state.Add(Response({Addr(kTypeAAAA, "soundtouch-kitchen.LOCAL", "fe80::1")}), t0 + 2s);
  auto ready = state.TakeReady(t0 + 2s);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(ready[0].addrIPv4.empty());
  EXPECT_EQ(ready[0].addrIPv6, (std::vector<std::string>{"fe80::1"}));
  EXPECT_TRUE(state.DueQuestions(t0 + 10s).empty());
}

TEST(BrowseState, TakesRecordsInAnyOrderAndAddressesInTheOrderReceived) {
  BrowseState state("_soundtouch._tcp", "local");
  // These addresses arrive before any SRV mentions their host, so they have to be kept for later.
  state.Add(
      Response({Addr(kTypeA, kKitchenHost, "10.0.0.2"), Addr(kTypeA, kKitchenHost, "10.0.0.1")}),
      t0);
  state.Add(Response({Srv(kKitchen, kKitchenHost), Txt(kKitchen, {})}), t0);
  // The list goes from .2, .1 to .2, .1, .3, as the repeated .2 is neither added nor moved. The
  // ttl of 0 then takes out .1, leaving .2, .3.
  state.Add(
      Response({Addr(kTypeA, kKitchenHost, "10.0.0.2"), Addr(kTypeA, kKitchenHost, "10.0.0.3"),
                Addr(kTypeA, kKitchenHost, "10.0.0.1", 0)}),
      t0);
  // Everything but the PTR is there, and without it the instance is not known to belong to the
  // service.
  EXPECT_TRUE(state.TakeReady(t0).empty());
  state.Add(Response({Ptr(kKitchen)}), t0 + 1s);
  auto ready = state.TakeReady(t0 + 1s);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].addrIPv4, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
}

TEST(BrowseState, HandsOnWithoutTxtOnlyAfterWaitingASecondForIt) {
  BrowseState state("_soundtouch._tcp", "local");
  state.Add(Response({Ptr(kKitchen)},
                     {Srv(kKitchen, kKitchenHost), Addr(kTypeA, kKitchenHost, "192.168.1.20")}),
            t0);
  EXPECT_TRUE(state.TakeReady(t0).empty());
  // SRV and address are already in, so TXT is the one thing asked for.
  EXPECT_EQ(Names(state.DueQuestions(t0)),
            (std::vector<std::string>{std::string(kKitchen) + "/16"}));
  EXPECT_EQ(state.NextWakeup(), t0 + 1s);
  // The wait ends at exactly one second: nothing at 999 ms, delivery at 1000 ms with an empty
  // text.
  EXPECT_TRUE(state.TakeReady(t0 + 999ms).empty());
  auto ready = state.TakeReady(t0 + 1s);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(ready[0].text.empty());
}

// Each case spoils a complete announcement in one way and runs against a fresh state, so no case
// can affect the next.
TEST(BrowseState, DeliversNothingThatIsGoneIncompleteOrForeign) {
  struct Case {
    // Holds the source line of the case, so that a failure in the shared loop points to the table
    // row.
    int line;
    DnsMessage msg;
  };
  auto query = Kitchen();
  query.flags = 0;
  auto noAddress = Kitchen();
  noAddress.additionals.pop_back();
  auto addressGone = Kitchen();
  // The goodbye follows the live record for the same address in one message, so the later record
  // has to win. The SRV case below works the same way.
  addressGone.additionals.push_back(Addr(kTypeA, kKitchenHost, "192.168.1.20", 0));
  auto srvGone = Kitchen();
  srvGone.additionals.push_back(Srv(kKitchen, kKitchenHost, 8090, 0));
  auto goodbye = Kitchen();
  goodbye.answers[0].ttl = 0;
  auto otherService = Kitchen();
  // Here the PTR belongs to another service altogether; in the next case its owner name is right
  // but the target lies outside the service.
  otherService.answers[0] = Ptr("Kitchen._http._tcp.local", 4500, "_http._tcp.local");
  auto notInService = Kitchen();
  notInService.answers[0].target = "Kitchen._http._tcp.local";
  auto bareService = Kitchen();
  // The target is the service name itself, leaving no label to serve as the instance name.
  bareService.answers[0].target = kService;
  auto otherClass = Kitchen();
  otherClass.answers[0].rrclass = 3;
  const Case cases[] = {
      {__LINE__, query},        {__LINE__, noAddress},   {__LINE__, addressGone},
      {__LINE__, srvGone},      {__LINE__, goodbye},     {__LINE__, otherService},
      {__LINE__, notInService}, {__LINE__, bareService}, {__LINE__, otherClass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    BrowseState state("_soundtouch._tcp", "local");
    state.Add(c.msg, t0);
    // Ten seconds is well past the one-second wait for TXT, so an empty result is not just a
    // delay.
    EXPECT_TRUE(state.TakeReady(t0 + 10s).empty());
  }
}

TEST(BrowseState, DeliversAnInstanceThatComesBackAfterAGoodbye) {
  BrowseState state("_soundtouch._tcp", "local");
  auto goodbye = Kitchen();
  goodbye.answers[0].ttl = 0;
  state.Add(goodbye, t0);
  EXPECT_TRUE(state.TakeReady(t0).empty());
  // The state has never asked anything, yet even its PTR question is not due: a goodbye counts as
  // an answer too.
  EXPECT_TRUE(state.DueQuestions(t0).empty());
  state.Add(Kitchen(), t0 + 1s);
  EXPECT_EQ(state.TakeReady(t0 + 1s).size(), 1u);
}

TEST(BrowseState, DeliversEachOfSeveralInstancesWithItsOwnName) {
  BrowseState state("_soundtouch._tcp", "local");
  state.Add(Kitchen(), t0);
  // The string holds a backslash before the first dot, marking that dot as part of the label. The
  // delivered instance name has the backslash removed.
  const std::string dotted = "Mr\\. Bath._soundtouch._tcp.local";
  state.Add(Response({Ptr(dotted)}, {Srv(dotted, "bath.local", 8091), Txt(dotted, {"MAC=2"}),
                                     Addr(kTypeA, "bath.local", "192.168.1.21")}),
            t0);
  auto ready = state.TakeReady(t0);
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0].instance, "Kitchen");
  EXPECT_EQ(ready[1].instance, "Mr. Bath");
  EXPECT_EQ(ready[1].port, 8091);
  EXPECT_EQ(ready[1].hostName, "bath.local.");
}

TEST(BrowseState, AsksTheFirstTimeForAUnicastAnswerAndThenByMulticast) {
  // A responder may not multicast a record again within a second of doing so, but it answers a
  // first question with the QU bit at once, so only the first ask of each question sets it.
  auto asked = [](const std::vector<Question>& qs) {
    std::vector<std::string> out;
    for (const auto& q : qs) {
      out.push_back(q.name + "/" + std::to_string(q.type) + (q.unicastResponse ? "/QU" : "/QM"));
    }
    return out;
  };
  BrowseState state("_soundtouch._tcp", "local");
  EXPECT_EQ(asked(state.DueQuestions(t0)),
            (std::vector<std::string>{"_soundtouch._tcp.local/12/QU"}));
  EXPECT_EQ(asked(state.DueQuestions(t0 + 1s)),
            (std::vector<std::string>{"_soundtouch._tcp.local/12/QM"}));

  state.Add(Response({Ptr(kKitchen)}), t0 + 1100ms);
  // The PTR question had already moved on to QM, but SRV and TXT start with QU, so the choice is
  // kept per question and not for the whole state.
  EXPECT_EQ(asked(state.DueQuestions(t0 + 1100ms)),
            (std::vector<std::string>{std::string(kKitchen) + "/33/QU",
                                      std::string(kKitchen) + "/16/QU"}));
  EXPECT_EQ(asked(state.DueQuestions(t0 + 2100ms)),
            (std::vector<std::string>{std::string(kKitchen) + "/33/QM",
                                      std::string(kKitchen) + "/16/QM"}));
  // The host's addresses are asked for the first time now.
  state.Add(Response({Srv(kKitchen, kKitchenHost), Txt(kKitchen, {})}), t0 + 2200ms);
  // The waits keep growing across the change of questions: asks at 1100 and 2100 ms are followed
  // by 4100 and 8100 ms, gaps of 1, 2 and 4 seconds.
  EXPECT_EQ(asked(state.DueQuestions(t0 + 4100ms)),
            (std::vector<std::string>{std::string(kKitchenHost) + "/1/QU",
                                      std::string(kKitchenHost) + "/28/QU"}));
  EXPECT_EQ(asked(state.DueQuestions(t0 + 8100ms)),
            (std::vector<std::string>{std::string(kKitchenHost) + "/1/QM",
                                      std::string(kKitchenHost) + "/28/QM"}));
}

TEST(BrowseState, DeliversInstancesInTheOrderTheirAnswersCameComplete) {
  auto instance = [](const std::string& label) { return label + "._soundtouch._tcp.local"; };
  auto host = [](const std::string& label) { return label + ".local"; };
  auto full = [&](const std::string& label) {
    return std::vector<ResourceRecord>{Srv(instance(label), host(label)),
                                       Txt(instance(label), {"MAC=1"}),
                                       Addr(kTypeA, host(label), "10.0.0.1")};
  };
  auto labels = [](const std::vector<ServiceEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      out.push_back(e.instance);
    }
    return out;
  };

  // One response naming three instances: in the order of its answers.
  BrowseState one("_soundtouch._tcp", "local");
  std::vector<ResourceRecord> extra;
  // This order is not alphabetical, so a result sorted by name would fail the check below.
  for (const char* label : {"Living Room", "Bath", "Kitchen"}) {
    auto records = full(label);
    extra.insert(extra.end(), records.begin(), records.end());
  }
  one.Add(Response({Ptr(instance("Living Room")), Ptr(instance("Bath")), Ptr(instance("Kitchen"))},
                   extra),
          t0);
  EXPECT_EQ(labels(one.TakeReady(t0)),
            (std::vector<std::string>{"Living Room", "Bath", "Kitchen"}));

  // Responses taken in before the next hand-over: in the order each instance became complete,
  // Kitchen named first but its address coming last.
  BrowseState many("_soundtouch._tcp", "local");
  many.Add(Response({Ptr(instance("Kitchen"))},
                    {Srv(instance("Kitchen"), host("Kitchen")), Txt(instance("Kitchen"), {})}),
           t0);
  many.Add(Response({Ptr(instance("Living Room"))}, full("Living Room")), t0 + 10ms);
  many.Add(Response({Ptr(instance("Bath"))}, full("Bath")), t0 + 20ms);
  // Completes Kitchen at 30 ms, after Living Room at 10 ms and Bath at 20 ms, which puts it last
  // although its PTR came first.
  many.Add(Response({Addr(kTypeA, host("Kitchen"), "10.0.0.2")}), t0 + 30ms);
  EXPECT_EQ(labels(many.TakeReady(t0 + 40ms)),
            (std::vector<std::string>{"Living Room", "Bath", "Kitchen"}));
}

TEST(BrowseState, KeepsABoundedAddressListPerHost) {
  // A flood of addresses for one host, of both kinds, in one response and in many.
  constexpr std::size_t kCap = BrowseState::kMaxAddressesPerHost;
  BrowseState state("_soundtouch._tcp", "local");
  std::vector<ResourceRecord> flood;
  for (int i = 0; i < 3000; ++i) {
    // Splitting i by 250 keeps each address distinct and each part in range: i = 251 gives
    // 10.0.1.1. Duplicates would not fill the list.
    flood.push_back(Addr(kTypeA, kKitchenHost,
                         "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
    flood.push_back(Addr(kTypeAAAA, kKitchenHost, "fd00::" + std::to_string(i)));
  }
  state.Add(Response(flood), t0);
  // These arrive one per message once the list is full and must be dropped, so the limit has to
  // hold across messages as well as within one.
  for (int i = 0; i < 100; ++i) {
    state.Add(Response({Addr(kTypeA, kKitchenHost, "172.16.0." + std::to_string(i))}), t0);
  }
  // A goodbye frees its place for a later address.
  state.Add(Response({Addr(kTypeA, kKitchenHost, "10.0.0.1", 0)}), t0);
  state.Add(Response({Addr(kTypeA, kKitchenHost, "192.168.1.99")}), t0);
  state.Add(Response({Ptr(kKitchen)}, {Srv(kKitchen, kKitchenHost), Txt(kKitchen, {})}), t0);

  auto ready = state.TakeReady(t0);
  ASSERT_EQ(ready.size(), 1u);
  // The limit applies to each address kind on its own: IPv4 and IPv6 both reach it for the same
  // host.
  ASSERT_EQ(ready[0].addrIPv4.size(), kCap);
  ASSERT_EQ(ready[0].addrIPv6.size(), kCap);
  // The first ones received stay, in order; the freed place went to the later address.
  EXPECT_EQ(ready[0].addrIPv4.front(), "10.0.0.0");
  EXPECT_EQ(ready[0].addrIPv4[1], "10.0.0.2");
  EXPECT_EQ(ready[0].addrIPv4.back(), "192.168.1.99");
  EXPECT_EQ(ready[0].addrIPv6.front(), "fd00::0");
  EXPECT_EQ(ready[0].addrIPv6.back(), "fd00::" + std::to_string(kCap - 1));
}

TEST(ServiceEntry, PrintsEveryFieldWithItsName) {
  const ServiceEntry e{.instance = "Kitchen",
                       .service = "_soundtouch._tcp",
                       .domain = "local",
                       .hostName = "h.local.",
                       .port = 8090,
                       .text = {"MAC=1", "MODEL=x"},
                       .ttl = 120,
                       .addrIPv4 = {"10.0.0.1", "10.0.0.2"},
                       .addrIPv6 = {}};
  // List items are separated by single spaces without quotes, and an empty list still prints its
  // brackets.
  EXPECT_EQ(ToString(e),
            "{Instance:Kitchen Service:_soundtouch._tcp Domain:local HostName:h.local. Port:8090 "
            "Text:[MAC=1 MODEL=x] TTL:120 AddrIPv4:[10.0.0.1 10.0.0.2] AddrIPv6:[]}");
}

}  // namespace
}  // namespace vexo::mdns
