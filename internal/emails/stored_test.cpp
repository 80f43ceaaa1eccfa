/*
 * Checks how a mail message becomes the names, text, rows and pages made from it. Messages come
 * from Parse or are filled in by hand, then go through functions such as TextOf, EmailRowOf and
 * BodyPage, whose results are mostly compared with exact strings. JSON is checked as written and
 * by decoding it again, and malformed JSON has to decode to nothing. The last BodyPage test works
 * from a second thread, to end a context midway.
 */
#include "emails/stored.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "emails/helpers_test.hpp"
#include "emails/internal.hpp"
#include "notebody/internal.hpp"

namespace velmo::emails {
namespace {

std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so byte 0xe3 indexes digits at 14 and 3; a signed char could give a negative index.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A subject of nothing but reply and forward prefixes counts as none, but a prefix before real
// words stays. Runs of blanks, no-break spaces included, become one space.
TEST(Stored, Names) {
  struct Case {
    std::string subject, want;
  };
  const Case cases[] = {
      {"Invoice  42\t for\u00a0March", "Invoice 42 for March"},
      {"", "(No subject)"},
      {"Re: Fwd[2]: ", "(No subject)"},
      {"Re: lunch", "Re: lunch"},
      // Cut to 200 characters, then trimmed: the blank at the cut goes.
      {repeat("é", 199) + " tail", repeat("é", 199)},
      {repeat("x", 300), repeat("x", 200)},
  };
  for (const auto& c : cases) {
    Message m;
    m.Subject = c.subject;
    EXPECT_EQ(EmailName(m), c.want) << c.subject;
  }
}

// A filename ending in .eml, in either case, is used as it is; otherwise the name gets the suffix.
// The suffix counts towards the limit: 251 times ü and the 4 of ".eml" make 255.
TEST(Stored, EmlFilenames) {
  struct Case {
    std::string filename, name, want;
  };
  const Case cases[] = {
      {"Invoice.EML", "Invoice 42", "Invoice.EML"},
      {"message.txt", "Invoice 42", "Invoice 42.eml"},
      {"", "(No subject)", "(No subject).eml"},
      {"x.eml.txt", repeat("ü", 300), repeat("ü", 251) + ".eml"},
  };
  for (const auto& c : cases) EXPECT_EQ(EmlFilename(c.filename, c.name), c.want) << c.filename;
  // Characters are counted, not bytes: 255 times ü is 510 bytes and still fits.
  EXPECT_TRUE(KeepableName(repeat("ü", 255)));
  EXPECT_FALSE(KeepableName(repeat("a", 256)));
}

// A message that says something of its own is kept even when something else was kept from it. One
// with just a forward prefix, a greeting and a pointer to its attachments is kept when the count
// is 0.
TEST(Stored, KeepsEmail) {
  Message saying;
  saying.Subject = "Invoice";
  saying.Text = "The invoice for March is 420 EUR.";
  Message silent;
  silent.Subject = "Fwd:";
  silent.Text = "Hi,\n\nPlease see attached.\n\nThanks\nAnn";
  EXPECT_TRUE(KeepsEmail(saying, 1));
  EXPECT_TRUE(KeepsEmail(silent, 0));  // nothing kept: the e-mail is all there is
  EXPECT_FALSE(KeepsEmail(silent, 2));
}

TEST(Stored, Quote) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"café – ok", "\"café – ok\""},
      {"\u00ad\u200b\u2028", R"("\u00ad\u200b\u2028")"},  // format and separator characters
      {"\U0001F600", "\"\U0001F600\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Stored, EmailText) {
  Message m;
  m.From = Address{"Ann Lee", "ann@x.com"};
  m.To = {{"", "bob@y.com"}, {"Cy", "cy@y.com"}};
  // The last argument is the offset from UTC in seconds: 3600 prints as +0100, -19800 below as
  // -0530.
  m.Date = civilTime(2024, 3, 5, 9, 7, 30, 3600);
  m.Subject = "Invoice";
  m.Text = "Please pay.";
  EXPECT_EQ(EmailText(m),
            "From: Ann Lee <ann@x.com>\nTo: bob@y.com, Cy <cy@y.com>\nDate: Tuesday 5 March 2024 09:07 +0100\n"
            "Subject: Invoice\n\nPlease pay.");

  m.Forwarded = true;
  m.ForwardNote = "FYI \"urgent\"\nsee below";
  m.Cc = {{"Dee", ""}};
  m.Date = civilTime(2023, 12, 31, 23, 59, 0, -(5 * 3600 + 30 * 60));
  EXPECT_EQ(EmailText(m),
            "From: Ann Lee <ann@x.com>\nTo: bob@y.com, Cy <cy@y.com>\nCc: Dee\nDate: Sunday 31 December 2023 23:59 -0530\n"
            "Subject: Invoice\n(Forwarded to the owner, who wrote: \"FYI \\\"urgent\\\"\\nsee below\")\n\nPlease pay.");

  Message bare;
  bare.Forwarded = true;
  EXPECT_EQ(EmailText(bare), "(Forwarded to the owner)");
  bare.Forwarded = false;
  bare.Text = "  only text  ";
  EXPECT_EQ(EmailText(bare), "only text");
}

TEST(Stored, TextRow) {
  const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // A message of nothing but a Content-Type: no text at all, which a ready
  // row can't hold.
  auto empty = Parse("Content-Type: text/plain\r\n\r\n");
  ASSERT_TRUE(empty) << empty.error().Text();
  StoredText t = TextOf(*empty);
  EXPECT_EQ(t.Status, "no_text");
  EXPECT_EQ(t.Body, "");
  EXPECT_FALSE(t.Truncated);
  EXPECT_EQ(hex(t.Digest), emptyDigest);

  Message m;
  m.Subject = "abc";
  t = TextOf(m);
  EXPECT_EQ(t.Status, "ready");
  EXPECT_EQ(t.Body, "Subject: abc");
  EXPECT_EQ(hex(t.Digest), "400ed2424f48d64b596d40c9d4bc144571e1852955ef53a8c2fa61d5c9e3c522");

  // The limit covers the header lines too: "Subject: abc" is 12 characters and the two line breaks
  // make 14, so kMaxTextChars - 14 are left for the body. A body of just that length isn't
  // truncated.
  m.Text = repeat("é", kMaxTextChars);
  t = TextOf(m);
  EXPECT_TRUE(t.Truncated);
  EXPECT_EQ(t.Body, "Subject: abc\n\n" + repeat("é", kMaxTextChars - 14));
  m.Text = repeat("é", kMaxTextChars - 14);
  EXPECT_FALSE(TextOf(m).Truncated);
}

TEST(Stored, Rows) {
  std::string raw =
      "From: =?utf-8?q?Ann_L=C3=A9e?= <ann@x.com>\r\nTo: bob@y.com, \"Cy, Jr\" <cy@y.com>\r\n"
      "Message-ID: <m1@x>\r\nDate: Tue, 5 Mar 2024 09:07:00 +0100\r\nSubject: Invoice\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/html\r\n\r\n<p>Pay <img src=\"https://t.example/p.gif\"></p>\r\n"
      "--b\r\nContent-Type: application/pdf; name=\"inv.pdf\"\r\n\r\n%PDF-1.4 x\r\n"
      "--b\r\nContent-Type: application/msword; name=\"a.doc\"\r\n\r\nDOC\r\n--b--\r\n";
  auto m = Parse(raw);
  ASSERT_TRUE(m) << m.error().Text();
  bool remote = RemoteContent(*m);
  EXPECT_TRUE(remote);
  auto list = AttachmentList(*m);
  ASSERT_EQ(list.size(), 2u);
  // Set before the row is built, as the row's JSON is written from this list. The second
  // attachment keeps an empty id, and its JSON has no document_id.
  list[0].DocumentID = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
  EmailRow r = EmailRowOf(*m, remote, list);
  EXPECT_EQ(r.MessageID, "m1@x");
  EXPECT_EQ(r.Subject, "Invoice");
  EXPECT_EQ(r.Sender, R"({"name":"Ann Lée","address":"ann@x.com"})");
  EXPECT_EQ(r.Recipients, R"({"to":[{"address":"bob@y.com"},{"name":"Cy, Jr","address":"cy@y.com"}]})");
  // 09:07 at +0100 is 08:07 UTC, in Unix milliseconds.
  EXPECT_EQ(r.SentAt, 1709626020000);
  EXPECT_FALSE(r.Forwarded);
  EXPECT_FALSE(r.ForwardNote);
  EXPECT_EQ(r.BodyText, "Pay");
  EXPECT_EQ(r.BodyHTML, "<p>Pay <img src=\"https://t.example/p.gif\"></p>");
  EXPECT_TRUE(r.RemoteImages);
  // The line break before the next boundary isn't part of the content: "%PDF-1.4 x" is 10 bytes
  // and "DOC" is 3.
  EXPECT_EQ(r.Attachments,
            R"([{"filename":"inv.pdf","content_type":"application/pdf","byte_size":10,"document_id":"01HZZZZZZZZZZZZZZZZZZZZZZZ"},)"
            R"({"filename":"a.doc","content_type":"application/msword","byte_size":3}])");

  // The origin row keeps the message's facts and leaves the rest at the
  // table's defaults.
  EmailRow o = OriginRowOf(*m);
  EXPECT_EQ(o.MessageID, "m1@x");
  EXPECT_EQ(o.Sender, r.Sender);
  EXPECT_EQ(o.SentAt, r.SentAt);
  EXPECT_EQ(o.Recipients, "{}");
  EXPECT_EQ(o.Attachments, "[]");
  EXPECT_FALSE(o.BodyText);
  EXPECT_FALSE(o.BodyHTML);
  EXPECT_FALSE(o.RemoteImages);

  Message bare;
  EmailRow b = EmailRowOf(bare, false, {});
  EXPECT_FALSE(b.MessageID);
  EXPECT_FALSE(b.Subject);
  EXPECT_EQ(b.Sender, "null");
  EXPECT_EQ(b.Recipients, "{}");
  EXPECT_FALSE(b.SentAt);
  // Set but empty, where the origin row above has no text at all: the two can be told apart.
  EXPECT_EQ(b.BodyText, "");
  EXPECT_FALSE(b.BodyHTML);
  EXPECT_FALSE(RemoteContent(bare));
}

// The values include the awkward ones: quotes in a name, an address lacking one part, a size of 0,
// an empty document id.
TEST(Stored, JSONReadsBack) {
  std::vector<Address> to = {{"Ann \"A\" Lee", "ann@x.com"}, {"", "b@y"}}, cc = {{"Name only", ""}};
  auto rec = DecodeRecipients(RecipientsJSON(to, cc));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->To, to);
  EXPECT_EQ(rec->Cc, cc);
  EXPECT_EQ(DecodeAddress(AddressJSON(Address{"Zoë", "z@x"})), (Address{"Zoë", "z@x"}));
  EXPECT_FALSE(DecodeAddress(AddressJSON(std::nullopt)));
  std::vector<StoredAttachment> list = {{"a.pdf", "application/pdf", 52428800, "doc1"}, {"b", "text/plain", 0, ""}};
  EXPECT_EQ(DecodeAttachments(AttachmentsJSON(list)), list);
  SuggestedPerson p{"ann@x.com", "p1", "Ann Lee"}, q{std::nullopt, "p2", "Bob"};
  EXPECT_EQ(PayloadJSON(p), R"({"email":"ann@x.com","person_id":"p1","person_name":"Ann Lee"})");
  EXPECT_EQ(PayloadJSON(q), R"({"email":null,"person_id":"p2","person_name":"Bob"})");
  EXPECT_EQ(DecodePayload(PayloadJSON(p)), p);
  EXPECT_EQ(DecodePayload(PayloadJSON(q)), q);
}

