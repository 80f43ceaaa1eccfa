/*
 * Pins down the vocabulary in three ways: what the public calls return, whether the built-in lists
 * agree with each other, and which inputs the parser refuses. The first two read the data built
 * into the program, so their fixed names, orders and counts must be changed along with the data
 * files. The parser tests use small texts of their own and call the internal function directly,
 * because bad built-in data would end the process instead of failing a test.
 */
#include "vocab/vocab.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "vocab/data.hpp"

namespace velmo::vocab {
namespace {
namespace json = boost::json;
using ::testing::ElementsAre;

// Boost.JSON objects iterate in the order their members were parsed, so this shows the document's
// order.
std::vector<std::string> MemberNames(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& m : o) out.emplace_back(m.key());
  return out;
}

// Returns the message of a std::logic_error, or "no crash" when the call returns normally. Other
// kinds of exception pass through and fail the test.
std::string CrashOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "no crash";
}

TEST(Vocabulary, ListsInOrder) {
  const auto v = json::parse(Vocabulary(false)).as_object();
  // ElementsAre compares order as well as content: adding, removing or moving a list in the data
  // has to be repeated here.
  EXPECT_THAT(MemberNames(v),
              ElementsAre("relationship_groups", "relationships", "person_links", "key_date_kinds", "social_platforms",
                          "contact_labels", "project_statuses", "task_count_kinds", "colors", "picker_icons",
                          "accents", "cover_colors", "themes", "code_themes", "text_sizes", "mood_groups", "moods",
                          "event_types", "note_kinds", "insight_kinds", "sounds", "ai_provider_kinds",
                          "calendar_sync_frequencies", "meeting_providers", "calendar_sync_errors",
                          "document_link_kinds", "calendar_sources", "api_token_scopes", "backup_reasons",
                          "webhook_events", "webhook_outcomes", "uploads", "limits"));
  // Each member must also be reachable by name. Both sides are compared as parsed values, so
  // spacing plays no part.
  for (const auto& m : v) EXPECT_EQ(json::parse(List(m.key())), m.value()) << m.key();
}

TEST(Vocabulary, MockVariantAddsOneProvider) {
  auto plain = json::parse(Vocabulary(false)).as_object();
  auto mock = json::parse(Vocabulary(true)).as_object();
  auto& kinds = mock.at("ai_provider_kinds").as_array();
  // Two providers from the data plus the mock. A size mismatch stops the test before index 2 is
  // read.
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[2], (json::object{{"key", "mock"}, {"label", "Mock"}}));
  // kinds refers into mock, so this removes the added entry there, and the comparison of whole
  // documents proves that nothing else differs.
  kinds.pop_back();
  EXPECT_EQ(mock, plain);

  // Covers the three states of the callback: not set, refusing and allowing. Not set must act like
  // refusing.
  Handlers h;
  EXPECT_EQ(h.GetVocabulary(), Vocabulary(false));
  h.MockAllowed = [] { return false; };
  EXPECT_EQ(h.GetVocabulary(), Vocabulary(false));
  h.MockAllowed = [] { return true; };
  EXPECT_EQ(h.GetVocabulary(), Vocabulary(true));
}

TEST(Vocabulary, RelationshipTypes) {
  const auto doc = json::parse(Handlers{}.ListRelationshipTypes()).as_object();
  EXPECT_THAT(MemberNames(doc), ElementsAre("relationships", "person_links", "key_date_kinds", "social_platforms"));
  EXPECT_EQ(doc.at("person_links"), json::parse(List("person_links")));
}

TEST(Vocabulary, TypedLists) {
  const auto moods = Keys("moods");
  // Size, first and last key together catch a lost or reordered end of a long list without
  // repeating all 56 keys.
  ASSERT_EQ(moods.size(), 56u);
  EXPECT_EQ(moods.front(), "happy");
  EXPECT_EQ(moods.back(), "in_pain");
  EXPECT_EQ(Labels("moods").at("in_pain"), "In pain");
  EXPECT_EQ(Labels("key_date_kinds").at("memorial"), "In memory");
  EXPECT_EQ(Labels("task_count_kinds").at("wont_do"), "Won\u2019t do");
  EXPECT_EQ(Labels("meeting_providers").at("other"), "");  // a null label
  EXPECT_THAT(SoundKeys("deleted"), ElementsAre("knock_away", "falling", "bloop", "paper_away", "none"));
  EXPECT_EQ(SoundKeys("task_completed").size(), 6u);
}

TEST(Vocabulary, CrashesForListsTheCodeGetsWrong) {
  // The same unknown name gives different messages: List says that it is missing, while Keys gives
  // one text for a list that is missing or has the wrong shape.
  EXPECT_EQ(CrashOf([] { List("nope"); }), "vocab: no list \"nope\"");
  EXPECT_EQ(CrashOf([] { Keys("nope"); }), "vocab: \"nope\" isn't a list of keys");
  // This list and the next one do exist in the vocabulary, as the order test shows, but their
  // contents are not entries with keys.
  EXPECT_EQ(CrashOf([] { Keys("contact_labels"); }), "vocab: \"contact_labels\" isn't a list of keys");
  EXPECT_EQ(CrashOf([] { Labels("picker_icons"); }), "vocab: \"picker_icons\" isn't a list of keys");
  EXPECT_EQ(CrashOf([] { SoundKeys("ringtone"); }), "vocab: no sounds for \"ringtone\"");
}

