/*
 * Checks the help site from the outside, by sending requests through the routes it registers and
 * looking at the recorded status, headers and body. Most cases read a small site from the test
 * data on disk; one uses a tree compiled into the test, since tags are given only to carried
 * pages. The remaining cases cover a process without free descriptors and a folder without pages.
 * Serve builds a new mux and recorder for each request, so only the Help object is shared between
 * requests.
 */
#include "help/help.hpp"

#include <gtest/gtest.h>

#include "base/embed.hpp"
#include "testutil/testutil.hpp"

VELMO_EMBEDDED_TREE(help_test_site)

namespace velmo::help {

struct HelpTestAccess {
  // Fills the private fields by hand because New, given an empty path, takes the release tree and
  // not this one.
  static Help Carried() {
    Help h;
    h.site_ = http::EmbedFS(embed::help_test_site());
    h.embedded_ = true;
    return h;
  }
  static bool validName(std::string_view name) { return Help::validName(name); }
};

namespace {

class Recorder : public http::ResponseWriter {
 public:
  // After the status is written, callers get a second set of headers that Serve leaves out of its
  // Answer. A header set too late therefore shows up as missing in a test.
  http::Header& header() override { return wrote_ ? late_ : header_; }
  void WriteHeader(int status) override {
    // The first status stands; the implicit 200 from Write changes nothing when a handler has
    // already chosen 404.
    if (wrote_) return;
    wrote_ = true;
    status_ = status;
  }
  Status Write(std::string_view data) override {
    WriteHeader(200);
    body_ += data;
    return {};
  }
  Status Flush() override { return {}; }

