// What one text frame of a speaker's push channel says: the greeting sent on connect, or a list
// of updates of which the now-playing and volume ones are decoded into the speaker records
// exactly as a "/now_playing" or "/volume" read decodes them, so that a push update and a
// polling read of the same state give the same record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quonkit/error.h"
#include "speaker/records.h"

namespace vexo::api {

struct PushUpdate {
  enum class Kind {
    kBanner,       // <SoundTouchSdkInfo .../>, sent once on connect; carries no state
    kNowPlaying,   // <nowPlayingUpdated><nowPlaying ...>: `nowPlaying` holds the record
    kVolume,       // <volumeUpdated><volume>...: `volume` holds the record
    kEmptyVolume,  // <volumeUpdated> without a usable volume: read "/volume" instead
    kIgnored,      // any other update (a nowPlayingUpdated without <nowPlaying> too), or a
                   // document of another kind
  };
  Kind kind = Kind::kIgnored;
  // The update's element name ("nowPlayingUpdated", "presetsUpdated", "SoundTouchSdkInfo", ...).
  std::string element;
  // The speaker it names: the deviceID attribute of the update element, else of the record
  // inside it (<nowPlaying>, <volume>, ...); empty when neither has one.
  std::string deviceId;
  api::NowPlaying nowPlaying;  // kNowPlaying: decoded into a fresh record
  api::Volume volume;          // kVolume: decoded into a fresh record
};

struct PushFrame {
  std::string deviceId;  // the deviceID attribute of the root element; empty without one
  // One entry per child element of <updates>, in document order (speakers send one); one entry
  // for the banner or a root element of another name.
  std::vector<PushUpdate> updates;
};

// Decodes one frame's text. The only error is a text that is not a well-formed XML document
// (the connection that carried it is then not to be trusted). A volume update counts as empty
// when its <volume> element is missing or lacks <targetvolume> or <muteenabled>: half a record
// must not be reported as a volume of 0.
[[nodiscard]] quonkit::Result<PushFrame> DecodePushFrame(std::string_view text);

}  // namespace vexo::api
