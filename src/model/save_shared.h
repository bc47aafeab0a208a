// Saving a record that several threads share: the record is copied under its lock and written
// outside it, so no reader waits for the disk; the save's stamp is then carried back into the
// live record, as a save in place would have left it.
#pragma once

#include "quonkit/error.h"
#include "utils/guarded.h"

namespace vexo::model {

// Record: Configs or States (anything with SaveToFile, ConfiguredAt and ConfiguredBy).
template <typename Record>
[[nodiscard]] quonkit::Error SaveShared(utils::Guarded<Record>& shared) {
  Record copy = shared.Snapshot();
  quonkit::Error err = copy.SaveToFile();
  shared.With([&copy](Record& live) {
    live.ConfiguredAt = copy.ConfiguredAt;
    live.ConfiguredBy = copy.ConfiguredBy;
  });
  return err;
}

}  // namespace vexo::model