  int status_ = 200;
  http::Header header_, late_;
  bool wrote_ = false;
  std::string body_;
};

struct Answer {
  int status;
  http::Header header;
  std::string body;
};

// A request through the routes that Register adds.
Answer Serve(Help& h, std::string target, std::string method = "GET", std::vector<http::Field> headers = {}) {
  http::Mux mux;
  h.Register(mux);
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  // Splits "/help?q=x" into the path "/help" and the query "q=x". Without a "?" the position is
  // npos and the whole target is the path.
  auto q = target.find('?');
  // Nothing is unescaped, so both paths are equal and a target with percent escapes would reach
  // the handler undecoded.
  r.path = r.raw_path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  for (auto& f : headers) r.header.Add(f.name, f.value);
  Recorder rec;
  mux.ServeHTTP(rec, r);
  return {rec.status_, rec.header_, rec.body_};
}

// New climbs two levels from here, so the pages are read from testdata/root/tmp/help/site.
std::string SiteDir() { return (testutil::SourceDir() / "internal/help/testdata/root/web/dist").string(); }

TEST(Help, AddressesMapOntoFiles) {
  Help h = Help::New(SiteDir());
  ASSERT_TRUE(h.Built());
  struct Case {
    const char* target;
    int status;
    const char* body;      // a part of the body
    const char* location;  // for redirects
  } cases[] = {
      {"/help", 301, nullptr, "/help/"},
      {"/help?q=x", 301, nullptr, "/help/?q=x"},
      {"/help/", 200, "Help home", nullptr},
      {"/help/guides/", 200, "<h1>Guides</h1>", nullptr},
      {"/help/guides", 301, nullptr, "/help/guides/"},
      {"/help/guides?x=1", 301, nullptr, "/help/guides/?x=1"},
      {"/help/tasks", 200, "<h1>Tasks</h1>", nullptr},
      {"/help/tasks.html", 200, "<h1>Tasks</h1>", nullptr},
      {"/help/guides/start", 200, "Getting started", nullptr},
      {"/help/search.json", 200, "pages", nullptr},
      {"/help/logo.png", 404, "No such help page", nullptr},
      {"/help/tasks.txt", 404, "No such help page", nullptr},  // a dotted name gets no ".html"
      {"/help/nothing/", 404, "No such help page", nullptr},
      {"/help/.secret", 404, "No such help page", nullptr},
      {"/help/guides/.secret", 404, "No such help page", nullptr},
      {"/help/a\\b", 404, "No such help page", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = Serve(h, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header.Get("X-Robots-Tag"), "noindex, nofollow");
    if (c.body) {
      EXPECT_NE(a.body.find(c.body), std::string::npos) << a.body;
    }
    if (c.location) {
      EXPECT_EQ(a.header.Get("Location"), c.location);
    }
    // Redirects are left out because Cache-Control is set only where a page is served.
    if (c.status != 301) {
      EXPECT_EQ(a.header.Get("Cache-Control"), "no-cache");
    }
    if (c.status == 404) {
      EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
    }
  }
  Answer page = Serve(h, "/help/tasks");
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(page.header.Has("ETag"));  // files on disk keep their times instead
  EXPECT_TRUE(page.header.Has("Last-Modified"));

  // The site's 404 page exists, so an empty body shows that serveStatus left it out for HEAD.
  Answer head = Serve(h, "/help/logo.png", "HEAD");
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.body, "");
}

TEST(Help, ValidName) {
  for (const char* ok : {"", "index.html", "guides/", "guides/start", "a/b/c.html", "a..b"})
    EXPECT_TRUE(HelpTestAccess::validName(ok)) << ok;
  // Strings rather than char pointers, because of the name with a NUL inside: as a pointer it
  // would end after "a", which is a valid name.
  for (std::string bad : std::vector<std::string>{"/", "//", "guides//", "a//b", "./a", "a/./b", "a/../b", "..", ".secret", "a/.git/x",
                          "a\\b", std::string("a\0b", 3), "/a", "a/b//"})
    EXPECT_FALSE(HelpTestAccess::validName(bad)) << bad;
}

// Follows a tag through a round trip: the first answer hands it out, and sending it back in
// If-None-Match gives 304. The robots header must be on the 304 too, which holds because ServeHTTP
// sets it before anything else.
TEST(Help, CarriedCopyTagsPages) {
  Help h = HelpTestAccess::Carried();
  Answer a = Serve(h, "/help/guides/start");
  ASSERT_EQ(a.status, 200);
  std::string tag = a.header.Get("ETag");
  ASSERT_EQ(tag.size(), 26u);
  EXPECT_FALSE(a.header.Has("Last-Modified"));
  Answer again = Serve(h, "/help/guides/start", "GET", {{"If-None-Match", tag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.header.Get("X-Robots-Tag"), "noindex, nofollow");
  EXPECT_EQ(Serve(h, "/help/missing").status, 404);
}

// Pages that can't be opened for want of descriptors are there all the
// same: answered 503, neither missing nor a placeholder.
TEST(Help, PagesThatCantBeOpenedNowAreUnavailable) {
  Help h = Help::New(SiteDir());
  {
    // Lives only to the end of this block, so the request after it runs with descriptors to be had
    // again.
    testutil::NoDescriptors none;
    // Opening the index fails for want of descriptors, which Built counts as a site that is there.
    // Otherwise "/help/" would show the placeholder.
    EXPECT_TRUE(h.Built());
    for (const char* target : {"/help/", "/help/tasks", "/help/guides"}) {
      SCOPED_TRACE(target);
      Answer a = Serve(h, target);
      EXPECT_EQ(a.status, 503);
      EXPECT_EQ(a.header.Get("Retry-After"), "10");
    }
  }
  // The same Help serves the page again, so the earlier failure wasn't remembered.
  EXPECT_EQ(Serve(h, "/help/tasks").status, 200);
}

TEST(Help, PlaceholderWithoutPages) {
  auto empty = testutil::TempDir();
  // Neither this folder nor the site folder worked out from it exists; New accepts that, and the
  // lack shows only when a file is opened.
  Help h = Help::New((empty.path() / "web/dist").string(), {.OnlineHelp = "https://help.example/", .Contact = "help@example.org"});
  EXPECT_FALSE(h.Built());
  Answer a = Serve(h, "/help/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(a.header.Get("X-Robots-Tag"), "noindex, nofollow");
  EXPECT_NE(a.body.find("<title>Velmo Help</title>"), std::string::npos);
  EXPECT_NE(a.body.find("<h1>Velmo Help</h1>"), std::string::npos);
  EXPECT_NE(a.body.find("This copy of Velmo was built without its help pages."), std::string::npos);
  EXPECT_NE(a.body.find(R"(href="https://help.example/")"), std::string::npos);
  EXPECT_NE(a.body.find(R"(href="mailto:help@example.org")"), std::string::npos);
  EXPECT_EQ(a.body.find("src="), std::string::npos);  // self-contained

  // Only the root gets the placeholder. With no site there is no 404 page of its own either, so
  // the plain text answer is expected.
  Answer other = Serve(h, "/help/tasks");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");
  EXPECT_EQ(other.header.Get("X-Robots-Tag"), "noindex, nofollow");

  // The copy carried by this build has no pages either.
  EXPECT_FALSE(Help::New("").Built());
  EXPECT_EQ(Serve(h, "/help/").status, 200);
}

}  // namespace
}  // namespace velmo::help
