// Calendar alerts: the page's answer read strictly, the list's limits,
// the poller's rounds against a fake page and clock, the notification
// text and where a click leads.
#include "desktop/alerts.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "desktop/placement.hpp"
#include "desktop/shell.hpp"

namespace velmo::desktop {
namespace {

// `n` counts copies, not bytes: Repeat("é", 201) is 201 characters in 402 bytes.
std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// An empty list and nullopt are different results here: "[]" is a valid answer with no alerts,
// while a rejected answer gives no list at all, not even the alerts read before the error. The
// rows also show that an unknown member may repeat ("extra") though a known one may not, and that
// 1.5 and 1e3 both fail as integers.
TEST(Alerts, TheAnswerIsReadStrictly) {
  struct Case {
    std::string json;
    std::optional<std::vector<Alert>> want;
  } cases[] = {
      {"[]", std::vector<Alert>{}},
      {" [ ] \t\r\n", std::vector<Alert>{}},
      {R"([{"id":"a","at":-5,"title":"T","body":"B"}])", std::vector<Alert>{{"a", -5, "T", "B", std::nullopt}}},
      {R"([{"body":"B","url":null,"title":"T","at":9223372036854775807,"id":"a","extra":{"x":[1,{"id":2}]},"extra":3}])",
       std::vector<Alert>{{"a", 9223372036854775807, "T", "B", std::nullopt}}},
      {R"([{"id":"a","at":1,"title":"T","body":"B","url":"http://x"},{"id":"b","at":2,"title":"","body":""}])",
       std::vector<Alert>{{"a", 1, "T", "B", "http://x"}, {"b", 2, "", "", std::nullopt}}},
      // Anything wrong anywhere rejects the whole answer.
      {R"([] x)", std::nullopt},
      {R"([]])", std::nullopt},
      {R"({})", std::nullopt},
      {R"("[]")", std::nullopt},
      {R"([1])", std::nullopt},
      {R"([{"id":"a","at":1,"title":"T"}])", std::nullopt},
      {R"([{"at":1,"title":"T","body":"B"}])", std::nullopt},
      {R"([{"id":"a","at":1.5,"title":"T","body":"B"}])", std::nullopt},
      {R"([{"id":"a","at":1e3,"title":"T","body":"B"}])", std::nullopt},
      {R"([{"id":"a","at":9223372036854775808,"title":"T","body":"B"}])", std::nullopt},
      {R"([{"id":"a","at":"1","title":"T","body":"B"}])", std::nullopt},
      {R"([{"id":1,"at":1,"title":"T","body":"B"}])", std::nullopt},
      {R"([{"id":"a","at":1,"title":null,"body":"B"}])", std::nullopt},
      {R"([{"id":"a","at":1,"title":"T","body":"B","url":5}])", std::nullopt},
      {R"([{"id":"a","id":"b","at":1,"title":"T","body":"B"}])", std::nullopt},
      {R"([{"id":"a","at":1,"title":"T","body":"B","url":null,"url":null}])", std::nullopt},
      {R"([{"id":"a","at":1,"title":"T","body":"B"},])", std::nullopt},
      {R"([{"id":"a","at":1,"title":"T","body":"B"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAlerts(c.json), c.want) << c.json;
}

// Limits are checked on both sides of their edge, for the list, the ids, the texts and the links
// in turn.
TEST(Alerts, TheListKeepsItsLimits) {
  // The first 500 are taken before the bad ids go: 600 with 100 empty ids first leave 400.
  std::vector<Alert> many;
  // The index doubles as id and time. The cut leaves 0 to 499, and dropping the empty ids 0 to 99
  // leaves id100 to id499.
  for (int i = 0; i < 600; ++i) many.push_back({i < 100 ? "" : "id" + std::to_string(i), i, "t", "b", std::nullopt});
  auto kept = NormaliseAlerts(many);
  ASSERT_EQ(kept.size(), 400u);
  EXPECT_EQ(kept.front().id, "id100");
  EXPECT_EQ(kept.back().id, "id499");

  // The id limit counts bytes and drops the alert instead of shortening the id: 200 passes, 201
  // goes. The `at` values 1 and 3 tell which ones survived.
  auto ids = NormaliseAlerts({{Repeat("x", 200), 1, "", "", {}}, {Repeat("x", 201), 2, "", "", {}}, {"é", 3, "", "", {}}});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].at, 1);
  EXPECT_EQ(ids[1].at, 3);

  struct Text {
    std::string in;
    std::size_t max;
    std::string out;
  } texts[] = {
      {Repeat("a", 200), 200, Repeat("a", 200)},
      {Repeat("a", 201), 200, Repeat("a", 199) + "…"},
      {Repeat("é", 201), 200, Repeat("é", 199) + "…"},  // characters, not bytes
      {Repeat("😀", 300), 300, Repeat("😀", 300)},
      {Repeat("😀", 301), 300, Repeat("😀", 299) + "…"},
      {"", 200, ""},
  };
  // The message gives only the input's size in bytes, as the texts are too long to print usefully.
  for (const auto& t : texts) EXPECT_EQ(CutText(t.in, t.max), t.out) << t.in.size();
  // One character over each limit, so swapped limits for title and body would show.
  auto cut = NormaliseAlerts({{"a", 1, Repeat("t", 201), Repeat("b", 301), {}}});
  EXPECT_EQ(cut[0].title, Repeat("t", 199) + "…");
  EXPECT_EQ(cut[0].body, Repeat("b", 299) + "…");

  // The prefix is 20 bytes, so 2048 - 20 = 2028 letters make a link of exactly 2048 bytes, which
  // is kept, and one more letter makes it too long.
  std::string prefix = "https://example.com/";
  struct Link {
    std::string url;
    bool kept;
  } links[] = {
      {"https://example.com/e/1?x=1#y", true},
      {"HTTPS://Example.COM/e", true},  // kept as it came
      {prefix + Repeat("a", 2048 - prefix.size()), true},
      {prefix + Repeat("a", 2049 - prefix.size()), false},
      {"http://example.com/e", false},
      {"https:///path", false},
      {"https:example.com", false},
      {"/calendar", false},
      {"javascript:alert(1)", false},
      {"https://exa mple.com/", false},
      {"", false},
  };
  for (const auto& l : links) {
    // The alert has a valid id, so it always stays in the list and n[0] exists; a refused link
    // costs the alert its url only.
    auto n = NormaliseAlerts({{"a", 1, "", "", l.url}});
    EXPECT_EQ(n[0].url, l.kept ? std::optional(l.url) : std::nullopt) << l.url;
  }
}

// The page and the notifications as the poller sees them.
class FakeAlertWindows : public AlertWindows {
 public:
  std::optional<std::string> window;
  std::deque<std::optional<std::string>> answers;  // one per question; none: no answer
  // The counters run on for the life of the fake, so tests that play several rounds compare
  // differences.
  int asked = 0;
  int acknowledged = 0;
  bool registered = true;
  bool fail = false;
  std::vector<std::string> shown;

