#include <gtest/gtest.h>

#include <random>
#include <set>

#include "people/fixture_test.hpp"
#include "people/internal.hpp"
#include "text/text.hpp"

namespace velmo::people {
namespace {

using testing::PeopleTest;

TEST_F(PeopleTest, SearchByPrefixTrigramsAndDetails) {
  std::string zoe = create(
      R"({"name":"Zoë Martin","email_addresses":[{"address":"zm@post.example"}],"phone_numbers":[{"number":"+1 5551234 x89"}]})");
  const auto search = [&](const std::string& q) {
    return *read([&](const db::Tx& tx) { return Search(tx, q, 0); });
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(search("zoe"), V{zoe});
  EXPECT_EQ(search("mar"), V{zoe});
  EXPECT_EQ(search("martn"), V{zoe});
  EXPECT_EQ(search("qx"), V{});
  EXPECT_EQ(search("post"), V{zoe});
  EXPECT_EQ(search("05551234"), V{zoe});
  EXPECT_EQ(search("15551234"), V{zoe});
  EXPECT_EQ(search("   "), V{});
  std::string gone = named("Zoe Gone");
  ASSERT_EQ(remove(gone).status, 204);
  EXPECT_EQ(search("zoe"), V{zoe});
}

TEST_F(PeopleTest, SearchRanksAndPutsMeFirst) {
  std::string leigh = named("Anne Leigh");
  std::string lee = named("Ann Lee");
  auto ids = *read([&](const db::Tx& tx) { return Search(tx, "ann lee", 0); });
  ASSERT_GE(ids.size(), 1u);
  EXPECT_EQ(ids[0], lee);
  std::string owner = me("Owner");
  std::string meg = named("Me Gan");
  for (std::string q : {"me", " Me ", "ME"}) {
    ids = *read([&](const db::Tx& tx) { return Search(tx, q, 0); });
    ASSERT_FALSE(ids.empty()) << q;
    EXPECT_EQ(ids[0], owner) << q;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), owner), 1);
    EXPECT_NE(std::find(ids.begin(), ids.end(), meg), ids.end());
  }
  ids = *read([&](const db::Tx& tx) { return Search(tx, "me", 1); });
  EXPECT_EQ(ids, std::vector<std::string>{owner});
  (void)leigh;
}

// The search as it reads when every query runs the ranked trigram pass:
// word hits, the 200 best-ranked trigram rows, scores, order, Me, limit.
Result<std::vector<std::string>> rankedSearch(const db::Tx& tx, std::string_view query, int limit) {
  auto folded = text::Fold(query);
  if (trimBlanks(folded).empty()) return std::vector<std::string>{};
  struct hit {
    std::string id, sortKey, aliases;
    bool prefix = false;
    double score = 0;
    int edits = 0;
  };
  std::vector<hit> hits;
  std::set<std::string> seen;
  const auto collect = [&](db::Rows& rows, bool prefix) -> Status {
    while (TRY(rows.Next())) {
      hit h;
      TRY(rows.Scan(h.id, h.sortKey, h.aliases));
      h.prefix = prefix;
      if (seen.insert(h.id).second) hits.push_back(std::move(h));
    }
    return {};
  };
  if (auto expr = text::PrefixQuery(folded); !expr.empty()) {
    auto rows = TRY(tx.Query("SELECT p.id, p.sort_key, p.aliases FROM people_fts f JOIN people p ON p.seq = f.rowid "
                             "WHERE people_fts MATCH ? AND p.deleted_at IS NULL",
                             expr));
    TRY(collect(rows, true));
  }
  if (auto expr = text::TrigramQuery(folded); !expr.empty()) {
    auto rows = TRY(tx.Query("SELECT p.id, p.sort_key, p.aliases FROM (SELECT rowid, rank FROM people_trigrams WHERE "
                             "people_trigrams MATCH ? ORDER BY rank LIMIT 200) t JOIN people p ON p.seq = t.rowid "
                             "WHERE p.deleted_at IS NULL ORDER BY t.rank",
                             expr));
    TRY(collect(rows, false));
  }
  std::vector<hit> kept;
  for (auto& h : hits) {
    h.score = text::WordSimilarity(folded, h.sortKey);
    h.edits = text::MinEdits(folded, h.sortKey);
    for (const auto& a : decodeAliases(h.aliases)) {
      h.score = std::max(h.score, text::WordSimilarity(folded, text::Fold(a)));
      h.edits = std::min(h.edits, text::MinEdits(folded, text::Fold(a)));
    }
    if (!h.prefix && h.score < 0.3) continue;
    if (h.prefix) h.score += 0.1;
    kept.push_back(std::move(h));
  }
  std::sort(kept.begin(), kept.end(), [](const hit& a, const hit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.edits != b.edits) return a.edits < b.edits;
    if (a.sortKey != b.sortKey) return a.sortKey < b.sortKey;
    return a.id < b.id;
  });
  std::vector<std::string> out;
  std::string me;
  if (trimBlanks(folded) == "me")
    if (auto owner = TRY(LoadMe(tx))) out.push_back(me = owner->ID);
  for (auto& h : kept)
    if (h.id != me) out.push_back(std::move(h.id));
  if (limit > 0 && out.size() > std::size_t(limit)) out.resize(std::size_t(limit));
  return out;
}

