// Saving a record that several threads share: the record is copied under its lock and written
// outside it, so no reader waits for the disk; the save's stamp is then carried back into the
// live record, as a save in place would have left it. Saves of one record take their turns, so
// the newest copy is always the one left on disk.
#pragma once

#include "quonkit/error.h"
#include "utils/guarded.h"

namespace vexo::model {

// Record: Configs or States (anything with SaveToFile, ConfiguredAt and ConfiguredBy).
template <typename Record>
[[nodiscard]] quonkit::Error SaveShared(utils::Guarded<Record>& shared) {
  // Two saves side by side could rename their files in the other order, and the older copy
  // would win.
  return shared.WithCopyInTurn([&shared](Record& copy) {
    quonkit::Error err = copy.SaveToFile();
    shared.With([&copy](Record& live) {
      live.ConfiguredAt = copy.ConfiguredAt;
      live.ConfiguredBy = copy.ConfiguredBy;
    });
    return err;
  });
}

}  // namespace vexo::model
