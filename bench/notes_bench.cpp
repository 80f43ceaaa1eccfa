// Notes: saves per second through the API handler against the same rows
// (the note and its full-text row) inserted on a bare SQLite connection, and
// over 20,000 generated notes of realistic length the latency (p50, p95) of
// the notes list's search against a plain FTS5 MATCH on the same index.
// Each comparison runs three interleaved rounds and prints the median ratio.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "notes/handlers.hpp"
#include "notes/notes.hpp"
#include "tags/tags.hpp"
#include "text/text.hpp"

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;

constexpr int kNotes = 20000;
constexpr int kSaves = 1500;
constexpr int kQueries = 200;

const char* kWords[] = {
    "meeting", "project", "budget",  "review",  "garden",   "invoice", "travel", "design",  "client",   "schedule",
    "report",  "idea",    "kitchen", "morning", "deadline", "coffee",  "team",   "launch",  "research", "weekend",
    "plan",    "call",    "draft",   "summary", "question", "answer",  "market", "product", "feedback", "roadmap",
    "harbour", "sprint",  "lesson",  "recipe",  "doctor",   "school",  "friend", "family",  "holiday",  "contract"};
// Divides the array's bytes by those of one pointer, giving 40. This holds only while kWords is an
// array, not a pointer.
constexpr int kWordCount = int(sizeof kWords / sizeof *kWords);

// A body of 60 to 240 words in a few paragraphs, drawn from the generator.
std::string body(std::mt19937& rng) {
  std::uniform_int_distribution<int> words(60, 240), word(0, kWordCount - 1);
  int n = words(rng);
  std::string out = "<p>";
  for (int i = 0; i < n; ++i) {
    // The break takes the place of the space before words 40, 80 and so on: 100 words make
    // paragraphs of 40, 40 and 20.
    if (i && i % 40 == 0) out += "</p><p>";
    else if (i) out += ' ';
    out += kWords[word(rng)];
  }
  return out + "</p>";
}

// A database with the notes API wired on top. The parts point at each other's members, so an Env
// must stay where it was built. Members are destroyed before the base, so the database outlives
// the stores that point to it.
struct Env : bench::BenchDB {
  tags::Store tags;
  notes::Store store;
  notes::Handlers h;
  api::Server server;

  explicit Env(const std::string& name) : BenchDB("notes", name) {
    tags.DB = db.get();
    store.DB = db.get();
    store.Tags = &tags;
    h.S = &store;
    server.notes = &h;
  }
  // Goes through the binder rather than straight to the handler, so parameter binding is part of
  // the measured time. The flag create picks the operation, and method has to agree with it. The
  // result is the HTTP status.
  int call(const char* method, const std::string& target, const std::string& body, bool create) {
    return bench::CallThroughBinder(server,
                                    create ? &api::ServerInterfaceWrapper::CreateNote
                                           : &api::ServerInterfaceWrapper::ListNotes,
                                    method, target, body);
  }
};

// Escapes double quotes only, so the input must hold no backslashes or control characters. The
// generated bodies have just letters, spaces and paragraph tags.
std::string json(std::string_view s) {
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\\\"") : std::string(1, c);
  return out + "\"";
}

