/*
 * Checks project search, the subtitle of a hit and the two assistant tools. Search is tested in
 * two ways: with a few projects whose hits are written out, and with 600 generated ones, where the
 * store's answer must equal that of rankedSearch, a plain form that always runs the ranked trigram
 * query. A change to scoring or order therefore has to be made in both forms. The tool tests go
 * through a registry, so they cover the argument checks as well as the JSON text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "testutil/words.hpp"
#include "text/text.hpp"

#include "projects/fixture_test.hpp"

namespace velmo::projects {
namespace {

using testing::kAnn;
using testing::kBo;
using testing::ProjectsTest;

class SearchTest : public ProjectsTest {
 protected:
  // The default limit of 0 asks for every hit. The names come back in the order of the search, so
  // the expectations below check ranking too.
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
  // The sort key alone would put "Kitchen garden" first; the open project is expected ahead of the
  // done one.
  EXPECT_EQ(search("kitch"), (V{"Kitchen renovation", "Kitchen garden"}));
  EXPECT_EQ(search("kitchen", 1), V{"Kitchen renovation"});
  // Nothing in the name matches here. The hit comes from the external reference GRD-12, and
  // folding makes the case irrelevant.
  EXPECT_EQ(search("grd"), V{"Garden"});
  EXPECT_EQ(search("renovatoin"), V{"Kitchen renovation"});  // one typing error
  EXPECT_EQ(search("xyzzy"), V{});
  // Only blanks and punctuation: no hits, and no error either.
  EXPECT_EQ(search("  ?! "), V{});
  // Search joins its index rows to projects without deleted_at, so the deleted project has to
  // vanish from the results.
  ASSERT_EQ(call("DELETE", "/", "", [&](auto& w, auto& r) { handlers_.DeleteProject(w, r, done); }).status, 204);
  EXPECT_EQ(search("kitch"), V{"Kitchen renovation"});
}

// The search as the steps read, the trigram pass always ranked: ids.
std::vector<std::string> rankedSearch(const db::Tx& tx, std::string_view query, int limit) {
  // There is no cut to a greatest length here, as the queries of the test are far shorter than
  // that.
  const std::string q = text::Fold(query);
  struct hit {
    std::string id, status, sortKey, compare;
    bool prefix;
    double score = 0;
  };
  std::vector<hit> hits;
  std::map<std::string, std::size_t> at;
  auto collect = [&](const std::string& sql, const std::string& expr, bool prefix) {
    auto rows = *tx.Query(sql, expr);
    while (*rows.Next()) {
      hit h{.prefix = prefix};
      std::string name;
      std::optional<std::string> ref;
      EXPECT_TRUE(rows.Scan(h.id, name, h.status, ref, h.sortKey));
      if (auto it = at.find(h.id); it != at.end()) {
        hits[it->second].prefix = hits[it->second].prefix || prefix;
        continue;
      }
      h.compare = text::Fold(ref ? name + " " + *ref : name);
      at.emplace(h.id, hits.size());
      hits.push_back(std::move(h));
    }
  };
  const std::string columns = "p.id, p.name, p.status, p.external_reference, p.sort_key";
  if (auto expr = text::PrefixQuery(q); !expr.empty())
    collect("SELECT " + columns + " FROM projects_fts f JOIN projects p ON p.seq = f.rowid WHERE projects_fts MATCH ? "
            "AND p.deleted_at IS NULL", expr, true);
  // The 200 here, and the 0.3 and 0.1 below, repeat kTrigramRows, kMinSimilarity and kPrefixBonus
  // as plain numbers. Changing one of those constants means changing its number here.
  if (auto expr = text::TrigramQuery(q); !expr.empty())
    collect("SELECT " + columns + " FROM (SELECT rowid FROM projects_trigrams WHERE projects_trigrams MATCH ? ORDER BY "
            "rank LIMIT 200) t JOIN projects p ON p.seq = t.rowid WHERE p.deleted_at IS NULL", expr, false);
  text::WordMatcher matcher(q);
  std::vector<hit> kept;
  for (auto& h : hits) {
    double sim = matcher.Similarity(h.compare);
    if (!h.prefix && sim < 0.3) continue;
    h.score = sim + (h.prefix ? 0.1 : 0);
    kept.push_back(h);
  }
  std::sort(kept.begin(), kept.end(), [](const hit& a, const hit& b) {
    if (a.score != b.score) return a.score > b.score;
    bool ao = isOpen(a.status), bo = isOpen(b.status);
    if (ao != bo) return ao;
    // The same last two steps as in Search: sort key, then id, so that equal scores still have one
    // right order to compare.
    return std::tie(a.sortKey, a.id) < std::tie(b.sortKey, b.id);
  });
  std::vector<std::string> out;
  for (auto& h : kept) out.push_back(h.id);
  if (limit > 0 && out.size() > std::size_t(limit)) out.resize(std::size_t(limit));
  return out;
}

// Where counting trigrams shows the ranked pass cannot matter, it is not
// run; the answers are the ranked pass's all the same.
TEST_F(SearchTest, AnswersAsTheRankedTrigramPass) {
  // A fixed seed gives the same random numbers on each run, so a failing query can be reproduced.
  std::mt19937 rng(5);
  const char* statuses[] = {"planned", "active", "on_hold", "done", "cancelled"};
  auto word = [&] { return testutil::SyllableWord(rng); };
  std::vector<std::string> words;
  hook([&](const db::Tx& tx) -> Status {
    // 600 projects are more than the 200 rows the ranked query takes, so its row limit can come
    // into play. The number at the end of each name keeps the names distinct.
    for (int i = 0; i < 600; ++i) {
      std::string first = word(), name = first + " " + word() + " " + std::to_string(i);
      words.push_back(first);
      std::string id = tx.NewID();
      // Every eleventh project, from 0 on, has an external reference. Those with i % 7 == 3 (3,
      // 10, 17 and so on) count as deleted and must be missing from both answers.
      TRY(tx.Exec("INSERT INTO projects (id, name, name_key, sort_key, status, external_reference, deleted_at, "
                  "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, 0)",
                  id, name, text::Fold(name), text::Fold(name), statuses[rng() % 5],
                  i % 11 == 0 ? std::optional<std::string>(word()) : std::nullopt,
                  i % 7 == 3 ? std::optional<std::int64_t>(1) : std::nullopt));
      // The rows are inserted directly, so the search index has to be brought up to date for each
      // one by hand.
      TRY(refreshSearch(tx, id));
    }
    return {};
  });
  // Queries that don't depend on the generated words. "an" is too short to hold a trigram, and
  // "gar da" has two words.
  std::vector<std::string> queries{"record", "zzz", "an", "marlin", "gar da"};
  for (int i = 0; i < 30; ++i) {
    std::string w = words[rng() % words.size()];
    std::string typo = w;
    // Swaps the second and third letters, as "marlin" would become "mralin". The word needs at
    // least three bytes for this.
    std::swap(typo[1], typo[2]);
    // The whole word, its first three letters and the typing error: 30 rounds of 3 and the 5 fixed
    // queries make 95 queries, each run with three limits.
    for (auto q : {w, w.substr(0, 3), typo}) queries.push_back(q);
  }
  for (const auto& q : queries)
    for (int limit : {0, 1, 6}) {
      // Ids are compared in order, so a hit in the wrong place fails as well as a missing one.
      // Both searches run in one transaction and see the same rows.
      std::vector<std::string> got, want;
      hook([&](const db::Tx& tx) -> Status {
        for (const auto& f : TRY(store_.Search(tx, q, limit))) got.push_back(f.ID);
        want = rankedSearch(tx, q, limit);
        return {};
      });
      EXPECT_EQ(got, want) << q << " limit " << limit;
    }
}

TEST(Found, Subtitle) {
  using namespace std::chrono;
  // The day is fixed, so the cases can name the days around it: the 9th is overdue, the 10th is
  // today and the 11th tomorrow. A done project shows no deadline even when it has one.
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
  // Calls a tool by name through a registry built anew from the store's tools, and passes a
  // refusal on as the error so that tests can read its text.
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
  // Bo stays a member in the table but is now in the trash. The checks below expect his id nowhere
  // in the answer, neither among the members nor in names.
  trashPerson(kBo, true);

  auto got = callTool("get_project", fmt::format(R"({{"id":"{}"}})", roof));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(has(*got, R"("description_text":"Tiles")")) << *got;
  EXPECT_FALSE(has(*got, "description_html"));
  EXPECT_TRUE(has(*got, fmt::format(R"("names":{{"{}":"Ann"}})", kAnn))) << *got;
  EXPECT_FALSE(has(*got, kBo));
  // No project has this id, so liveOne's not-found must reach the caller as an error and not as an
  // empty project.
  auto missing = callTool("get_project", R"({"id":"01zzzzzzzzzzzzzzzzzzzzzzzz"})");
  ASSERT_FALSE(missing);

  // Attic would come first by name but is done, so the open list is Garden, then Roof. With a
  // limit of 1 that makes two pages, the second ending with a null cursor.
  auto open = callTool("list_projects", R"({"status":"open","limit":1})");
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_TRUE(has(*open, garden) && !has(*open, roof)) << *open;
  std::string cursor = member(*open, "next_cursor");
  ASSERT_FALSE(cursor.empty()) << *open;
  // The filter is sent again with the cursor, so the second page continues the same list.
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
  // The refusals are compared by their text, since that is what the caller of the tool gets to
  // see.
  for (const auto& c : refusals) {
    auto r = callTool("list_projects", c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_TRUE(has(r.error().Text(), c.message)) << r.error().Text();
  }
}

}  // namespace
}  // namespace velmo::projects
