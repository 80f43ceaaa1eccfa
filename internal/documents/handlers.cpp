// The document, folder and link operations of the API.
#include <fmt/format.h>

#include <fstream>

#include "api/answer.hpp"
#include "api/context.hpp"
#include "api/decode.hpp"
#include "api/download.hpp"
#include "api/models/documents.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "api/params.hpp"
#include "documents/handlers.hpp"
#include "documents/internal.hpp"
#include "text/text.hpp"
#include "uploads/uploads.hpp"
#include "valid/valid.hpp"

namespace velmo::documents {

namespace {

// The spooled file as a body, for the upload store's image road.
class fileBody final : public http::Body {
 public:
  explicit fileBody(const std::filesystem::path& p) : in_(p, std::ios::binary) {}
  bool ok() const { return bool(in_); }
  Result<std::size_t> Read(std::span<char> buf) override {
    in_.read(buf.data(), std::streamsize(buf.size()));
    // Reaching the end sets eof and fail but not bad, so a short last read still returns its bytes
    // and the one after it returns 0.
    if (in_.bad()) return Fail(Error::New("reading the spooled file"));
    return std::size_t(in_.gcount());
  }

 private:
  std::ifstream in_;
};

// The document `work` (tx -> id) wrote, rendered for the answer.
template <class Work>
auto rendered(const Store& s, http::Request& r, Work work) {
  return api::Rendered(std::move(work), [&s, &r](const db::Tx& tx, const std::string& id) -> Result<api::DocumentResponse> {
    return api::DocumentResponse{TRY(s.DocumentJSON(tx, api::Origin(r.ctx), id))};
  });
}

// Turns the query into a listing. Presence is read from the raw query, so an empty parameter still
// counts as given and is checked. Each ? added to Where needs its value added to Args in the same
// order. Filter describes the chosen filters as text, for example
// folder:ID+subfolders,no-attachments, and has to change whenever the conditions do.
Result<listing::Spec> documentsSpec(const api::ListDocumentsParams& p, const http::Request& r) {
  listing::Spec spec{.Name = "documents",
                     .From = "documents",
                     .Where = {"deleted_at IS NULL"},
                     .Columns = {{"name", {"sort_key", true}},
                                 {"created_at", {"created_at", false}},
                                 {"updated_at", {"updated_at", false}},
                                 {"id", {"id", false}}},
                     .Orders = {"name", "created_at", "updated_at", "id"},
                     .Order = "name"};
  auto q = r.Query();
  auto has = [&](std::string_view n) { return q.Has(std::string(n)); };
  auto val = [&](std::string_view n) { return q.Get(std::string(n)); };
  std::vector<std::string> parts;
  std::vector<std::size_t> linkFilters;
  // Holds indexes into linkKinds, in the order of that table and not of the query.
  for (std::size_t i = 0; i < linkKinds.size(); i++)
    if (has(linkKinds[i].column)) linkFilters.push_back(i);
  // This filter stands alone and returns early, so the conditions below are never mixed with it.
  if (has("unsorted")) {
    if (val("unsorted") != "true") return Fail(api::ParamError("unsorted", "must be true"));
    if (has("folder_id") || has("include_subfolders") || has("email_id") || has("include_attachments") ||
        !linkFilters.empty())
      return Fail(api::ParamError("unsorted", "can't be combined with other filters"));
    spec.Where.emplace_back(
        "folder_id IS NULL AND email_id IS NULL AND NOT EXISTS (SELECT 1 FROM document_links l WHERE l.document_id = "
        "documents.id AND l.target_hidden = 0)");
    spec.Filter = "unsorted";
    return spec;
  }
  if (has("folder_id")) {
    std::string f = val("folder_id");
    if (!wellFormedID(f)) return Fail(api::ParamError("folder_id", "must be an id"));
    std::string part = "folder:" + f;
    bool sub = false;
    if (has("include_subfolders")) {
      std::string v = val("include_subfolders");
      if (v != "true" && v != "false") return Fail(api::ParamError("include_subfolders", "must be true or false"));
      sub = v == "true";
    }
    // UNION drops folders already found, so the recursion ends even if the parent links formed a
    // loop. The folder itself is the first row, so its own documents are included. Both forms have
    // a single ?, filled by the one argument below.
    if (sub) {
      spec.Where.emplace_back(
          "folder_id IN (WITH RECURSIVE below(id) AS (SELECT ? UNION SELECT f.id FROM folders f JOIN below b ON "
          "f.parent_id = b.id) SELECT id FROM below)");
      part += "+subfolders";
    } else {
      spec.Where.emplace_back("folder_id = ?");
    }
    spec.Args.emplace_back(f);
    // A folder listing leaves out email attachments, whatever include_attachments says.
    spec.Where.emplace_back("email_id IS NULL");
    parts.push_back(part);
  } else if (has("include_subfolders")) {
    // The value is checked before the missing folder_id is reported, so a malformed value gets its
    // own message first.
    std::string v = val("include_subfolders");
    if (v != "true" && v != "false") return Fail(api::ParamError("include_subfolders", "must be true or false"));
    return Fail(api::ParamError("include_subfolders", "needs folder_id"));
  }
  if (has("email_id")) {
    std::string e = val("email_id");
    if (!wellFormedID(e)) return Fail(api::ParamError("email_id", "must be an id"));
    if (has("include_attachments"))
      return Fail(api::ParamError("include_attachments", "can't be combined with email_id"));
    spec.Where.emplace_back("email_id = ?");
    spec.Args.emplace_back(e);
    parts.push_back("email:" + e);
  }
  if (has("include_attachments")) {
    std::string v = val("include_attachments");
    if (v != "true" && v != "false") return Fail(api::ParamError("include_attachments", "must be true or false"));
    // Only false narrows the list; true is the default and adds neither a condition nor a filter
    // text.
    if (v == "false") {
      spec.Where.emplace_back("email_id IS NULL");
      parts.push_back("no-attachments");
    }
  }
  // The message names the second filter as the wrong one and the first as the one it clashes with.
  if (linkFilters.size() > 1)
    return Fail(api::ParamError(linkKinds[linkFilters[1]].column,
                                fmt::format("can't be combined with {}", linkKinds[linkFilters[0]].column)));
  if (linkFilters.size() == 1) {
    const kind& k = linkKinds[linkFilters[0]];
    std::string id = val(k.column);
    if (!wellFormedID(id)) return Fail(api::ParamError(k.column, "must be an id"));
    // The column name comes from the linkKinds table and the id is bound as an argument. Hidden
    // targets don't count as links here, just as in the unsorted filter.
    spec.Where.push_back(fmt::format(
        "id IN (SELECT document_id FROM document_links WHERE target_hidden = 0 AND {} = ?)", k.column));
    spec.Args.emplace_back(id);
    parts.push_back(fmt::format("{}:{}", k.column, id));
  }
  (void)p;
  for (const auto& part : parts) spec.Filter += (spec.Filter.empty() ? "" : ",") + part;
  return spec;
}

// The answer goes to a browser session: no Authorization header, and the
// API chain has already set Cache-Control to exactly "no-store".
bool sessionAnswer(http::ResponseWriter& w, const http::Request& r) {
  return !r.header.Has("Authorization") && w.header().Get("Cache-Control") == "no-store";
}

// Sets the caching headers of a file answer; true when 304 was answered.
bool notModified(http::ResponseWriter& w, const http::Request& r, std::int64_t updatedMs) {
  // HTTP dates have whole seconds. Without the rounding a document saved at 12:00:00.500 would
  // look newer than the 12:00:00 the client sends back, and 304 would never be answered. 1,500 ms
  // becomes 1,000.
  Time modified = db::Time(updatedMs - updatedMs % 1000);
  // Has to be asked before Cache-Control is changed below, since the answer depends on its current
  // value.
  bool session = sessionAnswer(w, r);
  if (!session) w.header().Set("Cache-Control", "private, max-age=0");
  w.header().Set("Last-Modified", http::FormatHTTPDate(modified));
  // A session keeps no-store and gets the full answer even when the date matches. A missing or
  // unreadable date also leads to the full answer.
  if (auto since = http::ParseHTTPDate(r.header.Get("If-Modified-Since")); since && !session && modified <= *since) {
    w.WriteHeader(304);
    return true;
  }
  return false;
}

// Copies `n` bytes of the open file from `offset`; false when the copy broke off.
void copyOut(http::ResponseWriter& w, int fd, std::int64_t offset, std::int64_t n) {
  std::string buf(std::size_t(std::min<std::int64_t>(n, 64 * 1024)), '\0');
  while (n > 0) {
    auto got = ::pread(fd, buf.data(), std::size_t(std::min<std::int64_t>(n, std::int64_t(buf.size()))), offset);
    if (got <= 0) return;  // a short answer ends the connection
    if (!w.Write(std::string_view(buf.data(), std::size_t(got)))) return;
    offset += got;
    n -= got;
  }
}

}  // namespace

// Reads the whole body, so the form has to travel on in the request's context for CreateDocument.
// The release function shares ownership of the form, which keeps it valid until the file is
// removed, however late that is called.
Result<Digested> Digest(const Store& s, http::Request& r, bool email) {
  auto f = TRY(readForm(s, r, email ? formOf::email : formOf::document));
  r.ctx = WithValue(r.ctx, formKey, f);
  return Digested{f->digest(), [f] { f->Close(); }};
}

// There are three results: none, when the header is to be ignored and the whole file sent; ranged
// with first at -1, when the range can't be satisfied; and ranged with both ends included. For a
// size of 1000, 500-2000 gives 500 to 999 and -300 gives 700 to 999.
byteRangeResult byteRange(std::string_view header, std::int64_t size) {
  byteRangeResult none;
  std::string_view v = text::TrimSpace(header);
  if (!v.starts_with("bytes=")) return none;
  v.remove_prefix(6);
  if (v.find(',') != std::string_view::npos) return none;
  v = text::TrimSpace(v);
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return none;
  std::string_view first = v.substr(0, dash), last = v.substr(dash + 1);
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // all_of is true for an empty text, so a lone dash needs its own test. Blanks around the dash
  // fail the digit test.
  if ((first.empty() && last.empty()) || !digits(first) || !digits(last)) return none;
  auto number = [](std::string_view s) -> std::optional<std::int64_t> {
    std::int64_t n = 0;
    for (char c : s) {
      // Tests before multiplying, because signed overflow is undefined. A number too large for 64
      // bits makes the header ignored.
      if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  byteRangeResult out;
  out.ranged = true;
  if (!first.empty()) {
    auto a = number(first);
    if (!a) return none;
    std::int64_t end = size - 1;
    if (!last.empty()) {
      auto b = number(last);
      // Comes before the size is looked at, so 5-2 is ignored as malformed and never answered as
      // unsatisfiable.
      if (!b || *b < *a) return none;
      end = std::min(*b, size - 1);
    }
    // Also catches an empty file, for which no first byte exists.
    if (*a >= size) {
      out.first = -1;
      return out;
    }
    out.first = *a;
    out.last = end;
    return out;
  }
  // Only the last number is given: it counts bytes from the end. Zero bytes, or an empty file,
  // leave nothing to send.
  auto n = number(last);
  if (!n) return none;
  if (*n == 0 || size == 0) {
    out.first = -1;
    return out;
  }
  // Asking for more than the file has gives all of it: -5000 of 1000 bytes starts at 0, not at
  // -4000.
  out.first = std::max<std::int64_t>(size - *n, 0);
  out.last = size - 1;
  return out;
}

// The filters are checked before the listing starts, so a bad one is answered without touching the
// database.
void Handlers::ListDocuments(W& w, R& r, api::ListDocumentsParams p) {
  auto spec = documentsSpec(p, r);
  if (!spec) return api::Fail(w, r, spec.error());
  api::ListAnswer(
      w, r, *S->DB, api::SortingOf(p), [&](const db::Tx&) -> Result<listing::Spec> { return *spec; },
      [&](const db::Tx& tx, const std::vector<std::string>& ids) { return S->JSON(tx, api::Origin(r.ctx), ids); });
}

void Handlers::GetDocument(W& w, R& r, std::string id) {
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::DocumentResponse> {
    // Called only for its check: a document that isn't live ends the read with an error before
    // anything is rendered.
    TRY(liveDocument(tx, id));
    return api::DocumentResponse{TRY(S->DocumentJSON(tx, api::Origin(r.ctx), id))};
  });
}

void Handlers::CreateDocument(W& w, R& r, api::CreateDocumentParams) {
  std::shared_ptr<form> f;
  // If Digest has already run, the body is used up and the form waits in the context; otherwise it
  // is read now.
  if (auto held = r.ctx.Value(formKey)) {
    f = *held;
  } else {
    auto read = readForm(*S, r);
    if (!read) return api::Fail(w, r, read.error());
    f = *read;
  }
  // Removes the spooled file on every way out below, early returns included. It may be closed
  // again by the release function, which does nothing the second time.
  struct closer {
    std::shared_ptr<form> f;
    ~closer() { f->Close(); }
  } close{f};
  // Must come before *f->file is used: without a file part the optional is empty, and this check
  // is what returns first.
  if (auto st = f->fileError(); !st) return api::Fail(w, r, st.error());
  if (f->nameNUL) {
    valid::Errors errs;
    errs.Add("name", "can't contain a null character");
    return api::Fail(w, r, errs.Err().error());
  }
  // A problem doesn't end the request here but goes to plan() together with the fields. The code
  // counts on plan() failing for it: an image with a problem isn't stored, and would otherwise
  // reach the PDF branch.
  auto [kind, problem] = fileKind(*f->file);
  std::optional<uploads::Upload> image;
  if (kind == "image" && problem.empty()) {
    fileBody body(f->file->Path);
    if (!body.ok()) return api::Fail(w, r, Errorf("opening the spooled file"));
    // Images are stored before the transaction opens, so that the write doesn't wait for the image
    // work. The limit is 50 × 1,048,576 bytes.
    auto stored = S->Uploads->Store(r.ctx, body, f->filename, 52'428'800, {});
    if (!stored) return api::Fail(w, r, uploads::FieldError(stored.error(), "file", "File"));
    image = std::move(*stored);
  }
  auto out = api::InTx(r, *S->DB, &db::DB::Write, rendered(*S, r, [&](const db::Tx& tx) -> Result<std::string> {
    auto p = TRY(plan(tx, f->in, nullptr, f->filename, problem));
    if (image) {
      // Claims the stored image in the transaction that inserts the document, so that neither is
      // saved without the other.
      TRY(S->Uploads->Use(tx, image->ID));
      return insert(*S, tx, p.changes, "", "image", p.name, p.folderID, std::nullopt, image->ID, false, std::nullopt);
    }
    auto u = TRY(S->Uploads->InsertPDF(tx, *f->file, f->filename, true));
    return insert(*S, tx, p.changes, "", "pdf", p.name, p.folderID, std::nullopt, u.ID, false, std::nullopt);
  }));
  // The id exists only after a successful write; on failure Answer() reports the error and no
  // Location is set.
  if (out) w.header().Set("Location", api::RecordURL(r, "documents", out->data.id));
  api::Answer(w, r, 201, out);
}

void Handlers::UpdateDocument(W& w, R& r, std::string id) {
  jsonInput j;
  if (auto st = api::Decode(r, "document", j); !st) return api::Fail(w, r, st.error());
  // Checked on the decoded JSON before the transaction, so a body that changes nothing never opens
  // a write.
  if (!changesAnything(j)) return api::Fail(w, r, api::ParamError("document", "is missing or invalid"));
  input in = decodeInput(j);
  api::Write(w, r, *S->DB, 200, rendered(*S, r, [&](const db::Tx& tx) -> Result<std::string> {
    TRY(update(*S, tx, id, in));
    return id;
  }));
}

void Handlers::DeleteDocument(W& w, R& r, std::string id) {
  // One delete can cover several documents, and the hooks run for each id that softDelete()
  // returns. All of it shares the transaction, so a failing hook stops the deletion as a whole.
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) -> Status {
    auto ids = TRY(softDelete(tx, id));
    for (const auto& x : ids) TRY(S->Hooks.Deleted.Run(tx, x));
    return attachmentsChanged(*S, tx, id);
  });
}