// Saves per second through the API.
double apiSaves(const std::vector<std::string>& bodies) {
  Env env("api");
  auto start = Clock::now();
  int i = 0;
  for (const auto& b : bodies)
    if (env.call("POST", "/api/v1/notes", "{\"title\":\"note " + std::to_string(i++) + "\",\"body_html\":" + json(b) + "}",
                 true) != 201)
      std::abort();
  return double(bodies.size()) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The same rows on a bare connection: one transaction per note with the row
// and its full-text row (title and the body's text, folded).
double bareSaves(const std::vector<std::string>& bodies) {
  Env env("bare");
  std::string path = (env.dir / "velmo.db").string();
  // Closes the store's side before the bare connection opens. The stores keep their old pointers,
  // so env.call must not be used after this.
  env.db.reset();
  sqlite3* c = nullptr;
  sqlite3_open(path.c_str(), &c);
  // synchronous and foreign_keys belong to a connection, not to the file, so they have to be set
  // again on this one.
  sqlite3_exec(c, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;", nullptr, nullptr,
               nullptr);
  sqlite3_stmt *ins, *fts;
  // Both statements are prepared once, before the clock, so the loop pays only for binding and
  // running them.
  sqlite3_prepare_v2(c,
                     "INSERT INTO notes (id, title, body_html, edited_at, created_at, updated_at) VALUES (?, ?, ?, ?, "
                     "?, ?) RETURNING seq",
                     -1, &ins, nullptr);
  sqlite3_prepare_v2(c, "INSERT INTO notes_fts (rowid, title, labels, body) VALUES (?, ?, '', ?)", -1, &fts, nullptr);
  auto start = Clock::now();
  std::int64_t i = 0;
  for (const auto& b : bodies) {
    sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // 26 characters and the closing null: "01" and the counter padded with zeros to 24 digits,
    // which keeps the ids unique.
    char id[27];
    std::snprintf(id, sizeof id, "01%024lld", static_cast<long long>(i));
    // Folding happens inside the clock, so its cost is part of the bare rate.
    std::string title = "note " + std::to_string(i), folded = text::Fold(b);
    // SQLITE_STATIC makes no copy: the strings must live until their statement has run. They end
    // with this pass, and the next one binds new ones before it steps.
    sqlite3_bind_text(ins, 1, id, 26, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, title.data(), int(title.size()), SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, b.data(), int(b.size()), SQLITE_STATIC);
    for (int k = 4; k <= 6; ++k) sqlite3_bind_int64(ins, k, 1767225600000 + i);
    // RETURNING makes a successful insert stop at a row, so SQLITE_ROW is the success code here,
    // not SQLITE_DONE.
    if (sqlite3_step(ins) != SQLITE_ROW) std::abort();
    std::int64_t seq = sqlite3_column_int64(ins, 0);
    // Comes after seq is read, since the reset discards the row, and before COMMIT, which SQLite
    // refuses while a writing statement is still open.
    sqlite3_reset(ins);
    // The full-text row takes the note's seq as its rowid, which ties the two together.
    sqlite3_bind_int64(fts, 1, seq);
    sqlite3_bind_text(fts, 2, title.data(), int(title.size()), SQLITE_STATIC);
    sqlite3_bind_text(fts, 3, folded.data(), int(folded.size()), SQLITE_STATIC);
    sqlite3_step(fts);
    sqlite3_reset(fts);
    sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
    ++i;
  }
  // Taken before the statements and the connection are closed, so the teardown is not counted.
  double rate = double(bodies.size()) / std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(ins);
  sqlite3_finalize(fts);
  sqlite3_close(c);
  return rate;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
// Sorts a copy and takes index p * n, rounded down: of 200 values, p50 is index 100 and p95 index
// 190. The min keeps p = 1 inside the vector, which must not be empty.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

}  // namespace

int main() {
  // One generator feeds the bodies, then the 20,000 notes, then the queries, so a draw added
  // anywhere changes all the data after it.
  std::mt19937 rng(42);
  std::vector<std::string> bodies;
  for (int i = 0; i < kSaves; ++i) bodies.push_back(body(rng));

  std::vector<double> saveRatios;
  for (int round = 1; round <= 3; ++round) {
    double api = apiSaves(bodies), bare = bareSaves(bodies);
    // Above 1 the API is the faster side: 900 saves against 1200 give 0.750.
    saveRatios.push_back(api / bare);
    std::printf("saves round %d: API %.0f/s, bare SQLite %.0f/s, ratio %.3f\n", round, api, bare, api / bare);
  }
  std::printf("saves: median ratio API/bare %.3f\n", median(saveRatios));

  // 20,000 notes through the store's own save, in one transaction.
  Env env("search");
  auto st = env.db->Write(Context::Background(), [&](db::Tx& tx) -> Status {
    for (int i = 0; i < kNotes; ++i) {
      notes::New n;
      // Every third note keeps an empty title. The others combine two words by index: i = 85 takes
      // words 5 and 2, "invoice budget".
      if (i % 3) n.Title = std::string(kWords[i % kWordCount]) + " " + kWords[(i / kWordCount) % kWordCount];
      n.BodyHTML = body(rng);
      TRY(env.store.CreateNote(tx, n));
    }
    return {};
  });
  if (!st) {
    std::fprintf(stderr, "notes_bench: filling: %s\n", st.error().Text().c_str());
    return 1;
  }
  sqlite3* c = nullptr;
  // A read-only connection of its own, opened once the fill has been written, so MATCH reads the
  // same index as the API.
  sqlite3_open_v2((env.dir / "velmo.db").string().c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* match;
  sqlite3_prepare_v2(c, "SELECT rowid FROM notes_fts WHERE notes_fts MATCH ? LIMIT 25", -1, &match, nullptr);

  std::vector<std::string> queries;
  std::uniform_int_distribution<int> word(0, kWordCount - 1);
  // i % 3 chooses the form: 67 whole words, 67 prefixes of up to four letters ("meeting" becomes
  // "meet") and 66 pairs.
  for (int i = 0; i < kQueries; ++i) {
    std::string w = kWords[word(rng)];
    if (i % 3 == 1) w = w.substr(0, 4);                // a prefix as typed
    if (i % 3 == 2) w += std::string(" ") + kWords[word(rng)];  // two words
    queries.push_back(w);
  }
  std::vector<double> p50s, p95s;
  for (int round = 1; round <= 3; ++round) {
    std::vector<double> apiUs, bareUs;
    for (const auto& q : queries) {
      std::string target = "/api/v1/notes?fields=summary&q=";
      // Only the space needs escaping, since the words are plain letters.
      for (char ch : q) target += ch == ' ' ? std::string("%20") : std::string(1, ch);
      auto t0 = Clock::now();
      if (env.call("GET", target, "", false) != 200) std::abort();
      apiUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      // The plain MATCH over the same words, each a prefix.
      std::string expr;
      // Splits at the first space; a single word leaves the second part empty, and it is skipped.
      // "garden plan" becomes "garden"* AND "plan"*.
      for (auto& part : {q.substr(0, q.find(' ')), q.find(' ') == std::string::npos ? std::string() : q.substr(q.find(' ') + 1)})
        if (!part.empty()) expr += (expr.empty() ? "" : " AND ") + ("\"" + part + "\"*");
      // The clock starts again only now, so building the expression is not charged to SQLite.
      t0 = Clock::now();
      sqlite3_bind_text(match, 1, expr.data(), int(expr.size()), SQLITE_TRANSIENT);
      while (sqlite3_step(match) == SQLITE_ROW) {
      }
      // SQLite rejects a new binding on a statement that has been stepped and not reset, so the
      // next query depends on this.
      sqlite3_reset(match);
      bareUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    double a50 = pct(apiUs, 0.5), a95 = pct(apiUs, 0.95), b50 = pct(bareUs, 0.5), b95 = pct(bareUs, 0.95);
    // Ratios are taken within a round, so a slow spell of the machine tends to weigh on both sides
    // of one ratio.
    p50s.push_back(a50 / b50);
    p95s.push_back(a95 / b95);
    std::printf("search round %d over %d notes: API p50 %.0f us p95 %.0f us; FTS5 MATCH p50 %.0f us p95 %.0f us\n",
                round, kNotes, a50, a95, b50, b95);
  }
  std::printf("search: median ratio API/MATCH p50 %.2f, p95 %.2f\n", median(p50s), median(p95s));
  sqlite3_finalize(match);
  sqlite3_close(c);
  return 0;
}
