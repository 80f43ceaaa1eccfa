// Messages built to hurt: huge, wide, deep, broken. Each reads as the
// reader's rules say (quiet cases stay quiet) or fails as not an e-mail,
// and the memory held while reading stays within a few times its size.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "emails/emails.hpp"
#include "emails/helpers_test.hpp"
#include "emails/internal.hpp"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's own count (GCC ships the runtime without its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace velmo::emails {
namespace {

std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The most heap in use above what was in use before, sampled while fn runs.
std::size_t peakDuring(const std::function<void()>& fn) {
  std::size_t base = heapInUse();
  std::atomic<std::size_t> peak{0};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      std::size_t now = heapInUse();
      if (now > base && now - base > peak.load()) peak = now - base;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  fn();
  done = true;
  sampler.join();
  return peak.load();
}

std::string head(std::string_view type) {
  return "From: a@x.com\r\nSubject: hostile\r\nContent-Type: " + std::string(type) + "\r\n\r\n";
}

std::string nestedMultiparts(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) + "\r\n\r\n";
    close = "\r\n--b" + std::to_string(i) + "--" + close;
  }
  return head("multipart/mixed; boundary=b0") + open + "--b" + std::to_string(depth) +
         "\r\nContent-Type: text/plain\r\n\r\ndeep text" + "\r\n--b" + std::to_string(depth) + "--" + close + "\r\n";
}

std::string nestedMessages(int depth) {
  std::string m = "From: inner@x.com\r\nSubject: innermost\r\n\r\ninnermost text\r\n";
  for (int i = 0; i < depth; ++i) m = "From: m@x.com\r\nSubject: level\r\nContent-Type: message/rfc822\r\n\r\n" + m;
  return m;
}

struct HostileCase {
  std::string name;
  std::function<std::string()> make;
  bool ok;                                       // reads, or fails as not an e-mail
  std::function<void(const Message&)> check;     // what a reading gives
};

