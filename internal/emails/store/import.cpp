// The import of one parsed message into documents.
#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "emails/store/internal.hpp"
#include "emails/stored.hpp"
#include "text/text.hpp"

namespace velmo::emailstore {

namespace {

// The forwarding facts of a stored row: a deposit keeps its id, a forwarded
// e-mail its arrival and id.
std::pair<std::optional<std::int64_t>, std::optional<std::string>> forwardingFacts(const importForm& f) {
  // A deposit wins over a forwarding when both are set. An import from the form handler has
  // neither, so both columns become NULL.
  if (f.dep) return {std::nullopt, f.dep->id};
  if (f.fwd) return {f.fwd->at, f.fwd->id};
  return {std::nullopt, std::nullopt};
}

Status insertRow(const db::Tx& tx, const std::string& id, const emails::EmailRow& row, const importForm& f) {
  auto [at, fid] = forwardingFacts(f);
  TRY(tx.Exec("INSERT INTO document_emails (document_id, message_id, subject, sender, recipients, sent_at, forwarded, "
              "forward_note, body_text, body_html, remote_images, attachments, created_at, forwarded_at, "
              "forwarding_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              id, row.MessageID, row.Subject, row.Sender, row.Recipients, row.SentAt, row.Forwarded, row.ForwardNote,
              row.BodyText, row.BodyHTML, row.RemoteImages, row.Attachments, tx.Now(), at, fid));
  return {};
}

// The e-mail's own text: ready with its body, or no text at all, which like
// a PDF without text is indexed but raises no TextReady.
Status storeEmailText(const documents::Store& s, const db::Tx& tx, const std::string& id,
                      const emails::StoredText& t) {
  db::Bytes digest(t.Digest.begin(), t.Digest.end());
  TRY(tx.Exec("INSERT INTO document_texts (document_id, status, body, truncated, digest, created_at) VALUES (?, ?, ?, "
              "?, ?, ?)",
              id, t.Status, t.Body, t.Truncated, digest, tx.Now()));
  // The text row has to exist before this call, and the hook comes last so that what it runs finds
  // both the row and the refreshed content.
  TRY(documents::refreshContent(tx, id));
  if (t.Status == "ready") TRY(s.Hooks.TextReady.Run(tx, id));
  return {};
}

// The targets the document already links in the change's column, hidden ones included.
Result<std::vector<std::string>> linked(const db::Tx& tx, const std::string& doc, const documents::kind& k) {
  // A column name can't be bound as a parameter, so it is formatted in from the kind; the document
  // id is still bound.
  return documents::idList(
      tx, fmt::format("SELECT {0} FROM document_links WHERE document_id = ? AND {0} IS NOT NULL", k.column), doc);
}

// Adds the planned links an earlier import lacks; never removes one.
Status addLinks(const documents::Store& s, const db::Tx& tx, const std::string& doc,
                const std::vector<documents::change>& changes) {
  // Holds just the missing links, per kind. A document linked to A that is imported again with A
  // and B gets the change "add B"; a kind with nothing missing is dropped.
  std::vector<documents::change> reduced;
  for (const auto& c : changes) {
    auto have = TRY(linked(tx, doc, *c.k));
    documents::change r{c.k, {}, {}};
    for (const auto& id : c.added)
      if (std::find(have.begin(), have.end(), id) == have.end()) r.added.push_back(id);
    if (!r.added.empty()) reduced.push_back(std::move(r));
  }
  // applyLinks tells whether anything changed, and only then is the document touched. Importing
  // again with the same links therefore leaves updated_at as it was.
  if (TRY(documents::applyLinks(tx, doc, reduced, &s.Hooks))) TRY(documents::touch(tx, doc));
  return {};
}

// Writes the e-mail document, its kept PDFs, its row and its text.
Result<imported> writeEmail(const documents::Store& s, const db::Tx& tx, importForm& f, const emails::Message& m,
                            spooledPDFs& pdfs, const preparedEmail& prepared, const documents::planned& p) {
  imported out;
  // The upload goes in first because the document row refers to its id. The e-mail takes the
  // deposit's id, if there is one.
  auto eml = TRY(s.Uploads->InsertEmail(tx, *f.file, emails::EmlFilename(f.filename, p.name)));
  out.emailID = TRY(documents::insert(s, tx, p.changes, f.dep ? f.dep->id : "", "email", p.name, p.folderID,
                                      std::nullopt, eml.ID, true, f.dep));
  // Has one entry per attachment, in the message's order, so pdf.index fits both this list and
  // m.Attachments. Entries without a kept PDF keep no document id.
  auto list = emails::AttachmentList(m);
  for (auto& pdf : pdfs.list) {
    const auto& name = m.Attachments[pdf.index].Filename;
    auto u = TRY(s.Uploads->InsertPDF(tx, pdf.file, name, true));
    // The PDF gets no links of its own, hence the empty changes: the form's links belong to the
    // e-mail, to which the PDF is tied by out.emailID.
    std::string id = TRY(documents::insert(s, tx, {}, "", "pdf", documents::NameFromFilename(name), p.folderID,
                                           out.emailID, u.ID, true, f.dep));
    list[pdf.index].DocumentID = id;
    out.others.push_back(std::move(id));
  }
  // A copy, because the prepared row was built before the PDFs had document ids. Its attachments
  // are written again now that the list holds them.
  emails::EmailRow row = prepared.row;
  row.Attachments = emails::AttachmentsJSON(list);
  TRY(insertRow(tx, out.emailID, row, f));
  TRY(storeEmailText(s, tx, out.emailID, prepared.text));
  TRY(documents::refreshDate(s, tx, out.emailID));
  for (const auto& id : out.others) TRY(documents::refreshDate(s, tx, id));
  // Without kept PDFs, or without an engine to read them, no attachment
  // will ever be read: the e-mail is complete now.
  if (pdfs.list.empty() || !s.Pages) TRY(s.Hooks.AttachmentsRead.Run(tx, out.emailID));
  return out;
}

// Writes the PDFs of a message that only carried them, each with the
// message's facts and the form's links.
Result<imported> writeAttachments(const documents::Store& s, const db::Tx& tx, importForm& f,
                                  const emails::Message& m, spooledPDFs& pdfs, const emails::EmailRow& row,
                                  const documents::planned& p) {
  imported out;
  for (auto& pdf : pdfs.list) {
    const auto& name = m.Attachments[pdf.index].Filename;
    auto u = TRY(s.Uploads->InsertPDF(tx, pdf.file, name, true));
    // A deposit has one id and document ids are unique, so just the first PDF takes it. For three
    // PDFs the given ids are the deposit's, "" and "".
    std::string given = f.dep && out.others.empty() ? f.dep->id : "";
    std::string id = TRY(documents::insert(s, tx, p.changes, given, "pdf", documents::NameFromFilename(name),
                                           p.folderID, std::nullopt, u.ID, true, f.dep));
    // Each PDF gets a row with the same message id. findImported relies on these rows to recognise
    // the message when no e-mail document was kept.
    TRY(insertRow(tx, id, row, f));
    out.others.push_back(std::move(id));
  }
  for (const auto& id : out.others) TRY(documents::refreshDate(s, tx, id));
  return out;
}

}  // namespace

preparedEmail prepareEmail(const emails::Message& m, bool remote) {
  return preparedEmail{emails::EmailRowOf(m, remote, emails::AttachmentList(m)), emails::OriginRowOf(m),
                       emails::TextOf(m)};
}

Result<emails::Message> parseSpooled(const uploads::Spooled& f) {
  // Binary mode keeps the line endings and bytes of the message as they were sent.
  std::ifstream in(f.Path, std::ios::binary);
  if (!in) return Fail(Errorf("opening the spooled e-mail"));
  return emails::Parse(in);
}

// Appends the keepable PDFs to `out`, which the caller owns. Each entry remembers its place among
// all attachments: a Word file followed by a PDF gives one entry with index 1.
Status spoolPDFs(const documents::Store& s, const emails::Message& m, spooledPDFs& out) {
  for (std::size_t i = 0; i < m.Attachments.size(); i++) {
    const auto& a = m.Attachments[i];
    // What can't be kept is never written out: a message may carry hundreds of parts.
    std::string_view head = std::string_view(a.Data).substr(0, 1024);
    // The cheap checks come before the spooling. The declared content type plays no part; the
    // first 1024 bytes and the file name decide.
    if (a.Data.empty() || std::int64_t(a.Data.size()) > kFileLimit || !uploads::LooksLikePDF(head) ||
        !emails::KeepableName(a.Filename))
      continue;
    bytesBody body(a.Data);
    auto f = TRY(s.Uploads->Spool(body, kFileLimit));
    // The file is judged again once it is spooled. A refused one must be removed here, since it
    // never reaches the list.
    if (!f.Problem(kFileLimit).empty() || !emails::KeepableName(a.Filename)) {
      f.Remove();
      continue;
    }
    out.list.push_back({i, std::move(f)});
  }
  return {};
}

Result<std::optional<imported>> findImported(const db::Tx& tx, std::string_view messageID) {
  // Messages without a Message-ID would otherwise all match each other, so they count as new every
  // time.
  if (messageID.empty()) return std::optional<imported>();
  // `d.kind <> 'email'` is 0 for an e-mail and 1 for the rest, so an e-mail document sorts first.
  // Documents in the trash don't count as imported.
  auto rows = TRY(tx.Query("SELECT d.id, d.kind FROM document_emails e JOIN documents d ON d.id = e.document_id "
                           "WHERE e.message_id = ? AND d.deleted_at IS NULL "
                           "ORDER BY d.kind <> 'email', d.sort_key, d.id",
                           messageID));
  imported out;
  out.duplicate = true;
  bool first = true;
  while (TRY(rows.Next())) {
    std::string id, kind;
    TRY(rows.Scan(id, kind));
    // Thanks to that order, looking at the first row is enough. With an e-mail there, its PDFs are
    // looked up by email_id below; otherwise every row is a PDF of the message.
    if (first && kind == "email") {
      out.emailID = std::move(id);
      break;
    }
    first = false;
    out.others.push_back(std::move(id));
  }
  if (!out.emailID.empty())
    out.others = TRY(documents::idList(
        tx, "SELECT id FROM documents WHERE email_id = ? AND deleted_at IS NULL ORDER BY sort_key, id", out.emailID));
  // No live row was found, so the message is new, even if `duplicate` was already set above.
  if (out.emailID.empty() && out.others.empty()) return std::optional<imported>();
  return std::optional<imported>(std::move(out));
}

Result<imported> importEmail(const documents::Store& s, const db::Tx& tx, importForm& f, const emails::Message& m,
                             spooledPDFs& pdfs, const preparedEmail& prepared) {
  // Changed on a copy, so the caller's form stays as it was. The document's name comes from the
  // message and replaces one given in the form.
  documents::input in = f.in;
  in.nameSet = true;
  in.name = emails::EmailName(m);
  auto p = TRY(documents::plan(tx, in, nullptr, "", ""));
  // The plan is made before this lookup, so a form it refuses fails for a repeated message too.
  // Lookup and inserts share one transaction.
  if (auto earlier = TRY(findImported(tx, m.MessageID))) {
    if (!earlier->emailID.empty()) {
      TRY(addLinks(s, tx, earlier->emailID, p.changes));
    } else {
      // Without an e-mail document the links were put on each PDF, so the new ones go there as
      // well.
      for (const auto& id : earlier->others) TRY(addLinks(s, tx, id, p.changes));
    }
    return std::move(*earlier);
  }
  imported out;
  // Decided by the number of PDFs kept, not of attachments: a message whose PDFs were all refused
  // must not vanish.
  if (emails::KeepsEmail(m, pdfs.list.size())) out = TRY(writeEmail(s, tx, f, m, pdfs, prepared, p));
  else out = TRY(writeAttachments(s, tx, f, m, pdfs, prepared.origin, p));
  // Runs after all rows and texts are written, the e-mail before its PDFs. A failing hook fails
  // the import, and a repeated message never gets here.
  if (!out.emailID.empty()) TRY(s.Hooks.Created.Run(tx, out.emailID));
  for (const auto& id : out.others) TRY(s.Hooks.Created.Run(tx, id));
  return out;
}

}  // namespace velmo::emailstore
