// The envelope reader rebuilt on nlohmann's SAX interface, kept beside the benchmark to measure
// it against quonkit's own reader on the same bytes (bench/RESULTS.md). It is not used by the
// adapter: nlohmann's parser refuses payloads the envelope reads (a number beyond the double
// range, bytes that are not UTF-8, a lone surrogate escape), which then lose every field.
#pragma once

#include <string_view>

#include "quonkit/error.h"
#include "quonkit/message.h"

namespace benchsax {

[[nodiscard]] quonkit::Result<quonkit::QuonMessage> NewMessageFromBytes(std::string_view payload);

}  // namespace benchsax
