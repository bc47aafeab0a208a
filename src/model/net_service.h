// The inclusion report of a speaker: how the hub's thing registry learns about a speaker the
// user has picked, with its one "media_player" service and that service's message interfaces.
#pragma once

#include "quonkit/quontype/inclusion_report.h"
#include "speaker/records.h"

namespace vexo::model {

// A new report for `player`; only its DeviceID and Name are used. Every call builds its own
// lists and maps. Cannot fail.
quonkit::quontype::ThingInclusionReport MakeInclusionReport(const vexo::api::Player& player);

}  // namespace vexo::model
