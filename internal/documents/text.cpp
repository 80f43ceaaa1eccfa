// The two background jobs of documents: reading a document's text once
// (the PDF engine or OCR) into document_texts and the content index, and
// rendering a PDF's first page once. The engines run in child processes,
// outside any transaction; the outcome is written in a short write
// transaction afterwards.
#include <chrono>
#include <filesystem>
#include <fstream>

#include "api/errors.hpp"
#include "documents/digest.hpp"
#include "documents/internal.hpp"
#include "jobs/args.hpp"
#include "pdfthumb/pdfthumb.hpp"
#include "uploads/uploads.hpp"

namespace velmo::documents {

namespace {

// The job's arguments as stored in its row. timed_out is false on the first run and true on the
// one queued after a timeout, so a second timeout ends as a stored result instead of queuing a
// third run.
struct ExtractArgs {
  std::string document_id;
  bool timed_out = false;
  static constexpr std::string_view omit_empty[] = {"timed_out"};
};
BOOST_DESCRIBE_STRUCT(ExtractArgs, (), (document_id, timed_out))

struct ThumbnailArgs {
  std::string document_id;
  bool timed_out = false;
  static constexpr std::string_view omit_empty[] = {"timed_out"};
};
BOOST_DESCRIBE_STRUCT(ThumbnailArgs, (), (document_id, timed_out))

constexpr std::string_view kExtract = "extract_document_text";
constexpr std::string_view kThumbnail = "render_document_thumbnail";
// Both readers use this limit: readPDF hands it to the engine, and readImage hands it to capText,
// which counts code points and not bytes.
constexpr int kMaxChars = 200000;

// Takes a decoded code point, not a byte, so that spaces outside ASCII such as U+00A0 or U+3000
// don't count as text either.
bool isSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Cuts to n code points; counts the characters that are not white space.
std::pair<std::string, std::int64_t> capText(std::string_view s, int n, bool& cut) {
  std::string out;
  std::int64_t chars = 0;
  int count = 0;
  std::size_t i = 0;
  cut = false;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so three. A
    // stray continuation byte counts as one character and is copied as it is.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence broken off at the end is shortened to the bytes left, which keeps the loop below
    // from reading past them.
    if (i + len > s.size()) len = s.size() - i;
    // Tested before the append and only while input is left, so a text of exactly n code points
    // isn't marked as cut.
    if (count == n) {
      cut = true;
      break;
    }
    char32_t cp = c;
    if (len > 1) {
      // The mask keeps the payload bits of the lead byte: for C3 A9, 0xC3 & 0x1F is 3, and (3 <<
      // 6) | 0x29 gives U+00E9.
      cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (!isSpace(cp)) chars++;
    out.append(s.substr(i, len));
    i += len;
    count++;
  }
  return {out, chars};
}

// Lets a metadata field the PDF doesn't have be bound as no value rather than as an empty string.
std::optional<std::string> nonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// What Extract carries out of its read transaction, so that the engine can run after it has ended.
// hasText only says that a document_texts row exists, whatever its status, so an unreadable
// document isn't read again either.
struct readTarget {
  std::string kind;
  uploads::Upload upload;
  bool hasText = false;
};

}  // namespace

// Queues in the caller's transaction. Without an engine for this kind (OCR for images, Pages for
// the rest) it queues nothing and still succeeds.
Status enqueueExtract(const Store& s, const db::Tx& tx, const std::string& id, std::string_view kind) {
  if (kind == "image" ? !s.OCR : !s.Pages) return {};
  return jobs::Enqueue(tx, kExtract, ExtractArgs{id}, jobs::Unique(std::string(kExtract) + ":" + id));
}

// The kind isn't checked here, so keeping images out is up to the caller.
Status enqueueThumbnail(const Store& s, const db::Tx& tx, const std::string& id) {
  if (!s.Pages) return {};
  return jobs::Enqueue(tx, kThumbnail, ThumbnailArgs{id}, jobs::Unique(std::string(kThumbnail) + ":" + id));
}

// The handlers capture this, so the Store must stay alive and in place for as long as the runner
// can call them.
void Store::RegisterJobs(jobs::Runner& r) const {
  r.Register(std::string(kThumbnail),
             jobs::Handle<ThumbnailArgs>(std::string(kThumbnail), [this](const Context& ctx, const ThumbnailArgs& a) {
               return RenderThumbnail(ctx, a.document_id, a.timed_out);
             }));
  r.Serial(std::string(kThumbnail));
  r.Register(std::string(kExtract),
             jobs::Handle<ExtractArgs>(std::string(kExtract), [this](const Context& ctx, const ExtractArgs& a) {
               return Extract(ctx, a.document_id, a.timed_out);
             }));
  r.Serial(std::string(kExtract));
  r.Interruptible(std::string(kExtract));
}

namespace {

Result<pdfthumb::Text> readPDF(const Store& s, const Context& ctx, const uploads::Upload& u) {
  auto path = s.Uploads->Path(u.Digest, "original");
  std::ifstream in(path, std::ios::binary);
  // A missing file is reported as unrenderable, which Extract stores as "unreadable"; another kind
  // of error would fail the job.
  if (!in) return Fail(Errorf("{}: the file is missing", pdfthumb::ErrUnrenderable()));
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return Fail(Errorf("{}: the file is missing", pdfthumb::ErrUnrenderable()));
  pdfthumb::Text out;
  // A MaxPages of 0 or less means the default of 50 pages.
  TRY(s.Pages->Extract(ctx, in, std::int64_t(size), s.MaxPages > 0 ? s.MaxPages : 50, kMaxChars, out));
  return out;
}

Result<pdfthumb::Text> readImage(const Store& s, const Context& ctx, const uploads::Upload& u) {
  auto img = s.Uploads->Decode(ctx, u);
  if (!img) {
    // Only a refused image becomes unrenderable. Other decoding errors go on unchanged, so the job
    // fails and no status is stored.
    if (uploads::AsRefused(img.error())) return Fail(Errorf("{}: {}", pdfthumb::ErrUnrenderable(), img.error().Text()));
    return Fail(img.error());
  }
  auto got = s.OCR->Text(ctx, *img);
  if (!got) {
    if (got.error().Is(ErrUnreadableImage()))
      return Fail(Errorf("{}: {}", pdfthumb::ErrUnrenderable(), got.error().Text()));
    // A deadline counts as the engine's timeout only while the job's own context is still live. If
    // that context has ended, the error is passed on and Extract doesn't queue a second attempt
    // for it.
    if (got.error().Is(ErrDeadlineExceeded()) && !ctx.Err())
      return Fail(Errorf("{}: {}", pdfthumb::ErrRenderTimeout(), got.error().Text()));
    return Fail(got.error());
  }
  pdfthumb::Text out;
  auto [body, chars] = capText(*got, kMaxChars, out.Truncated);
  out.Body = std::move(body);
  out.Chars = chars;
  // An image counts as one page read, so Extract asks for 20 characters before it calls the text
  // ready.
  out.Read = 1;
  return out;
}

}  // namespace

// Finds the target in a read transaction, runs the engine, then stores the outcome. It succeeds
// without writing if the document or its upload is gone, a text row exists, or the engine isn't
// there.
Status Store::Extract(const Context& ctx, const std::string& id, bool timedOut) const {
  std::optional<readTarget> target;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
    auto rows = TRY(tx.Query("SELECT d.upload_id, d.kind, t.document_id IS NOT NULL FROM documents d "
                             "LEFT JOIN document_texts t ON t.document_id = d.id WHERE d.id = ?",
                             id));
    if (!TRY(rows.Next())) return {};
    std::string upload;
    readTarget t;
    TRY(rows.Scan(upload, t.kind, t.hasText));
    auto u = Uploads->Get(tx, upload);
    if (!u) {
      if (u.error().Is(db::ErrNoRows())) return {};
      return Fail(u.error());
    }
    t.upload = std::move(*u);
    target = std::move(t);
    return {};
  }));
  if (!target || target->hasText) return {};
  bool image = target->kind == "image";
  // Asked again although enqueueExtract did: the job may have been queued while the engine was
  // still configured.
  if (image ? !OCR : !Pages) return {};

  auto read = image ? readImage(*this, ctx, target->upload) : readPDF(*this, ctx, target->upload);
  std::string status;
  pdfthumb::Text t;
  if (!read) {
    const Error& err = read.error();
    bool timeout = err.Is(pdfthumb::ErrRenderTimeout());
    // The first timeout writes no document_texts row, because that row would make the later run
    // stop at hasText. The job ends well and another starts after 60 seconds.
    if (timeout && !timedOut) {
      Log.Warn("reading a document's text timed out: trying again", {{"document", id}});
      return DB->Write(ctx, [&](db::Tx& tx) -> Status {
        return jobs::Enqueue(tx, kExtract, ExtractArgs{id, true}, jobs::Unique(std::string(kExtract) + ":" + id),
                             jobs::At(tx.Now() + std::chrono::seconds(60)));
      });
    }
    // A second timeout gets past this line and is stored as "unreadable", like a file the engine
    // can't render.
    if (!timeout && !err.Is(pdfthumb::ErrUnrenderable())) return Fail(err);
    Log.Info("a document's text can't be read", {{"document", id}, {"error", err.Text()}});
    status = "unreadable";
  } else {
    t = std::move(*read);
    std::int64_t pages = t.Read > 0 ? t.Read : 1;
    // Fewer than 20 non-space characters per page read means no usable text, as with scanned
    // pages: over 3 pages, 59 characters give "no_text" and 60 give "ready".
    status = t.Chars < 20 * pages ? "no_text" : "ready";
  }
  std::string body = status == "ready" ? t.Body : "";
  if (status == "unreadable") t = pdfthumb::Text{};
  // Taken from the body that is stored, not from the text that was read.
  auto digest = sha256(body);
  auto ms = [](const std::optional<Time>& v) -> std::optional<std::int64_t> {
    if (!v) return std::nullopt;
    return db::Millis(*v);
  };
  std::optional<std::int64_t> pages;
  if (t.Pages > 0) pages = t.Pages;
  return DB->Write(ctx, [&](db::Tx& tx) -> Status {
    // Selecting from documents inserts nothing if the document was deleted while the engine ran,
    // and the conflict clause keeps a row that another run wrote first.
    auto r = TRY(tx.Exec("INSERT INTO document_texts (document_id, status, body, truncated, page_count, pdf_title, "
                         "pdf_author, pdf_subject, pdf_keywords, pdf_creator, pdf_producer, pdf_created_at, "
                         "pdf_modified_at, digest, created_at) SELECT id, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? "
                         "FROM documents WHERE id = ? ON CONFLICT DO NOTHING",
                         status, body, status == "ready" && t.Truncated, pages, nonEmpty(t.Title), nonEmpty(t.Author),
                         nonEmpty(t.Subject), nonEmpty(t.Keywords), nonEmpty(t.Creator), nonEmpty(t.Producer),
                         ms(t.Created), ms(t.Modified), digest, tx.Now(), id));
    // Without a new row the index and the hooks are left alone, so the hooks don't run twice for
    // one document.
    if (r.rowsAffected == 0) return {};
    TRY(refreshContent(tx, id));
    TRY(touch(tx, id));
    if (image) {
      // These hooks run for an image of any status, and before the query below, which therefore
      // sees the document_images rows they write.
      TRY(Hooks.ImageRead.Run(tx, id));
      bool held = false;
      TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM document_images WHERE document_id = ? AND status = 'pending')", id)
              .Scan(held));
      // While an image row is pending, neither TextReady nor the e-mail's check runs from here.
      if (held) return {};
    }
    if (status == "ready") TRY(Hooks.TextReady.Run(tx, id));
    // Called for "no_text" and "unreadable" too, since the e-mail waits for a row and not for a
    // readable text.
    return attachmentsChanged(*this, tx, id);
  });
}

