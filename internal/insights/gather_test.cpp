/*
 * Runs Gather against a test store and checks which people a note brings into the candidate list,
 * in what order and for what reason. Each test inserts its rows with person first, passes a
 * NoteSource through gather, and compares the flat strings that listed makes of the result. The
 * tests cover the cap of forty, the lookup by key, alias matching, and which reason wins when
 * several apply.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/store_test.hpp"
#include "insights/store.hpp"

namespace velmo::insights {
namespace {

class GatherTest : public api::testing::StoreTest {
 protected:
  void person(const std::string& id, const std::string& name, const std::string& aliases = "[]") {
    ASSERT_TRUE(write([&](db::Tx& tx) -> Status {
      TRY(tx.Exec("INSERT INTO people (id, name, sort_key, aliases, created_at, updated_at) VALUES (?, ?, ?, ?, 0, 0)", id,
                  name, name, aliases));
      return {};
    }));
  }
  Candidates gather(const NoteSource& note) {
    Candidates out;
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
    // returning void. After a failed write the caller still gets whatever out holds.
    EXPECT_TRUE(write([&](db::Tx& tx) -> Status {
      out = TRY(Gather(tx, std::nullopt, note));
      return {};
    }));
    return out;
  }
  // The listed people as "name:reason".
  static std::vector<std::string> listed(const Candidates& c) {
    std::vector<std::string> out;
    for (const auto& p : c.List)
      if (p.Type == "person") out.push_back(p.Name + ":" + p.By);
    return out;
  }
};

TEST_F(GatherTest, AtMostFortyPeopleTheWeakestLeftOut) {
  std::string text = "Present: ";
  for (int i = 1; i <= 41; ++i) {
    person(fmt::format("01p{:023}", i), fmt::format("Name{:02} Tester", i));
    text += fmt::format("Name{:02} Tester, ", i);
  }
  // One of them also @mentioned: the strongest reason puts them first.
  auto c = gather({.Text = text, .PersonIDs = {fmt::format("01p{:023}", 41)}});
  // 41 people match and 40 fit: Name41 by its mention, then Name01 to Name39 by full name, 1 + 39
  // = 40.
  auto got = listed(c);
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got.front(), "Name41 Tester:mention");
  EXPECT_EQ(got[1], "Name01 Tester:full_name");
  EXPECT_EQ(got.back(), "Name39 Tester:full_name");  // Name40, by name the weakest, is left out
  EXPECT_EQ(c.Get(" p1 ")->Name, "Name41 Tester");
  EXPECT_EQ(c.Get("P41"), nullptr);
}

TEST_F(GatherTest, AnAliasIsFoundAsWrittenAndNeverAfterAPossessive) {
  person("01maaaaaaaaaaaaaaaaaaaaaaa", "Maria Lopez", R"(["Mum", "M"])");
  struct Case {
    std::string text;
    bool found;
  } cases[] = {
      {"I called Mum today.", true}, {"Lunch with my Mum.", true},   {"I called mum today.", false},
      {"Saw his Mum there.", false}, {"Ask your Mum.", false},      {"Anna's Mum is back.", false},
      {"Chris' Mum is back.", false}, {"M said yes.", false},
  };
  for (const auto& c : cases) {
    auto got = listed(gather({.Text = c.text}));
    EXPECT_EQ(got, c.found ? std::vector<std::string>{"Maria Lopez:alias"} : std::vector<std::string>{}) << c.text;
  }
  // A stronger reason found first is kept; an alias beats a first name.
  EXPECT_EQ(listed(gather({.Text = "Mum and Maria", .PersonIDs = {"01maaaaaaaaaaaaaaaaaaaaaaa"}})),
            std::vector<std::string>{"Maria Lopez:mention"});
  // "Maria" stands first in the text, yet the alias is reported, so the strength of a reason
  // decides and not its position.
  EXPECT_EQ(listed(gather({.Text = "Maria, or Mum"})), std::vector<std::string>{"Maria Lopez:alias"});
}

}  // namespace
}  // namespace velmo::insights
