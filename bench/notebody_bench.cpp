// Sanitising note bodies, and saving notes of them through the API of a
// running release server over HTTP (POST /api/v1/notes on a keep-alive
// connection, the note created, its links and search row written, its
// answer read). The bodies: one dense snippet repeated to 1 MiB (a tag
// every ~16 bytes, with markup to strip), and notes shaped like a user's
// of about 10 KB, 100 KB and 1 MB (headings, paragraphs, lists,
// checklists, quotes, callouts, links, bold, italic and code, words from a
// 6,000-word vocabulary, a few mentions and tags; already clean, so stored
// as sent). bench/notebody_compare gives the same bodies to sanitize-html.
// Beside the save, its floor: the note's row and its search row alone,
// written in one transaction of a migrated database, the search text folded
// beforehand (what any save of the note stores, with no request, sanitising,
// folding or links).
//
// NOTEBODY_BENCH_WRITE names a folder to write the bodies to (one
// <name>.html each) instead of running the benchmarks; NOTEBODY_BENCH_INPUT
// names one file to measure instead of the built-in bodies;
// NOTEBODY_BENCH_SERVER the server program to save through instead of the
// one built beside the bench.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_app.hpp"
#include "main.hpp"
#include "notebody/notebody.hpp"
#include "served.hpp"
#include "text/foldcap.hpp"

