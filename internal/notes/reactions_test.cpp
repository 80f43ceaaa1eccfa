/*
 * Checks what the note reactions leave behind by reading the rows with plain SQL. The usual path
 * is to create notes through the fixture, move its clock with advance, run a reaction inside a
 * transaction through hook, and compare times, bodies, link tables and search rows. The clock has
 * to move before the reaction, or a bumped note could not be told from an untouched one. Times are
 * milliseconds counted from kStart.
 */
#include <gtest/gtest.h>

#include "notes/fixture_test.hpp"

namespace velmo::notes::testing {
namespace {

class ReactionsTest : public NotesTest {
 protected:
  // The quotes come out as \" because the element is spliced into a JSON string. Tests that pass
  // HTML straight to the store write plain quotes instead. An empty alias leaves the attribute
  // out.
  std::string mention(const std::string& id, const std::string& alias = "") {
    return R"(<velmo-mention person-id=\")" + id + "\\\"" + (alias.empty() ? "" : R"( alias=\")" + alias + "\\\"") +
           "></velmo-mention>";
  }
  std::string projectRef(const std::string& id) {
    return R"(<velmo-project project-id=\")" + id + R"(\"></velmo-project>)";
  }
  std::int64_t updated(const std::string& id) { return one<std::int64_t>("SELECT updated_at FROM notes WHERE id = ?", id); }
  std::string body(const std::string& id) { return one<std::string>("SELECT body_html FROM notes WHERE id = ?", id); }
};

// What each reaction does to a note that names the record, and to one that
// doesn't.
TEST_F(ReactionsTest, RecordChangesReachTheNotesThatNameThem) {
  person(ID("a1"), "Ann Lee", R"(["Annie"])");
  project(ID("p1"), "Apollo");
  // wantText tells the two outcomes apart: an attribute name such as person-id shows that the
  // element survived, and a label such as "@Annie" that it became plain text.
  struct Case {
    std::string name;
    std::function<Status(const db::Tx&)> react;
    std::string wantText;   // in the body afterwards
    bool bumped;
  };
  std::vector<Case> cases = {
      {"person deleted", [&](const db::Tx& tx) { return store_.BumpMentioning(tx, ID("a1")); }, "person-id", true},
      {"project deleted", [&](const db::Tx& tx) { return store_.BumpReferencing(tx, ID("p1")); }, "project-id", true},
      {"person purged", [&](const db::Tx& tx) { return store_.UnwrapMentions(tx, ID("a1")); }, "@Annie", true},
      {"project purged", [&](const db::Tx& tx) { return store_.UnwrapReferences(tx, ID("p1")); }, "^Apollo", true},
  };
  // Each case makes its own pair of notes, because the purges take the elements out of the earlier
  // ones for good.
  for (const auto& c : cases) {
    auto named = create(R"({"body_html":"<p>)" + mention(ID("a1"), "Annie") + " " + projectRef(ID("p1")) + R"(</p>"})");
    auto other = create(R"({"title":"unrelated"})");
    auto before = updated(named), otherBefore = updated(other);
    advance(1000);
    hook([&](db::Tx& tx) { return c.react(tx); });
    EXPECT_EQ(updated(named) > before, c.bumped) << c.name;
    EXPECT_EQ(updated(other), otherBefore) << c.name;
    EXPECT_NE(body(named).find(c.wantText), std::string::npos) << c.name << ": " << body(named);
    // A reaction is not an edit, so the version stays at 1 and a client holding it can still save.
    EXPECT_EQ(one<std::int64_t>("SELECT edit_version FROM notes WHERE id = ?", named), 1) << c.name;
  }
}

TEST_F(ReactionsTest, PurgedPersonUnwrapsInBatches) {
  person(ID("a1"), "Ann", R"(["Annie"])");
  // Enough notes for three rounds: at 500 a round they would go 500, 500 and 1.
  for (int i = 0; i < 1001; ++i)
    ASSERT_TRUE(write([&](db::Tx& tx) -> Status {
      // The first note mentions the person twice, with and without the alias, so one rewrite has
      // to give each element its own label: "@Annie @Ann". It is also the one note that the search
      // for annie should find.
      TRY(store_.Create(tx, "", "", "<p>" + std::string(i == 0 ? "<velmo-mention person-id=\"" + ID("a1") +
                                                                     "\" alias=\"Annie\"></velmo-mention> " : "") +
                                       "<velmo-mention person-id=\"" + ID("a1") + "\"></velmo-mention></p>"));
      return {};
    }));
  std::vector<bool> rounds;
  // Each round runs in a transaction of its own, and the answers are kept so that the exact
  // sequence can be compared.
  for (;;) {
    bool more = false;
    hook([&](db::Tx& tx) -> Status {
      more = TRY(store_.UnwrapSomeMentions(tx, ID("a1")));
      return {};
    });
    rounds.push_back(more);
    if (!more) break;
  }
  EXPECT_EQ(rounds, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM mentions"), 0);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM notes WHERE body_html LIKE '%velmo-mention%'"), 0);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM notes WHERE body_html LIKE '%@Annie @Ann%'"), 1);
  // The search rows carry the text now.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'body:annie'"), 1);
}

TEST_F(ReactionsTest, RenamesQueueOneReindexThatBumpsOnce) {
  person(ID("a1"), "Ann");
  std::vector<std::string> notes;
  for (int i = 0; i < 3; ++i) notes.push_back(create(R"({"body_html":"<p>)" + mention(ID("a1")) + R"(</p>"})"));
  advance(1000);
  // Written by SQL so that no hook runs. The time matters as well: Reindex compares each note's
  // updated_at with this kStart + 1000.
  ASSERT_TRUE(exec(fmt::format("UPDATE people SET name = 'Annabel', updated_at = {} WHERE id = '{}'", kStart + 1000,
                               ID("a1"))));
  // The second call meets the first one's unique key, so one job is left.
  hook([&](db::Tx& tx) { return store_.PersonRenamed(tx, ID("a1")); });
  hook([&](db::Tx& tx) { return store_.PersonRenamed(tx, ID("a1")); });
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM jobs WHERE kind = 'reindex_notes'"), 1);
  EXPECT_EQ(one<std::string>("SELECT unique_key FROM jobs WHERE kind = 'reindex_notes'"), "reindex_notes:" + ID("a1"));
  // A note edited after the rename is refreshed but not bumped.
  advance(1000);
  ASSERT_EQ(update(notes[2], R"({"title":"edited"})").status, 200);
  auto edited = updated(notes[2]);
  advance(1000);
  // Called directly instead of through a runner, with the clock at kStart + 3000. The first note
  // is still at kStart, before the rename, so it moves; the edited one is at kStart + 2000 and
  // stays.
  ASSERT_TRUE(store_.Reindex(ctx_, ReindexArgs{.person_id = ID("a1")}));
  EXPECT_EQ(updated(notes[0]), kStart + 3000);
  EXPECT_EQ(updated(notes[2]), edited);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'labels:annabel'"), 3);
  advance(1000);
  // The first note now stands at kStart + 3000, later than the rename at kStart + 1000, so the
  // condition in the update passes over it.
  ASSERT_TRUE(store_.Reindex(ctx_, ReindexArgs{.person_id = ID("a1")}));
  EXPECT_EQ(updated(notes[0]), kStart + 3000);  // a second run bumps nothing
}

TEST_F(ReactionsTest, TagDeleteAndMerge) {
  auto both = create(
      R"({"body_html":"<p><velmo-tag tag-name=\"a\"></velmo-tag> <velmo-tag tag-name=\"b\"></velmo-tag> <velmo-tag tag-name=\"c\"></velmo-tag></p>"})");
  auto id = [&](const std::string& name) { return one<std::string>("SELECT id FROM tags WHERE name = ?", name); };
  std::string a = id("a"), b = id("b"), c = id("c");
  // The target id goes in with JSON quotes around it.
  hook([&](db::Tx& tx) { return done(tags_.Merge(tx, a, "\"" + b + "\"")); });
  // The note had a, b and c. Moving a to b meets the tagging for b that is already there, so b and
  // c remain.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM taggings WHERE note_id = ?", both), 2);
  std::string text = body(both);
  std::size_t n = 0;
  // Counts the target's id in the body: once for its own element and once for the one that used to
  // name a.
  for (auto at = text.find(b); at != std::string::npos; at = text.find(b, at + 1)) ++n;
  EXPECT_EQ(n, 2u) << text;
  hook([&](db::Tx& tx) { return tags_.Delete(tx, c); });
  EXPECT_NE(body(both).find("#c"), std::string::npos) << body(both);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM taggings WHERE note_id = ?", both), 1);
}

