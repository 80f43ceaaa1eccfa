/*
 * Checks the HTTP vocabulary and the mux without a socket: requests are built from a method and a
 * target, handed straight to ServeHTTP, and the answer is read back from an in-memory writer.
 * Routing handlers write the pattern they were registered under and the path values they received,
 * so a body shows both which route won and what it captured. Helpers for headers, queries,
 * cookies, dates and content types are checked directly through their return values.
 */
#include "http/http.hpp"

#include <gtest/gtest.h>

namespace velmo::http {
namespace {

// Records an answer in memory.
class Recorder : public ResponseWriter {
 public:
  Header& header() override { return h; }
  // Keeps the first status and ignores later ones, as the ResponseWriter contract asks; the flag
  // is needed because status already reads 200 before anything is sent.
  void WriteHeader(int s) override {
    if (!wrote) status = s;
    wrote = true;
  }
  Status Write(std::string_view d) override {
    // Takes effect only when no status was sent: after WriteHeader(404) the recorded status stays
    // 404.
    WriteHeader(200);
    body += d;
    return {};
  }
  Status Flush() override { return {}; }
  Header h;
  int status = 200;
  bool wrote = false;
  std::string body;
};

// Builds just the parts of a request that routing reads; header, body and context keep their
// defaults. The target's path must have valid escapes, because the result of Unescape is
// dereferenced unchecked.
Request Make(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  // Without a "?" q is npos, and substr then takes the whole target.
  r.raw_path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  // Plus signs stay as they are, since "+" means a blank only in queries. "/a%2Fb" gives the path
  // "/a/b" while raw_path keeps the escape, so the two can differ in their number of segments.
  r.path = *Unescape(r.raw_path, false);
  return r;
}

TEST(Header, NamesIgnoreCaseAndKeepOrder) {
  Header h;
  h.Add("Set-Cookie", "a=1");
  h.Add("X-One", "1");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  h.Set("SET-cookie", "c=3");  // replaces both, at the first one's place
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0].value, "c=3");
  EXPECT_EQ(h.Fields()[1].name, "X-One");
  h.Del("x-one");
  EXPECT_FALSE(h.Has("X-One"));
}