namespace {

using velmo::bench::Vocabulary;

struct Body {
  std::string name, html;
};

std::string denseBody() {
  const std::string chunk =
      "<h2>Meeting notes</h2><p>Talked with <velmo-mention person-id=\"01hqz3k5m7n9p1r3s5t7v9w1x3\">"
      "</velmo-mention> about the <strong>garden</strong> plan, see <a href=\"https://example.org/a?b=c\" "
      "onclick=\"steal()\">the sketch</a> &amp; notes.</p><ul class=\"checklist\"><li role=\"checkbox\" "
      "aria-checked=\"true\">order seeds</li><li role=\"checkbox\" aria-checked=\"false\">fix <em>fence</em>"
      "</li></ul><blockquote><p>Plant early, water late.</p></blockquote><pre><code class=\"language-sh\">"
      "ls -la &lt;dir&gt;</code></pre><script>alert(1)</script><table><tr><td>A</td><td>B</td></tr></table>"
      "<p style=\"color:red\">Done <velmo-tag tag-id=\"01hqz3k5m7n9p1r3s5t7v9w1x4\"></velmo-tag>.</p>\n";
  std::string s;
  while (s.size() + chunk.size() <= (1u << 20)) s += chunk;
  return s;
}

// The ids of the people and tags the user-shaped notes name: well-formed
// record ids, made from a counter.
std::string recordID(char kind, int n) { return fmt::format("01j{}{:022d}", kind, n); }

// A note as its owner writes it, of about `size` bytes, drawn from `seed`.
// Words follow a Zipf law over the vocabulary; one word in sixty carries an
// accented letter. Every block is written in the stored form, so the
// sanitiser gives the body back unchanged.
std::string userBody(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto& vocab = Vocabulary();
  std::vector<double> weights(vocab.size());
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / double(i + 10);
  std::discrete_distribution<std::size_t> rank(weights.begin(), weights.end());
  auto chance = [&](int percent) { return int(rng() % 100) < percent; };
  auto word = [&] {
    std::string w = vocab[rank(rng)];
    if (rng() % 60 == 0) {
      const auto at = w.find_first_of("aeiou");
      if (at != std::string::npos) {
        static const char* accented[] = {"\u00e1", "\u00e9", "\u00ed", "\u00f3", "\u00fc"};
        w.replace(at, 1, accented[std::string_view("aeiou").find(w[at])]);
      }
    }
    return w;
  };
  auto words = [&](std::size_t least, std::size_t most) {
    std::string out;
    for (std::size_t i = 0, n = least + rng() % (most - least + 1); i < n; ++i) {
      if (i) out += ' ';
      out += word();
    }
    return out;
  };
  auto capital = [](std::string s) {
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 'a' + 'A');
    return s;
  };
  // Inline content: a sentence or a few, with now and then some markup.
  auto inlineText = [&](std::size_t sentences) {
    std::string out;
    for (std::size_t s = 0; s < sentences; ++s) {
      if (s) out += ' ';
      std::string sentence;
      for (std::size_t i = 0, n = 6 + rng() % 14; i < n; ++i) {
        if (i) sentence += (chance(6) ? ", " : " ");
        const int pick = int(rng() % 1000);
        if (pick < 22) sentence += "<strong>" + words(1, 3) + "</strong>";
        else if (pick < 40) sentence += "<em>" + words(1, 3) + "</em>";
        else if (pick < 50) sentence += "<code>" + word() + "_" + word() + "()</code>";
        else if (pick < 62)
          sentence += "<a href=\"https://" + word() + ".example.org/" + word() + "/" + word() + "?id=" +
                      std::to_string(rng() % 10000) + "\">" + words(1, 4) + "</a>";
        else if (pick < 66) sentence += "<velmo-mention person-id=\"" + recordID('p', int(rng() % 40)) + "\"></velmo-mention>";
        else if (pick < 68) sentence += "<velmo-tag tag-id=\"" + recordID('t', int(rng() % 12)) + "\"></velmo-tag>";
        else if (pick < 71) sentence += word() + " &amp; " + word();
        else sentence += word();
      }
      out += capital(sentence) + (chance(8) ? "?" : ".");
    }
    return out;
  };
  std::string out;
  while (out.size() < size) {
    std::string block;
    const int pick = int(rng() % 100);
    if (pick < 9) {
      block = fmt::format("<h{0}>{1}</h{0}>", 2 + rng() % 2, capital(words(2, 6)));
    } else if (pick < 60) {
      block = "<p>" + inlineText(1 + rng() % 5) + "</p>";
    } else if (pick < 72) {
      const char* tag = chance(70) ? "ul" : "ol";
      block = fmt::format("<{}>", tag);
      for (std::size_t i = 0, n = 2 + rng() % 5; i < n; ++i) block += "<li>" + inlineText(1) + "</li>";
      block += fmt::format("</{}>", tag);
    } else if (pick < 80) {
      block = "<ul class=\"checklist\">";
      for (std::size_t i = 0, n = 2 + rng() % 6; i < n; ++i)
        block += fmt::format("<li role=\"checkbox\" aria-checked=\"{}\">{}</li>", chance(40) ? "true" : "false",
                             capital(words(2, 8)));
      block += "</ul>";
    } else if (pick < 88) {
      block = "<blockquote><p>" + inlineText(1 + rng() % 3) + "</p></blockquote>";
    } else if (pick < 93) {
      block = "<div class=\"callout\"><p>" + inlineText(1 + rng() % 2) + "</p></div>";
    } else if (pick < 97) {
      block = "<pre><code class=\"language-sh\">";
      for (std::size_t i = 0, n = 1 + rng() % 4; i < n; ++i)
        block += (i ? "\n" : "") + word() + " --" + word() + " " + word() + "/" + word() + " &gt; " + word() + ".txt";
      block += "</code></pre>";
    } else {
      block = "<hr>";
    }
    if (out.size() + block.size() > size && !out.empty()) break;
    out += block;
  }
  return out;
}