TEST(CategoryChoices, ColoursAndIcons) {
  EXPECT_THAT(ColorKeys(), ElementsAre("slate", "red", "orange", "amber", "lime", "emerald", "teal", "sky", "blue",
                                       "violet", "fuchsia", "rose"));
  EXPECT_TRUE(IsIcon("dice-5"));
  EXPECT_FALSE(IsIcon("party-popper"));  // only the event types use it
  EXPECT_FALSE(IsIcon(""));

  const auto choices = json::parse(Handlers{}.ListCategoryChoices()).as_object();
  // The colours and icons are held in both built-in files, so an edit to one file must be made in
  // the other as well.
  EXPECT_EQ(choices.at("colors"), json::parse(List("colors")));
  EXPECT_EQ(choices.at("icons"), json::parse(List("picker_icons")));
}

// The lists were written by hand: keys are unique and every reference
// between lists resolves.
TEST(Vocabulary, DataHoldsTogether) {
  const auto v = json::parse(Vocabulary(false)).as_object();
  for (const auto& m : v) {
    const auto* list = m.value().if_array();
    // Skips members that are not lists of objects, judged by the first element. For the rest,
    // at("key") throws if an entry has no key.
    if (!list || list->empty() || !list->front().is_object()) continue;
    std::set<std::string> keys;
    // insert reports false for a key that is already in the set, which is how a duplicate shows.
    for (const auto& e : *list) EXPECT_TRUE(keys.insert(std::string(e.at("key").as_string())).second) << m.key();
  }

  const auto& links = v.at("person_links").as_array();
  ASSERT_EQ(links.size(), 41u);
  // The pointers lead into v, which is const and outlives the map.
  std::map<std::string, const json::object*> byKey;
  for (const auto& e : links) byKey[std::string(e.at("key").as_string())] = &e.as_object();
  for (const auto& [key, e] : byKey) {
    // If link a names b as its inverse, b must name a, and b's label must be a's inverse_label. A
    // link is symmetric exactly when it is its own inverse.
    const auto inverse = std::string(e->at("inverse_key").as_string());
    // Has to stop the test: byKey[inverse] would otherwise insert a null pointer for the missing
    // key, and the next line would follow it.
    ASSERT_TRUE(byKey.contains(inverse)) << key;
    EXPECT_EQ(byKey[inverse]->at("inverse_key"), json::value(key)) << key;
    EXPECT_EQ(byKey[inverse]->at("label"), e->at("inverse_label")) << key;
    EXPECT_EQ(e->at("symmetric").as_bool(), inverse == key) << key;
  }

  // The relationships list must equal the person links in the same order, without the two
  // introduction links and cut down to key, label and group.
  json::array wantRelationships;
  for (const auto& e : links) {
    const auto key = e.at("key").as_string();
    if (key == "introduced" || key == "introduced_by") continue;
    wantRelationships.push_back(json::object{{"key", key}, {"label", e.at("label")}, {"group", e.at("group")}});
  }
  EXPECT_EQ(v.at("relationships"), wantRelationships);

  const auto moodGroups = Keys("mood_groups");
  for (const auto& m : v.at("moods").as_array())
    EXPECT_NE(std::find(moodGroups.begin(), moodGroups.end(), m.at("group").as_string()), moodGroups.end());
  EXPECT_EQ(v.at("picker_icons").as_array().size(), 123u);
  EXPECT_EQ(v.at("cover_colors").as_array().size(), 32u);
}

TEST(Parse, RefusesDataThatDoesNotFit) {
  const std::string choices = R"({"colors":[{"key":"red","label":"Red"}],"icons":["cat"]})";
  // Has no outer braces, so a case can put ai_provider_kinds in front of it or leave that member
  // out.
  const std::string lists =
      R"("relationships":[],"person_links":[],"key_date_kinds":[],"social_platforms":[])";
  struct Case {
    std::string vocabulary, choices, want;
  };
  // An empty want checks only the "vocab: " prefix, as for the choices "{", where the rest of the
  // message comes from the JSON library. The case with relationships alone shows that the first
  // absent list is the one named.
  const std::vector<Case> cases = {
      {"{", choices, "vocab: no ai_provider_kinds"},
      {"[]", choices, "vocab: no ai_provider_kinds"},
      {"{" + lists + "}", choices, "vocab: no ai_provider_kinds"},
      {R"({"ai_provider_kinds":[{"key":"x","label":1}],)" + lists + "}", choices, "vocab: no ai_provider_kinds"},
      {R"({"ai_provider_kinds":[],"relationships":[]})", choices, "vocab: no list \"person_links\""},
      {R"({"ai_provider_kinds":[],)" + lists + "}", "{", ""},
      {R"({"ai_provider_kinds":[],)" + lists + "}", R"({"colors":[{"label":"x"}],"icons":[]})", ""},
      {R"({"ai_provider_kinds":[],)" + lists + "}", R"({"colors":[],"icons":[1]})", ""},
  };
  for (const auto& c : cases) {
    auto d = detail::Parse(c.vocabulary, c.choices);
    // Must stop the test on success, since the lines below read the error.
    ASSERT_FALSE(d.has_value()) << c.vocabulary << " " << c.choices;
    if (c.want.empty())
      EXPECT_TRUE(d.error().Text().starts_with("vocab: ")) << d.error().Text();
    else
      EXPECT_EQ(d.error().Text(), c.want);
  }

  auto ok = detail::Parse(R"({"ai_provider_kinds":[],)" + lists + "}", choices);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  // Works as an exact text comparison because lists is already compact and in the order Parse
  // writes.
  EXPECT_EQ(ok->relationshipTypes, "{" + lists + "}");
  // An empty provider list is accepted, so the mock variant holds just the added entry.
  EXPECT_EQ(json::parse(ok->mock).at("ai_provider_kinds"), json::parse(R"([{"key":"mock","label":"Mock"}])"));
}

}  // namespace
}  // namespace velmo::vocab
