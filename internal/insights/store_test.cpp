/*
 * Exercises storing a note's insights, corrections and summary, and reading them back through the
 * database. Every test starts from the single note row that SetUp inserts, and its steps build on
 * one another: a save or correction goes through one write call, and a load after it shows what
 * was kept. Corrections take the id that an earlier load returned, so a test loads before it
 * corrects. Reordering the steps changes what the later checks prove.
 */
#include <gtest/gtest.h>

#include "api/store_test.hpp"
#include "insights/store.hpp"

namespace velmo::insights {
namespace {

constexpr const char* kNote = "01nnnnnnnnnnnnnnnnnnnnnnnn";

// The base fixture supplies db_, ctx_ and clock_; this one adds the note and the helpers that keep
// each test to a line per step.
class StoreTest : public api::testing::StoreTest {
 protected:
  void SetUp() override {
    api::testing::StoreTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the insert would run on a fixture that was not fully set up.
    if (HasFatalFailure()) return;
    write([](const db::Tx& tx) -> Status {
      TRY(tx.Exec("INSERT INTO notes (id, title, edited_at, created_at, updated_at) VALUES (?, 'Note', 0, 0, 0)", kNote));
      return {};
    });
  }
  // ASSERT_TRUE needs a function returning void, so write can't hand back a value; callers that
  // want one, such as load, assign to a captured variable. A failed transaction marks the test
  // failed with the error's text.
  template <class F>
  void write(F f) {
    auto s = db_->Write(ctx_, [&](db::Tx& tx) -> Status { return f(tx); });
    ASSERT_TRUE(s) << s.error().Text();
  }
  // Starts from a default Stored, which is what the caller gets when Load fails; the failure
  // itself is reported by write.
  Stored load() {
    Stored out;
    write([&](const db::Tx& tx) -> Status {
      out = TRY(Load(tx, kNote));
      return {};
    });
    return out;
  }
  // Digest, model, version and edit version are the same on every call, so two saves differ in
  // nothing but their insights and failure text.
  void save(std::vector<Insight> ins, std::string failure = "") {
    write([&](const db::Tx& tx) {
      return SaveInsights(tx, {.NoteID = kNote,
                               .Digest = std::string(64, 'a'),
                               .Model = "m",
                               .Version = "insights-4",
                               .EditVersion = 0,
                               .Text = "text",
                               .Insights = std::move(ins),
                               .Failure = std::move(failure)});
    });
  }
  // The text is the same whatever the quote, so an identity that survives or changes in a test
  // can't be put down to the wording of the insight.
  static Insight plan(std::string quote, std::vector<Subject> subjects = {}) {
    return Insight{.Kind = "plan", .Text = "Anna travels", .Quote = std::move(quote), .Lifespan = "fades",
                   .Subjects = std::move(subjects)};
  }
};

TEST_F(StoreTest, AnInsightReadAgainKeepsItsIdentityAndAFailureKeepsWhatWasStored) {
  save({plan("Anna flies to Oslo", {{.Type = "name", .Name = "Anna"}})});
  auto first = load();
  ASSERT_EQ(first.Insights.size(), 1u);
  EXPECT_EQ(first.ReadVersion, 1);  // edit version 0 is stored as 1
  // Without this step a FirstSeenAt set afresh by the second save could equal the first one, and
  // the check below would prove nothing.
  clock_->Advance(std::chrono::minutes(5));
  // The plan's quote differs from the stored one in case and in the final mark, and must still be
  // taken for the same insight; the decision is new.
  save({plan("anna FLIES to oslo!"), Insight{.Kind = "decision", .Text = "x", .Quote = "We agreed", .Lifespan = "fades"}});
  auto second = load();
  ASSERT_EQ(second.Insights.size(), 2u);
  EXPECT_EQ(second.Insights[0].ID, first.Insights[0].ID);
  EXPECT_EQ(second.Insights[0].FirstSeenAt, first.Insights[0].FirstSeenAt);
  // Identity is kept, but the quote and the subjects come from the latest reading: the link to
  // Anna goes because this plan carried none.
  EXPECT_EQ(second.Insights[0].Quote, "anna FLIES to oslo!");
  EXPECT_TRUE(second.Insights[0].Subjects.empty());
  // The same quote under another kind is another insight.
  save({Insight{.Kind = "concern", .Text = "x", .Quote = "Anna flies to Oslo", .Lifespan = "fades"}});
  auto third = load();
  // A reading replaces the whole set, so both insights of the second one are gone.
  ASSERT_EQ(third.Insights.size(), 1u);
  EXPECT_NE(third.Insights[0].ID, first.Insights[0].ID);
  // The list is empty here as well, but the failure text makes it a reading that failed, so the
  // stored concern must stay.
  save({}, "The model didn't answer");
  auto failed = load();
  EXPECT_EQ(failed.InsightsState, "failed");
  EXPECT_EQ(failed.Insights.size(), 1u);
  // The same empty list without a failure is a reading that found nothing, and it clears the
  // insights.
  save({});
  EXPECT_TRUE(load().Insights.empty());
}

// Corrections find their insight by the stored quote key. A stored key that
// differs from one made again from the stored quote (a quote cut to its
// limit, folding rules of an earlier build) must still match: the owner's
// wording stays and an insight the owner removed a link from keeps it off.
TEST_F(StoreTest, CorrectionsFollowTheStoredQuoteKey) {
  // Two links are stored so that the correction can drop Oslo and a later reading can offer it
  // again.
  save({plan("Anna flies to Oslo", {{.Type = "name", .Name = "Anna"}, {.Type = "name", .Name = "Oslo"}})});
  auto id = load().Insights[0].ID;
  // As an earlier build's folding would have stored it.
  write([&](const db::Tx& tx) -> Status {
    TRY(tx.Exec("UPDATE note_insights SET quote_key = 'anna flies to oslo old' WHERE id = ?", id));
    return {};
  });
  write([&](const db::Tx& tx) {
    // Blanks are trimmed and squeezed to one, and "anna" is accepted for the stored Anna whatever
    // its case. Leaving Oslo out of the list is what removes it.
    return Correct(tx, kNote, id, std::string("  Anna  is in Oslo "), std::vector<Link>{{.Type = "name", .Name = "anna"}});
  });
  auto corrected = load().Insights[0];
  EXPECT_TRUE(corrected.Edited);
  EXPECT_EQ(corrected.Text, "Anna is in Oslo");
  ASSERT_EQ(corrected.Subjects.size(), 1u);
  write([&](const db::Tx& tx) { return MarkNotRight(tx, kNote, id, ""); });
  EXPECT_TRUE(load().Insights[0].NotRight);

  // A reading whose quote folds to the stored key of the corrected insight.
  auto again = plan("placeholder", {{.Type = "name", .Name = "Anna"}, {.Type = "name", .Name = "Oslo"}});
  // Folding lowers the case and drops the brackets, giving "anna flies to oslo old", the key
  // written by hand above. The quote stored at first would give "anna flies to oslo" and miss it.
  again.Quote = "Anna flies to Oslo (old)";
  save({again});
  auto read = load().Insights;
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].ID, id);
  // The reading brought "Anna travels" and both links; the owner's text and the shorter list win
  // over them.
  EXPECT_EQ(read[0].Text, "Anna is in Oslo");
  EXPECT_TRUE(read[0].NotRight);
  ASSERT_EQ(read[0].Subjects.size(), 1u);
  EXPECT_EQ(read[0].Subjects[0].Name, "Anna");

