// The AI's reading of image documents: the picture a model is shown, the
// result it sends back (a description, perhaps a better transcription than
// OCR's and a name), and the release of the text held while it was pending.
#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "base/encoding.hpp"
#include "documents/digest.hpp"
#include "documents/internal.hpp"
#include "text/text.hpp"

namespace velmo::documents {

namespace {

// These limits count characters, not bytes, as both users measure with RuneCount and cut with
// CapRunes.
constexpr int kMaxText = 200000;
constexpr int kMaxDescription = 1000;
constexpr int kMaxModel = 200;
constexpr int kMaxName = 200;
// The picture's longer side: halved cheaply down to kHalveTo, then scaled.
constexpr int kHalveTo = 3136;
// Half of kHalveTo, so halving never goes below the target: the smallest side still halved, 3137,
// becomes 1568.
constexpr int kLongest = 1568;

// The words camera, phone and screenshot tools name pictures with.
constexpr std::array<std::string_view, 54> kGenericWords{
    "screenshot", "screen",   "shot",     "capture", "cleanshot", "snip",     "snapshot", "pasted",    "image",
    "img",        "photo",    "picture",  "pic",     "pxl",       "dsc",      "dscn",     "dcim",      "mvimg",
    "scan",       "scanned",  "whatsapp", "signal",  "telegram",  "at",       "am",       "pm",        "edited",
    "copy",       "untitled", "export",   "jan",     "feb",       "mar",      "apr",      "may",       "jun",
    "jul",        "aug",      "sep",      "sept",    "oct",       "nov",      "dec",      "january",   "february",
    "march",      "april",    "june",     "july",    "august",    "september", "october", "november", "december"};

// The first n characters, white space trimmed; the whole text when shorter.
std::string capTrimmed(std::string_view s, int n) {
  // Trimmed before counting, so that outer blanks don't use up the limit, and again after the cut,
  // which may end on a blank; the result can then be shorter than n.
  std::string out(text::TrimSpace(s));
  if (RuneCount(out) > std::size_t(n)) out = std::string(text::TrimSpace(text::CapRunes(out, n)));
  return out;
}

// Empty text is stored as NULL, so a column holds either something to show or nothing.
std::optional<std::string> orNull(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Opaque white under the picture, so that transparency reads as paper.
images::RGBA onWhite(const images::RGBA& src) {
  images::RGBA out(src.width, src.height);
  out.knownOpaque = true;
  for (std::size_t i = 0; i + 3 < src.pix.size(); i += 4) {
    unsigned a = src.pix[i + 3];
    // Colours weighted by alpha over 255, where 127 rounds to nearest: colour 100 at alpha 128
    // gives (12800 + 32385 + 127) / 255 = 177. Alpha 255 keeps the colour and alpha 0 gives 255.
    for (int c = 0; c < 3; c++) out.pix[i + c] = std::uint8_t((src.pix[i + c] * a + 255 * (255 - a) + 127) / 255);
    out.pix[i + 3] = 255;
  }
  return out;
}

}  // namespace

// Averages blocks of 2 × 2 pixels. An odd last row or column is dropped, while a side of 1 stays
// 1.
images::RGBA halve(const images::RGBA& src) {
  int w = std::max(1, src.width / 2), h = std::max(1, src.height / 2);
  images::RGBA out(w, h);
  out.knownOpaque = src.knownOpaque;
  int lastX = src.width - 1, lastY = src.height - 1;
  for (int y = 0; y < h; y++) {
    // The clamp matters only for a side of 1, where 2 * y + 1 would lie past the end and the same
    // row is read twice; columns work alike.
    const std::uint8_t* r0 = src.Row(std::min(2 * y, lastY));
    const std::uint8_t* r1 = src.Row(std::min(2 * y + 1, lastY));
    std::uint8_t* o = out.Row(y);
    for (int x = 0; x < w; x++) {
      std::size_t x0 = std::size_t(std::min(2 * x, lastX)) * 4, x1 = std::size_t(std::min(2 * x + 1, lastX)) * 4;
      for (int c = 0; c < 4; c++)
        o[std::size_t(x) * 4 + c] = std::uint8_t((r0[x0 + c] + r0[x1 + c] + r1[x0 + c] + r1[x1 + c] + 2) / 4);
    }
  }
  return out;
}

// Repeats on bare numbers the halving that ImageJPEG does on pixels, then scales the longer side
// to kLongest: 4000 × 3000 is halved to 2000 × 1500 and scaled to 1568 × 1176. Smaller pictures
// are never enlarged, and no side falls below 1.
std::pair<int, int> modelSize(int w, int h) {
  while (std::max(w, h) > kHalveTo) {
    w = std::max(1, w / 2);
    h = std::max(1, h / 2);
  }
  int longest = std::max(w, h);
  if (longest <= kLongest) return {w, h};
  // Truncated, as the factor kLongest / longest would give exactly.
  auto scaled = [longest](int side) { return std::max(1, int(std::int64_t(side) * kLongest / longest)); };
  return {scaled(w), scaled(h)};
}

// Cuts the name into runs of letters and fails at the first run that isn't in kGenericWords.
// "IMG_1" has the single word "img" and passes.
bool GenericImageName(std::string_view name) {
  std::string lower = text::Lower(name);
  bool any = false;
  std::string word;
  auto endWord = [&] {
    // An empty word passes, since neighbouring separators and digits each end a word that never
    // began.
    bool ok = word.empty() || std::find(kGenericWords.begin(), kGenericWords.end(), word) != kGenericWords.end();
    word.clear();
    return ok;
  };
  for (std::size_t i = 0; i < lower.size();) {
    char32_t cp = 0xFFFD;
    // At least one byte is taken each time, so the loop always advances.
    std::size_t n = std::max<std::size_t>(1, Utf8Len(lower, i, &cp));
    auto cat = utf8proc_category(utf8proc_int32_t(cp));
    // The range covers the five letter categories of Unicode, so letters of other scripts form
    // words too and fail the list.
    if (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) {
      word.append(lower, i, n);
      any = true;
    } else {
      // Digits 0 to 9 make runs that are always allowed; anything else
      // only separates.
      if (!endWord()) return false;
      if (cp >= '0' && cp <= '9') any = true;
    }
    i += n;
  }
  // The last word has no separator after it and is checked here. A name without any letter or
  // digit isn't generic.
  return endWord() && any;
}

// Gives nothing unless the document is an undeleted image whose reading is pending. Without a text
// row OCRText is empty. Requested is the stamp to hand back to ApplyImage.
Result<std::optional<ImageSource>> Store::ImageForProcessing(const db::Tx& tx, const std::string& id) const {
  ImageSource s;
  std::string upload;
  {
    auto rows = TRY(tx.Query("SELECT d.id, d.name, d.upload_id, coalesce(t.body, ''), i.requested_at FROM documents d "
                             "JOIN document_images i ON i.document_id = d.id LEFT JOIN document_texts t ON "
                             "t.document_id = d.id WHERE d.id = ? AND d.kind = 'image' AND d.deleted_at IS NULL AND "
                             "i.status = 'pending'",
                             id));
    if (!TRY(rows.Next())) return std::optional<ImageSource>();
    TRY(rows.Scan(s.ID, s.Name, upload, s.OCRText, s.Requested));
  }
  s.Upload = TRY(Uploads->Get(tx, upload));
  s.Filename = s.Upload.Filename;
  return std::optional<ImageSource>(std::move(s));
}

Result<std::string> Store::ImageJPEG(const Context& ctx, const uploads::Upload& u) const {
  auto decoded = TRY(Uploads->Decode(ctx, u));
  // Flattened before any scaling: halve averages colour and alpha separately, so the hidden
  // colours of transparent pixels would otherwise bleed into their neighbours.
  images::RGBA canvas = onWhite(decoded);
  // Releases the decoded pixels, as canvas has its own copy.
  decoded = {};
  while (std::max(canvas.width, canvas.height) > kHalveTo) canvas = halve(canvas);
  // The canvas is within kHalveTo by now, so modelSize only works out the last scaling step.
  auto [w, h] = modelSize(canvas.width, canvas.height);
  if (w != canvas.width || h != canvas.height) {
    canvas = images::Resize(canvas, 0, 0, canvas.width, canvas.height, w, h);
    canvas.knownOpaque = true;
  }
  return images::EncodeJPEG(canvas, 85);
}

namespace {

// Does nothing, and still succeeds, when the suggestion is blank, the document is gone or the name
// has to stay.
Status renameImage(const db::Tx& tx, const std::string& id, std::string_view suggested) {
  std::string name = capTrimmed(text::Squish(suggested), kMaxName);
  if (name.empty()) return {};
  std::string current, filename;
  {
    auto rows = TRY(
        tx.Query("SELECT d.name, u.filename FROM documents d JOIN uploads u ON u.id = d.upload_id WHERE d.id = ?", id));
    if (!TRY(rows.Next())) return {};
    TRY(rows.Scan(current, filename));
  }
  // Only a name nobody chose: the one the file gave, made of camera words.
  if (NameFromFilename(filename) != current || !GenericImageName(current) || name == current) return {};
  // The sort key is derived from the name and must change with it, as must the search index.
  TRY(tx.Exec("UPDATE documents SET name = ?, sort_key = ? WHERE id = ?", name, text::Fold(name), id));
  return refreshSearch(tx, id);
}

}  // namespace

// Stores the model's result within the caller's transaction. False means that the stamp isn't that
// of the pending request, and then nothing is written.
Result<bool> Store::ApplyImage(const db::Tx& tx, const std::string& id, std::int64_t stamp,
                               const ImageResult& r) const {
  if (TRY(PendingImage(tx, id)) != stamp) return false;
  std::optional<std::string> replaced;
  // Without Read, Text is ignored and the OCR text stays. With it, even a blank Text counts and
  // replaces what OCR found.
  if (r.Read) {
    std::string body(text::TrimSpace(r.Text));
    bool cut = false;
    if (RuneCount(body) > std::size_t(kMaxText)) {
      body = std::string(text::TrimSpace(text::CapRunes(body, kMaxText)));
      cut = true;
    }
    std::string old;
    {
      auto rows = TRY(tx.Query("SELECT body FROM document_texts WHERE document_id = ?", id));
      if (TRY(rows.Next())) TRY(rows.Scan(old));
    }
    // An unchanged text isn't written again, yet it is still kept as replaced below.
    if (body != old) {
      std::string status = body.empty() ? "no_text" : "ready";
      // Page count and document information stay as the OCR left them.
      TRY(tx.Exec("INSERT INTO document_texts (document_id, status, body, truncated, digest, created_at) "
                  "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (document_id) DO UPDATE SET status = excluded.status, "
                  "body = excluded.body, truncated = excluded.truncated, digest = excluded.digest",
                  id, status, body, cut, sha256(body), tx.Now()));
    }
    // Goes to ocr_body, where NULL therefore means that the model read no text, while an empty
    // string means that there was none before.
    replaced = std::move(old);
  }
  auto description = orNull(capTrimmed(text::Squish(r.Description), kMaxDescription));
  auto model = orNull(capTrimmed(r.Model, kMaxModel));
  TRY(tx.Exec("UPDATE document_images SET status = 'done', description = ?, ocr_body = ?, model = ?, error = NULL, "
              "processed_at = ? WHERE document_id = ?",
              description, replaced, model, tx.Now(), id));
  TRY(renameImage(tx, id, r.Name));
  // Comes last, so that whoever is told of the text finds the description and the new name already
  // written.
  TRY(imageTextReady(*this, tx, id));
  return true;
}

}  // namespace velmo::documents
