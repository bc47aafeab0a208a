/*
 * Turns the JSON text of an app manifest into the manifest records and writes those records back
 * as JSON. Loading reads the file whole, parses it to an ordered document and walks it with the
 * Decode overloads; each hands Decoder::Object a table that pairs a member name with a handler
 * filling one field. One Decoder serves the whole walk and holds the first type error, so decoding
 * goes on past a bad member and the error is looked at once at the end. The WriteJson methods emit
 * the same names in a fixed order, so a new field needs an entry both in its Decode table and in
 * its WriteJson to survive a round trip.
 */
#include "quonkit/edgeapp/manifest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "quonkit/internal/json_fields.h"

namespace quonkit::edgeapp {
namespace {

using internal::WriteRecordList;
using internal::WriteStringList;
using internal::WriteStringMap;

// Objects are read in document order so that, as with a streaming decoder, the first type
// error met is the one reported and a later duplicate member wins.
using InJson = nlohmann::ordered_json;

// Folds ASCII letters only: "Val_T" equals "val_t", while bytes outside A-Z must match exactly.
// The size check comes first so that one index is valid for both texts.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  // Written out by hand rather than with std::tolower, so the result doesn't depend on the locale
  // and a negative char is no problem.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// The kind as error messages name it. The default covers the signed, unsigned and float number
// types, which a reader of the message need not tell apart.
std::string_view KindName(const InJson& v) {
  switch (v.type()) {
    case InJson::value_t::object:
      return "object";
    case InJson::value_t::array:
      return "array";
    case InJson::value_t::string:
      return "string";
    case InJson::value_t::boolean:
      return "bool";
    case InJson::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Any JSON value as the manifest keeps it: every number becomes a float.
nlohmann::json ToAny(const InJson& v) {
  // Recurses through containers into plain nlohmann::json, whose objects are sorted by key, so
  // document order ends here. The get_ptr calls return null on a type mismatch; dereferencing them
  // is valid only because the case label has just fixed the type.
  switch (v.type()) {
    case InJson::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, member] : v.items()) {
        out[key] = ToAny(member);
      }
      return out;
    }
    case InJson::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& element : v) {
        out.push_back(ToAny(element));
      }
      return out;
    }
    case InJson::value_t::string:
      return *v.get_ptr<const std::string*>();
    case InJson::value_t::boolean:
      return *v.get_ptr<const bool*>();
    case InJson::value_t::number_integer:
      // Integers beyond 2^53 in size can lose their last digits: 9007199254740993 becomes
      // 9007199254740992.
      return static_cast<double>(*v.get_ptr<const std::int64_t*>());
    case InJson::value_t::number_unsigned:
      return static_cast<double>(*v.get_ptr<const std::uint64_t*>());
    case InJson::value_t::number_float:
      return *v.get_ptr<const double*>();
    default:
      return nullptr;
  }
}

// Decodes leniently: a member of the wrong type is skipped and the first such error kept.
class Decoder {
 public:
  using Member = std::function<void(const InJson&, const std::string&)>;

  // Tests false until the first Fail, so it is meaningful only after the walk is finished.
  const Error& Err() const { return err_; }

  // Later errors are dropped, which keeps the first in document order. With "auth": {"type": 5}
  // the text is "json: cannot unmarshal number into manifest field auth.type of type string".
  void Fail(const InJson& v, const std::string& path, std::string_view want) {
    if (err_) {
      return;
    }
    err_ = Error("json: cannot unmarshal " + std::string(KindName(v)) + " into manifest field " +
                 path + " of type " + std::string(want));
  }

  // Null leaves the record as it is; members are matched to `fields` by exact key first, then
  // ignoring letter case; other members are ignored.
  void Object(const InJson& v, const std::string& path,
              std::initializer_list<std::pair<std::string_view, Member>> fields) {
    // Null is not an error here: "auth": null keeps the AppAuth already in the record, and a file
    // holding just null loads with nothing changed.
    if (v.is_null()) {
      return;
    }
    if (!v.is_object()) {
      Fail(v, path, "object");
      return;
    }
    // Walking the document rather than the table makes the handlers run in document order. "id"
    // and "ID" in one object both reach the field "id", and the later one overwrites the earlier.
    for (const auto& [key, member] : v.items()) {
      const std::pair<std::string_view, Member>* match = nullptr;
      for (const auto& field : fields) {
        if (field.first == key) {
          match = &field;
          break;
        }
        // The first match that ignores case is only remembered; the search goes on because an
        // exact match further down the table must win.
        if (match == nullptr && EqualFold(field.first, key)) {
          match = &field;
        }
      }
      if (match != nullptr) {
        // The path is built from the table's spelling, not the document's: "Auth": {"TYPE": 5} is
        // reported as auth.type. An empty parent path adds no leading dot.
        match->second(member, path.empty() ? std::string(match->first)
                                           : path + "." + std::string(match->first));
      }
    }
  }