TEST(Query, ParsesEscapesAndEncodesSorted) {
  // Covers a repeated name, both spellings of a blank ("+" and "%20") and a bad escape, which
  // costs only its own pair: "count" after it is still read.
  auto v = ParseQuery("unsorted=true&limit=1&a+b=c%20d&bad=%zz&count=true&limit=2");
  EXPECT_EQ(v.Get("limit"), "1");
  EXPECT_EQ(v.GetAll("limit"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.Get("a b"), "c d");
  EXPECT_FALSE(v.Has("bad"));
  // The blank that came in as "%20" goes out as "+", and the two limits keep their order within
  // the sorted names.
  EXPECT_EQ(v.Encode(), "a+b=c+d&count=true&limit=1&limit=2&unsorted=true");
  EXPECT_EQ(QueryEscape("a/b c&é"), "a%2Fb+c%26%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  // An escape cut short after one hex digit is as bad as one with wrong digits.
  EXPECT_FALSE(Unescape("%4", false));
}

TEST(Cookie, WritesAndReads) {
  Cookie c{.name = "session", .value = "abc", .path = "/", .max_age = 3600, .secure = true, .http_only = true,
           .same_site = SameSite::Lax};
  EXPECT_EQ(c.String(), "session=abc; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax");
  Cookie gone{.name = "csrf", .value = "", .path = "/", .max_age = -1};
  EXPECT_EQ(gone.String(), "csrf=; Path=/; Max-Age=0");
  // With max_age left at 0 no Max-Age is written, so Expires stands alone.
  Cookie dated{.name = "x", .value = "y", .expires = FromUnixMillis(0)};
  EXPECT_EQ(dated.String(), "x=y; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(Cookie{.name = "bad name"}.String(), "");

  Request r;
  // The quotes around "two" are not part of the value, and the name with a blank is skipped, which
  // leaves a, b and c from the two header fields.
  r.header.Add("Cookie", "a=1; b=\"two\"; bad name=3");
  r.header.Add("Cookie", "c=3");
  EXPECT_EQ(r.CookieValue("b"), "two");
  EXPECT_EQ(r.CookieValue("c"), "3");
  EXPECT_EQ(r.Cookies().size(), 3u);
  EXPECT_FALSE(r.CookieValue("d"));
}

TEST(Dates, FormatAndParseEveryForm) {
  Time t = FromUnixMillis(784111777000);
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // One instant in three forms: the fixed-length one that is also written, the one with a
  // two-digit year ("94" read as 1994), and the C asctime form, whose day is padded with a blank.
  for (auto s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(ParseHTTPDate(s), t) << s;
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
}

TEST(Sniff, DetectsCommonContent) {
  EXPECT_EQ(DetectContentType("  <!doctype html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("%PDF-1.7"), "application/pdf");
  EXPECT_EQ(DetectContentType("\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(DetectContentType("{\"a\":1}"), "text/plain; charset=utf-8");
  // The length is given because the text starts with a NUL; built from the pointer alone, the view
  // would be empty.
  EXPECT_EQ(DetectContentType(std::string_view("\x00\x01", 2)), "application/octet-stream");
}

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The patterns overlap on purpose and "/" catches what the others leave, so no path in these
    // tests ends in 404. Each handler copies its pattern, as the loop's string is gone when it
    // runs.
    for (std::string p : {"GET /api/v1/tasks/{id}", "GET /api/v1/tasks/today", "POST /api/v1/tasks",
                          "/api/v1/", "GET /files/{token}/{variant}", "/static/{path...}", "HEAD /h", "GET /h",
                          "/exact/{$}", "/", "DELETE /api/v1/tasks/{id}"})
      mux.Handle(p, [p](ResponseWriter& w, Request& r) {
        std::string vals;
        for (auto& [k, v] : r.path_values) vals += " " + k + "=" + v;
        (void)w.Write(p + vals);
      });
  }
  Recorder Serve(std::string method, std::string target) {
    Recorder w;
    auto r = Make(std::move(method), std::move(target));
    mux.ServeHTTP(w, r);
    return w;
  }
  Mux mux;
};

TEST_F(MuxTest, TheMostSpecificPatternWins) {
  struct Case {
    std::string method, target, want;
  };
  // "a%2Fb" stays one segment and is decoded only in the captured value. "/files/tok" is a segment
  // short for the two wildcards and falls to "/", while "{path...}" also matches an empty rest.
  Case cases[] = {
      {"GET", "/api/v1/tasks/today", "GET /api/v1/tasks/today"},
      {"GET", "/api/v1/tasks/42", "GET /api/v1/tasks/{id} id=42"},
      {"GET", "/api/v1/tasks/a%2Fb", "GET /api/v1/tasks/{id} id=a/b"},
      {"HEAD", "/api/v1/tasks/42", "GET /api/v1/tasks/{id} id=42"},
      {"DELETE", "/api/v1/tasks/42", "DELETE /api/v1/tasks/{id} id=42"},
      {"PATCH", "/api/v1/tasks/42", "/api/v1/"},  // the subtree takes other methods
      {"POST", "/api/v1/tasks", "POST /api/v1/tasks"},
      {"GET", "/api/v1/tasks", "/api/v1/"},
      {"GET", "/api/v1/tasks/42/extra", "/api/v1/"},
      {"GET", "/files/tok/thumb", "GET /files/{token}/{variant} token=tok variant=thumb"},
      {"GET", "/files/tok", "/"},
      {"GET", "/static/a/b.css", "/static/{path...} path=a/b.css"},
      {"GET", "/static/", "/static/{path...} path="},
      {"HEAD", "/h", "HEAD /h"},
      {"GET", "/h", "GET /h"},
      {"GET", "/exact/", "/exact/{$}"},
      {"GET", "/exact/more", "/"},
      {"GET", "/anything/else", "/"},
  };
  for (const auto& c : cases) {
    auto w = Serve(c.method, c.target);
    EXPECT_EQ(w.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.want) << c.method << " " << c.target;
  }
}

// The routes are kept as a tree of segments; a literal branch that matches
// the path but not the method, or fails deeper down, must give way to a
// wildcard branch, and the methods of 405 come from every branch.
TEST(Mux, PrecedenceAndMethodsHoldAcrossBranches) {
  Mux mux;
  for (std::string p : {"GET /x/{b}/c", "GET /{a}/b/d", "POST /x/y", "GET /{a}/y", "HEAD /{a}/h", "GET /x/h",
                        "GET /x/h/{rest...}", "PUT /{a}/z", "DELETE /x/z"})
    mux.Handle(p, [p](ResponseWriter& w, Request& r) {
      std::string vals;
      for (auto& [k, v] : r.path_values) vals += " " + k + "=" + v;
      (void)w.Write(p + vals);
    });
  struct Case {
    std::string method, target;
    int status;
    std::string want;  // the body, or with 405 the Allow header
  };
  // The 405 rows merge methods across branches: for "/x/y" POST comes from the literal pattern and
  // GET from "/{a}/y", which brings HEAD with it.
  Case cases[] = {
      {"GET", "/x/q/c", 200, "GET /x/{b}/c b=q"},
      {"GET", "/x/b/d", 200, "GET /{a}/b/d a=x"},  // the literal branch fails at its last segment
      {"GET", "/x/y", 200, "GET /{a}/y a=x"},      // the literal branch has only POST
      {"HEAD", "/x/y", 200, "GET /{a}/y a=x"},
      {"HEAD", "/x/h", 200, "GET /x/h"},  // the literal beats the wildcard before HEAD beats GET
      {"GET", "/x/h/more/deep", 200, "GET /x/h/{rest...} rest=more/deep"},
      {"PUT", "/x/z", 200, "PUT /{a}/z a=x"},
      {"PATCH", "/x/z", 405, "DELETE, PUT"},
      {"PATCH", "/x/y", 405, "GET, HEAD, POST"},
      {"POST", "/x/h", 405, "GET, HEAD"},
  };
  for (const auto& c : cases) {
    Recorder w;
    auto r = Make(c.method, c.target);
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(c.status == 405 ? w.h.Get("Allow") : w.body, c.want) << c.method << " " << c.target;
  }
}

TEST(Mux, NotFoundAndMethodNotAllowedAnswerInPlainText) {
  Mux mux;
  mux.Handle("GET /items/{id}", [](ResponseWriter&, Request&) {});
  mux.Handle("PUT /items/{id}", [](ResponseWriter&, Request&) {});
  Recorder nf;
  auto r1 = Make("GET", "/nothing");
  mux.ServeHTTP(nf, r1);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.h.Get("Content-Type"), "text/plain; charset=utf-8");
  Recorder na;
  auto r2 = Make("POST", "/items/1");
  mux.ServeHTTP(na, r2);
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.body, "Method Not Allowed\n");
  // HEAD was never registered; it is listed because a GET route answers it too.
  EXPECT_EQ(na.h.Get("Allow"), "GET, HEAD, PUT");
}

TEST(Mux, RedirectsUncleanPathsAndMissingSlashes) {
  Mux mux;
  mux.Handle("/api/v1/", [](ResponseWriter&, Request&) {});
  mux.Handle("/", [](ResponseWriter&, Request&) {});
  struct Case {
    std::string target, location;
  };
  // A dot segment at the end leaves a trailing slash ("/a/b/.." becomes "/a/"), ".." at the root
  // stays there, and the query is carried over. "/api/v1" is redirected although "/" would match
  // it.
  Case cases[] = {
      {"/api/v1", "/api/v1/"},
      {"/api/v1?x=1", "/api/v1/?x=1"},
      {"/a//b", "/a/b"},
      {"/a/../api/v1/x", "/api/v1/x"},
      {"/a/./b/", "/a/b/"},
      {"/a/b/..", "/a/"},
      {"/a/.", "/a/"},
      {"//", "/"},
      {"/..", "/"},
  };
  for (const auto& c : cases) {
    Recorder w;
    auto r = Make("GET", c.target);
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status, 301) << c.target;
    EXPECT_EQ(w.h.Get("Location"), c.location) << c.target;
  }
  // Dots within a segment, and a trailing slash, are clean.
  for (std::string target : {"/", "/api/v1/", "/a.b/..c/.d", "/a/b/"}) {
    Recorder w;
    auto r = Make("GET", target);
    mux.ServeHTTP(w, r);
    // The handlers write nothing, so 200 is the recorder's starting value: it shows that neither a
    // redirect nor an error was sent.
    EXPECT_EQ(w.status, 200) << target;
  }
}

TEST(Mux, RefusesBadAndDuplicatePatterns) {
  Mux mux;
  mux.Handle("GET /a/{id}", [](ResponseWriter&, Request&) {});
  auto noop = [](ResponseWriter&, Request&) {};
  // The first duplicates the registered route, since a wildcard's name does not tell patterns
  // apart. The others lack the leading slash, put a rest wildcard before the end, mix text and
  // wildcard in a segment, repeat a name, hold an empty segment, or start a name with a digit.
  for (std::string bad : {"GET /a/{x}", "no-slash", "/a/{x...}/b", "/a/b{x}", "/a/{x}/{x}", "/a//b", "/{1x}"})
    EXPECT_THROW(mux.Handle(bad, noop), std::invalid_argument) << bad;
  // Another method makes it a different route, and its wildcard may have its own name.
  EXPECT_NO_THROW(mux.Handle("POST /a/{other}", noop));
}

}  // namespace
}  // namespace velmo::http
