/*
 * Runs requests through the router as Routes assembles it, with a small hand-written operation
 * table. Routes finds HandlerWithOptions by argument-dependent lookup on Facade, which is why both
 * live in the same namespace. The operations report failures to the options' error handler, so the
 * tests see identifier checks, dispatch and error texts together, with error answers compared as
 * whole JSON bodies. Whole is tested apart, straight from a parsed query.
 */
#include "api/router.hpp"

#include <gtest/gtest.h>

#include "api/models.hpp"
#include "api/recorder_test.hpp"

namespace velmo::api {
namespace {

using testing::MakeRequest;
using testing::Recorder;

// A stand-in for the operation table: a few operations that bind their
// parameters the way the generated table does and report failures to the
// error handler.
struct Facade {
  // Counts the /tasks requests that got past the parameter checks; the other operations leave it
  // alone.
  int calls = 0;
};

void HandlerWithOptions(Facade& f, const RouterOptions& o) {
  // Copied into the handlers, which run after o is gone; f is held by reference and has to outlive
  // them.
  auto eh = o.ErrorHandlerFunc;
  o.Handle("GET", "/tasks", [&f, eh](http::ResponseWriter& w, http::Request& r) {
    auto q = r.Query();
    if (q.GetAll("status").size() > 1) return eh(w, r, TooManyValuesForParam("status", int(q.GetAll("status").size())));
    if (q.Has("limit") && q.Get("limit").find_first_not_of("0123456789") != std::string::npos)
      return eh(w, r, InvalidParamFormat("limit", velmo::Error::New("not a number")));
    ++f.calls;
    JSON(w, 200, Single<std::string>{"tasks"});
  });
  o.Handle("GET", "/people/{id}/meetings", [eh](http::ResponseWriter& w, http::Request& r) {
    if (r.Query().Get("limit").find_first_not_of("0123456789") != std::string::npos)
      return eh(w, r, InvalidParamFormat("limit", velmo::Error::New("not a number")));
    JSON(w, 200, Single<std::string>{"meetings"});
  });
  o.Handle("GET", "/remote/devices/{id}", [eh](http::ResponseWriter& w, http::Request& r) {
    // The id is a path wildcard, so ParamErrorAnswer turns this into 404, where the same error for
    // limit gives 400.
    if (r.PathValue("id").find_first_not_of("0123456789") != std::string::npos)
      return eh(w, r, InvalidParamFormat("id", velmo::Error::New("not a number")));
    JSON(w, 200, Single<std::string>{"device"});
  });
  o.Handle("GET", "/calendar", [eh](http::ResponseWriter& w, http::Request& r) {
    if (!r.Query().Has("from")) return eh(w, r, RequiredParam("from"));
    // An error without a typed detail, to reach the fallback name "parameter".
    if (r.Query().Has("odd")) return eh(w, r, velmo::Error::New("something else"));
    JSON(w, 200, Single<std::string>{"calendar"});
  });
}

struct RouterAnswer {
  int status;
  std::string body;
};

RouterAnswer Serve(const http::Handler& h, std::string method, std::string target) {
  auto r = MakeRequest(std::move(method), std::move(target));
  Recorder w;
  h(w, r);
  return {w.status, w.body};
}

// Builds the whole error body with its final newline: ("limit", "is invalid") gives the message
// "limit is invalid." and the details entry "limit":["is invalid"], whose text has no full stop.
std::string ParamBody(std::string name, std::string text) {
  return R"({"error":{"code":"invalid_parameter","message":")" + name + " " + text + R"(.","details":{")" + name +
         R"(":[")" + text + "\"]}}}\n";
}

TEST(Routes, DispatchAndParameterErrors) {
  Facade f;
  auto h = Routes(f);
  const std::string id = "01arz3ndektsv4rrffq69g5fav";
  // The newline is a separate literal because \n inside the raw string would stay two characters.
  const std::string kNoEndpoint = R"({"error":{"code":"not_found","message":"No such endpoint."}})" "\n";
  const std::string kNotFound = R"({"error":{"code":"not_found","message":"Not found."}})" "\n";
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // empty: not compared
  } cases[] = {
      {"GET", "/api/v1/tasks?project_id=" + id, 200, ""},
      {"HEAD", "/api/v1/tasks", 200, ""},
      {"GET", "/api/v1/tasks?project_id=01ARZ3NDEKTSV4RRFFQ69G5FAV", 400, ParamBody("project_id", "must be an id")},
      {"GET", "/api/v1/tasks?project_id=8" + id.substr(1), 400, ParamBody("project_id", "must be an id")},
      {"GET", "/api/v1/tasks?project_id=01arz3ndektsv4rrffq69g5fau", 400, ParamBody("project_id", "must be an id")},
      {"GET", "/api/v1/tasks?project_id=", 400, ParamBody("project_id", "must be an id")},
      {"GET", "/api/v1/tasks?project_id=" + id + "&project_id=x", 400, ParamBody("project_id", "must be an id")},
      {"GET", "/api/v1/person_links?person_id=x", 400, ParamBody("person_id", "must be a person id")},
      {"GET", "/api/v1/ai_models?ai_provider_id=x", 400, ParamBody("ai_provider_id", "must be a provider id")},
      {"GET", "/api/v1/nowhere?task_id=x", 400, ParamBody("task_id", "must be an id")},
      {"GET", "/api/v1/nowhere", 404, kNoEndpoint},
      {"DELETE", "/api/v1/tasks", 404, kNoEndpoint},
      {"GET", "/api/v1/tasks?limit=abc", 400, ParamBody("limit", "must be a whole number from 1 to 100")},
      {"GET", "/api/v1/people/" + id + "/meetings?limit=abc", 400, ParamBody("limit", "must be a whole number from 1 to 20")},
      {"GET", "/api/v1/tasks?status=a&status=b", 400, ParamBody("status", "is invalid")},
      {"GET", "/api/v1/remote/devices/abc", 404, kNotFound},
      {"GET", "/api/v1/remote/devices/12", 200, ""},
      {"GET", "/api/v1/calendar", 400, ParamBody("from", "must be a date (YYYY-MM-DD)")},
      {"GET", "/api/v1/calendar?from=x&odd=1", 400, ParamBody("parameter", "is missing or invalid")},
  };
  // The rows also fix the order of checks: /nowhere?task_id=x is a 400 for the identifier, though
  // /nowhere alone is a 404. A good project_id does not excuse a bad one after it.
  for (const auto& c : cases) {
    auto a = Serve(h, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
    }
  }
  // The good project_id and the HEAD request, which the GET route serves; every other /tasks row
  // is answered before the count.
  EXPECT_EQ(f.calls, 2);
}

TEST(Whole, Values) {
  struct Case {
    std::string query;
    std::int64_t want;  // -1: refused
  } cases[] = {{"", 0},        {"days=90", 90}, {"days=007", 7}, {"days=0", -1}, {"days=91", -1},
               {"days=+5", -1}, {"days=5.0", -1}, {"days=", -1},  {"days=99999999999999999999", -1}};
  // Absence gives 0 while days=0 is refused, so a caller can tell the two apart. 007 reads as 7,
  // and the long run of nines is refused for its length, before any conversion.
  for (const auto& c : cases) {
    auto got = Whole(http::ParseQuery(c.query), "days", 90, "must be a whole number from 1 to 90");
    if (c.want < 0) {
      ASSERT_FALSE(got) << c.query;
      EXPECT_EQ(AsError(got.error())->Message, "days must be a whole number from 1 to 90.");
    } else {
      ASSERT_TRUE(got) << c.query;
      EXPECT_EQ(*got, c.want) << c.query;
    }
  }
}

}  // namespace
}  // namespace velmo::api
