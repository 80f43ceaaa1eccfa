// Golden JSON of the wire models: member names, order, nulls and omissions.
#include <gtest/gtest.h>

#include "api/models/all.gen.hpp"

namespace velmo::api {
namespace {

// The second argument counts nanoseconds: 120000000 is written as .120, so the goldens pin the
// three millisecond digits as well.
const Time kAt = Time::FromUnix(1741079107, 120000000);  // 2025-03-04T09:05:07.120Z

// A failed marshal is reported here and yields empty text, so the caller's comparison fails too.
// EXPECT is used because ASSERT needs a function returning void.
template <class T>
std::string J(const T& v) {
  auto s = json::Marshal(v);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : "";
}

TEST(Models, SharedAndTasks) {
  Task t;
  t.created_at = kAt;
  t.updated_at = kAt;
  t.id = "01jq0000000000000000000000";
  t.title = "Plan <Q3> & more";
  t.status = TaskStatus::Open;
  t.deadline_on = Date::Parse("2025-03-10").value();
  t.document_ids = {"d1"};
  // Members come in alphabetical order, absent values as null and empty lists as []. has_documents
  // stays false although document_ids holds one entry: writing derives nothing from other members.
  EXPECT_EQ(J(t),
            R"({"archived_at":null,"assignee_id":null,"completed_at":null,"created_at":"2025-03-04T09:05:07.120Z",)"
            R"("deadline_moves":0,"deadline_on":"2025-03-10","delays":0,"delegated_at":null,"description_html":"",)"
            R"("description_text":"","document_ids":["d1"],"expired":false,"expires_on":null,"has_documents":false,)"
            R"("id":"01jq0000000000000000000000","note_ids":[],"now_since":null,"planned_start_on":null,"position":0,)"
            R"("project_id":null,"received_via_api":null,"start_on":null,"status":"open","task_list_id":null,)"
            R"("title":"Plan <Q3> & more","updated_at":"2025-03-04T09:05:07.120Z"})");

  // Once set, the null becomes an object, whose own absent source is again null.
  t.received_via_api = ReceivedViaAPI{kAt, std::nullopt};
  EXPECT_NE(J(t).find(R"("received_via_api":{"at":"2025-03-04T09:05:07.120Z","source":null})"), std::string::npos);

  TaskCounts c;
  c.task_lists = {{"l1", 2}};
  // Counts of zero are written, but the unset page is left out altogether rather than written as
  // null; the next step sets it and finds it.
  EXPECT_EQ(J(c), R"({"delegated":0,"due_soon":0,"inbox":0,"overdue":0,"task_lists":[{"id":"l1","open":2}],)"
                  R"("today":0,"today_queue":0})");
  c.page.emplace().open = 4;
  EXPECT_NE(J(c).find(R"("page":{"open":4})"), std::string::npos);

  Views v;
  v.calendar_view = CalendarView::Week;
  // "tasks" is added before "inbox" and the golden has them the other way round, so places are
  // written by sorted key. In each place the unset members are omitted, while unset texts of the
  // record itself are written as "".
  v.places["tasks"].task_order = TaskOrder::Deadline;
  v.places["inbox"].completed_open = true;
  EXPECT_EQ(J(v), R"({"calendar_view":"week","hidden_calendars":[],"people_arrange":"","people_show":"",)"
                  R"("places":{"inbox":{"completed_open":true},"tasks":{"task_order":"deadline"}},)"
                  R"("projects_order":"","wide_text":false})");

  NowResponse none;
  EXPECT_EQ(J(none), R"({"data":null})");
}

// An open next_cursor is written as null, but total_count is left out until it has a value, so a
// reader can tell "not counted" from a count of 0.
TEST(Models, EnvelopesAndMeta) {
  List<Tag> page;
  // Initialised by position: created_at, id, name, updated_at. A reordering of the members would
  // shift these values.
  page.data.push_back(Tag{kAt, "t1", "home", kAt});
  page.meta.Limit = 25;
  EXPECT_EQ(J(page), R"({"data":[{"created_at":"2025-03-04T09:05:07.120Z","id":"t1","name":"home",)"
                     R"("updated_at":"2025-03-04T09:05:07.120Z"}],"meta":{"limit":25,"next_cursor":null}})");
  page.meta.NextCursor = "abc";
  page.meta.TotalCount = 7;
  EXPECT_NE(J(page).find(R"("meta":{"limit":25,"next_cursor":"abc","total_count":7})"), std::string::npos);

  Single<std::vector<ApiToken>> empty;
  EXPECT_EQ(J(empty), R"({"data":[]})");
  // Raw JSON is compacted on writing: the spaces between tokens go, the one inside "b c" stays.
  Single<RawJSON> raw{RawJSON(R"({"a": [1, "b c"]})")};
  EXPECT_EQ(J(raw), R"({"data":{"a":[1,"b c"]}})");
}

TEST(Models, ProjectsPeopleDocuments) {
  ProjectActivity a;
  a.at = kAt;
  a.kind = ProjectActivityKind::TaskChange;
  // The positions are change, id, task_id and title, as the golden shows.
  a.task_change = ProjectTaskChange{ProjectTaskChangeChange::Added, "c1", "t1", "Write"};
  EXPECT_EQ(J(a), R"({"at":"2025-03-04T09:05:07.120Z","kind":"task_change",)"
                  R"("task_change":{"change":"added","id":"c1","task_id":"t1","title":"Write"}})");

  DocumentField f;
  f.key = "total";
  f.kind = DocumentFieldKind::Money;
  f.label = "Total";
  // The value is carried as raw JSON, so it may have a shape of its own; the amount 12.5 comes out
  // with the same digits.
  f.value = RawJSON(R"({"amount": 12.5, "currency": "EUR"})");
  EXPECT_EQ(J(f), R"({"key":"total","kind":"money","label":"Total","unit":null,)"
                  R"("value":{"amount":12.5,"currency":"EUR"}})");
  f.columns.emplace().push_back({"k", DocumentFieldColumnsKind::Text, "K", std::nullopt});
  // The first 58 characters end inside "unit":null. They show that columns, left out of the golden
  // above, now comes first, and that a column's absent unit is null.
  EXPECT_EQ(J(f).substr(0, 58), R"({"columns":[{"key":"k","kind":"text","label":"K","unit":nu)");

  Project p;
  p.members.push_back({"m1", "p1", std::nullopt});
  p.status = ProjectStatus::OnHold;
  auto pj = J(p);
  EXPECT_NE(pj.find(R"("cover":null,)"), std::string::npos);
  EXPECT_NE(pj.find(R"("members":[{"id":"m1","person_id":"p1","role":null}])"), std::string::npos);
  EXPECT_NE(pj.find(R"("status":"on_hold")"), std::string::npos);

  Document d;
  // The wire text differs from the constant's name, and its slash is written unescaped.
  d.file.content_type = DocumentFileContentType::MessageRfc822;
  EXPECT_NE(J(d).find(R"("file":{"byte_size":0,"content_type":"message/rfc822","download_url":"")"),
            std::string::npos);
}

// Takes a union of condition records through writing, reading and merging. The union keeps its
// JSON text, and the "kind" member decides which record it is read as.
TEST(Models, CalendarRuleConditionsUnion) {
  CalendarTypeRule rule;
  rule.id = "r1";
  rule.created_at = rule.updated_at = kAt;
  CalendarTypeRuleCondition text, count;
  ASSERT_TRUE(text.FromCalendarTypeRuleTextCondition({CalendarTypeRuleTextConditionKind::NameContains, "standup"}));
  ASSERT_TRUE(count.FromCalendarTypeRuleAttendeeCountCondition(
      {CalendarTypeRuleAttendeeCountConditionComparison::AtLeast, 3, CalendarTypeRuleAttendeeCountConditionKind::AttendeeCount}));
  // The list keeps this order on the wire; only the members within an object are sorted.
  rule.conditions = {text, count};
  const std::string golden =
      R"({"conditions":[{"kind":"name_contains","text":"standup"},)"
      R"({"comparison":"at_least","count":3,"kind":"attendee_count"}],"created_at":"2025-03-04T09:05:07.120Z",)"
      R"("id":"r1","position":0,"type_key":null,"updated_at":"2025-03-04T09:05:07.120Z"})";
  EXPECT_EQ(J(rule), golden);

  // Read back: the same record, and each condition by its discriminator.
  CalendarTypeRule back;
  ASSERT_TRUE(json::Unmarshal(golden, back));
  EXPECT_EQ(J(back), golden);
  // ValueByDiscriminator picks the record from "kind" and returns a variant, while the As method
  // below reads the text as the one record it names.
  auto v0 = back.conditions[0].ValueByDiscriminator();
  ASSERT_TRUE(v0);
  ASSERT_TRUE(std::holds_alternative<CalendarTypeRuleTextCondition>(*v0));
  EXPECT_EQ(std::get<CalendarTypeRuleTextCondition>(*v0).text, "standup");
  auto v1 = back.conditions[1].AsCalendarTypeRuleAttendeeCountCondition();
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->count, 3);

