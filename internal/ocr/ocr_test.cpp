/*
 * Checks the recognition code in rising steps: the pure functions on small hand-made words and
 * pictures, then ServeWorker over string streams, then Worker with real child processes. W builds
 * words, Req and Serve build a request and return the raw reply line, and Fixture loads a stored
 * picture. The two reading tests start the program OCR_TESTWORKER with the arguments from
 * WorkerArgs, while the failure test puts shell commands in the child's place. The tests share no
 * changing state, so their order doesn't matter.
 */
#include "ocr/ocr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "testutil/testutil.hpp"

namespace velmo::ocr {
namespace {

Word W(std::string text, double conf, int block, int par, int line, Rect box = {{0, 0}, {10, 10}}) {
  return Word{std::move(text), conf, block, par, line, box};
}

// Two of the rows survive. The header and the rows of level 1 and 4 aren't words, one text is
// blank and the last row has 11 columns; a confidence of -3 is no reason to drop a row here, as
// Text filters later.
TEST(ParseTSV, KeepsWordRowsOnly) {
  std::string tsv =
      "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n"
      "1\t1\t0\t0\t0\t0\t0\t0\t100\t100\t-1\t\n"
      "4\t1\t1\t1\t1\t0\t5\t5\t50\t10\t-1\t\n"
      "5\t1\t1\t1\t1\t1\t5\t6\t20\t10\t91.5\tHello\n"
      "5\t1\t1\t1\t1\t2\t30\t6\t20\t10\t-1\t   \n"
      "5\t1\t1\t1\t1\t3\t30\t6\t20\t10\t-3\tweird\n"
      "5\t1\t1\t1\t1\t3\t30\t6\t20\t10\t12\n";
  auto ws = ParseTSV(tsv);
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0].Text, "Hello");
  EXPECT_DOUBLE_EQ(ws[0].Confidence, 91.5);
  EXPECT_EQ(ws[0].Box.Min.X, 5);
  EXPECT_EQ(ws[0].Box.Max.Y, 16);
  EXPECT_DOUBLE_EQ(ws[1].Confidence, -3);
  Result r{ws, 0};
  EXPECT_EQ(r.Text(40), "Hello");
}

TEST(Merge, AddsConfidentWordsInEmptySpace) {
  // Block 2 makes the offset 3, and 10 bytes against the extra's 20 shows that the larger count is
  // taken even when no word is added.
  Result base{{W("base", 90, 2, 1, 1, {{0, 0}, {40, 20}})}, 10};
  struct Case {
    Word extra;
    int h;
    bool added;
  } cases[] = {
      {W("far", 80, 0, 1, 1, {{100, 100}, {140, 120}}), 20, true},
      {W("shy", 74, 0, 1, 1, {{100, 100}, {140, 120}}), 20, false},
      {W("over", 90, 0, 1, 1, {{20, 0}, {60, 20}}), 20, false},     // covers half of the base word
      {W("huge", 90, 0, 1, 1, {{100, 100}, {140, 160}}), 20, false},  // three times the typical height
      {W("huge", 90, 0, 1, 1, {{100, 100}, {140, 160}}), 0, true},    // no height rule without a typical height
  };
  for (const auto& c : cases) {
    Result m = Merge(base, Result{{c.extra}, 20}, c.h);
    ASSERT_EQ(m.Words.size(), c.added ? 2u : 1u) << c.extra.Text;
    EXPECT_EQ(m.MemoryBytes, 20u);
    if (c.added) {
      EXPECT_EQ(m.Words[1].Block, 3);
    }
  }
}

TEST(TrimSymbols, Lines) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"-", "Total", ":"}, "Total"},
      {{"$", "42", "%"}, "$ 42 %"},
      {{"*", "~", "#"}, ""},
      {{"a", "&", "b"}, "a & b"},
  };
  for (const auto& c : cases) {
    Result r;
    for (const auto& w : c.words) r.Words.push_back(W(w, 90, 1, 1, 1));
    EXPECT_EQ(TrimSymbols(r).Text(0), c.want);
  }
}

TEST(ResultText, Separators) {
  // The word low is under 40 and shares a line with c, so the break before c comes from comparing
  // it with b.
  Result r{{W("a", 90, 1, 1, 1), W("b", 90, 1, 1, 1), W("low", 10, 1, 1, 2), W("c", 90, 1, 1, 2), W("d", 90, 2, 1, 1)}, 0};
  EXPECT_EQ(r.Text(40), "a b\nc\n\nd");
}

