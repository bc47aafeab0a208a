// The XML binding of the speaker records, shared by the speaker client (answers from a speaker)
// and the state file (which stores the same records under the same names). Decoding fills only
// what the document carries; encoding writes the state file's form of each record.
#pragma once

#include <pugixml.hpp>

#include "speaker/records.h"

namespace vexo::api::internal {

// Parse flags for speaker answers and the state file: keep white-space character data (the
// records keep it verbatim) and leave attribute values untouched apart from entity escapes.
inline constexpr unsigned int kParseFlags =
    pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata;

// Decoders. Names match exactly; elements and attributes the record lacks are skipped; a field
// whose element or attribute is absent keeps its value; an element-bound field takes the
// element's own character data (child elements are not part of it); list fields get one entry
// appended per element, in document order.

// `info` is the element that describes the speaker; its name goes to XMLName. Does not check
// the name: callers that require `info` check it first.
void DecodePlayer(const pugi::xml_node& info, Player& p);
// `root` is the document's root element (any name): its `source`/`sourceAccount` attributes
// and child elements fill the record; a child `nowPlaying` sets XMLNamePlaying.
void DecodeNowPlaying(const pugi::xml_node& root, NowPlaying& np);
// `root` is the document's root element (any name); a child `volume` sets XMLNameVolume.
void DecodeVolume(const pugi::xml_node& root, Volume& v);

// Encoders: each appends one element (`info`, `nowPlaying`, `volume`) to `parent`, with the
// record's attributes on it and then its character data and child elements in field order.
// Empty values become empty attributes and childless elements (save with
// pugi::format_no_empty_element_tags to write them as <a></a>). Inside `nowPlaying` and
// `volume` the first child is an empty element of the same name, whatever XMLNamePlaying /
// XMLNameVolume hold.
void EncodePlayer(pugi::xml_node parent, const Player& p);
void EncodeNowPlaying(pugi::xml_node parent, const NowPlaying& np);
void EncodeVolume(pugi::xml_node parent, const Volume& v);

}  // namespace vexo::api::internal
