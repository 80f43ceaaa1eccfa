/*
 * Runs the note save path against a test database and checks both what the API answers and what is
 * left in the tables. The cases go through the fixture's request helpers (post, create, update,
 * del), then read rows back with one<>(). The tests of deposits, live ids and parse counts call
 * the store and its functions directly inside a transaction. saved_ holds what the save hook was
 * told, so an empty saved_ means the hook did not run. Bodies are JSON inside raw strings, which
 * is why the HTML attribute quotes are written as \" there.
 */
#include <gtest/gtest.h>

#include "notebody/notebody.hpp"
#include "notes/fixture_test.hpp"

namespace velmo::notes::testing {
namespace {

using SaveTest = NotesTest;

// Every refused create answers its status and message and writes nothing:
// no note, no tag, no search row.
TEST_F(SaveTest, RefusedCreatesWriteNothing) {
  project(ID("p1"), "Apollo");
  std::string cover = upload(ID("u1"), 1000, "image/png", true);  // in use by something that is no note
  std::string deep;
  // The divs are left open. 600 of them come to only 3,000 bytes, so this body is refused for its
  // depth and not for its size.
  for (int i = 0; i < 600; ++i) deep += "<div>";
  // The message is looked for as a piece of the raw answer, so a case may give just the fragment
  // that matters to it. The name only labels a failure. The unknown project case puts the same
  // missing id in twice beside a plain #x, and its message expects one complaint.
  struct Case {
    std::string name, body;
    int status;
    std::string message;
  } cases[] = {
      {"body over 1 MiB", R"({"body_html":"<p>)" + std::string(1048577, 'a') + R"(</p>"})", 422,
       "Body is too long (at most 1 MB)."},
      {"nested too deeply", R"({"body_html":")" + deep + R"(x"})", 422, "has markup nested too deeply"},
      {"unreadable attachment", R"({"body_html":"<p><velmo-mention></velmo-mention> hi</p>"})", 422,
       "has an attachment the API can't read"},
      {"image used elsewhere", R"({"body_html":"<velmo-image signed-id=\")" + cover + R"(\"></velmo-image>"})", 422,
       "has an image whose signed-id isn't valid"},
      {"image that does not verify", R"({"body_html":"<velmo-image signed-id=\"forged\"></velmo-image>"})", 422,
       "has an image whose signed-id isn't valid"},
      {"unknown project", R"({"body_html":"<p><velmo-project project-id=\")" + ID("p9") +
                              R"(\"></velmo-project><velmo-project project-id=\")" + ID("p9") +
                              R"(\"></velmo-project> and #x</p>"})",
       422, "Body has a project that doesn't exist (project-id " + ID("p9") + ")."},
      {"bad tag name beside a good one",
       R"({"body_html":"<p><velmo-tag tag-name=\"a,b\"></velmo-tag><velmo-tag tag-name=\"fine\"></velmo-tag></p>"})",
       422, "has a tag that"},
      {"no title, no content", R"({"title":"   ","body_html":"<p> </p>"})", 422,
       "Write a title or something in the note."},
      {"title too long", R"({"title":")" + std::string(201, 'x') + R"("})", 422,
       "Title is too long (maximum is 200 characters)."},
      {"unknown mood and kind", R"({"title":"t","mood":"ecstatic","kind":"poem"})", 422,
       "Mood is not included in the list and Kind is not included in the list."},
      {"unknown category", R"({"title":"t","category_id":")" + ID("c1") + R"("})", 422, "Category doesn't exist."},
      {"body not a string", R"({"body_html":5})", 400, "body_html must be a string."},
      {"edit_version fractional", R"({"title":"t","edit_version":1.0})", 400,
       "edit_version must be a positive integer."},
      {"edit_version null", R"({"title":"t","edit_version":null})", 400, "edit_version must be a positive integer."},
  };
  for (const auto& c : cases) {
    auto a = post(c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_NE(a.body.find(c.message), std::string::npos) << c.name << ": " << a.body;
  }
  // Counted once after all the cases, so a row left by any of them fails here. The case with the
  // tag names "a,b" and "fine" matters most: the good name must not leave a tag behind when its
  // neighbour is refused.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM notes"), 0);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tags"), 0);
  EXPECT_TRUE(saved_.empty());
}

