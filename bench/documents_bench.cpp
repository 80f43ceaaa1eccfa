// Documents: reading the text of a generated 100-page PDF through the PDF
// worker against pdftotext on the same file; the picture of its first page
// (a document's thumbnail) as a whole worker process against pdftoppm's
// whole process making the same JPEG; and over 10,000 documents of
// realistic length the latency (p50, p95) of the content search (ranked
// page, texts, analyses and excerpts) against a plain FTS5 MATCH of the same
// expression on the same index. Each comparison runs interleaved rounds and
// prints the median ratio.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "documents/internal.hpp"
#include "documents/pdfgen_test.hpp"
#include "pdfthumb/pdfthumb.hpp"
#include "text/text.hpp"

// Times three pairs of rivals on generated data. The worker reads the PDF's bytes from memory
// while the poppler tools read the copy written to Env's temporary directory. That directory also
// holds the database, which is filled through env.db and then queried both through it and through
// a second, read-only connection. Within a round the two sides take turns and only their quotient
// is kept for the median, so a slow spell of the machine tends to weigh on both. A timing helper
// that fails ends the process, so no failed run enters a ratio.
extern char** environ;

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 100;
constexpr int kPageRounds = 40;
constexpr int kDocuments = 10000;
constexpr int kQueries = 200;

// Document bodies and queries draw from this one list. With at least 150 words drawn per body, a
// given word is missing from only about 2% of the bodies, so queries find plenty of hits.
const char* kWords[] = {
    "invoice", "account", "balance",  "payment", "energy",  "meter",    "reading",  "statement", "policy",  "premium",
    "council", "tax",     "pension",  "salary",  "contract", "tenancy", "deposit",  "insurance", "renewal", "garden",
    "school",  "doctor",  "holiday",  "flight",  "booking", "receipt",  "warranty", "service",   "repair",  "vehicle",
    "mortgage", "interest", "savings", "transfer", "notice", "letter",  "reference", "customer", "supplier", "period"};
constexpr int kWordCount = int(sizeof kWords / sizeof *kWords);

std::string words(std::mt19937& rng, int n) {
  std::uniform_int_distribution<int> word(0, kWordCount - 1);
  std::string out;
  for (int i = 0; i < n; ++i) {
    // The separator goes before a word, so the text never ends in one. A call for 12 words never
    // reaches i = 14 and stays on one line, as the PDF's lines need.
    if (i) out += (i % 14 == 0) ? '\n' : ' ';
    out += kWords[word(rng)];
  }
  return out;
}