  // On null or a wrong type `out` keeps what it held, so the caller decides the fallback by what
  // it passes in. Bool follows the same rule.
  void String(const InJson& v, std::string& out, const std::string& path) {
    if (v.is_null()) {
      return;
    }
    if (!v.is_string()) {
      Fail(v, path, "string");
      return;
    }
    out = *v.get_ptr<const std::string*>();
  }

  void Bool(const InJson& v, bool& out, const std::string& path) {
    if (v.is_null()) {
      return;
    }
    if (!v.is_boolean()) {
      Fail(v, path, "bool");
      return;
    }
    out = *v.get_ptr<const bool*>();
  }

  // Takes no path because it cannot fail. Unlike String and Bool, a null is stored and replaces
  // the earlier value.
  void Any(const InJson& v, nlohmann::json& out) { out = ToAny(v); }

  // A wrong-typed member keeps its key with an empty text.
  void Label(const InJson& v, std::optional<MultilingualLabel>& out, const std::string& path) {
    // For a label null means absent, so it clears the map instead of leaving it.
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!v.is_object()) {
      Fail(v, path, "map of text");
      return;
    }
    // An existing map is added to, not replaced. Labels sit in freshly built list elements, so
    // this matters when one object spells the key twice, as "label" and "Label": the languages of
    // both are merged.
    if (!out) {
      out.emplace();
    }
    for (const auto& [key, member] : v.items()) {
      // Declared inside the loop so that each language starts empty; {"en": null} therefore stores
      // "en" with an empty text and no error.
      std::string text;
      String(member, text, path + "." + key);
      (*out)[key] = std::move(text);
    }
  }

  // The list is replaced by a new one; an element of the wrong type stays empty.
  template <typename T, typename DecodeOne>
  void List(const InJson& v, std::optional<std::vector<T>>& out, const std::string& path,
            DecodeOne decodeOne) {
    // Null makes the list absent, while [] makes it present and empty; the two stay distinct in
    // the record.
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!v.is_array()) {
      Fail(v, path, "list");
      return;
    }
    // Built aside and moved in at the end, so the old elements never mix with the new ones.
    std::vector<T> list;
    list.reserve(v.size());
    for (const auto& element : v) {
      // Each element starts from its default value, and decodeOne leaves it so on null: [null,
      // "a"] gives an empty text and then "a", which keeps positions. The list's own path is
      // passed on without an index, so a bad id in the third config reads configs.id.
      T item{};
      decodeOne(element, item, path);
      list.push_back(std::move(item));
    }
    out = std::move(list);
  }

  void StringList(const InJson& v, std::optional<std::vector<std::string>>& out,
                  const std::string& path) {
    // The lambda adapts String to the argument order List expects: element, target, path.
    List(v, out, path,
         [this](const InJson& e, std::string& s, const std::string& p) { String(e, s, p); });
  }

 private:
  Error err_;
};

// The handlers here and in the other overloads capture `d` and `out` by reference. That holds
// because Object calls them before it returns and keeps none of them.
void Decode(Decoder& d, const InJson& v, AppStates& out, const std::string& path) {
  d.Object(
      v, path,
      {
          {"app", [&](const InJson& m, const std::string& p) { d.String(m, out.App, p); }},
          {"connection",
           [&](const InJson& m, const std::string& p) { d.String(m, out.Connection, p); }},
          {"config", [&](const InJson& m, const std::string& p) { d.String(m, out.Config, p); }},
          {"auth", [&](const InJson& m, const std::string& p) { d.String(m, out.Auth, p); }},
          {"last_error_text",
           [&](const InJson& m, const std::string& p) { d.String(m, out.LastErrorText, p); }},
          {"last_error_code",
           [&](const InJson& m, const std::string& p) { d.String(m, out.LastErrorCode, p); }},
      });
}

