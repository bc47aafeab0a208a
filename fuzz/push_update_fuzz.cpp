// libFuzzer target: any text decoded as a push channel frame. Checks that the decoder never
// fails hard and that an error comes without updates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "speaker/push_update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [frame, err] =
      vexo::api::DecodePushFrame(std::string_view(reinterpret_cast<const char*>(data), size));
  if (err && !frame.updates.empty()) {
    std::abort();
  }
  return 0;
}
