/*
 * Tests the PDF engine from two sides: through a Renderer that starts a real worker process for
 * its work, and directly on the text rules in this process. The worker tests build their PDFs with
 * MakePDF, go through the Renderer that Engine() hands out (the test of Close has its own) and
 * check the reply, the kind of error or its exact text. Two of them compare with the poppler tools
 * and are skipped where those aren't installed. The rule tests call ExtractFrom on a document held
 * in memory, and Tidy, CleanLine and ParseDate on plain strings.
 */
#include "pdfthumb/pdfthumb.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "images/images.hpp"
#include "pdfthumb/extract.hpp"
#include "pdfthumb/testpdf_test.hpp"
#include "testutil/testutil.hpp"

namespace velmo::pdfthumb {
namespace {

using testing::MakePDF;
using testing::Page;

// The test worker; by default with room for a loaded sanitizer build rather
// than the production limit.
Renderer& Engine(std::chrono::milliseconds timeout = std::chrono::hours(1)) {
  // Made on the first call, shared by later ones and never deleted, so no destructor runs at exit.
  static Renderer* r = [] {
    auto* r = new Renderer;
    r->Command = [] { return std::vector<std::string>{PDFTHUMB_TESTWORKER, "pdf-worker"}; };
    return r;
  }();
  // Set on each call, so the short limit of one test doesn't carry over to the next: a plain
  // Engine() puts it back to an hour.
  r->Timeout = timeout;
  return *r;
}

TEST(Render, FitsTheFirstPageIntoTheBox) {
  // The tighter side of the 480 by 1440 box decides. 595.28 by 841.89 scales by 480 / 595.28 to a
  // height of 678.9, so 679; 100 by 400 would be 1920 high at full width, so the height limits it:
  // 1440 / 400 = 3.6 and 100 * 3.6 = 360.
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

// Mean difference per channel between two pictures of one size, 0 to 255.
double MeanDifference(const images::RGBA& a, const images::RGBA& b) {
  // Walks both pictures by the length of a, so b must be at least as long. Each fourth byte, the
  // alpha, is left out of the sum and of the divisor: two pixels are 8 bytes and count as 6
  // channels.
  double sum = 0;
  for (std::size_t i = 0; i < a.pix.size(); i++)
    if (i % 4 != 3) sum += std::abs(int(a.pix[i]) - int(b.pix[i]));
  return sum / double(a.pix.size() / 4 * 3);
}

// A failure is recorded with EXPECT and an empty picture returned, as gtest's ASSERT macros can't
// be used in a function that returns a value.
images::RGBA DecodeFile(const std::filesystem::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  EXPECT_TRUE(f) << p;
  if (!f) return {};
  auto img = images::Decode(f, "jpeg");
  std::fclose(f);
  EXPECT_TRUE(img) << p;
  return img ? *img : images::RGBA();
}

TEST(Render, AgreesWithPdftoppm) {
  if (!testutil::Have("pdftoppm")) GTEST_SKIP() << "poppler-utils is not installed";
  testutil::TempDir dir;
  // The filled rectangles give the comparison large areas of colour, and the second page must not
  // show up in either picture.
  std::string pdf = MakePDF({{595.28, 841.89, "The first page", "0.2 0.4 0.8 rg 60 300 400 250 re f 0.9 0.1 0.1 rg 100 100 80 80 re f"},
                             {595.28, 841.89, "Second"}});
  std::ofstream(dir / "in.pdf", std::ios::binary) << pdf;
  std::istringstream in(pdf);
  // The unnamed file stream closes at the end of this statement, so the JPEG is complete on disk
  // before DecodeFile opens it.
  std::ofstream(dir / "ours.jpg", std::ios::binary) << [&] {
    std::ostringstream out;
    auto size = Engine().Render({}, in, 0, out);
    EXPECT_TRUE(size) << size.error().Text();
    return out.str();
  }();
  // 480 by 679 is what Render makes of this page size; the pixel comparison needs both pictures
  // equally large.
  testutil::Shell(fmt::format("pdftoppm -jpeg -f 1 -l 1 -scale-to-x 480 -scale-to-y 679 -singlefile '{}' '{}'",
                              (dir / "in.pdf").string(), (dir / "theirs").string()));
  auto ours = DecodeFile(dir / "ours.jpg"), theirs = DecodeFile(dir / "theirs.jpg");
  ASSERT_EQ(ours.width, theirs.width);
  ASSERT_EQ(ours.height, theirs.height);
  // Two rasterisers and two JPEG encoders: close, never equal; a page
  // without the drawing would be far off.
  images::RGBA blank(ours.width, ours.height);
  std::fill(blank.pix.begin(), blank.pix.end(), 255);
  // The bound scales with the drawing: if the reference is 40 away from plain white on average,
  // ours must be less than 2 away from the reference.
  EXPECT_LT(MeanDifference(ours, theirs), MeanDifference(theirs, blank) / 20);
}

TEST(Render, RefusesWhatIsNoPDF) {
  std::istringstream in("just some text, no PDF at all");
  std::ostringstream out;
  auto size = Engine().Render({}, in, 0, out);
  ASSERT_FALSE(size);
  // Render reports a crashed worker as ErrUnrenderable too, so this holds for a refusal and for a
  // crash.
  EXPECT_TRUE(size.error().Is(ErrUnrenderable())) << size.error().Text();
}

TEST(Run, KillsAtTheTimeoutAndCarriesOn) {
  // The worker's "test-hang" sleeps in an endless loop, so only the kill at the time limit ends
  // it.
  auto r = Engine(std::chrono::milliseconds(300)).Run({}, "test-hang", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRenderTimeout()));
  EXPECT_EQ(r.error().Text(), "pdfthumb: the render took too long: over 300ms");
  // Shows that the killed work gave its turn back; otherwise this call would wait for ever.
  auto echo = Engine().Run({}, "test-echo", "ping");
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(*echo, "ping");
}

TEST(Run, ACrashIsAnError) {
  auto r = Engine().Run({}, "test-crash", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPanicked())) << r.error().Text();
  // With no other work running, the wait for a turn succeeds even though the context is already
  // cancelled, so Run gets as far as RunChild and the cancellation is reported after that.
  auto cancelled = [] {
    auto [ctx, cancel] = WithCancel({});
    cancel();
    return Engine().Run(ctx, "test-echo", "x");
  }();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled()));
}

