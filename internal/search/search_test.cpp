/*
 * Runs requests through the search endpoint, the day calculation and the assistants' tool against
 * fake providers, so every expected count follows from numbers set here. SetUp fills a Handlers
 * with one fake per kind and gives it to the test server; get sends a query string, and summary
 * boils the JSON answer down to a short line of kinds and counts. The fakes also note how they
 * were asked, which lets a test prove that a provider was not reached or which limit it was given.
 * The tool tests build their own registry and bypass the Handlers.
 */
#include "search/search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/models/search.gen.hpp"
#include "api/store_test.hpp"
#include "search/handlers.hpp"
#include "tools/tools.hpp"

namespace velmo::search {
namespace {

using namespace std::chrono;

// A provider that answers `hits` results named after its kind and records
// how it was asked.
struct fake : Type {
  // Also the stem of every result id, so a hit in an answer can be traced to its provider.
  std::string key;
  // How many records the fake pretends to have; an answer holds fewer when the limit is lower.
  int hits = 0;
  // Mutable because providers are asked through const methods. Entries stay in the order of the
  // calls.
  mutable std::vector<std::string> asked;  // "results <folded> <day?> <limit>"
  // When set, Results returns this error, but only after noting the call in asked.
  std::optional<velmo::Error> fails;

  fake(std::string k, int n) : key(std::move(k)), hits(n) {}
  std::string_view Key() const override { return key; }
  Result<search::ResultList> Results(const db::Tx&, const Query& q, int limit) const override {
    asked.push_back(fmt::format("results {} {} {}", q.Folded, q.Day ? "day" : "-", limit));
    if (fails) return Fail(*fails);
    return make(limit);
  }
  // Gives the smaller of hits and limit, as a real provider would. A fake with 7 hits that is
  // asked for 6 returns 6, and the caller takes the sixth as the sign that there are more.
  search::ResultList make(int limit) const {
    search::ResultList out;
    for (int i = 0; i < std::min(hits, limit); ++i) {
      api::SearchResult r;
      r.id = key + std::to_string(i);
      // The ampersand shows whether the JSON writer leaves it as it is; the tool test expects it
      // unescaped.
      r.title = "A & B";
      (void)r.leading.FromSearchLeadingIcon({.name = "circle"});
      out.push_back(std::move(r));
    }
    return out;
  }
};
// One object that is both a Type and a Recents. Both ways of asking write to the same asked list
// and draw on the same hits.
struct fakeRecents : fake, Recents {
  using fake::fake;
  Result<search::ResultList> Recent(const db::Tx&, int limit) const override {
    asked.push_back(fmt::format("recent {}", limit));
    return make(limit);
  }
};

class SearchTest : public api::testing::StoreTest {
 protected:
  // The hit counts are picked around the default limit of 5, for which providers are asked for 6.
  // Three hits fit in a group, the link scope's 7 notes overflow it, and 30 documents overflow
  // even the highest limit of 25.
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be looked
    // for here before db_ is used.
    if (HasFatalFailure()) return;
    for (const auto& k : Kinds()) names_.push_back(add(k, 3));
    for (const auto& k : LinkKinds()) links_.push_back(k == "note" ? addRecents(k, 7) : add(k, 2));
    links_.push_back(add("company", 1));
    content_ = std::make_shared<fake>("document", 30);
    h_.DB = db_.get();
    // The handler gets copies of the pointers, not of the fakes. Tests can thus change a fake or
    // read its asked list through names_ after the handler has been set up.
    h_.Types = {names_.begin(), names_.end()};
    h_.Link = {links_.begin(), links_.end()};
    h_.Content = content_;
    h_.Zone = [](const db::Tx&) -> Result<const date::time_zone*> { return date::locate_zone("Europe/London"); };
    // Counts the requests that got as far as the hooks; a refused parameter must leave the count
    // unchanged.
    h_.Before = {[this](const Context&) -> Status {
      ++hooks_;
      return {};
    }};
    // The server keeps a pointer to h_, so a test can change h_ between two requests and the next
    // one sees it.
    server_.search = &h_;
  }
  std::shared_ptr<fake> add(std::string k, int n) { return std::make_shared<fake>(std::move(k), n); }
  std::shared_ptr<fake> addRecents(std::string k, int n) { return std::make_shared<fakeRecents>(std::move(k), n); }

