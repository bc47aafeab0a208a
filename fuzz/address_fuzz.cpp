// libFuzzer target: topic parsing and pattern matching. The input is a route and a topic
// separated by the first newline.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quonkit/address.h"
#include "quonkit/utils/utils.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::string_view route = in.substr(0, nl);
  std::string_view topic = nl == std::string_view::npos ? in : in.substr(nl + 1);

  (void)quonkit::utils::RouteIncludesTopic(route, topic);
  Check(quonkit::utils::RouteIncludesTopic(topic, topic));
  Check(quonkit::utils::RouteIncludesTopic("#", topic));

  auto [addr, err] = quonkit::NewAddressFromString(topic);
  if (err) {
    Check(addr == quonkit::Address{});
    return 0;
  }
  std::string written = addr.Serialize();
  Check(!addr.PayloadType.empty());
  // What Serialize writes is a topic again, unless it holds a wildcard level or an empty one.
  if (written.find("/+") == std::string::npos && written.find("/#") == std::string::npos &&
      !written.empty() && written.back() != '/' && written.find("//") == std::string::npos) {
    auto [again, err2] = quonkit::NewAddressFromString(written);
    Check(!err2);
  }
  return 0;
}