TEST(Hostile, EachReadsOrFailsWithinBounds) {
  const std::string b64line = repeat("QUJD", 19) + "\r\n";  // 76 characters of base64, 57 bytes
  const HostileCase cases[] = {
      {"50 MB message",
       [&] {
         return head("multipart/mixed; boundary=z") + "--z\r\nContent-Type: text/plain\r\n\r\nbig one\r\n" +
                "--z\r\nContent-Type: application/octet-stream; name=big.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                repeat(b64line, 50 * 1024 * 1024 / 78) + "--z--\r\n";
       },
       true,
       [](const Message& m) {
         EXPECT_EQ(m.Text, "big one");
         ASSERT_EQ(m.Attachments.size(), 1u);
         EXPECT_EQ(m.Attachments[0].Data.size(), std::size_t(50 * 1024 * 1024 / 78) * 57);
       }},
      {"10,000 parts",
       [] {
         std::string s = head("multipart/mixed; boundary=p");
         for (int i = 0; i < 10000; ++i) s += "--p\r\nContent-Type: application/octet-stream; name=a.bin\r\n\r\nx\r\n";
         return s + "--p--\r\n";
       },
       true, [](const Message& m) { EXPECT_EQ(m.Attachments.size(), 499u); }},  // the root is the first of 500
      {"multiparts 1,000 deep", [] { return nestedMultiparts(1000); }, true,
       [](const Message& m) {
         EXPECT_EQ(m.Text, "");  // below the twelfth level nothing is read
         EXPECT_TRUE(m.Attachments.empty());
       }},
      {"messages 1,000 deep", [] { return nestedMessages(1000); }, true,
       [](const Message& m) {
         // Four embedded levels are read, and each unwrapped as a forward;
         // the fifth is carried as an attachment.
         EXPECT_TRUE(m.Forwarded);
         ASSERT_EQ(m.Attachments.size(), 1u);
         EXPECT_EQ(m.Attachments[0].ContentType, "message/rfc822");
       }},
      {"1 MB subject line", [] { return "From: a@x.com\r\nSubject: " + repeat("x", 1 << 20) + "\r\n\r\nbody\r\n"; },
       true, [](const Message& m) { EXPECT_EQ(m.Subject.size(), 998u); }},
      {"1 MB address line",
       [] { return "From: a@x.com\r\nTo: " + repeat("b@y.com, ", (1 << 20) / 9) + "\r\n\r\nbody\r\n"; }, true,
       [](const Message& m) { EXPECT_EQ(m.To.size(), std::size_t((1 << 20) / 9)); }},
      {"1 MB of would-be encoded words",
       [] { return "From: a@x.com\r\nSubject: " + repeat("=?utf-8?q?", (1 << 20) / 10) + "\r\n\r\nbody\r\n"; }, true,
       [](const Message& m) { EXPECT_EQ(m.Subject.size(), 998u); }},
      {"100,000 header fields", [] { return "From: a@x.com\r\n" + repeat("X-A: b\r\n", 100000) + "\r\nbody\r\n"; },
       true, [](const Message& m) { EXPECT_EQ(m.Text, "body"); }},
      {"invalid base64",
       [] {
         return head("multipart/mixed; boundary=z") +
                "--z\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJ\r\n"
                "--z\r\nContent-Type: application/pdf; name=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n!!!A\r\n"
                "--z--\r\n";
       },
       true,
       [](const Message& m) {
         EXPECT_EQ(m.Text, "");
         EXPECT_TRUE(m.Attachments.empty());
       }},
      {"unknown charset",
       [] { return head("text/plain; charset=x-no-such-set") + "caf\xE9 ok \xC3\xA9\r\n"; }, true,
       [](const Message& m) { EXPECT_EQ(m.Text, "caf ok \xC3\xA9"); }},
      {"NUL in a header value",
       [] { return std::string("From: a@x.com\r\nSubject: a\0b\r\n\r\nbody\r\n", 38); }, true,
       [](const Message& m) { EXPECT_EQ(m.Subject, "a b"); }},
      {"NUL in a header name", [] { return std::string("From: a@x.com\r\nX\0Y: b\r\n\r\nbody\r\n", 32); }, false,
       nullptr},
      {"a boundary that never closes",
       [] {
         return head("multipart/mixed; boundary=z") + "--z\r\nContent-Type: text/plain\r\n\r\nfirst\r\n" +
                "--z\r\nContent-Type: application/octet-stream; name=tail.bin\r\n\r\n" + repeat("t", 1000);
       },
       true,
       [](const Message& m) {
         EXPECT_EQ(m.Text, "first");
         ASSERT_EQ(m.Attachments.size(), 1u);
         EXPECT_EQ(m.Attachments[0].Data, repeat("t", 1000));
       }},
      {"a boundary that never opens", [] { return head("multipart/mixed; boundary=z") + repeat("no parts\r\n", 1000); },
       false, nullptr},
  };
  for (const auto& c : cases) {
    std::string raw = c.make();
    Result<Message> got = Fail(Error::New("not run"));
    std::size_t peak = peakDuring([&] { got = Parse(raw); });
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      c.check(*got);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(ErrNotAnEmail())) << c.name;
    }
    // The message itself is held by the test; the reading may hold a few
    // times its size on top, and each address it reads is a record of its
    // own (an address of 9 bytes on the wire is a record of 64), which the
    // list's growth may hold twice while it moves.
    std::size_t records = got ? (got->To.size() + got->Cc.size()) * sizeof(Address) : 0;
    EXPECT_LT(peak, 4 * raw.size() + 3 * records + (8 << 20)) << c.name << ": " << peak << " bytes for " << raw.size();
  }
}

// A newsletter as mail tools write them: a head with its style sheet and
// an Outlook block, then a centred layout table holding, for each story,
// tables nested four deep with inline styles, a remote image, links and a
// button, and the sloppy bits real mail has (a font and a bold left open in
// their cells, paragraphs never closed).
std::string newsletter(std::size_t size) {
  std::string s =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\"><html xmlns=\"http://www.w3.org/1999/xhtml\">"
      "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"><title>The Weekly</title>"
      "<style type=\"text/css\">body{margin:0;padding:0}.col{display:inline-block}"
      "@media only screen and (max-width:600px){.col{width:100%!important}}</style>"
      "<!--[if mso]><xml><o:OfficeDocumentSettings><o:PixelsPerInch>96</o:PixelsPerInch>"
      "</o:OfficeDocumentSettings></xml><![endif]--></head>"
      "<body style=\"margin:0;padding:0;background-color:#f4f4f4\"><center>"
      "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
      "bgcolor=\"#f4f4f4\"><tr><td align=\"center\" valign=\"top\">"
      "<table width=\"600\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" style=\"max-width:600px\">";
  const std::string footer =
      "</table></td></tr></table></center><p style=\"font-size:11px;color:#999\">You get this because you "
      "asked for it. <a href=\"https://news.example.com/unsubscribe?u=1\">Unsubscribe</a></body></html>";
  for (int i = 0; s.size() + footer.size() < size; ++i) {
    std::string n = std::to_string(i);
    std::string link = "https://news.example.com/story/" + n + "?utm_source=weekly&amp;utm_medium=email";
    s += "<tr><td style=\"padding:16px 24px;background-color:#ffffff\"><table width=\"100%\" cellpadding=\"0\" "
         "cellspacing=\"0\" border=\"0\"><tr><td class=\"col\" width=\"200\" valign=\"top\"><a href=\"" + link +
         "\"><img src=\"https://img.example.com/" + n + ".jpg\" width=\"200\" height=\"120\" alt=\"Story " + n +
         "\" style=\"display:block;border:0\"></a></td><td class=\"col\" valign=\"top\" style=\"padding:0 0 0 16px;"
         "font-family:Arial,Helvetica,sans-serif;font-size:15px;line-height:22px;color:#333333\">"
         "<h2 style=\"margin:0 0 8px;font-size:20px\"><a href=\"" + link + "\" style=\"color:#111111;"
         "text-decoration:none\">Headline " + n + "</a></h2><p style=\"margin:0 0 12px\">What happened this week, "
         "<b>told short</b>, with <font color=\"#888888\">a note left open<p>and a second paragraph <b>in bold"
         "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\"><tr><td bgcolor=\"#0b57d0\" "
         "style=\"border-radius:4px;padding:8px 16px\"><a href=\"" + link +
         "\" style=\"color:#ffffff;text-decoration:none\">Read more</a></td></tr></table></td></tr></table></td></tr>";
  }
  return s + footer;
}

