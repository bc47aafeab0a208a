/*
 * Copies speaker records out of pugixml trees and back into them. Each decoder takes the
 * attributes it knows, then walks the child elements: a table binds the plain text children to
 * fields, and names outside the table are compared one by one for nested records and lists. The
 * encoders append nodes in a fixed sequence, so the order of their calls is the order of the
 * written document. The two directions share no table, so a field added to one must be added to
 * the other by hand.
 */
#include "speaker/internal/xml_binding.h"

#include <cstring>
#include <string>

namespace vexo::api::internal {
namespace {

// Character data directly inside `node`; text inside child elements belongs to them.
std::string CharData(const pugi::xml_node& node) {
  // Pieces separated by child elements or CDATA sections are joined without a separator:
  // <a>x<b>y</b>z</a> gives "xz".
  std::string text;
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

// Sets `field` only when the attribute is present.
void Attr(const pugi::xml_node& node, const char* name, std::string& field) {
  // A missing attribute comes back as a null handle, which tests false. One that is present but
  // empty tests true and clears the field.
  if (pugi::xml_attribute a = node.attribute(name)) {
    field = a.value();
  }
}

// The comparison is case-sensitive. pugixml returns an empty string, not a null pointer, for a
// node without a name, so strcmp is fine with text nodes.
bool Is(const pugi::xml_node& node, const char* name) {
  return std::strcmp(node.name(), name) == 0;
}

// Each table row binds one child element to one text field of the record.
template <typename Record>
struct TextElement {
  const char* name;
  std::string Record::*field;
};

// Returns true when a row claimed the child, which lets callers skip their checks for nested
// records. The field is assigned, not appended to, so the last of several elements with the same
// name wins and an empty element clears the field.
template <typename Record, std::size_t N>
bool DecodeTextElement(const pugi::xml_node& child, Record& r,
                       const TextElement<Record> (&table)[N]) {
  for (const TextElement<Record>& e : table) {
    if (Is(child, e.name)) {
      r.*(e.field) = CharData(child);
      return true;
    }
  }
  return false;
}

void DecodeComponent(const pugi::xml_node& node, Component& c) {
  static constexpr TextElement<Component> kElements[] = {
      {"componentCategory", &Component::ComponentCategory},
      {"softwareVersion", &Component::SoftwareVersion},
      {"serialNumber", &Component::SerialNumber},
  };
  // With kParseFlags, the line breaks and indentation between the child elements are character
  // data too and end up in Text.
  c.Text = CharData(node);
  for (const pugi::xml_node& child : node.children()) {
    // Processing instructions also carry names in pugixml; the type check keeps one from being
    // taken for an element.
    if (child.type() == pugi::node_element) {
      DecodeTextElement(child, c, kElements);
    }
  }
}

void DecodeComponents(const pugi::xml_node& node, Components& c) {
  c.Text = CharData(node);
  // Entries are added behind those already in the list, so decoding twice into the same record
  // doubles them. A component without known children still gets an entry.
  for (const pugi::xml_node& child : node.children("component")) {
    DecodeComponent(child, c.Component.emplace_back());
  }
}

void DecodeNetworkInfo(const pugi::xml_node& node, NetworkInfo& n) {
  static constexpr TextElement<NetworkInfo> kElements[] = {
      {"macAddress", &NetworkInfo::MacAddress},
      {"ipAddress", &NetworkInfo::IpAddress},
  };
  n.Text = CharData(node);
  Attr(node, "type", n.Type);
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element) {
      DecodeTextElement(child, n, kElements);
    }
  }
}

void DecodeContentItem(const pugi::xml_node& node, ContentItem& c) {
  c.Text = CharData(node);
  Attr(node, "source", c.Source);
  Attr(node, "type", c.Type);
  Attr(node, "location", c.Location);
  Attr(node, "sourceAccount", c.SourceAccount);
  Attr(node, "isPresetable", c.IsPresetable);
  // With several itemName elements, the last one stays.
  for (const pugi::xml_node& child : node.children("itemName")) {
    c.ItemName = CharData(child);
  }
}

// The small records made of character data and one attribute (art, time, seekSupported,
// account).
template <typename Record>
void DecodeTextWithAttr(const pugi::xml_node& node, Record& r, const char* attr,
                        std::string Record::*field) {
  // Text is replaced even when the element is empty, while the attribute's field keeps its value
  // if the attribute is absent.
  r.Text = CharData(node);
  Attr(node, attr, r.*field);
}

// Returns the new element so that the caller can hang attributes on it. The text is passed in
// unescaped because pugixml escapes it on saving: "Rock & Roll" is written as "Rock &amp; Roll".
pugi::xml_node AddText(pugi::xml_node parent, const char* name, const std::string& text) {
  pugi::xml_node node = parent.append_child(name);
  if (!text.empty()) {
    node.append_child(pugi::node_pcdata).set_value(text.c_str());
  }
  return node;
}

// Written for an empty value as well, so after a save and reload an attribute that was once absent
// reads as present and empty.
void AddAttr(pugi::xml_node node, const char* name, const std::string& value) {
  node.append_attribute(name).set_value(value.c_str());
}

// Appends behind the children the node already has, so where this is called decides where the text
// stands in the element.
void AddCharData(pugi::xml_node node, const std::string& text) {
  if (!text.empty()) {
    node.append_child(pugi::node_pcdata).set_value(text.c_str());
  }
}

}  // namespace

