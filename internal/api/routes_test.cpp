/*
 * Checks the generated route table in two ways. The table-driven tests walk kOperations, read a
 * row's parameters with ParamsOf, fill in values from GoodValue and Fill, send the request through
 * the router and compare what the recording facade was called with. The hand-written cases cover
 * single conversions, messages and the order of checks. The last two tests leave the fixture: one
 * wires HandlerWithOptions to a bare mux with middlewares, the other uses Server with and without
 * a group of handlers. Recorded calls pile up in the facade, so the loops clear them between
 * requests.
 */
#include "api/routes.gen.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include <boost/json.hpp>

#include "api/recorder_test.hpp"
#include "api/routes_recorder.gen.hpp"

namespace velmo::api {
namespace {

using testing::RecordedCall;
using testing::Recorder;
using testing::RecordingServer;

constexpr std::string_view kID = "01arz3ndektsv4rrffq69g5fav";

// One parameter of a row, read back from OperationInfo::params.
struct Param {
  enum Where { Path, Query, Header } where;
  std::string name, type;
  // Set for query parameters marked with "!"; path values are required by the route itself.
  bool required = false;
};

// Splits the text at white space and reads each token by its shape. "{id:int}" is a path integer,
// "{id}" a path string, "from=date!" a required query date and "header=Idempotency-Key" a header,
// whose name stands to the right of the equals sign. The order of tokens is kept, since the tests
// compare arguments in order.
std::vector<Param> ParamsOf(const OperationInfo& op) {
  std::vector<Param> out;
  std::istringstream in{std::string(op.params)};
  for (std::string tok; in >> tok;) {
    if (tok.front() == '{') {
      tok = tok.substr(1, tok.size() - 2);
      auto colon = tok.find(':');
      out.push_back({Param::Path, tok.substr(0, colon), colon == std::string::npos ? "string" : tok.substr(colon + 1)});
      continue;
    }
    auto eq = tok.find('=');
    std::string name = tok.substr(0, eq), type = tok.substr(eq + 1);
    if (name == "header") {
      out.push_back({Param::Header, type, "string"});
      continue;
    }
    // The mark has to come off, or the type would match none of the comparisons in GoodValue.
    bool required = type.back() == '!';
    if (required) type.pop_back();
    out.push_back({Param::Query, name, type, required});
  }
  return out;
}

// A value that binds, as sent and as the operation receives it.
std::pair<std::string, std::string> GoodValue(const Param& p) {
  // The type decides before the name does, so an integer whose name ends in _id still gets a
  // number.
  if (p.type == "int") return {"12", "12"};
  // Sent with a capital to show that case does not matter; the facade records it in lower case.
  if (p.type == "bool") return {"True", "true"};
  if (p.type == "date") return {"2026-10-01", "2026-10-01"};
  // 09:30 at +02:00 is 07:30 UTC, and +120 is the offset in minutes that the recording appends.
  // The plus sign is escaped because a bare one arrives as a blank.
  if (p.type == "Time") return {"2026-10-01T09:30:00%2B02:00", "2026-10-01T07:30:00.000Z+120"};
  // The identifier check looks at the query alone, so path identifiers can take the odd value
  // below.
  if (p.name.ends_with("_id") && p.where == Param::Query) return {std::string(kID), std::string(kID)};
  if (p.where == Param::Path) return {"a%2Fb", "a/b"};  // one segment, decoded
  return {"any+text", "any text"};
}

struct RoutingAnswer {
  int status = 0;
  std::string body;
  // Filled from JSON answers; they stay empty for a 204 and for plain text.
  std::string code, message;
  std::vector<std::string> detailKeys;
};

class Routing : public ::testing::Test {
 protected:
  // Declared before api, whose handler keeps a reference to it: members are built in this order
  // and destroyed in reverse.
  RecordingServer facade;
  http::Handler api = Routes(facade);

