#include "speaker/xml_codec.h"

#include <string>

#include <pugixml.hpp>

#include "speaker/internal/xml_binding.h"

namespace vexo::api {
namespace {

// Parses `body`; on a syntax fault pugixml keeps the tree built up to the fault, which the
// callers still decode so that fields met before it are kept.
quonkit::Error Parse(std::string_view body, pugi::xml_document& doc, pugi::xml_node& root) {
  pugi::xml_parse_result result =
      doc.load_buffer(body.data(), body.size(), internal::kParseFlags, pugi::encoding_auto);
  root = doc.document_element();
  if (result) {
    return {};
  }
  if (result.status == pugi::status_no_document_element) {
    return quonkit::Error("XML syntax error: no root element");
  }
  return quonkit::Error("XML syntax error at offset " + std::to_string(result.offset) + ": " +
                        result.description());
}

template <typename Record, typename Decode>
quonkit::Error DecodeAnyRoot(std::string_view body, Record& out, Decode decode,
                             std::string* answeredBy) {
  pugi::xml_document doc;
  pugi::xml_node root;
  quonkit::Error err = Parse(body, doc, root);
  if (answeredBy != nullptr) {
    *answeredBy = root ? root.attribute("deviceID").value() : "";
  }
  if (root) {
    decode(root, out);
  }
  return err;
}

}  // namespace

quonkit::Error DecodeInfoDocument(std::string_view body, Player& out) {
  pugi::xml_document doc;
  pugi::xml_node root;
  quonkit::Error err = Parse(body, doc, root);
  if (!root) {
    return err;
  }
  // This error replaces a syntax error that Parse may have found in the same body.
  if (std::string_view(root.name()) != "info") {
    return quonkit::Error(std::string("expected element type <info> but have <") + root.name() +
                          ">");
  }
  internal::DecodePlayer(root, out);
  return err;
}

quonkit::Error DecodeNowPlayingDocument(std::string_view body, NowPlaying& out,
                                        std::string* answeredBy) {
  return DecodeAnyRoot(body, out, internal::DecodeNowPlaying, answeredBy);
}

quonkit::Error DecodeVolumeDocument(std::string_view body, Volume& out, std::string* answeredBy) {
  return DecodeAnyRoot(body, out, internal::DecodeVolume, answeredBy);
}

}  // namespace vexo::api