// Small glyphs grow towards 18 pixels but at most threefold, 12 and 32 are the ends of the range
// left alone, and 40 shrinks to 20.
TEST(Prepare, ScaleRules) {
  struct Case {
    int g;
    double f;
  } cases[] = {{0, 1}, {6, 3}, {9, 2}, {11, 18.0 / 11}, {12, 1}, {32, 1}, {40, 0.5}};
  for (auto c : cases) EXPECT_DOUBLE_EQ(ScaleFor(c.g), c.f) << c.g;

  images::RGBA tiny(1, 1);
  auto [g, f] = Prepare(tiny);
  EXPECT_EQ(g.Width(), 1);
  EXPECT_EQ(f, 1);
}

TEST(Prepare, GreysOverWhiteAndInvertsDarkImages) {
  images::RGBA clear(4, 4);  // fully transparent black: white once greyed
  auto g = Greyed(clear);
  for (auto v : g.pix) EXPECT_EQ(v, 255);

  images::RGBA dark(60, 40);
  for (std::size_t i = 0; i < dark.pix.size(); i += 4) dark.pix[i + 3] = 255;  // opaque black
  auto [p, f] = Prepare(dark);
  for (auto v : p.pix) EXPECT_EQ(v, 255);
}

TEST(Prepare, StraightensATiltedLine) {
  Gray page(400, 200, 255);
  // A line of ink tilted by 3 degrees.
  for (int x = 50; x < 350; x++) {
    // y grows downwards, so a positive angle falls to the right: the line runs from y 92 at the
    // left to 108 at the right.
    int y = 100 + int(std::lround((x - 200) * std::tan(3 * 3.14159265 / 180)));
    for (int t = 0; t < 3; t++) page.pix[std::size_t(y + t) * 400 + std::size_t(x)] = 0;
  }
  EXPECT_NEAR(Skew(page), 3, 0.25);
  Gray blank(100, 100, 255);
  EXPECT_EQ(Skew(blank), 0);
}