  std::optional<std::string> ServerOriginWindow() override { return window; }
  std::optional<std::string> FetchPageAlerts(const std::string& label) override {
    // The poller must pass on the label it was given in the same round, so a fetch with no window
    // or another label fails here.
    EXPECT_EQ(std::optional(label), window);
    ++asked;
    // With the queue used up the page counts as silent, so a test that queues one answer gets
    // nothing from a second question.
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  void AcknowledgeAlerts(const std::string& label) override {
    EXPECT_EQ(std::optional(label), window);
    ++acknowledged;
  }
  bool ToastsRegistered() override { return registered; }
  std::expected<void, std::string> ShowAlertToast(const Alert& a) override {
    // Recorded before the failure is returned, so `shown` lists the attempts, whether or not they
    // worked.
    shown.push_back(a.id);
    if (fail) return std::unexpected(std::string("no notification server"));
    return {};
  }
};

// Builds one alert object with fixed title and body. Nothing is escaped, so ids and links must be
// plain text, and an empty `url` leaves the member out.
std::string AlertJson(std::string_view id, std::int64_t at, std::string_view url = {}) {
  std::string out = "{\"id\":\"" + std::string(id) + "\",\"at\":" + std::to_string(at) + ",\"title\":\"T\",\"body\":\"B\"";
  if (!url.empty()) out += ",\"url\":\"" + std::string(url) + "\"";
  return out + "}";
}

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kT = 1'800'000'000'000;  // a moment in 2027

// Rounds one after the other on one poller: what each asks and shows.
struct Round {
  // `asked` and `shown` are the expectations of a round; the other members set up the clock, the
  // page, the window and the server before it.
  std::string what;
  std::int64_t now;
  std::optional<std::string> answer;  // what the page answers when asked
  bool asked;
  std::vector<std::string> shown;
  bool window = true;
  std::string origin = "http://127.0.0.1:4000";
};

// One shell, one fake and one poller serve all rounds, so the list, the shown ids and the last
// origin carry over from each round to the next. The order of the rounds is thus part of every
// scenario.
void RunRounds(const std::string& name, const std::vector<Round>& rounds) {
  Shell s;
  FakeAlertWindows w;
  std::int64_t now = 0;
  // The clock reads `now` by reference, so setting the variable moves time. It stands still within
  // a round, however often Cycle reads it.
  AlertPoller poller(s, w, [&now] { return now; });
  for (const Round& r : rounds) {
    SCOPED_TRACE(name + ": " + r.what);
    now = r.now;
    {
      std::lock_guard lock(s.origin_mu);
      s.server_origin = r.origin.empty() ? std::nullopt : std::optional(r.origin);
    }
    w.window = r.window ? std::optional<std::string>("main") : std::nullopt;
    // Replaces the queue, so an answer left over from a round that didn't ask can't reach a later
    // one.
    w.answers = {r.answer};
    int asked = w.asked, acks = w.acknowledged;
    w.shown.clear();
    poller.Cycle();
    EXPECT_EQ(w.asked - asked, r.asked ? 1 : 0);
    EXPECT_EQ(w.shown, r.shown);
    // Holds because notifications stay registered here, so each due alert is also tried and
    // `shown` equals what was due.
    EXPECT_EQ(w.acknowledged - acks, r.shown.empty() ? 0 : 1) << "acknowledged once per round with toasts";
  }
}

// The times sit on or beside the poller's limits. A list accepted at kT is fresh at 15,000 ms and
// old at 300,000; an alert 120,000 ms late is shown and one 180,000 late isn't; an id shown for
// time kT is still held at 59 minutes and free again at 65. A rejected answer doesn't renew the
// list's time, so the page is asked again in the next round.
TEST(Alerts, RoundsAskWhenTheListIsOldAndShowEachDueAlertOnce) {
  const std::string both = "[" + AlertJson("a", kT - 90'000) + "," + AlertJson("b", kT) + "]";
  struct Scenario {
    std::string name;
    std::vector<Round> rounds;
  } scenarios[] = {
      {"a page without the hook",
       {{"answers []", kT, "[]", true, {}},
        {"15 s later the list is fresh", kT + 15'000, "[]", false, {}},
        {"5 minutes after it is asked again", kT + 300'000, "[]", true, {}}}},
      {"no answer",
       {{"null leaves the list unfetched", kT, std::nullopt, true, {}},
        {"so the next round asks again", kT + 15'000, "[]", true, {}},
        {"and then not", kT + 30'000, "[]", false, {}}}},
      {"a rejected answer keeps the list",
       {{"accepted", kT, "[" + AlertJson("a", kT + 6 * kMinute) + "]", true, {}},
        {"five minutes on, text after the bracket", kT + 5 * kMinute, "[] x", true, {}},
        {"the old list is still used, and asked for again", kT + 6 * kMinute, std::nullopt, true, {"a"}}}},
      {"due alerts",
       {{"90 s past and now: both, in order", kT, both, true, {"a", "b"}},
        {"not again", kT + 15'000, both, false, {}},
        {"nor when the list is asked for again", kT + 300'000, both, true, {}}}},
      {"late alerts",
       {{"3 minutes past its time: never", kT, "[" + AlertJson("a", kT - 3 * kMinute) + "]", true, {}},
        {"120 s exactly is still due", kT + 300'000, "[" + AlertJson("b", kT + 300'000 - 120'000) + "]", true, {"b"}},
        {"a future alert waits", kT + 600'000, "[" + AlertJson("c", kT + 600'001) + "]", true, {}},
        {"and is due at its time", kT + 600'001, std::nullopt, false, {"c"}}}},
      {"an alert moved later keeps its id shown for an hour after its first time",
       {{"shown", kT, "[" + AlertJson("a", kT) + "]", true, {"a"}},
        {"moved 30 minutes on: not again", kT + 30 * kMinute, "[" + AlertJson("a", kT + 30 * kMinute) + "]", true, {}},
        {"still within the hour", kT + 59 * kMinute, "[" + AlertJson("a", kT + 59 * kMinute) + "]", true, {}},
        {"an hour after the first time it is forgotten and due again", kT + 65 * kMinute,
         "[" + AlertJson("a", kT + 65 * kMinute) + "]", true, {"a"}}}},
      {"a duplicated id in one list",
       {{"shows once", kT, "[" + AlertJson("a", kT) + "," + AlertJson("a", kT - 1000) + "]", true, {"a"}}}},
      {"no window on the server",
       {{"accepted", kT, "[" + AlertJson("a", kT + kMinute) + "]", true, {}},
        {"no window: nothing asked, the list dropped", kT + kMinute, "[]", false, {}, false},
        {"the window back: asked at once", kT + kMinute + 15'000, "[]", true, {}}}},
      {"another server",
       {{"accepted", kT, "[" + AlertJson("a", kT + kMinute) + "]", true, {}},
        {"the origin changes: the list goes and the new page is asked", kT + 15'000, "[]", true, {}, true,
         "http://127.0.0.1:5000"},
        {"nothing of the old list falls due", kT + kMinute, "[]", false, {}, true, "http://127.0.0.1:5000"}}},
      {"the clock set back",
       {{"accepted", kT, "[]", true, {}}, {"before the list's time: asked at once", kT - 1000, "[]", true, {}}}},
      {"times that do not fit",
       {{"far past and far future", 9'000'000'000'000'000'000,
         "[" + AlertJson("a", -9'000'000'000'000'000'000) + "," + AlertJson("b", 9'223'372'036'854'775'807) + "]", true,
         {}}}},
  };
  // The last scenario needs the 128-bit difference: 9e18 - (-9e18) is 1.8e19, beyond the 64-bit
  // maximum of about 9.2e18. A wrapped result would come out negative and pass for a future alert.
  for (const auto& sc : scenarios) RunRounds(sc.name, sc.rounds);
}

// Follows two alerts, and later a third, through one poller, looking at the shell's state between
// rounds as well as at the toasts.
TEST(Alerts, ShownAlertsKeepTheirLinksAndFailuresCountAsShown) {
  Shell s;
  FakeAlertWindows w;
  std::int64_t now = kT;
  AlertPoller poller(s, w, [&now] { return now; });
  {
    std::lock_guard lock(s.origin_mu);
    s.server_origin = "http://127.0.0.1:4000";
  }
  w.window = "main";
  w.registered = false;
  // Only "a" is due at kT, as "b" lies a minute ahead. The link of "b" isn't https, so it is gone
  // before the list is stored.
  w.answers = {"[" + AlertJson("a", kT, "https://meet.example/a") + "," + AlertJson("b", kT + kMinute, "http://plain") + "]"};
  poller.Cycle();
  EXPECT_TRUE(w.shown.empty()) << "without notifications nothing is tried";
  // The alert was due, so the page is told and the id marked, though no toast was tried.
  EXPECT_EQ(w.acknowledged, 1);
  {
    std::lock_guard lock(s.alerts_mu);
    EXPECT_TRUE(s.alerts.shown.contains("a"));
    // "b" has no entry yet: links are recorded when an alert falls due, not when the list is
    // accepted.
    EXPECT_EQ(s.alerts.links, (std::map<std::string, std::optional<std::string>, std::less<>>{{"a", "https://meet.example/a"}}));
  }
  // A failed notification is not tried again; the links of alerts no
  // longer shown go when new ones are recorded.
  w.registered = true;
  w.fail = true;
  // "b" is now 60,000 ms late and still due. The list is two minutes old, under the five-minute
  // limit, so the round works from the stored one and needs no further answer.
  now = kT + 2 * kMinute;
  poller.Cycle();
  EXPECT_EQ(w.shown, std::vector<std::string>{"b"});
  // "b" is 75,000 ms late, still inside the due window, so only its shown mark holds it back. The
  // fake's list isn't cleared, and one entry means no second attempt.
  now = kT + 2 * kMinute + 15'000;
  poller.Cycle();
  EXPECT_EQ(w.shown, std::vector<std::string>{"b"});
  {
    std::lock_guard lock(s.alerts_mu);
    // Both ids are still marked as shown, so recording "b" left the link of "a" in place.
    EXPECT_EQ(s.alerts.links.size(), 2u);
    EXPECT_EQ(s.alerts.links.at("b"), std::nullopt);
    // Stands in for the hour's wait. "a" is 135,000 ms late by now, so losing its mark doesn't
    // make it due again.
    s.alerts.shown.erase("a");
    // A new due alert is needed here, since the links are only tidied when there is one.
    s.alerts.items.push_back({"c", now, "T", "B", std::nullopt});
  }
  // The block above has ended, because Cycle takes alerts_mu itself; the lock for the last check
  // comes after the call.
  poller.Cycle();
  std::lock_guard lock(s.alerts_mu);
  EXPECT_EQ(s.alerts.links, (std::map<std::string, std::optional<std::string>, std::less<>>{{"b", std::nullopt}, {"c", std::nullopt}}));
}

// Title and body get the same characters in the first row, so the table shows that only the body
// is escaped. Control characters such as \x07 and \x1f vanish from both, while the body keeps tab,
// newline and carriage return.
TEST(Alerts, TheNotificationShowsTheTextAsWritten) {
  struct Case {
    std::string title, body, summary, markup;
  } cases[] = {
      {R"(<a> & "b" 'c')", R"(<a> & "b" 'c')", R"(<a> & "b" 'c')", "&lt;a&gt; &amp; &quot;b&quot; &apos;c&apos;"},
      {"Stand-up\x07", "line one\n\tline two\x07\x1f\r", "Stand-up", "line one\n\tline two\r"},
      {"Café ☕", "Ünïcode", "Café ☕", "Ünïcode"},
  };
  for (const auto& c : cases) {
    auto n = NoticeOfAlert({"id", 0, c.title, c.body, std::nullopt});
    EXPECT_EQ(n.summary, c.summary) << c.title;
    EXPECT_EQ(n.body, c.markup) << c.body;
  }
}

class FakeClickWindows : public AlertClickWindows {
 public:
  bool has_window = true;
  int raised = 0;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::string>> scripts;
  // Counts the call even without a window, and the unusual label "main-3" shows that the script
  // goes to the window that was raised.
  std::optional<std::string> RaiseFirstMainWindow() override {
    ++raised;
    return has_window ? std::optional<std::string>("main-3") : std::nullopt;
  }
  void OpenLink(const std::string& url) override { opened.push_back(url); }
  void RunInPage(const std::string& label, const std::string& script) override { scripts.emplace_back(label, script); }
};

// Each row gives one click: the window is raised, the link is opened, or the window is raised and
// the calendar script run.
TEST(Alerts, AClickOpensTheLinkOrTheCalendar) {
  const std::string calendar = SendMenuToPage("go-calendar");
  struct Case {
    std::string what, id;
    bool connected, window;
    int raised;
    std::vector<std::string> opened;
    bool calendar;
  } cases[] = {
      {"the shell's own id", "shell-", true, true, 1, {}, false},
      {"an id starting with shell-, even with a link", "shell-update", true, true, 1, {}, false},
      {"a link", "linked", true, true, 0, {"https://meet.example/x"}, false},
      {"a link that does not parse", "broken", true, true, 0, {}, false},
      {"no link, a server connected", "plain", true, true, 1, {}, true},
      {"no link, no server", "plain", false, true, 1, {}, false},
      {"an id never shown", "unknown", true, true, 1, {}, true},
      {"no main window", "plain", true, false, 1, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Shell s;
    // Filled in directly, without a poller. "plain" has an entry holding no link and "unknown" has
    // no entry, yet both must lead to the calendar. "shell-update" has a valid link to show that
    // its prefix wins.
    s.alerts.links = {{"shell-update", "https://meet.example/s"},
                      {"linked", "https://meet.example/x"},
                      {"broken", "https://exa mple/"},
                      {"plain", std::nullopt}};
    // Without this the shell has no server, and the window comes forward with no script run.
    if (c.connected) s.server_origin = "http://127.0.0.1:4000";
    FakeClickWindows w;
    w.has_window = c.window;
    OnAlertToastClick(s, w, c.id);
    EXPECT_EQ(w.raised, c.raised);
    EXPECT_EQ(w.opened, c.opened);
    using Scripts = std::vector<std::pair<std::string, std::string>>;
    // Compares the whole list, so a script in any row that expects none fails too.
    EXPECT_EQ(w.scripts, (c.calendar ? Scripts{{"main-3", calendar}} : Scripts{}));
  }
}

}  // namespace
}  // namespace velmo::desktop
