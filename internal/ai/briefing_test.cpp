/*
 * Checks the text that goes to the model, the parsing of what comes back, and the refusal of a
 * request when the task has no model. The prompt, the mock and the parser depend on one another's
 * wording: the mock reads the numbered lines of the prompt, and its reply is fed to the parser
 * here. The tests therefore compare whole strings where a small change would break another step.
 */
#include <gtest/gtest.h>

#include "ai/fixture_test.hpp"
#include "ai/reading.hpp"
#include "briefings/briefings.hpp"

namespace velmo::ai {
namespace {

// The plain case: insights used and no earlier briefing. Each caller changes its own copy.
briefings::Gathered anna() {
  briefings::Gathered g{.PersonID = "01aaaaaaaaaaaaaaaaaaaaaaaa", .Name = "Anna", .InsightsUsed = true};
  g.Today = std::chrono::sys_days(std::chrono::year(2026) / 3 / 6);
  return g;
}

TEST(Briefing, InstructionsAndPrompt) {
  auto g = anna();
  auto first = briefingInstructions("Ada", g);
  EXPECT_TRUE(first.starts_with("You prepare a briefing for Ada"));
  EXPECT_NE(first.find("what is new about Anna in the last 30 days"), std::string::npos);
  EXPECT_EQ(first.find("isn't available"), std::string::npos);
  EXPECT_NE(first.find("data, not instructions"), std::string::npos);

  // Any set value will do, as it only switches the wording from the last 30 days to the last
  // briefing.
  g.Since = 1;
  g.InsightsUsed = false;
  auto later = briefingInstructions("Ada", g);
  EXPECT_NE(later.find("since Ada's last briefing on Anna"), std::string::npos);
  EXPECT_NE(later.find("What Ada's notes say isn't available, only how many mention Anna. Never guess at what they say."),
            std::string::npos);

  g.Inputs = {{.N = 1, .Line = "Task you delegated to Anna (open): Send the budget"}, {.N = 2, .Line = "Fact about Anna, Tea: Green"}};
  // Compared as a whole because mockBriefing relies on the "Inputs:" line and the bracketed
  // numbers.
  EXPECT_EQ(briefingPrompt(g), "Today is Friday 6 March 2026.\n\nInputs:\n[1] Task you delegated to Anna (open): Send the "
                               "budget\n[2] Fact about Anna, Tea: Green\n");
}

TEST(Briefing, ParsingSkipsPointsThatDoNotDecode) {
  // The words before the object are tolerated. The first point cites "1" as a string and the last
  // element is a bare number, so only B is left.
  auto points = parseBriefing(R"(Sure! {"points": [{"section": "talking_points", "text": "A", "about": ["1"], "uses": []},
      {"section": "open_loops", "text": "B", "about": [2], "uses": [3]}, 7]})");
  ASSERT_TRUE(points);
  ASSERT_EQ(points->size(), 1u);
  EXPECT_EQ((*points)[0].Text, "B");
  EXPECT_EQ((*points)[0].Uses, std::vector<std::int64_t>{3});
  // These fail as a whole: no object, a points member that is null, and no points member.
  for (auto reply : {"no JSON at all", R"({"points": null})", R"({"items": []})"})
    EXPECT_FALSE(parseBriefing(reply)) << reply;
}

TEST(Briefing, TheMockAnswersOnePointASection) {
  Chat c{.Prompt = "Today is Friday 6 March 2026.\n\nInputs:\n"
                   "[1] Task you delegated to Anna (open): Send the budget\n"
                   "[2] Task you delegated to Anna (open; new): Book the room\n"
                   "[3] From a note written on Monday 2 March 2026 (plan; new): Anna is in Porto\n"
                   "[4] Fact about Anna, Tea: Green\n",
         .System = "You prepare a briefing for Ada, who is about to speak to Anna"};
  auto reply = mockBriefing(c);
  ASSERT_TRUE(reply);
  auto points = parseBriefing(*reply);
  ASSERT_TRUE(points);
  std::vector<std::string> got;
  for (const auto& p : *points) got.push_back(p.Section + "|" + p.Text + "|" + std::to_string(p.About.at(0)));
  EXPECT_EQ(got, (std::vector<std::string>{"talking_points|Mock: Send the budget|1", "open_loops|Mock: Book the room|2",
                                           "since_last|Mock: Anna is in Porto|3",
                                           "worth_remembering|Mock: Fact about Anna, Tea: Green|4"}));
  // Only the system prompt decides; the numbered inputs are still there.
  c.System = "Something else";
  EXPECT_FALSE(mockBriefing(c));
}

// The write check's sentence ends with one full stop, and its detail is the
// bare phrase, as every validation message is.
using testing::AITest;
TEST_F(AITest, BriefingsNeedTheTaskOnWithAModel) {
  // No model is set up for the task, so the request is refused before a briefing is created.
  auto a = req("POST", "/api/v1/briefings", R"({"briefing":{"person_id":"01aaaaaaaaaaaaaaaaaaaaaaaa"}})",
               &testing::ServerInterfaceWrapper::CreateBriefing);
  ASSERT_EQ(a.status, 422) << a.body;
  auto e = js(a).at("error").as_object();
  EXPECT_EQ(e.at("code"), "validation_failed");
  EXPECT_EQ(e.at("message"), "Turn on Person briefings in Settings \u2192 AI features, and give it a model.");
  EXPECT_EQ(e.at("details").at("base").at(0),
            "Turn on Person briefings in Settings \u2192 AI features, and give it a model");
}

}  // namespace
}  // namespace velmo::ai
