// The slowest bodies of the largest stored size that the depth pre-scan
// lets through, against a plain body of that size: the pre-scan alone, and
// a note saved with each through the API (POST /api/v1/notes, the whole
// server in process through its root chain). Each adversarial body keeps
// hundreds of elements open (just under the limit) while its tags go on,
// so that a scan whose questions walked the stack would pay the depth at
// every tag. The two sides run interleaved, round by round; each line
// prints the medians and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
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

// The head, then the piece until the body is about kSize.
std::string fill(const std::string& head, const std::string& piece, const std::string& tail = "") {
  std::string s = head;
  while (s.size() + piece.size() + tail.size() <= kSize) s += piece;
  return s + tail;
}

struct Body {
  const char* name;
  std::string html;
};

std::vector<Body> bodies() {
  return {
      {"plain", fill("", "<p>Notes from the meeting with <b>Ada</b> about the garden, the <i>fence</i> and "
                         "the seeds to order before <a href=\"https://example.org/spring\">spring</a>.</p>\n")},
      {"500 open, then <br>", fill(repeat("<div>", 500), "<br>", "x")},
      {"510 open, then <p>x</p>", fill(repeat("<div>", 510), "<p>x</p>")},
      {"505 spans, then stray end tags", fill(repeat("<span>", 505), "</b></i>x")},
      {"450 open, misnested <b><i>", fill(repeat("<div>", 450), "<b><i>x</b>y</i>")},
      {"400 em, then misnested <b><div><i>", fill(repeat("<em>", 400), "<b><div><i>x</b>y</i></div>")},
      {"126 nested tables, then cells", fill(repeat("<table><tr><td>", 126), "<td>x<tr><td>y")},
      {"500 formatting open, then <li>", fill(repeat("<b>", 250) + repeat("<i>", 250) + "<ul>", "<li>x")},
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
  const Body& plain = all.front();
  velmo::bench::AppServer s("notebody-depth");
  auto save = [&](const std::string& request) {
    auto r = velmo::api::testing::MakeRequest("POST", "/api/v1/notes", request);
    r.host = "localhost:4000";
    r.remote_addr = "127.0.0.1:40000";
    r.header.Set("Authorization", "Bearer " + s.token);
    velmo::api::testing::Recorder w;
    auto t0 = Clock::now();
    s.a->handler(w, r);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return w.status == 201 ? ms : -1.0;
  };
  auto scan = [](const std::string& html) {
    auto t0 = Clock::now();
    bool ok = velmo::notebody::withinOpenElementLimit(html);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return ok ? ms : -1.0;
  };
  const std::string plainRequest = velmo::bench::NoteRequest("Plain", plain.html);
  constexpr int kRounds = 7;
  std::printf("%-40s %10s %10s %7s   %10s %10s %7s\n", "body (1 MiB)", "scan ms", "plain ms", "ratio", "save ms",
              "plain ms", "ratio");
  for (std::size_t b = 1; b < all.size(); ++b) {
    const std::string request = velmo::bench::NoteRequest("Deep", all[b].html);
    std::vector<double> scanA, scanP, saveA, saveP;
    bool refused = false;
    for (int round = 0; round < kRounds && !refused; ++round) {
      double sp = scan(plain.html), sa = scan(all[b].html);
      double vp = save(plainRequest), va = save(request);
      if (sa < 0 || va < 0 || sp < 0 || vp < 0) refused = true;
      scanP.push_back(sp);
      scanA.push_back(sa);
      saveP.push_back(vp);
      saveA.push_back(va);
    }
    if (refused) {
      std::printf("%-40s refused\n", all[b].name);
      continue;
    }
    double a = median(scanA), p = median(scanP), va = median(saveA), vp = median(saveP);
    std::printf("%-40s %10.2f %10.2f %6.2fx   %10.1f %10.1f %6.2fx\n", all[b].name, a, p, a / p, va, vp, va / vp);
  }
  return 0;
}