// Formatting elements left open are reopened in every paragraph: a body
// whose clean form a note keeps is saved as the sanitiser writes it, however
// many elements the tree builder makes of it; one whose parse could give no
// clean form within 1 MiB is refused as too long, before it is all read, and
// nothing else is said of it.
TEST_F(SaveTest, ReopenedFormattingIsRefusedOnlyPastTheLimit) {
  // Each row pairs a body with the clean form expected in the table, which has one paragraph more
  // than the count given to Reopening. The clean forms stay under 1,048,576 bytes: 16,835 × 15 =
  // 252,525, then 6,672 × 62 = 413,664, then 30,000 × 22 = 660,000. In the last row the u element
  // is absent from the clean form while b and i stay.
  const std::pair<std::string, std::string> kept[] = {
      {Reopening("<b>", 16'834), Repeat("<p><b>x</b></p>", 16'835)},
      {Reopening(ClassedBolds(3), 6'671), Repeat(R"(<p><b class="c0"><b class="c1"><b class="c2">x</b></b></b></p>)", 6'672)},
      {Reopening("<b><i><u>", 29'999), Repeat("<p><b><i>x</i></b></p>", 30'000)},
  };
  for (const auto& [body, clean] : kept) {
    auto a = post(R"({"body_html":")" + body + R"("})");
    ASSERT_EQ(a.status, 201) << body.substr(0, 40) << ": " << a.body.substr(0, 300);
    // Compared inside EXPECT_TRUE, so a mismatch prints 40 bytes of the input and not two strings
    // of hundreds of kilobytes.
    EXPECT_TRUE(one<std::string>("SELECT body_html FROM notes WHERE id = ?", member(a.body, "id")) == clean)
        << body.substr(0, 40);
  }
  // The bolds carry different classes because an HTML parser keeps at most three identical
  // formatting elements to reopen. With 300 distinct ones in a paragraph, at 18 bytes or more for
  // each pair of tags, a paragraph passes 5,400 bytes, and 50,000 of them would make some 270 MB.
  auto a = post(R"({"body_html":")" + Reopening(ClassedBolds(300), 50'000) + R"("})");
  EXPECT_EQ(a.status, 422);
  // The closing quote is part of the text looked for, so a second complaint after this one would
  // fail the check.
  EXPECT_NE(a.body.find(R"x("message":"Body is too long (at most 1 MB).")x"), std::string::npos) << a.body;
  // The closing bracket and brace do the same for the details: one field with one error. The x
  // delimiter is needed because the text itself holds a parenthesis followed by a quote, which
  // would end a plain raw string.
  EXPECT_NE(a.body.find(R"x({"body":["is too long (at most 1 MB)"]})x"), std::string::npos) << a.body;
  // The three are the kept bodies from the loop above; the refused one added none.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM notes"), 3);
}

TEST_F(SaveTest, BodyOfExactlyOneMiBIsKept) {
  // The paragraph tags take 7 bytes, so the body with its markup is exactly 1,048,576 bytes. The
  // limit is inclusive: at this size the answer is still 201.
  std::string text(1048576 - 7, 'a');  // "<p>" + text + "</p>"
  auto a = post(R"({"body_html":"<p>)" + text + R"(</p>"})");
  EXPECT_EQ(a.status, 201) << a.body.substr(0, 300);
}

