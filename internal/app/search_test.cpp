/*
 * Checks the search subtitles and providers in two ways. The subtitle functions are called
 * directly with a fixed `now`, so their cases turn on the year and the zone alone. The providers
 * are asked over HTTP: a test seeds records through the API or in a write transaction, then
 * `search` flattens the reply into "title | subtitle | leading" strings by kind. Those strings are
 * sorted before comparing wherever a group may hold several hits, so ranking isn't tested.
 * Expected days there come from the system clock in UTC.
 */
#include "app/search.hpp"

#include <gtest/gtest.h>

#include <map>

#include <boost/json.hpp>
#include <date/tz.h>

#include "api/models/shared.gen.hpp"
#include "api/recorder_test.hpp"
#include "api/time.hpp"
#include "app/wholeapp_test.hpp"
#include "documents/internal.hpp"
#include "people/people.hpp"
#include "text/text.hpp"

namespace velmo::app {
namespace {

using namespace std::chrono;

TEST(SearchSubtitles, Events) {
  auto london = date::locate_zone("Europe/London");
  auto york = date::locate_zone("America/New_York");
  // Noon UTC on 10 March 2027 falls in 2027 in both zones, so just the event's own year decides
  // whether a year is shown.
  Time now = api::ParseTime("2027-03-10T12:00:00Z")->Millis();
  auto timed = [](std::string start, std::string end) {
    api::CalendarEvent e;
    e.starts_at = *api::ParseTime(start);
    e.ends_at = *api::ParseTime(end);
    return e;
  };
  auto allDay = [](std::string date) {
    api::CalendarEvent e;
    e.all_day = true;
    e.start_on = *api::Date::Parse(date);
    return e;
  };
  // The zone is applied before the day is named: 02:00Z on 2 January is 21:00 on the 1st in New
  // York (UTC-5), and 08:30Z in October is 09:30 in London's summer time. Christmas 2026 carries
  // its year because `now` is in 2027.
  struct Case {
    const date::time_zone* zone;
    api::CalendarEvent event;
    std::string want;
  } cases[] = {
      {london, timed("2027-10-04T08:30:00Z", "2027-10-04T09:15:00Z"), "Mon 4 Oct · 09:30–10:15 · Work"},
      {london, allDay("2026-12-25"), "Fri 25 Dec 2026 · All day · Work"},
      {york, timed("2027-01-02T02:00:00Z", "2027-01-02T03:00:00Z"), "Fri 1 Jan · 21:00–22:00 · Work"},
      // Only a start: not a timed event.
      {london, [] {
         api::CalendarEvent e;
         // Both fields fall on 11 March in London, so this case settles the wording "All day" and
         // not which field supplies the day.
         e.start_on = *api::Date::Parse("2027-03-11");
         e.starts_at = *api::ParseTime("2027-03-11T09:00:00Z");
         return e;
       }(),
       "Thu 11 Mar · All day · Work"},
  };
  for (const auto& c : cases) EXPECT_EQ(eventSubtitle("Work", c.zone, now, c.event), c.want);
}

TEST(SearchSubtitles, Attachments) {
  year_month_day now = 2027y / March / 10;
  // The year appears when it differs in either direction, 2026 as well as 2028. An empty detail
  // takes its separator with it, so nothing trails after the date.
  struct Case {
    std::string label;
    year_month_day at;
    std::string detail, want;
  } cases[] = {
      {"PDF", 2027y / October / 3, "Home › Insurance", "PDF · 3 Oct · Home › Insurance"},
      {"Note", 2026y / October / 3, "", "Note · 3 Oct 2026"},
      {"Email", 2028y / January / 31, "Unsorted", "Email · 31 Jan 2028 · Unsorted"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachSubtitle(c.label, c.at, now, c.detail), c.want);
}

// The providers as the composition root wires them, over real stores, asked
// through GET /api/v1/search.
class Providers : public WholeApp {
 protected:
  // A document as its text job leaves it: a name and its text, unfiled.
  void document(const std::string& id, const std::string& name, const std::string& kind, const std::string& text) {
    // Each row names the one before it, so the order is upload, document, text. The two refreshes
    // get just the transaction and the id, so they come last, once there are rows to read.
    auto st = db_->Write(Context(), [&](db::Tx& tx) -> Status {
      // Swaps the first two characters, so "01aaa…1" gets the upload "0uaaa…1": the same length,
      // and distinct for ids that differ after their prefix.
      std::string up = "0u" + id.substr(2);
      // The token is the id's last character 32 times over, so documents in one test need ids with
      // different endings to get different tokens.
      TRY(tx.Exec("INSERT INTO uploads (id, token, digest, filename, content_type, byte_size, created_at) VALUES "
                  "(?, ?, randomblob(32), 'doc.pdf', 'application/pdf', 1000, 0)",
                  up, std::string(32, id.back())));
      // The document is stamped with the transaction's time while its upload and text carry 0,
      // which is why link subtitles are expected to show today.
      TRY(tx.Exec("INSERT INTO documents (id, name, sort_key, upload_id, kind, created_at, updated_at) VALUES "
                  "(?, ?, ?, ?, ?, ?, ?)",
                  id, name, text::Fold(name), up, kind, tx.Now(), tx.Now()));
      TRY(tx.Exec("INSERT INTO document_texts (document_id, status, body, digest, created_at) VALUES "
                  "(?, 'ready', ?, zeroblob(32), 0)",
                  id, text));
      TRY(documents::refreshSearch(tx, id));
      return documents::refreshContent(tx, id);
    });
    // A fatal assertion returns from this helper alone; the calling test carries on without the
    // document.
    ASSERT_TRUE(st) << st.error().Text();
  }
  // The results of each group, by kind, written "title | subtitle | leading".
  std::map<std::string, std::vector<std::string>> search(const std::string& query) {
    // The query is appended as it stands, so callers percent-encode it themselves, as in "q=%20".
    auto w = send("GET", "/api/v1/search?" + query);
    EXPECT_EQ(w.status, 200) << query << ": " << w.body;
    std::map<std::string, std::vector<std::string>> out;
    boost::json::error_code ec;
    auto v = boost::json::parse(w.body, ec);
    if (ec) return out;
    // Null becomes the word "null", which keeps a missing title or subtitle apart from an empty
    // one.
    auto text = [](const boost::json::value& x) {
      return x.is_null() ? std::string("null") : std::string(x.as_string());
    };
    for (const auto& g : v.at("data").as_array()) {
      // Indexing makes the entry even when the group has no results, so `contains` on the returned
      // map tells a group left out of the reply from an empty one.
      auto& list = out[std::string(g.at("type").as_string())];
      for (const auto& r : g.at("results").as_array()) {
        const auto& l = r.at("leading").as_object();
        std::string lead(l.at("type").as_string());
        // The members besides the type follow in the reply's order: type "icon" with the value
        // "circle" gives "icon:circle", and a null avatar gives "avatar:null".
        for (const auto& [k, x] : l)
          if (k != "type") lead += ":" + text(x);
        list.push_back(text(r.at("title")) + " | " + text(r.at("subtitle")) + " | " + lead);
      }
    }
    return out;
  }
  // Today in UTC, the owner's zone, as "16 Dec" and as YYYY-MM-DD.
  static std::string today(bool iso) {
    auto d = std::chrono::year_month_day{floor<days>(std::chrono::system_clock::now())};
    if (iso) return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
    constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The day has no leading zero and no year, matching how subtitles word a day in the current
    // year.
    return fmt::format("{} {}", unsigned(d.day()), months[unsigned(d.month()) - 1]);
  }

};

TEST_F(Providers, PeopleProjectsTasksAndCompanies) {
  create("people", R"({"name":"Ada Byron"})");
  create("projects", R"({"name":"Garden shed"})");
  create("tasks", R"({"title":"Garden hose"})");
  std::string done = create("tasks", R"({"title":"Garden gate"})");
  auto completed = send("PATCH", "/api/v1/tasks/" + done, R"({"status":"completed"})");
  ASSERT_EQ(completed.status, 200) << completed.body;
  ASSERT_TRUE(db_->Write(Context(), [](db::Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO companies (id, name, name_key, sort_key, created_at, updated_at) VALUES "
                   "('01hzzzzzzzzzzzzzzzzzzzzzzz', 'Garden Centre Ltd', 'garden centre ltd', 'garden centre ltd', 0, 0)"));
    return {};
  }));