// One wrong value inside makes the whole result missing, not just its entry. The attachment lists
// try a missing, a negative and a fractional byte_size, and a document_id that isn't a string.
TEST(Stored, BadJSONIsMissing) {
  const char* addresses[] = {"", "null", "[]", "{\"name\":1}", "{", "\"ann\""};
  for (const char* s : addresses) EXPECT_FALSE(DecodeAddress(s)) << s;
  EXPECT_EQ(DecodeAddress("{}"), Address{});  // an address with neither part: the reader's caller decides
  const char* recipients[] = {"", "null", "[]", "{\"to\":{}}", "{\"cc\":[1]}", "{\"to\":[{\"name\":true}]}"};
  for (const char* s : recipients) EXPECT_FALSE(DecodeRecipients(s)) << s;
  const char* lists[] = {"", "{}", "[1]", "[{\"filename\":\"a\",\"content_type\":\"x\"}]",
                         "[{\"filename\":\"a\",\"content_type\":\"x\",\"byte_size\":-1}]",
                         "[{\"filename\":\"a\",\"content_type\":\"x\",\"byte_size\":1.5}]",
                         "[{\"filename\":\"a\",\"content_type\":\"x\",\"byte_size\":1,\"document_id\":2}]"};
  for (const char* s : lists) EXPECT_FALSE(DecodeAttachments(s)) << s;
  const char* payloads[] = {"", "[]", "{\"person_id\":\"p\"}", "{\"email\":1,\"person_id\":\"p\",\"person_name\":\"n\"}"};
  for (const char* s : payloads) EXPECT_FALSE(DecodePayload(s)) << s;
}

