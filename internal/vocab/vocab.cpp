/*
 * Turns two embedded JSON files into ready-to-serve texts and answers lookups from them. The data
 * is parsed once, at the first call that needs it, and then kept unchanged for the life of the
 * process, which is why views into it can be handed out. Whole documents and single lists are
 * returned as stored text, while the functions that return keys or labels parse the list's text
 * again on each call. Built-in data that does not fit ends the process; asking for a name that
 * does not fit throws std::logic_error.
 */
#include "vocab/vocab.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <boost/json.hpp>

#include "base/embed.hpp"
#include "vocab/data.hpp"

VELMO_EMBEDDED_TREE(vocab_data);

namespace velmo::vocab {
namespace json = boost::json;

namespace {

// A text in double quotes with escapes, as messages quote names.
std::string Quote(std::string_view s) {
  // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; the casts matter because a
  // signed char would make those bytes negative and so below 0x20. A byte 0x01 becomes \x01.
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

// Unlike Die this can be caught, which is how the tests read the message.
[[noreturn]] void Crash(std::string msg) { throw std::logic_error(std::move(msg)); }

// The list's entries, when it is a non-empty array of objects that each
// have a text "key".
std::optional<json::array> Entries(std::string_view name) {
  // One entry without a text key rejects the whole list, so callers that get a value can read each
  // key without checking.
  const auto& lists = detail::Builtin().lists;
  const auto it = lists.find(name);
  if (it == lists.end()) return std::nullopt;
  std::error_code ec;
  json::value v = json::parse(it->second, ec);
  json::array* entries = ec ? nullptr : v.if_array();
  if (!entries || entries->empty()) return std::nullopt;
  for (const auto& e : *entries) {
    const auto* obj = e.if_object();
    const auto* key = obj ? obj->if_contains("key") : nullptr;
    if (!key || !key->is_string()) return std::nullopt;
  }
  // The parsed value is local, so the array is moved out to the caller rather than pointed to.
  return std::move(*entries);
}

// Only for entries that passed Entries: other shapes make as_object or at throw. The view points
// into the entry and must not outlive it.
std::string_view KeyOf(const json::value& entry) { return entry.as_object().at("key").as_string(); }

// _Exit runs no destructors or exit handlers, which suits a stop in the middle of setting up the
// static data.
[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::_Exit(2);
}

}  // namespace

namespace detail {

Result<Data> Parse(std::string_view vocabulary, std::string_view choices) {
  Data d;
  std::error_code ec;

  // The mock variant: "ai_provider_kinds" with one more entry.
  json::value v = json::parse(vocabulary, ec);
  // Text that does not parse, a root that is no object and a missing or non-array member all leave
  // kinds null, and so share one message below.
  json::object* root = ec ? nullptr : v.if_object();
  json::array* kinds = nullptr;
  if (root)
    if (auto* k = root->if_contains("ai_provider_kinds")) kinds = k->if_array();
  // Accepts an object whose members are all texts: {"key":"x","label":1} fails on the number. An
  // empty list of kinds passes the check.
  const auto textObject = [](const json::value& e) {
    const auto* o = e.if_object();
    if (!o) return false;
    for (const auto& m : *o)
      if (!m.value().is_string()) return false;
    return true;
  };
  if (!kinds || !std::all_of(kinds->begin(), kinds->end(), textObject)) return Fail("vocab: no ai_provider_kinds");
  // The plain text and the lists must be written before the mock entry is added, because kinds
  // points into this same tree; afterwards they would contain the mock too.
  d.vocabulary = json::serialize(*root);
  for (const auto& m : *root) d.lists.emplace(std::string(m.key()), json::serialize(m.value()));
  kinds->push_back(json::object{{"key", "mock"}, {"label", "Mock"}});
  d.mock = json::serialize(*root);

  // Joined from texts that are already serialized, so each list appears exactly as List returns it
  // and in the order named here.
  d.relationshipTypes += '{';
  for (std::string_view name : {"relationships", "person_links", "key_date_kinds", "social_platforms"}) {
    const auto it = d.lists.find(name);
    if (it == d.lists.end()) return Fail("vocab: no list " + Quote(name));
    // Before the first name the text is just "{", of size 1, so no comma is written.
    if (d.relationshipTypes.size() > 1) d.relationshipTypes += ',';
    // Quote's \x escapes are not JSON, so names added above must stay plain, as these four are.
    d.relationshipTypes += Quote(name);
    d.relationshipTypes += ':';
    d.relationshipTypes += it->second;
  }
  d.relationshipTypes += '}';

  json::value c = json::parse(choices, ec);
  if (ec) return Fail("vocab: " + ec.message());
  const auto* co = c.if_object();
  const json::array* colors = co && co->contains("colors") ? co->at("colors").if_array() : nullptr;
  const json::array* icons = co && co->contains("icons") ? co->at("icons").if_array() : nullptr;
  if (!colors || !icons) return Fail("vocab: the category choices need a list of colors and a list of icons");
  for (const auto& e : *colors) {
    const auto* o = e.if_object();
    const json::value* key = o ? o->if_contains("key") : nullptr;
    if (!key || !key->is_string()) return Fail("vocab: every category colour needs a key");
    // Colour keys keep the file's order, while the icons below go into a set that serves only
    // membership tests and drops repeats.
    d.colorKeys.emplace_back(key->as_string());
  }
  for (const auto& e : *icons) {
    if (!e.is_string()) return Fail("vocab: every category icon must be a text");
    d.icons.emplace(e.as_string());
  }
  // Writes the whole document back, including members other than the two checked above.
  d.choices = json::serialize(c);
  return d;
}

const Data& Builtin() {
  // A function-local static is initialised once even when threads race to the first call; the
  // others wait for it.
  static const Data data = [] {
    const auto& tree = embed::vocab_data();
    const auto* v = tree.Find("vocabulary.json");
    const auto* c = tree.Find("category_choices.json");
    if (!v || !c) Die("vocab: the built-in files are missing");
    auto d = Parse(v->data, c->data);
    if (!d) Die(d.error().Text());
    return std::move(*d);
  }();
  return data;
}

}  // namespace detail

std::string_view List(std::string_view name) {
  const auto& lists = detail::Builtin().lists;
  const auto it = lists.find(name);
  if (it == lists.end()) Crash("vocab: no list " + Quote(name));
  return it->second;
}

// Parses the list on each call, so callers that need the keys often should keep the result.
std::vector<std::string> Keys(std::string_view name) {
  const auto entries = Entries(name);
  if (!entries) Crash("vocab: " + Quote(name) + " isn't a list of keys");
  std::vector<std::string> out;
  out.reserve(entries->size());
  for (const auto& e : *entries) out.emplace_back(KeyOf(e));
  return out;
}

std::map<std::string, std::string> Labels(std::string_view name) {
  const auto entries = Entries(name);
  if (!entries) Crash("vocab: " + Quote(name) + " isn't a list of keys");
  std::map<std::string, std::string> out;
  for (const auto& e : *entries) {
    std::string label;
    // A missing label counts as the empty text, just like a null one; a number or other value
    // throws. If a key is repeated, emplace keeps the first label.
    if (const auto* l = e.as_object().if_contains("label")) {
      if (l->is_string())
        label = l->as_string();
      else if (!l->is_null())
        Crash("vocab: " + Quote(name) + " isn't a list of keys");
    }
    out.emplace(std::string(KeyOf(e)), std::move(label));
  }
  return out;
}

std::vector<std::string> SoundKeys(std::string_view event) {
  std::error_code ec;
  // "sounds" is an object from event to array, so Entries does not fit it. Entries without a text
  // key are skipped here instead of rejecting the list, and only an empty result throws.
  const json::value sounds = json::parse(List("sounds"), ec);
  const json::value* list = ec || !sounds.is_object() ? nullptr : sounds.as_object().if_contains(event);
  std::vector<std::string> out;
  if (list && list->is_array())
    for (const auto& e : list->as_array())
      if (const auto* o = e.if_object())
        if (const auto* k = o->if_contains("key"); k && k->is_string()) out.emplace_back(k->as_string());
  if (out.empty()) Crash("vocab: no sounds for " + Quote(event));
  return out;
}

std::string_view Vocabulary(bool mockAllowed) {
  const auto& d = detail::Builtin();
  return mockAllowed ? d.mock : d.vocabulary;
}

std::string_view CategoryChoices() { return detail::Builtin().choices; }

std::vector<std::string> ColorKeys() { return detail::Builtin().colorKeys; }

bool IsIcon(std::string_view name) {
  const auto& icons = detail::Builtin().icons;
  // The set looks up by std::string, so the view has to be copied first.
  return icons.find(std::string(name)) != icons.end();
}

// Calling an empty std::function would throw, so it is tested first. The answer is asked for on
// each call and can change while the program runs.
std::string_view Handlers::GetVocabulary() const { return Vocabulary(MockAllowed && MockAllowed()); }

std::string_view Handlers::ListCategoryChoices() const { return CategoryChoices(); }

std::string_view Handlers::ListRelationshipTypes() const { return detail::Builtin().relationshipTypes; }

}  // namespace velmo::vocab
