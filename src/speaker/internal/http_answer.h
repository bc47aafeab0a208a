// The reading of a speaker's HTTP answer on its own, from any connected stream socket: the fuzz
// target feeds it bytes this way, without a network. Exchange uses the same reading.
#pragma once

#include "speaker/http.h"

namespace vexo::api::internal {

// Reads one answer (status line, headers, body) from `fd` as an exchange reads a speaker's,
// within the bounds of `options` (total time, body size, stop). Takes `fd` over and closes it.
[[nodiscard]] HttpResponse ReadAnswer(int fd, const HttpOptions& options);

}  // namespace vexo::api::internal