  CalendarTypeRuleCondition unknown;
  // An unknown kind is accepted on reading and fails only when the value is asked for, so the
  // caller has to handle the error there.
  ASSERT_TRUE(json::Unmarshal(R"({"kind":"unknown"})", unknown));
  auto bad = unknown.ValueByDiscriminator();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown discriminator value: unknown");

  // A union read from a request keeps its text exactly, extra members too.
  const std::string sent = R"({ "kind" : "calendar", "feed_id": null, "extra": [1, 2] })";
  CalendarTypeRuleCondition kept;
  ASSERT_TRUE(json::Unmarshal(sent, kept));
  EXPECT_EQ(kept.raw().text, sent);
  EXPECT_EQ(*kept.Discriminator(), "calendar");

  // Merge sets the new members over the stored ones.
  ASSERT_TRUE(kept.MergeCalendarTypeRuleStartsBetweenCondition(
      {"09:00", CalendarTypeRuleStartsBetweenConditionKind::StartsBetween, "10:00"}));
  // Unlike reading, merging rewrites the text: it becomes compact with sorted members. "kind"
  // turns from calendar to starts_between, from and to are added, and extra and feed_id survive.
  EXPECT_EQ(kept.raw().text, R"({"extra":[1,2],"feed_id":null,"from":"09:00","kind":"starts_between","to":"10:00"})");
}

TEST(Models, SearchLeadingUnionAndOptionalEvent) {
  SearchResult r;
  r.id = "n1";
  // The type is left empty here, yet the text below says "icon": the caller need not supply the
  // discriminator.
  ASSERT_TRUE(r.leading.FromSearchLeadingIcon({"file-text", {}}));
  EXPECT_EQ(r.leading.raw().text, R"({"name":"file-text","type":"icon"})");
  EXPECT_EQ(J(r), R"({"id":"n1","leading":{"name":"file-text","type":"icon"},"subtitle":null,"title":null})");
  // The name of the icon stays behind after the merge, but type is now "swatch", and that alone
  // decides the record ValueByDiscriminator returns.
  ASSERT_TRUE(r.leading.MergeSearchLeadingSwatch({std::string("#fff"), {}}));
  EXPECT_EQ(r.leading.raw().text, R"({"color":"#fff","name":"file-text","type":"swatch"})");
  auto v = r.leading.ValueByDiscriminator();
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::holds_alternative<SearchLeadingSwatch>(*v));

  // An unset event was omitted from the golden above; once set it sorts to the front of the
  // object.
  r.event.emplace().title = "Standup";
  EXPECT_NE(J(r).find(R"({"event":{"all_day":false,)"), std::string::npos);

  // A union that was never filled is written as null, and asking for its discriminator or a record
  // fails instead of giving a default one.
  SearchResult empty;
  EXPECT_NE(J(empty).find(R"("leading":null)"), std::string::npos);
  EXPECT_FALSE(empty.leading.Discriminator());
  EXPECT_FALSE(empty.leading.AsSearchLeadingIcon());
}

TEST(Models, AccountLinkWebhooksSystem) {
  WebhookPayload p;
  p.id = "w1";
  p.type = WebhookPayloadType::TaskDeadlineChanged;
  p.created_at = kAt;
  // previous carries just the member that is set; no nulls are written beside deadline_on.
  p.data.previous.emplace().deadline_on = Date::Parse("2025-01-01").value();
  EXPECT_EQ(J(p), R"({"created_at":"2025-03-04T09:05:07.120Z","data":{"previous":{"deadline_on":"2025-01-01"}},)"
                  R"("id":"w1","type":"task.deadline_changed"})");

  SendAPITokenResponse s;
  s.id = "s1";
  s.token = "secret";
  auto sj = J(s);
  // The last 27 characters are exactly the expected text, so id and token must be the final
  // members, directly before the closing brace.
  EXPECT_EQ(sj.substr(sj.size() - 27), R"("id":"s1","token":"secret"})");

  Backups b;
  EXPECT_NE(J(b).find(R"("last_failure":null,)"), std::string::npos);
  // Setting one member creates the whole object: the untouched time is written as the epoch and
  // the message as "".
  b.last_failure.emplace().kind = BackupsLastFailureKind::Restore;
  EXPECT_NE(J(b).find(R"("last_failure":{"at":"1970-01-01T00:00:00.000Z","kind":"restore","message":""})"),
            std::string::npos);
}

// Valid compares the exact text, so case matters: "done" passes and "Done" does not.
TEST(Models, Enumerations) {
  EXPECT_TRUE(ProjectStatus("done").Valid());
  EXPECT_FALSE(ProjectStatus("Done").Valid());
  // The text "null" is not taken for an absent value.
  EXPECT_FALSE(DocumentTextReadBy("null").Valid());
  EXPECT_TRUE(CalendarSyncFrequency(CalendarSyncFrequency::N15Minutes).Valid());
  EXPECT_EQ(WebhookEvent::DocumentSummarized, "document.summarized");
  // Pins the number of values, so adding or removing one has to be reflected here.
  EXPECT_EQ(ListTasksParamsOrder::kValues.size(), 8u);
  // The count parameters are enumerated texts "true" and "false", not booleans.
  EXPECT_TRUE(ListDeletionsParamsCount("true").Valid());
  EXPECT_TRUE(ListSuggestionsParamsCount("false").Valid());
  // Requests are read unchecked.
  Task t;
  ASSERT_TRUE(json::Unmarshal(R"({"status": "whatever"})", t));
  EXPECT_EQ(t.status, "whatever");
  EXPECT_FALSE(t.status.Valid());
}

// kParams lists query parameters and headers together; the header flag tells them apart. The tests
// index it by position, so its order matters as well.
TEST(Models, ParameterRecords) {
  EXPECT_EQ(ListTasksParams::kParams.size(), 15u);
  EXPECT_EQ(ListTasksParams::kParams[0].name, "status");
  EXPECT_EQ(CreateTaskParams::kParams[0].name, "Idempotency-Key");
  EXPECT_TRUE(CreateTaskParams::kParams[0].header);
  EXPECT_EQ(GetDocumentFileParams::kParams[1].name, "Range");
  GetDocumentFileParams g;
  g.range = "bytes=0-1";
  ListDeletionsParams d;
  EXPECT_FALSE(d.limit);  // absent until bound
}

TEST(Models, ReadBackRequestBodies) {
  UpdateEmailForwardingSendersJSONBody b;
  // "Addresses" fills addresses in spite of its capital, and the unknown member "other" is skipped
  // without an error.
  ASSERT_TRUE(json::Unmarshal(R"({"Addresses": ["a@b.c"], "anyone": true, "other": 1})", b));
  EXPECT_EQ(b.addresses, std::vector<std::string>{"a@b.c"});
  EXPECT_TRUE(b.anyone);
  MakeSendAPITokenJSONBody m;
  auto st = json::Unmarshal(R"({"name": 3})", m);
  ASSERT_FALSE(st);
  // The error names the member of the wrong type, so an answer can point at it.
  EXPECT_EQ(st.error().As<json::TypeError>()->path, "name");
}

}  // namespace
}  // namespace velmo::api

namespace velmo::api {
namespace {

TEST(Dates, ADayIsYYYYMMDDFromYearOne) {
  struct Case {
    const char* text;
    bool ok;
  };
  // 2028 is a leap year and 2027 is not, so February 29 passes in one and fails in the other. Year
  // 0000, a missing leading zero, a trailing space and a sign in place of a digit are refused.
  const Case cases[] = {
      {"2027-03-10", true},  {"0001-01-01", true},  {"9999-12-31", true},  {"2028-02-29", true},
      {"0000-01-01", false}, {"0000-12-31", false}, {"2027-02-29", false}, {"2027-13-01", false},
      {"2027-3-10", false},  {"2027-03-10 ", false}, {"+027-03-10", false}, {"", false},
  };
  for (const auto& c : cases) {
    auto d = Date::Parse(c.text);
    EXPECT_EQ(bool(d), c.ok) << c.text;
    // An accepted day must format back to the text it came from.
    if (d) { EXPECT_EQ(d->Format(), c.text); }
  }
}

}  // namespace
}  // namespace velmo::api