  // The owner's own person says so; nobody here has an avatar.
  auto people = search("q=ada&types=person")["person"];
  // The second hit is the owner, Ada Lovelace, whom this test doesn't create.
  ASSERT_EQ(people.size(), 2u);
  std::sort(people.begin(), people.end());
  EXPECT_EQ(people, (std::vector<std::string>{"Ada Byron | null | avatar:null", "Ada Lovelace | You | avatar:null"}));

  auto found = search("q=garden");
  EXPECT_EQ(found["project"], std::vector<std::string>{"Garden shed | Active | icon:folder-kanban"});
  ASSERT_EQ(found["task"].size(), 2u);
  std::sort(found["task"].begin(), found["task"].end());
  // Only the two ends are compared, leaving open whatever the subtitle adds after "Completed".
  EXPECT_TRUE(found["task"][0].starts_with("Garden gate | Completed")) << found["task"][0];
  EXPECT_TRUE(found["task"][0].ends_with(" | icon:circle-check")) << found["task"][0];
  EXPECT_EQ(found["task"][1], "Garden hose | Inbox | icon:circle");
  // Asked with `contains`, since indexing would insert the very key being checked.
  EXPECT_FALSE(found.contains("company"));

  // Companies answer only in the link scope, and only to words.
  EXPECT_EQ(search("q=garden&scope=link&types=company")["company"],
            std::vector<std::string>{"Garden Centre Ltd | Company | icon:building-2"});
  EXPECT_TRUE(search("q=%20&scope=link&types=company")["company"].empty());
  // The same words that matched above find nothing once a day is given.
  EXPECT_TRUE(search("q=garden&scope=link&types=company&on=" + today(true))["company"].empty());
}

TEST_F(Providers, NotesInTheNamesAndLinkScopes) {
  create("notes", R"({"body_html":"<p>Shopping list for Saturday</p>"})");
  create("notes", R"({"title":"Shopping trip","body_html":"<p>Bring the bags</p>"})");
  auto names = search("q=shopping&types=note")["note"];
  // Capitals sort before small letters, so the titled note comes first and the untitled one,
  // starting with "null", second.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "Shopping trip | Bring the bags | swatch:null");
  EXPECT_TRUE(names[1].starts_with("null | ")) << names[1];

  // In the link scope an untitled note shows the start of its text and no excerpt.
  auto links = search("q=shopping&scope=link&types=note")["note"];
  // The untitled note now has a title from its text, and "Shopping list" sorts before "Shopping
  // trip", so the two notes swap places compared with the names scope.
  std::sort(links.begin(), links.end());
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0], "Shopping list for Saturday | Note · " + today(false) + " | swatch:null");
  EXPECT_EQ(links[1], "Shopping trip | Note · " + today(false) + " · Bring the bags | swatch:null");
}

