/*
 * Checks how forwarded mail is unwrapped and when a message counts as saying nothing. Most
 * unwrapping tests write a raw message, run it through the whole parser and compare the result, so
 * they cover header and MIME reading as well. The HTML extraction, the subject and body tests and
 * the text helpers are also called directly with tables of cases. The last tests read stored
 * messages from disk and compare the same facts.
 */
#include <gtest/gtest.h>

#include <string>

#include "emails/emails.hpp"
#include "emails/helpers_test.hpp"
#include "emails/internal.hpp"

namespace velmo::emails {
namespace {

// The wrapper's sender, ID and date are fixed, so a test can tell whether a value came from it or
// from the forwarded message. Extra headers must end in CRLF themselves, because the empty line
// that closes the header block follows directly.
std::string textMail(std::string_view subject, std::string_view text, std::string_view extra = "") {
  return "From: Fwd Er <fwd@x.com>\r\nMessage-ID: <outer@x>\r\nDate: Tue, 3 Jun 2025 10:00:00 +0100\r\nSubject: " +
         std::string(subject) + "\r\n" + std::string(extra) + "\r\n" + std::string(text);
}

// The outer message has boundary "o" and the attached one "i", each with a text and a file, so the
// test shows which side every value is taken from.
TEST(Unwrap, AttachedMessage) {
  std::string raw =
      "From: fwd@x.com\r\nSubject: Fwd: Invoice\r\nMessage-ID: <outer@x>\r\n"
      "Content-Type: multipart/mixed; boundary=o\r\n\r\n"
      "--o\r\nContent-Type: text/plain\r\n\r\nSee below, from the supplier.\r\n"
      "--o\r\nContent-Type: message/rfc822\r\n\r\n"
      "From: Supplier <s@supplier.com>\r\nSubject: Invoice 42\r\nContent-Type: multipart/mixed; boundary=i\r\n\r\n"
      "--i\r\nContent-Type: text/plain\r\n\r\nPlease pay.\r\n"
      "--i\r\nContent-Type: application/pdf; name=invoice.pdf\r\n\r\n%PDF-inner\r\n--i--\r\n"
      "\r\n--o\r\nContent-Type: image/png; name=note.png\r\n\r\nPNG\r\n--o--\r\n";
  Message m = parsed(raw);
  EXPECT_TRUE(m.Forwarded);
  EXPECT_EQ(m.Subject, "Invoice 42");
  ASSERT_TRUE(m.From);
  EXPECT_EQ(m.From->Address, "s@supplier.com");
  EXPECT_EQ(m.Text, "Please pay.");
  EXPECT_EQ(m.ForwardNote, "See below, from the supplier.");
  EXPECT_EQ(m.MessageID, "outer@x");  // the forwarded message had none
  // The inner PDF comes first and the wrapper's image after it. The attachment that carried the
  // message is gone.
  ASSERT_EQ(m.Attachments.size(), 2u);
  EXPECT_EQ(m.Attachments[0].Filename, "invoice.pdf");
  EXPECT_EQ(m.Attachments[1].Filename, "note.png");
  // The carried message was used up by the unwrapping, so no later pass can take it again.
  EXPECT_TRUE(m.embedded.empty());
}

// Two attached messages rule out the attached form, but the inline forward in the text still
// applies. Its marker needs no forward prefix in the subject, which here is just "two".
TEST(Unwrap, TwoAttachedMessagesAreNotUnwrapped) {
  const std::string eml = "Content-Type: message/rfc822\r\n\r\nFrom: a@x.com\r\nSubject: inner\r\n\r\nx";
  std::string raw = "From: fwd@x.com\r\nSubject: two\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n"
                    "--o\r\nContent-Type: text/plain\r\n\r\nnote\r\n"
                    "---------- Forwarded message ---------\r\nFrom: Ann <ann@x.com>\r\nSubject: inline\r\n\r\nbody\r\n"
                    "--o\r\n" + eml + "\r\n--o\r\n" + eml + "\r\n--o--\r\n";
  Message m = parsed(raw);
  EXPECT_TRUE(m.Forwarded);  // through the inline forward in its body
  EXPECT_EQ(m.Subject, "inline");
  // An inline forward takes over the wrapper's attachments, so both messages are still there, as
  // are their entries in embedded.
  EXPECT_EQ(m.Attachments.size(), 2u);
  EXPECT_EQ(m.embedded.size(), 2u);
}

TEST(Unwrap, InlineForwards) {
  // wantText and wantNote are compared only for forwarded cases and stay empty in the others; the
  // subject and sender are checked in both.
  struct Case {
    std::string name, subject, text;
    bool forwarded;
    std::string wantSubject, wantText, wantNote, wantFrom;
  };
  // The two Outlook cases share one marker and differ in the subject prefix: "FW:" makes it a
  // forward, "Re:" a quoted reply. In "no from" the second block would be readable, but the search
  // stops at the first marker. The Apple case loses one level of quoting, so "> > older" keeps one
  // mark.
  const Case cases[] = {
      {"gmail marker", "Fwd: Lunch",
       "FYI, see below.\r\n\r\n---------- Forwarded message ---------\r\nFrom: Ann Lee <ann@x.com>\r\n"
       "Date: Mon, Jun 2, 2025 at 9:15 AM\r\nSubject: Lunch on Friday\r\nTo: Bob <bob@x.com>\r\n\r\nShall we meet at noon?\r\n",
       true, "Lunch on Friday", "Shall we meet at noon?", "FYI, see below.", "ann@x.com"},
      {"apple marker", "Fwd: Plan",
       "Begin forwarded message:\r\n\r\n> From: Ann <ann@x.com>\r\n> Subject: Plan\r\n>\r\n> Line one\r\n> > older\r\n",
       true, "Plan", "Line one\n> older", "", "ann@x.com"},
      {"outlook under FW", "FW: Budget",
       "Over to you.\r\n\r\n-----Original Message-----\r\nFrom: Carl <carl@x.com>\r\nSent: Monday, June 2, 2025 9:15 AM\r\n"
       "Subject: Budget\r\n\r\nNumbers attached.\r\n",
       true, "Budget", "Numbers attached.", "Over to you.", "carl@x.com"},
      {"outlook under Re", "Re: Budget",
       "Thanks!\r\n\r\n-----Original Message-----\r\nFrom: Carl <carl@x.com>\r\nSubject: Budget\r\n\r\nNumbers.\r\n",
       false, "Re: Budget", "", "", "fwd@x.com"},
      {"no from", "Fwd: x",
       "---------- Forwarded message ---------\r\nSubject: no sender\r\n\r\n"
       "---------- Forwarded message ---------\r\nFrom: late@x.com\r\n\r\nlate\r\n",
       false, "Fwd: x", "", "", "fwd@x.com"},
      {"not a header block", "Fwd: x",
       "---------- Forwarded message ---------\r\nJust some words\r\nFrom: a@x.com\r\n", false, "Fwd: x", "", "", "fwd@x.com"},
  };
  for (const auto& c : cases) {
    Message m = parsed(textMail(c.subject, c.text));
    EXPECT_EQ(m.Forwarded, c.forwarded) << c.name;
    EXPECT_EQ(m.Subject, c.wantSubject) << c.name;
    if (c.forwarded) {
      EXPECT_EQ(m.Text, c.wantText) << c.name;
      EXPECT_EQ(m.ForwardNote, c.wantNote) << c.name;
      EXPECT_EQ(m.MessageID, "outer@x") << c.name;
    }
    ASSERT_TRUE(m.From) << c.name;
    EXPECT_EQ(m.From->Address, c.wantFrom) << c.name;
  }
}

// Covers looser header forms: an address in square brackets, "Sent" in place of "Date", and a list
// split at semicolons.
TEST(Unwrap, InlineHeaderFacts) {
  Message m = parsed(textMail("Fwd: x",
                              "---------- Forwarded message ---------\r\nFrom: Ann Lee [mailto:ann@x.com]\r\n"
                              "Sent: Monday, June 2, 2025 at 9:15 PM\r\nTo: \"Lee, Bo\" <bo@x.com>; c@x.com\r\n"
                              "Cc: d@x.com\r\n\r\nbody"));
  ASSERT_TRUE(m.From);
  EXPECT_EQ(*m.From, (Address{"Ann Lee", "ann@x.com"}));
  // The comma inside the quoted name does not split the entry.
  EXPECT_EQ(m.To, (std::vector<Address>{{"Lee, Bo", "bo@x.com"}, {"", "c@x.com"}}));
  EXPECT_EQ(m.Cc, (std::vector<Address>{{"", "d@x.com"}}));
  ASSERT_TRUE(m.Date);
  // 9:15 PM is 21:15, less one hour for the offset.
  EXPECT_EQ(FormatISO(m.Date->At), "2025-06-02T20:15:00.000Z");  // in the forwarder's zone, +01:00
  EXPECT_EQ(m.Subject, "Fwd: x");  // no subject line: the forwarder's stays

  // An unreadable date keeps the forwarder's.
  Message d = parsed(textMail("Fwd: x", "---------- Forwarded message ---------\r\nFrom: a@x.com\r\nDate: someday\r\n\r\nb"));
  ASSERT_TRUE(d.Date);
  // The wrapper's 10:00 +0100 is 09:00 in UTC.
  EXPECT_EQ(FormatISO(d.Date->At), "2025-06-03T09:00:00.000Z");
}

// Takes two passes: the first sets the note to "Outer note", the second reaches the original and
// drops "Middle note".
TEST(Unwrap, ForwardOfAForwardKeepsTheOuterNote) {
  std::string text =
      "Outer note\r\n---------- Forwarded message ---------\r\nFrom: mid@x.com\r\nSubject: Fwd: mid\r\n\r\n"
      "Middle note\r\n---------- Forwarded message ---------\r\nFrom: origin@x.com\r\nSubject: origin\r\n\r\nOriginal text";
  Message m = parsed(textMail("Fwd: Fwd: origin", text));
  EXPECT_TRUE(m.Forwarded);
  EXPECT_EQ(m.Subject, "origin");
  EXPECT_EQ(m.From->Address, "origin@x.com");
  EXPECT_EQ(m.Text, "Original text");
  EXPECT_EQ(m.ForwardNote, "Outer note");

  // At most twelve forwards are unwrapped.
  std::string deep = "innermost";
  // Each round wraps the text once more, so level 13 ends up outermost. Twelve passes peel levels
  // 13 down to 2, which leaves the headers of level 2 on the message and levels 1 and 0 still in
  // its text. The note is the outermost one, "note 13".
  for (int i = 0; i < 14; ++i) {
    deep = "note " + std::to_string(i) + "\r\n---------- Forwarded message ---------\r\nFrom: l" +
           std::to_string(i) + "@x.com\r\nSubject: level " + std::to_string(i) + "\r\n\r\n" + deep;
  }
  Message d = parsed(textMail("Fwd: deep", deep));
  EXPECT_EQ(d.Subject, "level 2");
  EXPECT_EQ(d.ForwardNote, "note 13");
}

// Calls the extraction directly, one case for each supported layout and others that look similar
// but are no forward. The expected HTML starts at the body, without the header block or the line
// breaks after it.
TEST(Unwrap, ForwardedHTML) {
  struct Case {
    std::string name, html, want;
  };
  // The Gmail reply has the right classes but lacks the words "forwarded message". The "CITE" case
  // shows that the type is matched in any case, yet a quote without header lines still gives
  // nothing.
  const Case cases[] = {
      {"gmail",
       "<div dir=\"ltr\">My note</div><div class=\"gmail_quote\"><div dir=\"ltr\" class=\"gmail_attr\">---------- "
       "Forwarded message ---------<br>From: Ann</div><br><br><div>Forwarded <b>body</b></div><p>more</p></div>",
       "<div>Forwarded <b>body</b></div><p>more</p>"},
      {"gmail reply is no forward", "<div class=\"gmail_quote\"><div class=\"gmail_attr\">On Mon, Ann wrote:</div><p>x</p></div>",
       ""},
      {"apple",
       "<div>note</div><blockquote type=\"cite\"><div>Begin forwarded message:</div><br><div><b>From: </b>Ann</div>"
       "<div><b>Subject: </b>Plan</div><br><div>The plan</div><div>Step two</div></blockquote>",
       "<div>The plan</div><div>Step two</div>"},
      {"apple without header", "<blockquote type=\"CITE\"><div>The plan</div></blockquote>", ""},
      {"outlook",
       "<div>note</div><div><div id=\"divRplyFwdMsg\"><b>From:</b> Carl</div><br><p>Outlook body</p></div>",
       "<p>Outlook body</p>"},
      {"none", "<p>Just HTML</p>", ""},
  };
  // A missing result is turned into an empty string, so "" in the table stands for no forward
  // found.
  for (const auto& c : cases) EXPECT_EQ(forwardedHTML(c.html).value_or(""), c.want) << c.name;

  // An inline forward whose HTML holds none of that markup keeps only its text.
  std::string raw = "From: fwd@x.com\r\nSubject: Fwd: x\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
                    "--a\r\nContent-Type: text/plain\r\n\r\n---------- Forwarded message ---------\r\nFrom: a@x.com\r\n\r\ntext\r\n"
                    "--a\r\nContent-Type: text/html\r\n\r\n<p>no markers</p>\r\n--a--\r\n";
  Message m = parsed(raw);
  // The forward is recognised from the plain-text part alone.
  EXPECT_TRUE(m.Forwarded);
  EXPECT_EQ(m.Text, "text");
  EXPECT_EQ(m.HTML, "");
}

TEST(NothingToSay, Subjects) {
  // "Fwd" has no colon and "Report" merely begins like a prefix, so both count as real subjects.
  const std::pair<std::string, bool> cases[] = {
      {"", true}, {"   ", true}, {"Re: Fwd[2]: ", true}, {"RE:FW: AW: WG:", true},
      {"Re: word", false}, {"Fwd", false}, {"Report", false},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(BlankSubject(s), want) << s;
}

TEST(NothingToSay, Bodies) {
  // Several cases come in pairs that differ in one point. "please find attached" is filler, but
  // adding "the invoice" leaves words over. A long confidentiality paragraph is dropped, while the
  // two words "is confidential" stay. "fyi" is filler and "fyis" is not. The last literal is split
  // because a hex escape would take the following "e" as one more digit.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"Hi Ann,\n\nPlease see attached.\n\nThanks,\nBob", true},
      {"Hello team!\nFYI\nCheers", true},
      {"Hi,\nplease find attached.\nKind regards\nBob Smith\nAcme Ltd", true},
      {"Hi,\nplease find attached the invoice.\nKind regards\nBob Smith", false},
      {"Hi Ann,\n\nThe total is 420 pounds.\n\nThanks,\nBob", false},
      {"see attached\n\nSent from my iPhone", true},
      {"here you go\n\nOn Mon, 2 Jun 2025, Ann wrote:\n> Can you send the file?", true},
      {"> quoted only\n> more", true},
      {"attached\n--\nBob Smith\nPhone 555 1234", true},
      {"fyi\n\nThis email and any files transmitted with it are confidential and intended solely for the "
       "use of the individual to whom they are addressed.",
       true},
      {"is confidential", false},
      {"fyis", false},
      {"\xC2\xA0see attached\xC2\xA0", true},
      {"Gr\xC3\xBC\xC3\x9F" "e", false},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(NothingToSay(t), want) << t;

  Message m;
  m.Subject = "Invoice";
  m.Text = "see attached";
  EXPECT_TRUE(m.OnlyAttachments());
  m.Text = "Invoice for May, due on the 30th.";
  EXPECT_FALSE(m.OnlyAttachments());
  // The text still holds the invoice sentence, so it is the blank subject alone that turns the
  // answer to true.
  m.Subject = "Fwd:";
  EXPECT_TRUE(m.OnlyAttachments());
}

TEST(NothingToSay, Helpers) {
  // Both free-standing words become one space each, next to the spaces already there, hence three
  // at the start and two before the full stop. "fyis" and "xfyi" are left whole.
  EXPECT_EQ(wordReplace(" fyi fyis xfyi fyi. ", "fyi"), "   fyis xfyi  . ");
  // The first "fyi" follows the last byte of an accented letter, so it counts as part of that word
  // and stays.
  EXPECT_EQ(wordReplace("caf\xC3\xA9" "fyi fyi", "fyi"), "caf\xC3\xA9" "fyi  ");
  // Two empty lines in the input stay two, and the end of the input adds one more.
  EXPECT_EQ(dropDisclaimers({"a", "", "", "b"}), (std::vector<std::string>{"a", "", "", "b", ""}));
  const std::string legal =
      "This message and any attachment is confidential and may be privileged or otherwise protected from disclosure.";
  // The legal text and "second line" form one paragraph of eighteen words, so they go together,
  // and just the empty line that closes the paragraph remains.
  EXPECT_EQ(dropDisclaimers({"keep", "", legal, "second line", "", "end"}),
            (std::vector<std::string>{"keep", "", "", "end", ""}));
}

}  // namespace
}  // namespace velmo::emails

#include <fstream>

#include "testutil/testutil.hpp"

namespace velmo::emails {
namespace {

// Opened as binary so that line endings and non-ASCII bytes reach the parser unchanged. The checks
// are EXPECT because ASSERT cannot be used in a function that returns a value. After a failure an
// empty message comes back, and the caller's own checks run without touching a missing result.
Message fixture(const std::string& name) {
  std::ifstream in(testutil::SourceDir() / "internal/emails/testdata" / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  auto m = Parse(in);
  EXPECT_TRUE(m) << (m ? "" : m.error().Text());
  return m ? std::move(*m) : Message{};
}

// Follows one stored message through parsing, unwrapping and cleaning, with the forward found in
// both its text and its HTML.
TEST(Fixtures, GmailForwardWithAttachment) {
  Message m = fixture("gmail-forward.eml");
  EXPECT_TRUE(m.Forwarded);
  EXPECT_EQ(m.Subject, "Quarterly invoice \xE2\x80\x93 Q2");
  ASSERT_TRUE(m.From);
  EXPECT_EQ(*m.From, (Address{"Billing", "billing@supplier.example"}));
  EXPECT_EQ(m.To, (std::vector<Address>{{"Jos\xC3\xA9 Garc\xC3\xAD" "a", "jose@example.com"}}));
  ASSERT_TRUE(m.Date);  // 4:12 PM with a narrow no-break space, in the forwarder's +01:00
  EXPECT_EQ(FormatISO(m.Date->At), "2025-06-02T15:12:00.000Z");
  EXPECT_EQ(m.ForwardNote, "For the records.");
  // An inline header block carries no message ID, so the wrapper's is kept.
  EXPECT_EQ(m.MessageID, "CAF=abc123@mail.example.com");
  EXPECT_TRUE(m.Text.starts_with("Dear customer,\n\nplease find your invoice")) << m.Text;
  EXPECT_TRUE(m.HTML.starts_with("<div><p>Dear customer,</p>")) << m.HTML;
  ASSERT_EQ(m.Attachments.size(), 1u);
  EXPECT_EQ(m.Attachments[0].Filename, "Invoice Q2.pdf");
  EXPECT_TRUE(m.Attachments[0].Data.starts_with("%PDF-1.4\n"));

  Cleaned c = Sanitize(m.HTML, false);
  EXPECT_TRUE(c.Remote);  // the tracking pixel
  // With remote images off the address is gone from the cleaned body, while Remote still tells
  // that the mail had one.
  EXPECT_EQ(c.Body.find("track.supplier"), std::string::npos);
  EXPECT_FALSE(m.OnlyAttachments());
}

// The expected strings are UTF-8 whatever the message was stored in: "\xC3\xBC" is one letter of
// two bytes.
TEST(Fixtures, OutlookForwardInLatin1) {
  Message m = fixture("outlook-forward-latin1.eml");
  EXPECT_TRUE(m.Forwarded);
  EXPECT_EQ(m.Subject, "Angebot f\xC3\xBCr B\xC3\xBCrom\xC3\xB6" "bel");
  ASSERT_TRUE(m.From);
  EXPECT_EQ(*m.From, (Address{"Peter Schmidt", "p.schmidt@moebel.example"}));
  ASSERT_TRUE(m.Date);
  EXPECT_EQ(FormatISO(m.Date->At), "2025-06-03T17:45:00.000Z");
  // The note keeps its paragraph break and the forwarder's name, since it is everything above the
  // marker.
  EXPECT_EQ(m.ForwardNote, "Zur Info \xE2\x80\x93 bitte pr\xC3\xBC" "fen.\n\nAnna");
  EXPECT_EQ(m.Text, "Sehr geehrte Frau M\xC3\xBCller,\n\nanbei unser Angebot \xC3\xBC" "ber 12 Schreibtische.");
  // Compared in full, so a leftover of the header block or of the forwarder's own HTML would fail
  // the test.
  EXPECT_EQ(m.HTML,
            "<p class=\"MsoNormal\">Sehr geehrte Frau M\xC3\xBCller,</p><p class=\"MsoNormal\">anbei unser Angebot "
            "\xC3\xBC" "ber 12 Schreibtische.</p>");
  ASSERT_EQ(m.Attachments.size(), 1u);
  EXPECT_EQ(m.Attachments[0].Filename, "image001.png");
}

}  // namespace
}  // namespace velmo::emails
