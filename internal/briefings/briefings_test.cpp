/*
 * Runs the briefing store and its point handlers against a real database, centred on Anna and her
 * linked friend Ben. Helpers seed notes, insights and facts, gather the numbered inputs, and store
 * a ready briefing whose points refer to those inputs by number. The tests then cover, remove or
 * restore points through the handlers and gather again, since the effect of those actions shows up
 * in what the next gathering leaves out. Other tests pin the order and limits of the list, the
 * exact wording of lines, and the states a briefing passes through.
 */
#include <gtest/gtest.h>

#include <date/tz.h>
#include <fmt/format.h>

#include "api/twopeople_test.hpp"
#include "briefings/briefings.hpp"
#include "briefings/handlers.hpp"
#include "facts/facts.hpp"
#include "people/people.hpp"

namespace velmo::briefings {
namespace {

using api::testing::kStart;

using api::testing::kAnna;
using api::testing::kBen;
// One day in milliseconds, 24 × 60 × 60 × 1000, the unit of the stored timestamps.
constexpr std::int64_t kDay = 86'400'000;

class BriefingsTest : public api::testing::FollowingPeopleTest<Store, Handlers, people::Hooks> {
 protected:
  // The base has to finish first. A failed ASSERT in it returns from the base's SetUp but not from
  // this one, hence the check before more rows are written. The link is what makes Ben's insights
  // eligible for Anna's briefing, with "friend" as his role.
  void SetUp() override {
    FollowingPeopleTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(exec(fmt::format("INSERT INTO person_links (id, person_id, related_person_id, kind, created_at, "
                                 "updated_at) VALUES ('01llllllllllllllllllllllll', '{}', '{}', 'friend', 0, 0)",
                                 kAnna, kBen)));
  }

