/*
 * Tests which stored insights AboutPeople returns for given people, and in which order. The
 * fixture adds two people to a fresh store, note() writes a note with its insights and subjects,
 * and about() runs the query and flattens each result to its quote key and people. The test first
 * sets up notes on both sides of the cutoff, then changes corrections and deletion step by step,
 * so each later count builds on the state left before it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/store_test.hpp"
#include "insights/store.hpp"

namespace velmo::insights {
namespace {

using api::testing::kStart;

constexpr const char* kAnna = "01aaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kBen = "01bbbbbbbbbbbbbbbbbbbbbbbb";
// Timestamps are in milliseconds: 24 * 60 * 60 * 1000.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kCutoff = kStart - 90 * kDay;

class AboutTest : public api::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A failed ASSERT leaves just the function it stands in, so the base class's failure has to be
    // checked before the store is used.
    if (HasFatalFailure()) return;
    for (auto id : {kAnna, kBen})
      ASSERT_TRUE(exec(fmt::format("INSERT INTO people (id, name, sort_key, created_at, updated_at) "
                                   "VALUES ('{}', 'P', 'p', 0, 0)",
                                   id)));
  }
  // A note created at `at` holding insights: (quote, lifespan, subjects as "person:id" or "name:x").
  void note(int n, std::int64_t at, std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> ins) {
    ASSERT_TRUE(write([&](db::Tx& tx) -> Status {
      // Pads to 26 characters, so note 4 gets the id that the correction below spells out.
      std::string id = fmt::format("01n{:023}", n);
      TRY(tx.Exec("INSERT INTO notes (id, title, edited_at, created_at, updated_at) VALUES (?, 'N', ?, ?, ?)", id, at, at,
                  at));
      std::int64_t pos = 0;
      for (const auto& [quote, lifespan, subjects] : ins) {
        // The quote doubles as text and quote key, which lets about() label results by it. The
        // kind is the same throughout, and a correction must match both kind and key.
        auto r = TRY(tx.Exec("INSERT INTO note_insights (note_id, position, kind, text, quote, quote_key, open, lifespan, "
                             "event_on, first_seen_at) VALUES (?, ?, 'plan', ?, ?, ?, 0, ?, '2027-01-01', 0)",
                             id, ++pos, quote, quote, quote, lifespan));
        std::int64_t sp = 0;
        for (const auto& s : subjects) {
          auto colon = s.find(':');
          std::string type = s.substr(0, colon), value = s.substr(colon + 1);
          // A name subject gets no person_id, so it can't match a search by person.
          TRY(tx.Exec("INSERT INTO note_insight_subjects (insight_id, position, type, person_id, task_relation, name) "
                      "VALUES (?, ?, ?, ?, NULL, ?)",
                      r.lastInsertId, ++sp, type, type == "person" ? std::optional(value) : std::nullopt, value));
        }
      }
      return {};
    }));
  }
  std::vector<std::string> about(std::vector<std::string> people) {
    std::vector<std::string> out;
    EXPECT_TRUE(write([&](db::Tx& tx) -> Status {
      for (const auto& a : TRY(AboutPeople(tx, people, kCutoff)))
        out.push_back(fmt::format("{}:{}", a.QuoteKey, fmt::join(a.People, ",")));
      return {};
    }));
    return out;
  }
};

TEST_F(AboutTest, WhatCountsAndInWhichOrder) {
  std::string a = std::string("person:") + kAnna, b = std::string("person:") + kBen;
  // Two years back, so just the lasting insight gets past the cutoff.
  note(1, kStart - 2 * 365 * kDay, {{"old lasting", "lasting", {a}}, {"old fading", "fades", {a}}});
  // One millisecond too old, while the next note sits exactly on the cutoff and counts.
  note(2, kCutoff - 1, {{"just before", "until_date", {a}}});
  note(3, kCutoff, {{"at the cutoff", "fades", {a}}});
  // Ben is put before Anna in the shared insight to show that People follows the stored position,
  // not the order asked for.
  note(4, kStart, {{"second", "fades", {b, a}}, {"first named", "fades", {"name:Anna", b}}, {"only a name", "fades", {"name:Anna"}}});
  EXPECT_EQ(about({kAnna}), (std::vector<std::string>{"second:" + std::string(kBen) + "," + kAnna, "at the cutoff:" + std::string(kAnna),
                                                      "old lasting:" + std::string(kAnna)}));
  EXPECT_EQ(about({kAnna, kBen}).size(), 4u);  // "first named" through Ben; the shared one once
  EXPECT_TRUE(about({}).empty());

  ASSERT_TRUE(exec("INSERT INTO note_insight_corrections (note_id, kind, quote_key, not_right, created_at, updated_at) "
                   "VALUES ('01n00000000000000000000004', 'plan', 'second', 1, 0, 0)"));
  // The correction hides "second", leaving the one at the cutoff and the old lasting one.
  EXPECT_EQ(about({kAnna}).size(), 2u);
  ASSERT_TRUE(exec("UPDATE note_insight_corrections SET not_right = 0"));
  // The correction row is still there, but with not_right at 0 it no longer hides anything.
  EXPECT_EQ(about({kAnna}).size(), 3u);
  ASSERT_TRUE(exec("UPDATE notes SET deleted_at = 1 WHERE id = '01n00000000000000000000003'"));
  // Deleting note 3 takes away "at the cutoff"; "second" and "old lasting" remain.
  EXPECT_EQ(about({kAnna}).size(), 2u);
}

}  // namespace
}  // namespace velmo::insights