// HTML is used when there is some, and the text only when the HTML is empty. The last argument
// decides whether remote images stay.
TEST(Stored, BodyPage) {
  std::string html = "<p style=\"color:red\">Hi <img src=\"https://t.example/p.gif\" width=\"1\"></p><script>x()</script>";
  const Context ctx;
  std::string blocked = *BodyPage(ctx, "ignored", html, false), allowed = *BodyPage(ctx, "ignored", html, true);
  EXPECT_EQ(blocked.find("https://t.example"), std::string::npos);
  EXPECT_NE(allowed.find("src=\"https://t.example/p.gif\""), std::string::npos);
  EXPECT_EQ(blocked.find("<script"), std::string::npos);
  EXPECT_EQ(blocked.find("ignored"), std::string::npos);
  EXPECT_EQ(*BodyPage(ctx, "see https://x.com/a.", "", false), TextPage("see https://x.com/a."));

  // Gives an empty string if the header is absent, so a lost policy fails the checks below.
  auto policy = [](bool images) {
    for (const auto& [k, v] : BodyHeaders(images)) {
      if (k == "Content-Security-Policy") return v;
    }
    return std::string();
  };
  EXPECT_EQ(policy(false),
            "default-src 'none'; style-src 'unsafe-inline'; font-src data:; img-src data:; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'self'; sandbox allow-popups allow-popups-to-escape-sandbox");
  EXPECT_NE(policy(true).find("; img-src data: https: http:; base-uri 'none';"), std::string::npos);
  EXPECT_EQ(BodyHeaders(false).size(), 6u);
}