TEST(Renderer, ClosedBeforeUse) {
  // Needs its own Renderer, because Close is final and would shut the shared one for the other
  // tests.
  Renderer r;
  ASSERT_TRUE(r.Close());
  std::istringstream in(MakePDF({{100, 100, "x"}}));
  std::ostringstream out;
  auto s = r.Render({}, in, 0, out);
  ASSERT_FALSE(s);
  // Close came before any start, so Run returns the stored error as it is, without the "waiting
  // for PDFium" prefix.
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
  // "Hello world" and "Second page" have 10 visible characters each; the page marks don't count.
  EXPECT_EQ(t.Chars, 20);
  EXPECT_EQ(t.Title, "Quarterly report");
  ASSERT_TRUE(t.Created);
  // MakePDF writes 09:30 at an offset of +01'00', which is 08:30 in UTC.
  EXPECT_EQ(FormatISO(*t.Created), "2023-01-15T08:30:00.000Z");
}

TEST(Extract, AgreesWithPdftotext) {
  if (!testutil::Have("pdftotext")) GTEST_SKIP() << "poppler-utils is not installed";
  testutil::TempDir dir;
  std::string pdf = MakePDF({{400, 300, "Invoice 2027-114 for the roof"}, {400, 300, "Total due: 1,250.00 EUR"}});
  std::ofstream(dir / "in.pdf", std::ios::binary) << pdf;
  std::istringstream in(pdf);
  Text t;
  ASSERT_TRUE(Engine().Extract({}, in, 0, 10, 200000, t));
  std::string theirs = testutil::Shell(fmt::format("pdftotext -layout '{}' -", (dir / "in.pdf").string()));
  // Our pages are marked; the words of each page are the same.
  auto words = [](std::string_view text) {
    // Drops the parts of our page marks, and any lone digit, from both texts. The page number goes
    // only while it has one digit, so this suits documents of up to nine pages.
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string w; in >> w;)
      if (w != "---" && w != "Page" && !(w.size() == 1 && std::isdigit(w[0]))) out.push_back(w);
    return out;
  };
  EXPECT_EQ(words(t.Body), words(theirs)) << t.Body << "\n" << theirs;
}

// A document for the extraction rules without the engine.
struct FakeDoc : Document {
  std::vector<std::string> pages;
  std::map<std::string, std::string, std::less<>> meta;
  Result<int> PageCount() override { return int(pages.size()); }
  // A missing tag gives an empty string, not an error.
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
  // The page mark counts against the character budget: "--- Page 1" is exactly 10 characters, so
  // nothing of the page's own text fits, yet the page counts as read.
  EXPECT_EQ(t.Body, "--- Page 1");
  EXPECT_TRUE(t.Truncated);
  EXPECT_EQ(t.Read, 1);

  FakeDoc empty;
  auto st = ExtractFrom(empty, 50, 100, t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "pdfthumb: the PDF can't be rendered: no pages (<nil>)");
}

TEST(Tidy, Normalises) {
  // The line end becomes a plain newline, four form feeds shrink to one blank line, the run of
  // blanks with a no-break space becomes one space, and the tab at the end goes.
  EXPECT_EQ(Tidy("a\r\nb\f\f\f\fc  \u00a0 d\t"), "a\nb\n\nc d");
  EXPECT_EQ(Tidy("  x\x01y \n\n\n\n z\xff"), "xy\n\nz");
}

TEST(CleanLine, DropsPlaceholders) {
  // Brackets at both ends don't make a placeholder, as "(a) and (b)" shows. Tabs and newlines
  // become spaces, and 600 characters are cut to 500.
  struct Case {
    std::string in, want;
  } cases[] = {{"  Untitled  ", ""}, {"(anonymous)", ""}, {"(a) and (b)", "(a) and (b)"}, {"N/A", ""},
               {"Annual\tplan\n2024", "Annual plan 2024"}, {std::string(600, 'x'), std::string(500, 'x')}};
  for (const auto& c : cases) EXPECT_EQ(CleanLine(c.in), c.want) << c.in;
}

TEST(ParseDate, Cases) {
  // The "D:" and leading blanks are optional, but a year alone or a day that doesn't exist gives
  // no time. The offset is taken off, which can change the year: midnight on 1 January 2015 at
  // +01'00' is 23:00 on 31 December 2014 in UTC. "D:19920601" and "D:20200101000000Z" are well
  // formed and must still give no time.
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