// Sorts its own copy, so the caller's order is kept. The list must not be empty; an even count
// gives the upper middle value, as index 20 of 40 rounds.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
// For 200 latencies p = 0.5 reads index 100 and p = 0.95 index 190. The bound keeps p = 1 on the
// last value; an empty list is not allowed.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// A poppler tool run on the file as a whole process, its standard output
// thrown away; seconds.
double poppler(std::vector<std::string> args) {
  auto start = Clock::now();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only descriptor 1 is redirected, so the tool's error messages still reach the terminal.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Searches PATH, and reports failure by returning an error number rather than -1.
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "documents_bench: %s is missing (poppler-utils)\n", argv[0]);
    std::exit(1);
  }
  int status = 0;
  // Waiting for the exit puts the tool's start, work and teardown all inside the measured time.
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The thumbnail of the file's first page in a fresh worker; seconds.
double firstPage(pdfthumb::Renderer& r, const std::string& bytes) {
  auto start = Clock::now();
  std::istringstream in(bytes);
  std::ostringstream jpeg;
  auto size = r.Render(Context::Background(), in, std::int64_t(bytes.size()), jpeg);
  if (!size) {
    std::fprintf(stderr, "documents_bench: render: %s\n", size.error().Text().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double extract(pdfthumb::Renderer& r, const std::string& bytes) {
  auto start = Clock::now();
  std::istringstream in(bytes);
  pdfthumb::Text t;
  auto st = r.Extract(Context::Background(), in, std::int64_t(bytes.size()), kPages, 1 << 30, t);
  // A partial read counts as failure, since fewer pages would make the worker look faster than it
  // is.
  if (!st || t.Read != kPages) {
    std::fprintf(stderr, "documents_bench: extract: %s\n", st ? "pages missing" : st.error().Text().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Owns the scratch directory and the database in it for the whole run. The process id in the name
// keeps concurrent runs apart, and whatever an earlier process with the same id left there is
// removed first.
struct Env {
  std::filesystem::path dir;
  std::unique_ptr<db::DB> db;
  Env() {
    dir = std::filesystem::temp_directory_path() / ("velmo-documents-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db = std::move(*db::DB::Open(dir / "velmo.db"));
    if (!db->Migrate(Context::Background())) std::abort();
  }
  ~Env() {
    // Members are destroyed only after this body, so the database has to be closed by hand before
    // its files are deleted.
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

}  // namespace

int main() {
  // The fixed seed gives the same pages, documents and queries on every run with the same standard
  // library, as long as the order of the draws is kept.
  std::mt19937 rng(42);

  // --- text extraction ---
  std::vector<std::vector<std::string>> pages(kPages);
  for (auto& p : pages)
    for (int line = 0; line < 45; ++line) p.push_back(words(rng, 12));
  std::string pdf = documents::testing::TextPDF(pages);
  Env env;
  std::string path = (env.dir / "bench.pdf").string();
  // The unnamed stream is closed at the end of this statement, so the whole file is on disk before
  // pdftotext opens it.
  std::ofstream(path, std::ios::binary) << pdf;
  pdfthumb::Renderer renderer;
  renderer.Command = [] { return std::vector<std::string>{VELMO_ENGINES, "pdf-worker"}; };
  std::vector<double> ratios;
  for (int round = 1; round <= 5; ++round) {
    // The initialisers run from left to right: the worker has finished before pdftotext starts,
    // and the two never compete for the processor.
    double ours = extract(renderer, pdf), theirs = poppler({"pdftotext", "-l", std::to_string(kPages), path, "-"});
    ratios.push_back(ours / theirs);
    std::printf("text round %d (%d pages, %zu bytes): worker %.1f ms, pdftotext %.1f ms, ratio %.2f\n", round, kPages,
                pdf.size(), ours * 1e3, theirs * 1e3, ours / theirs);
  }
  std::printf("text: median ratio worker/pdftotext %.2f\n", median(ratios));

  // --- the first page's picture, each side a whole process: the worker's
  // JPEG fits 480 points' width at quality 80, and pdftoppm makes the same.
  std::vector<double> pageOurs, pageTheirs, pageRatios;
  // An output name without its extension, reused by every round, so each picture replaces the last
  // and goes away with the directory.
  std::string ppm = (env.dir / "page").string();
  for (int round = 1; round <= kPageRounds; ++round) {
    double ours = firstPage(renderer, pdf);
    double theirs = poppler({"pdftoppm", "-f", "1", "-l", "1", "-singlefile", "-jpeg", "-jpegopt", "quality=80",
                             "-scale-to-x", "480", "-scale-to-y", "-1", path, ppm});
    pageOurs.push_back(ours * 1e3);
    pageTheirs.push_back(theirs * 1e3);
    pageRatios.push_back(ours / theirs);
  }
  std::printf("first page as a whole process (%d interleaved rounds): worker p50 %.1f ms, pdftoppm p50 %.1f ms, "
              "median ratio worker/pdftoppm %.2f\n",
              kPageRounds, median(pageOurs), median(pageTheirs), median(pageRatios));

  // --- content search ---
  auto st = env.db->Write(Context::Background(), [&](db::Tx& tx) -> Status {
    for (int i = 0; i < kDocuments; ++i) {
      // Both ids are 26 characters long, and the differing prefixes keep a document's id from
      // equalling its upload's.
      std::string id = fmt::format("01{:024}", i), up = fmt::format("0u{:024}", i);
      TRY(tx.Exec("INSERT INTO uploads (id, token, digest, filename, content_type, byte_size, created_at) VALUES (?, "
                  "?, randomblob(32), 'doc.pdf', 'application/pdf', 1000, 0)",
                  up, fmt::format("{:032}", i)));
      std::string name = std::string(kWords[i % kWordCount]) + " " + std::to_string(i);
      TRY(tx.Exec("INSERT INTO documents (id, name, sort_key, upload_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, "
                  "?)",
                  id, name, text::Fold(name), up, std::int64_t(1800000000000 + i), std::int64_t(1800000000000 + i)));
      // Bodies run from 150 to 599 words, as the remainder lies between 0 and 449.
      TRY(tx.Exec("INSERT INTO document_texts (document_id, status, body, digest, created_at) VALUES (?, 'ready', ?, "
                  "zeroblob(32), 0)",
                  id, "--- Page 1 ---\n" + words(rng, 150 + int(rng() % 450))));
      // Comes after the inserts because it works from the document's id, on the same transaction
      // that holds the new rows.
      TRY(documents::refreshContent(tx, id));
    }
    return {};
  });
  if (!st) {
    std::fprintf(stderr, "documents_bench: filling: %s\n", st.error().Text().c_str());
    return 1;
  }
  sqlite3* c = nullptr;
  sqlite3_open_v2((env.dir / "velmo.db").string().c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* match;
  // Prepared once and reused for every query, so the bare side's times hold no SQL compilation.
  // Its limit of 20 equals the one given to SearchContent.
  sqlite3_prepare_v2(c, "SELECT rowid FROM documents_content_fts WHERE documents_content_fts MATCH ? ORDER BY rank LIMIT 20",
                     -1, &match, nullptr);
  std::vector<std::string> queries;
  std::uniform_int_distribution<int> word(0, kWordCount - 1), cut(3, 6);
  for (int i = 0; i < kQueries; ++i) {
    std::string w = kWords[word(rng)];
    // Keeps the first 3 to 6 letters, so "insurance" cut at 5 becomes "insur" while "tax" stays
    // whole. Odd queries then gain a full second word, as in "insur garden".
    std::string q = w.substr(0, std::min<std::size_t>(w.size(), std::size_t(cut(rng))));
    if (i % 2) q += std::string(" ") + kWords[word(rng)];
    queries.push_back(q);
  }
  std::vector<double> p50s, p95s;
  for (int round = 1; round <= 3; ++round) {
    std::vector<double> oursUs, bareUs;
    for (const auto& q : queries) {
      auto t0 = Clock::now();
      auto rs = env.db->Read(Context::Background(), [&](db::Tx& tx) -> Status {
        auto hits = TRY(documents::SearchContent(tx, q, std::nullopt, 20));
        // An empty answer would be quick and flatter the search, so it stops the run.
        if (hits.empty()) std::abort();
        return {};
      });
      if (!rs) std::abort();
      oursUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      // Built before the clock restarts, so the bare time covers just binding, stepping and
      // resetting.
      std::string expr = text::PrefixQuery(text::Fold(q));
      t0 = Clock::now();
      sqlite3_bind_text(match, 1, expr.data(), int(expr.size()), SQLITE_TRANSIENT);
      while (sqlite3_step(match) == SQLITE_ROW) {
      }
      // SQLite refuses to bind to a statement that has been stepped and not reset, so the next
      // query depends on this.
      sqlite3_reset(match);
      bareUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    double a50 = pct(oursUs, 0.5), a95 = pct(oursUs, 0.95), b50 = pct(bareUs, 0.5), b95 = pct(bareUs, 0.95);
    // A quotient of two percentiles, not a percentile of per-query quotients: the slowest queries
    // of the two sides may differ.
    p50s.push_back(a50 / b50);
    p95s.push_back(a95 / b95);
    std::printf("content search round %d over %d documents: p50 %.0f us p95 %.0f us; FTS5 MATCH p50 %.0f us p95 %.0f "
                "us\n",
                round, kDocuments, a50, a95, b50, b95);
  }
  std::printf("content search: median ratio search/MATCH p50 %.2f, p95 %.2f\n", median(p50s), median(p95s));
  // The statement must go first, because sqlite3_close refuses to close a connection that still
  // has one.
  sqlite3_finalize(match);
  sqlite3_close(c);
  return 0;
}
