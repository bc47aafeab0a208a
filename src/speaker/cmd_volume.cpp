/*
 * Builds the one-element volume document by hand and posts it to /volume through the shared Post
 * helper.
 */
#include "speaker/cmd_volume.h"

#include <spdlog/spdlog.h>

#include "speaker/internal/speaker_post.h"

namespace vexo::handler {

quonkit::Result<bool> Volume::VolumeSet(std::int64_t volume, const std::string& ip,
                                        const std::string& port) const {
  // Decimal digits and a minus sign need no XML escaping, so plain concatenation is enough.
  std::string body = "<volume>" + std::to_string(volume) + "</volume>";
  spdlog::debug("{}", body);
  return Post({.path = "/volume",
               .body = {std::move(body), {}},
               .operation = "VolumeSet",
               .buildError = "ERror when setting volume: ",
               .requestLog = "New request: "},
              ip, port, http_);
}

}  // namespace vexo::handler