void DecodePlayer(const pugi::xml_node& info, Player& p) {
  // Only children that are plain text belong here; EncodePlayer needs a matching AddText, or the
  // value is missing from the state file.
  static constexpr TextElement<Player> kElements[] = {
      {"name", &Player::Name},
      {"type", &Player::Type},
      {"margeAccountUUID", &Player::MargeAccountUUID},
      {"margeURL", &Player::MargeURL},
      {"moduleType", &Player::ModuleType},
      {"variant", &Player::Variant},
      {"variantMode", &Player::VariantMode},
      {"countryCode", &Player::CountryCode},
      {"regionCode", &Player::RegionCode},
  };
  p.XMLName = info.name();
  p.Text = CharData(info);
  Attr(info, "deviceID", p.DeviceID);
  for (const pugi::xml_node& child : info.children()) {
    // The order matters: the table is tried only for elements, and a child it claims never reaches
    // the name checks below.
    if (child.type() != pugi::node_element || DecodeTextElement(child, p, kElements)) {
      continue;
    }
    if (Is(child, "components")) {
      // There is one Components record, so a second `components` element replaces its Text but
      // adds to its component list.
      DecodeComponents(child, p.Components);
    } else if (Is(child, "networkInfo")) {
      // Unlike `components`, each `networkInfo` element gets a list entry of its own.
      DecodeNetworkInfo(child, p.NetworkInfo.emplace_back());
    }
  }
}

void DecodeNowPlaying(const pugi::xml_node& root, NowPlaying& np) {
  static constexpr TextElement<NowPlaying> kElements[] = {
      {"track", &NowPlaying::Track},
      {"artist", &NowPlaying::Artist},
      {"album", &NowPlaying::Album},
      {"stationName", &NowPlaying::StationName},
      {"skipEnabled", &NowPlaying::SkipEnabled},
      {"playStatus", &NowPlaying::PlayStatus},
      {"shuffleSetting", &NowPlaying::ShuffleSetting},
      {"repeatSetting", &NowPlaying::RepeatSetting},
      {"skipPreviousEnabled", &NowPlaying::SkipPreviousEnabled},
      {"streamType", &NowPlaying::StreamType},
      {"trackID", &NowPlaying::TrackID},
  };
  // The root's own character data and name are not kept, unlike in DecodePlayer.
  Attr(root, "source", np.Source);
  Attr(root, "sourceAccount", np.SourceAccount);
  for (const pugi::xml_node& child : root.children()) {
    if (child.type() != pugi::node_element || DecodeTextElement(child, np, kElements)) {
      continue;
    }
    if (Is(child, "nowPlaying")) {
      // Only the name is stored; whatever the nested element contains is ignored.
      np.XMLNamePlaying = child.name();
    } else if (Is(child, "ContentItem")) {
      // Filled in place: without a ContentItem child, a reused record keeps the item from its
      // previous decode.
      DecodeContentItem(child, np.ContentItem);
    } else if (Is(child, "art")) {
      DecodeTextWithAttr(child, np.Art, "artImageStatus", &Art::ArtImageStatus);
    } else if (Is(child, "time")) {
      DecodeTextWithAttr(child, np.Time, "total", &Time::Total);
    } else if (Is(child, "seekSupported")) {
      DecodeTextWithAttr(child, np.SeekSupported, "value", &SeekSupported::Value);
    } else if (Is(child, "account")) {
      DecodeTextWithAttr(child, np.Account, "subscriptionType", &Account::SubscriptionType);
    }
  }
}

void DecodeVolume(const pugi::xml_node& root, Volume& v) {
  static constexpr TextElement<Volume> kElements[] = {
      {"targetvolume", &Volume::Targetvolume},
      {"actualvolume", &Volume::Actualvolume},
      {"muteenabled", &Volume::Muteenabled},
  };
  v.TextVolume = CharData(root);
  Attr(root, "deviceID", v.DeviceIDVolume);
  for (const pugi::xml_node& child : root.children()) {
    if (child.type() != pugi::node_element || DecodeTextElement(child, v, kElements)) {
      continue;
    }
    // This is a child of the root with that name, not the root itself, so a plain answer without
    // the nested element leaves XMLNameVolume as it was.
    if (Is(child, "volume")) {
      v.XMLNameVolume = child.name();
    }
  }
}

