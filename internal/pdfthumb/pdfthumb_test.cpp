#include "pdfthumb/pdfthumb.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "images/images.hpp"
#include "pdfthumb/extract.hpp"

namespace velmo::pdfthumb {
namespace {

struct Page {
  double w, h;
  std::string text;
};

// A small PDF with one line of Helvetica text per page.
std::string MakePDF(const std::vector<Page>& pages, std::string_view title = {}) {
  std::vector<std::string> objs;
  std::string kids;
  int n = int(pages.size());
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  for (int i = 0; i < n; i++) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < n; i++) {
    const Page& p = pages[std::size_t(i)];
    objs.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /Font << /F1 3 0 R >> >> /Contents {} 0 R >>",
                               p.w, p.h, 5 + 2 * i));
    std::string content = p.text.empty() ? "" : fmt::format("BT /F1 24 Tf 20 {} Td ({}) Tj ET", p.h - 60, p.text);
    objs.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size() + 1, content));
  }
  if (!title.empty()) objs.push_back(fmt::format("<< /Title ({}) /CreationDate (D:20230115093000+01'00') >>", title));
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offs;
  for (std::size_t i = 0; i < objs.size(); i++) {
    offs.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
  }
  std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
  for (auto o : offs) out += fmt::format("{:010} 00000 n \n", o);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R{} >>\nstartxref\n{}\n%%EOF\n", objs.size() + 1,
                     title.empty() ? "" : fmt::format(" /Info {} 0 R", objs.size()), xref);
  return out;
}

Renderer& Engine(std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
  static Renderer* r = [] {
    auto* r = new Renderer;
    r->Command = [] { return std::vector<std::string>{PDFTHUMB_TESTWORKER, "pdf-worker"}; };
    return r;
  }();
  r->Timeout = timeout;
  return *r;
}

TEST(Render, FitsTheFirstPageIntoTheBox) {
  struct Case {
    double w, h;
    int W, H;
  } cases[] = {{595.28, 841.89, 480, 679}, {100, 400, 360, 1440}};
  for (const auto& c : cases) {
    std::istringstream in(MakePDF({{c.w, c.h, "Hello"}}));
    std::ostringstream out;
    auto size = Engine().Render({}, in, 0, out);
    ASSERT_TRUE(size) << size.error().Text();
    EXPECT_EQ(size->Width, c.W);
    EXPECT_EQ(size->Height, c.H);
    EXPECT_EQ(images::Sniff(out.str()), "image/jpeg");
  }
}

TEST(Render, RefusesWhatIsNoPDF) {
  std::istringstream in("just some text, no PDF at all");
  std::ostringstream out;
  auto size = Engine().Render({}, in, 0, out);
  ASSERT_FALSE(size);
  EXPECT_TRUE(size.error().Is(ErrUnrenderable())) << size.error().Text();
}

TEST(Run, KillsAtTheTimeoutAndCarriesOn) {
  auto r = Engine(std::chrono::milliseconds(300)).Run({}, "test-hang", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRenderTimeout()));
  EXPECT_EQ(r.error().Text(), "pdfthumb: the render took too long: over 300ms");
  auto echo = Engine().Run({}, "test-echo", "ping");
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(*echo, "ping");
}

TEST(Run, ACrashIsAnError) {
  auto r = Engine().Run({}, "test-crash", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPanicked())) << r.error().Text();
  auto cancelled = [] {
    auto [ctx, cancel] = WithCancel({});
    cancel();
    return Engine().Run(ctx, "test-echo", "x");
  }();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled()));
}

TEST(Renderer, ClosedBeforeUse) {
  Renderer r;
  ASSERT_TRUE(r.Close());
  std::istringstream in(MakePDF({{100, 100, "x"}}));
  std::ostringstream out;
  auto s = r.Render({}, in, 0, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "pdfthumb: the renderer is closed");
}

TEST(Extract, ReadsTextAndInformation) {
  std::istringstream in(MakePDF({{300, 300, "Hello world"}, {300, 300, "Second page"}, {300, 300, "Third"}}, "Quarterly report"));
  Text t;
  auto st = Engine().Extract({}, in, 0, 2, 200000, t);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(t.Pages, 3);
  EXPECT_EQ(t.Read, 2);
  EXPECT_TRUE(t.Truncated);
  EXPECT_EQ(t.Body, "--- Page 1 ---\nHello world\n\n--- Page 2 ---\nSecond page");
  EXPECT_EQ(t.Chars, 20);
  EXPECT_EQ(t.Title, "Quarterly report");
  ASSERT_TRUE(t.Created);
  EXPECT_EQ(FormatISO(*t.Created), "2023-01-15T08:30:00.000Z");
}

// A document for the extraction rules without the engine.
struct FakeDoc : Document {
  std::vector<std::string> pages;
  std::map<std::string, std::string, std::less<>> meta;
  Result<int> PageCount() override { return int(pages.size()); }
  Result<std::string> MetaText(std::string_view tag) override {
    auto it = meta.find(tag);
    return it == meta.end() ? std::string() : it->second;
  }
  Result<images::RGBA> RenderPage(int, int, int) override { return images::RGBA(); }
  Result<std::string> PageText(int i) override { return pages[std::size_t(i)]; }
};

TEST(Extract, Budgets) {
  FakeDoc doc;
  doc.pages = {"one page of text"};
  Text t;
  ASSERT_TRUE(ExtractFrom(doc, 50, 10, t));
  EXPECT_EQ(t.Body, "--- Page 1");
  EXPECT_TRUE(t.Truncated);
  EXPECT_EQ(t.Read, 1);

  FakeDoc empty;
  auto st = ExtractFrom(empty, 50, 100, t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "pdfthumb: the PDF can't be rendered: no pages (<nil>)");
}

TEST(Tidy, Normalises) {
  EXPECT_EQ(Tidy("a\r\nb\f\f\f\fc  \u00a0 d\t"), "a\nb\n\nc d");
  EXPECT_EQ(Tidy("  x\x01y \n\n\n\n z\xff"), "xy\n\nz");
}

TEST(CleanLine, DropsPlaceholders) {
  struct Case {
    std::string in, want;
  } cases[] = {{"  Untitled  ", ""}, {"(anonymous)", ""}, {"(a) and (b)", "(a) and (b)"}, {"N/A", ""},
               {"Annual\tplan\n2024", "Annual plan 2024"}, {std::string(600, 'x'), std::string(500, 'x')}};
  for (const auto& c : cases) EXPECT_EQ(CleanLine(c.in), c.want) << c.in;
}

TEST(ParseDate, Cases) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: no time
  } cases[] = {
      {"D:20230115093000+01'00'", "2023-01-15T08:30:00.000Z"}, {"D:2023", nullptr}, {"D:20230230", nullptr},
      {"19991231", "1999-12-31T00:00:00.000Z"},                {"D:19920601", nullptr},
      {"D:20150101000000+01'00'", "2014-12-31T23:00:00.000Z"}, {"D:20200101000000Z", nullptr},
      {"  D:20200505", "2020-05-05T00:00:00.000Z"},            {"garbage", nullptr},
  };
  for (const auto& c : cases) {
    auto t = ParseDate(c.in);
    if (!c.want) {
      EXPECT_FALSE(t) << c.in;
      continue;
    }
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatISO(*t), c.want) << c.in;
  }
}

}  // namespace
}  // namespace velmo::pdfthumb