// Names made of a few syllables, so that many share trigrams (far more than
// 200 rows hold a common one), some names come often, some people have
// aliases and some are deleted.
class PeopleCrowdTest : public PeopleTest {
 protected:
  void SetUp() override {
    PeopleTest::SetUp();
    if (HasFatalFailure()) return;
    std::mt19937 rng(11);
    const char* syllables[] = {"ka", "lo", "mi", "ra", "to", "ne", "sa", "vi", "de", "ber", "tin", "son", "mar",
                               "gre", "ham", "ley", "ric", "dor", "el", "an", "ro", "ste", "wal", "ker", "jo"};
    const auto word = [&] {
      std::string w;
      for (int i = 0, n = 2 + int(rng() % 2); i < n; ++i) w += syllables[rng() % std::size(syllables)];
      w[0] = char(w[0] - 'a' + 'A');
      return w;
    };
    std::vector<std::string> firsts;
    for (int i = 0; i < 12; ++i) firsts.push_back(word());
    for (int i = 0; i < 420; ++i) {
      std::string name = firsts[rng() % firsts.size()] + " " + word();
      std::string body = fmt::format(R"({{"name":"{}")", name);
      if (i % 9 == 0) body += fmt::format(R"(,"aliases":["{}"])", word());
      ids_.push_back(create(body + "}"));
      names_.push_back(name);
    }
    me("Jomar Kalo");
    for (int i = 0; i < 420; i += 37) ASSERT_EQ(remove(ids_[std::size_t(i)]).status, 204);
  }
  // Whole words, prefixes, typing errors and words found nowhere.
  std::vector<std::string> queries() const {
    std::vector<std::string> out{"record", "quixote", "me", "kalo", "jomar kalo", "zzz", "ka", "kar", "tinson"};
    for (std::size_t i = 0; i < names_.size(); i += 23) {
      const std::string& n = names_[i];
      std::string first = n.substr(0, n.find(' ')), last = n.substr(n.find(' ') + 1);
      out.push_back(last);
      out.push_back(first);
      out.push_back(n);
      out.push_back(last.substr(0, 3));
      out.push_back(last.substr(0, 5));
      std::string typo = last;
      std::swap(typo[1], typo[2]);
      out.push_back(typo);
      out.push_back(last.substr(1));
      out.push_back(first.substr(0, 2) + " " + last.substr(0, 2));
    }
    return out;
  }
  std::vector<std::string> ids_, names_;
};

TEST_F(PeopleCrowdTest, SearchAnswersAsTheRankedPass) {
  for (const auto& q : queries())
    for (int limit : {1, 2, 6, 26, 0}) {
      auto got = read([&](const db::Tx& tx) { return Search(tx, q, limit); });
      auto want = read([&](const db::Tx& tx) { return rankedSearch(tx, q, limit); });
      ASSERT_TRUE(got && want) << q;
      EXPECT_EQ(*got, *want) << q << " limit " << limit;
    }
}

// Searches rank the trigram index only when their answer could not be
// worked out otherwise: with its ranking broken, these still answer, typing
// errors included.
TEST_F(PeopleCrowdTest, SearchRanksTrigramsOnlyWhenTheyCanChangeTheAnswer) {
  std::vector<std::string> same;
  for (int i = 0; i < 7; ++i) same.push_back(named(fmt::format("Quentin Hobbleworth{}", i)));
  std::map<std::pair<std::string, int>, std::vector<std::string>> before;
  const std::vector<std::pair<std::string, int>> cases{
      {"record", 6}, {"xylophone", 26}, {"quentin", 6}, {"hobbleworth", 3}, {"hobbelworth", 6}, {"quentn hob", 2}};
  for (const auto& [q, limit] : cases) before[{q, limit}] = *read([&](const db::Tx& tx) { return rankedSearch(tx, q, limit); });
  ASSERT_TRUE(exec("INSERT INTO people_trigrams (people_trigrams, rank) VALUES ('rank', 'unranked()')"));
  for (const auto& [q, limit] : cases) {
    auto got = read([&](const db::Tx& tx) { return Search(tx, q, limit); });
    ASSERT_TRUE(got) << q << ": " << got.error().Text();
    EXPECT_EQ(*got, (before[{q, limit}])) << q;
  }
  EXPECT_EQ((before[{"quentin", 6}].size()), 6u);
  EXPECT_EQ((before[{"hobbelworth", 6}].size()), 6u);  // typing errors found by their trigrams
}

