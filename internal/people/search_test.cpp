/*
 * Checks people search, matching and naming against a database filled through the fixture, with
 * the calls under test run in read transactions. Most tests create a few people whose names or
 * addresses collide on purpose and then delete some, to show which collisions count. One test
 * instead fills the tables with generated people and compares Search with a plain version of it
 * that always runs the ranked trigram query. The last test covers the pure string helpers and
 * needs no database.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "testutil/words.hpp"
#include "text/text.hpp"

#include "people/fixture_test.hpp"

namespace velmo::people {
namespace {

using testing::PeopleTest;

TEST_F(PeopleTest, SearchByPrefixTrigramsAndDetails) {
  // The address shares no word with the name, and the number has a country code and an extension,
  // so the queries below reach the same person by different routes.
  std::string zoe = create(
      R"({"name":"Zoë Martin","email_addresses":[{"address":"zm@post.example"}],"phone_numbers":[{"number":"+1 5551234 x89"}]})");
  const auto search = [&](const std::string& q) {
    return *read([&](const db::Tx& tx) { return Search(tx, q, 0); });
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(search("zoe"), V{zoe});
  EXPECT_EQ(search("mar"), V{zoe});
  // "martn" begins no word of hers, so this hit has to come from the trigram index.
  EXPECT_EQ(search("martn"), V{zoe});
  EXPECT_EQ(search("qx"), V{});
  // Found through the domain's words, although the name is nothing like it: word hits are exempt
  // from the similarity floor.
  EXPECT_EQ(search("post"), V{zoe});
  // The national form with a leading 0, which is written nowhere in the number itself. The next
  // but one query is the country code and number without the extension's 89.
  EXPECT_EQ(search("05551234"), V{zoe});
  EXPECT_EQ(search("15551234"), V{zoe});
  EXPECT_EQ(search("   "), V{});
  // Her name would match as well, so the result stays the same only if deleted people are filtered
  // out.
  std::string gone = named("Zoe Gone");
  ASSERT_EQ(remove(gone).status, 204);
  EXPECT_EQ(search("zoe"), V{zoe});
}

TEST_F(PeopleTest, SearchRanksAndPutsMeFirst) {
  // "ann" begins both "Anne" and "Ann", but "lee" doesn't begin "Leigh". The test asks only that
  // the exact name comes first and leaves open whether the other is found.
  std::string leigh = named("Anne Leigh");
  std::string lee = named("Ann Lee");
  auto ids = *read([&](const db::Tx& tx) { return Search(tx, "ann lee", 0); });
  ASSERT_GE(ids.size(), 1u);
  EXPECT_EQ(ids[0], lee);
  // The name "Owner" has nothing in common with "me", so only the special case can put this person
  // first, ahead of "Me Gan", who is a real word hit.
  std::string owner = me("Owner");
  std::string meg = named("Me Gan");
  for (std::string q : {"me", " Me ", "ME"}) {
    ids = *read([&](const db::Tx& tx) { return Search(tx, q, 0); });
    ASSERT_FALSE(ids.empty()) << q;
    EXPECT_EQ(ids[0], owner) << q;
    // The owner is added apart from the ordinary hits and must not be listed a second time.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), owner), 1);
    EXPECT_NE(std::find(ids.begin(), ids.end(), meg), ids.end());
  }
  // The owner takes up the single place, and "Me Gan" is cut off.
  ids = *read([&](const db::Tx& tx) { return Search(tx, "me", 1); });
  EXPECT_EQ(ids, std::vector<std::string>{owner});
  (void)leigh;
}

// The search as the steps read, the trigram pass always ranked.
std::vector<std::string> rankedSearch(const db::Tx& tx, std::string_view query, int limit) {
  // Serves as the yardstick for Search. It has no step for "me" and doesn't shorten long queries,
  // so it is comparable only for queries that need neither.
  const std::string folded = text::Fold(query);
  struct hit {
    std::string id, sortKey, aliases;
    bool prefix;
    double score = 0;
    int edits = 0;
  };
  std::vector<hit> hits;
  std::set<std::string> seen;
  auto collect = [&](const std::string& sql, const std::string& expr, bool prefix) {
    auto rows = *tx.Query(sql, expr);
    while (*rows.Next()) {
      hit h{.prefix = prefix};
      EXPECT_TRUE(rows.Scan(h.id, h.sortKey, h.aliases));
      // The word query runs first, so a person found by both keeps the prefix flag from it, as in
      // Search.
      if (seen.insert(h.id).second) hits.push_back(std::move(h));
    }
  };
  if (auto expr = text::PrefixQuery(folded); !expr.empty())
    collect("SELECT p.id, p.sort_key, p.aliases FROM people_fts f JOIN people p ON p.seq = f.rowid WHERE people_fts "
            "MATCH ? AND p.deleted_at IS NULL",
            expr, true);
  if (auto expr = text::TrigramQuery(folded); !expr.empty())
    collect("SELECT p.id, p.sort_key, p.aliases FROM (SELECT rowid, rank FROM people_trigrams WHERE people_trigrams "
            "MATCH ? ORDER BY rank LIMIT 200) t JOIN people p ON p.seq = t.rowid WHERE p.deleted_at IS NULL",
            expr, false);
  text::WordMatcher matcher(folded);
  std::vector<hit> kept;
  for (auto& h : hits) {
    h.score = matcher.Similarity(h.sortKey);
    h.edits = text::MinEdits(folded, h.sortKey);
    for (const auto& a : decodeAliases(h.aliases)) {
      h.score = std::max(h.score, matcher.Similarity(text::Fold(a)));
      h.edits = std::min(h.edits, text::MinEdits(folded, text::Fold(a)));
    }
    if (!h.prefix && h.score < 0.3) continue;
    if (h.prefix) h.score += 0.1;
    kept.push_back(h);
  }
  std::sort(kept.begin(), kept.end(), [](const hit& a, const hit& b) {
    // Swapping a and b for the score alone sorts it downwards, while edits, sort key and id go
    // upwards.
    return std::tie(b.score, a.edits, a.sortKey, a.id) < std::tie(a.score, b.edits, b.sortKey, b.id);
  });
  std::vector<std::string> out;
  for (auto& h : kept) out.push_back(h.id);
  if (limit > 0 && out.size() > std::size_t(limit)) out.resize(std::size_t(limit));
  return out;
}

// Where counting trigrams shows the ranked pass cannot matter, it is not
// run; the answers are the ranked pass's all the same, over few matching
// rows and over many, with deleted people among the ranked rows.
TEST_F(PeopleTest, SearchAnswersAsTheRankedTrigramPass) {
  // The fixed seed gives the same random numbers in each run, so a difference can be reproduced.
  std::mt19937 rng(11);
  auto word = [&] { return testutil::SyllableWord(rng); };
  std::vector<std::string> words;
  hook([&](const db::Tx& tx) -> Status {
    for (int i = 0; i < 1100; ++i) {
      // The last 400 begin alike: their trigrams match far more than the
      // ranked pass takes.
      std::string first = i < 700 ? word() : "an" + word(), last = word(), name = first + " " + last;
      words.push_back(first);
      // One person in nine has an alias, so that the best score sometimes comes from an alias and
      // not from the name.
      std::string aliases = i % 9 == 0 ? fmt::format(R"(["{}"])", word()) : "[]";
      std::string id = tx.NewID();
      // The rows are written directly, so nothing has indexed them yet and refreshSearch must
      // follow. People with i = 3, 10, 17 and so on are deleted but indexed all the same, which
      // puts their rows among the 200 that the ranked query takes.
      TRY(tx.Exec("INSERT INTO people (id, name, sort_key, aliases, deleted_at, created_at, updated_at) VALUES "
                  "(?, ?, ?, ?, ?, 0, 0)",
                  id, name, text::Fold(name), aliases, i % 7 == 3 ? std::optional<std::int64_t>(1) : std::nullopt));
      TRY(refreshSearch(tx, id));
    }
    return {};
  });
  std::vector<std::string> queries{"record", "zzz", "an", "anbel", "anmra", "marlin", "elfin", "gar da"};
  // Each round adds a whole first name, its first three letters and a misspelling with the second
  // and third letters swapped, as "marlin" would become "mralin". With the 8 fixed queries that
  // makes 128, each tried with four limits.
  for (int i = 0; i < 40; ++i) {
    std::string w = words[rng() % words.size()];
    queries.push_back(w);
    queries.push_back(w.substr(0, 3));
    std::string typo = w;
    std::swap(typo[1], typo[2]);
    queries.push_back(typo);
  }
  for (const auto& q : queries)
    for (int limit : {0, 1, 6, 26}) {
      auto got = *read([&](const db::Tx& tx) { return Search(tx, q, limit); });
      auto want = *read([&](const db::Tx& tx) -> Result<std::vector<std::string>> { return rankedSearch(tx, q, limit); });
      // Order counts as well as content, since the two lists are compared place by place.
      EXPECT_EQ(got, want) << q << " limit " << limit;
    }
}

TEST_F(PeopleTest, MatchByAddressNameAndAlias) {
  std::string sam1 = named("Sam");
  // The second Sam also has "Sam" as an alias. The name is held by two people, so there is no
  // match, and the alias must not decide it.
  std::string sam2 = create(R"({"name":"Sam","aliases":["Sam"]})");
  const auto match = [&](const std::string& t) { return *read([&](const db::Tx& tx) { return Match(tx, t); }); };
  EXPECT_TRUE(match("sam").ID.empty());
  ASSERT_EQ(remove(sam1).status, 204);
  ASSERT_EQ(remove(sam2).status, 204);
  // "Sam Hill" only begins with the text. Names match whole, so this person doesn't stand in the
  // way of the alias below.
  named("Sam Hill");
  std::string alias = create(R"({"name":"Samantha","aliases":["Sammy","Sam"]})");
  auto m = match("  SAM ");
  EXPECT_EQ(m.ID, alias);
  EXPECT_EQ(m.Alias, "Sam");
  // An address held by two people matches neither, then is tried as a name.
  create(R"({"name":"One","email_addresses":[{"address":"Shared@x.org"}]})");
  // The two addresses differ only in case, so they count as one address with two holders.
  create(R"({"name":"Two","email_addresses":[{"address":"shared@X.org"}]})");
  EXPECT_TRUE(match("shared@x.org").ID.empty());
  std::string solo = create(R"({"name":"Solo","email_addresses":[{"address":"Solo@x.org"}]})");
  EXPECT_EQ(match("solo@X.org").ID, solo);
  EXPECT_TRUE(match("").ID.empty());
}

TEST_F(PeopleTest, MatchAttendeesAndKeys) {
  std::string live = create(R"({"name":"Live One","email_addresses":[{"address":"Both@x.org"}]})");
  // Has the same name and the same address as the live person. If deleted people were counted,
  // both keys would be ambiguous and both maps empty.
  std::string gone = create(R"({"name":"Live One","email_addresses":[{"address":"both@x.org"}]})");
  ASSERT_EQ(remove(gone).status, 204);
  auto m = *read([&](const db::Tx& tx) { return MatchAttendees(tx, {"both@x.org", "none@x.org"}, {"live one"}); });
  // The address nobody has is missing from the map and not present with an empty id.
  EXPECT_EQ(m.ByEmail, (std::map<std::string, std::string>{{"both@x.org", live}}));
  EXPECT_EQ(m.ByName, (std::map<std::string, std::string>{{"live one", live}}));
  auto k = *read([&](const db::Tx& tx) { return MatchKeys(tx, live); });
  EXPECT_EQ(k.Emails, std::vector<std::string>{"both@x.org"});
  EXPECT_EQ(k.SortKey, "live one");
  // A deleted person has no keys: the call fails instead of returning empty ones.
  EXPECT_FALSE(read([&](const db::Tx& tx) { return MatchKeys(tx, gone); }));
}

TEST_F(PeopleTest, NamerFindsPeopleInText) {
  std::string john = named("John Smith");
  std::string cher = create(R"({"name":"Cher","email_addresses":[{"address":"cher@music.example"}]})");
  create(R"({"name":"Dup A","email_addresses":[{"address":"same@x.org"}]})");
  create(R"({"name":"Dup B","email_addresses":[{"address":"same@x.org"}]})");
  me("Owner Person");
  auto namer = *read([&](const db::Tx& tx) { return LoadNamer(tx, ""); });
  auto found = namer.Find("John Smith met john smith and Cher, then wrote to CHER@music.example and same@x.org");
  // John and Cher only: the address at the end belongs to two people and names neither.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (Naming{john, "John Smith", "", 2}));
  // Counted once, for the address in capitals. The bare word "Cher" adds nothing, as a one-word
  // name is not searched for.
  EXPECT_EQ(found[1], (Naming{cher, "Cher", "cher@music.example", 1}));
  EXPECT_EQ(namer.Find("John Smith John Smith")[0].Count, 2);
  // The address belongs to nobody, but its dot separates words, so "john smith" is found as a name
  // inside it.
  EXPECT_EQ(namer.Find("mail john.smith@work.example")[0].ID, john);
  EXPECT_TRUE(namer.Find("Owner Person").empty());
  auto phrases = namer.Phrases();
  EXPECT_NE(std::find(phrases.begin(), phrases.end(), "john smith"), phrases.end());
  EXPECT_NE(std::find(phrases.begin(), phrases.end(), "cher@music.example"), phrases.end());
  EXPECT_EQ(std::find(phrases.begin(), phrases.end(), "same@x.org"), phrases.end());
  // Loaded for one person, and the single phrase is the address, because a one-word name gives no
  // key.
  auto one = *read([&](const db::Tx& tx) { return LoadNamer(tx, cher); });
  EXPECT_EQ(one.Phrases(), std::vector<std::string>{"cher@music.example"});
}

// Every whole-word occurrence of a name counts once, side by side or apart;
// the words of one occurrence are never shared with the next.
TEST_F(PeopleTest, NamerCountsEveryOccurrence) {
  // "Ann Ann" repeats its own word, so its occurrences could overlap: three times "Ann" holds it
  // once and four times twice.
  std::string yan = named("Yan Kee"), bra = named("Bra Vo"), ann = named("Ann Ann");
  auto namer = *read([&](const db::Tx& tx) { return LoadNamer(tx, ""); });
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, int>> want;  // id and count, most first
  } cases[] = {
      {"Yan Kee. Yan Kee. Yan Kee.\nBra Vo and Bra Vo.", {{yan, 3}, {bra, 2}}},
      {"Yan Kee Yan Kee", {{yan, 2}}},
      {"yan kee, YAN KEE; Yan-Kee", {{yan, 3}}},
      {"Yan Keel Yan Kee", {{yan, 1}}},
      {"Ann Ann Ann", {{ann, 1}}},
      {"Ann Ann Ann Ann", {{ann, 2}}},
      {"Bra Vo Yan Kee Bra Vo", {{bra, 2}, {yan, 1}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, int>> got;
    // The pairs are compared in the order Find returns them, which also checks that the highest
    // count comes first.
    for (const auto& n : namer.Find(c.text)) got.emplace_back(n.ID, n.Count);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(PeopleSearchForms, PhonesAndNameWords) {
  using V = std::vector<std::string>;
  EXPECT_EQ(phoneSearchForms("+1 5551234 x89"), (V{"+1 5551234 x89", "15551234", "5551234", "05551234"}));
  // No separator follows the "+1", so the country code can't be told from the number and the
  // national forms are missing.
  EXPECT_EQ(phoneSearchForms("+15551234"), (V{"+15551234", "15551234"}));
  // The plain digits keep the 0 from "(0)", while the national part starts after the bracket and
  // gets its leading 0 only in the last form.
  EXPECT_EQ(phoneSearchForms("+44 (0) 20 7946 0958 ext. 12"),
            (V{"+44 (0) 20 7946 0958 ext. 12", "4402079460958", "2079460958", "02079460958"}));
  // The hyphen and the curly apostrophe both separate words, and the double blank leaves no empty
  // word behind.
  EXPECT_EQ(nameWords("Mary-Jane  O’Neil"), "mary jane o neil");
  EXPECT_EQ(nameWords("  ZOË   Martín "), "zoe martin");
}

}  // namespace
}  // namespace velmo::people