// UI and Val have no overload of their own; their members are decoded by nested tables inside this
// one.
void Decode(Decoder& d, const InJson& v, AppConfig& out, const std::string& path) {
  d.Object(v, path,
           {
               {"id", [&](const InJson& m, const std::string& p) { d.String(m, out.ID, p); }},
               {"label", [&](const InJson& m, const std::string& p) { d.Label(m, out.Label, p); }},
               {"val_t", [&](const InJson& m, const std::string& p) { d.String(m, out.ValT, p); }},
               {"ui",
                [&](const InJson& m, const std::string& p) {
                  // Passing `p` on as the parent makes an error in the nested table read
                  // configs.ui.type. A null "ui" leaves UI at its defaults.
                  d.Object(m, p,
                           {
                               {"type", [&](const InJson& u,
                                            const std::string& q) { d.String(u, out.UI.Type, q); }},
                               {"select", [&](const InJson& u,
                                              const std::string&) { d.Any(u, out.UI.Select); }},
                           });
                }},
               {"val",
                [&](const InJson& m, const std::string& p) {
                  // Goes through ToAny, so a default of 5 is held as the float 5.0.
                  d.Object(m, p,
                           {
                               {"default", [&](const InJson& u,
                                               const std::string&) { d.Any(u, out.Val.Default); }},
                           });
                }},
               {"is_required",
                [&](const InJson& m, const std::string& p) { d.Bool(m, out.IsRequired, p); }},
               {"config_point",
                [&](const InJson& m, const std::string& p) { d.String(m, out.ConfigPoint, p); }},
               {"hidden", [&](const InJson& m, const std::string& p) { d.Bool(m, out.Hidden, p); }},
           });
}

// The three texts are labels and merge by language, whereas the two lists of names are replaced
// whole.
void Decode(Decoder& d, const InJson& v, AppUBLock& out, const std::string& path) {
  d.Object(
      v, path,
      {
          {"id", [&](const InJson& m, const std::string& p) { d.String(m, out.ID, p); }},
          {"header", [&](const InJson& m, const std::string& p) { d.Label(m, out.Header, p); }},
          {"text", [&](const InJson& m, const std::string& p) { d.Label(m, out.Text, p); }},
          {"configs",
           [&](const InJson& m, const std::string& p) { d.StringList(m, out.Configs, p); }},
          {"buttons",
           [&](const InJson& m, const std::string& p) { d.StringList(m, out.Buttons, p); }},
          {"footer", [&](const InJson& m, const std::string& p) { d.Label(m, out.Footer, p); }},
          {"hidden", [&](const InJson& m, const std::string& p) { d.Bool(m, out.Hidden, p); }},
      });
}

// Buttons are decoded as elements of "ui_buttons", so errors carry paths such as
// ui_buttons.req.serv.
void Decode(Decoder& d, const InJson& v, UIButton& out, const std::string& path) {
  d.Object(v, path,
           {
               {"id", [&](const InJson& m, const std::string& p) { d.String(m, out.ID, p); }},
               {"label", [&](const InJson& m, const std::string& p) { d.Label(m, out.Label, p); }},
               {"req",
                [&](const InJson& m, const std::string& p) {
                  d.Object(
                      m, p,
                      {
                          {"serv", [&](const InJson& u,
                                       const std::string& q) { d.String(u, out.Req.Serv, q); }},
                          {"intf_t", [&](const InJson& u,
                                         const std::string& q) { d.String(u, out.Req.IntfT, q); }},
                          {"val", [&](const InJson& u,
                                      const std::string& q) { d.String(u, out.Req.Val, q); }},
                      });
                }},
               {"hidden", [&](const InJson& m, const std::string& p) { d.Bool(m, out.Hidden, p); }},
           });
}

void Decode(Decoder& d, const InJson& v, AppAuth& out, const std::string& path) {
  // Makes the handler for one text field. The returned lambda refers to the record's string
  // itself, not to the parameter `field`, so it stays valid after this helper has returned.
  auto text = [&](std::string& field) {
    return [&d, &field](const InJson& m, const std::string& p) { d.String(m, field, p); };
  };
  d.Object(v, path,
           {
               {"type", text(out.Type)},
               {"code_grant_login_page_url", text(out.CodeGrantLoginPageUrl)},
               {"redirect_url", text(out.RedirectURL)},
               {"client_id", text(out.ClientID)},
               {"secret", text(out.Secret)},
               {"partner_id", text(out.PartnerID)},
               {"auth_endpoint", text(out.AuthEndpoint)},
           });
}