void Handlers::RestoreDocument(W& w, R& r, std::string id, api::RestoreDocumentParams) {
  // Mirrors the deletion: the hooks run for each document brought back, not only for the one named
  // in the request.
  api::Write(w, r, *S->DB, 200, rendered(*S, r, [&](const db::Tx& tx) -> Result<std::string> {
    auto ids = TRY(restore(tx, id));
    for (const auto& x : ids) TRY(S->Hooks.Restored.Run(tx, x));
    TRY(attachmentsChanged(*S, tx, id));
    return id;
  }));
}

// The record is read in a short transaction and the values needed are copied out, so no
// transaction stays open while the file is sent. The order after that matters: common headers,
// then 304, then the range, then the bytes.
void Handlers::GetDocumentFile(W& w, R& r, std::string id, api::GetDocumentFileParams p) {
  std::string disp = "inline";
  if (p.disposition) {
    if (!p.disposition->Valid()) return api::Fail(w, r, api::ParamError("disposition", "must be inline or attachment"));
    disp = p.disposition->str();
  }
  std::string name;
  std::int64_t updated = 0;
  uploads::Upload u;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    auto d = TRY(liveDocument(tx, id));
    name = d.name;
    updated = d.updated;
    u = TRY(S->Uploads->Get(tx, d.uploadID));
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  auto file = S->Uploads->Open(u);
  if (!file) return api::Fail(w, r, file.error());
  std::string type = "application/pdf", ext = ".pdf";
  // An email is always sent as an attachment, even if inline was asked for. Types not named here
  // keep the PDF defaults set above.
  if (u.ContentType == "message/rfc822") type = "message/rfc822", ext = ".eml", disp = "attachment";
  else if (u.ContentType == "image/png") type = "image/png", ext = ".png";
  else if (u.ContentType == "image/jpeg") type = "image/jpeg", ext = ".jpg";
  else if (u.ContentType == "image/webp") type = "image/webp", ext = ".webp";
  auto& h = w.header();
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Accept-Ranges", "bytes");
  h.Set("Content-Disposition", api::ContentDisposition(disp, api::Filename(name, ext)));
  // A matching date wins over a Range header. The headers set so far go out with the 304 too.
  if (notModified(w, r, updated)) return;
  // Taken from the opened file and used for both the range and the lengths, so that they agree
  // with the bytes sent.
  std::int64_t size = file->size;
  auto range = byteRange(p.range.value_or(""), size);
  h.Set("Content-Type", type);
  if (range.ranged && range.first < 0) {
    h.Del("Content-Type");
    h.Set("Content-Range", fmt::format("bytes */{}", size));
    w.WriteHeader(416);
    return;
  }
  std::int64_t offset = 0, n = size;
  int status = 200;
  if (range.ranged) {
    offset = range.first;
    // Both ends are included: 2 to 5 is 5 - 2 + 1 = 4 bytes.
    n = range.last - range.first + 1;
    status = 206;
    h.Set("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
  }
  h.Set("Content-Length", std::to_string(n));
  w.WriteHeader(status);
  // HEAD stops here, after the same status and headers that GET would get.
  if (r.method == "HEAD") return;
  copyOut(w, file->fd, offset, n);
}

// Images have a WebP preview and other documents may have a JPEG of a page. The choice made in the
// transaction decides both which file is opened and which type is announced, so the two must stay
// in step.
void Handlers::GetDocumentThumbnail(W& w, R& r, std::string id) {
  std::int64_t updated = 0;
  uploads::Upload u;
  bool image = false;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    auto d = TRY(liveDocument(tx, id));
    updated = d.updated;
    u = TRY(S->Uploads->Get(tx, d.uploadID));
    image = d.kind == "image";
    // An unset PageThumbnail counts as having none, and the answer is then 404.
    if (!image && !u.PageThumbnail.value_or(false)) return Fail(api::NotFound());
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  auto file = image ? S->Uploads->OpenPreview(u) : S->Uploads->OpenPage(u);
  if (!file) return api::Fail(w, r, file.error());
  w.header().Set("X-Content-Type-Options", "nosniff");
  if (notModified(w, r, updated)) return;
  w.header().Set("Content-Type", image ? "image/webp" : "image/jpeg");
  w.header().Set("Content-Length", std::to_string(file->size));
  w.WriteHeader(200);
  if (r.method == "HEAD") return;
  copyOut(w, file->fd, 0, file->size);
}

void Handlers::GetDocumentText(W& w, R& r, std::string id) {
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::DocumentTextResponse> {
    auto d = TRY(liveDocument(tx, id));
    // The left joins give a row even when no text or image record exists. The test for done
    // belongs in the join: in the WHERE it would drop each document without a finished image.
    auto rows = TRY(tx.Query("SELECT t.body, t.truncated, i.ocr_body FROM documents d "
                             "LEFT JOIN document_texts t ON t.document_id = d.id "
                             "LEFT JOIN document_images i ON i.document_id = d.id AND i.status = 'done' "
                             "WHERE d.id = ?",
                             id));
    api::DocumentTextResponse out;
    if (!TRY(rows.Next())) return out;
    std::optional<std::string> body, ocr;
    std::optional<bool> truncated;
    TRY(rows.Scan(body, truncated, ocr));
    // No text has been stored for the document, so the answer keeps its empty defaults and names
    // no reader.
    if (!body) return out;
    out.data.text = *body;
    out.data.truncated = truncated.value_or(false);
    // The order of the tests decides the reader. An image is credited to the model only if a
    // finished record has an ocr_body, and that text is then sent beside the main one; otherwise
    // the text came from OCR.
    if (d.kind == "email") out.data.read_by = api::DocumentTextReadBy("email");
    else if (d.kind == "image" && ocr) out.data.read_by = api::DocumentTextReadBy("model"), out.data.ocr_text = ocr;
    else if (d.kind == "image") out.data.read_by = api::DocumentTextReadBy("ocr");
    else out.data.read_by = api::DocumentTextReadBy("pdf");
    return out;
  });
}

