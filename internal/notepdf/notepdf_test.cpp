/*
 * Tests the note PDF in two stages. The first calls the layout, font, emoji, pagination and record
 * functions in-process and compares positions and texts with numbers worked out beforehand. The
 * second has Make draw whole files in a worker process and hands them to command-line PDF tools,
 * skipping a test when a tool it relies on is missing. Most tests share one set of parsed faces
 * through F() and build their input from HTML through note(). Lengths are in points, or in em for
 * a face's own metrics.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/embed.hpp"
#include "notepdf/engine/draw.hpp"
#include "notepdf/engine/truetype.hpp"
#include "notepdf/internal.hpp"
#include "pdfthumb/pdfthumb.hpp"
#include "testutil/testutil.hpp"

// Gives the tests embed::notepdf_data(), through which they read the same font and kerning files
// the faces are compared with.
VELMO_EMBEDDED_TREE(notepdf_data)

namespace velmo::notepdf {
namespace {

// The faces are parsed once, on the first call, and shared by the tests after that. If loading
// fails the set is empty, which is why tests that index it early assert a size of 5 first. The
// lambda returns a value, so it can only use EXPECT and not ASSERT.
const Faces& F() {
  static Faces f = [] {
    auto got = faces();
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : Faces{};
  }();
  return f;
}

// Keeps the parsed tree beside the note, because note.Body points into the tree and is valid only
// as long as it lives. In calls such as lay(F(), note("...").note) the tree dies at the end of the
// statement, so the layout used afterwards must not depend on it.
struct parsed {
  notebody::Fragment tree;
  Note note;
};
parsed note(std::string_view html, std::string title = "", std::string meta = "") {
  parsed p{*notebody::parseFragment(html), {}};
  p.note.Title = std::move(title);
  p.note.Meta = std::move(meta);
  p.note.Body = p.tree.Root();
  return p;
}

// The text ops of the body's items, in order.
std::vector<std::string> texts(const laidOut& l) {
  // Texts come in drawing order, not reading order: a list item's own text precedes its marker, so
  // an item numbered 3 gives "a" and then "3.".
  std::vector<std::string> out;
  for (const item& it : l.items)
    for (const op& o : it.ops)
      if (o.kind == opText) out.push_back(o.text);
  return out;
}
// The lines that draw something; gaps and empty lines are left out. The pointers lead into
// l.items, so the caller has to keep the layout in a variable while it uses them.
std::vector<const item*> lineItems(const laidOut& l) {
  std::vector<const item*> out;
  for (const item& it : l.items)
    if (!it.gap && !it.ops.empty()) out.push_back(&it);
  return out;
}

TEST(Faces, MeasureWithTheCarriedFonts) {
  ASSERT_EQ(F().size(), 5u);
  const face& body = *F()[faceBody];
  const face& mono = *F()[faceMono];
  // Advances are in em, so 0.6 here means 6.6 pt at a size of 11. A monospaced face must give the
  // same figure for a narrow letter, a wide one, a space and a digit.
  for (char32_t r : {U'a', U'W', U' ', U'0'}) EXPECT_DOUBLE_EQ(mono.advance(r), 0.6);
  EXPECT_FALSE(body.has(U'\u4E2D'));
  EXPECT_DOUBLE_EQ(body.advance(U'\u4E2D'), body.notdef);
  EXPECT_GT(body.notdef, 0);
  EXPECT_NEAR(body.ascent, 0.93, 1e-9);
  EXPECT_NEAR(body.descent, 0.27, 1e-9);
  EXPECT_NEAR(F()[faceUI]->ascent, 1.0, 1e-9);
  EXPECT_NEAR(mono.ascent, 1.02, 1e-9);
  EXPECT_EQ(body.width("", 11), 0);
  // Kerning at 14 pt and above only; the first character never gets any.
  double plain = (body.advance(U'A') + body.advance(U'V')) * 14;
  EXPECT_LT(body.width("AV", 14), plain);
  EXPECT_DOUBLE_EQ(body.width("AV", 13.9), (body.advance(U'A') + body.advance(U'V')) * 13.9);
  // Invalid UTF-8 measures as U+FFFD, which no face covers.
  EXPECT_DOUBLE_EQ(body.width("\xff", 10), body.notdef * 10);
}

// Each case parses the same font with its own kerning text, so a difference in the result can come
// only from how the lines are read. The fields are two code points in hexadecimal, 41 for A and 56
// for V, and a decimal value in thousandths of an em.
TEST(Faces, ReadKerningLines) {
  const auto* ttf = embed::notepdf_data().Find("fonts/mono.ttf");
  ASSERT_NE(ttf, nullptr);
  struct {
    std::string kern;
    double av;  // the A-V adjustment in em
    std::string err;
  } cases[] = {
      {"41 56 -80\n", -0.08, ""},
      {"41 56 -80\n41 56 20\n", 0.02, ""},             // the later line wins
      {"41 56\n41 56 -80 1\n\n", 0, ""},               // other shapes are skipped
      {"  41\t56   -80  \n", -0.08, ""},               // any white space separates
      {"41 56 x\n", 0, "bad kerning line \"41 56 x\""},
      {"4g 56 -1\n", 0, "bad kerning line \"4g 56 -1\""},
      {"41 56 1.5", 0, "bad kerning line \"41 56 1.5\""},
      {"+41 +56 +80\n", 0.08, ""},                     // signs in front of any field
      {"41 56 3000000000\n", 3e6, ""},                 // the value is any whole number
      {"41 56 +-80\n", 0, "bad kerning line \"41 56 +-80\""},
      {"41 56 +\n", 0, "bad kerning line \"41 56 +\""},
      {"80000000 56 -80\n", 0, "bad kerning line \"80000000 56 -80\""},  // past 32 signed bits
      {"0x41 56 -80\n", 0, "bad kerning line \"0x41 56 -80\""},
      // A line of up to 65,535 bytes is read; a longer one ends the reading
      // with the pairs before it.
      {"41 56 -80\n" + std::string(65535, 'x') + "\n41 56 20\n", 0.02, ""},
      {"41 56 -80\n" + std::string(65536, 'x') + "\n41 56 20\n", -0.08, ""},
      {"41 56 -80\n41 56 20 " + std::string(65536, '0') + "\n41 56 x\n", -0.08, ""},
  };
  // A value of -80 is -0.08 em, so at 14 pt the pair moves by -0.08 * 14 = -1.12 pt. At 13 pt the
  // same pair must give exactly 0, whatever the file says. The messages show only 40 characters
  // because some cases are longer than 65,000.
  for (const auto& c : cases) {
    auto f = parseFace("t", ttf->data, c.kern);
    if (!c.err.empty()) {
      ASSERT_FALSE(f) << c.kern;
      EXPECT_EQ(f.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_DOUBLE_EQ((*f)->kerning(14, U'A', U'V'), c.av * 14) << c.kern.substr(0, 40);
    EXPECT_EQ((*f)->kerning(13, U'A', U'V'), 0) << c.kern.substr(0, 40);
  }
}

// Where a font's tables start, by tag.
std::size_t tableAt(std::string_view ttf, std::string_view tag) {
  // Font files are big-endian. The cast to an unsigned byte comes first because char may be
  // signed, and a byte such as 0xFF would otherwise widen to a negative number and spoil the upper
  // bits.
  auto u16 = [&](std::size_t at) { return std::size_t(std::uint8_t(ttf[at])) << 8 | std::uint8_t(ttf[at + 1]); };
  // The table directory starts at byte 12 and has 16 bytes per table: tag, checksum, offset,
  // length. The count is at byte 4. The offset is a 32-bit number at byte 8 of the entry, put
  // together here from two 16-bit halves.
  for (std::size_t i = 0, n = u16(4); i < n; i++)
    if (ttf.substr(12 + 16 * i, 4) == tag) return u16(12 + 16 * i + 8) << 16 | u16(12 + 16 * i + 10);
  ADD_FAILURE() << "no " << tag << " table";
  return 0;
}
// Writes a big-endian 16-bit value in two's complement, so a negative metric works too: -200
// becomes the bytes FF 38.
void put16(std::string& ttf, std::size_t at, int v) {
  ttf[at] = char(std::uint16_t(v) >> 8), ttf[at + 1] = char(v & 0xFF);
}

// Ascent and descent come from the horizontal header, or from the OS/2
// table's typographic values when its USE_TYPO_METRICS flag is set.
TEST(Faces, AscentAndDescent) {
  const auto* ttf = embed::notepdf_data().Find("fonts/mono.ttf");
  ASSERT_NE(ttf, nullptr);
  // A copy, since the embedded file is shared with the other tests. The patches below leave the
  // checksums in the table directory as they were, so this test also relies on parseFace accepting
  // a font whose checksums don't match.
  std::string font(ttf->data);
  std::size_t hhea = tableAt(font, "hhea"), os2 = tableAt(font, "OS/2");
  // The two tables get different numbers, so the result shows which one was read. The file stores
  // the descent as a negative number, while the face gives it as a positive one: -250 units become
  // 0.25.
  put16(font, hhea + 4, 900), put16(font, hhea + 6, -200);
  put16(font, os2 + 68, 800), put16(font, os2 + 70, -250);
  int selection = std::uint8_t(font[os2 + 62]) << 8 | std::uint8_t(font[os2 + 63]);
  struct {
    bool typo;
    double ascent, descent;
  } cases[] = {{true, 0.8, 0.25}, {false, 0.9, 0.2}};
  for (const auto& c : cases) {
    // Only the one flag bit changes; the rest of the selection field keeps what the font had, so
    // nothing else can explain a different result.
    put16(font, os2 + 62, c.typo ? selection | 0x80 : selection & ~0x80);
    auto f = parseFace("t", font, "");
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_DOUBLE_EQ((*f)->ascent, c.ascent) << c.typo;
    EXPECT_DOUBLE_EQ((*f)->descent, c.descent) << c.typo;
  }
}

// Code points from a list such as "0020-007E, 00A0, 2190-2193".
std::set<char32_t> codePoints(std::string_view list) {
  std::set<char32_t> out;
  std::istringstream in{std::string(list)};
  for (std::string part; std::getline(in, part, ',');) {
    std::size_t dash = part.find('-');
    // stoul skips the space that follows each comma. Ranges include both ends, so "2190-2193" adds
    // four code points, and a part without a dash is a range of one.
    char32_t lo = char32_t(std::stoul(part.substr(0, dash), nullptr, 16));
    char32_t hi = dash == std::string::npos ? lo : char32_t(std::stoul(part.substr(dash + 1), nullptr, 16));
    for (char32_t c = lo; c <= hi; c++) out.insert(c);
  }
  return out;
}

// Each face maps exactly its own characters, and measures them as the
// published fonts do.
TEST(Faces, CoverageAndMetrics) {
  ASSERT_EQ(F().size(), 5u);
  const std::string bricolage =
      "0020-007E, 00A0-00A3, 00A5-00AC, 00AE-0107, 010A-0113, 0116-011B, 011E-0123, 0126-012B, 012E-0133, "
      "0136-0137, 0139-013E, 0141-0148, 014A-014D, 0150-015B, 015E-0161, 0164-0165, 0168-017E, 01A0-01A1, "
      "01AF-01B0, 01CD-01CE, 0218-021B, 0237, 02C6, 02DA, 02DC, 1E80-1E85, 1E9E, 1EA0-1EF9, 2000-200B, "
      "2013-2014, 2016, 2018-201A, 201C-201E, 2020-2022, 2026, 202F-2030, 2032-2033, 2039-203A, 2044, 20A1, "
      "20A4, 20A6, 20A8-20A9, 20AB-20AE, 20B1-20B2, 20B4-20B5, 20B8-20BA, 20BC-20BF, 2113, 2122, 2190-2193, 2212";
  struct {
    int face;
    std::string chars;
    std::size_t count;
    double ascent, descent;
  } cases[] = {
      {faceBody, bricolage, 462, 0.93, 0.27},
      {faceBold, bricolage, 462, 0.93, 0.27},
      {faceTitle, bricolage, 462, 0.93, 0.27},
      {faceUI,
       "0020-007E, 00A0-017E, 018F, 0192, 019D, 01A0-01A1, 01AF-01B0, 01CD-01D4, 01E6-01E7, 01EA-01EB, 01FA-01FF, "
       "0218-021B, 0232-0233, 0237, 0259, 02C6, 02DA, 02DC, 1E20-1E21, 1E44-1E45, 1E80-1E85, 1E9E, 1EA0-1EF9, "
       "2013-2015, 2018-201A, 201C-201E, 2020-2023, 2025-2026, 2030-2031, 2039-203A, 2044, 20AB-20AC, 20B1, "
       "20B3-20B4, 20B8, 20BD, 2122, 2190, 2192, 2212, 2215",
       487, 1.0, 0.303},
      {faceMono,
       "0020-007E, 00A0-0131, 0134-017F, 018F, 0192, 01A0-01A1, 01AF-01B0, 01CD-01CE, 01E6-01E7, 01EA-01EB, "
       "01F4-01F5, 01FC-01FF, 0218-021B, 0232-0233, 0237, 0259, 02BC, 02C6, 02DA, 02DC, 1E80-1E85, 1E9E, "
       "1EA0-1EF9, 2010, 2013-2014, 2018-201A, 201C-201E, 2020-2022, 2024, 2026, 2030, 2032-2033, 2039-203A, "
       "2044, 20AB-20AC, 20AE, 20BD, 20BF, 2113, 2122, 2190-2199, 2212, 2215",
       483, 1.02, 0.3},
  };
  for (const auto& c : cases) {
    const face& f = *F()[std::size_t(c.face)];
    std::set<char32_t> have;
    for (const auto& [r, a] : f.adv) have.insert(r);
    std::set<char32_t> want = codePoints(c.chars);
    // Checks the list in this test rather than the face: a typing slip in the ranges would change
    // the count and show up here, before the comparison with the face.
    EXPECT_EQ(want.size(), c.count) << f.name;
    std::vector<std::uint32_t> missing, extra;
    // The two sets are compared in both directions, so a font file cut with too few characters and
    // one cut with too many are both caught, with the code points named in the message.
    for (char32_t r : want)
      if (!have.contains(r)) missing.push_back(std::uint32_t(r));
    for (char32_t r : have)
      if (!want.contains(r)) extra.push_back(std::uint32_t(r));
    EXPECT_TRUE(missing.empty()) << f.name << " lacks " << testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << f.name << " has more: " << testing::PrintToString(extra);
    EXPECT_NEAR(f.ascent, c.ascent, 1e-9) << f.name;
    EXPECT_NEAR(f.descent, c.descent, 1e-9) << f.name;
  }

  const face& body = *F()[faceBody];
  const face& title = *F()[faceTitle];
  const face& mono = *F()[faceMono];
  EXPECT_DOUBLE_EQ(body.advance(U' '), 0.253);
  EXPECT_DOUBLE_EQ(body.advance(U'A'), 0.657);
  EXPECT_DOUBLE_EQ(body.advance(U'V'), 0.648);
  EXPECT_DOUBLE_EQ(body.notdef, 0.656);
  EXPECT_DOUBLE_EQ(body.advance(U'\u4E2D'), 0.656);
  EXPECT_DOUBLE_EQ(title.advance(U'A'), 0.648);
  EXPECT_DOUBLE_EQ(title.advance(U'V'), 0.636);
  // At 32 pt the two letters advance (0.648 + 0.636) * 32 = 41.088 pt, and the kerning takes off
  // 0.093 * 32 = 2.976 pt. That leaves 38.112 pt, from which the 1.6 pt of tracking gives the
  // 36.512 expected below.
  EXPECT_DOUBLE_EQ(title.kerning(32, U'A', U'V'), -0.093 * 32);
  // "AV" in the title's style at 32 pt (tracking -0.8 pt after each letter),
  // and in the body's at 11 pt, where nothing is kerned.
  EXPECT_NEAR(title.width("AV", 32) - 2 * 0.8, 36.512, 1e-9);
  // (0.657 + 0.648) * 11 = 14.355, the plain sum of the advances.
  EXPECT_NEAR(body.width("AV", 11), 14.355, 1e-9);
  for (const auto& [r, a] : mono.adv) EXPECT_DOUBLE_EQ(a, 0.6) << std::uint32_t(r);
  EXPECT_DOUBLE_EQ(mono.notdef, 0.6);
}

// The kerning files hold the faces' pairs between Latin-1 and the dashes
// and quotation marks, sorted, one "left right value" line each, with only
// non-zero values between -180 and 97 units.
TEST(Faces, KerningFiles) {
  struct {
    std::string name;
    int face;
    std::size_t about;  // pairs, within 3%
  } cases[] = {
      {"bricolage-body", faceBody, 6494},
      {"bricolage-bold", faceBold, 6141},
      {"bricolage-title", faceTitle, 6983},
      {"hanken", faceUI, 1533},
  };
  for (const auto& c : cases) {
    const auto* file = embed::notepdf_data().Find("fonts/" + c.name + ".kern");
    ASSERT_NE(file, nullptr) << c.name;
    std::string_view text = file->data;
    ASSERT_TRUE(text.ends_with('\n')) << c.name;
    const face& f = *F()[std::size_t(c.face)];
    std::vector<std::pair<char32_t, char32_t>> pairs;
    int low = 0, high = 0;
    // Both start at the opposite end of the range, so the first pair read replaces them.
    char32_t first = 0x10FFFF, last = 0;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
      std::istringstream in(line);
      std::string a, b, v, more;
      // Exactly three fields are wanted. parseFace skips a line of another shape without an error,
      // so a damaged line would just lose its pair at run time; this is where it gets noticed.
      ASSERT_TRUE(in >> a >> b >> v && !(in >> more)) << c.name << ": " << line;
      // Code points are written in one form only, lower-case hexadecimal without leading zeros,
      // which is stricter than what the parser takes.
      for (const std::string& hex : {a, b})
        ASSERT_TRUE(hex[0] != '0' && hex.find_first_not_of("0123456789abcdef") == std::string::npos)
            << c.name << ": " << line;
      char32_t l = char32_t(std::stoul(a, nullptr, 16)), r = char32_t(std::stoul(b, nullptr, 16));
      int value = std::stoi(v);
      EXPECT_NE(value, 0) << c.name << ": " << line;
      EXPECT_TRUE(f.has(l) && f.has(r)) << c.name << ": " << line;
      low = std::min(low, value), high = std::max(high, value);
      first = std::min({first, l, r}), last = std::max({last, l, r});
      if (!pairs.empty()) {
        // Strictly less, not less or equal: this rules out duplicates as well as disorder. It
        // matters because the parser lets a later line for the same pair win.
        EXPECT_LT(pairs.back(), std::pair(l, r)) << c.name << ": " << line;
      }
      pairs.emplace_back(l, r);
      // Asks the loaded face and not just the file, so it also proves that this kerning file is
      // the one the face was built with.
      EXPECT_DOUBLE_EQ(f.kerning(14, l, r), value / 1000.0 * 14) << c.name << ": " << line;
    }
    // The count may drift a little when the fonts are cut again: for 1533 pairs, 3% allows about
    // 46 more or fewer.
    EXPECT_NEAR(double(pairs.size()), double(c.about), 0.03 * double(c.about)) << c.name;
    EXPECT_GE(low, -180) << c.name;
    EXPECT_LE(high, 97) << c.name;
    EXPECT_GE(first, U'\u0021') << c.name;
    EXPECT_LE(last, U'\u201E') << c.name;
  }
}

TEST(Emoji, Pieces) {
  const emojiSet* e = emojis();
  ASSERT_NE(e, nullptr);
  const face& body = *F()[faceBody];
  auto covered = [&](char32_t r) { return body.has(r); };
  struct {
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // piece text, picture
  } cases[] = {
      {"a\U0001F600b", {{"a", ""}, {"\U0001F600", "1f600"}, {"b", ""}}},
      {"\U0001F44D\U0001F3FD", {{"\U0001F44D\U0001F3FD", "1f44d-1f3fd"}}},
      {"1 12", {{"1 12", ""}}},
      {"1\uFE0F\u20E3", {{"1\uFE0F\u20E3", "31-fe0f-20e3"}}},
      {"1\u20E3", {{"1\u20E3", "31-fe0f-20e3"}}},
      {"\u2764", {{"\u2764", "2764-fe0f"}}},
      {"\u00A9", {{"\u00A9", ""}}},
      {"\u2194\uFE0E", {{"\u2194\uFE0E", ""}}},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", {{"\U0001F468\u200D\U0001F469\u200D\U0001F467", "1f468-200d-1f469-200d-1f467"}}},
      {"\U0001F1EB\U0001F1F7!", {{"\U0001F1EB\U0001F1F7", "1f1eb-1f1f7"}, {"!", ""}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // Joining the piece texts gives the input back, selectors and joiners included, while the
    // picture key may differ from the text: a digit followed by U+20E3 alone still finds the
    // picture whose name contains fe0f.
    auto got = e->pieces(c.text, covered);
    std::vector<std::pair<std::string, std::string>> have;
    for (auto& p : got) have.emplace_back(p.text, p.picture);
    EXPECT_EQ(have, c.want) << c.text;
  }
  // Taking out the emoji would leave two spaces in a row; one of them has to go with it. A title
  // of nothing but emoji becomes empty, which callers must be ready for.
  EXPECT_EQ(withoutEmoji(body, "Trip \U0001F600 plan"), "Trip plan");
  EXPECT_EQ(withoutEmoji(body, "\U0001F600\U0001F600"), "");
  auto pic = e->picture("1f600");
  ASSERT_TRUE(pic) << pic.error().Text();
  EXPECT_EQ((*pic)->width, 48);
  EXPECT_EQ((*pic)->height, 48);
  auto missing = e->picture("nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "notepdf: no emoji picture nothing");
}

TEST(Layout, TitleBand) {
  // The default note has a null Body, so this also covers laying out a note without a tree. 120 pt
  // is the height of a band with nothing in it.
  auto empty = lay(F(), Note{});
  EXPECT_DOUBLE_EQ(empty.bandH, 120);
  EXPECT_TRUE(empty.items.empty());
  EXPECT_TRUE(empty.band.empty());
  EXPECT_EQ(paginate(empty.items, empty.bandH + 28 - 64).size(), 1u);

  auto meta = lay(F(), Note{.Meta = "Work"});
  // 28 + 92 is the same 120 pt as for the empty band, and the meta line adds one line of 10 / 7 *
  // 14 = 20 px, converted to points by kPx.
  EXPECT_NEAR(meta.bandH, 28 + 92 + 10.0 / 7.0 * 14 * kPx, 1e-9);
  // The longer the title, the smaller its size, down to 16 pt.
  auto shortTitle = lay(F(), Note{.Title = "Plans"});
  ASSERT_FALSE(shortTitle.band.empty());
  EXPECT_EQ(shortTitle.band[0].st.size, 32);
  std::string longer;
  for (int i = 0; i < 60; i++) longer += "planning ";
  // At 540 characters the title has to shrink to keep the band within 340 pt. The one of 3,600
  // characters further down reaches the smallest size, and for it the test makes no demand on the
  // height.
  auto longTitle = lay(F(), Note{.Title = longer});
  EXPECT_LT(longTitle.band[0].st.size, 32);
  EXPECT_LE(longTitle.bandH, 340);
  std::string longest;
  for (int i = 0; i < 400; i++) longest += "planning ";
  auto longestTitle = lay(F(), Note{.Title = longest});
  EXPECT_EQ(longestTitle.band[0].st.size, 16);
}

TEST(Layout, ParagraphsAndKeeps) {
  // An empty paragraph still takes the height of one text line, 1.7 * 11 = 18.7 pt, followed by
  // the gap that ends a paragraph.
  auto empty = note("<p></p>");
  auto l = lay(F(), empty.note);
  ASSERT_EQ(l.items.size(), 2u);
  EXPECT_NEAR(l.items[0].h, 18.7, 1e-9);
  EXPECT_TRUE(l.items[1].gap);
  EXPECT_NEAR(l.items[1].h, 16 * kPx, 1e-12);

  EXPECT_TRUE(lay(F(), note("  \n ").note).items.empty());

  // Five lines: the first and the fourth keep with the next.
  std::string words;
  // The loop adds five pieces of 8 characters, and the substr below cuts the last one off again.
  // With the word in front that makes five lines: "line" and four times "<br>line".
  for (int i = 0; i < 5; i++) words += "<br>line";
  auto five = note("<p>line" + words.substr(0, words.size() - 8) + "</p>");
  auto fiveLaid = lay(F(), five.note);
  auto fl = lineItems(fiveLaid);
  ASSERT_EQ(fl.size(), 5u);
  std::vector<bool> keeps;
  for (auto* it : fl) keeps.push_back(it->keep);
  // The first line holds on to the second and the fourth to the fifth, so a page break can't leave
  // a single line of the paragraph alone on either side. The lines between them are free to part.
  EXPECT_EQ(keeps, (std::vector<bool>{true, false, false, true, false}));

  // Text, two breaks, text: three lines, the middle one empty; a trailing
  // break adds none; leading spaces go, runs of spaces count once.
  auto br = lay(F(), note("<p>  one  two<br><br>three<br></p>").note);
  EXPECT_EQ(texts(br), (std::vector<std::string>{"one two", "three"}));
  // Counts items and not texts, because the empty line between the two breaks has a height but no
  // text op and so doesn't appear in the list above.
  int lines = 0;
  for (auto& it : br.items) lines += !it.gap;
  EXPECT_EQ(lines, 3);
}

TEST(Layout, HeadingsListsAndBlocks) {
  // The items run: heading, gap, paragraph, gap, heading gap, heading. That is why the extra gap
  // before the second heading is looked for at index 4.
  auto h = lay(F(), note("<h1>Top</h1><p>a</p><h2>Next</h2><p>b</p>").note);
  ASSERT_GE(h.items.size(), 6u);
  EXPECT_FALSE(h.items[0].gap);  // no gap before the first block
  EXPECT_TRUE(h.items[0].keep);
  // If this gap didn't keep, the chain from the heading to the text below it would be broken at
  // the gap, and a page could end with the heading alone.
  EXPECT_TRUE(h.items[1].gap && h.items[1].keep);  // the gap after a heading keeps too
  // Later headings: a paragraph gap, then the 8 px heading gap.
  EXPECT_NEAR(h.items[4].h, 8 * kPx, 1e-12);

  // The start attribute sets the first number, and a value on an item sets the count anew from
  // there, so the third item is 11 and not 5. A start that isn't a number counts as 1.
  auto ol = lay(F(), note("<ol start=\"3\"><li>a</li><li value=\"10\">b</li><li>c</li></ol>").note);
  EXPECT_EQ(texts(ol), (std::vector<std::string>{"a", "3.", "b", "10.", "c", "11."}));
  auto bad = lay(F(), note("<ol start=\"x\"><li>a</li></ol>").note);
  EXPECT_EQ(texts(bad), (std::vector<std::string>{"a", "1."}));

  // Task lists indent by 1.75 em, others by 1.5; only "true" ticks.
  auto task = lay(F(), note("<ul><li aria-checked=\"true\">done</li><li aria-checked=\"TRUE\">open</li></ul>").note);
  // With 11 pt text the indents are 1.75 * 11 = 19.25 pt for the task list and 1.5 * 11 = 16.5 pt
  // for the plain list further down.
  std::vector<std::pair<double, bool>> seen;  // text x, struck
  int ticks = 0;
  for (auto& it : task.items)
    for (auto& o : it.ops) {
      if (o.kind == opText) seen.emplace_back(o.x, o.st.strike);
      if (o.kind == opTick) ticks++;
    }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NEAR(seen[0].first, 19.25, 1e-9);
  EXPECT_TRUE(seen[0].second);
  EXPECT_FALSE(seen[1].second);
  EXPECT_EQ(ticks, 1);
  auto plainList = lay(F(), note("<ul><li>x</li></ul>").note);
  // The check for empty texts comes before the indexing, so a layout without text fails on a
  // position of 0 and doesn't read past the end of the items.
  EXPECT_NEAR(texts(plainList).empty() ? 0 : plainList.items[0].ops[0].x, 16.5, 1e-9);

  auto hr = lay(F(), note("<hr>").note);
  ASSERT_FALSE(hr.items.empty());
  EXPECT_NEAR(hr.items[0].h, 5.381578947368421, 1e-12);
  // 91.856 pt is a fifth of the 459.28 pt text column.
  EXPECT_NEAR(hr.items[0].ops[0].w, 91.856, 1e-9);

  // Code: "plain" has no label, sql gets SQL; one final newline is dropped.
  auto code = lay(F(), note("<pre data-language=\"sql\">select 1;\n</pre><pre data-language=\"plain\">x\n\n</pre>").note);
  // The second block's text ends in two newlines. One is dropped and the other leaves an empty
  // line, which has a height but no text and so is missing from this list.
  EXPECT_EQ(texts(code), (std::vector<std::string>{"SQL", "select 1;", "x"}));
  int codeLines = 0;
  // Code lines are recognised by their height, 1.7 * 0.76 * 11 = 14.212 pt, which tells them apart
  // from the label and the gaps.
  for (auto& it : code.items) codeLines += std::abs(it.h - 1.7 * 0.76 * 11) < 1e-9;
  EXPECT_EQ(codeLines, 3);  // select 1; / x / and the empty line
}

// The texts here give the line breaker nowhere good to break, so it has to cut inside words. The
// minimum counts are loose on purpose: they show that wrapping happened, while the check on the
// right edge of each text shows that it happened soon enough.
TEST(Layout, WrapsWithinTheColumn) {
  struct {
    std::string html;
    int minLines;
  } cases[] = {
      {"<p>" + std::string(100000, 'w') + "</p>", 100},                       // cut between characters
      {"<p>" + std::string(3000, 'a') + " b</p>", 5},
      {"<p><code>" + std::string(500, 'x') + "</code></p>", 2},
      {"<pre>" + std::string(40, ' ') + std::string(400, 'y') + "</pre>", 3},  // indentation is no break point
  };
  for (const auto& c : cases) {
    auto p = note(c.html);
    auto l = lay(F(), p.note);
    int n = 0;
    for (const item& it : l.items)
      for (const op& o : it.ops)
        if (o.kind == opText) {
          n++;
          // The width is measured again with the face and size stored in the op, the way it will
          // be drawn, and not taken from the layout's own sums. The small allowance is for
          // rounding when widths are added up.
          double w = F()[std::size_t(o.st.face)]->width(o.text, o.st.size);
          EXPECT_LE(o.x + w, kContentW + 1e-6) << c.html.substr(0, 40);
          EXPECT_GE(o.x, 0);
        }
    EXPECT_GE(n, c.minLines) << c.html.substr(0, 40);
  }
  // A no-break space keeps its words together.
  auto nb = lay(F(), note("<p>" + std::string(200, 'a') + " b\u00A0c</p>").note);
  // The ordinary space before b is the only one the line may be broken at; the letter c has to end
  // up on the same line as b.
  EXPECT_TRUE(texts(nb).back().ends_with("b\u00A0c")) << texts(nb).back();
}

TEST(Layout, DeepListsStayOnThePage) {
  std::string html;
  // At 16.5 pt a level, 200 levels would push the text 3,300 pt to the right, far past the column
  // of 459.28 pt, so the layout has to limit the indent. The tags are left open and the parser
  // closes them at the end of the input.
  for (int i = 0; i < 200; i++) html += "<ul><li>";
  html += "deep words here";
  auto p = note(html);
  auto l = lay(F(), p.note);
  auto t = texts(l);
  ASSERT_FALSE(t.empty());
  for (const item& it : l.items)
    for (const op& o : it.ops)
      if (o.kind == opText) { EXPECT_LT(o.x, kContentW) << o.text; }
}

TEST(Layout, Images) {
  // The three cases are limited by different things. The wide picture is scaled to the column,
  // 1000 x 500 to 459.28 x 229.64. The tall one is limited by its height and keeps its 1 : 20
  // shape. The small one isn't enlarged. What is narrower than the column is centred: half of
  // 459.28 minus the width.
  struct {
    int w, h;
    double dw, dh, x;
  } cases[] = {
      {1000, 500, 459.28, 229.64, 0},
      {100, 2000, 14.821052631578949, 296.42105263157896, (459.28 - 14.821052631578949) / 2},
      {10, 10, 10 * kPx, 10 * kPx, (459.28 - 10 * kPx) / 2},
  };
  for (const auto& c : cases) {
    auto p = note("<velmo-image signed-id=\"i\" caption=\" \"></velmo-image>");
    // The bytes aren't a real JPEG, so the layout has to work from the given width and height
    // alone, without decoding the picture.
    p.note.Images["i"] = Image{"jpeg", c.w, c.h};
    auto l = lay(F(), p.note);
    ASSERT_EQ(l.items.size(), 2u);  // the image and the paragraph gap; a blank caption draws nothing
    const op& o = l.items[0].ops.at(0);
    EXPECT_EQ(o.kind, opImage);
    EXPECT_NEAR(o.w, c.dw, 1e-9);
    EXPECT_NEAR(o.h, c.dh, 1e-9);
    EXPECT_NEAR(o.x, c.x, 1e-9);
    EXPECT_TRUE(l.items[0].keep);
  }
  // An image that isn't there draws nothing but keeps its paragraph gap,
  // which pagination then drops.
  auto missing = lay(F(), note("<velmo-image signed-id=\"nope\"></velmo-image>").note);
  ASSERT_EQ(missing.items.size(), 1u);
  EXPECT_TRUE(missing.items[0].gap);
  EXPECT_TRUE(paginate(missing.items, 0).at(0).empty());
}

TEST(Layout, Paginate) {
  // Items without any ops are enough here, since only the height and the two flags are set for
  // pagination to go by.
  auto it = [](double h, bool keep = false, bool gap = false) { return item{.h = h, .gap = gap, .keep = keep}; };
  // The second argument is the height already taken on page 1. In the fourth case 600 + 50 + 100 =
  // 750 is too much for one page, and the item of 50 keeps with the one after it, so both go to
  // page 2 and the counts are 1 and 2. A chain that begins at the top of a page can't be moved
  // anywhere better, so it is split where the page is full.
  struct {
    std::vector<item> items;
    double first;
    std::vector<int> perPage;
  } cases[] = {
      {{}, 100, {0}},
      {{it(400), it(400)}, 0, {1, 1}},
      {{it(400), it(10, false, true), it(400)}, 0, {1, 1}},       // the gap at the page end goes
      {{it(600), it(50, true), it(100)}, 0, {1, 2}},              // the heading moves with its line
      {{it(300, true), it(300, true), it(300)}, 0, {2, 1}},       // a chain from the top stays
      {{it(300), it(200, true), it(300)}, 0, {1, 2}},
      {{it(700, true), it(100)}, 100, {0, 1, 1}},                 // page 1 holds only the band
      {{it(800), it(10)}, 0, {1, 1}},                              // taller than a page: placed alone
  };
  for (std::size_t i = 0; i < std::size(cases); i++) {
    auto pages = paginate(cases[i].items, cases[i].first);
    std::vector<int> got;
    for (auto& p : pages) got.push_back(int(p.size()));
    EXPECT_EQ(got, cases[i].perPage) << "case " << i;
    for (auto& p : pages)
      if (!p.empty()) {
        // A gap separates two items on one page. At either edge of a page it would only shift the
        // content, so it has to be dropped there.
        EXPECT_FALSE(p.back().it->gap) << "case " << i;
        EXPECT_FALSE(p.front().it->gap) << "case " << i;
      }
  }
}

TEST(Layout, FrameAndFit) {
  const face& ui = *F()[faceUI];
  EXPECT_EQ(fit(ui, "short", 7.5, 100), "short");
  // The limit applies to the shortened text with its ellipsis, so room for the ellipsis must be
  // set aside before characters are chosen.
  std::string cut = fit(ui, "a rather long title indeed", 7.5, 40);
  EXPECT_TRUE(cut.ends_with("\u2026")) << cut;
  EXPECT_LE(ui.width(cut, 7.5), 40);
  // When not even the ellipsis fits, the answer is an empty string and not a text that is too
  // wide.
  EXPECT_EQ(fit(ui, "wide", 7.5, 1), "");
  // The title is a single emoji, which the header leaves out, so no title is left to draw. The
  // meta text then has to start at the left edge, where the title would have been.
  auto f = frame(F(), Note{.Title = "\U0001F600", .Meta = "Meta"}, {}, 120, 12, 12);
  std::vector<std::string> t;
  for (auto& o : f)
    if (o.kind == opText) t.push_back(o.text);
  EXPECT_EQ(t, (std::vector<std::string>{"Meta", "Page 12 of 12"}));
  for (auto& o : f) {
    if (o.text == "Page 12 of 12") {
      // The page label is set from the right: its start plus its measured width gives the column
      // width, however many digits the numbers have.
      EXPECT_NEAR(o.x + ui.width(o.text, 7.5), kContentW, 1e-9);
    } else if (o.text == "Meta") {
      EXPECT_EQ(o.x, 0);
    }
  }
}

// A variation selector picks text or emoji for the character before it and
// is never drawn or measured itself.
TEST(Layout, VariationSelectorsDrawNothing) {
  // The same character U+2194 appears with both selectors. With the text one it stays inside the
  // text op; with the emoji one it becomes an op of its own and splits the text into "a" and "b".
  // The third case has selectors from other ranges, after characters that have no emoji form.
  struct Case {
    std::string html;
    std::vector<std::string> texts;
    int emoji;
  } cases[] = {
      {"<p>a\u2194\uFE0E b</p>", {"a\u2194 b"}, 0},
      {"<p>a\u2194\uFE0F b</p>", {"a", "b"}, 1},
      {"<p>x\uFE0Fy\uFE00z\U000E0100!</p>", {"xyz!"}, 0},
      {"<pre>a\uFE0Eb\uFE0F</pre>", {"ab"}, 0},
  };
  for (const auto& c : cases) {
    auto l = lay(F(), note(c.html).note);
    EXPECT_EQ(texts(l), c.texts) << c.html;
    int emoji = 0;
    for (const item& it : l.items)
      for (const op& o : it.ops) emoji += o.kind == opEmoji;
    EXPECT_EQ(emoji, c.emoji) << c.html;
  }
  auto band = lay(F(), Note{.Title = "Plan\uFE0E"});
  ASSERT_FALSE(band.band.empty());
  EXPECT_EQ(band.band[0].text, "Plan");
  std::vector<std::string> header;
  // The header is drawn on its own path from the note's title and meta, so dropping the selectors
  // in the title band doesn't prove it for this one.
  for (auto& o : frame(F(), Note{.Title = "Plan\uFE0E", .Meta = "Work\uFE0F"}, {}, 120, 2, 2))
    if (o.kind == opText) header.push_back(o.text);
  EXPECT_EQ(header, (std::vector<std::string>{"Plan", "Work", "Page 2 of 2"}));
}

TEST(Layout, LineOps) {
  // At 11 pt one style is one op; at 18 pt (big of h-size) every word is its own.
  auto small = lay(F(), note("<p>two words</p>").note);
  EXPECT_EQ(texts(small), (std::vector<std::string>{"two words"}));
  auto big = lay(F(), note("<p><big><big><big><big>two words</big></big></big></big></p>").note);
  EXPECT_EQ(texts(big), (std::vector<std::string>{"two", "words"}));
  // One highlight over two words; a link gives one area per line.
  auto mark = lay(F(), note("<p><mark>two words </mark>after</p>").note);
  int rects = 0;
  for (auto& o : mark.items[0].ops) rects += o.kind == opRect;
  EXPECT_EQ(rects, 1);
  // Ten letters and the first 60 fit on one line and the second 60 don't, so the link runs over
  // two lines and needs two clickable areas. Its scheme is recognised in capitals and the address
  // is kept as written. The javascript link gives no area, though its text is still laid out.
  std::string k(60, 'k');
  auto link = lay(F(), note("<p><a href=\"HTTPS://example.com/x\">" + std::string(10, 'l') + " " + k + " " + k +
                            "</a> <a href=\"javascript:alert(1)\">no</a></p>").note);
  std::vector<std::string> uris;
  for (auto& it : link.items)
    for (auto& o : it.ops)
      if (o.kind == opLink) uris.push_back(o.uri);
  EXPECT_EQ(uris, (std::vector<std::string>{"HTTPS://example.com/x", "HTTPS://example.com/x"}));
  // The space at which a line is broken must not end up in the text that is drawn.
  for (auto& it : link.items)
    for (auto& o : it.ops)
      if (o.kind == opText) { EXPECT_FALSE(o.text.ends_with(" ")); }
}

TEST(Record, RoundTrip) {
  drawing d;
  // The picture bytes are not valid UTF-8, so this fails if the record treats them as text.
  d.images["k"] = Image{"\xff\xd8jpeg", 3, 4};
  op o{.kind = opText, .x = 1.0 / 3, .y = -2, .text = "hé", .st = style{.face = faceMono, .size = 8.36, .color = {1, 2, 3}, .oblique = true, .emoji = true, .rise = 0.5, .tracking = -0.8}};
  op r{.kind = opRect, .w = 5, .h = 6, .fill = rgb{9, 9, 9}, .strokeW = 0.6, .radius = 3, .uri = "https://x"};
  d.pages = {{o, r}, {}};
  auto back = decodeDrawing(encodeDrawing(d));
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->pages.size(), 2u);
  ASSERT_EQ(back->pages[0].size(), 2u);
  // Compared for exact equality: a third has no short decimal form, so this holds only if the
  // record carries the full double. Positions must not shift between the layout and the worker.
  EXPECT_EQ(back->pages[0][0].x, 1.0 / 3);
  EXPECT_EQ(back->pages[0][0].st, o.st);
  EXPECT_EQ(back->pages[0][1].fill, r.fill);
  // The rectangle has a fill and no stroke. An unset colour has to come back as unset and not as
  // black, or outlines would appear that nobody asked for.
  EXPECT_FALSE(back->pages[0][1].stroke);
  EXPECT_EQ(back->images.at("k").JPEG, "\xff\xd8jpeg");
  std::string s = encodeDrawing(d);
  // A record that is empty, cut near its start or short by one byte must be refused as a whole. No
  // part of it may come back as a drawing.
  for (std::size_t cut : {std::size_t(0), std::size_t(7), s.size() - 1}) EXPECT_FALSE(decodeDrawing(s.substr(0, cut)));
}

TEST(Image, OverWhite) {
  images::RGBA img(3, 2);
  // Red is set to 0 along with the alpha. Simply dropping the alpha would then leave red at 0 in
  // the JPEG, which the last check below tells apart from white.
  for (std::size_t i = 0; i < img.pix.size(); i += 4) img.pix[i] = 0, img.pix[i + 3] = 0;  // transparent
  auto got = NewImage(img);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Width, 3);
  EXPECT_EQ(got->Height, 2);
  // Decode reads from a FILE, so the bytes are opened as one in memory. The stream reads straight
  // from the JPEG string, which has to stay unchanged until it is closed.
  std::FILE* f = ::fmemopen(got->JPEG.data(), got->JPEG.size(), "rb");
  auto back = images::Decode(f, "jpeg");
  std::fclose(f);
  ASSERT_TRUE(back);
  EXPECT_GT(back->pix[0], 245);  // white, not black
}

// The glyphs of a TrueType file that have outlines, and the components
// each composite among them names.
struct glyphTable {
  // Filled by readGlyphs, which reads the bytes on its own, so that Subset isn't judged by the
  // same parser it is built on.
  std::set<std::uint16_t> drawn;
  std::map<std::uint16_t, std::vector<std::uint16_t>> parts;
  std::size_t count = 0;
  std::set<std::string> tables;
};
glyphTable readGlyphs(std::string_view ttf) {
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    // Reading past the end gives 0 and not a fault. An empty or cut file then looks like one
    // without tables or glyphs, and the assertions of the test report it.
    return at + 2 <= ttf.size() ? std::uint32_t(std::uint8_t(ttf[at])) << 8 | std::uint8_t(ttf[at + 1]) : 0;
  };
  auto u32 = [&](std::size_t at) { return u16(at) << 16 | u16(at + 2); };
  std::map<std::string, std::size_t> tables;
  for (std::uint32_t i = 0; i < u16(4); i++) tables[std::string(ttf.substr(12 + 16 * i, 4))] = u32(12 + 16 * i + 8);
  glyphTable out;
  // The names are copied before the look-ups below, because operator[] on the map adds a tag that
  // isn't there, and the set would then list tables the font lacks.
  for (const auto& [tag, _] : tables) out.tables.insert(tag);
  out.count = u16(tables["maxp"] + 4);
  // The head table says how the glyph offsets are stored: as 32-bit numbers, or as 16-bit ones
  // holding half the offset, hence the factor 2 below.
  bool longLoca = u16(tables["head"] + 50) != 0;
  std::size_t loca = tables["loca"], glyf = tables["glyf"];
  for (std::uint32_t g = 0; g < out.count; g++) {
    std::size_t a = longLoca ? u32(loca + 4 * g) : 2 * u16(loca + 2 * g);
    std::size_t b = longLoca ? u32(loca + 4 * (g + 1)) : 2 * u16(loca + 2 * (g + 1));
    // A glyph's data runs from its own offset to the next glyph's. Equal offsets mean that it has
    // no outline, as with a space or a glyph the subset has emptied.
    if (b <= a) continue;
    out.drawn.insert(std::uint16_t(g));
    std::size_t at = glyf + a;
    // The first field is the number of contours, and a negative one marks a composite. The cast to
    // a signed 16-bit value is needed because u16 returns it unsigned.
    if (std::int16_t(u16(at)) >= 0) continue;
    for (at += 10;;) {
      std::uint32_t flags = u16(at);
      out.parts[std::uint16_t(g)].push_back(std::uint16_t(u16(at + 2)));
      // A component is its flags and glyph number, 4 bytes, then two arguments, then an optional
      // scale. Flag 1 makes the arguments 4 bytes instead of 2; the other flags add 2, 4 or 8
      // bytes of scale. With flags 0x21 the step is 4 + 4 = 8 bytes, and 0x20 says another
      // component follows.
      at += 4 + ((flags & 1) ? 4 : 2) + ((flags & 8) ? 2 : (flags & 0x40) ? 4 : (flags & 0x80) ? 8 : 0);
      if (!(flags & 0x20)) break;
    }
  }
  return out;
}

// The embedded copy of a face keeps the glyph numbers, widths and outlines
// of the glyphs drawn, with every glyph a kept composite is built of, and
// empties the rest; the glyphs after the last one kept are left out. Of the
// tables only those a PDF reader draws with stay, with a character map of
// the characters drawn.
TEST(TrueType, SubsetKeepsWhatTheGlyphsDrawWith) {
  const face& body = *F()[faceBody];
  auto font = trueType::Parse(body.data);
  ASSERT_TRUE(font) << font.error().Text();
  glyphTable whole = readGlyphs(body.data);
  ASSERT_TRUE(whole.tables.contains("gasp"));  // which the copy drops
  const std::set<std::string> needed = {"head", "hhea", "maxp", "hmtx", "loca", "glyf", "cmap"},
                              allowed = {"head", "hhea", "maxp", "hmtx", "loca", "glyf", "cvt ", "fpgm", "prep",
                                         "cmap", "OS/2", "post", "name"};
  // The minimum counts include the parts of accented letters. For U+00C1 they are glyph 0, the
  // letter itself, its base and its accent, which makes 4. For an empty set of characters only
  // glyph 0 is left.
  struct {
    std::u32string chars;
    std::size_t atLeast;  // glyphs with outlines, glyph 0 among them
  } cases[] = {
      {U"A", 2}, {U"\u00C1", 4}, {U"\u1EAE", 4}, {U"\u00E9z", 5}, {U"", 1},
  };
  for (const auto& c : cases) {
    std::set<std::uint16_t> keep;
    std::set<char32_t> chars(c.chars.begin(), c.chars.end());
    for (char32_t r : c.chars) keep.insert(body.glyph(r));
    auto sub = font->Subset(keep, chars);
    ASSERT_TRUE(sub) << sub.error().Text();
    EXPECT_LT(sub->size(), body.data.size() / 2);
    glyphTable got = readGlyphs(*sub);
    // The set is sorted, so its last element is the highest glyph number. Glyphs keep their
    // numbers in the copy, so the table must reach at least that far even if nearly everything
    // before it is empty.
    std::uint16_t last = keep.empty() ? 0 : *keep.rbegin();
    EXPECT_GT(got.count, last);
    EXPECT_LE(got.count, whole.count);
    EXPECT_TRUE(got.drawn.contains(0));
    for (std::uint16_t g : keep) EXPECT_TRUE(got.drawn.contains(g)) << g;
    for (const auto& [g, parts] : got.parts)
      for (std::uint16_t p : parts) EXPECT_TRUE(got.drawn.contains(p)) << "component " << p << " of " << g;
    for (std::uint16_t g : got.drawn) EXPECT_TRUE(whole.drawn.contains(g)) << g;
    EXPECT_GE(got.drawn.size(), c.atLeast);
    // The upper limit leaves room for two more components, yet fails if unrelated glyphs come
    // along.
    EXPECT_LE(got.drawn.size(), c.atLeast + 2);
    EXPECT_FALSE(got.drawn.contains(body.glyph(U'Q')));
    for (const auto& t : needed) EXPECT_TRUE(got.tables.contains(t)) << t;
    for (const auto& t : got.tables) EXPECT_TRUE(allowed.contains(t)) << t;
    // The copy has to be a font the same parser accepts. Widths are compared only for the glyphs
    // that still have an outline, as they are the ones drawn.
    auto again = trueType::Parse(*sub);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->unitsPerEm, font->unitsPerEm);
    EXPECT_EQ(again->postScriptName, font->postScriptName);
    for (std::uint16_t g : got.drawn) EXPECT_EQ(again->advances.at(g), font->advances.at(g)) << g;
    // The copy's own character map gives each character drawn its glyph.
    auto mapped = parseFace("copy", *sub, "");
    ASSERT_TRUE(mapped) << mapped.error().Text();
    for (char32_t r : c.chars) EXPECT_EQ((*mapped)->glyph(r), body.glyph(r)) << std::uint32_t(r);
    EXPECT_FALSE((*mapped)->has(U'Q'));
  }
  EXPECT_EQ(font->postScriptName, "BricolageGrotesque-Regular");

  // A whole font (the one the carried mono face is cut from) loses its
  // layout tables too.
  std::ifstream in(VELMO_NOTEPDF_MONO_SOURCE, std::ios::binary);
  std::string full{std::istreambuf_iterator<char>(in), {}};
  glyphTable fullGlyphs = readGlyphs(full);
  // Also catches a source file that couldn't be opened: the text would be empty, no tables would
  // be found, and the test stops here with a clear failure.
  ASSERT_TRUE(fullGlyphs.tables.contains("GSUB") && fullGlyphs.tables.contains("GPOS"));
  auto mono = parseFace("mono", full, "");
  ASSERT_TRUE(mono) << mono.error().Text();
  auto fullFont = trueType::Parse(full);
  ASSERT_TRUE(fullFont) << fullFont.error().Text();
  auto sub = fullFont->Subset({(*mono)->glyph(U'f')}, {U'f'});
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_LT(sub->size(), full.size() / 10);
  glyphTable got = readGlyphs(*sub);
  for (const auto& t : got.tables) EXPECT_TRUE(allowed.contains(t)) << t;
  EXPECT_TRUE(got.drawn.contains((*mono)->glyph(U'f')));
  EXPECT_LE(got.drawn.size(), 4u);  // no ligature or alternate of f kept
}

// --- whole files, drawn by the worker and read by real PDF tools ---

class PDF : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // as the server does: a killed worker's pipe is an error value
    // Has the renderer start the test's own worker program, so the drawing really takes place in
    // another process and the drawing record really passes between the two.
    r.Command = [] { return std::vector<std::string>{NOTEPDF_TESTWORKER, "pdf-worker"}; };
    r.Timeout = std::chrono::hours(1);  // room for a loaded sanitizer build
  }
  // Returns the file, or an empty string after recording the error. A function with a result can't
  // use ASSERT, so tests go on after a failure and report what else is wrong.
  std::string make(const Note& n) {
    auto pdf = Make(Context{}, r, n);
    EXPECT_TRUE(pdf) << pdf.error().Text();
    return pdf ? *pdf : std::string();
  }
  // The stream is a temporary, so it is closed at the end of its statement and the file is
  // complete on disk before a tool is given its path. Saving under the same name again replaces
  // the file.
  std::filesystem::path save(const std::string& pdf, const std::string& name = "n.pdf") {
    auto p = dir / name;
    std::ofstream(p, std::ios::binary) << pdf;
    return p;
  }
  // Looks for the sentence qpdf prints for a sound file, since what the shell helper hands back is
  // the output. Standard error is included so that a failure shows qpdf's complaints.
  static void expectValid(const std::filesystem::path& file) {
    std::string out = testutil::Shell("qpdf --check " + file.string() + " 2>&1");
    EXPECT_NE(out.find("No syntax or stream encoding errors found"), std::string::npos) << out;
  }
  pdfthumb::Renderer r;
  testutil::TempDir dir;
};

TEST_F(PDF, EveryBlockKind) {
  if (!testutil::Have("qpdf") || !testutil::Have("pdftotext")) GTEST_SKIP() << "qpdf or poppler-utils missing";
  images::RGBA pic(400, 300);
  for (std::size_t i = 0; i < pic.pix.size(); i += 4) pic.pix[i] = 200, pic.pix[i + 1] = 40, pic.pix[i + 2] = 40, pic.pix[i + 3] = 255;
  auto img = NewImage(pic);
  ASSERT_TRUE(img);
  auto p = note(
      "<h1>Heading one</h1><p>Body with <b>bold</b>, <i>slanted</i>, <code>inline code</code>, "
      "<mark>marked</mark> and <a href=\"https://example.com/page\">a link</a> \U0001F600.</p>"
      "<ul><li>first item</li><li aria-checked=\"true\">ticked</li></ul>"
      "<ol><li>numbered</li></ol>"
      "<blockquote><p>quoted words</p></blockquote>"
      "<div class=\"callout callout--warning\"><p>careful now</p></div>"
      "<pre data-language=\"go\">func main() {}\n</pre>"
      "<velmo-image signed-id=\"img\" caption=\"a caption\"></velmo-image>"
      "<p><velmo-label data-kind=\"tag\">#tagged</velmo-label> end</p>",
      "The title \U0001F680", "Work \u00b7 15 December 2026");
  p.note.Images["img"] = *img;
  std::string pdf = make(p.note);
  ASSERT_TRUE(pdf.starts_with("%PDF-"));
  auto file = save(pdf);
  expectValid(file);
  // Five faces, each embedded.
  std::string fonts = testutil::Shell("pdffonts " + file.string() + " | tail -n +3");
  // Each row of the font list has the word once, in its type column, so counting the word counts
  // the fonts. Both column heading lines were cut off by tail.
  int embedded = 0;
  for (std::size_t at = 0; (at = fonts.find("TrueType", at)) != std::string::npos; at++) embedded++;
  EXPECT_EQ(embedded, 5) << fonts;
  // An embedded subset is listed with a tag and a plus sign before the font's name. Looking for
  // the plus sign therefore also proves that the font was cut down and not embedded whole.
  for (const char* name : {"BricolageGrotesque-Regular", "BricolageGrotesque-SemiBold", "BricolageGrotesque-DisplayRegular",
                           "HankenGrotesk-Regular", "JetBrainsMono-Regular"})
    EXPECT_NE(fonts.find(std::string("+") + name + " "), std::string::npos) << name << "\n" << fonts;
  std::string text = testutil::Shell("pdftotext -layout " + file.string() + " -");
  std::vector<std::string> order = {"The title", "Heading one", "bold", "a link", "first item", "ticked", "1.",
                                    "quoted words", "WARNING", "careful now", "GO", "func main() {}", "a caption",
                                    "#tagged end", "Page 1 of 1"};
  std::size_t at = 0;
  // Each text is searched from where the one before it was found, so the blocks must come out in
  // the order of the note. Words that merely appear somewhere in the file aren't enough.
  for (const auto& s : order) {
    bool label = s == "Page 1 of 1";  // in the band, level with the mark
    std::size_t found = text.find(s, label ? 0 : at);
    EXPECT_NE(found, std::string::npos) << s << "\n" << text;
    if (found != std::string::npos && !label) at = found;
  }
  // A link's target is not part of the page text, so it is looked for in the file's objects.
  std::string links = testutil::Shell("qpdf --json=1 --json-key=objects " + file.string());
  EXPECT_NE(links.find("https://example.com/page"), std::string::npos);
  std::string images = testutil::Shell("pdfimages -list " + file.string());
  EXPECT_NE(images.find("jpeg"), std::string::npos) << images;
  EXPECT_NE(images.find("  48    48 "), std::string::npos) << images;  // the emoji pictures
}

TEST_F(PDF, PagesAndBadInput) {
  if (!testutil::Have("pdfinfo")) GTEST_SKIP() << "poppler-utils missing";
  std::string big;
  for (int i = 0; big.size() < (1u << 20); i++) big += "<p>Paragraph " + std::to_string(i) + " with some ordinary words in it to fill the line and more.</p>";
  struct {
    std::string name, html;
    int minPages;
  } cases[] = {
      {"long", big, 100},
      {"word", "<p>" + std::string(100000, 'w') + "</p>", 20},
      {"cjk", "<p>\u4E2D\u6587 \u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627</p>", 1},
      {"emoji", "<p>" + [] { std::string s; for (int i = 0; i < 1200; i++) s += "\U0001F600"; return s; }() + "</p>", 1},
  };
  for (const auto& c : cases) {
    auto p = note(c.html, c.name);
    std::string pdf = make(p.note);
    auto file = save(pdf, c.name + ".pdf");
    std::string info = testutil::Shell("pdfinfo " + file.string() + " | grep Pages:");
    // Skips to the first digit of the "Pages:" line. If the tool printed no number, atoi gives 0,
    // which is below the minimum of every case, so the check fails as it should.
    int pages = std::atoi(info.substr(info.find_first_of("0123456789") == std::string::npos ? 0 : info.find_first_of("0123456789")).c_str());
    EXPECT_GE(pages, c.minPages) << c.name << " " << info;
    if (testutil::Have("qpdf")) expectValid(file);
  }
}

// The fonts of a file as pdffonts lists them: name, type, encoding and the
// emb, sub and uni columns.
struct listedFont {
  std::string name, type, encoding, emb, uni;
};
std::vector<listedFont> listFonts(const std::filesystem::path& file) {
  std::vector<listedFont> out;
  std::istringstream lines(testutil::Shell("pdffonts " + file.string() + " | tail -n +3"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // name, type (one word or "CID TrueType"), encoding, emb, sub, uni, object, generation
    if (w.size() < 8) continue;
    // The type can be one word or two, so the columns after it are counted from the end of the
    // row. With nine words, such as a name, "CID TrueType", Identity-H, three times yes and two
    // numbers, the encoding is at 9 - 6 = 3 and the type is words 1 and 2.
    listedFont f;
    std::size_t n = w.size();
    f.name = w[0];
    for (std::size_t i = 1; i + 6 < n; i++) f.type += (i > 1 ? " " : "") + w[i];
    f.encoding = w[n - 6], f.emb = w[n - 5], f.uni = w[n - 3];
    out.push_back(f);
  }
  return out;
}

// Every face the note uses is in the file once, as a composite font over
// its TrueType outlines, whatever mix of characters it draws.
TEST_F(PDF, EachFaceOnceAsACIDFont) {
  if (!testutil::Have("pdffonts")) GTEST_SKIP() << "poppler-utils missing";
  const std::string allFaces = "<h1>Heading</h1><pre>code</pre><p>body <b>bold</b></p>";
  struct {
    std::string name, html;
  } cases[] = {
      {"ascii", allFaces},
      {"mixed", allFaces + "<p>caf\u00e9 \u0141\u00f3d\u017a \u0103\u0219\u021b \u1ec7 \u2192 \u20b9 \u2212 plain</p>"
                           "<p><b>\u0160\u0111 \u2190</b> <code>\u00e9\u2192</code></p>"},
      {"outside only", "<p>\u0141\u0105\u0107\u0119 \u2192\u2191</p>"},
  };
  for (const auto& c : cases) {
    auto p = note(c.html, "Title \u0141\u00f3d\u017a", "Meta \u00b7 \u2192");
    auto file = save(make(p.note), "fonts.pdf");
    auto fonts = listFonts(file);
    std::map<std::string, int> seen;
    for (const auto& f : fonts) {
      EXPECT_EQ(f.type, "CID TrueType") << c.name << ": " << f.name;
      EXPECT_EQ(f.encoding, "Identity-H") << c.name << ": " << f.name;
      EXPECT_EQ(f.emb, "yes") << c.name << ": " << f.name;
      EXPECT_EQ(f.uni, "yes") << c.name << ": " << f.name;
      // Cuts off the subset tag, so two subsets of one face count as the same name. A name without
      // a plus sign stays whole, because npos + 1 wraps to 0.
      seen[f.name.substr(f.name.find('+') + 1)]++;
    }
    // The last case uses fewer than five faces, so the full count is asked only of the cases that
    // begin with the shared text.
    if (c.html.starts_with(allFaces)) {
      EXPECT_EQ(seen.size(), 5u) << c.name << "\n" << testutil::Shell("pdffonts " + file.string());
    }
    for (const auto& [name, n] : seen) EXPECT_EQ(n, 1) << c.name << ": " << name << " embedded " << n << " times";
  }
}

// A note that uses every character the body face has (all 462 of them, its
// white space between the words) reads back whole, word by word, and draws
// without a font complaint.
TEST_F(PDF, EveryCharacterOfTheBodyFaceReadsBack) {
  if (!testutil::Have("pdftotext") || !testutil::Have("pdftoppm")) GTEST_SKIP() << "poppler-utils missing";
  const face& body = *F()[faceBody];
  std::vector<char32_t> chars, spaces;
  // The conditional picks the list to add to: white space can't be looked for in extracted text,
  // so those characters serve as separators instead. Both lists are sorted afterwards to make the
  // note the same on each run.
  for (const auto& [r, _] : body.adv) (isWhiteSpace(r) ? spaces : chars).push_back(r);
  std::sort(chars.begin(), chars.end());
  std::sort(spaces.begin(), spaces.end());
  ASSERT_FALSE(spaces.empty());
  std::vector<std::string> words;
  std::string html = "<p>";
  std::set<char32_t> used;
  for (std::size_t i = 0; i < chars.size(); i += 8) {
    std::string w;
    for (std::size_t j = i; j < std::min(chars.size(), i + 8); j++) appendRune(w, chars[j]), used.insert(chars[j]);
    words.push_back(w);
    // Escapes byte by byte, which is sound for UTF-8: the bytes of a longer character are all
    // above the ASCII range and can't be mistaken for one of the three signs.
    for (char ch : w) html += ch == '<' ? "&lt;" : ch == '>' ? "&gt;" : ch == '&' ? "&amp;" : std::string(1, ch);
    char32_t sep = spaces[(i / 8) % spaces.size()];
    appendRune(html, sep), used.insert(sep);
  }
  // Puts in every white space character once more, so that all of them are used even if there were
  // fewer words than kinds of space.
  for (char32_t sep : spaces) appendRune(html, sep), used.insert(sep);
  html += "end</p>";
  EXPECT_EQ(used.size(), body.adv.size());
  EXPECT_EQ(used.size(), 462u);  // the carried body face
  auto p = note(html);
  std::string pdf = make(p.note);
  auto file = save(pdf, "chars.pdf");
  expectValid(file);
  std::string text = testutil::Shell("pdftotext -raw " + file.string() + " -");
  std::set<char32_t> back;
  for (std::size_t i = 0; i < text.size();) back.insert(nextRune(text, i));
  std::string missing;
  for (char32_t r : chars)
    if (!back.contains(r)) missing += fmt::format(" U+{:04X}", std::uint32_t(r));
  EXPECT_EQ(missing, "") << text;
  // The set above only shows that each character came back somewhere. This one needs the eight
  // characters of a word next to each other and in order, which fails if the tool sees a gap
  // inside a word.
  for (const auto& w : words) EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
  auto fonts = listFonts(file);
  ASSERT_FALSE(fonts.empty());
  EXPECT_EQ(fonts[0].type, "CID TrueType");
  // The picture goes to a file, so whatever is printed is a complaint. A low resolution and the
  // first page alone are enough to make the tool load the font.
  std::string errors = testutil::Shell("pdftoppm -r 20 -png -f 1 -l 1 " + file.string() + " " + (dir / "chars").string() + " 2>&1");
  EXPECT_EQ(errors, "");
  // The PDF engine the server reads stored files with gets them all too.
  std::istringstream in(pdf);
  pdfthumb::Text read;
  auto st = r.Extract(Context{}, in, std::int64_t(pdf.size()), 10, 1 << 20, read);
  ASSERT_TRUE(st) << st.error().Text();
  std::set<char32_t> engine;
  for (std::size_t i = 0; i < read.Body.size();) engine.insert(nextRune(read.Body, i));
  std::string lost;
  for (char32_t c : chars)
    if (!engine.contains(c)) lost += fmt::format(" U+{:04X}", std::uint32_t(c));
  EXPECT_EQ(lost, "") << read.Body;
}

// A character the face lacks is drawn with the missing glyph and still
// reads back as itself, beside others that the font lacks too.
TEST_F(PDF, MissingCharactersReadBackAsThemselves) {
  if (!testutil::Have("pdftotext")) GTEST_SKIP() << "poppler-utils missing";
  auto p = note("<p>a\u4E2Db\u6587c \u05E9\u05DC</p>");
  auto file = save(make(p.note), "missing.pdf");
  expectValid(file);
  std::string text = testutil::Shell("pdftotext -raw " + file.string() + " -");
  // The Latin and Chinese characters are looked for as one run. The Hebrew letters are looked for
  // singly, so it doesn't matter in which order the tool gives right-to-left text.
  for (const char* s : {"a\u4E2Db\u6587c"}) EXPECT_NE(text.find(s), std::string::npos) << text;
  for (const char* s : {"\u05E9", "\u05DC"}) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
}

// Pages drawn by pdftoppm against the pictures kept in testdata/golden
// (VELMO_UPDATE_GOLDEN=1 writes them afresh): the mean difference per
// channel stays within a few levels, so a moved line or a lost block fails.
TEST_F(PDF, PagesLookAsBefore) {
  if (!testutil::Have("pdftoppm")) GTEST_SKIP() << "poppler-utils missing";
  // Red grows from left to right and green from top to bottom, so a picture that is cropped,
  // mirrored or turned differs from the stored one and not just a picture that is missing.
  images::RGBA big(1600, 2400);
  for (int y = 0; y < big.height; y++)
    for (int x = 0; x < big.width; x++) {
      std::uint8_t* p = big.Row(y) + 4 * x;
      p[0] = std::uint8_t(x * 255 / big.width), p[1] = std::uint8_t(y * 255 / big.height), p[2] = 128, p[3] = 255;
    }
  auto bigImage = NewImage(big);
  ASSERT_TRUE(bigImage);
  std::string items, emoji;
  for (int i = 0; i < 60; i++) items += "<li>item " + std::to_string(i) + "</li>";
  for (int i = 0; i < 1000; i++) emoji += i % 2 ? "\U0001F600" : "\U0001F44D\U0001F3FD";
  std::string longCallout = "<div class=\"callout\">";
  for (int i = 0; i < 40; i++) longCallout += "<p>callout paragraph " + std::to_string(i) + "</p>";
  longCallout += "</div>";
  struct {
    std::string name, html;
    int page;
  } cases[] = {
      {"blocks",
       "<h1>One</h1><p>Text with <b>bold</b>, <i>oblique</i>, <s>struck</s>, <u>under</u>, <mark>marked</mark>, "
       "<code>code</code>, x<sup>2</sup> and <a href=\"https://example.com\">a link</a>.</p><h3>Three</h3>"
       "<ul><li>disc<ul><li>circle</li></ul></li></ul><ol start=\"9\"><li>nine</li><li>ten</li></ol>"
       "<ul><li aria-checked=\"true\">done</li><li aria-checked=\"false\">open</li></ul><hr>"
       "<blockquote><p>quote</p></blockquote><div class=\"callout callout--warning\"><p>warning</p></div>"
       "<pre data-language=\"js\">let a = 1;\n\tlet b = 2;</pre><dl><dt>term</dt><dd>definition</dd></dl>",
       1},
      {"longword", "<p>" + std::string(800, 'm') + "</p><p>" + std::string(30, 'n') + " stays on one line</p>", 1},
      {"listbreak", "<ul>" + items + "</ul>", 2},
      {"calloutbreak", "<p>before</p>" + longCallout, 2},
      {"rtl", "<p>\u05E9\u05DC\u05D5\u05DD \u0639\u0627\u0644\u0645 and \u4E2D\u6587</p>", 1},
      {"emoji", "<p>" + emoji + "</p>", 1},
      {"bigimage", "<velmo-image signed-id=\"big\" caption=\"larger than the page\"></velmo-image>", 1},
  };
  // The variable counts as soon as it is set, whatever its value. In that mode the pictures are
  // written into the source tree and nothing is compared.
  bool update = std::getenv("VELMO_UPDATE_GOLDEN") != nullptr;
  auto golden = testutil::SourceDir() / "internal/notepdf/testdata/golden";
  for (const auto& c : cases) {
    // The meta line holds a fixed date, so the page looks the same on whichever day the test runs.
    auto p = note(c.html, "Golden " + c.name, "Test \u00b7 1 January 2026");
    p.note.Images["big"] = *bigImage;
    auto file = save(make(p.note), c.name + ".pdf");
    auto stem = dir / c.name;
    // With -singlefile the tool adds no page number to the name, so the picture is found at the
    // stem plus ".png". At 30 dots per inch, small differences in how edges are smoothed weigh
    // little and the stored pictures stay small.
    testutil::Shell("pdftoppm -r 30 -png -singlefile -f " + std::to_string(c.page) + " " + file.string() + " " +
                    stem.string());
    auto png = stem.string() + ".png";
    if (update) {
      std::filesystem::create_directories(golden);
      std::filesystem::copy_file(png, golden / (c.name + ".png"), std::filesystem::copy_options::overwrite_existing);
      continue;
    }
    auto read = [](const std::filesystem::path& path) -> Result<images::RGBA> {
      std::FILE* f = std::fopen(path.c_str(), "rb");
      if (!f) return Fail("can't open " + path.string());
      auto img = images::Decode(f, "png");
      std::fclose(f);
      return img;
    };
    auto got = read(png), want = read(golden / (c.name + ".png"));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    ASSERT_TRUE(want) << c.name << ": " << want.error().Text();
    // The sizes must agree before the pixels are compared, since the loop below uses one index for
    // both pictures.
    ASSERT_EQ(got->width, want->width) << c.name;
    ASSERT_EQ(got->height, want->height) << c.name;
    double diff = 0;
    // The bytes are widened to int so that the difference can be negative before abs takes its
    // size.
    for (std::size_t i = 0; i < got->pix.size(); i++) diff += std::abs(int(got->pix[i]) - int(want->pix[i]));
    // The mean runs over all channels of the page. If 1% of the values changed by the full 255, it
    // would be 2.55 and the test would fail.
    EXPECT_LT(diff / double(got->pix.size()), 2.0) << c.name;
  }
}

TEST_F(PDF, TimeOutStaysRecognisable) {
  // Hundreds of pages take the worker far longer than a tenth of a second
  // (the layout before it is not timed).
  r.Timeout = std::chrono::milliseconds(100);
  // Each paragraph is 88 bytes of HTML, so about 11,900 of them make up the megabyte.
  std::string big;
  while (big.size() < (1u << 20)) big += "<p>" + std::string(40, 'a') + " " + std::string(40, 'b') + "</p>";
  auto p = note(big);
  auto pdf = Make(Context{}, r, p.note);
  ASSERT_FALSE(pdf);
  // Callers tell a time-out from other failures by this identity and not by the text, so it has to
  // survive the "notepdf: " prefix that Make puts in front.
  EXPECT_TRUE(pdf.error().Is(pdfthumb::ErrRenderTimeout())) << pdf.error().Text();
  EXPECT_TRUE(pdf.error().Text().starts_with("notepdf: ")) << pdf.error().Text();
}

}  // namespace
}  // namespace velmo::notepdf
