// The slowest bodies of the largest stored size that the depth pre-scan
// lets through, against a plain body of that size: the pre-scan alone, and
// a note saved with each through the API (POST /api/v1/notes, the whole
// server in process through its root chain). Each adversarial body keeps
// hundreds of elements open (just under the limit) while its tags go on,
// so that a scan whose questions walked the stack would pay the depth at
// every tag. Then bodies of 349 KB whose attributes gumbo's time grows
// with the square of: one element of 40,000 attributes (refused, 422),
// elements of as many attributes as are let through, and bold elements
// compared attribute by attribute with about as many alike ones open as
// are let through; each against a plain body of its size, which is stored
// as sent without a parse (the last line, the plain body with an attribute
// to drop, takes the parse). The two sides run interleaved, round by
// round; each line prints the medians and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "api/recorder_test.hpp"
#include "bench_app.hpp"
#include "notebody/tree.hpp"

namespace {

constexpr std::size_t kSize = 1u << 20;

std::string repeat(const std::string& piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// The head, then the piece until the body is about `size`.
std::string fill(const std::string& head, const std::string& piece, const std::string& tail = "",
                 std::size_t size = kSize) {
  std::string s = head;
  while (s.size() + piece.size() + tail.size() <= size) s += piece;
  return s + tail;
}

constexpr std::string_view kPlain =
    "<p>Notes from the meeting with <b>Ada</b> about the garden, the <i>fence</i> and "
    "the seeds to order before <a href=\"https://example.org/spring\">spring</a>.</p>\n";

// A plain body of about that size, in stored form.
std::string plain(std::size_t size) { return fill("", std::string(kPlain), "", size); }

// ` a<from>=x` and on, n attributes of names of their own.
std::string attributes(int from, int n) {
  std::string s;
  for (int i = from; i < from + n; ++i) s += " a" + std::to_string(i) + "=x";
  return s;
}

// A bold element of 16 attributes and one that tells it apart.
std::string bold(const std::string& apart) { return "<b" + attributes(0, 16) + " z=" + apart + ">"; }

struct Body {
  const char* name;
  std::string html;
  int status = 201;  // what its save answers
};

constexpr std::size_t kAttributesSize = 349'000;

std::vector<Body> bodies() {
  std::string six;
  for (int i = 0; i < 6; ++i) six += bold(std::to_string(i));
  return {
      {"500 open, then <br>", fill(repeat("<div>", 500), "<br>", "x")},
      {"510 open, then <p>x</p>", fill(repeat("<div>", 510), "<p>x</p>")},
      {"505 spans, then stray end tags", fill(repeat("<span>", 505), "</b></i>x")},
      {"450 open, misnested <b><i>", fill(repeat("<div>", 450), "<b><i>x</b>y</i>")},
      {"400 em, then misnested <b><div><i>", fill(repeat("<em>", 400), "<b><div><i>x</b>y</i></div>")},
      {"126 nested tables, then cells", fill(repeat("<table><tr><td>", 126), "<td>x<tr><td>y")},
      {"500 formatting open, then <li>", fill(repeat("<b>", 250) + repeat("<i>", 250) + "<ul>", "<li>x")},
      {"one element of 40,000 attributes", "<div" + attributes(0, 40'000) + ">x</div>", 422},
      {"elements of 256 attributes",
       fill("", "<span" + attributes(0, 256) + ">x</span>", "", kAttributesSize)},
      {"<b> of 16 attributes among 6 alike", fill(six, bold("q") + "y</b>", "", kAttributesSize)},
      // The plain body with an attribute the sanitiser drops: the parse that
      // the plain body, stored as sent, is saved without.
      {"plain with an onclick (parsed)", fill("", "<p onclick=\"go()\">" + std::string(kPlain).substr(3), "", kAttributesSize)},
  };
}

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::vector<Body> all = bodies();
  velmo::bench::AppServer s("notebody-depth");
  auto save = [&](const std::string& request, int want = 201) {
    auto r = velmo::api::testing::MakeRequest("POST", "/api/v1/notes", request);
    r.host = "localhost:4000";
    r.remote_addr = "127.0.0.1:40000";
    r.header.Set("Authorization", "Bearer " + s.token);
    velmo::api::testing::Recorder w;
    auto t0 = Clock::now();
    s.a->handler(w, r);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return w.status == want ? ms : -1.0;
  };
  auto scan = [](const std::string& html) {
    auto t0 = Clock::now();
    bool ok = velmo::notebody::withinOpenElementLimit(html);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return ok ? ms : -1.0;
  };
  constexpr int kRounds = 7;
  std::printf("%-40s %8s %10s %10s %7s   %10s %10s %7s\n", "body", "KB", "scan ms", "plain ms", "ratio", "save ms",
              "plain ms", "ratio");
  for (const Body& b : all) {
    const std::string plainHTML = plain(b.html.size());
    const std::string request = velmo::bench::NoteRequest("Deep", b.html),
                      plainRequest = velmo::bench::NoteRequest("Plain", plainHTML);
    std::vector<double> scanA, scanP, saveA, saveP;
    bool refused = false;
    for (int round = 0; round < kRounds && !refused; ++round) {
      double sp = scan(plainHTML), sa = scan(b.html);
      double vp = save(plainRequest), va = save(request, b.status);
      if (sa < 0 || va < 0 || sp < 0 || vp < 0) refused = true;
      scanP.push_back(sp);
      scanA.push_back(sa);
      saveP.push_back(vp);
      saveA.push_back(va);
    }
    if (refused) {
      std::printf("%-40s not answered as it should be\n", b.name);
      continue;
    }
    double a = median(scanA), p = median(scanP), va = median(saveA), vp = median(saveP);
    std::printf("%-40s %8zu %10.2f %10.2f %6.2fx   %10.1f %10.1f %6.2fx%s\n", b.name, b.html.size() / 1000, a, p,
                a / p, va, vp, va / vp, b.status == 201 ? "" : " (refused)");
  }
  return 0;
}
