/*
 * Exercises deletion, restore, purge, pins and checklist ticks against a real store. Requests go
 * through the handlers, purges call the store directly, and the results are then read back from
 * the tables with SQL. Time moves only where a test calls advance, which is how the restore window
 * is crossed without waiting. The tests depend on their order of steps, since each one builds on
 * the versions and timestamps left by the step before.
 */
#include <gtest/gtest.h>

#include "notes/fixture_test.hpp"

namespace velmo::notes::testing {
namespace {

class LifecycleTest : public NotesTest {
 protected:
  Answer restoreNote(const std::string& id) {
    return call("POST", "/", "", [&](auto& w, auto& r) { handlers_.RestoreNote(w, r, id, {}); });
  }
  Answer pin(const std::string& id, bool on) {
    return call(on ? "PUT" : "DELETE", "/", "", [&](auto& w, auto& r) {
      if (on)
        handlers_.PinNote(w, r, id);
      else
        handlers_.UnpinNote(w, r, id);
    });
  }
  // The position is passed twice, as raw path text and as a number. For "0000001" the number is 1,
  // an item that exists, so the 404 expected for it can only come from the text.
  Answer tick(const std::string& id, const std::string& position, const std::string& body) {
    return call("PATCH", "/", body, [&](auto& w, auto& r) {
      r.SetPathValue("position", position);
      handlers_.UpdateNoteChecklistItem(w, r, id, std::atoll(position.c_str()));
    });
  }
};

TEST_F(LifecycleTest, DeleteRestoreWithinTheWindowAndPurgeAfterIt) {
  int restoredHooks = 0;
  // Counts the restores that really happened, to show that restoring a live note runs no hook.
  store_.Hooks.Restored.Add([&](const db::Tx&, const std::string&) -> Status {
    ++restoredHooks;
    return {};
  });
  auto id = create(R"({"title":"t","body_html":"<p><velmo-tag tag-name=\"solo\"></velmo-tag></p>"})");
  EXPECT_EQ(restoreNote(id).status, 200);  // a live note: as it is, no hook
  EXPECT_EQ(restoredHooks, 0);
  EXPECT_EQ(del(id).status, 204);
  // The second delete finds no live note, so the count below stays at one deletion record.
  EXPECT_EQ(del(id).status, 404);
  EXPECT_EQ(get(id).status, 404);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'note'"), 1);
  // 24 seconds is still inside the window; the 26 seconds used further down are past it.
  advance(24000);
  EXPECT_EQ(restoreNote(id).status, 200);
  EXPECT_EQ(restoredHooks, 1);
  // The restore took back the record that the deletion had made.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'note'"), 0);

  EXPECT_EQ(del(id).status, 204);
  advance(26000);
  EXPECT_EQ(restoreNote(id).status, 404);
  auto n = store_.Purge(ctx_, {id});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM notes"), 0);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tags"), 0);  // its only tag went with it
  // Removing the unused tag leaves a deletion record of its own.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'tag'"), 1);
  // A live note is never purged.
  auto live = create(R"({"title":"live"})");
  n = store_.Purge(ctx_, {live});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST_F(LifecycleTest, PurgeReleasesImagesNoOtherNoteShows) {
  std::string shared = upload(ID("u1")), own = upload(ID("u2"));
  // The backslashes stay in the raw string on purpose: the element is placed inside a JSON string,
  // where its quotes must be escaped.
  auto img = [](const std::string& s) { return R"(<velmo-image signed-id=\")" + s + R"(\"></velmo-image>)"; };
  // This note shows both uploads and the next one only the shared one, so purging it should
  // release u2 and keep u1 in use.
  auto a = create(R"({"body_html":")" + img(shared) + img(own) + R"("})");
  create(R"({"body_html":")" + img(shared) + R"("})");
  ASSERT_EQ(del(a).status, 204);
  // 30 seconds puts the deletion behind PurgeDue's cutoff of 25.
  advance(30000);
  auto n = store_.PurgeDue(ctx_);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  // The query selects the condition itself, so 1 means it holds; the two checks ask for opposite
  // states.
  EXPECT_EQ(one<std::int64_t>("SELECT used_at IS NOT NULL FROM uploads WHERE id = ?", ID("u1")), 1);
  EXPECT_EQ(one<std::int64_t>("SELECT used_at IS NULL FROM uploads WHERE id = ?", ID("u2")), 1);
}

