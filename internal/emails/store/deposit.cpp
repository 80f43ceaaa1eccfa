// Items the send-to service collects: deposited files and e-mails, and
// e-mails forwarded to the owner's address. Each is added once: an item
// handed over again is found by its id (or its Message-ID) and adds nothing.

#include "emails/store/internal.hpp"
#include "emails/stored.hpp"
#include "people/people.hpp"
#include "projects/projects.hpp"
#include "sync/sync.hpp"
#include "text/text.hpp"
#include "valid/valid.hpp"

namespace velmo::emailstore {

namespace {

// Removes a spooled file whatever the outcome.
struct removing {
  uploads::Spooled& f;
  ~removing() { f.Remove(); }
};

std::size_t runes(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Status filenameProblem(std::string_view name) {
  std::size_t n = runes(name);
  if (n >= 1 && n <= 255 && name.find('\0') == std::string_view::npos) return {};
  return Fail(fileProblem("name must be 1 to 255 characters, without a null character"));
}

// Whether a documents row with the id exists or ever did.
Result<bool> seen(const documents::Store& s, const Context& ctx, std::string_view id) {
  bool out = false;
  TRY(s.DB->Read(ctx, [&](db::Tx& tx) -> Status {
    out = TRY(sync::Seen(tx, "documents", "document", id));
    return {};
  }));
  return out;
}

// The folder a path of names joined by "/" leads to, from the top level;
// none when a name is not found. A top-level folder whose own name holds a
// slash is found by that whole name.
Result<std::optional<std::string>> folderByPath(const db::Tx& tx, std::string_view path) {
  std::string whole = text::Squish(path);
  if (whole.empty()) return std::optional<std::string>();
  std::string_view rest = whole;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::optional<std::string> found;
  std::string parent;
  for (;;) {
    auto slash = rest.find('/');
    std::string name = text::Squish(rest.substr(0, slash));
    found = TRY(documents::FolderNamed(tx, parent, name));
    if (!found) break;
    parent = *found;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (found || whole.find('/') == std::string::npos) return found;
  return documents::FolderNamed(tx, "", whole);
}

// The document input a deposit gives: its name, date, folder and links.
Result<documents::input> depositInput(const db::Tx& tx, const Deposited& d) {
  documents::input in;
  if (!d.Name.empty()) {
    in.nameSet = true;
    in.name = d.Name;
  }
  if (!d.DatedOn.empty()) {
    in.datedSet = true;
    if (documents::isDate(d.DatedOn)) in.datedOn = d.DatedOn;
    else in.datedBad = true;
  }
  if (auto folder = TRY(folderByPath(tx, d.Folder))) {
    in.folderSet = true;
    in.folderID = std::move(folder);
  }
  auto& projectIDs = in.lists[1];
  for (const auto& name : d.Projects)
    if (auto id = TRY(projects::Named(tx, name))) projectIDs.ids.push_back(*id);
  auto& personIDs = in.lists[3];
  for (const auto& who : d.People)
    if (auto m = TRY(people::Match(tx, who)); !m.ID.empty()) personIDs.ids.push_back(m.ID);
  projectIDs.set = !projectIDs.ids.empty();
  personIDs.set = !personIDs.ids.empty();
  return in;
}

documents::deposit depositFacts(const Deposited& d) { return {d.ID, db::Millis(d.At), d.Source}; }

// Spools bytes handed over in memory.
Result<uploads::Spooled> spoolBytes(const documents::Store& s, std::string_view bytes) {
  bytesBody body(bytes);
  return s.Uploads->Spool(body, kFileLimit);
}

}  // namespace

Status Store::AddDeposited(const Context& ctx, const Deposited& d) const {
  const documents::Store& s = *Docs;
  if (TRY(seen(s, ctx, d.ID))) return {};
  TRY(filenameProblem(d.Filename));
  auto spooled = spoolBytes(s, d.File);
  if (!spooled) return Fail(uploads::FieldError(spooled.error(), "file", "File"));
  removing cleanup{*spooled};
  auto [kind, problem] = documents::fileKind(*spooled);
  std::optional<uploads::Upload> image;
  if (kind == "image" && problem.empty()) {
    bytesBody body(d.File);
    auto stored = s.Uploads->Store(ctx, body, d.Filename, kFileLimit, {});
    if (!stored) return Fail(uploads::FieldError(stored.error(), "file", "File"));
    image = std::move(*stored);
  }
  return s.DB->Write(ctx, [&](db::Tx& tx) -> Status {
    auto in = TRY(depositInput(tx, d));
    auto p = TRY(documents::plan(tx, in, nullptr, d.Filename, problem));
    std::string upload;
    if (image) {
      TRY(s.Uploads->Use(tx, image->ID));
      upload = image->ID;
    } else {
      upload = TRY(s.Uploads->InsertPDF(tx, *spooled, d.Filename, true)).ID;
    }
    std::string id = TRY(documents::insert(s, tx, p.changes, d.ID, image ? "image" : "pdf", p.name, p.folderID,
                                           std::nullopt, upload, true, depositFacts(d)));
    if (in.datedOn)
      TRY(tx.Exec("UPDATE documents SET dated_on = ?, dated_on_set = 1 WHERE id = ?", *in.datedOn, id));
    return s.Hooks.Created.Run(tx, id);
  });
}

Status Store::AddDepositedEmail(const Context& ctx, const Deposited& d) const {
  const documents::Store& s = *Docs;
  bool before = false;
  TRY(s.DB->Read(ctx, [&](db::Tx& tx) -> Status {
    TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM document_emails WHERE forwarding_id = ?)", d.ID).Scan(before));
    return {};
  }));
  if (before || TRY(seen(s, ctx, d.ID))) return {};
  TRY(filenameProblem(d.Filename));
  if (d.File.empty() || std::int64_t(d.File.size()) > kFileLimit) return Fail(fileProblem("can't be read as an email"));
  auto spooled = TRY(spoolBytes(s, d.File));
  removing cleanup{spooled};
  auto m = parseSpooled(spooled);
  if (!m) {
    if (m.error().Is(emails::ErrNotAnEmail())) return Fail(fileProblem("can't be read as an email"));
    return Fail(m.error());
  }
  preparedEmail prepared = prepareEmail(*m, emails::RemoteContent(*m));
  spooledPDFs pdfs;
  TRY(spoolPDFs(s, *m, pdfs));
  return s.DB->Write(ctx, [&](db::Tx& tx) -> Status {
    // Written in between by another road: the earlier import stays as it is.
    if (TRY(findImported(tx, m->MessageID))) return {};
    Deposited where;
    where.Folder = d.Folder;
    where.People = d.People;
    where.Projects = d.Projects;
    importForm f{.in = TRY(depositInput(tx, where)),
                 .file = &spooled,
                 .filename = d.Filename,
                 .dep = depositFacts(d),
                 .fwd = {}};
    TRY(importEmail(s, tx, f, *m, pdfs, prepared));
    return {};
  });
}

Result<Forwarded> Store::ImportForwarded(const Context& ctx, std::string_view raw, Time at,
                                         std::string_view id) const {
  const documents::Store& s = *Docs;
  Forwarded out;
  TRY(s.DB->Read(ctx, [&](db::Tx& tx) -> Status {
    // The documents the import made: those with a row of this forwarding
    // id, and the attachments of such an e-mail, which have no row.
    out.IDs = TRY(documents::idList(tx,
                                    "SELECT id FROM documents WHERE id IN (SELECT document_id FROM document_emails "
                                    "WHERE forwarding_id = ?1) OR email_id IN (SELECT document_id FROM "
                                    "document_emails WHERE forwarding_id = ?1) ORDER BY kind <> 'email', sort_key, id",
                                    id));
    return {};
  }));
  if (!out.IDs.empty()) {
    out.Duplicate = true;
    return out;
  }
  if (raw.empty() || std::int64_t(raw.size()) > kFileLimit) return Fail(emails::ErrNotAnEmail());
  auto spooled = TRY(spoolBytes(s, raw));
  removing cleanup{spooled};
  auto m = TRY(parseSpooled(spooled));
  preparedEmail prepared = prepareEmail(m, emails::RemoteContent(m));
  spooledPDFs pdfs;
  TRY(spoolPDFs(s, m, pdfs));
  importForm f{.in = {}, .file = &spooled, .filename = "", .dep = {}, .fwd = forwarding{db::Millis(at), std::string(id)}};
  TRY(s.DB->Write(ctx, [&](db::Tx& tx) -> Status {
    auto got = TRY(importEmail(s, tx, f, m, pdfs, prepared));
    out.IDs.clear();
    if (!got.emailID.empty()) out.IDs.push_back(got.emailID);
    out.IDs.insert(out.IDs.end(), got.others.begin(), got.others.end());
    out.Duplicate = got.duplicate;
    return {};
  }));
  return out;
}

}  // namespace velmo::emailstore