TEST_F(SaveTest, SixtyUnknownTagsReportFifty) {
  std::string body;
  // Two padded digits give 60 distinct ids, 00 to 59, so each element is an unknown tag of its own
  // and none is a repeat.
  for (int i = 0; i < 60; ++i) body += fmt::format(R"(<velmo-tag tag-id=\"{}\"></velmo-tag>)", ID(fmt::format("{:02}", i)));
  auto a = post(R"({"body_html":"<p>)" + body + R"(</p>"})");
  ASSERT_EQ(a.status, 422);
  // Fifty reported errors, each found once in the message and once in the details, make 100.
  std::size_t n = 0;
  for (auto at = a.body.find("has a tag that doesn't exist"); at != std::string::npos;
       at = a.body.find("has a tag that doesn't exist", at + 1))
    ++n;
  // The message and the details each hold them.
  EXPECT_EQ(n, 100u);
  // Errors are reported in body order: id 49 is the fiftieth and the last one named, and id 50 is
  // the first left out.
  EXPECT_NE(a.body.find(ID("49")), std::string::npos);
  EXPECT_EQ(a.body.find(ID("50")), std::string::npos);
}

TEST_F(SaveTest, TagNamesMakeOneTagAndTheBodyNamesItById) {
  // The first three names come down to the same tag once case and the # and ! around them are set
  // aside. The fourth has nothing left after its #, so it makes no tag.
  auto id = create(R"({"body_html":"<p><velmo-tag tag-name=\"Work\"></velmo-tag> <velmo-tag tag-name=\"work\"></velmo-tag> <velmo-tag tag-name=\"#work!\"></velmo-tag> <velmo-tag tag-name=\"#\"></velmo-tag></p>"})");
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tags"), 1);
  // The spelling met first is the one kept.
  EXPECT_EQ(one<std::string>("SELECT name FROM tags"), "Work");
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM taggings"), 1);
  std::string body = one<std::string>("SELECT body_html FROM notes");
  std::string tag = one<std::string>("SELECT id FROM tags");
  std::size_t n = 0;
  for (auto at = body.find(tag); at != std::string::npos; at = body.find(tag, at + 1)) ++n;
  // The three elements each carry the tag's id although there is one tagging row: rows are per tag
  // and note, not per element. No tag-name is left either, so the element named "#" has not kept
  // its own.
  EXPECT_EQ(n, 3u) << body;
  EXPECT_EQ(body.find("tag-name"), std::string::npos) << body;
  // The last tag element leaves: the tag goes with its tombstone.
  auto a = update(id, R"({"title":"x","body_html":""})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tags"), 0);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'tag'"), 1);
}