TEST_F(PeopleTest, MatchByAddressNameAndAlias) {
  std::string sam1 = named("Sam");
  std::string sam2 = create(R"({"name":"Sam","aliases":["Sam"]})");
  const auto match = [&](const std::string& t) { return *read([&](const db::Tx& tx) { return Match(tx, t); }); };
  EXPECT_TRUE(match("sam").ID.empty());
  ASSERT_EQ(remove(sam1).status, 204);
  ASSERT_EQ(remove(sam2).status, 204);
  named("Sam Hill");
  std::string alias = create(R"({"name":"Samantha","aliases":["Sammy","Sam"]})");
  auto m = match("  SAM ");
  EXPECT_EQ(m.ID, alias);
  EXPECT_EQ(m.Alias, "Sam");
  // An address held by two people matches neither, then is tried as a name.
  create(R"({"name":"One","email_addresses":[{"address":"Shared@x.org"}]})");
  create(R"({"name":"Two","email_addresses":[{"address":"shared@X.org"}]})");
  EXPECT_TRUE(match("shared@x.org").ID.empty());
  std::string solo = create(R"({"name":"Solo","email_addresses":[{"address":"Solo@x.org"}]})");
  EXPECT_EQ(match("solo@X.org").ID, solo);
  EXPECT_TRUE(match("").ID.empty());
}

TEST_F(PeopleTest, MatchAttendeesAndKeys) {
  std::string live = create(R"({"name":"Live One","email_addresses":[{"address":"Both@x.org"}]})");
  std::string gone = create(R"({"name":"Live One","email_addresses":[{"address":"both@x.org"}]})");
  ASSERT_EQ(remove(gone).status, 204);
  auto m = *read([&](const db::Tx& tx) { return MatchAttendees(tx, {"both@x.org", "none@x.org"}, {"live one"}); });
  EXPECT_EQ(m.ByEmail, (std::map<std::string, std::string>{{"both@x.org", live}}));
  EXPECT_EQ(m.ByName, (std::map<std::string, std::string>{{"live one", live}}));
  auto k = *read([&](const db::Tx& tx) { return MatchKeys(tx, live); });
  EXPECT_EQ(k.Emails, std::vector<std::string>{"both@x.org"});
  EXPECT_EQ(k.SortKey, "live one");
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
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (Naming{john, "John Smith", "", 2}));
  EXPECT_EQ(found[1], (Naming{cher, "Cher", "cher@music.example", 1}));
  EXPECT_EQ(namer.Find("John Smith John Smith")[0].Count, 2);
  EXPECT_EQ(namer.Find("mail john.smith@work.example")[0].ID, john);
  EXPECT_TRUE(namer.Find("Owner Person").empty());
  auto phrases = namer.Phrases();
  EXPECT_NE(std::find(phrases.begin(), phrases.end(), "john smith"), phrases.end());
  EXPECT_NE(std::find(phrases.begin(), phrases.end(), "cher@music.example"), phrases.end());
  EXPECT_EQ(std::find(phrases.begin(), phrases.end(), "same@x.org"), phrases.end());
  auto one = *read([&](const db::Tx& tx) { return LoadNamer(tx, cher); });
  EXPECT_EQ(one.Phrases(), std::vector<std::string>{"cher@music.example"});
}

// Every whole-word occurrence of a name counts once, side by side or apart;
// the words of one occurrence are never shared with the next.
TEST_F(PeopleTest, NamerCountsEveryOccurrence) {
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
    for (const auto& n : namer.Find(c.text)) got.emplace_back(n.ID, n.Count);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(PeopleSearchForms, PhonesAndNameWords) {
  using V = std::vector<std::string>;
  EXPECT_EQ(phoneSearchForms("+1 5551234 x89"), (V{"+1 5551234 x89", "15551234", "5551234", "05551234"}));
  EXPECT_EQ(phoneSearchForms("+15551234"), (V{"+15551234", "15551234"}));
  EXPECT_EQ(phoneSearchForms("+44 (0) 20 7946 0958 ext. 12"),
            (V{"+44 (0) 20 7946 0958 ext. 12", "4402079460958", "2079460958", "02079460958"}));
  EXPECT_EQ(nameWords("Mary-Jane  O’Neil"), "mary jane o neil");
  EXPECT_EQ(nameWords("  ZOË   Martín "), "zoe martin");
}

}  // namespace
}  // namespace velmo::people
