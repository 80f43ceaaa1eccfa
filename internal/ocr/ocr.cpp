// What the OCR engine's results are made of: the words of Tesseract's TSV,
// the merge of its passes, symbols trimmed at the ends of lines, and text.
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "base/time.hpp"
#include "ocr/ocr.hpp"

namespace velmo::ocr {

// Allocated once and never freed, so the reference stays valid while other statics are being
// destroyed.
const Error& ErrUnreadable() {
  static const Error& e = *new Error(Error::New("ocr: the image can't be read"));
  return e;
}
const Error& ErrReadTimeout() {
  static const Error& e = *new Error(Error::New("ocr: the read took too long"));
  return e;
}

namespace {


// Whether the text holds a letter or digit (letters: when `letters`).
bool hasClass(std::string_view s, bool letters) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t n = utf8proc_ssize_t(s.size());
  while (n > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t k = utf8proc_iterate(p, n, &cp);
    // Bytes that aren't valid UTF-8 are stepped over one at a time, so the rest of the word still
    // counts.
    if (k <= 0) {
      p++, n--;
      continue;
    }
    auto cat = utf8proc_category(cp);
    if (cat == UTF8PROC_CATEGORY_ND) return true;
    if (letters && cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) return true;
    p += k, n -= k;
  }
  return false;
}
bool hasDigit(std::string_view s) { return hasClass(s, false); }
bool hasLetterOrDigit(std::string_view s) { return hasClass(s, true); }

std::string_view trimWS(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The whole field has to be a number: 12 gives 12, while 12px and an empty field give 0.
std::int64_t toInt(std::string_view s) {
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() ? v : 0;
}
double toNum(std::string_view s) {
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() ? v : 0;
}

// True when the shared area is at least half of the smaller box. Boxes of 40 by 20 at x 0 and x 20
// share 400 of 800, which is just enough; boxes that only touch share nothing.
bool overlaps(const Rect& a, const Rect& b) {
  std::int64_t ix = std::int64_t(std::min(a.Max.X, b.Max.X)) - std::max(a.Min.X, b.Min.X);
  std::int64_t iy = std::int64_t(std::min(a.Max.Y, b.Max.Y)) - std::max(a.Min.Y, b.Min.Y);
  if (ix <= 0 || iy <= 0) return false;
  std::int64_t areaA = std::int64_t(a.Dx()) * a.Dy(), areaB = std::int64_t(b.Dx()) * b.Dy();
  return 2 * ix * iy >= std::min(areaA, areaB);
}

}  // namespace

std::vector<Word> ParseTSV(std::string_view tsv) {
  std::vector<Word> out;
  while (!tsv.empty()) {
    std::size_t nl = tsv.find('\n');
    std::string_view line = tsv.substr(0, nl);
    tsv.remove_prefix(nl == std::string_view::npos ? tsv.size() : nl + 1);
    if (line.size() > (1u << 20)) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> f;
    for (std::size_t start = 0;;) {
      std::size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    // Word rows are level 5 with all 12 columns; the header, the rows of other levels and blank
    // words are passed over.
    if (f.size() != 12 || f[0] != "5" || trimWS(f[11]).empty()) continue;
    Word w;
    w.Block = int(toInt(f[2]));
    w.Paragraph = int(toInt(f[3]));
    w.Line = int(toInt(f[4]));
    int left = int(toInt(f[6])), top = int(toInt(f[7])), width = int(toInt(f[8])), height = int(toInt(f[9]));
    w.Confidence = toNum(f[10]);
    w.Text = std::string(f[11]);
    int x0 = left, x1 = left + width, y0 = top, y1 = top + height;
    w.Box = Rect{{std::min(x0, x1), std::min(y0, y1)}, {std::max(x0, x1), std::max(y0, y1)}};
    out.push_back(std::move(w));
  }
  return out;
}

// The median height of words with a confidence of 40 or more, the upper one of an even count: 10,
// 12, 20, 40 give 20. With no such word it returns 0, which switches off the height rule in Merge.
int TypicalHeight(const std::vector<Word>& words) {
  std::vector<int> hs;
  for (const auto& w : words)
    if (w.Confidence >= 40) hs.push_back(w.Box.Dy());
  if (hs.empty()) return 0;
  std::sort(hs.begin(), hs.end());
  return hs[hs.size() / 2];
}

// Keeps the base words and adds those of extra that are confident, of a likely height and in free
// space. With an h of 20, heights from 12 to 40 pass. Base words with a confidence under 40 don't
// block a place. Block numbers are moved past the base's highest, so that added words stay apart
// from its blocks.
Result Merge(const Result& base, const Result& extra, int h) {
  Result out = base;
  int offset = 0;
  for (const auto& w : base.Words) offset = std::max(offset, w.Block + 1);
  for (const auto& w : extra.Words) {
    if (w.Confidence < 75) continue;
    int b = w.Box.Dy();
    if (h >= 1 && !(10 * b >= 6 * h && b <= 2 * h)) continue;
    bool clash = false;
    for (const auto& bw : base.Words)
      if (bw.Confidence >= 40 && overlaps(bw.Box, w.Box)) {
        clash = true;
        break;
      }
    if (clash) continue;
    Word add = w;
    add.Block += offset;
    out.Words.push_back(std::move(add));
  }
  out.MemoryBytes = std::max(base.MemoryBytes, extra.MemoryBytes);
  return out;
}

// Works on runs of words with equal block, paragraph and line. Trimming from either end stops at a
// word with a letter or digit, or at a symbol beside a number: - Total : becomes Total, while $ 42
// % stays whole. A line of symbols alone disappears.
Result TrimSymbols(Result r) {
  std::vector<Word> kept;
  auto& ws = r.Words;
  for (std::size_t i = 0; i < ws.size();) {
    std::size_t j = i;
    while (j < ws.size() && ws[j].Block == ws[i].Block && ws[j].Paragraph == ws[i].Paragraph && ws[j].Line == ws[i].Line) j++;
    std::size_t a = i, b = j;  // the line is [i, j)
    while (a < b && !hasLetterOrDigit(ws[a].Text) && !(a + 1 < j && hasDigit(ws[a + 1].Text))) a++;
    while (b > a && !hasLetterOrDigit(ws[b - 1].Text) && !(b - 1 > i && hasDigit(ws[b - 2].Text))) b--;
    for (std::size_t k = a; k < b; k++) kept.push_back(std::move(ws[k]));
    i = j;
  }
  r.Words = std::move(kept);
  return r;
}

std::string Result::Text(double minConfidence) const {
  std::string out;
  const Word* prev = nullptr;
  for (const auto& w : Words) {
    // A skipped word doesn't become prev, so separators depend on the words really written and a
    // dropped line leaves no empty one.
    if (w.Confidence < minConfidence) continue;
    if (prev) {
      if (w.Block != prev->Block) out += "\n\n";
      else if (w.Paragraph == prev->Paragraph && w.Line == prev->Line) out += ' ';
      else out += '\n';
    }
    out += w.Text;
    prev = &w;
  }
  return out;
}

}  // namespace velmo::ocr
