// The stored forms of an imported message and the pages and lines read
// back from them.
#include "emails/stored.hpp"

#include <openssl/sha.h>
#include <unicode/uchar.h>

#include <boost/json.hpp>
#include <chrono>
#include <fmt/format.h>
#include <unordered_set>

#include "emails/internal.hpp"
#include "text/text.hpp"

namespace velmo::emails {
namespace json = boost::json;
namespace {

// Indexed by month number less one, so March (3) is entry 2.
constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
// Sunday must come first: the index is weekday::c_encoding, which counts from Sunday as 0.
constexpr std::string_view kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

// Counts characters of UTF-8 text by skipping continuation bytes (10xxxxxx): "é" is the two bytes
// C3 A9 and counts as one.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Gives the 32 raw bytes, not hex, so the result can hold zero bytes and must be handled by its
// length.
std::string sha256(std::string_view s) {
  std::string d(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), reinterpret_cast<unsigned char*>(d.data()));
  return d;
}

std::string dayText(std::chrono::sys_days day) {
  std::chrono::year_month_day ymd(day);
  return fmt::format("{} {} {}", static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()));
}

// "Tuesday 5 March 2024 09:07 +0100": the wall-clock time at the offset it
// was written in.
std::string dateText(const Zoned& z) {
  using namespace std::chrono;
  // Adding the offset to the instant makes the UTC calendar arithmetic below yield the writer's
  // local day and time; the result is no longer a true instant.
  auto local = z.At + seconds(z.Offset);
  // floor, not a cast, keeps the minutes of the day from going negative for dates before 1970.
  auto day = floor<days>(local);
  auto minutes = duration_cast<std::chrono::minutes>(local - day).count();
  // The sign is split off first so that the division and remainder work on a positive number:
  // -19800 seconds is -330 minutes, written as "-0530".
  int off = z.Offset / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{} {} {:02}:{:02} {}{:02}{:02}", kWeekdays[weekday(day).c_encoding()], dayText(day),
                     minutes / 60, minutes % 60, sign, off / 60, off % 60);
}

// An address with neither part becomes {}, which differs from the "null" that AddressJSON writes
// for no address at all.
json::object addressObject(const Address& a) {
  json::object o;
  if (!a.Name.empty()) o["name"] = a.Name;
  if (!a.Address.empty()) o["address"] = a.Address;
  return o;
}

json::array addressArray(const std::vector<Address>& list) {
  json::array out;
  for (const auto& a : list) out.push_back(addressObject(a));
  return out;
}

// The error_code overload reports bad input without throwing. Empty input or text after the value
// counts as an error too.
std::optional<json::value> parseJSON(std::string_view s) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(s.data(), s.size()), ec);
  if (ec) return std::nullopt;
  return v;
}

// A member that must be text when it is there.
bool textMember(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(json::string_view(key.data(), key.size()));
  // A missing member is fine and leaves out untouched, but one that is there with another type,
  // null included, fails the decoding.
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

std::optional<Address> addressFrom(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  Address a;
  if (!textMember(v.get_object(), "name", a.Name) || !textMember(v.get_object(), "address", a.Address)) {
    return std::nullopt;
  }
  return a;
}

// On failure out may already hold the addresses before the bad one, so the caller has to drop it,
// as DecodeRecipients does.
bool addressesFrom(const json::object& o, std::string_view key, std::vector<Address>& out) {
  const json::value* v = o.if_contains(json::string_view(key.data(), key.size()));
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  for (const auto& item : v->get_array()) {
    auto a = addressFrom(item);
    if (!a) return false;
    out.push_back(std::move(*a));
  }
  return true;
}

std::string_view orEmpty(const std::optional<std::string>& s) { return s ? std::string_view(*s) : std::string_view(); }

std::optional<std::string> nonEmpty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

// ---- Names ----------------------------------------------------------------

std::string EmailName(const Message& m) {
  std::string name = text::Squish(m.Subject);
  // The cut can fall just after a space, so the name is squished once more.
  if (runeCount(name) > 200) name = text::Squish(text::CapRunes(name, 200));
  // Tested last, on the final name, so that a subject of nothing but white space gets the
  // placeholder too.
  if (BlankSubject(name)) return "(No subject)";
  return name;
}

std::string EmlFilename(std::string_view filename, std::string_view name) {
  // The ending is compared without regard to case, so "Note.EML" is kept as it is, and uncut.
  if (lowerASCII(filename).ends_with(".eml")) return std::string(filename);
  // 251 characters and the four of ".eml" make 255, the longest name that KeepableName accepts.
  return text::CapRunes(name, 251) + ".eml";
}

bool KeepableName(std::string_view filename) { return runeCount(filename) < 256; }

// With no PDF kept the e-mail stays even if it has nothing but attachments; otherwise the import
// would leave no document at all.
bool KeepsEmail(const Message& m, size_t keptPDFs) { return keptPDFs == 0 || !m.OnlyAttachments(); }

// ---- Text -------------------------------------------------------------------

std::string AddressText(std::string_view name, std::string_view address) {
  if (name.empty()) return std::string(address);
  if (address.empty()) return std::string(name);
  return fmt::format("{} <{}>", name, address);
}

std::string AddressList(const std::vector<Address>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ", ";
    out += AddressText(a.Name, a.Address);
  }
  return out;
}

