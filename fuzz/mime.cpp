// The e-mail reader, the unwrapping of forwards and the stored forms of a
// message. Beyond not crashing: every failure is a not-an-email error; the
// texts a message gives are valid UTF-8 within their limits; the stored
// JSON reads back to the message's own facts.
//
// Input: one message as sent.
#include <string>

#include "emails/emails.hpp"
#include "emails/internal.hpp"
#include "emails/stored.hpp"
#include "fuzz.hpp"

namespace velmo::fuzz {
namespace {

void CheckText(std::string_view s, std::size_t limit, bool oneLine, const char* what) {
  Check(s.size() <= limit, what, s.substr(0, 200));
  Check(emails::validUTF8(s) == s, what, s.substr(0, 200));
  if (oneLine) Check(s.find_first_of("\r\n\t") == std::string_view::npos, what, s);
}

void CheckMessage(const emails::Message& m) {
  CheckText(m.Subject, 998, true, "the subject is one line of at most 998 bytes of UTF-8");
  CheckText(m.MessageID, 998, false, "the Message-ID is at most 998 bytes of UTF-8");
  CheckText(m.Text, 200000, false, "the text is at most 200000 bytes of UTF-8");
  Check(m.Text.find('\r') == std::string::npos, "the text has LF line breaks only", m.Text.substr(0, 200));
  CheckText(m.HTML, 5242880, false, "the HTML body is at most 5 MiB of UTF-8");
  CheckText(m.ForwardNote, 2000, false, "the forward note is at most 2000 bytes of UTF-8");
  auto party = [](const emails::Address& a) {
    CheckText(a.Name, 200, true, "a display name is one line of at most 200 bytes");
    CheckText(a.Address, 254, false, "an address is at most 254 bytes");
  };
  if (m.From) party(*m.From);
  for (const auto& a : m.To) party(a);
  for (const auto& a : m.Cc) party(a);
  for (const auto& a : m.Attachments) {
    CheckText(a.Filename, 255, true, "an attachment's name is one line of at most 255 bytes");
    Check(!a.Data.empty(), "no attachment is empty", a.Filename);
  }

  auto rec = emails::DecodeRecipients(emails::RecipientsJSON(m.To, m.Cc));
  Check(rec && rec->To == m.To && rec->Cc == m.Cc, "the stored recipients read back");
  auto from = emails::DecodeAddress(emails::AddressJSON(m.From));
  Check(from == m.From, "the stored sender reads back");
  auto list = emails::AttachmentList(m);
  Check(emails::DecodeAttachments(emails::AttachmentsJSON(list)) == list, "the stored attachments read back");
  emails::StoredText t = emails::TextOf(m);
  Check((t.Status == "ready") == !t.Body.empty(), "a text row is ready exactly when it has a body", t.Body);
  Check(!emails::EmailName(m).empty(), "an e-mail always has a name");
}

}  // namespace
}  // namespace velmo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmo;
  using namespace velmo::fuzz;
  std::string_view in = Input(data, size);
  auto m = emails::Parse(in);
  if (!m) {
    Check(m.error().Is(emails::ErrNotAnEmail()), "every failure is a not-an-email error", m.error().Text());
    return 0;
  }
  CheckMessage(*m);
  return 0;
}
