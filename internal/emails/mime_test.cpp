/*
 * Feeds hand-built messages through Parse and checks the resulting headers, bodies, attachments
 * and failures, so splitting, decoding, the part walk and the unwrapping of forwards are tested
 * together. Small builders put the raw text together, and failure turns a refused message into its
 * error text. Many samples are broken, because the parser separates damage that refuses a message
 * from damage that only costs a part. Size limits are tested at the exact value and past it with
 * the numbers written out again, so a changed constant in the parser needs a change here too.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "emails/emails.hpp"
#include "emails/helpers_test.hpp"
#include "emails/internal.hpp"

namespace velmo::emails {
namespace {

// Lines joined with CRLF, as mail travels.
std::string crlf(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

// Every refusal must wrap ErrNotAnEmail, which is checked here for all callers. A message that
// parses returns "parsed", which no expected error text equals.
std::string failure(const std::string& raw) {
  auto m = Parse(raw);
  if (m) return "parsed";
  EXPECT_TRUE(m.error().Is(ErrNotAnEmail())) << m.error().Text();
  return m.error().Text();
}

// A multipart/mixed message around the given parts.
std::string mixed(const std::vector<std::string>& parts, std::string_view boundary = "b1") {
  // Each entry in parts is a part's headers, a blank line and its body. The preamble and epilogue
  // are in every message built here, so each test that uses it also shows that text outside the
  // delimiters is ignored.
  std::string out = "From: a@x.com\r\nSubject: parts\r\nContent-Type: multipart/mixed; boundary=\"" +
                    std::string(boundary) + "\"\r\n\r\npreamble\r\n";
  for (const auto& p : parts) out += "--" + std::string(boundary) + "\r\n" + p + "\r\n";
  return out + "--" + std::string(boundary) + "--\r\nepilogue\r\n";
}

TEST(Parse, HeaderFacts) {
  Message m = parsed(crlf({
      "Message-ID: <id-1@mail.example>",
      "From: =?utf-8?q?Ren=C3=A9e_Dupont?= <renee@example.fr>, second@example.fr",
      "To: Ann <ann@example.com>, bob@example.org",
      "Cc: \"Lee, Carl\" <carl@example.com>",
      "Subject: =?utf-8?b?UmU6IHRoZSDigqwgcmVwb3J0?=",
      "  continued",
      "Date: Tue, 3 Jun 2025 10:00:00 +0200",
      "",
      "Hello  \r\n\r\nBody line\r\n\r\n",
  }));
  EXPECT_EQ(m.MessageID, "id-1@mail.example");
  EXPECT_EQ(m.Subject, "Re: the \xE2\x82\xAC report continued");
  ASSERT_TRUE(m.From);
  EXPECT_EQ(*m.From, (Address{"Ren\xC3\xA9" "e Dupont", "renee@example.fr"}));
  EXPECT_EQ(m.To, (std::vector<Address>{{"Ann", "ann@example.com"}, {"", "bob@example.org"}}));
  EXPECT_EQ(m.Cc, (std::vector<Address>{{"Lee, Carl", "carl@example.com"}}));
  ASSERT_TRUE(m.Date);
  EXPECT_EQ(FormatISO(m.Date->At), "2025-06-03T08:00:00.000Z");
  EXPECT_EQ(m.Date->Offset, 7200);
  // Spaces at a line's end and blank lines at the end of the body are gone, and CRLF has become a
  // plain line feed.
  EXPECT_EQ(m.Text, "Hello\n\nBody line");
  EXPECT_FALSE(m.Forwarded);
}

TEST(Parse, WhichHeadersMakeAMessage) {
  struct Case {
    std::string raw;
    bool ok;
  };
  // A message needs a value in one of the headers parseMessage looks for. "Cc" isn't among them,
  // and empty Subject and From don't count. The mbox row passes because its first line is cut off.
  // The last row gives its length, since a string built from the pointer alone would stop at the
  // zero byte.
  const Case cases[] = {
      {"Cc: a@x.com\r\n\r\nbody", false},
      {"Content-Type: text/plain\r\n\r\nbody", true},
      {"Subject: \r\nFrom:\r\n\r\nbody", false},
      {"X-Other: 1\r\n\r\nbody", false},
      {"\r\nbody only", false},
      {"", false},
      {"From: a@x.com", true},
      {"From MAILER-DAEMON Tue Jun  3 10:00:00 2025\r\nFrom: a@x.com\r\n\r\nbody", true},
      {"%PDF-1.7\r\n%\xE2\xE3\xCF\xD3\r\n", false},
      {std::string("Subject: a\0b\r\n\r\nbody", 17), true},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.raw);
    EXPECT_EQ(m.has_value(), c.ok) << c.raw;
    if (!m) {
      EXPECT_TRUE(m.error().Is(ErrNotAnEmail())) << m.error().Text();
    }
  }
  EXPECT_EQ(failure("Cc: a@x.com\r\n\r\nbody"), "emails: not an email: no headers");
  EXPECT_TRUE(failure("not a message at all").starts_with("emails: not an email: malformed header line"));
}

TEST(Parse, ContentTypeFallsBackToPlainText) {
  // No header, a type that can't be read and a parameter without a value all end as text/plain, so
  // the tag stays in Text and HTML is empty. The third row shows that one bad parameter discards
  // even a good text/html.
  for (const char* ct : {"", "Content-Type: garbage\r\n", "Content-Type: text/html; charset\r\n"}) {
    Message m = parsed(std::string("Subject: s\r\n") + ct + "\r\n<b>text</b>\r\n");
    EXPECT_EQ(m.Text, "<b>text</b>") << ct;
    EXPECT_EQ(m.HTML, "") << ct;
  }
}

TEST(Parse, AlternativeWithInlineImages) {
  std::string raw = crlf({
      "From: Ann <ann@example.com>",
      "Subject: Photos",
      "MIME-Version: 1.0",
      "Content-Type: multipart/related; boundary=\"rel\"; type=\"multipart/alternative\"",
      "",
      "--rel",
      "Content-Type: multipart/alternative; boundary=\"alt\"",
      "",
      "--alt",
      "Content-Type: text/plain; charset=\"windows-1252\"",
      "Content-Transfer-Encoding: quoted-printable",
      "",
      "Caf=E9 photos =80 5",
      "--alt",
      "Content-Type: text/html; charset=utf-8",
      "Content-Transfer-Encoding: base64",
      "",
      "PHA+Q2Fmw6kgPGltZyBzcmM9ImNpZDpwaG90bzEiPjwvcD4=",
      "--alt--",
      "",
      "--rel",
      "Content-Type: image/png; name=\"photo1.png\"",
      "Content-Transfer-Encoding: base64",
      "Content-ID: <photo1>",
      "Content-Disposition: inline; filename=\"photo1.png\"",
      "",
      "iVBORw0KGgo=",
      "--rel",
      "Content-Type: image/gif",
      "Content-Transfer-Encoding: base64",
      "Content-ID: <spacer>",
      "",
      "R0lGODlh",
      "--rel--",
  });
  Message m = parsed(raw);
  EXPECT_EQ(m.Text, "Caf\xC3\xA9 photos \xE2\x82\xAC 5");
  EXPECT_EQ(m.HTML, "<p>Caf\xC3\xA9 <img src=\"cid:photo1\"></p>");
  ASSERT_EQ(m.Attachments.size(), 2u);
  EXPECT_EQ(m.Attachments[0].Filename, "photo1.png");
  EXPECT_EQ(m.Attachments[0].ContentType, "image/png");
  EXPECT_EQ(m.Attachments[0].Data, std::string("\x89PNG\r\n\x1A\n", 8));
  // The second image has no name in either header, so it gets the stock name; not being text, it
  // is an attachment even without a disposition.
  EXPECT_EQ(m.Attachments[1].Filename, "attachment");
  EXPECT_EQ(m.Attachments[1].Data, "GIF89a");
}

TEST(Parse, TextFromHTMLWhenThereIsNoTextPart) {
  Message m = parsed(crlf({"Subject: s", "Content-Type: text/html", "", "<p>One</p><p>Two</p>"}));
  EXPECT_EQ(m.Text, "One\n\nTwo");
  EXPECT_EQ(m.HTML, "<p>One</p><p>Two</p>\r\n");
}

TEST(Parse, Bodies) {
  const std::string plain = "Content-Type: text/plain\r\n\r\n";
  Message m = parsed(mixed({plain + "first", plain + "second",
                            "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=notes.txt\r\n\r\nnotes",
                            "Content-Type: text/plain; name=\"x.txt\"\r\n\r\nnamed"}));
  // The first body fills Text. The third and fourth parts are text/plain too, but one is marked an
  // attachment and the other has a name, so neither competes for the body.
  EXPECT_EQ(m.Text, "first");
  ASSERT_EQ(m.Attachments.size(), 2u);  // the second body is dropped, not kept
  EXPECT_EQ(m.Attachments[0].Filename, "notes.txt");
  EXPECT_EQ(m.Attachments[0].ContentType, "text/plain");
  EXPECT_EQ(m.Attachments[1].Filename, "x.txt");

  // A body part that decodes to nothing leaves the place to a later one.
  Message later = parsed(mixed({"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nYQ",
                                plain + "later"}));
  // The base64 "YQ" lacks its padding and fails to decode, which leaves Text empty when the next
  // part comes.
  EXPECT_EQ(later.Text, "later");
}

TEST(Parse, Base64IsCleanedButStrictAboutPadding) {
  const std::string head = "Content-Type: application/pdf; name=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  // All four rows hold the same 20 base64 characters; line breaks, spaces and the '!' are thrown
  // out before decoding.
  for (const char* body : {"SGVsbG8sIHdvcmxkIQ==", "SGVs\r\nbG8s\r\nIHdv\r\ncmxk\r\nIQ==", "SGVsbG8s IHdvcmxk\r\n !IQ==",
                           "S\r\nG\r\nV\r\nsbG8sIHdvcmxkIQ==\r\n\r\n"}) {
    Message m = parsed(mixed({"Content-Type: text/plain\r\n\r\nbody", head + body}));
    ASSERT_EQ(m.Attachments.size(), 1u) << body;
    EXPECT_EQ(m.Attachments[0].Data, "Hello, world!") << body;
  }
  Message unpadded = parsed(mixed({"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nSGVsbG8",
                                   head + "SGVsbG8"}));
  // Seven characters without padding decode to nothing: the body stays empty, and an attachment
  // without data isn't stored.
  EXPECT_EQ(unpadded.Text, "");
  EXPECT_TRUE(unpadded.Attachments.empty());
}

TEST(Parse, MalformedParametersMakeThePartPlainText) {
  Message m = parsed(mixed({"Content-Type: text/plain\r\n\r\nbody",
                            "Content-Type: application/pdf; name=two words\r\n"
                            "Content-Disposition: attachment; filename=\"r.pdf\"\r\n\r\n%PDF"}));
  // The unquoted space breaks the Content-Type parameters, so the type falls back to text/plain.
  // The filename comes from the intact disposition and keeps the part out of the body.
  ASSERT_EQ(m.Attachments.size(), 1u);
  EXPECT_EQ(m.Attachments[0].Filename, "r.pdf");
  EXPECT_EQ(m.Attachments[0].ContentType, "text/plain");

  // A disposition with a bad parameter keeps its type; the name comes from the Content-Type.
  Message d = parsed(mixed({"Content-Type: text/plain\r\n\r\nbody",
                            "Content-Type: image/png; name=\"p.png\"\r\n"
                            "Content-Disposition: attachment; filename=a b\r\n\r\nPNG"}));
  ASSERT_EQ(d.Attachments.size(), 1u);
  EXPECT_EQ(d.Attachments[0].Filename, "p.png");
}

TEST(Parse, FileNames) {
  struct Case {
    std::string headers, want;
  };
  // The rows go through encoded words, percent-encoded names, a name split over numbered pieces
  // and no name at all. Tabs and folds shrink to one space, and 300 characters are cut to 255.
  const Case cases[] = {
      {"Content-Type: application/pdf; name=\"=?utf-8?q?R=C3=A9sum=C3=A9.pdf?=\"", "R\xC3\xA9sum\xC3\xA9.pdf"},
      {"Content-Type: application/pdf\r\nContent-Disposition: attachment;\r\n filename*=UTF-8''%E2%82%AC%20plan.pdf",
       "\xE2\x82\xAC plan.pdf"},
      {"Content-Type: application/pdf\r\nContent-Disposition: attachment;\r\n filename*0*=utf-8''caf%C3%A9;\r\n"
       " filename*1=\"-menu.pdf\"",
       "caf\xC3\xA9-menu.pdf"},
      {"Content-Type: application/pdf\r\nContent-Disposition: attachment", "attachment"},
      {"Content-Type: application/pdf; name=\"a\tb\r\n c.pdf\"", "a b c.pdf"},
      {"Content-Type: application/pdf; name=\"" + std::string(300, 'n') + "\"", std::string(255, 'n')},
  };
  for (const auto& c : cases) {
    Message m = parsed(mixed({"Content-Type: text/plain\r\n\r\nbody", c.headers + "\r\n\r\ndata"}));
    ASSERT_EQ(m.Attachments.size(), 1u) << c.headers;
    EXPECT_EQ(m.Attachments[0].Filename, c.want) << c.headers;
  }
}

TEST(Parse, Charsets) {
  struct Case {
    std::string charset, body, want;
  };
  // In the first row byte 80 becomes the euro sign, so iso-8859-1 is read as windows-1252. An
  // unknown charset is read as UTF-8, and bytes that aren't valid there are dropped without a
  // substitute, as the last two rows show.
  const Case cases[] = {
      {"iso-8859-1", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"latin1", "\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
      {"windows-1252", "\x93ok\x94", "\xE2\x80\x9Cok\xE2\x80\x9D"},
      {"shift_jis", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"iso-2022-jp", "\x1B$BF|K\\\x1B(B", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"x-klingon", "ok \xE9\xC3\xA9", "ok \xC3\xA9"},
      {"utf-8", "bad \xFF\xFE ok", "bad  ok"},
  };
  for (const auto& c : cases) {
    Message m = parsed("Subject: s\r\nContent-Type: text/plain; charset=" + c.charset + "\r\n\r\n" + c.body);
    EXPECT_EQ(m.Text, c.want) << c.charset;
  }
}

TEST(Parse, MultipartStructure) {
  // No boundary parameter.
  EXPECT_EQ(failure("Subject: s\r\nContent-Type: multipart/mixed\r\n\r\nbody"),
            "emails: not an email: a multipart part without a boundary");
  EXPECT_EQ(failure("Subject: s\r\nContent-Type: multipart/mixed; boundary=\"\"\r\n\r\nbody"),
            "emails: not an email: a multipart part without a boundary");
  // The top multipart never shows its boundary.
  EXPECT_TRUE(failure("Subject: s\r\nContent-Type: multipart/mixed; boundary=zz\r\n\r\nbody")
                  .starts_with("emails: not an email: multipart: no boundary"));
  // A nested multipart that can't be read is cut short quietly.
  Message nested = parsed(mixed({"Content-Type: text/plain\r\n\r\nouter", "Content-Type: multipart/mixed; boundary=in\r\n\r\nnone"}));
  // By then the part count is above 1, so the failure ends the nested multipart alone; at the top
  // the same fault refuses the message.
  EXPECT_EQ(nested.Text, "outer");
  // A part with broken headers ends the multipart, keeping what came before.
  Message broken = parsed(mixed({"Content-Type: text/plain\r\n\r\nfirst", "garbage line\r\n\r\nx",
                                 "Content-Type: image/png; name=p.png\r\n\r\nPNG"}));
  // The part with no valid header stops the loop, so the image after it is never reached.
  EXPECT_EQ(broken.Text, "first");
  EXPECT_TRUE(broken.Attachments.empty());
  // A boundary that never closes ends with the data.
  Message open = parsed(
      "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nkept\r\n");
  EXPECT_EQ(open.Text, "kept");
  // A longer boundary that begins with this one is not a delimiter.
  Message prefix = parsed(mixed({"Content-Type: text/plain\r\n\r\nline\r\n--b1x\r\nstill text"}));
  EXPECT_EQ(prefix.Text, "line\n--b1x\nstill text");
  // Transport padding after a delimiter is allowed.
  Message padded = parsed("Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b  \r\n\r\npadded\r\n--b--  \r\n");
  EXPECT_EQ(padded.Text, "padded");
}

// Builds from the inside out: each turn wraps the text so far as the single part of a new
// multipart. The last turn gives the outermost level, whose Content-Type then follows the Subject
// line. Boundaries such as n1 and n10 share a beginning, yet findDelimiter tells them apart by
// what follows.
std::string nestedMultipart(int depth, const std::string& inner) {
  std::string body = inner;
  for (int i = depth; i-- > 0;) {
    std::string b = "n" + std::to_string(i);
    body = "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n" + body + "\r\n--" + b + "--";
  }
  return "Subject: deep\r\n" + body + "\r\n";
}

TEST(Parse, NestingAndPartLimits) {
  const std::string leaf = "Content-Type: text/plain\r\n\r\ndeep text";
  // The root is at depth 0: 12 multipart levels put the leaf at depth 12.
  EXPECT_EQ(parsed(nestedMultipart(12, leaf)).Text, "deep text");
  // One level more puts the leaf at depth 13, past the limit of 12. It is skipped without failing
  // the message, so Text is empty.
  EXPECT_EQ(parsed(nestedMultipart(13, leaf)).Text, "");
  // Far deeper nesting is skipped just as quietly, and quickly.
  EXPECT_EQ(parsed(nestedMultipart(1000, leaf)).Text, "");

  // The root counts as the first part: 499 sub-parts are read, the 500th is not.
  std::vector<std::string> parts;
  for (int i = 0; i < 500; ++i) {
    parts.push_back("Content-Type: application/octet-stream; name=p" + std::to_string(i) + "\r\n\r\nx");
  }
  Message m = parsed(mixed(parts));
  ASSERT_EQ(m.Attachments.size(), 499u);
  EXPECT_EQ(m.Attachments.back().Filename, "p498");

  std::vector<std::string> many(10000, "Content-Type: text/plain; name=a\r\n\r\nx");
  EXPECT_EQ(parsed(mixed(many)).Attachments.size(), 499u);
}

std::string withAttachment(size_t bytes) {
  std::string raw = crlf({"Subject: big", "Content-Type: multipart/mixed; boundary=b", "", "--b",
                          "Content-Type: application/octet-stream; name=big.bin", ""});
  raw.reserve(raw.size() + bytes + 16);
  raw.append(bytes, 'a');
  raw += "\r\n--b--\r\n";
  return raw;
}

TEST(Parse, DecodedSizeBudget) {
  const size_t budget = 125829120;
  // A part of this size leaves a budget of exactly zero, and only a negative rest fails.
  std::string raw = withAttachment(budget);
  {
    Message m = parsed(raw);
    ASSERT_EQ(m.Attachments.size(), 1u);
    EXPECT_EQ(m.Attachments[0].Data.size(), budget);
  }
  // The tail after the data is 9 characters, a line break, "--b--" and another, so 10 from the end
  // falls inside the data and makes it one byte too long.
  raw.insert(raw.size() - 10, 1, 'a');
  EXPECT_EQ(failure(raw), "emails: not an email: too large once decoded");
  raw = {};

  // The bytes of an embedded message count for its container and again for its parts.
  std::string inner = "Subject: inner\r\nContent-Type: application/octet-stream; name=i.bin\r\n\r\n" +
                      std::string(budget / 2, 'b');
  // Half the budget is taken for the embedded message as a whole and half again for its own part.
  // Its headers and the word "outer" already tip it over, so the error rises from inside the
  // embedded message and must not be swallowed there.
  raw = mixed({"Content-Type: text/plain\r\n\r\nouter", "Content-Type: message/rfc822\r\n\r\n" + inner,
               "Content-Type: text/plain; name=t.txt\r\n\r\nsecond"});
  EXPECT_EQ(failure(raw), "emails: not an email: too large once decoded");
}

TEST(Parse, HTMLSizeLimit) {
  const size_t limit = 5242880;
  auto html = [](size_t n) {
    std::string body = "<p>big</p>";
    body += std::string(n - body.size(), ' ');
    return "Subject: s\r\nContent-Type: text/html\r\n\r\n" + body;
  };
  Message kept = parsed(html(limit));
  EXPECT_EQ(kept.HTML.size(), limit);
  Message dropped = parsed(html(limit + 1));
  EXPECT_EQ(dropped.HTML, "");
  EXPECT_EQ(dropped.Text, "big");
}

TEST(Parse, TextAndSubjectLimits) {
  std::string subject;
  while (subject.size() < 1200) subject += "\xE2\x82\xAC";  // three bytes each
  Message m = parsed("Subject: " + subject + "\r\n\r\n" + std::string(250000, 'x'));
  // The limit is 998 bytes and a character is never split: 332 characters of 3 bytes are 996, and
  // a 333rd would make 999.
  EXPECT_EQ(m.Subject.size(), 996u);
  EXPECT_EQ(m.Text.size(), 200000u);
}

TEST(Parse, EmbeddedMessages) {
  const std::string a = "Content-Type: message/rfc822\r\n\r\nSubject: First inner\r\nFrom: x@y.z\r\n\r\nfirst";
  const std::string b = "Content-Type: message/rfc822\r\n\r\nFrom: x@y.z\r\n\r\nno subject";
  const std::string named = "Content-Type: message/rfc822; name=\"kept.eml\"\r\n\r\nSubject: s\r\n\r\nnamed";
  const std::string bad = "Content-Type: message/rfc822\r\n\r\nnot a message";
  Message m = parsed(mixed({"Content-Type: text/plain\r\n\r\nouter", a, b, named, bad}));
  EXPECT_FALSE(m.Forwarded);  // more than one embedded message: no unwrapping through them
  ASSERT_EQ(m.Attachments.size(), 4u);
  EXPECT_EQ(m.Attachments[0].Filename, "First inner.eml");
  EXPECT_EQ(m.Attachments[0].ContentType, "message/rfc822");
  EXPECT_EQ(m.Attachments[1].Filename, ".eml");
  EXPECT_EQ(m.Attachments[2].Filename, "kept.eml");
  EXPECT_EQ(m.Attachments[3].Filename, "attachment");  // failed to read: an ordinary attachment
  EXPECT_EQ(m.Attachments[3].Data, "not a message");
  ASSERT_EQ(m.embedded.size(), 3u);
  EXPECT_EQ(m.embeddedAt, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(m.embedded[0].Text, "first");
}

TEST(Parse, EmbeddedMessagesNestFourLevels) {
  std::string msg = "Subject: level 5\r\n\r\ninnermost";
  // Wraps from the inside out, so the last turn, level 0, is the outermost message. Every level
  // built here carries a text part and one embedded message.
  for (int level = 4; level >= 0; --level) {
    msg = "Subject: level " + std::to_string(level) + "\r\nContent-Type: multipart/mixed; boundary=L" +
          std::to_string(level) + "\r\n\r\n--L" + std::to_string(level) +
          "\r\nContent-Type: text/plain\r\n\r\ntext " + std::to_string(level) + "\r\n--L" + std::to_string(level) +
          "\r\nContent-Type: message/rfc822\r\n\r\n" + msg + "\r\n--L" + std::to_string(level) + "--\r\n";
  }
  // Each single embedded message is unwrapped; the one at level 5 is past the
  // limit and stays an ordinary attachment of the message at level 4.
  Message m = parsed(msg);
  EXPECT_TRUE(m.Forwarded);
  EXPECT_EQ(m.Subject, "level 4");
  // The note is the text of the outermost message, while Subject comes from the innermost one
  // unwrapped.
  EXPECT_EQ(m.ForwardNote, "text 0");
  ASSERT_EQ(m.Attachments.size(), 1u);
  // Level 5 was never parsed, so its subject couldn't supply a name.
  EXPECT_EQ(m.Attachments[0].Filename, "attachment");
  EXPECT_EQ(m.Attachments[0].ContentType, "message/rfc822");
}

TEST(Parse, FromAStream) {
  std::istringstream in("Subject: streamed\r\n\r\nbody");
  // Covers the overload that reads the stream to its end and then goes on as with a string.
  auto m = Parse(in);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Subject, "streamed");
}

}  // namespace
}  // namespace velmo::emails
