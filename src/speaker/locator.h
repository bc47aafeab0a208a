// Where a speaker's worker turns when its speaker is not where it was last seen: a speaker is
// known by its device id, and its address is only where it was last seen. The locator looks for
// the speaker and tells its worker where it was found (Speakers::Found) or that the search ended
// without it (Speakers::SearchEnded).
#pragma once

#include <string>

namespace vexo::speaker {

// Every call is thread-safe and never blocks: it only notes what the caller saw.
class Locator {
 public:
  virtual ~Locator() = default;

  // The speaker last reached at `lastIp` is not there: it stopped answering (3 exchanges in a
  // row without any answer, or its push channel down for 30 s with no HTTP answer either), or
  // `answeredBy`, another speaker, answered there. In that case the address is checked (GET
  // /info) and, when the speaker there is in the list, it is moved there. Calls for a speaker
  // already looked for change nothing else. True when a search that includes the speaker is
  // running or starts now: its end is then told. False while the speaker waits out its back-off
  // between two searches.
  [[nodiscard]] virtual bool Lost(const std::string& deviceId, const std::string& lastIp,
                                  const std::string& answeredBy) = 0;

  // The speaker answers again where it was: stop looking for it and forget its back-off.
  virtual void Answering(const std::string& deviceId) = 0;
};

}  // namespace vexo::speaker