void Handlers::GetDocumentAnalysis(W& w, R& r, std::string id) {
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::DocumentAnalysisResponse> {
    return api::DocumentAnalysisResponse{TRY(AnalysisJSON(tx, id))};
  });
}

void Handlers::CreateDocumentLink(W& w, R& r, api::CreateDocumentLinkParams) {
  linkInput in;
  if (auto st = api::Decode(r, "document_link", in); !st) return api::Fail(w, r, st.error());
  // The link is read back inside the transaction that wrote it, so the answer shows the stored
  // row. kLinkColumns and scanLink() have to agree on the order of the columns.
  auto out = api::InTx(r, *S->DB, &db::DB::Write, [&](db::Tx& tx) -> Result<api::DocumentLinkResponse> {
    std::string id = TRY(addLink(tx, in, &S->Hooks));
    auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM document_links WHERE id = ?", kLinkColumns), id));
    TRY(rows.Next());
    return api::DocumentLinkResponse{json(TRY(scanLink(rows)))};
  });
  api::Answer(w, r, 201, out);
}

void Handlers::DeleteDocumentLink(W& w, R& r, std::string id) {
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) { return removeLink(tx, id); });
}

// --- folders ---

namespace {

// The folder counterpart of rendered(): the work returns an id, and the folder is read again in
// the same transaction. foldersJSON() takes a list, so an id it doesn't find shows as an empty
// list and becomes 404.
template <class Work>
auto renderedFolder(Work work) {
  return api::Rendered(std::move(work), [](const db::Tx& tx, const std::string& id) -> Result<api::FolderResponse> {
    auto list = TRY(foldersJSON(tx, {id}));
    if (list.empty()) return Fail(api::NotFound());
    return api::FolderResponse{std::move(list.front())};
  });
}

Result<folderInput> decodeFolder(http::Request& r) {
  folderInput in;
  TRY(api::Decode(r, "folder", in));
  // Shared by create and update. A body with none of the four fields is refused here, before any
  // transaction starts.
  if (!in.name.Set && !in.parent_id.Set && !in.color.Set && !in.icon.Set)
    return Fail(api::ParamError("folder", "is missing or invalid"));
  return in;
}

}  // namespace

