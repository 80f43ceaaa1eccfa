#include <gtest/gtest.h>

#include "notes/fixture_test.hpp"

namespace velmo::notes::testing {
namespace {

class AITest : public NotesTest {
 protected:
  template <class F>
  auto read(F f) {
    std::optional<std::remove_cvref_t<decltype(*f(std::declval<db::Tx&>()))>> out;
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      out = TRY(f(tx));
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }
};

TEST_F(AITest, ReadableNeedsTwentyCharacters) {
  auto short_ = create(R"({"body_html":"<p>nineteen characters</p>"})");  // 19
  auto long_ = create(R"({"body_html":"<p>twenty characters!!!</p>"})");  // 20
  auto deleted = create(R"({"body_html":"<p>twenty characters!!!</p>"})");
  ASSERT_EQ(del(deleted).status, 204);
  struct Case {
    std::string id;
    bool reading, readable;
  } cases[] = {{short_, false, false}, {long_, true, true}, {deleted, false, false}};
  for (const auto& c : cases) {
    auto r = read([&](db::Tx& tx) { return ForReading(tx, c.id); });
    ASSERT_TRUE(r);
    EXPECT_EQ(bool(*r), c.reading) << c.id;
    auto rd = read([&](db::Tx& tx) { return Readable(tx, c.id); });
    EXPECT_EQ(rd->second, c.readable) << c.id;
  }
  auto st = read([&](db::Tx& tx) { return ReadState(tx, short_); });
  EXPECT_EQ(*st, (std::pair<std::int64_t, bool>{1, false}));
  auto gone = db_->Read(ctx_, [&](db::Tx& tx) -> Status { return done(ReadState(tx, deleted)); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(api::AsError(gone.error())->Status, 404);
}

TEST_F(AITest, ForReadingReturnsTheErrorsOfItsSteps) {
  auto id = create(R"({"title":"t","body_html":"<p>a long enough body for reading</p>"})");
  // A failing step (here the task links, whose table has gone) is an error,
  // not a note that isn't there.
  ASSERT_TRUE(exec("DROP TABLE note_tasks"));
  std::optional<Reading> got;
  auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    got = TRY(ForReading(tx, id));
    return {};
  });
  EXPECT_FALSE(st);
}

TEST_F(AITest, ReadingTextIsCutButWordsCountTheWhole) {
  std::string words;
  for (int i = 0; i < 5000; ++i) words += "word ";
  auto id = create(R"({"body_html":"<p>)" + words + R"(</p>"})");
  auto r = read([&](db::Tx& tx) { return ForReading(tx, id); });
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Text.size(), 24000u);
  EXPECT_TRUE((*r)->Truncated);
  EXPECT_EQ((*r)->Words, 5000);
}

TEST_F(AITest, GeneratedTitlesAndKinds) {
  auto id = create(R"({"body_html":"<p>a long enough body for titles</p>"})");
  auto src = read([&](db::Tx& tx) { return ForTitle(tx, id, 1); });
  ASSERT_TRUE(src && *src);
  EXPECT_TRUE((*src)->MayTitle);
  EXPECT_TRUE((*src)->MayKind);
  EXPECT_EQ((*src)->Digest.size(), 64u);
  EXPECT_FALSE(*read([&](db::Tx& tx) { return ForTitle(tx, id, 2); }));  // outdated version

  hook([&](db::Tx& tx) { return done(ApplyGeneratedTitle(tx, id, "  Body  notes ", hexDigest("d1"), 1)); });
  EXPECT_EQ(one<std::string>("SELECT title FROM notes"), "Body notes");
  advance(1000);
  auto before = one<std::int64_t>("SELECT updated_at FROM notes");
  hook([&](db::Tx& tx) { return done(ApplyGeneratedTitle(tx, id, "Body   notes", hexDigest("d2"), 1)); });
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM notes"), before);
  EXPECT_EQ(one<std::string>("SELECT title_body_digest FROM notes"), hexDigest("d2"));
  EXPECT_NE(get(id).body.find("\"title_generated\":true"), std::string::npos);

  hook([&](db::Tx& tx) { return done(ApplyGeneratedKind(tx, id, "poem", hexDigest("k1"), 1)); });
  EXPECT_EQ(one<std::string>("SELECT coalesce(kind, '-') || kind_digest FROM notes"), "-" + hexDigest("k1"));
  hook([&](db::Tx& tx) { return done(ApplyGeneratedKind(tx, id, "idea", hexDigest("k2"), 1)); });
  EXPECT_EQ(one<std::string>("SELECT kind || kind_source FROM notes"), "ideaai");

  // The owner takes both over: neither is written again.
  ASSERT_EQ(update(id, R"({"kind":null})").status, 200);
  hook([&](db::Tx& tx) { return ReleaseTitle(tx, id); });
  auto handled = read([&](db::Tx& tx) { return ApplyGeneratedKind(tx, id, "idea", hexDigest("k3"), 2); });
  EXPECT_FALSE(*handled);
  EXPECT_FALSE(*read([&](db::Tx& tx) { return ForTitle(tx, id, 2); }));
}

TEST_F(AITest, UntitledBacklogCountsEachNoteOnce) {
  create(R"({"body_html":"<p>an untitled untyped note here</p>"})");
  auto typed = create(R"({"kind":"idea","body_html":"<p>an untitled typed note here</p>"})");
  create(R"({"title":"titled","body_html":"<p>a titled untyped note here</p>"})");
  EXPECT_EQ(*read([&](db::Tx& tx) { return UntitledCount(tx); }), 3);
  auto page = read([&](db::Tx& tx) { return UntitledAfter(tx, "", 500); });
  EXPECT_EQ(page->size(), 3u);
  (void)typed;
}

}  // namespace
}  // namespace velmo::notes::testing
