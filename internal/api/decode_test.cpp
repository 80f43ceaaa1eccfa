/*
 * Checks body decoding, the size limits, the content-type rule, upload paths and identifiers,
 * mostly with tables of cases. Requests come from MakeRequest; a failure is passed through Fail
 * into a Recorder, so that the tests pin the exact status and JSON a client gets and not just the
 * error value. Expected bodies are compared as whole strings, so a change of wording or member
 * order in an answer breaks them. In the tables a status of 0 stands for success.
 */
#include "api/decode.hpp"

#include <gtest/gtest.h>

#include "api/recorder_test.hpp"
#include "valid/valid.hpp"

namespace velmo::api {
namespace {

using testing::MakeRequest;
using testing::Recorder;
using testing::StringBody;

// An element type, so that a failure can lie at a nested path such as items[1].name.
struct TaskItem {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(TaskItem, (), (name))

struct TaskInput {
  std::string title;
  Opt<std::int64_t> position;
  std::vector<TaskItem> items;
  // Raw, so that a null sent by the client can be told from an absent member.
  Opt<RawJSON> project_id;
};
BOOST_DESCRIBE_STRUCT(TaskInput, (), (title, position, items, project_id))

// What Fail answers for the error of Decode.
struct FailAnswer {
  int status;
  std::string body;
};
// Runs Decode with the key "task" and, on failure, renders the error as a handler would. On
// success nothing is written and the status is 0.
FailAnswer DecodeAnswer(http::Request& r, TaskInput& in) {
  auto st = Decode(r, "task", in);
  if (st) return {0, ""};
  Recorder w;
  Fail(w, r, st.error());
  return {w.status, w.body};
}

// Covers wrapped and bare bodies, then the three kinds of refusal: broken JSON, a wrong type or
// nothing to read (400), and null characters (422). A type error names only the top-level field,
// "items", while a null character is reported at its full path, "items[1].name". The "Title" case
// shows that names match without regard to case and that unknown members are ignored.
TEST(Decode, BodiesAndTheirAnswers) {
  struct Case {
    std::string body;
    int status;  // 0: decoded
    std::string answer;
    // The title expected in the record; looked at only when the status is 0.
    std::string title;
  } cases[] = {
      {R"({"task": {"title": "a", "position": 2}})", 0, "", "a"},
      {R"({"title": "a", "position": 2})", 0, "", "a"},
      {R"({"Title": "a", "other": [1]})", 0, "", "a"},
      {R"({"task": "x", "title": "bare"})", 0, "", "bare"},
      {R"({"task": {}, "title": "t"})", 400,
       R"({"error":{"code":"invalid_parameter","message":"task is missing or invalid.","details":{"task":["is missing or invalid"]}}})", ""},
      {"{}", 400,
       R"({"error":{"code":"invalid_parameter","message":"task is missing or invalid.","details":{"task":["is missing or invalid"]}}})", ""},
      {"null", 400,
       R"({"error":{"code":"invalid_parameter","message":"task is missing or invalid.","details":{"task":["is missing or invalid"]}}})", ""},
      {"   ", 400, R"({"error":{"code":"invalid_json","message":"The request body isn't valid JSON."}})", ""},
      {"[1]", 400, R"({"error":{"code":"invalid_json","message":"The request body isn't valid JSON."}})", ""},
      {R"({"title": "a",})", 400, R"({"error":{"code":"invalid_json","message":"The request body isn't valid JSON."}})", ""},
      {R"({"position": "3"})", 400,
       R"({"error":{"code":"invalid_parameter","message":"position is invalid.","details":{"position":["is invalid"]}}})", ""},
      {R"({"items": [{"name": "a"}, {"name": 5}]})", 400,
       R"({"error":{"code":"invalid_parameter","message":"items is invalid.","details":{"items":["is invalid"]}}})", ""},
      {R"({"title": "a\u0000b"})", 422,
       R"({"error":{"code":"validation_failed","message":"Title can't contain a null character.","details":{"title":["can't contain a null character"]}}})", ""},
      {R"({"items": [{"name": "ok"}, {"name": "\u0000"}]})", 422,
       R"({"error":{"code":"validation_failed","message":"Items[1].name can't contain a null character.","details":{"items[1].name":["can't contain a null character"]}}})", ""},
      {R"({"ti\u0000tle": "a"})", 422,
       R"({"error":{"code":"validation_failed","message":"Can't contain a null character.","details":{"base":["can't contain a null character"]}}})", ""},
      {R"({"title": "a\\u0000b"})", 0, "", "a\\u0000b"},  // an escaped backslash, no NUL
  };
  for (const auto& c : cases) {
    auto r = MakeRequest("POST", "/api/v1/tasks", c.body);
    TaskInput in;
    auto a = DecodeAnswer(r, in);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (!c.answer.empty()) {
      // The answer ends in a newline, which the table leaves out.
      EXPECT_EQ(a.body, c.answer + "\n") << c.body;
    }
    if (c.status == 0) {
      EXPECT_EQ(in.title, c.title) << c.body;
    }
  }
}

// No body reads as empty text, which is neither an object nor null, so it is refused and not taken
// as an empty record.
TEST(Decode, EmptyBodyIsInvalidJSON) {
  auto r = MakeRequest("POST", "/api/v1/tasks");
  TaskInput in;
  EXPECT_EQ(DecodeAnswer(r, in).status, 400);
}

// Three reads in a row see the same bytes, because ReadBody leaves a fresh body at offset 0 each
// time. The last goes through the request itself, as a handler reading the raw body would.
TEST(Decode, BodyReadsAgain) {
  auto r = MakeRequest("POST", "/api/v1/tasks", R"({"title": "x"})");
  EXPECT_EQ(*Body(r), R"({"title": "x"})");
  TaskInput in;
  ASSERT_TRUE(Decode(r, "task", in));
  EXPECT_EQ(in.title, "x");
  char buf[64];
  auto n = r.Read(std::span<char>(buf, sizeof buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), R"({"title": "x"})");
}

// Tries each limit at its exact size, which passes, and one byte over, which fails. A document of
// kBodyLimit + 1 bytes shows that upload paths get the larger limit. The avatar path's "01h" is no
// valid identifier: only the shape of the path counts.
TEST(Decode, Limits) {
  struct Case {
    std::string path;
    std::size_t size;
    bool ok;
  } cases[] = {
      {"/api/v1/tasks", kBodyLimit, true},
      {"/api/v1/tasks", kBodyLimit + 1, false},
      {"/api/v1/documents", kBodyLimit + 1, true},
      {"/api/v1/documents", kUploadBodyLimit, true},
      {"/api/v1/documents", kUploadBodyLimit + 1, false},
      {"/api/v1/people/01h/avatar", kUploadBodyLimit, true},
  };
  for (const auto& c : cases) {
    auto r = MakeRequest("POST", c.path, std::string(c.size, ' '));
    // Must come before Body, which replaces the StringBody with its own buffered one and would
    // make this cast wrong.
    static_cast<StringBody&>(*r.body).chunk = 1 << 20;
    auto b = Body(r);
    EXPECT_EQ(bool(b), c.ok) << c.path << " " << c.size;
    if (!b) {
      Recorder w;
      Fail(w, r, b.error());
      EXPECT_EQ(w.status, 413);
      EXPECT_EQ(w.body, R"({"error":{"code":"payload_too_large","message":"The request body is too large."}})" "\n");
    }
  }
}

TEST(Decode, ClientThatWentAwayGets499) {
  auto r = MakeRequest("POST", "/api/v1/tasks", R"({"title": )");
  // An error that is none of the three kinds ReadBody hands to BodyReadError, so it gets wrapped
  // in ErrClientStopped; ClientGone and the 499 below depend on that.
  static_cast<StringBody&>(*r.body).fail = velmo::Error::New("connection reset by peer");
  TaskInput in;
  auto st = Decode(r, "task", in);
  ASSERT_FALSE(st);
  EXPECT_TRUE(ClientGone(r, st.error()));
  Recorder w;
  Fail(w, r, st.error());
  EXPECT_EQ(w.status, 499);
  EXPECT_EQ(w.body, "");
}

// The type is compared without regard to case or to parameters after the semicolon. Methods other
// than POST, PUT and PATCH pass whatever they send, as do upload paths; "/projects//cover_photo"
// has an empty identifier, so it is no upload path and gets 415.
TEST(RequireJSON, ContentTypes) {
  struct Case {
    std::string method, path, body, type;
    // Sends the body without a declared length, the one case in which RequireJSON reads it to see
    // if it is blank.
    bool chunked;
    int status;  // 0: passes
  } cases[] = {
      {"POST", "/api/v1/tasks", "{}", "text/plain", false, 415},
      {"POST", "/api/v1/tasks", "{}", "", false, 415},
      {"PATCH", "/api/v1/tasks/x", "{}", "Application/JSON; charset=utf-8", false, 0},
      {"POST", "/api/v1/tasks", "{}", "application/json; charset=utf-8", false, 0},
      {"POST", "/api/v1/tasks", " \n\t", "", true, 0},  // chunked, only white space
      {"POST", "/api/v1/tasks", "{}", "", true, 415},
      {"POST", "/api/v1/tasks", "   ", "text/plain", false, 415},  // a known length is not read
      {"GET", "/api/v1/tasks", "{}", "text/plain", false, 0},
      {"POST", "/api/v1/uploads", "bytes", "image/png", false, 0},
      {"POST", "/api/v1/projects/p1/cover_photo", "bytes", "multipart/form-data", false, 0},
      {"POST", "/api/v1/projects//cover_photo", "bytes", "multipart/form-data", false, 415},
      {"DELETE", "/api/v1/tasks/x", "", "", false, 0},
  };
  for (const auto& c : cases) {
    auto r = MakeRequest(c.method, c.path, c.body, c.type, c.chunked);
    auto st = RequireJSON(r);
    if (c.status == 0) {
      EXPECT_TRUE(st) << c.method << " " << c.path << " " << c.type;
      continue;
    }
    ASSERT_FALSE(st) << c.method << " " << c.path << " " << c.type;
    Recorder w;
    Fail(w, r, st.error());
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body,
              R"({"error":{"code":"unsupported_media_type","message":"Send the request body as JSON (Content-Type: application/json)."}})"
              "\n");
  }
}

// An identifier must be exactly one non-empty segment, and the fixed paths must match to the end,
// with the /api/v1 prefix.
TEST(Decode, UploadPaths) {
  for (auto p : {"/api/v1/uploads", "/api/v1/people/x/avatar", "/api/v1/projects/x/cover_photo", "/api/v1/documents",
                 "/api/v1/email_imports"})
    EXPECT_TRUE(IsUploadPath(p)) << p;
  for (auto p : {"/api/v1/uploads/x", "/api/v1/people//avatar", "/api/v1/people/a/b/avatar", "/api/v1/documents/x",
                 "/uploads", "/api/v1/tasks"})
    EXPECT_FALSE(IsUploadPath(p)) << p;
}

// The refused cases each break one rule: a first character above 7, upper case, and the excluded
// letters i and u. Their text still comes back in `id`. Null, nothing and blank strings count as
// cleared, whereas a number is neither cleared nor ok and gives no text.
TEST(Decode, OptionalIdentifier) {
  const std::string good = "01hqz8y3kd5t6v7w8x9yzabcde";
  struct Case {
    std::string raw, id;
    bool cleared, ok;
  } cases[] = {
      {"\"" + good + "\"", good, false, true},
      {"\" " + good + " \"", good, false, true},
      {"\"8" + good.substr(1) + "\"", "8" + good.substr(1), false, false},
      {"\"01HQZ8Y3KD5T6V7W8X9YZABCDE\"", "01HQZ8Y3KD5T6V7W8X9YZABCDE", false, false},
      {"\"01hqz8y3kd5t6v7w8x9yzabcdi\"", "01hqz8y3kd5t6v7w8x9yzabcdi", false, false},
      {"\"01hqz8y3kd5t6v7w8x9yzabcdu\"", "01hqz8y3kd5t6v7w8x9yzabcdu", false, false},
      {"null", "", true, true},
      {"", "", true, true},
      {"\"\"", "", true, true},
      {"\"   \"", "", true, true},
      {"42", "", false, false},
  };
  for (const auto& c : cases) {
    auto got = ID(RawJSON(c.raw));
    EXPECT_EQ(got.id, c.id) << c.raw;
    EXPECT_EQ(got.cleared, c.cleared) << c.raw;
    EXPECT_EQ(got.ok, c.ok) << c.raw;
  }
  // An Opt of raw JSON read from a body feeds ID.
  auto r = MakeRequest("PATCH", "/api/v1/tasks/x", R"({"project_id": null})");
  TaskInput in;
  ASSERT_TRUE(Decode(r, "task", in));
  // Set and Null together mean the member was sent as null, which a handler can take as a request
  // to clear it.
  EXPECT_TRUE(in.project_id.Set && in.project_id.Null);
}

}  // namespace
}  // namespace velmo::api