void EncodePlayer(pugi::xml_node parent, const Player& p) {
  // The name is fixed; XMLName is not consulted, even if the record was decoded from an element
  // with another name.
  pugi::xml_node info = parent.append_child("info");
  AddAttr(info, "deviceID", p.DeviceID);
  // Text that CharData joined from several places goes out as one run ahead of the children, so
  // the original spacing between them is not restored.
  AddCharData(info, p.Text);
  AddText(info, "name", p.Name);
  AddText(info, "type", p.Type);
  AddText(info, "margeAccountUUID", p.MargeAccountUUID);
  // Written even when the list is empty, so the element is present in each encoded player.
  pugi::xml_node components = info.append_child("components");
  AddCharData(components, p.Components.Text);
  for (const Component& c : p.Components.Component) {
    pugi::xml_node component = components.append_child("component");
    AddCharData(component, c.Text);
    AddText(component, "componentCategory", c.ComponentCategory);
    AddText(component, "softwareVersion", c.SoftwareVersion);
    AddText(component, "serialNumber", c.SerialNumber);
  }
  AddText(info, "margeURL", p.MargeURL);
  for (const NetworkInfo& n : p.NetworkInfo) {
    pugi::xml_node network = info.append_child("networkInfo");
    AddAttr(network, "type", n.Type);
    AddCharData(network, n.Text);
    AddText(network, "macAddress", n.MacAddress);
    AddText(network, "ipAddress", n.IpAddress);
  }
  AddText(info, "moduleType", p.ModuleType);
  AddText(info, "variant", p.Variant);
  AddText(info, "variantMode", p.VariantMode);
  AddText(info, "countryCode", p.CountryCode);
  AddText(info, "regionCode", p.RegionCode);
}

void EncodeNowPlaying(pugi::xml_node parent, const NowPlaying& np) {
  pugi::xml_node root = parent.append_child("nowPlaying");
  AddAttr(root, "source", np.Source);
  AddAttr(root, "sourceAccount", np.SourceAccount);
  // On reading back, this empty child is what makes DecodeNowPlaying set XMLNamePlaying.
  root.append_child("nowPlaying");
  // Attributes may follow the text here, since pugixml keeps them apart from child nodes and
  // writes them in the start tag.
  pugi::xml_node item = AddText(root, "ContentItem", np.ContentItem.Text);
  AddAttr(item, "source", np.ContentItem.Source);
  AddAttr(item, "type", np.ContentItem.Type);
  AddAttr(item, "location", np.ContentItem.Location);
  AddAttr(item, "sourceAccount", np.ContentItem.SourceAccount);
  AddAttr(item, "isPresetable", np.ContentItem.IsPresetable);
  AddText(item, "itemName", np.ContentItem.ItemName);
  AddText(root, "track", np.Track);
  AddText(root, "artist", np.Artist);
  AddText(root, "album", np.Album);
  AddText(root, "stationName", np.StationName);
  AddAttr(AddText(root, "art", np.Art.Text), "artImageStatus", np.Art.ArtImageStatus);
  AddAttr(AddText(root, "time", np.Time.Text), "total", np.Time.Total);
  AddText(root, "skipEnabled", np.SkipEnabled);
  AddText(root, "playStatus", np.PlayStatus);
  AddText(root, "shuffleSetting", np.ShuffleSetting);
  AddText(root, "repeatSetting", np.RepeatSetting);
  AddText(root, "skipPreviousEnabled", np.SkipPreviousEnabled);
  AddAttr(AddText(root, "seekSupported", np.SeekSupported.Text), "value", np.SeekSupported.Value);
  AddAttr(AddText(root, "account", np.Account.Text), "subscriptionType",
          np.Account.SubscriptionType);
  AddText(root, "streamType", np.StreamType);
  AddText(root, "trackID", np.TrackID);
}

void EncodeVolume(pugi::xml_node parent, const Volume& v) {
  pugi::xml_node root = parent.append_child("volume");
  AddAttr(root, "deviceID", v.DeviceIDVolume);
  root.append_child("volume");
  // The text lands after the nested `volume` element but still directly inside the root, which is
  // where DecodeVolume looks for it.
  AddCharData(root, v.TextVolume);
  AddText(root, "targetvolume", v.Targetvolume);
  AddText(root, "actualvolume", v.Actualvolume);
  AddText(root, "muteenabled", v.Muteenabled);
}

}  // namespace vexo::api::internal