void Handlers::ListFolders(W& w, R& r, api::ListFoldersParams p) {
  listing::Spec spec{.Name = "folders",
                     .From = "folders",
                     .Columns = {{"name", {"sort_key", true}}, {"id", {"id", false}}, {"updated_at", {"updated_at", false}}},
                     .Orders = {"name", "id", "updated_at"},
                     .Order = "name"};
  auto q = r.Query();
  // The two filters contradict each other, since root means having no parent. With neither of
  // them, folders of all levels are listed.
  if (q.Has("root") && q.Has("parent_id"))
    return api::Fail(w, r, api::ParamError("root", "can't be combined with parent_id"));
  if (q.Has("root")) {
    if (q.Get("root") != "true") return api::Fail(w, r, api::ParamError("root", "must be true"));
    spec.Where.emplace_back("parent_id IS NULL");
    spec.Filter = "root";
  }
  if (q.Has("parent_id")) {
    std::string parent = q.Get("parent_id");
    if (!wellFormedID(parent)) return api::Fail(w, r, api::ParamError("parent_id", "must be an id"));
    spec.Where.emplace_back("parent_id = ?");
    spec.Args.emplace_back(parent);
    // The parent's id is part of the filter text, so listings of two different parents can be told
    // apart.
    spec.Filter = "parent:" + parent;
  }
  api::ListAnswer(
      w, r, *S->DB, api::SortingOf(p), [&](const db::Tx&) -> Result<listing::Spec> { return spec; },
      [&](const db::Tx& tx, const std::vector<std::string>& ids) { return foldersJSON(tx, ids); });
}

