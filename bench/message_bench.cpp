// Envelope reading and writing against nlohmann::json parse + dump of the same bytes: a small
// volume command and an inclusion-report-sized "object" envelope.
#include <memory>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/sax_envelope_reader.h"
#include "quonkit/message.h"

namespace {

// Written out by hand so that val_t comes before val. Here val is a bare 30, which nlohmann's
// parser classes as an unsigned integer, and tags and props are null rather than absent.
const std::string kVolumeSet =
    R"({"type":"cmd.volume.set","serv":"media_player","val_t":"int","val":30,"tags":null,)"
    R"("props":null,"ver":"1","corid":"","resp_to":"pt:j1/mt:rsp/rt:app/rn:kandrel/ad:1",)"
    R"("src":"kandrel","ctime":"2021-03-04T10:11:12.5+01:00",)"
    R"("uid":"3f1c2b5e-8d1a-4c2e-9b7f-1a2b3c4d5e6f"})";

// An inclusion report of a speaker: one media_player service with its interfaces, about 3 KB.
std::string InclusionEnvelope() {
  // Must start as an array: push_back adds each brace list below as one object. Nine names with
  // two "in" entries and one "out" entry each give 27 interfaces.
  nlohmann::json interfaces = nlohmann::json::array();
  const char* names[] = {"playback", "volume", "mute",         "playbackmode", "metadata",
                         "standby",  "info",   "repeat_state", "shuffle_state"};
  for (const char* n : names) {
    for (const char* verb : {"set", "get_report"}) {
      interfaces.push_back({{"intf_t", "in"},
                            {"msg_t", std::string("cmd.") + n + "." + verb},
                            {"val_t", "string"},
                            {"ver", "1"}});
    }
    interfaces.push_back({{"intf_t", "out"},
                          {"msg_t", std::string("evt.") + n + ".report"},
                          {"val_t", "str_map"},
                          {"ver", "1"}});
  }
  // nlohmann turns a brace list into an object only when each item is a two-element list starting
  // with a string; otherwise it becomes an array. So {"volume_max", 100} is a member here, while
  // {"ch_0"} becomes the array ["ch_0"]. A list of two-string pairs would turn into an object.
  nlohmann::json service = {
      {"name", "media_player"},
      {"alias", "Media player"},
      {"address", "/rt:dev/rn:vexo/ad:1/sv:media_player/ad:689E19B8BB8A"},
      {"enabled", true},
      {"groups", {"ch_0"}},
      {"props",
       {{"sup_playback", {"play", "pause", "toggle_play_pause", "next_track", "previous_track"}},
        {"sup_modes", {"repeat", "repeat_one", "shuffle"}},
        {"sup_metadata", {"album", "track", "artist", "image_url"}},
        {"volume_max", 100},
        {"volume_step", 1.5}}},
      {"interfaces", interfaces}};
  // The braces around service make an array holding that one object. Counted from this report, the
  // nesting is five containers deep: report, services, service, interfaces, and one interface
  // entry.
  nlohmann::json report = {{"address", "689E19B8BB8A"},
                           {"product_hash", "vexo - SoundTouch 10"},
                           {"alias", "Living room"},
                           {"comm_tech", "vexo"},
                           {"product_id", "SoundTouch 10"},
                           {"product_name", "vexo SoundTouch 10"},
                           {"manufacturer_id", "vexo"},
                           {"device_id", "689E19B8BB8A"},
                           {"hw_ver", "1"},
                           {"sw_ver", "27.0.6.46330.5043500"},
                           {"power_source", "ac"},
                           {"wakeup_interval", "-1"},
                           {"security", ""},
                           {"tags", nullptr},
                           {"groups", {"ch_0"}},
                           {"prop_set", nullptr},
                           {"tech_specific_props", nullptr},
                           {"services", {service}}};
  // The val_t of "object" is what makes the reader keep val as raw text instead of converting it.
  nlohmann::json env = {{"type", "evt.thing.inclusion_report"},
                        {"serv", "vexo"},
                        {"val_t", "object"},
                        {"val", report},
                        {"tags", nullptr},
                        {"props", nullptr},
                        {"ver", "1"},
                        {"corid", ""},
                        {"ctime", "2021-03-04T10:11:12.5+01:00"},
                        {"uid", "3f1c2b5e-8d1a-4c2e-9b7f-1a2b3c4d5e6f"}};
  // nlohmann::json keeps object keys sorted, so the dump has val ahead of val_t, the reverse of
  // kVolumeSet. A reader therefore meets this large value before it knows the type.
  return env.dump();
}

// Built once during static initialisation, so constructing and dumping the report is never part of
// a timed loop.
const std::string kInclusion = InclusionEnvelope();

// An outbound record carrying a decoded JSON object.
class JsonValue : public quonkit::JsonRecord {
 public:
  // Takes the value by copy and moves it in, so a caller that passes an rvalue hands over the
  // decoded tree without duplicating it.
  explicit JsonValue(nlohmann::json v) : v_(std::move(v)) {}
  void WriteJson(quonkit::JsonWriter& w) const override { w.Any(v_); }

