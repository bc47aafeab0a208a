// The speaker commands of the bus (service "media_player"): key presses, volume and mute, each
// answered by a report of the state the speaker then gives. They run on the speaker's worker
// and may take many seconds (a speaker is woken from standby, keys are retried).
#pragma once

#include <string_view>

#include "quonkit/message.h"
#include "speaker/session.h"

namespace vexo::speaker {

// True for the ten command types handled here; the others are dropped without a word.
bool IsMediaCommand(std::string_view type);

// Carries out one command on the session's speaker. A report is published only from a read
// that succeeded: a speaker that cannot be read gets its failure logged, and nothing is made up.
void HandleMediaCommand(Session& session, const quonkit::QuonMessage& req);

}  // namespace vexo::speaker