std::string paragraphs(std::string_view head, std::size_t n) { return "<p>" + std::string(head) + repeat("<p>x", n); }

// ` a<from>=x` and on, n attributes of names of their own.
std::string attributes(int from, int n) {
  std::string s;
  for (int i = from; i < from + n; ++i) s += " a" + std::to_string(i) + "=x";
  return s;
}

std::string classedBold(int n) {
  std::string b;
  for (int i = 0; i < n; ++i) b += "<b class=\"s" + std::to_string(i) + "\">";
  return b;
}

// Formatting elements that the tree builder reopens in every paragraph make
// a tree far larger than the markup: past a few times what the mail's size
// allows, the HTML is shown as text, refused before any tree is built, and
// its text is empty. So is an element of more attributes than the parser
// reads in good time (the body element counting the names of all its
// tags).
// A mail that reopens one bold in every paragraph, an element of as many
// attributes as are let through, and a newsletter of hundreds of kilobytes
// stay HTML.
TEST(Hostile, MailHTMLPastItsBoundsIsShownAsText) {
  const struct {
    std::string name, html;
    bool shown;                      // as HTML
    std::vector<std::string> keeps;  // what its cleaned body holds
  } cases[] = {
      {"30 classed <b>, then 20,000 <p>x", paragraphs(classedBold(30), 20'000), false,
       {"&lt;p&gt;&lt;b class=&#34;s0&#34;&gt;"}},
      {"a classed <b>, then 20,000 <p>x", paragraphs(classedBold(1), 20'000), true, {"<p><b class=\"s0\">x</b></p>"}},
      {"20,000 <p>x", paragraphs("", 20'000), true, {"<p>x</p>"}},
      {"a div of 2,000 attributes", "<div" + attributes(0, 2'000) + ">x</div>", false, {"&lt;div a0=x a1=x"}},
      {"a div of 256 attributes", "<div" + attributes(0, 256) + ">x</div>", true, {"<div>x</div>"}},
      {"body tags of 200 and 57 attributes",
       "<html><body" + attributes(0, 200) + "><p>x</p><body" + attributes(200, 57) + ">", false,
       {"&lt;body a0=x"}},
      {"a newsletter of 400 KB", newsletter(400'000), true, {"<table width=\"600\"", "data-placeholder"}},
  };
  for (const auto& c : cases) {
    Cleaned r;
    std::string text;
    std::size_t peak = peakDuring([&] {
      r = Sanitize(c.html, false);
      text = HTMLText(c.html);
    });
    EXPECT_EQ(r.Body.starts_with("<div"), c.shown) << c.name << ": " << r.Body.substr(0, 80);
    for (const auto& k : c.keeps) EXPECT_NE(r.Body.find(k), std::string::npos) << c.name << ": " << k;
    EXPECT_EQ(text.empty(), !c.shown) << c.name;
    if (!c.shown) {
      EXPECT_LT(peak, 4 * c.html.size() + (8 << 20)) << c.name << ": " << peak << " bytes for " << c.html.size();
    }
  }
}

}  // namespace
}  // namespace velmo::emails