 private:
  // Owned here, because the message holds the record through a shared pointer and writes it after
  // the caller's variable has been moved from.
  nlohmann::json v_;
};

// Times a full round trip, bytes to message to bytes, with a fresh message in each pass so that no
// parsed state carries over.
void QuonkitVolumeSet(benchmark::State& state) {
  for (auto _ : state) {
    auto [msg, err] = quonkit::NewMessageFromBytes(kVolumeSet);
    auto [json, werr] = msg.SerializeToJson();
    benchmark::DoNotOptimize(json);
  }
  // Throughput counts input bytes only, not the bytes written, so runs over the same payload
  // compare directly even if their output differs in length.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kVolumeSet.size()));
  state.SetLabel(std::to_string(kVolumeSet.size()) + " B");
}

// The same with the reader on nlohmann's SAX interface.
void SaxVolumeSet(benchmark::State& state) {
  for (auto _ : state) {
    // Only the reader differs from QuonkitVolumeSet; the writer is the same, so the gap between
    // the two results is the cost of reading.
    auto [msg, err] = benchsax::NewMessageFromBytes(kVolumeSet);
    auto [json, werr] = msg.SerializeToJson();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kVolumeSet.size()));
}

void NlohmannVolumeSet(benchmark::State& state) {
  for (auto _ : state) {
    // The arguments mean no callback and no exceptions: malformed input would yield a discarded
    // value instead of a throw.
    nlohmann::json j = nlohmann::json::parse(kVolumeSet, nullptr, false);
    std::string json = j.dump();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kVolumeSet.size()));
}

// Reads the envelope (the object stays raw text), then writes it again with the object as
// the value: the path of a message that is decoded and forwarded.
void QuonkitInclusion(benchmark::State& state) {
  for (auto _ : state) {
    auto [msg, err] = quonkit::NewMessageFromBytes(kInclusion);
    // Declared inside the loop so that each pass pays for decoding the raw text into a new tree,
    // as forwarding a message would.
    nlohmann::json obj;
    (void)msg.GetObjectValue(obj);
    // Replaces the value with the decoded tree, so the write below has to serialise the object
    // again. The move leaves obj unusable until the next pass declares a new one.
    msg.Value = std::make_shared<const JsonValue>(std::move(obj));
    auto [json, werr] = msg.SerializeToJson();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kInclusion.size()));
  state.SetLabel(std::to_string(kInclusion.size()) + " B");
}

// Reading alone: the object value is kept as raw text, not decoded.
void QuonkitInclusionReadOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto [msg, err] = quonkit::NewMessageFromBytes(kInclusion);
    // The message itself is the result here; without this the optimiser could drop work whose
    // outcome nobody reads.
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kInclusion.size()));
}

// Same steps as QuonkitInclusion, including the nlohmann decode of the object, with only the
// envelope reader swapped.
void SaxInclusion(benchmark::State& state) {
  for (auto _ : state) {
    auto [msg, err] = benchsax::NewMessageFromBytes(kInclusion);
    nlohmann::json obj;
    (void)msg.GetObjectValue(obj);
    msg.Value = std::make_shared<const JsonValue>(std::move(obj));
    auto [json, werr] = msg.SerializeToJson();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kInclusion.size()));
}

// Although val stays raw text, the SAX parser still tokenises every nested byte of it, so this
// time grows with the size of the object.
void SaxInclusionReadOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto [msg, err] = benchsax::NewMessageFromBytes(kInclusion);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kInclusion.size()));
}

// The baseline builds one tree for envelope and object together, where the two envelope paths scan
// the object first and decode it in a second step.
void NlohmannInclusion(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(kInclusion, nullptr, false);
    std::string json = j.dump();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kInclusion.size()));
}

// Unlike the two read-only envelope runs, this one decodes the object completely, so it measures
// more than finding the value's extent.
void NlohmannInclusionParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(kInclusion, nullptr, false);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kInclusion.size()));
}

// Benchmarks run in registration order, so the three variants of one job are listed together and
// appear side by side in the output.
BENCHMARK(QuonkitVolumeSet);
BENCHMARK(SaxVolumeSet);
BENCHMARK(NlohmannVolumeSet);
BENCHMARK(QuonkitInclusion);
BENCHMARK(SaxInclusion);
BENCHMARK(NlohmannInclusion);
BENCHMARK(QuonkitInclusionReadOnly);
BENCHMARK(SaxInclusionReadOnly);
BENCHMARK(NlohmannInclusionParseOnly);

}  // namespace