// The field names differ from the keys: "intf_t" fills Type, "msg_t" MsgType, "val_t" ValueType
// and "ver" Version.
void Decode(Decoder& d, const InJson& v, quontype::Interface& out, const std::string& path) {
  auto text = [&](std::string& field) {
    return [&d, &field](const InJson& m, const std::string& p) { d.String(m, field, p); };
  };
  d.Object(v, path,
           {
               {"intf_t", text(out.Type)},
               {"msg_t", text(out.MsgType)},
               {"val_t", text(out.ValueType)},
               {"ver", text(out.Version)},
           });
}

void Decode(Decoder& d, const InJson& v, AppService& out, const std::string& path) {
  d.Object(
      v, path,
      {
          {"name", [&](const InJson& m, const std::string& p) { d.String(m, out.Name, p); }},
          {"alias", [&](const InJson& m, const std::string& p) { d.String(m, out.Alias, p); }},
          {"address", [&](const InJson& m, const std::string& p) { d.String(m, out.Address, p); }},
          {"interfaces",
           [&](const InJson& m, const std::string& p) {
             // Calls List directly because DecodeList is declared only further down.
             d.List(m, out.Interfaces, p,
                    [&d](const InJson& e, quontype::Interface& i, const std::string& q) {
                      Decode(d, e, i, q);
                    });
           }},
      });
}

// Decodes a list of records of type T with the Decode overload for T.
template <typename T>
void DecodeList(Decoder& d, const InJson& v, std::optional<std::vector<T>>& out,
                const std::string& path) {
  // The type of `item` selects the Decode overload, so a new record type needs just its own
  // overload to be usable in a list.
  d.List(v, out, path,
         [&d](const InJson& e, T& item, const std::string& p) { Decode(d, e, item, p); });
}

// Starts with an empty path, so top-level names stand alone in errors. Auth and AppState are
// decoded in place and keep members the document lacks; the lists are replaced.
void Decode(Decoder& d, const InJson& v, Manifest& out) {
  d.Object(v, "",
           {
               {"configs",
                [&](const InJson& m, const std::string& p) { DecodeList(d, m, out.Configs, p); }},
               {"ui_blocks",
                [&](const InJson& m, const std::string& p) { DecodeList(d, m, out.UIBlocks, p); }},
               {"ui_buttons",
                [&](const InJson& m, const std::string& p) { DecodeList(d, m, out.UIButtons, p); }},
               {"auth", [&](const InJson& m, const std::string& p) { Decode(d, m, out.Auth, p); }},
               {"init_flow",
                [&](const InJson& m, const std::string& p) { d.StringList(m, out.InitFlow, p); }},
               {"services",
                [&](const InJson& m, const std::string& p) { DecodeList(d, m, out.Services, p); }},
               {"app_state",
                [&](const InJson& m, const std::string& p) { Decode(d, m, out.AppState, p); }},
               {"config_state",
                [&](const InJson& m, const std::string&) {
                  // Assigning a JSON value switches the variant to its JSON alternative, dropping
                  // a record pointer held before. A null in the file is stored as a JSON null.
                  nlohmann::json any;
                  d.Any(m, any);
                  out.ConfigState = std::move(any);
                }},
           });
}

// The whole file, or the reason it could not be read.
Result<std::string> ReadFile(const std::string& path) {
  // Opened in binary mode so the bytes reach the parser unchanged. The error text is built from
  // errno straight after the failed open.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return {"", Error("open " + path + ": " + std::strerror(errno))};
  }
  std::string text;
  char buf[8192];
  std::size_t n = 0;
  // fread returns 0 both at the end of the file and on an error, so the loop's end alone doesn't
  // show success; ferror decides below.
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
  }
  // Both are taken before fclose, which ends the use of `f` and may overwrite errno.
  const bool failed = std::ferror(f) != 0;
  const int readErrno = errno;
  std::fclose(f);
  // The part read so far is discarded. On Linux a directory takes this path: it opens, but reading
  // it fails.
  if (failed) {
    return {"", Error("read " + path + ": " + std::strerror(readErrno))};
  }
  return {std::move(text), Error()};
}

// Languages come out in ascending key order, since the label is a std::map.
void WriteLabel(JsonWriter& w, const std::optional<MultilingualLabel>& label) {
  WriteStringMap(w, label);
}

}  // namespace

// An AppConfigUI that was never filled is still written as an object, with an empty "type" and a
// null "select".
void AppConfigUI::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("type");
  w.String(Type);
  w.Key("select");
  w.Any(Select);
  w.EndObject();
}

void Value::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("default");
  w.Any(Default);
  w.EndObject();
}

