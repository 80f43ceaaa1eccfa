/*
 * Runs file serving and page rendering without a network: Get builds a request, Fetch passes it to
 * Web::Static with a Recorder as the response, and the tests read back status, headers and body.
 * DirWeb serves the site under testdata from disk, while WebTestAccess gives a Web over a carried
 * tree, whose files have entity tags. Further tests cover the choice of trees in New, the
 * Accept-Encoding rule, the appearance defaults, the shell page and the HTML escaping.
 */
#include "web/web.hpp"

#include <gtest/gtest.h>

#include "base/version.hpp"

#include <fstream>
#include <sstream>

#include "base/embed.hpp"
#include "testutil/testutil.hpp"
#include "web/html.hpp"

VELMO_EMBEDDED_TREE(web_test_carried)

namespace velmo::web {

// Web names this struct a friend, so it can reach the private Carried and pass it the test's own
// tree in place of the release one.
struct WebTestAccess {
  static Web Carried() { return Web::Carried(embed::web_test_carried()); }
};

namespace {

// Records one response.
class Recorder : public http::ResponseWriter {
 public:
  // Once the status is written, callers get a second header object, so headers set too late don't
  // show up in sent(), just as they wouldn't reach a client.
  http::Header& header() override { return wrote_ ? sent_copy_ : header_; }
  // Only the first status counts. Write calls this with 200, which does nothing when a status was
  // set before.
  void WriteHeader(int status) override {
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

  int status() const { return status_; }
  // Also shows headers set without any write, which lets a test see that a declined request left
  // none behind.
  const http::Header& sent() const { return header_; }
  const std::string& body() const { return body_; }

 private:
  http::Header header_, sent_copy_;
  bool wrote_ = false;
  // A response that was never written still reads 200, so a declined request has to be told by
  // Served::served.
  int status_ = 200;
  std::string body_;
};

// The path goes into all three fields undecoded, so tests pass plain paths without escapes or a
// query.
http::Request Get(std::string path, std::vector<http::Field> headers = {}, std::string method = "GET") {
  http::Request r;
  r.method = std::move(method);
  r.path = path;
  r.raw_path = path;
  r.target = path;
  for (auto& f : headers) r.header.Add(f.name, f.value);
  return r;
}

std::filesystem::path TestData() { return testutil::SourceDir() / "internal/web/testdata"; }

// A file that can't be opened gives an empty string, not an error.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// New takes builds and fonts from site/web/dist and the public tree from site/public, two levels
// up.
Web DirWeb() {
  auto w = Web::New((TestData() / "site/web/dist").string());
  EXPECT_TRUE(w.has_value()) << w.error().Text();
  return std::move(*w);
}

struct Served {
  bool served;
  int status;
  http::Header header;
  std::string body;
};

// Takes the request by value, because a temporary from Get can't bind to the non-const reference
// Static wants. The result holds copies, so it outlives the recorder.
Served Fetch(Web& web, http::Request r) {
  Recorder rec;
  bool ok = web.Static(rec, r);
  return {ok, rec.status(), rec.sent(), rec.body()};
}

TEST(Static, GzipSiblingServedUnlessRangeOrRefused) {
  Web web = DirWeb();
  const std::string plain = ReadFile(TestData() / "site/web/dist/builds/frontend.js");
  const std::string gz = ReadFile(TestData() / "site/web/dist/builds/frontend.js.gz");

  // The search has to go past "br" to find gzip, and the body must be the sibling's bytes
  // unchanged, still typed as JavaScript.
  auto s = Fetch(web, Get("/assets/frontend.js", {{"Accept-Encoding", "br, gzip"}}));
  ASSERT_TRUE(s.served);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, gz);
  EXPECT_EQ(s.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(s.header.Get("Vary"), "Accept-Encoding");
  EXPECT_TRUE(s.header.Get("Content-Type").starts_with("text/javascript")) << s.header.Get("Content-Type");

  // The sibling exists in each case, yet the plain bytes must come back. Both ends of "bytes=0-6"
  // are included, which makes 7 bytes and status 206. Vary is expected even so, since another
  // client would get a different body.
  struct Case {
    const char* name;
    std::vector<http::Field> headers;
    int status;
    std::string body;
  } cases[] = {
      {"range", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-6"}}, 206, plain.substr(0, 7)},
      {"gzip refused", {{"Accept-Encoding", "gzip;q=0"}}, 200, plain},
      {"no header", {}, 200, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Fetch(web, Get("/assets/frontend.js", c.headers));
    ASSERT_TRUE(p.served);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.body, c.body);
    EXPECT_FALSE(p.header.Has("Content-Encoding"));
    EXPECT_EQ(p.header.Get("Vary"), "Accept-Encoding");
    EXPECT_TRUE(p.header.Get("Content-Type").starts_with("text/javascript"));
  }

  // Without a sibling there is nothing to vary on.
  auto css = Fetch(web, Get("/assets/application.css", {{"Accept-Encoding", "gzip"}}));
  ASSERT_TRUE(css.served);
  EXPECT_FALSE(css.header.Has("Vary"));
  EXPECT_TRUE(css.header.Get("Content-Type").starts_with("text/css"));
}

// A file that can't be opened for want of descriptors is there all the
// same: it is answered 503 with a time to try again, not as missing, and
// once descriptors are back it is served.
TEST(Static, AFileThatCantBeOpenedNowIsUnavailable) {
  Web web = DirWeb();
  {
    // Lasts until the end of the block, so the checks after it run with descriptors available
    // again.
    testutil::NoDescriptors none;
    auto s = Fetch(web, Get("/assets/frontend.js"));
    EXPECT_TRUE(s.served);
    EXPECT_EQ(s.status, 503);
    EXPECT_EQ(s.header.Get("Retry-After"), "10");
    // The 503 is sent before serveFile sets Cache-Control, so the file's caching rule doesn't
    // apply to the error.
    EXPECT_FALSE(s.header.Has("Cache-Control"));
  }
  EXPECT_FALSE(web.Missing());
  EXPECT_EQ(Fetch(web, Get("/assets/frontend.js")).status, 200);
}

TEST(Static, ServesOnlyTopLevelVisibleNames) {
  Web web = DirWeb();
  // Most of these are refused for their name alone (a slash, a leading dot, nothing after the
  // prefix); missing.js and missing.png are valid names that no tree has.
  for (const char* path : {"/assets/sub/file.js", "/.hidden", "/assets/.hidden", "/assets/", "/", "/assets/../public",
                           "/..", "/assets/missing.js", "/missing.png", "/sub/../icon.png"}) {
    SCOPED_TRACE(path);
    auto s = Fetch(web, Get(path));
    EXPECT_FALSE(s.served);
    // Headers must be untouched, so that another handler can still answer with the same writer.
    EXPECT_TRUE(s.header.empty());
  }
  // The icon exists and is served for GET, so only the method can be the reason here.
  EXPECT_FALSE(Fetch(web, Get("/icon.png", {}, "POST")).served);
  EXPECT_FALSE(Fetch(web, Get("/icon.png", {}, "DELETE")).served);
}

TEST(Static, TreesAndCaching) {
  Web web = DirWeb();
  // The body is compared with the file each path should map to, which shows which tree answered.
  struct Case {
    const char* path;
    const char* file;
    const char* cache;
  } cases[] = {
      {"/icon.png", "site/public/icon.png", "no-cache"},
      {"/assets/chunk.digested.0a1b2c.js", "site/web/dist/builds/chunk.digested.0a1b2c.js",
       "public, max-age=31536000, immutable"},
      {"/assets/inter.woff2", "site/web/dist/fonts/inter.woff2", "no-cache"},  // builds, then fonts
      {"/inter.woff2", "site/web/dist/fonts/inter.woff2", "no-cache"},         // public, then fonts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = Fetch(web, Get(c.path));
    ASSERT_TRUE(s.served);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, ReadFile(TestData() / c.file));
    EXPECT_EQ(s.header.Get("Cache-Control"), c.cache);
    // Files on disk are revalidated by time, not by tag.
    EXPECT_FALSE(s.header.Has("ETag"));
    EXPECT_TRUE(s.header.Has("Last-Modified"));
  }
  // Only .woff2 names fall back to fonts at the root.
  EXPECT_FALSE(Fetch(web, Get("/frontend.js")).served);

  auto head = Fetch(web, Get("/icon.png", {}, "HEAD"));
  ASSERT_TRUE(head.served);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD states the length of the whole file although no body is sent.
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(ReadFile(TestData() / "site/public/icon.png").size()));
}

TEST(Static, CarriedCopyTagsFiles) {
  Web web = WebTestAccess::Carried();
  EXPECT_FALSE(web.Missing());
  auto first = Fetch(web, Get("/assets/frontend.js"));
  ASSERT_TRUE(first.served);
  std::string tag = first.header.Get("ETag");
  // 24 digits and two quotes make 26 characters, so the first character after the opening quote
  // that isn't a digit is the closing quote at index 25.
  ASSERT_EQ(tag.size(), 26u) << tag;
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", 1), 25u);
  // Without a modification time, the tag is the only validator these files offer.
  EXPECT_FALSE(first.header.Has("Last-Modified"));

  auto again = Fetch(web, Get("/assets/frontend.js", {{"If-None-Match", tag}}));
  ASSERT_TRUE(again.served);
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");

  // The compressed copy is a different entity.
  auto gz = Fetch(web, Get("/assets/frontend.js", {{"Accept-Encoding", "gzip"}}));
  ASSERT_EQ(gz.header.Get("Content-Encoding"), "gzip");
  EXPECT_NE(gz.header.Get("ETag"), tag);
  // The tag of the plain copy is sent while asking for gzip. The answer must be a full 200,
  // because the copy the client holds is the other entity.
  EXPECT_EQ(Fetch(web, Get("/assets/frontend.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}})).status, 200);

  // A font under the same name as a build file is tagged under its own key.
  auto font = Fetch(web, Get("/inter.woff2"));
  ASSERT_TRUE(font.served);
  EXPECT_EQ(font.body, "wOF2-fake-font");
  EXPECT_NE(font.header.Get("ETag"), "");

  EXPECT_FALSE(Fetch(web, Get("/.hidden")).served);
}

TEST(New, SourcesOfTheTrees) {
  auto missing = Web::New((TestData() / "site/web/nothing").string());
  ASSERT_FALSE(missing.has_value());
  // The error names the builds directory below the given path, since that is the one New checks.
  EXPECT_NE(missing.error().Text().find("site/web/nothing/builds"), std::string::npos) << missing.error().Text();

  // The copy carried by this build: no web application, only an icon.
  auto carried = Web::New("");
  ASSERT_TRUE(carried.has_value());
  EXPECT_TRUE(carried->Missing());
  EXPECT_FALSE(Fetch(*carried, Get("/assets/frontend.js")).served);
  auto icon = Fetch(*carried, Get("/icon.svg"));
  ASSERT_TRUE(icon.served);
  EXPECT_EQ(icon.header.Get("Content-Type"), "image/svg+xml");
  EXPECT_TRUE(icon.header.Has("ETag"));

  EXPECT_FALSE(DirWeb().Missing());
}

TEST(AcceptsGzip, Rule) {
  // A weight of 0 refuses gzip in each spelling listed, while 0.001 still accepts. "*" and
  // "x-gzip" don't count, because the coding must equal "gzip" apart from case.
  struct Case {
    const char* value;
    bool want;
  } cases[] = {
      {"gzip", true},
      {"GZIP", true},
      {"deflate, gzip;q=1.0, br", true},
      {" gzip ; q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; q = 0.000", false},
      {"gzip;q=0.0", false},
      {"gzip;q=0.001", true},
      {"gzip;q=0, gzip", false},  // the first gzip element decides
      {"*", false},
      {"br, deflate", false},
      {"", false},
      {"x-gzip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.value), c.want) << c.value;
}

TEST(Appearance, AttrsEmptiesDefaults) {
  Appearance defaults{.Accent = "", .Theme = "system", .CodeTheme = "match", .TextSize = "medium"};
  Appearance a = defaults.Attrs();
  EXPECT_EQ(a.Accent, "iris");
  EXPECT_EQ(a.Theme, "");
  EXPECT_EQ(a.CodeTheme, "");
  EXPECT_EQ(a.TextSize, "");
  // None of these is a default value, so Attrs must hand them all back unchanged.
  Appearance chosen{.Accent = "tomato", .Theme = "dark", .CodeTheme = "dracula", .TextSize = "large",
                    .MarkdownFormatting = true};
  Appearance b = chosen.Attrs();
  EXPECT_EQ(b.Accent, "tomato");
  EXPECT_EQ(b.Theme, "dark");
  EXPECT_EQ(b.CodeTheme, "dracula");
  EXPECT_EQ(b.TextSize, "large");
  EXPECT_TRUE(b.MarkdownFormatting);
}

// Cuts out the opening html tag up to the first ">". This works with odd attribute values too,
// because a ">" inside them is written as "&gt;".
std::string HtmlElement(const std::string& page) {
  auto start = page.find("<html");
  return page.substr(start, page.find('>', start) - start + 1);
}

TEST(Index, DefaultsStateOnlyLangAndAccent) {
  Web web = WebTestAccess::Carried();
  Recorder rec;
  // The raw defaults go in, as Index itself applies Attrs: the three named ones vanish from the
  // tag, and the unset accent comes out as "iris".
  web.Index(rec, Page{.CSRF = "tok", .Appearance = {.Theme = "system", .CodeTheme = "match", .TextSize = "medium"}});
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.sent().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rec.sent().Get("Cache-Control"), "no-store");
  const std::string& page = rec.body();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(HtmlElement(page), R"(<html lang="en" data-accent="iris">)");
  EXPECT_NE(page.find(R"(<meta name="csrf-token" content="tok">)"), std::string::npos);
  EXPECT_NE(page.find(R"(<meta name="velmo-version" content=")" + std::string(BuildVersion()) + "\">"),
            std::string::npos);
  EXPECT_NE(page.find(R"(<meta name="csrf-param" content="authenticity_token">)"), std::string::npos);
  EXPECT_NE(page.find(R"(<script type="module" src="/assets/frontend.js"></script>)"), std::string::npos);
  EXPECT_NE(page.find(R"(<link rel="stylesheet" href="/assets/application.css">)"), std::string::npos);
  EXPECT_NE(page.find("This page needs JavaScript."), std::string::npos);
  EXPECT_NE(page.find(R"(<a href="/">Go to Today</a>)"), std::string::npos);
  // An empty Preload leaves out the whole script element.
  EXPECT_EQ(page.find("velmo-preload"), std::string::npos);
}

TEST(Index, ChoicesAndEscaping) {
  // Each value holds characters that would end its place early if written as they stand: quotes in
  // the accent, a closing script tag in the preload. The bytes E2 80 A8 are U+2028.
  Page page{.CSRF = R"(a"b<c>&'d)",
            .Appearance = {.Accent = "x\" onload=\"evil", .Theme = "dark", .CodeTheme = "nord", .TextSize = "small",
                           .MarkdownFormatting = true},
            .Version = "ignored",
            .Preload = "{\"/api/v1/me\":{\"name\":\"</script><b>\xE2\x80\xA8&\"}}"};
  std::string html;
  {
    Web web = WebTestAccess::Carried();
    Recorder rec;
    web.Index(rec, page);
    // Copied, because body() refers to the recorder, which is gone after this block.
    html = rec.body();
  }
  EXPECT_EQ(HtmlElement(html),
            R"(<html lang="en" data-accent="x&#34; onload=&#34;evil" data-theme="dark" data-code-theme="nord" )"
            R"(data-text-size="small" data-markdown-formatting="on">)");
  EXPECT_NE(html.find(R"(content="a&#34;b&lt;c&gt;&amp;&#39;d")"), std::string::npos);
  EXPECT_EQ(html.find("ignored"), std::string::npos);  // the server states its own version
  EXPECT_NE(html.find(R"(<script type="application/json" id="velmo-preload">)"
                      R"({"/api/v1/me":{"name":"\u003c/script\u003e\u003cb\u003e\u2028\u0026"}}</script>)"),
            std::string::npos)
      << html;
}

TEST(Html, EscapesForThePlace) {
  Html h;
  // "class" drops out for its empty value and "hidden" because present is false. The text is
  // escaped without regard to entities already in it, so "&amp;" becomes "&amp;amp;".
  h.Element("p", {{"title", "<\"'&>"}, OptionalAttr("class", ""), {"hidden", "", false}}, "<b>&amp;</b>");
  EXPECT_EQ(h.str(), R"(<p title="&lt;&#34;&#39;&amp;&gt;">&lt;b&gt;&amp;amp;&lt;/b&gt;</p>)");
}

}  // namespace
}  // namespace velmo::web