TEST_F(SaveTest, UnchangedSaveWritesNothingAndRunsNoHook) {
  auto id = create(R"({"title":"Plan","body_html":"<p>Hello</p>","mood":"calm"})");
  // Drops the entry the create made, so that whatever is in saved_ later comes from the updates.
  saved_.clear();
  // The clock moves on so that a rewritten updated_at would differ from the earlier one. Without
  // this the comparison below could pass even if the row had been written.
  advance(1000);
  auto before = one<std::int64_t>("SELECT updated_at FROM notes");
  // The title is sent with spaces around it: it is compared after tidying, so " Plan " counts as
  // the stored "Plan".
  auto a = update(id, R"({"title":" Plan ","body_html":"<p>Hello</p>","mood":"calm"})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(one<std::int64_t>("SELECT edit_version FROM notes"), 1);
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM notes"), before);
  EXPECT_TRUE(saved_.empty());
  // Only the mood: a new version, the hook without title or body change.
  a = update(id, R"({"mood":"tired"})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(one<std::int64_t>("SELECT edit_version FROM notes"), 2);
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_FALSE(saved_[0].TitleChanged);
  EXPECT_FALSE(saved_[0].BodyChanged);
}

TEST_F(SaveTest, TitleRules) {
  auto id = create(R"({"title":"  a   b  ","body_html":"<p>x</p>"})");
  EXPECT_EQ(one<std::string>("SELECT title FROM notes"), "a b");
  EXPECT_NE(get(id).body.find("\"title_generated\":false"), std::string::npos);  // the owner's own title
  std::string longTitle;
  // Each é is two bytes in UTF-8, so the title is 400 bytes but 200 characters. It is accepted,
  // which shows the limit counts characters.
  for (int i = 0; i < 200; ++i) longTitle += "\u00e9";
  EXPECT_EQ(update(id, R"({"title":")" + longTitle + R"("})").status, 200);
  // A blank title is stored as NULL. That is allowed here because the body still shows "x".
  EXPECT_EQ(update(id, R"({"title":"   "})").status, 200);
  EXPECT_EQ(one<std::int64_t>("SELECT title IS NULL FROM notes"), 1);
  // The mirror case: this note has nothing but its title, so clearing the title would leave it
  // empty and is refused, while clearing the body is fine.
  auto bare = create(R"({"title":"only title"})");
  auto a = update(bare, R"({"title":null})");
  EXPECT_EQ(a.status, 422) << a.body;
  a = update(bare, R"({"body_html":null})");
  EXPECT_EQ(a.status, 200) << a.body;
}

TEST_F(SaveTest, StaleEditIsAConflictOnlyWhenOtherwiseValid) {
  auto id = create(R"({"title":"t"})");
  ASSERT_EQ(update(id, R"({"title":"u"})").status, 200);
  ASSERT_EQ(update(id, R"({"title":"v"})").status, 200);
  ASSERT_EQ(update(id, R"({"title":"w"})").status, 200);  // at 4
  // Both stale and empty, since title and body go together. The 422 wins over the 409: the
  // conflict is reported only for a change that could have been saved.
  auto a = update(id, R"({"title":null,"body_html":"","edit_version":3})");
  EXPECT_EQ(a.status, 422) << a.body;
  // Valid but made against version 3 while the note is at 4 (one create and three updates). The
  // conflict leaves title "w" in place, and the same change sent with version 4 goes through.
  a = update(id, R"({"title":"z","edit_version":3})");
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_NE(a.body.find("The note was changed after edit_version 3. Fetch it and try again."), std::string::npos);
  EXPECT_NE(a.body.find("is out of date; the note is at 4"), std::string::npos);
  EXPECT_EQ(one<std::string>("SELECT title FROM notes"), "w");
  EXPECT_EQ(update(id, R"({"title":"z","edit_version":4})").status, 200);
}

TEST_F(SaveTest, KindNullIsTheOwnersChoice) {
  auto id = create(R"({"title":"t"})");
  // Set by SQL and not through a save, so edit_version stays at 1 and the 2 checked below comes
  // from the update alone.
  ASSERT_TRUE(exec("UPDATE notes SET kind = 'idea', kind_source = 'ai'"));
  auto a = update(id, R"({"kind":null})");
  EXPECT_EQ(a.status, 200) << a.body;
  // The coalesce is needed because NULL joined to a text is NULL in SQL. "-owner" reads as no
  // kind, chosen by the owner.
  EXPECT_EQ(one<std::string>("SELECT coalesce(kind, '-') || kind_source FROM notes"), "-owner");
  EXPECT_EQ(one<std::int64_t>("SELECT edit_version FROM notes"), 2);
}

TEST_F(SaveTest, MentionsOfUnknownPeopleStayInTheBodyWithoutRows) {
  person(ID("a1"), "Ann");
  create(R"({"body_html":"<p><velmo-mention person-id=\")" + ID("a1") + R"(\"></velmo-mention> <velmo-mention person-id=\")" +
         ID("a2") + R"(\"></velmo-mention></p>"})");
  // Only a1 has a person behind it and gets a row. The element for a2 is kept in the body all the
  // same, and the save is not refused.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM mentions"), 1);
  EXPECT_NE(one<std::string>("SELECT body_html FROM notes").find(ID("a2")), std::string::npos);
}

TEST_F(SaveTest, ImagesAreCheckedCountedAndMarked) {
  std::string fresh = upload(ID("u1"));
  // 20 MB here is 20 × 1,048,576 = 20,971,520 bytes. That size passes and one byte more is
  // refused.
  std::string big = upload(ID("u2"), 20971521);
  std::string limit = upload(ID("u3"), 20971520);
  auto img = [](const std::string& s) { return R"(<velmo-image signed-id=\")" + s + R"(\"></velmo-image>)"; };
  auto a = post(R"({"body_html":")" + img(big) + R"("})");
  EXPECT_EQ(a.status, 422);
  EXPECT_NE(a.body.find("can only include images of 20 MB or smaller"), std::string::npos) << a.body;
  auto noteA = create(R"({"body_html":")" + img(fresh) + img(fresh) + img(fresh) + img(limit) + R"("})");
  // image_count counts elements, three of fresh and one of limit, while note_images has one row
  // per distinct upload. Two uploads are marked used, so the refused big one stayed unmarked.
  EXPECT_EQ(one<std::int64_t>("SELECT image_count FROM notes"), 4);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM note_images"), 2);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM uploads WHERE used_at IS NOT NULL"), 2);
  // Pasted into another note: accepted; removed from the first: still in use.
  auto noteB = create(R"({"body_html":")" + img(fresh) + R"("})");
  ASSERT_EQ(update(noteA, R"({"body_html":")" + img(limit) + R"("})").status, 200);
  EXPECT_EQ(one<std::int64_t>("SELECT used_at IS NOT NULL FROM uploads WHERE id = ?", ID("u1")), 1);
  // Once the last note showing u1 lets go of it, used_at is cleared again. The title is sent along
  // because a note with neither title nor content would be refused.
  ASSERT_EQ(update(noteB, R"({"title":"t","body_html":""})").status, 200);
  EXPECT_EQ(one<std::int64_t>("SELECT used_at IS NULL FROM uploads WHERE id = ?", ID("u1")), 1);
}