  write([&](const db::Tx& tx) { return UnmarkNotRight(tx, kNote, id); });
  EXPECT_FALSE(load().Insights[0].NotRight);
}

TEST_F(StoreTest, CorrectionsAreCheckedAndAnUnchangedOneWritesNothing) {
  save({plan("Anna flies to Oslo", {{.Type = "name", .Name = "Anna"}})});
  auto id = load().Insights[0].ID;
  // An unset text or links leaves that part out of the correction, so each case breaks one rule;
  // want is a piece of the message, not all of it.
  struct tc {
    std::optional<std::string> text;
    std::optional<std::vector<Link>> links;
    std::string want;
  } cases[] = {
      {std::string(" "), {}, "Text can't be blank"},
      {std::string(501, 'x'), {}, "is too long (maximum is 500 characters)"},
      {{}, std::vector<Link>(9, Link{.Type = "name", .Name = "Anna"}), "is too long (maximum is 8 links)"},
      {{}, std::vector<Link>{{.Type = "robot"}}, "has a link of an unknown type"},
      {{}, std::vector<Link>{{.Type = "name", .Name = "Anna"}, {.Type = "name", .Name = "ANNA"}}, "can't have the same link twice"},
      {{}, std::vector<Link>{{.Type = "name", .Name = "Bob"}}, "can only keep the event or a name the insight already has"},
      {{}, std::vector<Link>{{.Type = "person", .ID = "nobody"}}, "has a person that doesn't exist or has been deleted"},
  };
  for (const auto& t : cases) {
    // Calls db_->Write itself because the write helper would fail the test on the very error that
    // is wanted.
    auto s = db_->Write(ctx_, [&](db::Tx& tx) { return Correct(tx, kNote, id, t.text, t.links); });
    ASSERT_FALSE(s) << t.want;
    EXPECT_NE(s.error().Text().find(t.want), std::string::npos) << s.error().Text();
  }
  auto missing = db_->Write(ctx_, [&](db::Tx& tx) { return Correct(tx, kNote, id + 100, std::string("x"), {}); });
  ASSERT_FALSE(missing);
  // This is exactly the text and link that plan stored. Together with the refused corrections
  // above it must leave the table empty.
  write([&](const db::Tx& tx) {
    return Correct(tx, kNote, id, std::string("Anna travels"), std::vector<Link>{{.Type = "name", .Name = "Anna"}});
  });
  // Starts at a value no count can have, so a scan that never filled it can't pass for zero.
  std::int64_t n = -1;
  write([&](const db::Tx& tx) -> Status { return tx.QueryRow("SELECT count(*) FROM note_insight_corrections").Scan(n); });
  EXPECT_EQ(n, 0);
}

