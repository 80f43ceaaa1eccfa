// The e-mail parts of documents' JSON.
#include <fmt/format.h>

#include <set>

#include "api/models/shared.gen.hpp"
#include "emails/store/internal.hpp"
#include "emails/stored.hpp"
#include "people/people.hpp"

namespace velmo::emailstore {

namespace {

// One stored e-mail as the query reads it. The first block holds columns as they come; from, to
// and stored are decoded from the JSON text in sender, recipients and attachments. EmailsJSON
// gathers all rows first, so that the people and the attachments' documents can then be looked up
// once for the whole batch, and only after that builds each document's parts.
struct row {
  std::string id, kind;
  std::optional<std::string> subject, note, sender;
  std::string recipients, attachments;
  std::optional<std::int64_t> sent, delivered;
  bool forwarded = false, html = false, remote = false;
  std::optional<emails::Address> from;
  emails::Recipients to;
  std::vector<emails::StoredAttachment> stored;
};

// A stored empty string and a null both come out as missing.
std::optional<std::string> nonEmpty(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// Only null means no time; a stored 0 is a real time and comes out as one.
std::optional<Time> when(std::optional<std::int64_t> ms) {
  if (!ms) return std::nullopt;
  return db::Time(*ms);
}

}  // namespace

// The result holds only ids that have a document_emails row, so a caller must expect some of its
// ids to be absent. A failed query or scan fails the whole batch.
Result<std::map<std::string, documents::EmailParts>> EmailsJSON(const db::Tx& tx, std::string_view origin,
                                                                const std::vector<std::string>& ids) {
  std::map<std::string, documents::EmailParts> out;
  if (ids.empty()) return out;
  std::vector<row> rows;
  {
    // The block ends the cursor and its arguments before the next queries run on the same
    // transaction.
    auto args = db::TextArgs(ids);
    auto q = TRY(tx.QueryArgs(
        fmt::format("SELECT e.document_id, d.kind, e.subject, e.sender, e.recipients, e.sent_at, e.forwarded, "
                    "e.forward_note, coalesce(e.body_html, '') <> '', e.remote_images, e.attachments, e.forwarded_at "
                    "FROM document_emails e JOIN documents d ON d.id = e.document_id WHERE e.document_id IN ({})",
                    db::Marks(ids.size())),
        args));
    while (TRY(q.Next())) {
      row x;
      // Scan fills by position, so this order must follow the SELECT's columns exactly. The HTML
      // body is only tested for being non-empty there, which keeps whole bodies out of a listing.
      TRY(q.Scan(x.id, x.kind, x.subject, x.sender, x.recipients, x.sent, x.forwarded, x.note, x.html, x.remote,
                 x.attachments, x.delivered));
      // JSON that does not decode leaves the field empty instead of failing the batch. A sender
      // stored as the text "null" also ends up here as no address.
      if (x.sender) x.from = emails::DecodeAddress(*x.sender);
      if (auto to = emails::DecodeRecipients(x.recipients)) x.to = std::move(*to);
      if (auto list = emails::DecodeAttachments(x.attachments)) x.stored = std::move(*list);
      rows.push_back(std::move(x));
    }
  }
  if (rows.empty()) return out;

  std::vector<std::string> keys, attachmentIDs;
  std::set<std::string> seenKeys;
  for (const auto& x : rows) {
    // PartyKeys drops repeats within one message; seenKeys drops those shared between messages, so
    // a sender of ten e-mails is looked up once.
    for (auto& k : emails::PartyKeys(x.from, x.to))
      if (seenKeys.insert(k).second) keys.push_back(std::move(k));
    for (const auto& a : x.stored)
      if (!a.DocumentID.empty()) attachmentIDs.push_back(a.DocumentID);
  }
  auto people = TRY(people::MatchAttendees(tx, keys, {}));
  // Attachment documents that still exist and are not deleted. An id missing from this set is
  // reported as removed, whether its row is marked deleted or gone.
  std::set<std::string> live;
  if (!attachmentIDs.empty()) {
    auto args = db::TextArgs(attachmentIDs);
    for (auto& id : TRY(documents::idListArgs(
             tx,
             fmt::format("SELECT id FROM documents WHERE deleted_at IS NULL AND id IN ({})",
                         db::Marks(attachmentIDs.size())),
             args)))
      live.insert(std::move(id));
  }

  auto party = [&](const emails::Address& a) {
    api::EmailParty p;
    if (!a.Address.empty()) {
      p.address = a.Address;
      if (auto it = people.ByEmail.find(emails::PartyKey(a.Address)); it != people.ByEmail.end())
        p.person_id = it->second;
    }
    if (!a.Name.empty()) p.name = a.Name;
    return p;
  };
  for (const auto& x : rows) {
    documents::EmailParts parts;
    std::optional<api::EmailParty> from;
    if (x.from) from = party(*x.from);
    // An e-mail document gets full details; any other kind with a row here gets only the facts of
    // the message it came from.
    if (x.kind == "email") {
      api::EmailDetails d;
      d.subject = nonEmpty(x.subject);
      d.from = std::move(from);
      for (const auto& a : x.to.To) d.to.push_back(party(a));
      for (const auto& a : x.to.Cc) d.cc.push_back(party(a));
      d.sent_at = when(x.sent);
      d.forwarded_at = when(x.delivered);
      d.forwarded = x.forwarded;
      d.forward_note = nonEmpty(x.note);
      d.has_html = x.html;
      d.remote_images = x.remote;
      d.body_url = fmt::format("{}/api/v1/documents/{}/email_body", origin, x.id);
      for (const auto& a : x.stored) {
        api::EmailAttachment j;
        j.filename = a.Filename;
        j.content_type = a.ContentType;
        j.byte_size = std::int64_t(a.ByteSize);
        // The id is given out only for a live document, so a client is never handed a link to a
        // removed one; the status still tells removed from never kept.
        bool isLive = !a.DocumentID.empty() && live.contains(a.DocumentID);
        j.status = api::EmailAttachmentStatus(std::string(emails::AttachmentStatus(a, isLive)));
        if (isLive) j.document_id = a.DocumentID;
        d.attachments.push_back(std::move(j));
      }
      parts.details = std::move(d);
    } else {
      api::EmailOrigin o;
      o.subject = nonEmpty(x.subject);
      o.from = std::move(from);
      o.sent_at = when(x.sent);
      o.forwarded_at = when(x.delivered);
      parts.origin = std::move(o);
    }
    out.emplace(x.id, std::move(parts));
  }
  return out;
}

}  // namespace velmo::emailstore

namespace velmo::emailstore {

// Only a PDF has an origin line: the id of an e-mail document matches no row and gives the empty
// string, just like a PDF that has no e-mail row.
Result<std::string> EmailOriginText(const db::Tx& tx, const std::string& id) {
  auto rows = TRY(tx.Query("SELECT e.subject, e.sender, e.sent_at FROM document_emails e JOIN documents d ON d.id = "
                           "e.document_id WHERE d.id = ? AND d.kind = 'pdf'",
                           id));
  if (!TRY(rows.Next())) return std::string();
  std::optional<std::string> subject, sender;
  std::optional<std::int64_t> sent;
  TRY(rows.Scan(subject, sender, sent));
  return emails::OriginText(subject, sender, sent);
}

}  // namespace velmo::emailstore
