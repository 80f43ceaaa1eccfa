// The two e-mail operations of the documents' API: importing an .eml and
// serving an e-mail's body page.
#include "api/answer.hpp"
#include "api/context.hpp"
#include "api/models/documents.gen.hpp"
#include "emails/store/internal.hpp"
#include "emails/stored.hpp"
#include "valid/valid.hpp"

namespace velmo::emailstore {

// Everything slow (reading the form, parsing, spooling the PDFs) happens before the transaction
// opens, so the database writer is held only while rows are written.
void Handlers::CreateEmailImport(W& w, R& r, api::CreateEmailImportParams) {
  std::shared_ptr<documents::form> f;
  // A form already read earlier in the request is taken from the context, because the request body
  // can be consumed only once.
  if (auto held = r.ctx.Value(documents::formKey)) {
    f = *held;
  } else {
    auto read = documents::readForm(*S, r, documents::formOf::email);
    if (!read) return api::Fail(w, r, read.error());
    f = *read;
  }
  // Declared as soon as the form is held, so that each return below, early failures included,
  // closes it exactly once.
  struct closer {
    std::shared_ptr<documents::form> f;
    ~closer() { f->Close(); }
  } close{f};
  // Must come first: the lines after it dereference f->file, which is there only when the form's
  // file was read without error.
  if (auto st = f->fileError(); !st) return api::Fail(w, r, st.error());
  if (f->file->Size == 0) return api::Fail(w, r, fileProblem("can't be blank"));
  if (f->file->Size > kFileLimit) return api::Fail(w, r, fileProblem("must be 50 MB or smaller"));
  auto m = parseSpooled(*f->file);
  if (!m) {
    if (m.error().Is(emails::ErrNotAnEmail()))
      return api::Fail(w, r,
                       fileProblem("isn't an email Velmo can read: export it from your mail app as an .eml file"));
    return api::Fail(w, r, m.error());
  }
  preparedEmail prepared = prepareEmail(*m, emails::RemoteContent(*m));
  spooledPDFs pdfs;
  if (auto st = spoolPDFs(*S, *m, pdfs); !st) return api::Fail(w, r, st.error());
  importForm form{.in = f->in, .file = &*f->file, .filename = f->filename, .dep = {}, .fwd = {}};
  // The first function runs in the write transaction; the second renders what it returned once
  // that has committed. An error from the first undoes the whole import.
  auto out = api::InTx(
      r, *S->DB, &db::DB::Write,
      api::Rendered([&](db::Tx& tx) { return importEmail(*S, tx, form, *m, pdfs, prepared); },
                    [&](const db::Tx& tx, const imported& got) -> Result<api::EmailImportResponse> {
                      api::EmailImportResponse a;
                      std::string origin = api::Origin(r.ctx);
                      // An empty id means the message only carried PDFs: data.email then stays
                      // unset and the answer lists documents alone.
                      if (!got.emailID.empty()) {
                        auto email = TRY(S->JSON(tx, origin, {got.emailID}));
                        if (!email.empty()) a.data.email = std::move(email.front());
                      }
                      a.data.documents = TRY(S->JSON(tx, origin, got.others));
                      a.data.duplicate = got.duplicate;
                      return a;
                    }));
  // A repeated message answers 200 and a new one 201. A failed import also picks 201 here, but
  // then `out` carries the error to answer with.
  api::Answer(w, r, out && out->data.duplicate ? 200 : 201, out);
}

void Handlers::GetDocumentEmailBody(W& w, R& r, std::string id, api::GetDocumentEmailBodyParams p) {
  bool images = p.images.value_or(false);
  // Either column may be NULL, hence optional: an e-mail can lack plain text or HTML, and the
  // missing one is passed on as an empty string.
  std::optional<std::string> text, html;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    auto rows = TRY(tx.Query("SELECT e.body_text, e.body_html FROM document_emails e JOIN documents d ON d.id = "
                             "e.document_id WHERE d.id = ? AND d.kind = 'email' AND d.deleted_at IS NULL",
                             id));
    // An unknown id, a document of another kind and a deleted e-mail all give no row, so a client
    // can't tell them apart.
    if (!TRY(rows.Next())) return Fail(api::NotFound());
    return rows.Scan(text, html);
  });
  if (!st) return api::Fail(w, r, st.error());
  // Cleaned anew on every request: a better cleaner also serves old e-mails.
  // A client gone stops the cleaning.
  auto page = emails::BodyPage(r.ctx, text.value_or(""), html.value_or(""), images);
  if (!page) return api::Fail(w, r, page.error());
  for (auto& [k, v] : emails::BodyHeaders(images)) w.header().Set(k, v);
  w.header().Set("Content-Length", std::to_string(page->size()));
  w.WriteHeader(200);
  // HEAD gets the same headers, Content-Length included, but no body.
  if (r.method != "HEAD") (void)w.Write(*page);
}

}  // namespace velmo::emailstore
