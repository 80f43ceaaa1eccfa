// What an imported message becomes, worked out without a database: the
// document's name and file name, its search text, the stored e-mail row and
// its JSON, and, on the way back out, the body page with its headers and
// the line about a PDF's e-mail. The documents store calls these inside or
// before its transactions; nothing here fails on a message Parse gave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "emails/emails.hpp"

namespace velmo::emails {

constexpr std::uint64_t kMaxAttachmentBytes = 52428800;  // a kept PDF attachment, 50 MB
constexpr size_t kMaxTextChars = 200000;                 // a stored text or body, in characters

// ---- Names ----------------------------------------------------------------

// The document's name: the subject squished and cut to 200 characters,
// "(No subject)" for a blank one.
std::string EmailName(const Message& m);
// The stored .eml's file name: the client's when it ends in ".eml", else
// the name's first 251 characters and ".eml".
std::string EmlFilename(std::string_view filename, std::string_view name);
// Whether an attachment's file name is short enough to keep it as a
// document of its own (fewer than 256 characters).
bool KeepableName(std::string_view filename);
// Whether the import keeps the e-mail itself: always, unless PDFs were
// kept and the message says nothing beyond carrying them.
bool KeepsEmail(const Message& m, size_t keptPDFs);

// ---- Text -------------------------------------------------------------------

std::string AddressText(std::string_view name, std::string_view address);
std::string AddressList(const std::vector<Address>& list);
// The text that makes an e-mail searchable: its header lines, the forward
// and the body.
std::string EmailText(const Message& m);
// Text in double quotes with backslash escapes, as the texts above and the
// line about a PDF's e-mail write notes and subjects.
std::string Quote(std::string_view s);

// A document's text row as the e-mail's import stores it.
struct StoredText {
  std::string Status;  // "ready", or "no_text" when the e-mail's text is empty
  std::string Body;    // empty unless ready, at most kMaxTextChars characters
  bool Truncated = false;
  std::string Digest;  // SHA-256 of Body, 32 bytes
};
StoredText TextOf(const Message& m);

// Whether the HTML body loads anything from the network.
bool RemoteContent(const Message& m);

// ---- The stored row -----------------------------------------------------------

struct StoredAttachment {
  std::string Filename;
  std::string ContentType;
  std::uint64_t ByteSize = 0;
  std::string DocumentID;  // empty when the attachment was not kept

  bool operator==(const StoredAttachment&) const = default;
};
// Every attachment of the message, in order, none kept yet.
std::vector<StoredAttachment> AttachmentList(const Message& m);

struct Recipients {
  std::vector<Address> To, Cc;
  bool operator==(const Recipients&) const = default;
};

// The stored JSON: an address as {"name","address"} (each left out when
// empty; "null" for none), the recipients as {"to","cc"} (each left out
// when empty), the attachments as a list.
std::string AddressJSON(const std::optional<Address>& a);
std::string RecipientsJSON(const std::vector<Address>& to, const std::vector<Address>& cc);
std::string AttachmentsJSON(const std::vector<StoredAttachment>& list);
// And read back: none when the text does not decode (or is null), which
// readers show as missing.
std::optional<Address> DecodeAddress(std::string_view json);
std::optional<Recipients> DecodeRecipients(std::string_view json);
std::optional<std::vector<StoredAttachment>> DecodeAttachments(std::string_view json);

// One row of document_emails, less the facts of the form (forwarding,
// creation time). An e-mail row sets every column; an origin row (of a PDF
// kept from a message that only carried it) the message's facts only.
struct EmailRow {
  std::optional<std::string> MessageID;  // null when empty
  std::optional<std::string> Subject;    // first 998 characters, null when empty
  std::string Sender = "null";           // AddressJSON of From
  std::string Recipients = "{}";
  std::optional<std::int64_t> SentAt;    // Unix ms
  bool Forwarded = false;
  std::optional<std::string> ForwardNote;
  std::optional<std::string> BodyText;
  std::optional<std::string> BodyHTML;
  bool RemoteImages = false;
  std::string Attachments = "[]";
};
EmailRow EmailRowOf(const Message& m, bool remote, const std::vector<StoredAttachment>& list);
EmailRow OriginRowOf(const Message& m);

// ---- Reading it back ---------------------------------------------------------

// The page of an e-mail's body: the cleaned HTML body when there is one,
// else the plain text; images lets remote images load. The cleaning stops
// when the context ends (a client gone), failing with its error.
Result<std::string> BodyPage(const Context& ctx, std::string_view text, std::string_view html, bool images);
// The headers the body page is served with, in order.
std::vector<std::pair<std::string, std::string>> BodyHeaders(bool images);

// The line about the e-mail a PDF came from, empty when nothing is known.
std::string OriginText(const std::optional<std::string>& subject, const std::optional<std::string>& sender,
                       std::optional<std::int64_t> sentAt);

// The state of a listed attachment: "not_saved" (never kept), "saved" (its
// document is live) or "removed".
std::string_view AttachmentStatus(const StoredAttachment& a, bool live);
// The key that matches an address to people: A to Z lowered.
std::string PartyKey(std::string_view address);
// The distinct keys of the addresses of a sender and recipients, in order,
// empty addresses left out.
std::vector<std::string> PartyKeys(const std::optional<Address>& from, const Recipients& to);

// ---- People named in an e-mail --------------------------------------------------

// One document's part of the text that people are looked for in: its name
// and its text, each on a line. An e-mail's source text is its own part
// followed by each attachment's.
void AppendSource(std::string& out, std::string_view name, std::string_view text);

// A person suggested for a document.
struct SuggestedPerson {
  std::optional<std::string> Email;  // the address the person was found by
  std::string PersonID;
  std::string PersonName;
  bool operator==(const SuggestedPerson&) const = default;
};
// What identifies the suggestion whatever the document: "person:<id>:".
std::string Fingerprint(std::string_view personID);
// The suggestion's title: the name's first 200 characters.
std::string SuggestionTitle(std::string_view name);
std::string PayloadJSON(const SuggestedPerson& p);
std::optional<SuggestedPerson> DecodePayload(std::string_view json);

}  // namespace velmo::emails
