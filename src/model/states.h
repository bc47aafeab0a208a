// The adapter's state: the speakers found by the last discovery and the last now-playing and
// volume records read, kept in data/state.xml under the work folder. A plain value type: whoever
// shares one between threads guards it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quonkit/error.h"
#include "speaker/records.h"

namespace vexo::model {

class States {
 public:
  std::string LogFile;       // <LogFile>; kept, not used
  std::string LogLevel;      // <LogLevel>; kept, not used
  std::string LogFormat;     // <LogFormat>; kept, not used
  std::string WorkDir;       // <WorkDir>; set by NewStates, replaced by the file's value
  std::string ConfiguredAt;  // <ConfiguredAt>
  std::string ConfiguredBy;  // <ConfiguredBy>
  std::vector<vexo::api::Player> Player;  // one <info> each, in the order found
  vexo::api::NowPlaying NowPlaying;       // <nowPlaying>
  vexo::api::Volume Volume;               // <volume>

  // Reads the file at Path() into this record (see DecodeXml). Returns the read or decoding
  // error.
  [[nodiscard]] quonkit::Error LoadFromFile();
  // Stamps the record ("auto", local time now) and replaces the file atomically with mode 0664.
  // The stamp stays even when the write fails.
  [[nodiscard]] quonkit::Error SaveToFile();
  // True when at least one speaker is known.
  bool IsConfigured() const { return !Player.empty(); }
  const std::string& Path() const { return path; }

  // Reads a state document into this record: the root's name is not looked at, its child
  // elements are matched by name in any order, unknown ones are ignored, missing ones leave
  // their field as it was, and each <info> appends one speaker. A malformed document is an
  // error and leaves the record unchanged.
  [[nodiscard]] quonkit::Error DecodeXml(std::string_view text);
  // The compact document of the file: no declaration, root <States>, the six text elements even
  // when empty, one <info> per speaker, then <nowPlaying> and <volume>.
  std::string EncodeXml() const;

  bool operator==(const States&) const = default;

 private:
  friend quonkit::Result<States> NewStates(const std::string& workDir);

  std::string path;  // full path of the file
};

// A record for `workDir` with its path fixed to <workDir>/data/state.xml, not yet loaded. When
// that file is missing, copies it from <workDir>/defaults/state.xml first (logged at info).
// Returns the copy's error with the record; the caller stops then.
[[nodiscard]] quonkit::Result<States> NewStates(const std::string& workDir);

}  // namespace vexo::model