TEST_F(StoreTest, SummariesFollowTheOwnersRemoval) {
  auto summary = [&](std::string text, bool isShort, bool forced, std::string failure = "") {
    write([&](const db::Tx& tx) {
      return SaveSummary(tx, {.NoteID = kNote, .Digest = std::string(64, 'b'), .Model = "m", .Version = "insights-4",
                              .Summary = text, .Failure = failure, .Short = isShort, .Forced = forced});
    });
  };
  summary("- One", false, false);
  EXPECT_EQ(load().Summary, "- One");
  // A failed summary changes the state and keeps the last good text.
  summary("", false, false, "The model didn't answer");
  auto failed = load();
  EXPECT_EQ(failed.SummaryState, "failed");
  EXPECT_EQ(failed.Summary, "- One");
  summary("- Two", false, false);
  write([&](const db::Tx& tx) { return RemoveSummary(tx, kNote); });
  write([&](const db::Tx& tx) { return RemoveSummary(tx, kNote); });  // nothing left to remove
  EXPECT_TRUE(load().SummaryRemoved);
  summary("- Three", false, false);
  EXPECT_EQ(load().SummaryState, "");
  // Forced alone doesn't lift the owner's removal: this note is marked short and gets no text, so
  // SummaryRemoved stays true. The forced save with text further down does lift it.
  summary("", true, true);
  EXPECT_EQ(load().SummaryState, "skipped");
  EXPECT_TRUE(load().SummaryRemoved);
  summary("- Four", false, true);
  EXPECT_EQ(load().Summary, "- Four");
  EXPECT_FALSE(load().SummaryRemoved);
}

}  // namespace
}  // namespace velmo::insights
