/*
 * Tests how errors become answers, along with a few neighbours: the JSON answer, context values,
 * received times and download names. The Fail tests build a request and a Recorder, call Fail,
 * then check the status, body and headers the Recorder kept. Where logging or reporting matters,
 * the request's context is first given a memory log and a failure hook, since Fail takes both from
 * there.
 */
#include "api/errors.hpp"

#include <gtest/gtest.h>

#include "api/api.hpp"
#include "api/bodyread.hpp"
#include "api/received.hpp"
#include "api/recorder_test.hpp"
#include "base/syserr.hpp"
#include "http/server.hpp"
#include "valid/valid.hpp"

namespace velmo::api {
namespace {

using testing::MakeRequest;
using testing::Recorder;

// Each case runs one kind of error through Fail and compares the whole body, including the newline
// that a successful encoding appends.
TEST(Fail, Answers) {
  valid::Errors errs;
  errs.Add("title", "can't be blank");
  Error limited{429, "rate_limited", "Slow down.", {}, {}};
  // Lower case on purpose: the end of the test checks that the name goes out as "Retry-After".
  limited.Header.Add("retry-after", "30");
  struct Case {
    std::string name;
    velmo::Error err;
    int status;
    std::string body;
  } cases[] = {
      {"api error", ParamError("limit", "must be a whole number from 1 to 100"), 400,
       R"({"error":{"code":"invalid_parameter","message":"limit must be a whole number from 1 to 100.","details":{"limit":["must be a whole number from 1 to 100"]}}})"},
      {"wrapped api error", Errorf("listing: {}", Error{404, "not_found", "Not found.", {}, {}}.ToError()), 404,
       R"({"error":{"code":"not_found","message":"Not found."}})"},
      {"validation", Errorf("saving: {}", errs.Err().error()), 422,
       R"({"error":{"code":"validation_failed","message":"Title can't be blank.","details":{"title":["can't be blank"]}}})"},
      {"details sorted", Error{400, "bad", "Bad.", {{"z", {"1"}}, {"a", {"2"}}}, {}}, 400,
       R"({"error":{"code":"bad","message":"Bad.","details":{"a":["2"],"z":["1"]}}})"},
      {"unexpected", velmo::Error::New("disk on fire"), 500,
       R"({"error":{"code":"internal_error","message":"Something went wrong."}})"},
      {"headers", limited, 429, R"({"error":{"code":"rate_limited","message":"Slow down."}})"},
  };
  for (const auto& c : cases) {
    auto r = MakeRequest("GET", "/api/v1/tasks");
    Recorder w;
    Fail(w, r, c.err);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body + "\n") << c.name;
    EXPECT_EQ(w.h.Get("Content-Type"), "application/json; charset=utf-8") << c.name;
  }
  auto r = MakeRequest("GET", "/api/v1/tasks");
  Recorder w;
  Fail(w, r, limited);
  // Two fields are the error's own Retry-After and the Content-Type added by the JSON answer.
  ASSERT_EQ(w.h.Fields().size(), 2u);
  EXPECT_EQ(w.h.Fields()[0].name, "Retry-After");
}

// An error with no API detail must reach the log and the hook with its full text, while the answer
// shows none of it.
TEST(Fail, UnexpectedFailuresAreLoggedAndReported) {
  auto out = std::make_shared<log::MemoryOutput>();
  std::vector<std::string> reported;
  auto r = MakeRequest("GET", "/api/v1/tasks");
  // The logger and the hook must be in the context before Fail runs, because it looks them up
  // there.
  r.ctx = WithLogger(r.ctx, log::Logger(out, log::Format::Json));
  r.ctx = WithFailed(r.ctx, [&](const Context&, const velmo::Error& e) { reported.push_back(e.Text()); });
  Recorder w;
  Fail(w, r, velmo::Error::New("secret detail"));
  EXPECT_EQ(w.body.find("secret"), std::string::npos);
  EXPECT_EQ(reported, std::vector<std::string>{"secret detail"});
  ASSERT_EQ(out->Lines().size(), 1u);
  EXPECT_NE(out->Lines()[0].find(R"("msg":"request failed","err":"secret detail")"), std::string::npos);

  // An API error is neither logged nor reported.
  Fail(w, r, ParamError("x", "is invalid"));
  // Still one: the second call to Fail added nothing.
  EXPECT_EQ(reported.size(), 1u);
}

// Runs each read failure through BodyReadError and then Fail, as a handler would. Only the disk
// error, which BodyReadError leaves unchanged, counts as a server failure.
TEST(Fail, FailedBodyReadsAreTheClientsFault) {
  struct Case {
    std::string name;
    velmo::Error read;  // what the body's Read failed with
    int status;
  } cases[] = {
      {"the read deadline passed", http::ErrTimeout(), 499},
      {"the body ended early", http::ErrUnexpectedEOF(), 499},
      {"the connection closed", http::ErrConnClosed(), 499},
      {"the connection was reset", SysError("read", ECONNRESET), 499},
      {"broken chunking", Errorf("{}: bad chunk", http::ErrMalformedBody()), 400},
      {"a disk error", SysError("write", EIO), 500},
      {"no room to keep it", http::ErrNoRoom(), 503},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<log::MemoryOutput>();
    int reported = 0;
    auto r = MakeRequest("POST", "/api/v1/uploads");
    r.ctx = WithLogger(r.ctx, log::Logger(out, log::Format::Json));
    r.ctx = WithFailed(r.ctx, [&](const Context&, const velmo::Error&) { ++reported; });
    Recorder w;
    // The extra "spooling" layer shows that the kind of failure is still found when a caller wraps
    // the error again.
    Fail(w, r, Errorf("spooling: {}", BodyReadError(c.read)));
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(reported, c.status == 500 ? 1 : 0) << c.name;  // only the server's own failure is reported
    if (c.status == 499) {
      ASSERT_EQ(out->Lines().size(), 1u) << c.name;
      EXPECT_NE(out->Lines()[0].find(R"("level":"INFO","msg":"request cancelled by the client")"), std::string::npos)
          << out->Lines()[0];
    }
    // 10 is the delay BodyReadError gives to Busy, unlike the 5 of ReadingBusy.
    if (c.status == 503) {
      EXPECT_EQ(w.h.Get("Retry-After"), "10");
    }
    if (c.status == 400) {
      EXPECT_EQ(w.body, R"({"error":{"code":"malformed_body","message":"The request body is malformed."}})"
                        "\n");
    }
  }
}

// Covers both ways a client counts as gone, and the cancellation that must not count.
TEST(Fail, ClientGone) {
  auto r = MakeRequest("GET", "/api/v1/tasks");
  r.ctx = WithLogger(r.ctx, log::Logger());
  EXPECT_TRUE(ClientGone(r, Errorf("{}: {}", ErrClientStopped(), velmo::Error::New("EOF"))));
  // A cancellation counts only once the request's own context has ended.
  EXPECT_FALSE(ClientGone(r, ErrCanceled()));
  Recorder live;
  Fail(live, r, ErrCanceled());
  // The context is still live, so the cancellation is treated as an unexpected error.
  EXPECT_EQ(live.status, 500);

  auto [ctx, cancel] = WithCancel(r.ctx);
  // The request must carry the new context before the cancel, since ClientGone asks r.ctx.
  r.ctx = ctx;
  cancel();
  EXPECT_TRUE(ClientGone(r, Errorf("query: {}", ErrCanceled())));
  Recorder gone;
  Fail(gone, r, ErrCanceled());
  EXPECT_EQ(gone.status, 499);
  EXPECT_EQ(gone.body, "");
  // A 499 sets no headers at all, not even a content type.
  EXPECT_TRUE(gone.h.empty());
}

// The raw text is broken JSON, so the writer fails and the requested 200 turns into 500.
TEST(JSONAnswer, UnencodableValueGivesFixed500) {
  Recorder w;
  JSON(w, 200, Single<RawJSON>{RawJSON("{not json")});
  EXPECT_EQ(w.status, 500);
  // The fixed body has no trailing newline, unlike an encoded one.
  EXPECT_EQ(w.body, R"({"error":{"code":"internal_error","message":"Something went wrong."}})");
  Recorder ok;
  JSON(ok, 201, Single<std::string>{"<b>&</b>"});
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.body, "{\"data\":\"<b>&</b>\"}\n");
}

