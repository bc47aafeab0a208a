// Where a speaker's worker turns when its speaker stops answering: a speaker is known by its
// device id, and its address is only where it was last seen. The locator looks for the speaker
// and, when it finds it, tells the worker its new address (Speakers::MoveTo) and that the search
// has ended (Speakers::SearchEnded).
#pragma once

#include <string>

namespace vexo::speaker {

// Both calls are thread-safe and never block: they only note what the caller saw.
class Locator {
 public:
  virtual ~Locator() = default;

  // The speaker last reached at `lastIp` stopped answering. Called by its worker after 3
  // exchanges in a row without any answer (refused, timed out, unreachable; an error status is
  // an answer), and by a push connection that could not reconnect for 30 s. Calls for a speaker
  // already missing change nothing. True when a search that includes the speaker is running or
  // starts now: its end is then told through Speakers::SearchEnded. False while the speaker
  // waits out its back-off between two searches.
  [[nodiscard]] virtual bool Lost(const std::string& deviceId, const std::string& lastIp) = 0;

  // The speaker answers again after Lost: stop looking for it and forget its back-off.
  virtual void Answering(const std::string& deviceId) = 0;
};

}  // namespace vexo::speaker