TEST_F(Providers, DocumentsByKindAndContent) {
  // Every upload is stored as application/pdf, so the Email label and the mail icon can only come
  // from the document's kind.
  document("01aaaaaaaaaaaaaaaaaaaaaaa1", "Boiler invoice", "email", "Annual service of the boiler");
  document("01aaaaaaaaaaaaaaaaaaaaaaa2", "Boiler manual", "pdf", "Bleed the radiators first");

  // The names scope shows file-text for every kind; the link scope the kind's own icon and label.
  auto names = search("q=boiler&types=document")["document"];
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Boiler invoice | Unsorted | icon:file-text",
                                             "Boiler manual | Unsorted | icon:file-text"}));
  auto links = search("q=boiler&scope=link&types=document")["document"];
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::string>{"Boiler invoice | Email · " + today(false) + " · Unsorted | icon:mail",
                                             "Boiler manual | PDF · " + today(false) + " · Unsorted | icon:file-text"}));

  // A content hit without an analysed type shows only its excerpt.
  auto content = search("q=radiators&scope=content")["document"];
  // "radiators" occurs in the manual's text and in neither name, so this hit comes from the
  // content alone.
  ASSERT_EQ(content.size(), 1u);
  EXPECT_TRUE(content[0].starts_with("Boiler manual | ")) << content[0];
  EXPECT_NE(content[0].find("radiators"), std::string::npos) << content[0];
  // The separator would join a type label to the excerpt; its absence shows that no label was put
  // in front.
  EXPECT_EQ(content[0].find(" · "), std::string::npos) << content[0];
}

TEST_F(Providers, ADayWithABlankQuery) {
  create("people", R"({"name":"Grace Hopper"})");
  create("projects", R"({"name":"Roof"})");
  create("notes", R"({"title":"Written today","body_html":"<p>x</p>"})");
  create("tasks", R"({"title":"Due today","deadline_on":")" + today(true) + R"("})");
  create("tasks", R"({"title":"Due some other day","deadline_on":"2030-01-01"})");
  create("task_lists", R"({"name":"Errands"})");
  create("folders", R"({"name":"Taxes"})");
  // The title is padded with spaces and expected back as "Dentist". The times are in the owner's
  // zone, UTC here, so they return unshifted.
  create("calendar_entries", R"({"calendar_entry":{"title":"  Dentist  ","date":")" + today(true) +
                                 R"(","start_time":"09:30","end_time":"10:15"}})");

  auto day = search("on=" + today(true));
  // Indexing gives an empty list for an absent group too, so this holds whether the kind is left
  // out or answers nothing.
  for (std::string kind : {"person", "project", "task_list", "folder"}) EXPECT_TRUE(day[kind].empty()) << kind;
  EXPECT_EQ(day["note"], std::vector<std::string>{"Written today | x | swatch:null"});
  ASSERT_EQ(day["task"].size(), 1u);
  EXPECT_TRUE(day["task"][0].starts_with("Due today | ")) << day["task"][0];
  ASSERT_EQ(day["event"].size(), 1u);
  auto d = std::chrono::year_month_day{floor<days>(std::chrono::system_clock::now())};
  // Starts with Sunday because `c_encoding` counts from Sunday as 0.
  constexpr std::string_view weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  EXPECT_TRUE(day["event"][0].starts_with(fmt::format("Dentist | {} {} · 09:30–10:15 · ",
                                                      weekdays[std::chrono::weekday(sys_days(d)).c_encoding()],
                                                      today(false))))
      << day["event"][0];
  // Both tasks and the note were created today, so a match on 2030-01-01 shows that tasks are
  // found by their deadline, while the note stays with the day it was written.
  auto other = search("on=2030-01-01&types=task,note");
  EXPECT_TRUE(other["note"].empty());
  ASSERT_EQ(other["task"].size(), 1u);
  EXPECT_TRUE(other["task"][0].starts_with("Due some other day | ")) << other["task"][0];
}

}  // namespace
}  // namespace velmo::app