  // A note written `daysAgo` with one lasting insight about the people.
  void insight(int n, int daysAgo, const std::string& text, std::vector<std::string> people) {
    // Pads the number to 23 digits, so the id has 26 characters and a test can rebuild it from n.
    std::string note = fmt::format("01n{:023}", n);
    ASSERT_TRUE(write([&](db::Tx& tx) -> Status {
      std::int64_t at = kStart - daysAgo * kDay;
      TRY(tx.Exec("INSERT INTO notes (id, title, edited_at, created_at, updated_at) VALUES (?, 'Note', ?, ?, ?)", note, at,
                  at, at));
      // The quote key differs for each n and the insight isn't open. As a lasting one it stays
      // current at whatever age, which lets tests use notes older than 30 days that rank 5.
      auto r = TRY(tx.Exec("INSERT INTO note_insights (note_id, position, kind, text, quote, quote_key, open, lifespan, "
                           "first_seen_at) VALUES (?, 1, 'fact', ?, ?, ?, 0, 'lasting', ?)",
                           note, text, "quote " + std::to_string(n), "quote " + std::to_string(n), at));
      std::int64_t pos = 0;
      // Subjects are stored in the order given, with positions from 1.
      for (const auto& p : people)
        TRY(tx.Exec("INSERT INTO note_insight_subjects (insight_id, position, type, person_id, name) "
                    "VALUES (?, ?, 'person', ?, 'x')",
                    r.lastInsertId, ++pos, p));
      return {};
    }));
  }
  // Adds a fact for Anna under an existing label; an unknown label name fails the lookup and with
  // it the transaction. EXPECT is used because ASSERT can't return from a function with a result.
  std::string fact(const std::string& label, const std::string& text) {
    std::string id;
    EXPECT_TRUE(write([&](db::Tx& tx) -> Status {
      std::string labelID;
      TRY(tx.QueryRow("SELECT id FROM fact_labels WHERE name = ?", label).Scan(labelID));
      id = TRY(facts::Insert(tx, kAnna, labelID, text));
      return {};
    }));
    return id;
  }
  // Gathers for Anna with Berlin as the zone, so days in the lines are Berlin days.
  Gathered gather(bool insightsOn = true, std::string briefing = "") {
    Gathered g;
    EXPECT_TRUE(write([&](db::Tx& tx) -> Status {
      auto got = TRY(store_.Gather(tx, kAnna, briefing, insightsOn, date::locate_zone("Europe/Berlin")));
      EXPECT_TRUE(got.found);
      g = std::move(got.g);
      return {};
    }));
    return g;
  }
  static std::vector<std::string> lines(const Gathered& g) {
    std::vector<std::string> out;
    for (const auto& in : g.Inputs) out.push_back(in.Line);
    return out;
  }
  // A ready briefing with one point about each of the given inputs.
  std::string ready(const Gathered& g, const std::vector<std::pair<std::string, std::int64_t>>& points) {
    std::string id;
    EXPECT_TRUE(write([&](db::Tx& tx) -> Status {
      // Ready changes a briefing only while it is preparing, so Create comes first, in the same
      // transaction.
      id = TRY(Create(tx, kAnna, ""));
      std::vector<Point> ps;
      // The number is the input's N, counted from 1, and not an index into Inputs.
      for (const auto& [section, n] : points) ps.push_back({section, "Point " + std::to_string(n), {n}, {}});
      return Ready(tx, id, "model", "briefing-2", g, Keep(ps, g.Inputs.size()));
    }));
    return id;
  }
  std::int64_t pointOf(const std::string& briefing, std::int64_t position) {
    return one<std::int64_t>(
        fmt::format("SELECT id FROM briefing_points WHERE briefing_id = '{}' AND position = {}", briefing, position));
  }
  // The method picks the handler, and the ids are passed to it directly, so the result doesn't
  // depend on routing the path.
  api::testing::Answer act(const std::string& method, const std::string& briefing, std::int64_t point) {
    return call(method, "/api/v1/briefings/" + briefing + "/points/" + std::to_string(point), "",
                [&](auto& w, auto& r) {
                  if (method == "PUT") handlers_.CoverBriefingPoint(w, r, briefing, point);
                  if (method == "UNCOVER") handlers_.UncoverBriefingPoint(w, r, briefing, point);
                  if (method == "DELETE") handlers_.RemoveBriefingPoint(w, r, briefing, point);
                  if (method == "POST") handlers_.RestoreBriefingPoint(w, r, briefing, point, {});
                });
  }
};

TEST_F(BriefingsTest, LinkedPeopleGiveAtMostThreeInsightsAndThePersonsOwnAreUncapped) {
  for (int i = 1; i <= 5; ++i) insight(i, 40 + i, "Ben item " + std::to_string(i), {kBen});
  for (int i = 6; i <= 9; ++i) insight(i, 40 + i, "Anna item " + std::to_string(i), {kAnna});
  insight(10, 60, "Both of them", {kBen, kAnna});
  auto g = gather();
  auto all = lines(g);
  // Five insights about Anna plus three of Ben's five. The one naming both counts as Anna's and
  // takes none of Ben's three places.
  ASSERT_EQ(all.size(), 8u) << fmt::format("{}", fmt::join(all, "\n"));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(g.Inputs[i].rank, 5) << all[i];  // Anna's own, "Both" among them
  EXPECT_NE(all[4].find("Both of them"), std::string::npos);
  EXPECT_EQ(all[5], "About Ben, Anna's friend (not about Anna). From a note written on Thursday 28 January 2027 "
                    "(fact): Ben item 1");
  // Ben's rank 7 lines follow Anna's rank 5 ones, newest note first, so items 1 to 3 stay and 4
  // and 5 are dropped.
  EXPECT_EQ(g.Inputs[5].PersonID, kBen);
  EXPECT_EQ(g.Inputs[7].Line.substr(g.Inputs[7].Line.size() - 10), "Ben item 3");
  for (std::size_t i = 0; i < g.Inputs.size(); ++i) EXPECT_EQ(g.Inputs[i].N, std::int64_t(i) + 1);
  EXPECT_FALSE(g.Since.has_value());
}

TEST_F(BriefingsTest, TheListStopsAtEightyInputsAndSixteenThousandCharacters) {
  for (int i = 1; i <= 90; ++i) insight(i, 40, "short " + std::to_string(i), {kAnna});
  EXPECT_EQ(gather().Inputs.size(), 80u);

  ASSERT_TRUE(exec("DELETE FROM notes"));
  // A line here has 554 characters: 54 of lead-in and 500 of text. 28 of them make 15,512, a 29th
  // would pass 16,000, and the 27 characters of the fact still fit, giving 29 inputs.
  for (int i = 1; i <= 30; ++i) insight(100 + i, 40, std::string(500, 'x'), {kAnna});
  fact("Tea", "Green");  // ranks after the insights, short enough to fit
  auto g = gather();
  std::size_t total = 0;
  // The lines are plain ASCII, so their byte sizes equal the characters that the limit counts.
  for (const auto& in : g.Inputs) total += in.Line.size();
  EXPECT_LE(total, 16'000u);
  EXPECT_GT(total, 15'000u);
  ASSERT_FALSE(g.Inputs.empty());
  EXPECT_EQ(g.Inputs.back().Line, "Fact about Anna, Tea: Green");
  EXPECT_EQ(g.Inputs.back().N, std::int64_t(g.Inputs.size()));
  EXPECT_LT(g.Inputs.size(), 31u);
}

TEST_F(BriefingsTest, CoveredSourcesComeBackWhenTheyChangeAndRemovedOnesNever) {
  insight(1, 40, "Anna runs marathons", {kAnna});
  std::string tea = fact("Tea", "Green");
  auto g = gather();
  ASSERT_EQ(g.Inputs.size(), 2u);
  // The insight ranks 5 and the fact 6, so they are inputs 1 and 2.
  std::string b = ready(g, {{"talking_points", 1}, {"open_loops", 2}});

  auto covered = act("PUT", b, pointOf(b, 2));  // the fact
  ASSERT_EQ(covered.status, 200) << covered.body;
  EXPECT_NE(covered.body.find(R"("covered":true)"), std::string::npos);
  // Moves the clock so that a needless write of updated_at would show in the second answer.
  advance(1000);
  auto again = act("PUT", b, pointOf(b, 2));
  EXPECT_EQ(again.body, covered.body);  // nothing changed, updated_at untouched
  auto removed = act("DELETE", b, pointOf(b, 1));  // the insight
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_NE(removed.body.find(R"("removed_count":1)"), std::string::npos) << removed.body;
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM briefing_feedback"), 1);

  advance(kDay);
  auto later = gather();
  // Both sources are held back: the fact because its text is unchanged since it was covered, the
  // insight because it was removed.
  EXPECT_TRUE(later.Inputs.empty()) << fmt::format("{}", fmt::join(lines(later), "\n"));
  EXPECT_EQ(later.Since, std::optional<std::int64_t>(kStart));

  // The new text gives the fact a new fingerprint, which the stored cover no longer matches.
  // Deleting the briefing as well shows that the removal outlives it.
  ASSERT_TRUE(exec(fmt::format("UPDATE facts SET text = 'Black' WHERE id = '{}'", tea)));
  ASSERT_TRUE(write([&](db::Tx& tx) { return Delete(tx, b); }));
  auto changed = gather();
  ASSERT_EQ(changed.Inputs.size(), 1u);  // the removed insight stays out after its briefing went
  EXPECT_EQ(changed.Inputs[0].Line, "Fact about Anna, Tea: Black");
}

TEST_F(BriefingsTest, RestoringAPointUndoesItsRemovalAndOnlyTalkingPointsAndOpenLoopsCover) {
  fact("Tea", "Green");
  fact("Coffee", "Flat white");
  auto g = gather();
  std::string b = ready(g, {{"talking_points", 1}, {"worth_remembering", 2}});
  auto refused = act("PUT", b, pointOf(b, 2));
  EXPECT_EQ(refused.status, 422);
  EXPECT_NE(refused.body.find("Only talking points and open loops can be covered"), std::string::npos);
  ASSERT_EQ(act("DELETE", b, pointOf(b, 1)).status, 200);
  auto back = act("POST", b, pointOf(b, 1));
  ASSERT_EQ(back.status, 200);
  EXPECT_NE(back.body.find(R"("removed_count":0)"), std::string::npos);
  // Restoring leaves no trace of the removal, neither as feedback nor as a resolution that would
  // hold the source back later.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM briefing_feedback"), 0);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM briefing_resolutions"), 0);
  EXPECT_EQ(act("PUT", b, 999).status, 404);

  ASSERT_TRUE(exec(fmt::format("UPDATE people SET deleted_at = 1 WHERE id = '{}'", kAnna)));
  // The update alone doesn't tell the briefings anything; the hook has to run for them to follow
  // Anna into the bin.
  ASSERT_TRUE(write([&](db::Tx& tx) { return hooks_.Deleted.Run(tx, kAnna); }));
  EXPECT_EQ(act("PUT", b, pointOf(b, 1)).status, 404);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'briefing'"), 1);
}

TEST_F(BriefingsTest, WithInsightsOffOnlyTheMentionsAreCounted) {
  insight(1, 10, "Anna runs marathons", {kAnna});
  ASSERT_TRUE(exec(fmt::format("INSERT INTO mentions (note_id, person_id) VALUES ('01n{:023}', '{}')", 1, kAnna)));
  auto g = gather(false);
  ASSERT_EQ(g.Inputs.size(), 1u);
  EXPECT_EQ(g.Inputs[0].Line, "1 note mentions Anna in the last 90 days, the latest written on Sunday 28 February 2027. "
                              "What they say isn't available.");
  // Ten days old lies within the 30 days that count as new when there is no earlier ready
  // briefing.
  EXPECT_TRUE(g.Inputs[0].New);
  EXPECT_FALSE(g.InsightsUsed);
}

TEST_F(BriefingsTest, ABriefingLivesFromPreparingToReadyOrFailed) {
  std::string id;
  ASSERT_TRUE(write([&](db::Tx& tx) -> Status {
    id = TRY(Create(tx, kAnna, ""));
    // The second id belongs to no briefing and is left out of the list without an error.
    auto list = TRY(JSON(tx, {id, "01zzzzzzzzzzzzzzzzzzzzzzzz"}));
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].status.str(), "failed");  // no job waits for it
    EXPECT_EQ(list[0].error.value_or(""), "Preparing it stopped before it was finished");
    auto again = Create(tx, kBen, id);
    EXPECT_FALSE(again);  // another person's briefing
    // A blank message is replaced by a default one, checked below.
    TRY(Fail(tx, id, "   "));
    TRY(Ready(tx, id, "m", "briefing-2", {}, {}));  // no longer preparing: nothing changes
    auto failed = TRY(JSON(tx, {id}));
    EXPECT_EQ(failed[0].error.value_or(""), "The model didn't answer");
    // A retry takes a new id, and the failed briefing it replaces is gone afterwards.
    auto retried = TRY(Create(tx, kAnna, id));
    EXPECT_NE(retried, id);
    EXPECT_TRUE(TRY(JSON(tx, {id})).empty());
    return {};
  }));
}

}  // namespace
}  // namespace velmo::briefings