Status Store::RenderThumbnail(const Context& ctx, const std::string& id, bool timedOut) const {
  if (!Pages) return {};
  std::optional<uploads::Upload> upload;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
    auto ids = TRY(idList(tx, "SELECT upload_id FROM documents WHERE id = ?", id));
    if (ids.empty()) return {};
    auto u = Uploads->Get(tx, ids.front());
    if (!u) {
      if (u.error().Is(db::ErrNoRows())) return {};
      return Fail(u.error());
    }
    upload = std::move(*u);
    return {};
  }));
  if (!upload || upload->PageThumbnail) return {};
  auto rendered = Uploads->RenderPage(ctx, *Pages, *upload);
  std::string path;
  if (!rendered) {
    // Errors other than a timeout fail the job. A second timeout leaves path empty, which is
    // recorded below as no thumbnail.
    if (!rendered.error().Is(pdfthumb::ErrRenderTimeout())) return Fail(rendered.error());
    if (!timedOut) {
      Log.Warn("a document's thumbnail timed out: trying again", {{"document", id}});
      return DB->Write(ctx, [&](db::Tx& tx) -> Status {
        return jobs::Enqueue(tx, kThumbnail, ThumbnailArgs{id, true},
                             jobs::Unique(std::string(kThumbnail) + ":" + id),
                             jobs::At(tx.Now() + std::chrono::seconds(60)));
      });
    }
  } else {
    path = *rendered;
  }
  if (path.empty()) Log.Info("a document's PDF can't be rendered: no thumbnail", {{"document", id}});
  auto st = DB->Write(ctx, [&](db::Tx& tx) -> Status {
    bool recorded = TRY(Uploads->SetPage(tx, upload->ID, path));
    // Matched by upload, not by this document's id, so every document on the same upload gets the
    // new time.
    if (recorded && !path.empty())
      TRY(tx.Exec("UPDATE documents SET updated_at = ? WHERE upload_id = ?", tx.Now(), upload->ID));
    return {};
  });
  // The rendered file is removed whether or not the write succeeded, so st is returned only
  // afterwards. It must stay after SetPage, which is given the path.
  if (!path.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return st;
}

// Takes the attachment's id, not the e-mail's. A document that belongs to no e-mail, or to a
// deleted one, finds no row and the call succeeds.
Status attachmentsChanged(const Store& s, const db::Tx& tx, const std::string& id) {
  // An attachment of a live e-mail: once every live attachment of that
  // e-mail has its text, the e-mail's AttachmentsRead hooks run.
  auto rows = TRY(tx.Query("SELECT e.id FROM documents d JOIN documents e ON e.id = d.email_id "
                           "WHERE d.id = ? AND e.deleted_at IS NULL",
                           id));
  if (!TRY(rows.Next())) return {};
  std::string email;
  TRY(rows.Scan(email));
  bool waiting = false;
  // Only a missing row counts as waiting: with one attachment unreadable and another not yet read
  // the hooks wait, and they run once the second has its row, whatever its status.
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM documents d LEFT JOIN document_texts t ON t.document_id = d.id "
                  "WHERE d.email_id = ? AND d.deleted_at IS NULL AND t.document_id IS NULL)",
                  email)
          .Scan(waiting));
  if (waiting) return {};
  return s.Hooks.AttachmentsRead.Run(tx, email);
}

}  // namespace velmo::documents