  // Sends one request and takes the answer apart. The request is built here instead of with
  // MakeRequest because path and raw_path have to differ: raw_path keeps a%2Fb as one segment,
  // path holds it decoded.
  RoutingAnswer Serve(std::string method, std::string target, const http::Header& headers = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = target;
    auto q = target.find('?');
    r.raw_path = target.substr(0, q);
    r.path = http::Unescape(r.raw_path, false).value();
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.header = headers;
    Recorder w;
    api(w, r);
    RoutingAnswer a{w.status, w.body};
    if (w.h.Get("Content-Type").starts_with("application/json")) {
      auto v = boost::json::parse(w.body);
      // Takes JSON to mean an error: at() throws when there is no "error" member, so this fits a
      // facade that answers success without JSON.
      const auto& e = v.at("error");
      a.code = e.at("code").as_string();
      a.message = e.at("message").as_string();
      if (const auto* d = e.as_object().if_contains("details"); d && d->is_object())
        for (const auto& [k, _] : d->as_object()) a.detailKeys.emplace_back(k);
    }
    return a;
  }
};

// The path of a row with its wildcards filled.
std::string Fill(const OperationInfo& op, const std::vector<Param>& ps, const Param* bad = nullptr,
                 std::string_view badValue = {}) {
  std::string path = "/api/v1" + std::string(op.path);
  for (const auto& p : ps) {
    if (p.where != Param::Path) continue;
    std::string w = "{" + p.name + "}";
    // bad is matched by address, so it has to point into ps itself and not at a copy. find has to
    // succeed, since replace throws when given npos as its position.
    path.replace(path.find(w), w.size(), &p == bad ? std::string(badValue) : GoodValue(p).first);
  }
  return path;
}

// Pins the size and make-up of the table, so an operation added, dropped or changed by accident
// shows up as a changed number. Adding one on purpose means updating these figures.
TEST(RouteTable, HasTheOperationsOfTheAPI) {
  EXPECT_EQ(kOperations.size(), 249u);
  std::map<std::string_view, int> methods;
  std::set<std::string_view> names, groups;
  int records = 0, idempotent = 0, ranges = 0, required = 0, integers = 0, dates = 0, times = 0;
  for (const auto& op : kOperations) {
    methods[op.method]++;
    names.insert(op.operation);
    groups.insert(op.group);
    if (op.query_params + op.headers > 0) records++;
    required += op.required_params;
    for (const auto& p : ParamsOf(op)) {
      if (p.where == Param::Header) (p.name == "Idempotency-Key" ? idempotent : ranges)++;
      if (p.where == Param::Path && p.type == "int") integers++;
      if (p.type == "date") dates++;
      if (p.type == "Time") times++;
    }
  }
  // As many distinct names as rows, so no operation name is used twice.
  EXPECT_EQ(names.size(), 249u);
  EXPECT_EQ(groups.size(), 31u);
  EXPECT_EQ(methods, (std::map<std::string_view, int>{{"GET", 96}, {"POST", 63}, {"DELETE", 43}, {"PATCH", 32}, {"PUT", 15}}));
  EXPECT_EQ(records, 75);
  EXPECT_EQ(idempotent, 39);
  EXPECT_EQ(ranges, 1);
  EXPECT_EQ(required, 5);    // q of SearchUnsplash, from and to, feed_id and date
  EXPECT_EQ(integers, 12);   // tokens, authenticators, briefing points, checklist items, insights, devices
  EXPECT_EQ(dates, 4);       // from and to, date, on
  EXPECT_EQ(times, 23);      // updated_since of 22 lists, since of the deletions
}

// Every operation: reached by its method and path, every parameter bound
// and handed over in order; without its optional parameters it gets empty
// members.
TEST_F(Routing, EveryOperationBindsItsParameters) {
  for (const auto& op : kOperations) {
    SCOPED_TRACE(std::string(op.operation));
    auto ps = ParamsOf(op);
    std::string query;
    http::Header headers;
    // want holds all arguments, wantBare those of the second request, where optional query
    // parameters and headers are left out.
    std::vector<std::string> want, wantBare;
    for (const auto& p : ps) {
      auto [sent, got] = GoodValue(p);
      if (p.where == Param::Query) query += (query.empty() ? "?" : "&") + p.name + "=" + sent;
      if (p.where == Param::Header) {
        // GoodValue's text is in query encoding, which does not apply to headers.
        sent = "key-1";
        got = "key-1";
        headers.Add(p.name, sent);
      }
      want.push_back(p.name + "=" + got);
      if (p.where == Param::Path || p.required) wantBare.push_back(p.name + "=" + got);
    }
    facade.calls.clear();
    // A parameter that the table does not know has to be ignored.
    query += query.empty() ? "?unknown=x" : "&unknown=x";
    auto a = Serve(std::string(op.method), Fill(op, ps) + query, headers);
    ASSERT_EQ(a.status, 204) << a.body;
    // Has to stop the test on failure: calls[0] below would read past an empty list.
    ASSERT_EQ(facade.calls.size(), 1u);
    EXPECT_EQ(facade.calls[0].operation, op.operation);
    EXPECT_EQ(facade.calls[0].args, want);

    // Only the path and the required parameters.
    facade.calls.clear();
    std::string bare;
    for (const auto& p : ps)
      if (p.where == Param::Query && p.required) bare += (bare.empty() ? "?" : "&") + p.name + "=" + GoodValue(p).first;
    a = Serve(std::string(op.method), Fill(op, ps) + bare);
    ASSERT_EQ(a.status, 204) << a.body;
    ASSERT_EQ(facade.calls.size(), 1u);
    EXPECT_EQ(facade.calls[0].args, wantBare);
  }
}

// Every parameter of every operation, malformed: answered with the
// parameter's error and the operation not called.
TEST_F(Routing, EveryMalformedParameterIsAnswered) {
  for (const auto& op : kOperations) {
    auto ps = ParamsOf(op);
    // Taken by reference, as Fill and the comparisons below recognise the bad parameter by its
    // address in ps.
    for (const auto& bad : ps) {
      SCOPED_TRACE(std::string(op.operation) + " " + bad.name);
      // Malformed ways of sending this parameter, each with every other
      // parameter good: (query text or path segment, repeat the header).
      std::vector<std::pair<std::string, bool>> cases;
      if (bad.where == Param::Path) {
        if (bad.type != "int") continue;  // text and tips bind any segment
        // The last one is the largest signed 64-bit integer plus one.
        cases = {{"twelve", false}, {"1.5", false}, {"9223372036854775808", false}};
      } else if (bad.where == Param::Header) {
        // A header binds as plain text, so repeating it is the malformed way tried here.
        cases = {{"", true}};
      } else {
        if (bad.type == "int") cases.push_back({bad.name + "=ten", false});
        if (bad.type == "int") cases.push_back({bad.name + "=", false});
        if (bad.type == "bool") cases.push_back({bad.name + "=yes", false});
        // A well-formed date that is not a real day. An empty date is not among the cases because
        // it binds as the zero date.
        if (bad.type == "date") cases.push_back({bad.name + "=2026-02-30", false});
        if (bad.type == "Time") cases.push_back({bad.name + "=", false});
        // These three types accept repeats: dates and times take the first value, lists join them
        // all. For the others a repeat fails even when both values are good, as in
        // limit=12&limit=12.
        if (bad.type != "date" && bad.type != "Time" && bad.type != "list") {
          auto v = GoodValue(bad).first;
          cases.push_back({bad.name + "=" + v + "&" + bad.name + "=" + v, false});
        }
        // An empty text leaves the parameter out of the query.
        if (bad.required) cases.push_back({"", false});
      }
      for (const auto& [text, twice] : cases) {
        std::string query;
        http::Header headers;
        for (const auto& p : ps) {
          if (p.where == Param::Header) {
            headers.Add(p.name, "key-1");
            if (&p == &bad && twice) headers.Add(p.name, "key-2");
          }
          if (p.where != Param::Query) continue;
          std::string part = &p == &bad ? text : p.name + "=" + GoodValue(p).first;
          if (!part.empty()) query += (query.empty() ? "?" : "&") + part;
        }
        facade.calls.clear();
        // For a query or header parameter Fill ignores bad, because it looks at path parameters
        // alone.
        auto a = Serve(std::string(op.method), Fill(op, ps, &bad, text) + query, headers);
        EXPECT_TRUE(facade.calls.empty()) << text;
        // A path value that does not convert reads as a record that does not exist, so it gets the
        // plain 404.
        if (bad.where == Param::Path) {
          EXPECT_EQ(a.status, 404) << text;
          EXPECT_EQ(a.message, "Not found.");
        } else {
          EXPECT_EQ(a.status, 400) << text << " " << a.body;
          EXPECT_EQ(a.code, "invalid_parameter");
          EXPECT_EQ(a.detailKeys, std::vector<std::string>{bad.name});
        }
      }
    }
  }
}

TEST_F(Routing, ValuesBindAsTheirTypesSay) {
  struct Case {
    std::string method, target;
    http::Header headers;
    std::vector<std::string> args;  // empty: not called
    // This decides whether a call is expected, not args: 204 with empty args means an operation
    // called without arguments, as for /me.
    int status = 204;
    std::string message;
  };
  // The name goes in lower case while the recorded arguments say Idempotency-Key, which shows that
  // header lookup ignores case.
  auto key = [](std::vector<std::string> values) {
    http::Header h;
    for (auto& v : values) h.Add("idempotency-key", v);
    return h;
  };
  const std::string id(kID);
  // Binding checks that a value converts, not that it makes sense: days=500 and position=-1 reach
  // the operation, and so does count=maybe on calendar_entries. Integers run over the full signed
  // 64-bit range. When both updated_since and limit are bad, the answer names updated_since alone.
  std::vector<Case> cases = {
      {"DELETE", "/api/v1/api_tokens/12", {}, {"id=12"}},
      {"DELETE", "/api/v1/api_tokens/-12", {}, {"id=-12"}},
      {"DELETE", "/api/v1/api_tokens/+12", {}, {"id=12"}},
      {"PATCH", "/api/v1/notes/" + id + "/checklist_items/-1", {}, {"id=" + id, "position=-1"}},
      {"PUT", "/api/v1/notes/n1/insights/9223372036854775807/not_right", {}, {"id=n1", "insight_id=9223372036854775807"}},
      {"DELETE", "/api/v1/remote/devices/-9223372036854775808", {}, {"id=-9223372036854775808"}},
      {"DELETE", "/api/v1/remote/devices/x1", {}, {}, 404, "Not found."},
      {"DELETE", "/api/v1/calendar/hidden_events/a%2Fb", {}, {"key=a/b"}},
      {"PUT", "/api/v1/getting_started/hidden/nonsense", {}, {"tip=nonsense"}},
      {"PUT", "/api/v1/notes/n1/tasks/not-an-id", {}, {"id=n1", "task_id=not-an-id"}},
      // Integers: a "+" sent escaped binds, unescaped it arrives as a blank.
      {"GET", "/api/v1/tags?limit=%2B5", {}, {"limit=5"}},
      {"GET", "/api/v1/tags?limit=+5", {}, {}, 400, "limit must be a whole number from 1 to 100."},
      {"GET", "/api/v1/tags?limit=5&limit=6", {}, {}, 400, "limit must be a whole number from 1 to 100."},
      {"GET", "/api/v1/people/p1/meetings?limit=ten", {}, {}, 400, "limit must be a whole number from 1 to 20."},
      {"GET", "/api/v1/upcoming_deadlines?days=x", {}, {}, 400, "days must be a whole number from 1 to 90."},
      {"GET", "/api/v1/upcoming_deadlines?days=500", {}, {"days=500"}},
      // Times: a blank for the offset's "+", the first of several values.
      {"GET", "/api/v1/tasks?updated_since=2024-05-01T10:00:00%2002:00", {}, {"updated_since=2024-05-01T08:00:00.000Z+120"}},
      {"GET", "/api/v1/tasks?updated_since=2024-05-01T10:00:00Z&updated_since=junk", {}, {"updated_since=2024-05-01T10:00:00.000Z+0"}},
      {"GET", "/api/v1/deletions?since=", {}, {}, 400,
       "since must be an ISO 8601 time with a UTC offset, e.g. 2026-10-01T09:30:00Z."},
      {"GET", "/api/v1/tasks?updated_since=x&limit=x", {}, {}, 400,
       "updated_since must be an ISO 8601 time with a UTC offset, e.g. 2026-10-01T09:30:00Z."},
      // Dates: required, the zero date for an empty value, real days only.
      {"GET", "/api/v1/calendar?to=2026-01-01", {}, {}, 400, "from must be a date (YYYY-MM-DD)."},
      {"GET", "/api/v1/calendar?from=&to=2026-01-31", {}, {"from=0001-01-01", "to=2026-01-31"}},
      {"GET", "/api/v1/calendar?from=2026-1-01&to=2026-01-31", {}, {}, 400, "from must be a date (YYYY-MM-DD)."},
      {"GET", "/api/v1/search?on=2026-02-30", {}, {}, 400, "on is invalid."},
      {"GET", "/api/v1/search?on=2026-02-03T10:00:00Z", {}, {}, 400, "on is invalid."},
      {"GET", "/api/v1/search?types=a,b&on=2026-02-03&on=x", {}, {"types=a,b", "on=2026-02-03"}},
      {"GET", "/api/v1/search", {}, {}},
      {"DELETE", "/api/v1/calendar/ignored_events/k?date=2026-01-01", {}, {}, 400, "feed_id must be an id."},
      {"DELETE", "/api/v1/calendar/ignored_events/k?feed_id=" + id, {}, {}, 400, "date is invalid."},
      // Booleans and enumerations.
      {"GET", "/api/v1/notes?pinned=1", {}, {"pinned=true"}},
      {"GET", "/api/v1/notes?pinned=yes", {}, {}, 400, "pinned must be true or false."},
      {"GET", "/api/v1/documents/d1/email_body?images=FALSE", {}, {"id=d1", "images=false"}},
      {"GET", "/api/v1/calendar_entries?count=maybe", {}, {"count=maybe"}},
      // Lists: every value, in order, joined by commas; empty ones kept.
      {"GET", "/api/v1/calendar_entries?event_types=none&event_types=meeting,task&event_types=", {},
       {"event_types=none,meeting,task,"}},
      {"GET", "/api/v1/calendar_entries?event_types=a%26b", {}, {"event_types=a&b"}},
      {"GET", "/api/v1/calendar_entries?count=true&count=true", {}, {}, 400, "count must be true or false."},
      {"GET", "/api/v1/unsplash/photos", {}, {}, 400, "q is invalid."},
      {"GET", "/api/v1/unsplash/photos?q=", {}, {"q="}},
      // Identifier filters run before binding; repeated ones fail binding.
      {"GET", "/api/v1/documents?folder_id=", {}, {}, 400, "folder_id must be an id."},
      {"GET", "/api/v1/documents?folder_id=" + id + "&folder_id=" + id, {}, {}, 400, "folder_id must be an id."},
      {"GET", "/api/v1/person_links?person_id=x", {}, {}, 400, "person_id must be a person id."},
      // Headers: any case, empty, repeated.
      {"POST", "/api/v1/tasks", key({"k"}), {"Idempotency-Key=k"}},
      {"POST", "/api/v1/tasks", key({""}), {"Idempotency-Key="}},
      {"POST", "/api/v1/tasks", key({"a", "b"}), {}, 400, "Idempotency-Key is invalid."},
      {"PUT", "/api/v1/notes/n1/event", key({"a", "b"}), {}, 400, "Idempotency-Key is invalid."},
      {"POST", "/api/v1/uploads?filename=a&filename=b", key({"a", "b"}), {}, 400, "filename is invalid."},
      // The path fails first.
      {"DELETE", "/api/v1/briefings/b1/points/x?limit=x", {}, {}, 404, "Not found."},
      // Routing: HEAD as GET, literal routes by method, no trailing slash.
      {"HEAD", "/api/v1/me", {}, {}},
      {"DELETE", "/api/v1/me", {}, {}, 404, "No such endpoint."},
      {"GET", "/api/v1/tasks/", {}, {}, 404, "No such endpoint."},
      {"GET", "/api/v1/calendar_feeds/sync", {}, {"id=sync"}},
      {"GET", "/api/v1/ai_providers/test", {}, {"id=test"}},
      {"POST", "/api/v1/calendar_feeds/abc", {}, {}, 404, "No such endpoint."},
      {"GET", "/api/v1/nothing/here", {}, {}, 404, "No such endpoint."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    facade.calls.clear();
    auto a = Serve(c.method, c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.message, c.message);
    if (c.status == 204) {
      ASSERT_EQ(facade.calls.size(), 1u);
      EXPECT_EQ(facade.calls[0].args, c.args);
    } else {
      EXPECT_TRUE(facade.calls.empty());
    }
  }
}

TEST(RouteTableOptions, MiddlewaresRunLastFirstAndTheDefaultErrorHandlerAnswersText) {
  RecordingServer facade;
  std::vector<std::string> seen;
  // Takes a name and yields a middleware that notes it before calling the next handler. The name
  // is copied into both lambdas; seen is referenced and has to outlive h.
  auto mw = [&seen](std::string name) -> MiddlewareFunc {
    return [&seen, name](http::Handler next) -> http::Handler {
      return [&seen, name, next](http::ResponseWriter& w, http::Request& r) {
        seen.push_back(name);
        next(w, r);
      };
    };
  };
  // Used through a raw pointer in o, so it has to stay in scope for as long as h is called.
  http::Mux mux;
  // ErrorHandlerFunc is left empty here, which selects the default plain-text answer checked
  // below.
  RouterOptions o;
  o.BaseRouter = &mux;
  o.BaseURL = "/api/v1";
  // A wraps the operation first and B goes around the result, so B runs first.
  auto h = HandlerWithOptions(facade, o, {mw("A"), mw("B")});

  auto serve = [&](std::string target) {
    auto r = testing::MakeRequest("GET", target);
    Recorder w;
    h(w, r);
    return w;
  };
  auto w = serve("/api/v1/tasks/t1/history?limit=3");
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(seen, (std::vector<std::string>{"B", "A"}));
  ASSERT_EQ(facade.calls.size(), 1u);
  EXPECT_EQ(facade.calls[0].args, (std::vector<std::string>{"id=t1", "limit=3"}));

  seen.clear();
  w = serve("/api/v1/calendar?to=2026-01-01");
  EXPECT_TRUE(seen.empty());  // middlewares see only requests that bound
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
  // The text that RequiredParam builds, with a newline added.
  EXPECT_EQ(w.body, "Query argument from is required, but not found\n");
}

// Groups that the composition root leaves alone answer 501.
TEST(Facade, UnbuiltGroupsAnswerNotImplemented) {
  // No group is set, so the tasks operations have no handlers to call.
  Server server;
  auto api = Routes(server);
  auto r = testing::MakeRequest("GET", "/api/v1/tasks?limit=5");
  Recorder w;
  api(w, r);
  EXPECT_EQ(w.status, 501);
  auto v = boost::json::parse(w.body);
  EXPECT_EQ(v.at("error").at("code").as_string(), "not_implemented");

  struct Tasks : TasksHandlers {
    std::string got;
    void GetTask(http::ResponseWriter& w, http::Request&, std::string id) override {
      got = id;
      w.WriteHeader(200);
    }
  } tasks;
  // Set after Routes has built api, which still picks it up: the handler refers to server and
  // reads the group when a request comes.
  server.tasks = &tasks;
  auto r2 = testing::MakeRequest("GET", "/api/v1/tasks/t9");
  Recorder w2;
  api(w2, r2);
  EXPECT_EQ(w2.status, 200);
  EXPECT_EQ(tasks.got, "t9");
}

}  // namespace
}  // namespace velmo::api