// UI and Val each write a complete object, so their calls stand where a single value would, right
// after the key.
void AppConfig::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id");
  w.String(ID);
  w.Key("label");
  WriteLabel(w, Label);
  w.Key("val_t");
  w.String(ValT);
  w.Key("ui");
  UI.WriteJson(w);
  w.Key("val");
  Val.WriteJson(w);
  w.Key("is_required");
  w.Bool(IsRequired);
  w.Key("config_point");
  w.String(ConfigPoint);
  w.Key("hidden");
  w.Bool(Hidden);
  w.EndObject();
}

void AppUBLock::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id");
  w.String(ID);
  w.Key("header");
  WriteLabel(w, Header);
  w.Key("text");
  WriteLabel(w, Text);
  w.Key("configs");
  WriteStringList(w, Configs);
  w.Key("buttons");
  WriteStringList(w, Buttons);
  w.Key("footer");
  WriteLabel(w, Footer);
  w.Key("hidden");
  w.Bool(Hidden);
  w.EndObject();
}

void UIButtonReq::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("serv");
  w.String(Serv);
  w.Key("intf_t");
  w.String(IntfT);
  w.Key("val");
  w.String(Val);
  w.EndObject();
}

// Req is held by value, so "req" is an object even for a button read without one.
void UIButton::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id");
  w.String(ID);
  w.Key("label");
  WriteLabel(w, Label);
  w.Key("req");
  Req.WriteJson(w);
  w.Key("hidden");
  w.Bool(Hidden);
  w.EndObject();
}

void AppAuth::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("type");
  w.String(Type);
  w.Key("code_grant_login_page_url");
  w.String(CodeGrantLoginPageUrl);
  w.Key("redirect_url");
  w.String(RedirectURL);
  w.Key("client_id");
  w.String(ClientID);
  w.Key("secret");
  w.String(Secret);
  w.Key("partner_id");
  w.String(PartnerID);
  w.Key("auth_endpoint");
  w.String(AuthEndpoint);
  w.EndObject();
}

void AppService::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("name");
  w.String(Name);
  w.Key("alias");
  w.String(Alias);
  w.Key("address");
  w.String(Address);
  w.Key("interfaces");
  WriteRecordList(w, Interfaces);
  w.EndObject();
}

void Manifest::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("configs");
  WriteRecordList(w, Configs);
  w.Key("ui_blocks");
  WriteRecordList(w, UIBlocks);
  w.Key("ui_buttons");
  WriteRecordList(w, UIButtons);
  w.Key("auth");
  Auth.WriteJson(w);
  w.Key("init_flow");
  WriteStringList(w, InitFlow);
  w.Key("services");
  WriteRecordList(w, Services);
  w.Key("app_state");
  AppState.WriteJson(w);
  w.Key("config_state");
  // The variant has two alternatives, so when get_if finds no JSON value the std::get below must
  // find the record pointer. That branch also tests the pointer, and a null one falls through to
  // Null.
  if (const auto* any = std::get_if<nlohmann::json>(&ConfigState)) {
    w.Any(*any);
  } else if (const auto& record = std::get<std::shared_ptr<const JsonRecord>>(ConfigState)) {
    record->WriteJson(w);
  } else {
    w.Null();
  }
  w.EndObject();
}

// Reading and parsing finish before the first field is touched; decoding then writes straight into
// this manifest.
Error Manifest::LoadFromFile(const std::string& path) {
  spdlog::debug("<manifest> Loading flow from file : {}", path);
  auto [text, readErr] = ReadFile(path);
  if (readErr) {
    spdlog::error("<manifest> Can't open manifest file.");
    return readErr;
  }
  // The false turns exceptions off, so malformed text, an empty file included, gives a discarded
  // value that must be checked before use.
  const InJson doc = InJson::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    spdlog::error("<FlMan> Can't unmarshal manifest file.");
    return Error("manifest " + path + " is not valid JSON");
  }
  Decoder d;
  Decode(d, doc, *this);
  // By now the well-typed members are already stored, so a caller that gets this error holds a
  // partly updated manifest, not the former one.
  if (d.Err()) {
    spdlog::error("<FlMan> Can't unmarshal manifest file.");
    return d.Err();
  }
  return Error();
}

// Lists are absent, not empty, and ConfigState holds a JSON null because JSON is the variant's
// first alternative.
Manifest NewManifest() {
  return Manifest();
}

}  // namespace quonkit::edgeapp
