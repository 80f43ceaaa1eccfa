// The system's vocabulary: the named lists of keys, labels, icons and other
// members that the web application shows in its pickers and that stores
// validate input against, the category choices (colours and icons), and the
// relationship types. All of it is built into the program and read once, at
// the first use: stores read their lists while the program starts, so
// built-in data that does not fit this code stops the program then, with a
// message beginning "vocab:".
//
// Returned views are of data that lives as long as the process.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::vocab {

// The list's JSON text. Naming a list the vocabulary lacks is a crash
// ("vocab: no list \"x\""): stores read their lists while the program starts.
std::string_view List(std::string_view name);

// The keys of a list's entries, in order. A list that is missing, is not an
// array of entries with a "key", or is empty is a crash
// ("vocab: \"x\" isn't a list of keys").
std::vector<std::string> Keys(std::string_view name);

// Key to label (a null label is the empty text); crashes as Keys does.
std::map<std::string, std::string> Labels(std::string_view name);

// The keys of the sounds of a sound event ("task_completed", "created",
// "deleted" or "calendar_alert"), in order; an event without sounds is a
// crash ("vocab: no sounds for \"x\"").
std::vector<std::string> SoundKeys(std::string_view event);

// The whole vocabulary as JSON; with the mock provider allowed, its variant
// whose "ai_provider_kinds" ends with the entry "mock" "Mock".
std::string_view Vocabulary(bool mockAllowed);

// The category choices as JSON: {"colors": [...], "icons": [...]}.
std::string_view CategoryChoices();
// The category colours' keys, in order.
std::vector<std::string> ColorKeys();
// Whether the name is one of the category icons.
bool IsIcon(std::string_view name);

// The three read-only operations GET /vocabulary, /category_choices and
// /relationship_types. Each answers the JSON text that goes under "data".
struct Handlers {
  // Whether the AI subsystem allows its mock provider; may be empty.
  std::function<bool()> MockAllowed;

  std::string_view GetVocabulary() const;
  std::string_view ListCategoryChoices() const;
  // {"relationships", "person_links", "key_date_kinds", "social_platforms"},
  // each the vocabulary's list as it stands.
  std::string_view ListRelationshipTypes() const;
};

}  // namespace velmo::vocab