// The page of a client gone is not made: with its context ended before the
// cleaning, or while its HTML is being parsed, the page fails with the
// context's error.
TEST(Stored, BodyPageStopsWhenItsContextEnds) {
  auto [ended, end] = WithCancel(Context());
  end();
  auto page = BodyPage(ended, "", "<p>x</p>", false);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().Is(ErrCanceled()));

  // Ended once the parse has mapped its first memory. A cleaning that ends
  // before the context does shows nothing, and is tried again with twice
  // the HTML.
  const std::string paragraph = "<p>" + repeat("Words of a long letter, and more of them. ", 5) + "</p>\n";
  // At most five sizes, from 10,000 to 160,000 paragraphs of 218 bytes: about 2.2 to 35 MB.
  for (std::size_t n = 10'000, tries = 0;; n *= 2, ++tries) {
    ASSERT_LT(tries, 5) << "every cleaning ended before its context";
    const std::string html = repeat(paragraph, n);
    auto [ctx, stop] = WithCancel(Context());
    Result<std::string> got;
    std::atomic<bool> done{false};
    // ctx is a structured binding, so the thread gets its own copy; got and done are shared by
    // reference.
    std::thread cleaning([&, ctx = ctx] {
      got = BodyPage(ctx, "", html, false);
      done = true;
    });
    while (!done && notebody::arenasMapped() == 0) std::this_thread::yield();
    // The wait also ends on done, since a quick cleaning could be over between two looks. Stopping
    // must come before the join, or the cleaning would run to its end; got is read only after the
    // join.
    stop();
    cleaning.join();
    if (got) continue;
    EXPECT_TRUE(got.error().Is(ErrCanceled()));
    break;
  }
}