TEST_F(ReactionsTest, CategoriesCountDeletedNotesAndClearThem) {
  ASSERT_TRUE(exec(fmt::format("INSERT INTO categories (id, name, name_key, color, position, created_at, updated_at) "
                               "VALUES ('{}', 'Quarry', 'quarry', 'red', 1, 0, 0)",
                               ID("c1"))));
  auto n = create(R"({"title":"t","category_id":")" + ID("c1") + R"("})");
  // The note is deleted first, to show that a deleted note still counts as using the category and
  // is still cleared and bumped.
  ASSERT_EQ(del(n).status, 204);
  bool used = false;
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    used = TRY(store_.CategoryInUse(tx, ID("c1")));
    return {};
  }));
  EXPECT_TRUE(used);
  advance(1000);
  hook([&](db::Tx& tx) { return categories_.Delete(tx, ID("c1"), false); });
  EXPECT_EQ(one<std::int64_t>("SELECT category_id IS NULL FROM notes"), 1);
  EXPECT_EQ(updated(n), kStart + 1000);
}

}  // namespace
}  // namespace velmo::notes::testing

namespace velmo::notes::testing {
namespace {

// The tag clean-up that task descriptions run counts the notes' taggings.
TEST_F(ReactionsTest, TagCleanUpKeepsTagsNotesCarry) {
  // Saving the typed name creates the tag and its tagging, which DeleteUnused must notice: the tag
  // stays and no deletion is recorded.
  create(R"({"body_html":"<p><velmo-tag tag-name=\"kept\"></velmo-tag></p>"})");
  std::string tag = one<std::string>("SELECT id FROM tags");
  hook([&](db::Tx& tx) { return tags_.DeleteUnused(tx, {tag}); });
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tags"), 1);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'tag'"), 0);
}

}  // namespace
}  // namespace velmo::notes::testing
