/*
 * Decodes one push frame into a PushFrame that owns all its text. DecodePushFrame() parses the
 * document and sorts it by root element, and passes each element under an updates root to
 * DecodeUpdate(), which picks the record decoder. An unknown element is kept as an ignored entry
 * instead of failing the frame.
 */
#include "speaker/push_update.h"

#include <string>

#include <pugixml.hpp>

#include "speaker/internal/xml_binding.h"

namespace vexo::api {
namespace {

bool Is(const pugi::xml_node& node, std::string_view name) {
  return name == node.name();
}

PushUpdate DecodeUpdate(const pugi::xml_node& node) {
  PushUpdate update;
  update.element = node.name();
  update.deviceId = node.attribute("deviceID").value();
  // Falls back to the first child element that carries the attribute. Without one, find_child
  // gives a null node, whose attribute value reads as an empty string.
  if (update.deviceId.empty()) {
    update.deviceId = node.find_child([](const pugi::xml_node& n) {
                            return n.type() == pugi::node_element && n.attribute("deviceID");
                          })
                          .attribute("deviceID")
                          .value();
  }
  if (Is(node, "nowPlayingUpdated")) {
    // Without the inner element the kind keeps its default, kIgnored, so no empty record passes
    // for a playback state.
    if (pugi::xml_node np = node.child("nowPlaying")) {
      update.kind = PushUpdate::Kind::kNowPlaying;
      internal::DecodeNowPlaying(np, update.nowPlaying);
    }
    return update;
  }
  if (Is(node, "volumeUpdated")) {
    pugi::xml_node volume = node.child("volume");
    if (!volume || !volume.child("targetvolume") || !volume.child("muteenabled")) {
      update.kind = PushUpdate::Kind::kEmptyVolume;
      return update;
    }
    update.kind = PushUpdate::Kind::kVolume;
    internal::DecodeVolume(volume, update.volume);
  }
  return update;
}

}  // namespace

quonkit::Result<PushFrame> DecodePushFrame(std::string_view text) {
  pugi::xml_document doc;
  const pugi::xml_parse_result result =
      doc.load_buffer(text.data(), text.size(), internal::kParseFlags, pugi::encoding_auto);
  const pugi::xml_node root = doc.document_element();
  if (!result) {
    return {
        {},
        quonkit::Error("push frame is not an XML document: " + std::string(result.description()) +
                       " at offset " + std::to_string(result.offset))};
  }
  if (!root) {
    return {{}, quonkit::Error("push frame is not an XML document: no root element")};
  }
  PushFrame frame;
  frame.deviceId = root.attribute("deviceID").value();
  if (Is(root, "SoundTouchSdkInfo")) {
    frame.updates.push_back({PushUpdate::Kind::kBanner, root.name(), {}, {}, {}});
    return {std::move(frame), {}};
  }
  if (!Is(root, "updates")) {
    frame.updates.push_back({PushUpdate::Kind::kIgnored, root.name(), {}, {}, {}});
    return {std::move(frame), {}};
  }
  for (const pugi::xml_node& child : root.children()) {
    // Skips nodes that are not elements, such as text or comments between the updates.
    if (child.type() == pugi::node_element) {
      frame.updates.push_back(DecodeUpdate(child));
    }
  }
  return {std::move(frame), {}};
}

}  // namespace vexo::api