TEST(Flatten, EvensTheBackground) {
  // An even grey is its own background and becomes 255; black has a background of 0, which Flatten
  // must not divide by.
  Gray grey(30, 30, 128), black(30, 30, 0);
  for (auto v : Flatten(grey, 15).pix) EXPECT_EQ(v, 255);
  for (auto v : Flatten(black, 15).pix) EXPECT_EQ(v, 255);
  Gray strided;
  // The 9 is padding between two rows of width 2, and the last row has none, so the buffer is
  // shorter than two full strides.
  strided.maxX = 2, strided.maxY = 2, strided.stride = 3, strided.pix = {1, 2, 9, 3, 4};
  Gray c = Compact(strided);
  EXPECT_EQ(c.pix, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

std::string Serve(std::string req) {
  std::istringstream in(req);
  std::ostringstream out;
  EXPECT_TRUE(ServeWorker({}, in, out, {}));
  return out.str();
}

// Each number goes out high byte first, as getU32 reads it. The pixel count is separate from w and
// h so that a request can promise more than it sends.
std::string Req(std::uint32_t w, std::uint32_t h, std::size_t pixels) {
  std::string s = "VOCR1";
  for (std::uint32_t v : {w, h, 96u})
    for (int i = 3; i >= 0; i--) s += char(v >> (i * 8) & 0xff);
  return s + std::string(pixels, '\xff');
}

// 16 bytes are one short of a head. 3301 by 4000 is 13204000 pixels, over the limit, while 3300 by
// 4000 is exactly the limit and fails just for its absent pixels; 99 bytes are one short of 10 by
// 10.
TEST(ServeWorker, RefusesBadRequests) {
  EXPECT_EQ(Serve(std::string(16, 'x')), "{\"Words\":null,\"MemoryBytes\":0,\"error\":\"not an OCR request\"}\n");
  EXPECT_EQ(Serve("VOCRX" + std::string(20, '\0')), "{\"Words\":null,\"MemoryBytes\":0,\"error\":\"not an OCR request\"}\n");
  const std::string wrong = "{\"Words\":null,\"MemoryBytes\":0,\"error\":\"the image is the wrong size\",\"unreadable\":true}\n";
  EXPECT_EQ(Serve(Req(3301, 4000, 0)), wrong);
  EXPECT_EQ(Serve(Req(0, 0, 0)), wrong);
  EXPECT_EQ(Serve(Req(3300, 4000, 0)), "{\"Words\":null,\"MemoryBytes\":0,\"error\":\"the image was cut short\"}\n");
  EXPECT_EQ(Serve(Req(10, 10, 99)), "{\"Words\":null,\"MemoryBytes\":0,\"error\":\"the image was cut short\"}\n");
}

// The time a real reading may take here: the production limit is for the
// server's own machine, not a loaded sanitizer build.
constexpr std::chrono::milliseconds kRoom = std::chrono::hours(1);

images::RGBA Fixture() {
  std::FILE* f = std::fopen((testutil::SourceDir() / "internal/ocr/testdata/hello.png").c_str(), "rb");
  // EXPECT is used since gtest's ASSERT macros return without a value and so need a void function.
  EXPECT_TRUE(f);
  auto img = images::Decode(f, "png");
  std::fclose(f);
  EXPECT_TRUE(img);
  return *img;
}

TEST(Worker, ReadsTheWordsInAChild) {
  Worker w;
  w.Timeout = kRoom;
  w.Command = [](const Context& ctx) {
    auto args = WorkerArgs(ctx, {});
    args.insert(args.begin(), OCR_TESTWORKER);
    return args;
  };
  auto text = w.Text({}, Fixture());
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "Hello velmo words");
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(Worker, FindsTheWordsTheTesseractCommandFinds) {
  if (!testutil::Have("convert") || !testutil::Have("tesseract")) GTEST_SKIP() << "imagemagick or tesseract missing";
  testutil::TempDir dir;
  std::string png = (dir / "page.png").string();
  testutil::Shell("convert -size 900x200 xc:white -font DejaVu-Sans -pointsize 36 -draw \"text 20,80 'Quarterly report "
                  "for the garden'\" -draw \"text 20,150 'Invoice 2027 total 1250 EUR'\" '" + png + "'");
  std::FILE* f = std::fopen(png.c_str(), "rb");
  ASSERT_TRUE(f) << "convert could not draw the page";
  auto img = images::Decode(f, "png");
  std::fclose(f);
  ASSERT_TRUE(img) << img.error().Text();
  Worker w;
  w.Timeout = kRoom;
  w.Command = [](const Context& ctx) {
    auto args = WorkerArgs(ctx, {});
    args.insert(args.begin(), OCR_TESTWORKER);
    return args;
  };
  auto ours = w.Text({}, *img);
  ASSERT_TRUE(ours) << ours.error().Text();
  auto theirs = Words(testutil::Shell("tesseract '" + png + "' - 2>/dev/null"));
  EXPECT_EQ(Words(*ours), theirs);
  // Five words on each drawn line; the count catches the case where both readers find nothing.
  EXPECT_EQ(theirs.size(), 10u);
}

TEST(Worker, FailuresOfTheChild) {
  Worker hang;
  hang.Timeout = std::chrono::milliseconds(200);
  // exec puts sleep in the shell's place, so that killing the child leaves no sleep behind.
  hang.Command = [](const Context&) { return std::vector<std::string>{"/bin/sh", "-c", "exec sleep 60"}; };
  auto r = hang.Send({}, Gray(10, 10, 255), 96);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrReadTimeout()));
  EXPECT_EQ(r.error().Text(), "ocr: the read took too long: over 200ms");

  Worker dies;
  // cat takes in the whole request before the exit; the spaces round boom must be trimmed in the
  // error.
  dies.Command = [](const Context&) { return std::vector<std::string>{"/bin/sh", "-c", "cat >/dev/null; echo ' boom ' >&2; exit 2"}; };
  auto d = dies.Send({}, Gray(10, 10, 255), 96);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(ErrUnreadable()));
  EXPECT_EQ(d.error().Text(), "ocr: the image can't be read: the reader stopped: exit status 2 boom");

  Worker refused;
  refused.Command = [](const Context&) {
    // Without the unreadable key the child's text comes back as it is and isn't an ErrUnreadable.
    return std::vector<std::string>{"/bin/sh", "-c", "cat >/dev/null; echo '{\"Words\":null,\"MemoryBytes\":0,\"error\":\"disk full\"}'"};
  };
  auto e = refused.Send({}, Gray(10, 10, 255), 96);
  ASSERT_FALSE(e);
  EXPECT_FALSE(e.error().Is(ErrUnreadable()));
  EXPECT_EQ(e.error().Text(), "disk full");
}

TEST(WorkerArgs, CarryTheDeadline) {
  EXPECT_EQ(WorkerArgs({}, "/c"), (std::vector<std::string>{"ocr-worker", "--cache", "/c"}));
  auto [ctx, cancel] = WithTimeout({}, std::chrono::seconds(60));
  auto a = WorkerArgs(ctx, "/c");
  cancel();
  ASSERT_EQ(a.size(), 5u);
  // The short time since the context was made must not show in the text.
  EXPECT_EQ(a[4], "1m0s");
}

}  // namespace
}  // namespace velmo::ocr
