// The program's model of a speaker: its device description, now-playing state and volume state,
// as the speaker's XML documents carry them. Every leaf is text kept exactly as sent; users
// convert where they need to. The same records are stored in the state file.
#pragma once

#include <string>
#include <vector>

namespace vexo::api {

struct Component {
  std::string Text;
  std::string ComponentCategory;  // <componentCategory>
  std::string SoftwareVersion;    // <softwareVersion>
  std::string SerialNumber;       // <serialNumber>
  bool operator==(const Component&) const = default;
};

struct Components {
  std::string Text;
  std::vector<vexo::api::Component> Component;  // one per <component>
  bool operator==(const Components&) const = default;
};

struct NetworkInfo {
  std::string Text;
  std::string Type;        // attribute type
  std::string MacAddress;  // <macAddress>
  std::string IpAddress;   // <ipAddress>
  bool operator==(const NetworkInfo&) const = default;
};

// Answer to GET /info; root element <info>.
struct Player {
  std::string XMLName;                              // root element name, "info"
  std::string Text;                                 // character data directly inside <info>
  std::string DeviceID;                             // attribute deviceID
  std::string Name;                                 // <name>
  std::string Type;                                 // <type>
  std::string MargeAccountUUID;                     // <margeAccountUUID>
  vexo::api::Components Components;                 // <components>
  std::string MargeURL;                             // <margeURL>
  std::vector<vexo::api::NetworkInfo> NetworkInfo;  // one per <networkInfo>
  std::string ModuleType;                           // <moduleType>
  std::string Variant;                              // <variant>
  std::string VariantMode;                          // <variantMode>
  std::string CountryCode;                          // <countryCode>
  std::string RegionCode;                           // <regionCode>
  bool operator==(const Player&) const = default;
};

struct ContentItem {
  std::string Text;
  std::string Source;         // attribute source
  std::string Type;           // attribute type
  std::string Location;       // attribute location
  std::string SourceAccount;  // attribute sourceAccount
  std::string IsPresetable;   // attribute isPresetable
  std::string ItemName;       // <itemName>
  bool operator==(const ContentItem&) const = default;
};

struct Art {
  std::string Text;
  std::string ArtImageStatus;  // attribute artImageStatus
  bool operator==(const Art&) const = default;
};

struct Time {
  std::string Text;
  std::string Total;  // attribute total
  bool operator==(const Time&) const = default;
};

struct SeekSupported {
  std::string Text;
  std::string Value;  // attribute value
  bool operator==(const SeekSupported&) const = default;
};

struct Account {
  std::string Text;
  std::string SubscriptionType;  // attribute subscriptionType
  bool operator==(const Account&) const = default;
};

// Answer to GET /now_playing; the root element may have any name.
struct NowPlaying {
  std::string XMLNamePlaying;  // bound to a child <nowPlaying>; speakers send none
  std::string Source;          // root attribute source: "STANDBY", "INVALID_SOURCE", "LOCAL", ...
  std::string SourceAccount;   // root attribute sourceAccount
  vexo::api::ContentItem ContentItem;      // <ContentItem>
  std::string Track;                       // <track>
  std::string Artist;                      // <artist>
  std::string Album;                       // <album>
  std::string StationName;                 // <stationName>
  vexo::api::Art Art;                      // <art>
  vexo::api::Time Time;                    // <time>
  std::string SkipEnabled;                 // <skipEnabled>
  std::string PlayStatus;                  // <playStatus>: PLAY_STATE, PAUSE_STATE, STOP_STATE, ...
  std::string ShuffleSetting;              // <shuffleSetting>: SHUFFLE_ON, SHUFFLE_OFF
  std::string RepeatSetting;               // <repeatSetting>: REPEAT_OFF, REPEAT_ONE, REPEAT_ALL
  std::string SkipPreviousEnabled;         // <skipPreviousEnabled>
  vexo::api::SeekSupported SeekSupported;  // <seekSupported>
  vexo::api::Account Account;              // <account>
  std::string StreamType;                  // <streamType>
  std::string TrackID;                     // <trackID>
  bool operator==(const NowPlaying&) const = default;
};

// Answer to GET /volume.
struct Volume {
  std::string XMLNameVolume;   // bound to a child <volume>; speakers send none
  std::string TextVolume;      // character data directly inside the root
  std::string DeviceIDVolume;  // root attribute deviceID
  std::string Targetvolume;    // <targetvolume>, decimal text
  std::string Actualvolume;    // <actualvolume>
  std::string Muteenabled;     // <muteenabled>, "true" when muted
  bool operator==(const Volume&) const = default;
};

}  // namespace vexo::api