  // The query goes into the address as it stands, so callers must percent-encode it themselves.
  api::testing::Answer get(const std::string& query) {
    return bound("GET", "/api/v1/search?" + query, "", &api::ServerInterfaceWrapper::Search);
  }
  // "type:count[+]" for each group of a 200 answer, else the status and body.
  std::string summary(const api::testing::Answer& a) {
    // Showing the body of a refused request lets one table hold both successes and exact error
    // answers.
    if (a.status != 200) return std::to_string(a.status) + " " + a.body;
    std::string out;
    std::size_t at = 0;
    for (;;) {
      // Relies on the keys of a group coming in the order has_more, results, type. The searched
      // text is 12 characters long, hence the offset to the value after it.
      auto g = a.body.find("{\"has_more\":", at);
      if (g == std::string::npos) break;
      bool more = a.body.compare(g + 12, 4, "true") == 0;
      // Looks for the type only after the end of the results array, so a type key inside a
      // result's leading visual is not taken for the group's. An empty array matches too, since it
      // also ends in a bracket and a comma.
      auto type = a.body.find("\"type\":\"", a.body.find("],", g));
      auto end = a.body.find('"', type + 8);
      std::string kind = a.body.substr(type + 8, end - type - 8);
      int n = 0;
      // Counts the id keys between the start of the group and its type, which is one for each
      // result.
      for (auto r = a.body.find("\"id\":", g); r != std::string::npos && r < type; r = a.body.find("\"id\":", r + 1))
        ++n;
      if (!out.empty()) out += " ";
      out += kind + ":" + std::to_string(n) + (more ? "+" : "");
      at = end;
    }
    return out;
  }