// Walks the text one UTF-8 character at a time, decoding each only to classify it; printable ones
// are copied as their original bytes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The first byte tells the length of the sequence.
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A sequence cut off at the end of the text is shortened to the bytes that are left, so
    // nothing is read past the end.
    if (i + n > s.size()) n = s.size() - i;
    char32_t r = c;
    if (n > 1) {
      // Drops the length bits of the first byte, then adds six bits from each following byte. For
      // C3 A9 the mask is 1F, leaving 3, and (3 << 6) | 29 hex gives E9, "é".
      r = c & (0xFF >> (n + 1));
      for (size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default: {
        // Printable: letters, marks, numbers, punctuation, symbols and the
        // ASCII space.
        auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
        bool printable = r == ' ' || (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK));
        if (printable) {
          out.append(s, i, n);
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Header lines come first, then the forward note, a blank line and the body. Changing this layout
// changes both the searchable text and the digest that TextOf takes of it.
std::string EmailText(const Message& m) {
  std::string out;
  auto line = [&](std::string_view label, std::string_view value) {
    // An empty value drops its whole line, so no bare label gets into the text.
    if (!value.empty()) out += fmt::format("{}: {}\n", label, value);
  };
  if (m.From) line("From", AddressText(m.From->Name, m.From->Address));
  line("To", AddressList(m.To));
  line("Cc", AddressList(m.Cc));
  if (m.Date) line("Date", dateText(*m.Date));
  line("Subject", m.Subject);
  if (m.Forwarded) {
    out += "(Forwarded to the owner";
    if (!m.ForwardNote.empty()) out += ", who wrote: " + Quote(m.ForwardNote);
    out += ")\n";
  }
  out += '\n';
  out += m.Text;
  // Trimming also removes the blank line when there is no header or body, which lets TextOf
  // recognise a message with nothing to read by an empty string.
  return trimSpace(out);
}

StoredText TextOf(const Message& m) {
  StoredText t;
  std::string whole = EmailText(m);
  if (whole.empty()) {
    // A text row that is ready needs a body: an e-mail with nothing to
    // read is one without text, like a PDF without any.
    t.Status = "no_text";
  } else {
    t.Status = "ready";
    t.Body = text::CapRunes(whole, kMaxTextChars);
    // The sizes are in bytes while the limit is in characters; comparing them still works, because
    // any cut makes the body shorter.
    t.Truncated = t.Body.size() < whole.size();
  }
  // The digest covers the capped body, not the whole text, so it matches what is stored. A row
  // without text gets the digest of the empty string.
  t.Digest = sha256(t.Body);
  return t;
}

// Runs the sanitizer only for its Remote flag and discards the cleaned page. The import hands the
// result on to EmailRowOf, so it need not be worked out again on reading.
bool RemoteContent(const Message& m) { return !m.HTML.empty() && Sanitize(m.HTML, false).Remote; }

// ---- The stored row -----------------------------------------------------------

std::vector<StoredAttachment> AttachmentList(const Message& m) {
  // Positions must stay those of m.Attachments: a spooled PDF refers to its attachment by index,
  // and the import fills in DocumentID afterwards.
  std::vector<StoredAttachment> out;
  out.reserve(m.Attachments.size());
  for (const auto& a : m.Attachments) out.push_back({a.Filename, a.ContentType, a.Data.size(), {}});
  return out;
}

std::string AddressJSON(const std::optional<Address>& a) {
  // The same text as EmailRow's default Sender; DecodeAddress reads it back as no address.
  if (!a) return "null";
  return json::serialize(addressObject(*a));
}

// With no recipients the result is "{}", again the row's default, and it decodes to two empty
// lists.
std::string RecipientsJSON(const std::vector<Address>& to, const std::vector<Address>& cc) {
  json::object o;
  if (!to.empty()) o["to"] = addressArray(to);
  if (!cc.empty()) o["cc"] = addressArray(cc);
  return json::serialize(o);
}

std::string AttachmentsJSON(const std::vector<StoredAttachment>& list) {
  json::array out;
  for (const auto& a : list) {
    json::object o;
    o["filename"] = a.Filename;
    o["content_type"] = a.ContentType;
    o["byte_size"] = a.ByteSize;
    // Left out for an attachment that was not kept; DecodeAttachments then leaves DocumentID
    // empty, which AttachmentStatus reads as not saved.
    if (!a.DocumentID.empty()) o["document_id"] = a.DocumentID;
    out.push_back(std::move(o));
  }
  return json::serialize(out);
}

std::optional<Address> DecodeAddress(std::string_view s) {
  auto v = parseJSON(s);
  if (!v) return std::nullopt;
  return addressFrom(*v);
}

std::optional<Recipients> DecodeRecipients(std::string_view s) {
  auto v = parseJSON(s);
  if (!v || !v->is_object()) return std::nullopt;
  Recipients r;
  if (!addressesFrom(v->get_object(), "to", r.To) || !addressesFrom(v->get_object(), "cc", r.Cc)) {
    return std::nullopt;
  }
  return r;
}

// All or nothing: one malformed entry makes the whole list undecodable, so a reader never gets a
// shortened list that looks complete.
std::optional<std::vector<StoredAttachment>> DecodeAttachments(std::string_view s) {
  auto v = parseJSON(s);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<StoredAttachment> out;
  for (const auto& item : v->get_array()) {
    if (!item.is_object()) return std::nullopt;
    const auto& o = item.get_object();
    StoredAttachment a;
    if (!textMember(o, "filename", a.Filename) || !textMember(o, "content_type", a.ContentType) ||
        !textMember(o, "document_id", a.DocumentID)) {
      return std::nullopt;
    }
    // Unlike the text members, the size has to be there.
    const json::value* size = o.if_contains("byte_size");
    if (size == nullptr) return std::nullopt;
    // The parser gives an integer that fits as signed and only larger ones as unsigned, so an
    // ordinary size such as 1234 takes the second branch though it was written from an unsigned
    // value. Negative numbers and fractions are refused.
    if (size->is_uint64()) {
      a.ByteSize = size->get_uint64();
    } else if (size->is_int64() && size->get_int64() >= 0) {
      a.ByteSize = static_cast<std::uint64_t>(size->get_int64());
    } else {
      return std::nullopt;
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Sets only the message's id, subject, sender and date; the rest keeps EmailRow's defaults, so an
// origin row lists no recipients, bodies or attachments.
EmailRow OriginRowOf(const Message& m) {
  EmailRow r;
  r.MessageID = nonEmpty(m.MessageID);
  r.Subject = nonEmpty(text::CapRunes(m.Subject, 998));
  r.Sender = AddressJSON(m.From);
  if (m.Date) r.SentAt = UnixMillis(m.Date->At);
  return r;
}

// Builds on the origin row, so a change there reaches both kinds of row. The list passed in may
// still lack document ids; Attachments is a snapshot and has to be written again once they are
// known.
EmailRow EmailRowOf(const Message& m, bool remote, const std::vector<StoredAttachment>& list) {
  EmailRow r = OriginRowOf(m);
  r.Recipients = RecipientsJSON(m.To, m.Cc);
  r.Forwarded = m.Forwarded;
  r.ForwardNote = nonEmpty(m.ForwardNote);
  // Only the plain text is capped; the HTML is kept whole, as a cut could fall inside a tag. An
  // empty text is stored as an empty string, not as null.
  r.BodyText = text::CapRunes(m.Text, kMaxTextChars);
  r.BodyHTML = nonEmpty(m.HTML);
  r.RemoteImages = remote;
  r.Attachments = AttachmentsJSON(list);
  return r;
}

// ---- Reading it back ---------------------------------------------------------

Result<std::string> BodyPage(const Context& ctx, std::string_view text, std::string_view html, bool images) {
  // A plain-text page ignores the images choice, having none to load.
  if (html.empty()) return TextPage(text);
  // The stored HTML is cleaned on each reading, since images decides what may stay. No result
  // means the stop token ended the work.
  std::optional<Cleaned> c = Sanitize(html, images, ctx.StopToken());
  // The context may not carry an error of its own yet, so a plain cancellation stands in for it.
  if (!c) return Fail(ctx.Err().value_or(ErrCanceled()));
  return Page(c->Styles, c->Body);
}

std::vector<std::pair<std::string, std::string>> BodyHeaders(bool images) {
  // Everything is refused by default and then opened piece by piece: inline styles, embedded fonts
  // and images. The sandbox grants no scripts, only popups, so that links can open in a window of
  // their own outside the sandbox.
  std::string policy = "default-src 'none'; style-src 'unsafe-inline'; font-src data:; img-src ";
  // This must agree with the images choice given to BodyPage: if only the page allowed remote
  // images, the browser would still block them.
  policy += images ? "data: https: http:" : "data:";
  policy += "; base-uri 'none'; form-action 'none'; frame-ancestors 'self'; sandbox allow-popups "
            "allow-popups-to-escape-sandbox";
  return {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy", std::move(policy)},
      {"Referrer-Policy", "no-referrer"},
      {"X-DNS-Prefetch-Control", "off"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
  };
}

std::string OriginText(const std::optional<std::string>& subject, const std::optional<std::string>& sender,
                       std::optional<std::int64_t> sentAt) {
  std::vector<std::string> parts;
  if (sender) {
    // An address stored as {} decodes but names nobody, so it adds no "from" part.
    if (auto a = DecodeAddress(*sender); a && (!a->Name.empty() || !a->Address.empty())) {
      parts.push_back("from " + AddressText(a->Name, a->Address));
    }
  }
  if (sentAt) {
    // The stored time has no offset, so this is the day in UTC and can differ from the local day
    // that EmailText shows.
    parts.push_back("sent " + dayText(std::chrono::floor<std::chrono::days>(FromUnixMillis(*sentAt))));
  }
  // orEmpty makes a null subject look empty, so the dereference happens only when there is a
  // value.
  if (!orEmpty(subject).empty()) parts.push_back("subject " + Quote(*subject));
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::string_view AttachmentStatus(const StoredAttachment& a, bool live) {
  // Checked first, so live has no effect on an attachment that never had a document.
  if (a.DocumentID.empty()) return "not_saved";
  return live ? "saved" : "removed";
}

// Both the gathering of keys and the later lookup have to go through this, or addresses differing
// only in case would not match.
std::string PartyKey(std::string_view address) { return lowerASCII(address); }

std::vector<std::string> PartyKeys(const std::optional<Address>& from, const Recipients& to) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // The set decides whether a key is new, and the vector keeps the order of first sight: sender,
  // To, then Cc.
  auto add = [&](const Address& a) {
    if (a.Address.empty()) return;
    std::string k = PartyKey(a.Address);
    if (seen.insert(k).second) out.push_back(std::move(k));
  };
  if (from) add(*from);
  for (const auto& a : to.To) add(a);
  for (const auto& a : to.Cc) add(a);
  return out;
}

// ---- People named in an e-mail --------------------------------------------------

void AppendSource(std::string& out, std::string_view name, std::string_view text) {
  out.append(name);
  out += '\n';
  out.append(text);
  out += '\n';
}

// The closing colon ends the id, so "person:1:" is not a prefix of "person:12:".
std::string Fingerprint(std::string_view personID) { return fmt::format("person:{}:", personID); }

std::string SuggestionTitle(std::string_view name) { return text::CapRunes(name, 200); }

std::string PayloadJSON(const SuggestedPerson& p) {
  json::object o;
  if (p.Email) {
    o["email"] = *p.Email;
  } else {
    // A missing address is written as an explicit null, so the member is there in every payload;
    // DecodePayload accepts both null and a missing member.
    o["email"] = nullptr;
  }
  o["person_id"] = p.PersonID;
  o["person_name"] = p.PersonName;
  return json::serialize(o);
}

// The address is optional, but the person's id and name must both be text, or there is no result.
// Other members are ignored.
std::optional<SuggestedPerson> DecodePayload(std::string_view s) {
  auto v = parseJSON(s);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->get_object();
  SuggestedPerson p;
  const json::value* email = o.if_contains("email");
  if (email != nullptr && !email->is_null()) {
    if (!email->is_string()) return std::nullopt;
    p.Email = std::string(email->get_string());
  }
  const json::value* id = o.if_contains("person_id");
  const json::value* name = o.if_contains("person_name");
  if (id == nullptr || !id->is_string() || name == nullptr || !name->is_string()) return std::nullopt;
  p.PersonID = std::string(id->get_string());
  p.PersonName = std::string(name->get_string());
  return p;
}

}  // namespace velmo::emails
