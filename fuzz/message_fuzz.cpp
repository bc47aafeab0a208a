// libFuzzer target: any payload read as an envelope and written again. Checks that the reader
// never fails hard, that whatever is written is valid JSON the reader accepts, and that
// writing settles after one round (the first may turn invalid UTF-8 into U+FFFD).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quonkit/json_depth.h"
#include "quonkit/message.h"

namespace {

std::string RoundTrip(std::string_view in) {
  auto [msg, err] = quonkit::NewMessageFromBytes(in);
  auto [json, werr] = msg.SerializeToJson();
  return werr ? std::string() : json;
}

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [msg, err] = quonkit::NewMessageFromBytes(in);
  Check(msg.Properties.has_value());
  Check(!msg.Tags.has_value() && msg.Version.empty());

  // A document nlohmann accepts as an object must be accepted here too, unless a member nests
  // too deep (the object itself adds one level). nlohmann stops at a NUL byte as if the input
  // ended there, so such inputs are left out.
  nlohmann::json ref = nlohmann::json::parse(in, nullptr, false);
  if (in.find('\0') == std::string_view::npos && !ref.is_discarded() && ref.is_object() &&
      quonkit::JsonDepthWithin(in, quonkit::kMaxJsonDepth + 1)) {
    Check(!err);
  }

  (void)msg.GetIntValue();
  (void)msg.GetStringValue();
  (void)msg.GetStrMapValue();
  (void)msg.GetBoolMapValue();
  nlohmann::json obj;
  (void)msg.GetObjectValue(obj);

  auto [json, werr] = msg.SerializeToJson();
  if (werr) {
    return 0;
  }
  Check(!nlohmann::json::parse(json, nullptr, false).is_discarded());
  std::string once = RoundTrip(json);
  Check(!once.empty());
  Check(RoundTrip(once) == once);
  return 0;
}