void Handlers::CreateFolder(W& w, R& r, api::CreateFolderParams) {
  auto in = decodeFolder(r);
  if (!in) return api::Fail(w, r, in.error());
  // The decoded input is captured by reference, which works because Create() runs the work before
  // this function returns.
  api::Create(w, r, *S->DB, "folders", renderedFolder([&](const db::Tx& tx) { return createFolder(tx, *in); }));
}

void Handlers::UpdateFolder(W& w, R& r, std::string id) {
  auto in = decodeFolder(r);
  if (!in) return api::Fail(w, r, in.error());
  api::Write(w, r, *S->DB, 200, renderedFolder([&](const db::Tx& tx) -> Result<std::string> {
    TRY(updateFolder(tx, id, *in));
    return id;
  }));
}

void Handlers::GetFolder(W& w, R& r, std::string id) {
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::FolderResponse> {
    // Fails for an unknown folder before front() is called, which would be undefined on an empty
    // list.
    TRY(getFolder(tx, id));
    auto list = TRY(foldersJSON(tx, {id}));
    return api::FolderResponse{std::move(list.front())};
  });
}

void Handlers::DeleteFolder(W& w, R& r, std::string id) {
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) { return deleteFolder(*S, tx, id); });
}

void Handlers::ListFolderCounts(W& w, R& r) {
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::Single<std::vector<api::FolderCount>>> {
    return api::Single<std::vector<api::FolderCount>>{TRY(folderCounts(tx))};
  });
}

}  // namespace velmo::documents
