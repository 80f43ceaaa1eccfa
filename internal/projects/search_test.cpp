#include <gtest/gtest.h>

#include <map>
#include <random>

#include "projects/fixture_test.hpp"
#include "projects/internal.hpp"
#include "text/text.hpp"

namespace velmo::projects {
namespace {

using testing::ProjectsTest;

constexpr const char* kAnn = "01pppppppppppppppppppppppp";
constexpr const char* kBo = "01qqqqqqqqqqqqqqqqqqqqqqqq";

class SearchTest : public ProjectsTest {
 protected:
  std::vector<std::string> search(std::string_view q, int limit = 0) {
    std::vector<std::string> names;
    hook([&](const db::Tx& tx) -> Status {
      for (const auto& f : TRY(store_.Search(tx, q, limit))) names.push_back(f.Name);
      return {};
    });
    return names;
  }
  using V = std::vector<std::string>;
};

TEST_F(SearchTest, PrefixAndFuzzyHits) {
  create(R"({"name":"Kitchen renovation"})");
  create(R"({"name":"Garden","external_reference":"GRD-12"})");
  std::string done = create(R"({"name":"Kitchen garden","status":"done"})");
  EXPECT_EQ(search("kitch"), (V{"Kitchen renovation", "Kitchen garden"}));
  EXPECT_EQ(search("kitchen", 1), V{"Kitchen renovation"});
  EXPECT_EQ(search("grd"), V{"Garden"});
  EXPECT_EQ(search("renovatoin"), V{"Kitchen renovation"});  // one typing error
  EXPECT_EQ(search("xyzzy"), V{});
  EXPECT_EQ(search("  ?! "), V{});
  ASSERT_EQ(call("DELETE", "/", "", [&](auto& w, auto& r) { handlers_.DeleteProject(w, r, done); }).status, 204);
  EXPECT_EQ(search("kitch"), V{"Kitchen renovation"});
}

// The search as it reads when every query runs the ranked trigram pass:
// word hits, the 200 best-ranked trigram rows, scores, order, limit.
Result<std::vector<std::string>> rankedSearch(const db::Tx& tx, std::string_view query, int limit) {
  const std::string q = text::Fold(query);
  std::vector<std::string> out;
  if (q.empty()) return out;
  struct hit {
    std::string id, status, sortKey, compare;
    bool prefix = false;
    double score = 0;
  };
  std::vector<hit> hits;
  std::map<std::string, std::size_t> at;
  const auto collect = [&](const std::string& sql, const std::string& match, bool prefix) -> Status {
    auto rows = TRY(tx.Query(sql, match));
    while (TRY(rows.Next())) {
      hit h;
      std::string name;
      std::optional<std::string> ref;
      TRY(rows.Scan(h.id, name, h.status, ref, h.sortKey));
      if (auto it = at.find(h.id); it != at.end()) {
        hits[it->second].prefix = hits[it->second].prefix || prefix;
        continue;
      }
      h.compare = text::Fold(ref ? name + " " + *ref : name);
      h.prefix = prefix;
      at.emplace(h.id, hits.size());
      hits.push_back(std::move(h));
    }
    return {};
  };
  const std::string columns = "p.id, p.name, p.status, p.external_reference, p.sort_key";
  if (auto pq = text::PrefixQuery(q); !pq.empty())
    TRY(collect("SELECT " + columns +
                    " FROM projects_fts f JOIN projects p ON p.seq = f.rowid WHERE projects_fts MATCH ? AND "
                    "p.deleted_at IS NULL",
                pq, true));
  if (auto tq = text::TrigramQuery(q); !tq.empty())
    TRY(collect("SELECT " + columns +
                    " FROM (SELECT rowid FROM projects_trigrams WHERE projects_trigrams MATCH ? ORDER BY rank LIMIT "
                    "200) t JOIN projects p ON p.seq = t.rowid WHERE p.deleted_at IS NULL",
                tq, false));
  std::vector<hit> kept;
  for (auto& h : hits) {
    double sim = text::WordSimilarity(q, h.compare);
    if (!h.prefix && sim < 0.3) continue;
    h.score = sim + (h.prefix ? 0.1 : 0);
    kept.push_back(std::move(h));
  }
  std::sort(kept.begin(), kept.end(), [](const hit& a, const hit& b) {
    if (a.score != b.score) return a.score > b.score;
    bool ao = isOpen(a.status), bo = isOpen(b.status);
    if (ao != bo) return ao;
    if (a.sortKey != b.sortKey) return a.sortKey < b.sortKey;
    return a.id < b.id;
  });
  if (limit > 0 && std::size_t(limit) < kept.size()) kept.resize(std::size_t(limit));
  for (auto& h : kept) out.push_back(h.id);
  return out;
}

// Names of a few syllables, so that many share trigrams (far more than 200
// rows hold a common one); some with external references, some closed,
// some deleted.
class ProjectCrowdTest : public ProjectsTest {
 protected:
  void SetUp() override {
    ProjectsTest::SetUp();
    if (HasFatalFailure()) return;
    std::mt19937 rng(5);
    const char* syllables[] = {"ka", "lo", "mi", "ra", "to", "ne", "sa", "vi", "de", "ber", "tin", "son", "mar",
                               "gre", "ham", "ley", "ric", "dor", "el", "an", "ro", "ste", "wal", "ker", "jo"};
    const auto word = [&] {
      std::string w;
      for (int i = 0, n = 2 + int(rng() % 2); i < n; ++i) w += syllables[rng() % std::size(syllables)];
      return w;
    };
    std::vector<std::string> common;
    for (int i = 0; i < 10; ++i) common.push_back(word());
    const char* statuses[] = {"active", "planned", "on_hold", "done", "cancelled"};
    for (int i = 0; i < 360; ++i) {
      std::string name = common[rng() % common.size()] + " " + word();
      std::string body = fmt::format(R"({{"name":"{}","status":"{}")", name, statuses[rng() % 5]);
      if (i % 7 == 0) body += fmt::format(R"(,"external_reference":"{}-{}")", word(), i);
      ids_.push_back(create(body + "}"));
      names_.push_back(name);
    }
    for (int i = 0; i < 360; i += 41)
      ASSERT_EQ(call("DELETE", "/", "", [&](auto& w, auto& r) { handlers_.DeleteProject(w, r, ids_[std::size_t(i)]); })
                    .status,
                204);
  }
  std::vector<std::string> search(std::string_view q, int limit) {
    std::vector<std::string> ids;
    hook([&](const db::Tx& tx) -> Status {
      for (const auto& f : TRY(store_.Search(tx, q, limit))) ids.push_back(f.ID);
      return {};
    });
    return ids;
  }
  std::vector<std::string> ranked(std::string_view q, int limit) {
    std::vector<std::string> ids;
    hook([&](const db::Tx& tx) -> Status {
      ids = TRY(rankedSearch(tx, q, limit));
      return {};
    });
    return ids;
  }
  // Whole words, prefixes, typing errors and words found nowhere.
  std::vector<std::string> queries() const {
    std::vector<std::string> out{"record", "quixote", "ka", "kar", "tinson", "zzz"};
    for (std::size_t i = 0; i < names_.size(); i += 19) {
      const std::string& n = names_[i];
      std::string first = n.substr(0, n.find(' ')), last = n.substr(n.find(' ') + 1);
      out.push_back(last);
      out.push_back(first);
      out.push_back(n);
      out.push_back(last.substr(0, 3));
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

TEST_F(ProjectCrowdTest, SearchAnswersAsTheRankedPass) {
  for (const auto& q : queries())
    for (int limit : {1, 2, 6, 26, 0}) EXPECT_EQ(search(q, limit), ranked(q, limit)) << q << " limit " << limit;
}

// Searches rank the trigram index only when their answer could not be
// worked out otherwise: with its ranking broken, these still answer, typing
// errors included.
TEST_F(ProjectCrowdTest, SearchRanksTrigramsOnlyWhenTheyCanChangeTheAnswer) {
  for (int i = 0; i < 7; ++i) create(fmt::format(R"({{"name":"Quarterly hobbleworth {}"}})", i));
  const std::vector<std::pair<std::string, int>> cases{
      {"record", 6}, {"xylophone", 26}, {"quarterly", 6}, {"hobbleworth", 3}, {"hobbelworth", 6}, {"quartely", 2}};
  std::map<std::pair<std::string, int>, std::vector<std::string>> before;
  for (const auto& c : cases) before[c] = ranked(c.first, c.second);
  ASSERT_TRUE(exec("INSERT INTO projects_trigrams (projects_trigrams, rank) VALUES ('rank', 'unranked()')"));
  for (const auto& c : cases) {
    Result<std::vector<Found>> got = velmo::Fail("not run");
    ASSERT_TRUE(write([&](const db::Tx& tx) -> Status {
      got = store_.Search(tx, c.first, c.second);
      return {};
    }));
    ASSERT_TRUE(got) << c.first << ": " << got.error().Text();
    std::vector<std::string> ids;
    for (const auto& f : *got) ids.push_back(f.ID);
    EXPECT_EQ(ids, before[c]) << c.first;
  }
  EXPECT_EQ((before[{"quarterly", 6}].size()), 6u);
  EXPECT_EQ((before[{"hobbelworth", 6}].size()), 6u);  // typing errors found by their trigrams
}

TEST(Found, Subtitle) {
  using namespace std::chrono;
  const sys_days today = sys_days(year(2027) / 3 / 10);
  struct Case {
    const char* status;
    std::optional<std::string> deadline;
    const char* subtitle;
  } cases[] = {
      {"active", "2027-03-10", "Active \u00b7 due today"},
      {"on_hold", "2027-03-11", "On hold \u00b7 due tomorrow"},
      {"planned", "2027-03-09", "Planned \u00b7 overdue"},
      {"active", "2027-04-02", "Active \u00b7 due 2 Apr"},
      {"done", "2027-03-11", "Done"},
      {"active", std::nullopt, "Active"},
  };
  for (const auto& c : cases) EXPECT_EQ((Found{"id", "n", c.status, c.deadline}.Subtitle(today)), c.subtitle);
}

class ToolsTest : public ProjectsTest {
 protected:
  Result<std::string> callTool(std::string_view name, std::string_view args) {
    auto r = tools::NewRegistry(*db_, store_.Tools());
    auto out = r.Call(ctx_, name, args);
    if (!out) return Fail(out.error());
    return out->text;
  }
};

TEST_F(ToolsTest, GetAndListProjects) {
  person(kAnn, "Ann");
  person(kBo, "Bo");
  std::string roof = create(R"({"name":"Roof","status":"on_hold","description_html":"<p>Tiles</p>"})");
  std::string garden = create(R"({"name":"Garden","status":"planned"})");
  create(R"({"name":"Attic","status":"done"})");
  addMember(roof, kAnn, R"(,"role":"lead")");
  addMember(roof, kBo);
  trashPerson(kBo, true);

  auto got = callTool("get_project", fmt::format(R"({{"id":"{}"}})", roof));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(has(*got, R"("description_text":"Tiles")")) << *got;
  EXPECT_FALSE(has(*got, "description_html"));
  EXPECT_TRUE(has(*got, fmt::format(R"("names":{{"{}":"Ann"}})", kAnn))) << *got;
  EXPECT_FALSE(has(*got, kBo));
  auto missing = callTool("get_project", R"({"id":"01zzzzzzzzzzzzzzzzzzzzzzzz"})");
  ASSERT_FALSE(missing);

  auto open = callTool("list_projects", R"({"status":"open","limit":1})");
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_TRUE(has(*open, garden) && !has(*open, roof)) << *open;
  std::string cursor = member(*open, "next_cursor");
  ASSERT_FALSE(cursor.empty()) << *open;
  auto next = callTool("list_projects", fmt::format(R"({{"status":"open","limit":1,"cursor":"{}"}})", cursor));
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_TRUE(has(*next, roof) && has(*next, R"("next_cursor":null)")) << *next;
  auto byPerson = callTool("list_projects", fmt::format(R"({{"person_id":"{}"}})", kAnn));
  ASSERT_TRUE(byPerson);
  EXPECT_TRUE(has(*byPerson, roof) && !has(*byPerson, garden));

  struct Case {
    const char* args;
    const char* message;
  } refusals[] = {
      {R"({"limit":51})", "limit must be a whole number from 1 to 50"},
      {R"({"person_id":"ann"})", "person_id must be an id"},
      {R"({"status":"closed"})", "status must be open, planned, active, on_hold, done or cancelled"},
  };
  for (const auto& c : refusals) {
    auto r = callTool("list_projects", c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_TRUE(has(r.error().Text(), c.message)) << r.error().Text();
  }
}

}  // namespace
}  // namespace velmo::projects
