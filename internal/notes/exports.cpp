// The note exports: a Markdown document, and the parts of a PDF that the
// layout engine draws, both downloaded as files.
#include <date/tz.h>
#include <fmt/format.h>

#include "api/answer.hpp"
#include "api/download.hpp"
#include "categories/categories.hpp"
#include "notes/handlers.hpp"
#include "notes/internal.hpp"
#include "uploads/uploads.hpp"
#include "zones/convert.hpp"

namespace velmo::notes {

const Error& ErrPDFTimeout() {
  static const Error& e = *new Error(Error::New("pdfthumb: the render took too long"));
  return e;
}

namespace {

constexpr int kMaxPDFBuilds = 2;

void download(http::ResponseWriter& w, std::string_view type, const std::string& name, std::string_view ext,
              std::string_view bytes) {
  auto& h = w.header();
  h.Set("Content-Type", type);
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Disposition", api::ContentDisposition("attachment", api::Filename(name, ext)));
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Length", std::to_string(bytes.size()));
  w.WriteHeader(200);
  if (!bytes.empty()) (void)w.Write(bytes);
}

struct document {
  std::string text, name;
};

// "5 March 2026" of the instant in the zone (UTC without one).
std::string dayText(std::int64_t ms, const date::time_zone* zone) {
  static constexpr std::string_view months[] = {"January", "February", "March",     "April",   "May",      "June",
                                                "July",    "August",   "September", "October", "November", "December"};
  auto t = db::Time(ms);
  auto local = zone ? zones::ToLocal(zone, t) : date::local_time<std::chrono::milliseconds>(
                                                                        t.time_since_epoch());
  std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(
      std::chrono::sys_days(std::chrono::floor<std::chrono::days>(local).time_since_epoch()))};
  return fmt::format("{} {} {}", unsigned(d.day()), months[unsigned(d.month()) - 1], int(d.year()));
}

}  // namespace

// Markdown ---------------------------------------------------------------------

static Result<document> markdown(const Store& s, const Context& ctx, const std::string& id) {
  document out;
  TRY(s.DB->Read(ctx, [&](db::Tx& tx) -> Status {
    TRY(liveNote(tx, id));
    auto page = TRY(loadPage(s, tx, {id}, false));
    if (page.empty()) return Fail(api::NotFound());
    const auto& l = page.front();
    std::string body = notebody::Markdown(l.row.body, *l.names);
    std::string title = notebody::MarkdownTitle(l.row.title.value_or(""));
    if (!title.empty()) {
      out.text = title + "\n";
      if (!body.empty()) out.text += "\n" + body;
    } else {
      out.text = body;
    }
    out.name = l.name();
    return {};
  }));
  return out;
}

void Handlers::GetNoteMarkdown(W& w, R& r, std::string id) {
  auto doc = markdown(*S, r.ctx, id);
  if (!doc) return api::Fail(w, r, doc.error());
  download(w, "text/markdown; charset=utf-8", doc->name, ".md", doc->text);
}

// PDF --------------------------------------------------------------------------

Result<Printable> Store::printable(const Context& ctx, const std::string& id) const {
  Printable out;
  std::map<std::string, std::string> uploadIDs;
  std::map<std::string, uploads::Upload> records;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
    TRY(liveNote(tx, id));
    auto page = TRY(loadPage(*this, tx, {id}, false));
    if (page.empty()) return Fail(api::NotFound());
    const auto& l = page.front();
    std::string category;
    if (l.row.categoryID) category = TRY(categories::Name(tx, *l.row.categoryID));
    const date::time_zone* zone = nullptr;
    if (Zone) zone = TRY(Zone(tx));
    uploadIDs = TRY(noteUploads(*this, tx, id));
    if (Uploads && !uploadIDs.empty()) {
      std::vector<std::string> ids;
      for (const auto& [_, u] : uploadIDs) ids.push_back(u);
      records = TRY(Uploads->List(tx, ids));
    }
    std::vector<std::string> meta;
    if (!category.empty()) meta.push_back(category);
    if (l.row.kind) {
      auto it = kindLabels().find(*l.row.kind);
      meta.push_back(it != kindLabels().end() && !it->second.empty() ? it->second : *l.row.kind);
    }
    meta.push_back(dayText(l.row.editedAt, zone));
    for (std::size_t i = 0; i < meta.size(); ++i) out.Meta += (i ? " \u00b7 " : "") + meta[i];
    out.Title = l.row.title.value_or("");
    out.FileName = l.name();
    out.Tree = notebody::Tree(l.row.body, *l.names);
    return {};
  }));
  if (Uploads && Pages)
    for (const auto& [signedID, uploadID] : uploadIDs) {
      auto rec = records.find(uploadID);
      if (rec == records.end()) continue;
      auto picture = Uploads->Preview(rec->second);
      Result<PDFImage> img = picture ? Pages->Image(*picture) : Result<PDFImage>(Fail(picture.error()));
      if (!img) {
        Log.Warn("a note's image left out of its PDF", {{"note", id}, {"upload", uploadID}, {"error", img.error()}});
        continue;
      }
      out.Images[signedID] = std::move(*img);
    }
  return out;
}

void Handlers::GetNotePdf(W& w, R& r, std::string id) {
  if (!PDF || !S->Pages) return api::NotImplemented(w, r);
  if (S->pdfBuilds.fetch_add(1) + 1 > kMaxPDFBuilds) {
    S->pdfBuilds.fetch_sub(1);
    api::Error busy{.Status = 503,
                    .Code = "busy",
                    .Message = "Velmo is making other PDFs just now. Please try again in a moment."};
    busy.Header.Set("Retry-After", "5");
    return api::Fail(w, r, busy);
  }
  struct release {
    std::atomic<std::int32_t>& n;
    ~release() { n.fetch_sub(1); }
  } done{S->pdfBuilds};
  auto parts = S->printable(r.ctx, id);
  if (!parts) return api::Fail(w, r, parts.error());
  auto pdf = S->Pages->Make(r.ctx, *parts);
  if (!pdf) {
    if (pdf.error().Is(ErrPDFTimeout()))
      return api::Fail(w, r,
                       api::Error{.Status = 503,
                                  .Code = "timeout",
                                  .Message = "Velmo took too long to make this note into a PDF. Please try again, or "
                                             "split it into shorter notes."});
    return api::Fail(w, r, pdf.error());
  }
  download(w, "application/pdf", parts->FileName, ".pdf", *pdf);
}

}  // namespace velmo::notes