// Unset values read as empty text, and values set in nested calls are both kept.
TEST(ContextValues, SetAndDefaults) {
  Context ctx;
  EXPECT_EQ(Origin(ctx), "");
  EXPECT_EQ(ClientIP(ctx), "");
  detail::Failed(ctx, velmo::Error::New("x"));  // no hook: nothing happens
  ctx = WithOrigin(WithClientIP(ctx, "10.0.0.1"), "https://example.org");
  EXPECT_EQ(Origin(ctx), "https://example.org");
  EXPECT_EQ(ClientIP(ctx), "10.0.0.1");
}

// No time gives no value, even when a source is named. With a time, a missing source is written as
// null.
TEST(Received, FromMillis) {
  EXPECT_FALSE(Received(std::nullopt, "mail"));
  auto r = Received(1741079107120, std::nullopt);
  ASSERT_TRUE(r);
  // The last three digits of the milliseconds, 120, become the fraction ".120".
  EXPECT_EQ(*json::Marshal(*r), R"({"at":"2025-03-04T09:05:07.120Z","source":null})");
}

TEST(Download, FilenameAndDisposition) {
  EXPECT_EQ(Filename("Q3 plan: review", ".md"), "Q3 plan- review.md");
  // The two leading spaces go, the ten characters from the asterisk to the tab become ten hyphens,
  // and the last space stays before the extension.
  EXPECT_EQ(Filename("  a/b\\c*?\"<>|%$;\t ", ".pdf"), "a-b-c" + std::string(10, '-') + " .pdf");
  // U+202E, which reverses the direction of displayed text, becomes one hyphen although it takes
  // three bytes in UTF-8.
  EXPECT_EQ(Filename("evil\u202Efdp.exe", ""), "evil-fdp.exe");
  EXPECT_EQ(Filename("bell\a", ".txt"), "bell\a.txt");
  // The plain filename has "?" for the letter outside ASCII; the filename* form carries its UTF-8
  // bytes, C3 9C, percent-encoded.
  EXPECT_EQ(ContentDisposition("attachment", "Überblick.pdf"),
            "attachment; filename=\"?berblick.pdf\"; filename*=UTF-8''%C3%9Cberblick.pdf");
  // Quotes and backslashes get a backslash in the quoted form and become %22 and %5C in the
  // encoded one.
  EXPECT_EQ(ContentDisposition("inline", "a \"b\"\\c.txt"),
            "inline; filename=\"a \\\"b\\\"\\\\c.txt\"; filename*=UTF-8''a%20%22b%22%5Cc.txt");
}

}  // namespace
}  // namespace velmo::api
