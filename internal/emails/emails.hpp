// Reading e-mail messages (Internet Message Format with MIME) into one
// record, unwrapping forwarded mail, and cleaning mail HTML for display.
// Nothing here touches a database or keeps state between calls: every
// function is safe to call from any number of threads at once.
#pragma once

#include <istream>
#include <ostream>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace velmo::emails {

// A point in time with the UTC offset it was written in.
struct Zoned {
  Time At;         // the instant, UTC
  int Offset = 0;  // seconds east of UTC

  bool operator==(const Zoned&) const = default;
};

struct Address {
  std::string Name;     // display name, may be empty
  std::string Address;  // empty when only a name could be read

  bool operator==(const struct Address&) const = default;
};
// For test failures.
inline void PrintTo(const struct Address& a, std::ostream* os) { *os << '{' << a.Name << " <" << a.Address << ">}"; }

struct Attachment {
  std::string Filename;
  std::string ContentType;  // lower case, without parameters
  std::string Data;         // decoded bytes
};

struct Message {
  std::string MessageID;
  std::string Subject;
  std::optional<struct Address> From;
  std::vector<struct Address> To;
  std::vector<struct Address> Cc;
  std::optional<Zoned> Date;
  std::string Text;  // plain-text body, UTF-8, normalised
  std::string HTML;  // HTML body, UTF-8, as sent
  std::vector<struct Attachment> Attachments;
  bool Forwarded = false;
  std::string ForwardNote;

  // Messages carried as message/rfc822 parts, and for each the position in
  // Attachments of the attachment holding its bytes.
  std::vector<Message> embedded;
  std::vector<size_t> embeddedAt;

  // Whether the message says nothing beyond carrying its attachments.
  bool OnlyAttachments() const;
};

// The one error of this package; every failure of Parse wraps it.
const Error& ErrNotAnEmail();

// Reads one message. A forwarding message comes back as the message it
// forwards (Forwarded set, the forwarder's words in ForwardNote).
Result<Message> Parse(std::string_view raw);
Result<Message> Parse(std::istream& in);

// Whether a subject holds nothing but reply and forward prefixes.
bool BlankSubject(std::string_view subject);
// Whether a body holds no letter or digit once quoted text, signatures,
// disclaimers, greetings, sign-offs and filler words are taken away.
bool NothingToSay(std::string_view text);

// The cleaned form of mail HTML.
struct Cleaned {
  std::string Styles;  // the mail's style sheets, joined with LF
  std::string Body;    // the cleaned body as HTML
  bool Remote = false; // the mail loads something from the network
};
Cleaned Sanitize(std::string_view html, bool allowRemoteImages);
// The same, stopped once `stop` is asked for: none when it was before the
// cleaning ended.
std::optional<Cleaned> Sanitize(std::string_view html, bool allowRemoteImages, std::stop_token stop);

// The stand-alone page for an HTML body (from Sanitize) and for a
// plain-text body.
std::string Page(std::string_view styles, std::string_view body);
std::string TextPage(std::string_view text);

// The plain text of an HTML body; empty when it cannot be parsed.
std::string HTMLText(std::string_view html);

}  // namespace velmo::emails
