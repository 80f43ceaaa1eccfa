/*
 * Checks the store's rename, delete, merge and removal of unused tags, together with what each
 * tells its subscribers. Each change runs in a write transaction of the fixture; recording
 * subscribers append to calls_, and the tests then compare that list, the rows and the tombstones.
 * Refused or failed changes must leave the rows as they were.
 */
#include <gtest/gtest.h>

#include "tags/fixture_test.hpp"
#include "valid/valid.hpp"

namespace velmo::tags {
namespace {

using testing::kStart;
using testing::TagsTest;

// The 422 sentence of a validation error, or the error's text otherwise.
std::string problem(const Status& st) {
  if (st) return "ok";
  // Lets the tables compare one string for success, validation errors and other errors alike.
  if (const auto* v = st.error().As<valid::Error>()) return v->Message;
  return st.error().Text();
}

// Subscribes a recorder to Renamed, Deleting and Merging before each test, so subscribers that a
// test adds run after these.
class StoreTest : public TagsTest {
 protected:
  void SetUp() override {
    TagsTest::SetUp();
    store_.Hooks.Renamed.Add([this](const db::Tx&, const std::string& id) -> Status {
      calls_.push_back("renamed " + id);
      return {};
    });
    store_.Hooks.Deleting.Add([this](const db::Tx& tx, const std::string& id) -> Status {
      // The tag is still there while the subscribers run.
      std::int64_t n = 0;
      // The count goes into the recorded text, so a trailing 1 proves that the row still existed.
      TRY(tx.QueryRow("SELECT count(*) FROM tags WHERE id = ?", id).Scan(n));
      calls_.push_back(fmt::format("deleting {} {}", id, n));
      return {};
    });
    store_.Hooks.Merging.Add([this](const db::Tx&, const std::string& from, const std::string& into) -> Status {
      calls_.push_back("merging " + from + " " + into);
      return {};
    });
  }
  Status rename(const std::string& id, std::string_view name) {
    return write([&](db::Tx& tx) { return store_.Rename(tx, id, name); });
  }
  // The write passes on only a Status, so the id is carried out through a captured variable.
  Result<std::string> merge(const std::string& id, std::string_view into) {
    Result<std::string> out = std::string();
    auto st = write([&](db::Tx& tx) -> Status {
      out = store_.Merge(tx, id, into);
      // Returning the failure as the Status makes the write fail too, instead of committing.
      return out ? Status() : Fail(out.error());
    });
    // The write can fail after Merge has succeeded; its error then takes the place of the id.
    if (!st && out) return Fail(st.error());
    return out;
  }
  std::vector<std::string> calls_;
};

TEST_F(StoreTest, RenameChangesNameKeyAndTimeAndTellsSubscribers) {
  std::string work = tag("Work");
  advance(5000);
  // "Work" and "work" share a key, but the row found is the tag itself, so this isn't a duplicate.
  ASSERT_TRUE(rename(work, "work"));
  EXPECT_EQ(one<std::string>("SELECT name || ' ' || name_key FROM tags WHERE id = ?", work), "work work");
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM tags WHERE id = ?", work), kStart + 5000);
  EXPECT_EQ(calls_, std::vector<std::string>{"renamed " + work});
  // The same name again writes nothing and tells no one.
  calls_.clear();
  advance(5000);
  // Normalises to "work", the current name, so Rename returns before the update and the hook.
  ASSERT_TRUE(rename(work, " #work!"));
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM tags WHERE id = ?", work), kStart + 5000);
  EXPECT_TRUE(calls_.empty());
  ASSERT_TRUE(rename(work, "  #new   name!!"));
  EXPECT_EQ(one<std::string>("SELECT name FROM tags WHERE id = ?", work), "new-name");
}

TEST_F(StoreTest, RenameRefusals) {
  std::string work = tag("Work");
  tag("Home");
  struct Case {
    std::string name, want;
  } cases[] = {
      {" # - ", "Name can't be blank."},
      {std::string(51, 'x'), "Name is too long (maximum is 50 characters)."},
      {"a,b", "Name can't contain a comma."},
      {std::string(50, 'x') + ",y", "Name is too long (maximum is 50 characters) and Name can't contain a comma."},
      {"HOME", "Name already exists."},
      {"#home!", "Name already exists."},
  };
  // Length and comma are checked together, which is why the 52-character name with a comma reports
  // both. "HOME" and "#home!" both come down to the key "home", which another tag holds.
  for (const auto& c : cases) EXPECT_EQ(problem(rename(work, c.name)), c.want) << c.name;
  EXPECT_EQ(one<std::string>("SELECT name FROM tags WHERE id = ?", work), "Work");
  EXPECT_TRUE(calls_.empty());
  // The tag is looked up before the name is checked, so the error is a 404 and not a validation
  // error.
  auto missing = rename("01zzzzzzzzzzzzzzzzzzzzzzzz", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(api::AsError(missing.error())->Status, 404);
}

TEST_F(StoreTest, FailingSubscriberUndoesTheChange) {
  std::string work = tag("Work");
  // Runs between the recorder of SetUp and the one added below, which must not be reached.
  store_.Hooks.Renamed.Add([](const db::Tx&, const std::string&) -> Status { return Fail(Error::New("boom")); });
  store_.Hooks.Renamed.Add([this](const db::Tx&, const std::string&) -> Status {
    calls_.push_back("after the failure");
    return {};
  });
  EXPECT_EQ(problem(rename(work, "Job")), "boom");
  // The update comes before the hook, so the old name shows that the transaction was undone.
  EXPECT_EQ(one<std::string>("SELECT name FROM tags WHERE id = ?", work), "Work");
  // The list lives in memory and isn't undone with the transaction, so the first subscriber's
  // entry stays.
  EXPECT_EQ(calls_, std::vector<std::string>{"renamed " + work});
}

TEST_F(StoreTest, DeleteTellsSubscribersThenRemovesWithTombstone) {
  std::string a = tag("a");
  ASSERT_TRUE(write([&](db::Tx& tx) { return store_.Delete(tx, a); }));
  EXPECT_EQ(calls_, std::vector<std::string>{"deleting " + a + " 1"});
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tags"), 0);
  EXPECT_EQ(tombstones(a), 1);
  auto again = write([&](db::Tx& tx) { return store_.Delete(tx, a); });
  ASSERT_FALSE(again);
  EXPECT_EQ(api::AsError(again.error())->Status, 404);
  // Taggings that no subscriber removed make the removal fail.
  std::string b = tag("b");
  ASSERT_TRUE(exec(fmt::format("INSERT INTO taggings (note_id, tag_id) VALUES ('{}', '{}')", note(), b)));
  // The recorder clears no taggings, so the DELETE fails and remove returns before it records a
  // tombstone.
  EXPECT_FALSE(write([&](db::Tx& tx) { return store_.Delete(tx, b); }));
  EXPECT_EQ(tombstones(b), 0);
}

TEST_F(StoreTest, MergeRefusals) {
  std::string a = tag("a");
  struct Case {
    std::string into, want;
  } cases[] = {
      {"", "Tag to merge into can't be blank."},
      {"null", "Tag to merge into can't be blank."},
      {R"("  ")", "Tag to merge into can't be blank."},
      {R"("null")", "Tag to merge into can't be blank."},
      {fmt::format(R"("{}")", a), "Tag to merge into must be another existing tag."},
      {R"("01zzzzzzzzzzzzzzzzzzzzzzzz")", "Tag to merge into must be another existing tag."},
      {R"("ABC")", "Tag to merge into must be another existing tag."},
      {R"("01ZZZZZZZZZZZZZZZZZZZZZZZZ")", "Tag to merge into must be another existing tag."},
      {"12345678901234567890123456", "Tag to merge into must be another existing tag."},
      {"[1]", "Tag to merge into must be another existing tag."},
  };
  // Blank covers a missing value, null, a string of blanks and the string "null". The rest name no
  // other tag: the tag's own id is excluded by the query, and "[1]" doesn't decode to a string, so
  // it is compared as written and isn't an id.
  for (const auto& c : cases) {
    auto r = merge(a, c.into);
    ASSERT_FALSE(r) << c.into;
    EXPECT_EQ(problem(Fail(r.error())), c.want) << c.into;
    const auto* v = r.error().As<valid::Error>();
    // Stops here on another kind of error, before the pointer is used.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Details.begin()->first, "into_id");
    EXPECT_EQ(v->Details.size(), 1u);
  }
  EXPECT_TRUE(calls_.empty());
  // The target exists this time, so the 404 is about the tag to be merged.
  auto missing = merge("01zzzzzzzzzzzzzzzzzzzzzzzz", fmt::format(R"("{}")", a));
  ASSERT_FALSE(missing);
  EXPECT_EQ(api::AsError(missing.error())->Status, 404);
}

TEST_F(StoreTest, MergeRemovesTheMergedTagAndKeepsTheOther) {
  std::string a = tag("a"), b = tag("b");
  advance(1000);
  // Blanks stand both around the quotes and inside them, so the value has to be squished before
  // and after decoding.
  auto r = merge(a, fmt::format(R"(  " {} " )", b));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, b);
  EXPECT_EQ(calls_, std::vector<std::string>{"merging " + a + " " + b});
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tags WHERE id = ?", a), 0);
  EXPECT_EQ(tombstones(a), 1);
  // The clock had moved on, yet the surviving tag keeps its time: a merge doesn't touch its row.
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM tags WHERE id = ?", b), kStart);
}

TEST_F(StoreTest, DeleteUnusedSkipsTagsInUse) {
  std::string noted = tag("noted"), claimed = tag("claimed"), free = tag("free");
  ASSERT_TRUE(exec(fmt::format("INSERT INTO taggings (note_id, tag_id) VALUES ('{}', '{}')", note(), noted)));
  std::vector<std::string> asked;
  store_.Hooks.InUse.Add([&](const db::Tx&, const std::string& id) -> Result<bool> {
    asked.push_back(id);
    return false;
  });
  // Claims one tag. The first subscriber to answer true settles the question, so the one added
  // after it isn't asked about that tag.
  store_.Hooks.InUse.Add([&](const db::Tx&, const std::string& id) -> Result<bool> { return id == claimed; });
  std::vector<std::string> after;  // not asked once a subscriber claimed the tag
  store_.Hooks.InUse.Add([&](const db::Tx&, const std::string& id) -> Result<bool> {
    after.push_back(id);
    return false;
  });
  const std::string gone = "01zzzzzzzzzzzzzzzzzzzzzzzz";
  // Each id takes its own path: noted is claimed by no subscriber but kept by its tagging, claimed
  // is skipped before the DELETE, free is deleted, and gone has no row to delete.
  ASSERT_TRUE(write([&](db::Tx& tx) { return store_.DeleteUnused(tx, {noted, claimed, free, gone}); }));
  EXPECT_EQ(asked, (std::vector<std::string>{noted, claimed, free, gone}));
  EXPECT_EQ(after, (std::vector<std::string>{noted, free, gone}));
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tags WHERE id = ?", noted), 1);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tags WHERE id = ?", claimed), 1);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tags WHERE id = ?", free), 0);
  // For gone the DELETE affects no row, so no tombstone is recorded.
  EXPECT_EQ(tombstones(noted) + tombstones(claimed) + tombstones(gone), 0);
  EXPECT_EQ(tombstones(free), 1);
  // A claim that fails ends the whole call.
  store_.Hooks.InUse.Add([](const db::Tx&, const std::string&) -> Result<bool> { return Fail(Error::New("no")); });
  // The earlier subscribers all answer false for noted, so the failing one is reached.
  EXPECT_EQ(problem(write([&](db::Tx& tx) { return store_.DeleteUnused(tx, {noted}); })), "no");
}

}  // namespace
}  // namespace velmo::tags