TEST_F(SaveTest, DepositsAreIdempotentAndFailAsAWhole) {
  Deposited d;
  d.ID = ID("d1");
  d.Tags = {"urgent"};
  d.At = db::Time(kStart);
  d.Source = "mail";
  ASSERT_TRUE(write([&](db::Tx& tx) { return store_.AddDeposited(tx, d); }));
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM taggings"), 1);
  EXPECT_EQ(one<std::string>("SELECT deposit_source FROM notes"), "mail");
  // The same deposit again succeeds and adds nothing: its ID decides that it is already there.
  ASSERT_TRUE(write([&](db::Tx& tx) { return store_.AddDeposited(tx, d); }));
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM notes"), 1);
  Deposited bad = d;
  // A new ID, so that the refusal comes from the tag name and is not hidden by the repeat case
  // above. The note must not stay behind without its tag.
  bad.ID = ID("d2");
  bad.Tags = {"a,b"};
  EXPECT_FALSE(write([&](db::Tx& tx) { return store_.AddDeposited(tx, bad); }));
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM notes"), 1);
}

TEST_F(SaveTest, LiveIDsKeepOrderAndRepeats) {
  auto a = create(R"({"title":"a"})");
  auto b = create(R"({"title":"b"})");
  ASSERT_EQ(del(a).status, 204);
  std::vector<std::string> got;
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    got = TRY(LiveIDs(tx, {b, a, b}));
    return {};
  }));
  // The deleted a drops out, while b keeps both its places: the result is filtered in the order
  // asked, not made unique.
  EXPECT_EQ(got, (std::vector<std::string>{b, b}));
}

