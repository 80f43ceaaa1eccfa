/*
 * Tests the companies store: the name limit, lookups and their orders, the prefix search and both
 * ways of deleting. The tests on the CompaniesTest fixture make companies, call the store inside a
 * read or write transaction, and then check rows and tombstones with plain SQL. Hooks added to
 * store_ note the ids they get, which shows the order of calls as well as the outcome. The failure
 * tests rely on write undoing everything when its function returns an error.
 */
#include <gtest/gtest.h>

#include "companies/fixture_test.hpp"

namespace velmo::companies {
namespace {

using testing::CompaniesTest;
using testing::kStart;

// The limit itself is allowed and one more is not. The last case has 99 letters and two stray
// bytes, so 101 characters.
TEST(Problem, CountsCharacters) {
  struct Case {
    std::string name;
    bool tooLong;
  } cases[] = {
      {"", false},
      {std::string(100, 'a'), false},
      {std::string(101, 'a'), true},
      {[] {
         // "é" takes two bytes in UTF-8: 100 characters in 200 bytes, which a limit counted in
         // bytes would refuse.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "é";
         return s;
       }(),
       false},
      // A byte that is not UTF-8 counts as one character.
      {std::string(99, 'a') + "\x80\x80", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Problem(c.name), c.tooLong ? "is too long (maximum is 100 characters)" : "") << c.name.size();
}

TEST_F(CompaniesTest, ForNameFindsIgnoringCaseOrMakesOne) {
  std::string acme = company("ÉCOLE Acme");
  ASSERT_EQ(acme.size(), 26u);
  EXPECT_EQ(one<std::string>("SELECT name FROM companies WHERE id = ?", acme), "ÉCOLE Acme");
  // The two keys differ on purpose: name_key keeps the accent and decides which names are the
  // same, sort_key drops it and serves the ordering.
  EXPECT_EQ(one<std::string>("SELECT name_key FROM companies WHERE id = ?", acme), "école acme");
  EXPECT_EQ(one<std::string>("SELECT sort_key FROM companies WHERE id = ?", acme), "ecole acme");
  EXPECT_EQ(one<std::int64_t>("SELECT created_at FROM companies WHERE id = ?", acme), kStart);
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM companies WHERE id = ?", acme), kStart);

  // Another casing finds the same company and keeps its stored name.
  EXPECT_EQ(company("école ACME"), acme);
  EXPECT_EQ(count("companies"), 1);
  EXPECT_EQ(one<std::string>("SELECT name FROM companies WHERE id = ?", acme), "ÉCOLE Acme");
  // Accents are not ignored: a different name.
  EXPECT_NE(company("ecole acme"), acme);
  EXPECT_EQ(count("companies"), 2);
  // Neither making nor finding a company may leave a tombstone.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions"), 0);

  // TRY returns a failed query's error from the lambda, so ASSERT_TRUE also catches errors in the
  // lookups.
  ASSERT_TRUE(read([&](db::Tx& tx) -> Status {
    EXPECT_EQ(TRY(Named(tx, "École acme")), std::optional<std::string>(acme));
    EXPECT_EQ(TRY(Named(tx, "Nobody")), std::nullopt);
    EXPECT_TRUE(TRY(Exists(tx, acme)));
    EXPECT_FALSE(TRY(Exists(tx, "01aaaaaaaaaaaaaaaaaaaaaaaa")));
    return {};
  }));
}

TEST_F(CompaniesTest, ReadersKeepTheirOrders) {
  // Beta is made before Alpha so that order of creation and order of name differ; a list in the
  // wrong order cannot pass by chance.
  std::string a = company("Beta"), b = company("Alpha");
  const std::string unknown = "01aaaaaaaaaaaaaaaaaaaaaaaa";
  ASSERT_TRUE(read([&](db::Tx& tx) -> Status {
    // JSON answers in the order asked, leaves out unknown ids, repeats repeats.
    auto objs = TRY(JSON(tx, {b, unknown, a, b}));
    std::vector<std::string> got;
    for (const auto& o : objs) got.push_back(o.id + ":" + o.name);
    EXPECT_EQ(got, (std::vector<std::string>{b + ":Alpha", a + ":Beta", b + ":Alpha"}));
    EXPECT_EQ(objs[0].created_at, db::Time(kStart));
    EXPECT_TRUE(TRY(JSON(tx, {})).empty());

    EXPECT_EQ(TRY(Names(tx, {a, unknown})), (std::map<std::string, std::string>{{a, "Beta"}}));
    EXPECT_TRUE(TRY(Names(tx, {})).empty());

    // Ids are time-ordered, so All lists in order of creation.
    EXPECT_EQ(TRY(All(tx)), (std::vector<Company>{{a, "Beta"}, {b, "Alpha"}}));
    return {};
  }));
}

TEST_F(CompaniesTest, SearchMatchesWordPrefixes) {
  // "Wind North Ltd" has two words to match where "Northwind" has one, so "north wind" finds only
  // the first while "NORTH" finds both. The third name folds to "nord windmill", which lets
  // queries with and without accents find it.
  std::string windNorth = company("Wind North Ltd");
  std::string northwind = company("Northwind");
  std::string noerd = company("Nörd Wìndmill");
  company("Acme");
  struct Case {
    std::string query;
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      {"north wind", 10, {windNorth}},
      {"NORTH", 10, {northwind, windNorth}},
      {"nord wind", 10, {noerd}},
      {"NÖRD", 10, {noerd}},
      {"wind", 10, {noerd, windNorth}},  // in name order: "nord windmill" before "wind north ltd"
      {"wind", 1, {noerd}},
      {"wind", 0, {}},
      {"   ", 10, {}},
      {"zzz", 10, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(read([&](db::Tx& tx) -> Status {
      std::vector<std::string> got;
      for (const auto& f : TRY(Search(tx, c.query, c.limit))) got.push_back(f.ID);
      // Comparing whole lists checks the order too. With "wind" and limit 1 only the first match
      // in name order remains.
      EXPECT_EQ(got, c.want) << c.query << " limit " << c.limit;
      return {};
    }));
  }
}

TEST_F(CompaniesTest, DeleteRunsTheHooksFirstAndLeavesATombstone) {
  std::string id = company("Acme");
  std::vector<std::string> seen;
  store_.Hooks.Deleting.Add([&](const db::Tx& tx, const std::string& cid) -> Status {
    // The row is still there while the hooks clear what names it.
    EXPECT_TRUE(TRY(Exists(tx, cid)));
    seen.push_back("first:" + cid);
    return {};
  });
  store_.Hooks.Deleting.Add([&](const db::Tx&, const std::string& cid) -> Status {
    seen.push_back("second:" + cid);
    return {};
  });
  ASSERT_TRUE(write([&](db::Tx& tx) { return store_.Delete(tx, id); }));
  // Both hooks ran once, in the order they were added.
  EXPECT_EQ(seen, (std::vector<std::string>{"first:" + id, "second:" + id}));
  EXPECT_EQ(count("companies"), 0);
  EXPECT_EQ(tombstones(id), 1);
  // The tombstone carries the transaction's time, which the fixture holds at kStart.
  EXPECT_EQ(one<std::int64_t>("SELECT deleted_at FROM deletions WHERE record_id = ?", id), kStart);

  // Unknown now: 404, and no hook runs.
  seen.clear();
  auto st = write([&](db::Tx& tx) { return store_.Delete(tx, id); });
  ASSERT_FALSE(st);
  ASSERT_TRUE(api::AsError(st.error()));
  EXPECT_EQ(api::AsError(st.error())->Status, 404);
  // The 404 comes from the lookup at the start of Delete, ahead of the hooks.
  EXPECT_TRUE(seen.empty());
}

TEST_F(CompaniesTest, AFailingDeletingHookAbortsTheDelete) {
  std::string id = company("Acme");
  bool later = false;
  store_.Hooks.Deleting.Add([&](const db::Tx& tx, const std::string&) -> Status {
    // Writes before failing, so that the check for kStart below proves a rollback and not merely
    // that Delete stopped early.
    TRY(tx.Exec("UPDATE companies SET updated_at = 1"));  // rolled back with the rest
    return Fail(Error::New("positions are busy"));
  });
  store_.Hooks.Deleting.Add([&](const db::Tx&, const std::string&) -> Status {
    later = true;
    return {};
  });
  auto st = write([&](db::Tx& tx) { return store_.Delete(tx, id); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "positions are busy");
  // The first error ends the list, so the second hook is not asked.
  EXPECT_FALSE(later);
  EXPECT_EQ(count("companies"), 1);
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM companies"), kStart);
  EXPECT_EQ(tombstones(id), 0);
}

TEST_F(CompaniesTest, DeleteUnusedRemovesWhatNothingClaims) {
  std::string used = company("Used"), unused = company("Unused");
  std::vector<std::string> asked;
  store_.Hooks.InUse.Add([&](const db::Tx&, const std::string& id) -> Result<bool> {
    asked.push_back(id);
    return id == used;
  });
  bool second = false;
  store_.Hooks.InUse.Add([&](const db::Tx&, const std::string& id) -> Result<bool> {
    // Turns true only if this hook is asked about the used company. For the other ids the first
    // hook says no, so this one is asked as well and its answer lets the delete go on.
    second = second || id == used;  // the first true answer decides
    return false;
  });
  const std::string unknown = "01aaaaaaaaaaaaaaaaaaaaaaaa";
  ASSERT_TRUE(write([&](db::Tx& tx) { return store_.DeleteUnused(tx, {used, unused, unknown, unused}); }));
  EXPECT_FALSE(second);
  // The hooks are asked about each entry, even unknown and repeated ids, because only the DELETE
  // itself shows whether a row was there.
  EXPECT_EQ(asked, (std::vector<std::string>{used, unused, unknown, unused}));
  EXPECT_EQ(count("companies"), 1);
  EXPECT_TRUE(one<bool>("SELECT EXISTS (SELECT 1 FROM companies WHERE id = ?)", used));
  EXPECT_EQ(tombstones(used), 0);
  // Listed twice but removed once: the second DELETE touches no row, so one tombstone is recorded.
  EXPECT_EQ(tombstones(unused), 1);
  EXPECT_EQ(tombstones(unknown), 0);
  // An empty list is a success that does nothing.
  ASSERT_TRUE(write([&](db::Tx& tx) { return store_.DeleteUnused(tx, {}); }));
}

TEST_F(CompaniesTest, DeleteUnusedAnswersAnInUseError) {
  std::string a = company("A"), b = company("B");
  store_.Hooks.InUse.Add([&](const db::Tx&, const std::string& id) -> Result<bool> {
    if (id == b) return Fail(Error::New("cannot tell"));
    return false;
  });
  // The order matters: a is already deleted and recorded when the hook fails on b, so there is
  // work to undo.
  auto st = write([&](db::Tx& tx) { return store_.DeleteUnused(tx, {a, b}); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cannot tell");
  // The transaction is abandoned: the first company is back, without a tombstone.
  EXPECT_EQ(count("companies"), 2);
  EXPECT_EQ(tombstones(a), 0);
}

TEST_F(CompaniesTest, AnUnclaimedCompanyStillNamedIsNotLost) {
  // With no subscriber the store cannot know of a position still naming the
  // company; the reference refuses the delete instead of leaving it dangling.
  std::string id = company("Acme");
  // The foreign key stands in for a position that names the company without any InUse hook to say
  // so.
  ASSERT_TRUE(exec("CREATE TABLE refs (company_id TEXT REFERENCES companies (id)) STRICT"));
  ASSERT_TRUE(exec("INSERT INTO refs VALUES ('" + id + "')"));
  // The DELETE fails on the reference, and that error leaves DeleteUnused before a tombstone is
  // recorded.
  EXPECT_FALSE(write([&](db::Tx& tx) { return store_.DeleteUnused(tx, {id}); }));
  EXPECT_EQ(count("companies"), 1);
  EXPECT_EQ(tombstones(id), 0);
}

}  // namespace
}  // namespace velmo::companies