// A part that is missing, empty or unreadable is left out with its comma. A time of 0 is a real
// date, not a missing one, and -1 is a millisecond before 1970, so it falls on 31 December 1969.
TEST(Stored, OriginText) {
  struct Case {
    std::optional<std::string> subject, sender;
    std::optional<std::int64_t> sent;
    std::string want;
  };
  const Case cases[] = {
      {"Invoice \"42\"", R"({"name":"Ann","address":"ann@x.com"})", 1709626020000,
       R"(from Ann <ann@x.com>, sent 5 March 2024, subject "Invoice \"42\"")"},
      {std::nullopt, "null", std::nullopt, ""},
      {"", "{}", std::nullopt, ""},
      {std::nullopt, "not json", 0, "sent 1 January 1970"},
      {"s", R"({"address":"a@x"})", -1, R"(from a@x, sent 31 December 1969, subject "s")"},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginText(c.subject, c.sender, c.sent), c.want) << c.want;
}

// Without a document id the flag has no say here; with one, it decides between saved and removed.
TEST(Stored, Parties) {
  StoredAttachment kept{"a.pdf", "application/pdf", 1, "d1"}, listed{"a.doc", "application/msword", 1, ""};
  EXPECT_EQ(AttachmentStatus(kept, true), "saved");
  EXPECT_EQ(AttachmentStatus(kept, false), "removed");
  EXPECT_EQ(AttachmentStatus(listed, false), "not_saved");
  EXPECT_EQ(PartyKey("Ann.LEE@X.com"), "ann.lee@x.com");
  EXPECT_EQ(PartyKey("ÄNN@x"), "Änn@x");  // only A to Z change
  Recipients r{{{"", "BOB@y"}, {"No address", ""}}, {{"", "ann@X.com"}}};
  // Sender and Cc differ only in case, so they give one key; the recipient without an address
  // gives none.
  EXPECT_EQ(PartyKeys(Address{"Ann", "Ann@x.com"}, r), (std::vector<std::string>{"ann@x.com", "bob@y"}));
}

TEST(Stored, SuggestionsAndSources) {
  EXPECT_EQ(Fingerprint("01J0"), "person:01J0:");
  EXPECT_EQ(SuggestionTitle(repeat("ß", 250)), repeat("ß", 200));
  // Each source is its name, a line break, its text and a line break, so an empty text leaves a
  // blank line.
  std::string src;
  AppendSource(src, "Invoice", "From: Ann <ann@x.com>\n\nPay.");
  AppendSource(src, "inv", "");
  EXPECT_EQ(src, "Invoice\nFrom: Ann <ann@x.com>\n\nPay.\ninv\n\n");
}

}  // namespace
}  // namespace velmo::emails