  std::vector<std::shared_ptr<fake>> names_, links_;
  std::shared_ptr<fake> content_;
  Handlers h_;
  int hooks_ = 0;
};

// The answer to a refused parameter.
std::string bad(const std::string& name, const std::string& text) {
  // The text appears twice: in the message after the parameter's name and with a full stop, and in
  // the details without either.
  return "400 {\"error\":{\"code\":\"invalid_parameter\",\"message\":\"" + name + " " + text +
         ".\",\"details\":{\"" + name + "\":[\"" + text + "\"]}}}\n";
}

TEST_F(SearchTest, ParameterChecks) {
  std::string hundred;
  // The hundred letters take 200 bytes, so accepting them proves that the limit counts characters.
  // One more "e" makes 101 and is refused.
  for (int i = 0; i < 100; ++i) hundred += "%C3%A9";  // é, two bytes each
  // A plus sign means has_more. With 3 tasks, limit=3 asks for 4 and gets 3, giving "task:3";
  // limit=2 asks for 3, gets 3 and shows two, giving "task:2+". Groups follow GroupOrder()
  // whatever the order in types, and a repeated kind yields one group, except in the content
  // scope, where a repeated document is refused.
  struct Case {
    std::string query, want;
  } cases[] = {
      {"q=" + hundred, "person:3 project:3 note:3 task:3 event:3 document:3 task_list:3 folder:3"},
      {"q=" + hundred + "e", bad("q", "must be at most 100 characters")},
      {"q=a%00b", bad("q", "can't contain a null character")},
      {"q=a&types=note,person,note", "person:3 note:3"},
      {"q=a&types=%20task%20,event", "task:3 event:3"},
      {"q=a&types=company", bad("types", "must be a comma-separated list of person, project, note, task, event, document, task_list, folder")},
      {"q=a&types=note,", bad("types", "must be a comma-separated list of person, project, note, task, event, document, task_list, folder")},
      {"q=a&types=company&scope=link", "company:1"},
      {"q=a&scope=link", "person:2 project:2 note:5+ task:2 event:2 document:2"},
      {"q=a&scope=link&types=task_list", bad("types", "can only be person, project, note, task, event, document or company when scope is link")},
      {"q=a&scope=Names", bad("scope", "must be names, content or link")},
      {"q=a&scope=content", "document:5+"},
      {"q=a&scope=content&types=document", "document:5+"},
      {"q=a&scope=content&types=document,document", bad("types", "can only be document when scope is content")},
      {"q=a&limit=0", bad("limit", "must be a whole number from 1 to 25")},
      {"q=a&limit=26", bad("limit", "must be a whole number from 1 to 25")},
      {"q=a&limit=3&types=task", "task:3"},
      {"q=a&limit=2&types=task", "task:2+"},
      {"q=a&limit=25&scope=content", "document:25+"},
      // Only the first failing check is reported.
      {"q=" + hundred + "e&types=nope", bad("q", "must be at most 100 characters")},
      // A blank query without a day: empty groups, except where a provider offers recent records.
      {"types=person,note", "person:0 note:0"},
      {"q=%20%20&scope=link&types=note,task", "note:5+ task:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(get(c.query)), c.want) << c.query;
}

TEST_F(SearchTest, ChecksRunBeforeTheHooksAndTheHooksBeforeTheProviders) {
  EXPECT_EQ(get("limit=0").status, 400);
  EXPECT_EQ(hooks_, 0);
  // Percent-encoded "Café  Noir" with two spaces. The provider must see it folded: lower case, no
  // accent and a single space.
  EXPECT_EQ(get("q=Caf%C3%A9%20%20Noir&types=task").status, 200);
  EXPECT_EQ(hooks_, 1);
  // Index 3 is task in the order of Kinds(). The 6 is the default limit of 5 plus the extra hit
  // that decides has_more.
  EXPECT_EQ(names_[3]->asked, std::vector<std::string>{"results cafe noir - 6"});

  h_.Before = {[](const Context&) -> Status { return Fail(Error::New("sweep failed")); }};
  EXPECT_EQ(get("q=a").status, 500);
  // The person provider is a fair witness, because the earlier requests of this test never reached
  // it: one was refused and the other asked for tasks only.
  EXPECT_TRUE(names_[0]->asked.empty());
}

TEST_F(SearchTest, ADayAsksEveryProviderEvenForABlankQuery) {
  auto a = get("types=note&on=2027-03-28");
  EXPECT_EQ(summary(a), "note:3");
  // The two spaces surround the empty folded text. The entry starts with "results", so the day
  // made the blank query an ordinary search.
  EXPECT_EQ(names_[2]->asked, std::vector<std::string>{"results  day 6"});
}

TEST_F(SearchTest, AProviderErrorFailsTheWholeSearch) {
  // Index 1 is project, with person before it in the group order, so the test also shows that
  // groups already gathered are dropped.
  names_[1]->fails = Error::New("disk on fire");
  auto a = get("q=a");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body.find("\"groups\""), std::string::npos);
  EXPECT_NE(a.body.find("internal_error"), std::string::npos);
}

TEST_F(SearchTest, AKindWithoutAProviderAnswersAnEmptyGroup) {
  // Only the handler's list loses the provider. The kind remains valid in types, so the answer
  // still has a group for it, with no results.
  h_.Types.erase(h_.Types.begin() + 4);  // event
  EXPECT_EQ(summary(get("q=a&types=event,task")), "task:3 event:0");
}

// On 28 March 2027 London's clocks go forward, so the day runs from 00:00 UTC to 23:00 UTC, 23
// hours. On 31 October they go back: local midnight is 23:00 UTC the evening before and the next
// one is 00:00 UTC, 25 hours. New York in July is four hours behind UTC.
TEST(DayIn, MidnightsOfTheOwnersZone) {
  auto london = date::locate_zone("Europe/London");
  struct Case {
    sys_days date;
    const date::time_zone* zone;
    std::string start;
    hours length;
  } cases[] = {
      {sys_days{2027y / March / 10}, date::locate_zone("UTC"), "2027-03-10T00:00:00.000Z", 24h},
      {sys_days{2027y / March / 28}, london, "2027-03-28T00:00:00.000Z", 23h},
      {sys_days{2027y / October / 31}, london, "2027-10-30T23:00:00.000Z", 25h},
      {sys_days{2027y / July / 1}, date::locate_zone("America/New_York"), "2027-07-01T04:00:00.000Z", 24h},
  };
  for (const auto& c : cases) {
    Day d = DayIn(c.date, c.zone);
    // Date must stay at 00:00 UTC in every zone; only Start and End move with the zone.
    EXPECT_EQ(d.Date, time_point_cast<milliseconds>(c.date));
    EXPECT_EQ(FormatISO(d.Start), c.start);
    EXPECT_EQ(d.End - d.Start, c.length);
  }
}

class ToolTest : public api::testing::StoreTest {
 protected:
  // Builds a new registry for each call and returns the tool's text or, on failure, the error's
  // message, so one table covers both.
  std::string call(std::string_view args) {
    Providers ps;
    // Only task has more hits than any limit allows; the other kinds have one each and can never
    // set has_more.
    for (const auto& k : Kinds()) ps.push_back(std::make_shared<fake>(k, k == "task" ? 30 : 1));
    auto reg = tools::NewRegistry(*db_, {Tool(ps)});
    auto out = reg.Call(ctx_, "search", args);
    if (out) return out->text;
    auto e = api::AsError(out.error());
    return e ? e->Message : out.error().Text();
  }
};

TEST_F(ToolTest, ArgumentsAndResults) {
  // The tool is stricter than the endpoint about types: " task" with a space is refused here,
  // while the endpoint trims it. A limit of 1 with one person asks for two, gets one and reports
  // no more.
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"query":"a","types":["task"]})",
       R"({"groups":[{"has_more":true,"results":[{"id":"task0","subtitle":null,"title":"A & B"},{"id":"task1","subtitle":null,"title":"A & B"},{"id":"task2","subtitle":null,"title":"A & B"},{"id":"task3","subtitle":null,"title":"A & B"},{"id":"task4","subtitle":null,"title":"A & B"}],"type":"task"}]})"},
      {R"({"query":"a","types":["folder","person"],"limit":1})",
       R"({"groups":[{"has_more":false,"results":[{"id":"person0","subtitle":null,"title":"A & B"}],"type":"person"},{"has_more":false,"results":[{"id":"folder0","subtitle":null,"title":"A & B"}],"type":"folder"}]})"},
      {R"({"query":"a","types":["company"]})",
       "Invalid arguments: types must be a list of person, project, note, task, event, document, task_list, folder."},
      {R"({"query":"a","types":[" task"]})",
       "Invalid arguments: types must be a list of person, project, note, task, event, document, task_list, folder."},
      {R"({"query":"a","limit":26})", "Invalid arguments: limit must be a whole number from 1 to 25."},
      {R"({"query":"a","limit":-1})", "Invalid arguments: limit must be a whole number from 1 to 25."},
      {R"({"query":")" + std::string(101, 'x') + R"("})", "Invalid arguments: query must be at most 100 characters."},
      {R"({"Query":"a"})", "Invalid arguments: Query isn't an argument of this tool."},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.args), c.want) << c.args;
  // Every kind, at most five each, and never a leading visual or an event.
  auto all = call(R"({"query":"a","limit":0})");
  // These checks also show that a limit of 0 is accepted here, though the endpoint refuses it: an
  // error text would contain none of the kinds' groups.
  EXPECT_EQ(all.find("leading"), std::string::npos);
  for (const auto& k : Kinds()) EXPECT_NE(all.find("\"type\":\"" + k + "\""), std::string::npos) << k;
}

}  // namespace
}  // namespace velmo::search
