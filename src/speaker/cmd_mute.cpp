/*
 * Sends the mute toggle as a single key press through the shared Post helper; no release follows,
 * and the current mute state is not read first.
 */
#include "speaker/cmd_mute.h"

#include "speaker/internal/speaker_post.h"

namespace vexo::handler {

quonkit::Result<bool> Mute::MuteSet(const std::string& ip, const std::string& port) const {
  return Post({.path = "/key",
               .body = KeyPress("MUTE"),
               .operation = "MuteSet",
               .buildError = "Error when setting mute: ",
               .requestLog = "New request: "},
              ip, port, http_);
}

}  // namespace vexo::handler