const std::vector<Body>& bodies() {
  static const std::vector<Body> all = [] {
    std::vector<Body> out;
    if (const char* path = std::getenv("NOTEBODY_BENCH_INPUT")) {
      std::ifstream f(path, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      out.push_back({"input", ss.str()});
      return out;
    }
    out.push_back({"dense1MiB", denseBody()});
    out.push_back({"user10KB", userBody(10'000, 11)});
    out.push_back({"user100KB", userBody(100'000, 12)});
    out.push_back({"user1MB", userBody(1'000'000, 13)});
    return out;
  }();
  return all;
}

void sanitize(benchmark::State& state, const Body& b) {
  for (auto _ : state) benchmark::DoNotOptimize(velmo::notebody::Parse(b.html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.html.size()));
}

// A data folder holding the owner and every tag the bodies name, and the
// release server running on it; made at the first save.
struct ServedNotes {
  velmo::bench::TempDir dir{"notebody"};
  std::unique_ptr<velmo::bench::Served> server;
  ServedNotes() {
    std::string token;
    {
      auto d = std::move(*velmo::db::DB::Open(dir / "velmo.db"));
      velmo::bench::Must(bool(d->Migrate(velmo::Context::Background())), "migrate");
      token = velmo::bench::SeedOwner(*d);
      velmo::bench::Must(bool(d->Write(velmo::Context::Background(), [&](velmo::db::Tx& tx) -> velmo::Status {
                           int n = 0;
                           for (const auto& b : bodies())
                             for (std::size_t at = 0; (at = b.html.find("tag-id=\"", at)) != std::string::npos;) {
                               at += 8;
                               const std::string name = "tag" + std::to_string(n++);
                               TRY(tx.Exec("INSERT OR IGNORE INTO tags (id, name, name_key, created_at, updated_at) "
                                           "VALUES (?, ?, ?, 0, 0)",
                                           b.html.substr(at, 26), name, name));
                             }
                           return {};
                         })),
                         "tags");
      velmo::bench::Must(bool(d->Close()), "close");
    }
    const char* binary = std::getenv("NOTEBODY_BENCH_SERVER");
    server = std::make_unique<velmo::bench::Served>(binary ? binary : VELMO_BINARY, dir.path(), token);
    server->start();
  }
};

ServedNotes& served() {
  static ServedNotes s;
  return s;
}

// POST /api/v1/notes with the body, a new note each time, answered 201.
void apiSave(benchmark::State& state, const Body& b) {
  auto& s = served();
  velmo::bench::Client c(s.server->addr);
  const std::string request = velmo::bench::NoteRequest("Garden", b.html);
  std::string answer;
  for (auto _ : state) {
    const int status = c.request(s.server->head("POST", "/api/v1/notes"), request, &answer);
    if (status != 201) {
      state.SkipWithError(("answered " + std::to_string(status) + ": " + answer.substr(0, 300)).c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.html.size()));
}

// The note row and its search row, a new note each time.
void storeFloor(benchmark::State& state, const Body& b) {
  velmo::bench::TempDir dir{"notebody-floor"};
  auto d = std::move(*velmo::db::DB::Open(dir / "velmo.db"));
  velmo::bench::Must(bool(d->Migrate(velmo::Context::Background())), "migrate");
  const std::string indexed = velmo::text::FoldCap(velmo::notebody::SearchText(b.html), 100000);
  const auto length = std::int64_t(indexed.size());
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string id = fmt::format("{:0>26}", ++n);
    auto st = d->Write(velmo::Context::Background(), [&](velmo::db::Tx& tx) -> velmo::Status {
      TRY(tx.Exec("INSERT INTO notes (id, title, body_html, edited_at, created_at, updated_at, search_body_length) "
                  "VALUES (?, 'Garden', ?, 1, 1, 1, ?)",
                  id, b.html, length));
      TRY(tx.Exec("INSERT INTO notes_fts (rowid, title, labels, body) VALUES ((SELECT seq FROM notes WHERE id = ?), "
                  "'garden', '', ?)",
                  id, indexed));
      return {};
    });
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.html.size()));
}

void BM_Markdown1MiB(benchmark::State& state) {
  const std::string in = velmo::notebody::Parse(denseBody()).body;
  velmo::notebody::Names names;
  for (auto _ : state) benchmark::DoNotOptimize(velmo::notebody::Markdown(in, names));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Markdown1MiB)->Unit(benchmark::kMillisecond);

void BM_BodyText1MiB(benchmark::State& state) {
  const std::string in = velmo::notebody::Parse(denseBody()).body;
  velmo::notebody::Names names;
  for (auto _ : state) benchmark::DoNotOptimize(velmo::notebody::BodyText(in, names));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_BodyText1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("NOTEBODY_BENCH_WRITE")) {
    std::filesystem::create_directories(path);
    for (const auto& b : bodies()) {
      std::ofstream(std::filesystem::path(path) / (b.name + ".html"), std::ios::binary) << b.html;
      // A user's body is clean already; say so when the sanitiser disagrees.
      if (b.name.starts_with("user") && velmo::notebody::Parse(b.html).body != b.html)
        std::fprintf(stderr, "notebody_bench: %s is not stored as written\n", b.name.c_str());
    }
    return 0;
  }
  for (const auto& b : bodies()) {
    benchmark::RegisterBenchmark(("BM_Sanitize/" + b.name).c_str(), sanitize, b)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_ApiSave/" + b.name).c_str(), apiSave, b)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_StoreFloor/" + b.name).c_str(), storeFloor, b)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return velmo::bench::RunBenchmarks(argc, argv);
}
