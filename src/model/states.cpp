/*
 * Turns the state record into an XML document and back, and keeps that document in a file. The
 * text fields go through one table of element names and members, which decoding searches and
 * encoding walks, while speakers, now-playing and volume are left to the api::internal functions.
 * NewStates sets the path and supplies a default file, so it comes before LoadFromFile and
 * SaveToFile.
 */
#include "model/states.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <pugixml.hpp>
#include <spdlog/spdlog.h>

#include "model/timestamp.h"
#include "speaker/internal/xml_binding.h"
#include "utils/files.h"
#include "utils/path.h"

namespace vexo::model {
namespace {

constexpr mode_t kStateMode = 0664;

struct TextElement {
  const char* name;
  std::string States::*field;
};

// Serves both directions: a row added here is read and written without further code. The order of
// the rows is the order of the elements in the saved file.
constexpr TextElement kTextElements[] = {
    {"LogFile", &States::LogFile},           {"LogLevel", &States::LogLevel},
    {"LogFormat", &States::LogFormat},       {"WorkDir", &States::WorkDir},
    {"ConfiguredAt", &States::ConfiguredAt}, {"ConfiguredBy", &States::ConfiguredBy},
};

// The element's own character data; text inside its child elements is not part of it.
std::string OwnText(const pugi::xml_node& element) {
  // Joins all direct text and CDATA pieces, so <LogFile>a<x>b</x>c</LogFile> gives "ac".
  std::string text;
  for (pugi::xml_node child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

class StringWriter final : public pugi::xml_writer {
 public:
  // pugixml may deliver a document in several chunks, so each call has to append rather than
  // assign.
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
  std::string out;
};

}  // namespace

quonkit::Error States::DecodeXml(std::string_view text) {
  pugi::xml_document doc;
  // Naming UTF-8 keeps pugixml from guessing the encoding from the first bytes.
  pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), api::internal::kParseFlags, pugi::encoding_utf8);
  if (!parsed) {
    return quonkit::Error(fmt::format("xml: {} at offset {}", parsed.description(), parsed.offset));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) {
    return quonkit::Error("xml: no root element");
  }
  // Decode into a copy so that a document that fails leaves the record as it was.
  States next = *this;
  for (pugi::xml_node child : root.children()) {
    if (child.type() != pugi::node_element) {
      continue;
    }
    std::string_view name = child.name();
    if (name == "info") {
      // The copy starts with the speakers already known, so a document with two <info> elements
      // read into a record that holds one speaker leaves three.
      api::Player& p = next.Player.emplace_back();
      api::internal::DecodePlayer(child, p);
      continue;
    }
    if (name == "nowPlaying") {
      api::internal::DecodeNowPlaying(child, next.NowPlaying);
      continue;
    }
    if (name == "volume") {
      api::internal::DecodeVolume(child, next.Volume);
      continue;
    }
    for (const TextElement& e : kTextElements) {
      if (name == e.name) {
        // Assigns rather than appends, so when an element is repeated the last one counts.
        next.*e.field = OwnText(child);
      }
    }
  }
  *this = std::move(next);
  return {};
}

std::string States::EncodeXml() const {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("States");
  for (const TextElement& e : kTextElements) {
    pugi::xml_node element = root.append_child(e.name);
    // An empty field gets an element without a text node, which the save flags below turn into
    // <LogFile></LogFile> rather than a self-closing tag.
    if (!(this->*e.field).empty()) {
      element.text().set((this->*e.field).c_str());
    }
  }
  for (const api::Player& p : Player) {
    api::internal::EncodePlayer(root, p);
  }
  api::internal::EncodeNowPlaying(root, NowPlaying);
  api::internal::EncodeVolume(root, Volume);
  StringWriter w;
  doc.save(w, "",
           pugi::format_raw | pugi::format_no_declaration | pugi::format_no_empty_element_tags,
           pugi::encoding_utf8);
  // A member of a local object is not moved on return by itself, so the explicit move saves a copy
  // of the whole document.
  return std::move(w.out);
}

quonkit::Error States::LoadFromFile() {
  auto [text, err] = utils::ReadFile(path);
  if (err) {
    return err;
  }
  return DecodeXml(text);
}

quonkit::Error States::SaveToFile() {
  ConfiguredBy = "auto";
  ConfiguredAt = LocalTimestamp(std::chrono::system_clock::now());
  return utils::WriteFileAtomic(path, EncodeXml(), kStateMode);
}

quonkit::Result<States> NewStates(const std::string& workDir) {
  States s;
  s.WorkDir = workDir;
  s.path = utils::JoinPath({workDir, "data", "state.xml"});
  if (utils::FileExists(s.path)) {
    return {std::move(s), {}};
  }
  spdlog::info("State file doesn't exist.Loading default state");
  quonkit::Error err = utils::CopyFile(utils::JoinPath({workDir, "defaults", "state.xml"}), s.path);
  return {std::move(s), std::move(err)};
}

}  // namespace vexo::model
