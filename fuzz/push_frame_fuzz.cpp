// libFuzzer target: any bytes read as a WebSocket stream by the push channel's frame reader.
// The first byte picks the side (masked or not) and where the stream is cut into reads. Checks
// that the reader never fails hard, that cutting the stream elsewhere changes nothing, that no
// message exceeds the bound, that text is UTF-8, and that what was read, written again, reads
// back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "push/frame.h"

namespace {

using vexo::push::FrameEvent;
using vexo::push::FrameReader;
using vexo::push::FrameReaderOptions;
using vexo::push::Opcode;

constexpr std::size_t kMax = 4096;

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

struct Outcome {
  std::vector<FrameEvent> events;
  std::string fault;
  std::uint16_t code = 0;
};

Outcome Run(const FrameReaderOptions& options, std::string_view bytes, std::size_t step) {
  FrameReader reader(options);
  Outcome o;
  while (!bytes.empty()) {
    const std::size_t n = step == 0 ? bytes.size() : std::min(step, bytes.size());
    quonkit::Error err = reader.Read(bytes.substr(0, n), o.events);
    bytes.remove_prefix(n);
    if (err) {
      o.fault = err.Text();
      o.code = reader.FaultCloseCode();
      // A failed reader stays failed and reads nothing more.
      std::vector<FrameEvent> more;
      Check(reader.Read("\x81\x00", more).Text() == o.fault && more.empty());
      break;
    }
    // At most one frame in progress and one message's fragments.
    Check(reader.Buffered() <= 2 * kMax + 14);
  }
  return o;
}

bool Same(const Outcome& a, const Outcome& b) {
  if (a.fault != b.fault || a.code != b.code || a.events.size() != b.events.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.events.size(); ++i) {
    const FrameEvent& x = a.events[i];
    const FrameEvent& y = b.events[i];
    if (x.opcode != y.opcode || x.payload != y.payload || x.closeCode != y.closeCode) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const FrameReaderOptions options{(data[0] & 1) != 0, kMax};
  const std::size_t step = (data[0] >> 1) + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = Run(options, bytes, 0);
  Check(Same(whole, Run(options, bytes, step)));
  Check(Same(whole, Run(options, bytes, 1)));

  std::string again;
  for (const FrameEvent& ev : whole.events) {
    Check(ev.payload.size() <= kMax);
    if (ev.opcode == Opcode::kText) {
      Check(vexo::push::IsUtf8(ev.payload));
    }
    std::string payload = ev.payload;
    if (ev.opcode == Opcode::kClose && ev.closeCode != 0) {
      payload = vexo::push::ClosePayload(ev.closeCode, ev.payload);
    }
    const auto mask = options.peerMasks ? std::optional(vexo::push::MaskKey{1, 2, 3, 4})
                                        : std::optional<vexo::push::MaskKey>();
    again += vexo::push::EncodeFrame(ev.opcode, payload, mask);
  }
  const Outcome reread = Run(options, again, 0);
  Check(reread.fault.empty());
  Check(reread.events.size() == whole.events.size());
  for (std::size_t i = 0; i < reread.events.size(); ++i) {
    Check(reread.events[i].opcode == whole.events[i].opcode);
    Check(reread.events[i].payload == whole.events[i].payload);
    Check(reread.events[i].closeCode == whole.events[i].closeCode);
  }
  return 0;
}
