// A mail whose HTML opens 30 classed bold elements in its first paragraph
// and then holds 200,000 paragraphs (0.8 MB), in each of which the tree
// builder would reopen the bold elements, against a plain mail of the same
// size and against one with about the most reopening that mail of that
// size is let through: each imported through the API (POST
// /api/v1/email_imports, which reads the HTML for its text and for its
// remote flag) and its body page served (GET
// /api/v1/documents/{id}/email_body, cleaned anew each time), the whole
// server in process through its root chain. The mails run interleaved,
// round by round; each line prints the medians, the ratio of import and
// view to the plain mail's, the most the process held during either step
// and how far that was above what it held before the step. Then, the same
// way, a mail whose HTML is one element of 40,000 attributes (349 KB, which
// gumbo would take time quadratic in its attributes over; shown as text),
// and one of elements of as many attributes as are let through, against a
// plain mail of that size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "api/recorder_test.hpp"
#include "bench_app.hpp"

namespace {

constexpr int kParagraphs = 200'000;

// The HTML of a mail: its first paragraph with `head` in it, then the
// paragraphs, a line break after every sixteen; padded with spaces to
// `size` when that is given.
std::string html(const std::string& head, std::size_t size = 0, int paragraphs = kParagraphs) {
  std::string s = "<p>" + head;
  for (int i = 0; i < paragraphs; ++i) s += i % 16 == 15 ? "<p>x\r\n" : "<p>x";
  if (s.size() < size) s.append(size - s.size(), ' ');
  return s;
}

// ` a<from>=x` and on, n attributes of names of their own.
std::string attributes(int from, int n) {
  std::string s;
  for (int i = from; i < from + n; ++i) s += " a" + std::to_string(i) + "=x";
  return s;
}

// The upload form of a mail with that HTML body and no Message-ID, so that
// each import makes an e-mail of its own.
std::string form(const std::string& body) {
  std::string eml = "From: Ann <ann@example.org>\r\nTo: ada@example.org\r\nSubject: Spring\r\n"
                    "Date: Tue, 9 Mar 2027 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                    body + "\r\n";
  return "--XyZbound\r\nContent-Disposition: form-data; name=\"file\"; filename=\"spring.eml\"\r\n"
         "Content-Type: message/rfc822\r\n\r\n" +
         eml + "\r\n--XyZbound--\r\n";
}

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Step {
  double ms = -1;  // -1 when the answer was not the one wanted
  long peakKB = 0, riseKB = 0;  // the most held, and that above what was held before
  std::string body;
};

struct Mail {
  const char* name;
  std::string request;
  std::size_t plain = 0;  // the plain mail of its size, in the list
  std::vector<double> import, view, both;
  long peakKB = 0, riseKB = 0;
  std::size_t page = 0;
  bool failed = false;
};

}  // namespace

int main() {
  std::string bold;
  for (int i = 0; i < 30; ++i) bold += "<b class=\"s" + std::to_string(i) + "\">";
  const std::string hostile = html(bold);
  const std::string wide = "<div" + attributes(0, 40'000) + ">x</div>";
  std::string spans;
  while (spans.size() < wide.size()) spans += "<span" + attributes(0, 256) + ">x</span>";
  Mail mails[] = {
      {"plain: 200,000 <p>x", form(html("", hostile.size()))},
      {"30 classed <b>, then the same", form(hostile)},
      // Four formatting elements reopened in every paragraph: about the
      // most that mail of this size is let through.
      {"<i><u><s><em>, then the same", form(html("<i><u><s><em>", hostile.size()))},
      // Paragraphs of 4 bytes and a line break after every sixteen.
      {"plain: <p>x of that size", form(html("", wide.size(), int(wide.size() * 16 / 66) - 100)), 3},
      {"one element of 40,000 attributes", form(wide), 3},
      {"elements of 256 attributes", form(spans), 3},
  };
  velmo::bench::AppServer s("emails-html");
  auto call = [&](const std::string& method, const std::string& target, const std::string& body,
                  const std::string& type, int want) {
    auto r = velmo::api::testing::MakeRequest(method, target, body, type);
    r.host = "localhost:4000";
    r.remote_addr = "127.0.0.1:40000";
    r.header.Set("Authorization", "Bearer " + s.token);
    velmo::api::testing::Recorder w;
    long before = velmo::bench::StatusKB("VmRSS:");
    velmo::bench::ResetPeak();
    auto t0 = Clock::now();
    s.a->handler(w, r);
    Step st{std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), velmo::bench::StatusKB("VmHWM:")};
    st.riseKB = std::max(0L, st.peakKB - before);
    st.body = std::move(w.body);
    if (w.status != want) st.ms = -1;
    return st;
  };
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    for (Mail& m : mails) {
      Step in = call("POST", "/api/v1/email_imports", m.request, "multipart/form-data; boundary=XyZbound", 201);
      // The e-mail's id, from its body_url.
      std::size_t end = in.body.find("/email_body\""), at = in.body.rfind("/documents/", end);
      if (in.ms < 0 || end == std::string::npos || at == std::string::npos) {
        m.failed = true;
        continue;
      }
      at += 11;
      Step view = call("GET", "/api/v1/documents/" + in.body.substr(at, end - at) + "/email_body", "", "", 200);
      if (view.ms < 0) m.failed = true;
      m.import.push_back(in.ms);
      m.view.push_back(view.ms);
      m.both.push_back(in.ms + view.ms);
      m.peakKB = std::max({m.peakKB, in.peakKB, view.peakKB});
      m.riseKB = std::max({m.riseKB, in.riseKB, view.riseKB});
      m.page = view.body.size();
    }
  }
  for (const Mail& m : mails) {
    if (m.failed) {
      std::printf("%s: an import or a view failed\n", m.name);
      return 1;
    }
  }
  std::printf("mail HTML of %zu and %zu bytes, %d rounds interleaved (medians; ratios to the plain mail of its size)\n",
              hostile.size(), wide.size(), kRounds);
  std::printf("%-34s %10s %10s %10s %8s %8s %8s %9s %9s %11s\n", "", "import ms", "view ms", "both ms", "import",
              "view", "both", "peak MiB", "rise MiB", "page bytes");
  auto ratio = [&](const Mail& m, std::vector<double> Mail::*of) {
    return median(m.*of) / median(mails[m.plain].*of);
  };
  for (const Mail& m : mails) {
    std::printf("%-34s %10.1f %10.1f %10.1f %7.2fx %7.2fx %7.2fx %9ld %9ld %11zu\n", m.name, median(m.import),
                median(m.view), median(m.both), ratio(m, &Mail::import), ratio(m, &Mail::view),
                ratio(m, &Mail::both), m.peakKB / 1024, m.riseKB / 1024, m.page);
  }
  std::printf("30 classed <b>: import and view %.2fx a plain mail's (goal at most 3x), peak %ld MiB (at most 512)\n",
              ratio(mails[1], &Mail::both), mails[1].peakKB / 1024);
  std::printf("one element of 40,000 attributes: import %.2fx, view %.2fx a plain mail's (goal at most 3x)\n",
              ratio(mails[4], &Mail::import), ratio(mails[4], &Mail::view));
  return 0;
}