// The body is sanitised before the writer's transaction; inside it the
// save parses nothing, whether it creates or changes the note: the tags
// named by name are bound into the prepared body, and the references,
// image count and search row come from what was prepared.
TEST_F(SaveTest, TheWriterParsesNoBody) {
  // Saves html as a new note when stored is empty, or else as a change to that note, and returns
  // its id. setBody runs before the transaction opens, so its parsing falls outside the count. If
  // save fails, parses stays 0, and it is the check on write that catches it.
  auto counted = [&](const std::optional<note>& stored, const std::string& html) {
    fields f;
    f.setBody(html);
    std::uint64_t parses = 0;
    std::string id;
    EXPECT_TRUE(write([&](db::Tx& tx) -> Status {
      auto before = notebody::ParsesHere();
      id = TRY(save(store_, tx, stored, f));
      parses = notebody::ParsesHere() - before;
      return {};
    }));
    EXPECT_EQ(parses, 0u) << html;
    return id;
  };
  std::string id = counted(std::nullopt, R"(<p>Fix the <velmo-tag tag-name="Roof"></velmo-tag> <b>now</b></p>)");
  std::string tag = one<std::string>("SELECT id FROM tags WHERE name = 'Roof'");
  EXPECT_EQ(one<std::string>("SELECT body_html FROM notes WHERE id = ?", id),
            "<p>Fix the <velmo-tag tag-id=\"" + tag + "\"></velmo-tag> <b>now</b></p>");
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM taggings WHERE note_id = ?", id), 1);
  note stored;
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    stored = TRY(liveNote(tx, id));
    return {};
  }));
  // "roof" finds the existing Roof and "Gutter" makes a new tag, so the note ends with two
  // taggings.
  counted(stored, R"(<p>Fixed, <velmo-tag tag-name="roof"></velmo-tag> and <velmo-tag tag-name="Gutter"></velmo-tag></p>)");
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM taggings WHERE note_id = ?", id), 2);
  // "fixed" is only in the new body, so a hit proves that the search row was replaced from the
  // prepared text.
  auto hits = list("?q=fixed");
  EXPECT_NE(hits.body.find(id), std::string::npos) << hits.body;

  // A checklist item set: the new body is made before the writer too.
  std::string listed = create(
      R"({"body_html":"<ul class=\"checklist\"><li role=\"checkbox\" aria-checked=\"false\">a</li></ul>"})");
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    stored = TRY(liveNote(tx, listed));
    return {};
  }));
  auto change = checklistChange(stored, 0, true, stored.editVersion);
  // The change is wrapped twice, so both layers must hold before **change is read below.
  ASSERT_TRUE(change && *change);
  std::uint64_t parses = 0;
  ASSERT_TRUE(write([&](db::Tx& tx) -> Status {
    auto before = notebody::ParsesHere();
    TRY(save(store_, tx, stored, **change));
    parses = notebody::ParsesHere() - before;
    return {};
  }));
  EXPECT_EQ(parses, 0u);
  EXPECT_NE(one<std::string>("SELECT body_html FROM notes WHERE id = ?", listed).find("aria-checked=\"true\""),
            std::string::npos);
}

// Reading a body a client sent parses it once: what the save and the
// answer need of the stored form (its attachments, whether it shows text,
// its search text, its plain text) is read without another parse.
TEST_F(SaveTest, ABodyIsParsedOnce) {
  const std::string html =
      "<h2>Plan</h2><p>Call <velmo-mention person-id=\"01hqz3k5m7n9p1r3s5t7v9w1x3\"></velmo-mention> about "
      "<b>the roof</b>, <a href=\"https://example.org\" onclick=\"x()\">quote</a></p><ul class=\"checklist\">"
      "<li role=\"checkbox\" aria-checked=\"false\">gutter</li></ul><table><tr><td>a</td><td>b</td></tr></table>";
  auto before = notebody::ParsesHere();
  Prepared p = prepare(html);
  EXPECT_EQ(notebody::ParsesHere() - before, 1u);
  EXPECT_TRUE(p.text);
  // The mention is the one attachment; the link in the same paragraph is not counted.
  EXPECT_EQ(p.attachments.size(), 1u);
  before = notebody::ParsesHere();
  // Reads the stored form, p.body, and not the html sent. This is the text an answer needs, and it
  // must cost no second parse.
  std::string text = notebody::BodyText(p.body, {});
  EXPECT_EQ(notebody::ParsesHere() - before, 0u);
  EXPECT_NE(text.find("gutter"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmo::notes::testing