TEST_F(LifecycleTest, PinsMoveOnlyOnChange) {
  auto id = create(R"({"title":"t"})");
  advance(1000);
  EXPECT_EQ(pin(id, true).status, 200);
  auto at = one<std::int64_t>("SELECT pinned_at FROM notes");
  advance(1000);
  EXPECT_EQ(pin(id, true).status, 200);
  EXPECT_EQ(one<std::int64_t>("SELECT pinned_at FROM notes"), at);
  // The repeated pin came a second later, yet updated_at still equals the first pin's time, so
  // nothing was written.
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM notes"), at);
  // Pinning isn't an edit: the version a client holds stays current.
  EXPECT_EQ(one<std::int64_t>("SELECT edit_version FROM notes"), 1);
  EXPECT_EQ(pin(id, false).status, 200);
  EXPECT_EQ(pin(id, false).status, 200);
  ASSERT_EQ(del(id).status, 204);
  EXPECT_EQ(pin(id, true).status, 404);
}

TEST_F(LifecycleTest, ChecklistTicks) {
  // Item 0 starts unchecked and item 1 checked, which gives the cases both a real change and one
  // with nothing to do.
  auto id = create(
      R"({"body_html":"<ul class=\"checklist\"><li role=\"checkbox\" aria-checked=\"false\">one</li><li role=\"checkbox\" aria-checked=\"true\">two</li></ul>"})");
  struct Case {
    std::string name, position, body;
    int status;
    std::string message;
  } cases[] = {
      {"no such item", "5", R"({"checked":true,"edit_version":1})", 404, "Not found."},
      {"seven digits", "0000001", R"({"checked":true,"edit_version":1})", 404, "Not found."},
      {"a sign", "-1", R"({"checked":true,"edit_version":1})", 404, "Not found."},
      {"checked as a string", "0", R"({"checked":"true","edit_version":1})", 400, "checked must be true or false."},
      {"no version", "0", R"({"checked":true})", 400, "edit_version must be a positive integer."},
      {"version 1.0", "0", R"({"checked":true,"edit_version":1.0})", 400, "edit_version must be a positive integer."},
      {"quoted version", "0", R"({"checked":true,"edit_version":"1"})", 400,
       "edit_version must be a positive integer."},
      {"stale version", "0", R"({"checked":true,"edit_version":2})", 409, "is out of date; the note is at 1"},
      {"stale even with nothing to change", "1", R"({"checked":true,"edit_version":7})", 409,
       "is out of date; the note is at 1"},
  };
  for (const auto& c : cases) {
    auto a = tick(id, c.position, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_NE(a.body.find(c.message), std::string::npos) << c.name << ": " << a.body;
  }
  // None of the refused requests moved the version, so the steps below can still send 1.
  EXPECT_EQ(one<std::int64_t>("SELECT edit_version FROM notes"), 1);
  // Already in that state with the current version: nothing written.
  EXPECT_EQ(tick(id, "1", R"({"checked":true,"edit_version":1})").status, 200);
  EXPECT_EQ(one<std::int64_t>("SELECT edit_version FROM notes"), 1);
  // Drops what creating the note may have added, so the size check counts this tick alone.
  saved_.clear();
  // The same fields are accepted wrapped in a checklist_item object as well as bare.
  auto a = tick(id, "0", R"({"checklist_item":{"checked":true,"edit_version":1}})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("\"edit_version\":2"), std::string::npos) << a.body;
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_TRUE(saved_[0].BodyChanged);
  // The second of two ticks sent with the same version loses.
  EXPECT_EQ(tick(id, "0", R"({"checked":false,"edit_version":1})").status, 409);
}

}  // namespace
}  // namespace velmo::notes::testing
