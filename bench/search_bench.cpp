// Global search and the MCP endpoint, each against its anchor in one run:
//
// - GET /api/v1/search over a generated data set (10,000 tasks, 5,000
//   notes, 2,000 people, 500 projects, 1,000 documents with their text)
//   against the sum of the domains' own searches for the same query
//   (people, projects, notes, tasks, documents, task lists, folders), p50
//   and p95 of both, query by query, interleaved;
// - tools/call of list_tasks through /mcp against GET /api/v1/tasks with
//   the same limit, interleaved;
// - GET /api/v1/search of a running release server over HTTP, on 50,000
//   items with varied names (8,000 people, 5,000 projects, 12,000 notes,
//   25,000 tasks, words of a 6,000-word vocabulary), against bare FTS5
//   on the same rows from its own connection, in two ways: each kind's
//   six best live rows by rank in its word index ("fts5"), and the same
//   word and trigram queries the server's search makes of those tables
//   ("same"). Full words, and a word that is no name at all.
//
// The ratio counters are velmo-side / anchor (1 means no cost beyond the
// anchor). Calendar events are not generated: the owner's calendar stays
// empty.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <utility>
#include <vector>

#include "bench_app.hpp"
#include "served.hpp"
#include "api/recorder_test.hpp"
#include "app/app.hpp"
#include "auth/auth.hpp"
#include "config/config.hpp"
#include "documents/internal.hpp"
#include "notes/notes.hpp"
#include "people/people.hpp"
#include "projects/projects.hpp"
#include "ratelimit/ratelimit.hpp"
#include "tasks/tasks.hpp"
#include "text/text.hpp"
#include "tools/tools.hpp"

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;

constexpr const char* kWords[] = {
    "report",  "invoice", "garden",  "call",    "plan",    "review",  "budget",   "trip",    "dentist", "paint",
    "kitchen", "insurance", "school", "birthday", "meeting", "tax",    "renew",    "passport", "bike",   "car",
    "holiday", "letter",  "doctor",  "order",   "book",    "concert", "flowers",  "bank",    "loan",    "roof",
    "window",  "quarterly", "draft",  "contract", "lawyer", "plumber", "electric", "water",   "heating", "moving"};
constexpr const char* kFirst[] = {"Ada", "Grace", "Alan", "Edsger", "Barbara", "Donald", "Margaret", "Linus",
                                  "Ken", "Dennis", "Frances", "John", "Radia", "Tim", "Hedy", "Karen"};
constexpr const char* kLast[] = {"Lovelace", "Hopper", "Turing", "Dijkstra", "Liskov", "Knuth", "Hamilton",
                                 "Torvalds", "Thompson", "Ritchie", "Allen", "Backus", "Perlman", "Berners-Lee",
                                 "Lamarr", "Jones"};

struct Server : bench::AppServer {
  bool ok = true;

  Server() : AppServer("search") {}

  api::testing::Recorder send(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = api::testing::MakeRequest(method, target, body, body.empty() ? "" : "application/json");
    r.host = "localhost:4000";
    r.remote_addr = "127.0.0.1:40000";
    r.ctx = Context::Background();
    r.header.Set("Authorization", "Bearer " + token);
    r.header.Set("Accept", "application/json, text/event-stream");
    api::testing::Recorder w;
    a->handler(w, r);
    return w;
  }
  void create(const std::string& collection, const std::string& body) {
    auto w = send("POST", "/api/v1/" + collection, body);
    if (w.status != 201 && w.status != 200) {
      std::fprintf(stderr, "creating in %s: %d %s\n", collection.c_str(), w.status, w.body.c_str());
      ok = false;
    }
  }

  void generate() {
    std::mt19937 rng(7);
    auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
    for (int i = 0; i < 2000 && ok; ++i)
      create("people", fmt::format(R"({{"name":"{} {} {}"}})", kFirst[rng() % 16], kLast[rng() % 16], i));
    for (int i = 0; i < 500 && ok; ++i) create("projects", fmt::format(R"({{"name":"{} {} {}"}})", word(), word(), i));
    for (int i = 0; i < 5000 && ok; ++i)
      create("notes", fmt::format(R"({{"title":"{} {}","body_html":"<p>{} {} {} {} and {}</p>"}})", word(), word(),
                                  word(), word(), word(), word(), i));
    for (int i = 0; i < 10000 && ok; ++i)
      create("tasks", fmt::format(R"({{"title":"{} {} {}"}})", word(), word(), i));
    // Documents as their text job leaves them: a name, and a page of text
    // in the content index.
    auto st = db->Write(Context(), [&](db::Tx& tx) -> Status {
      for (int i = 0; i < 1000; ++i) {
        std::string id = fmt::format("01{:024}", i), up = fmt::format("0u{:024}", i);
        TRY(tx.Exec("INSERT INTO uploads (id, token, digest, filename, content_type, byte_size, created_at) VALUES "
                    "(?, ?, randomblob(32), 'doc.pdf', 'application/pdf', 1000, 0)",
                    up, fmt::format("{:032}", i)));
        std::string name = fmt::format("{} {} {}", word(), word(), i);
        TRY(tx.Exec("INSERT INTO documents (id, name, sort_key, upload_id, created_at, updated_at) VALUES "
                    "(?, ?, ?, ?, ?, ?)",
                    id, name, text::Fold(name), up, std::int64_t(1800000000000 + i), std::int64_t(1800000000000 + i)));
        std::string body = "--- Page 1 ---\n";
        for (int w = 0; w < 200; ++w) body += word() + (w % 12 == 11 ? ".\n" : " ");
        TRY(tx.Exec("INSERT INTO document_texts (document_id, status, body, digest, created_at) VALUES "
                    "(?, 'ready', ?, zeroblob(32), 0)",
                    id, body));
        TRY(documents::refreshSearch(tx, id));
        TRY(documents::refreshContent(tx, id));
      }
      return {};
    });
    if (!st) {
      std::fprintf(stderr, "adding documents: %s\n", st.error().Text().c_str());
      ok = false;
    }
  }
};

double since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

Server* shared() {
  static Server* s = [] {
    auto* s = new Server;
    s->generate();
    return s;
  }();
  return s;
}

void BM_GlobalSearchAgainstTheDomains(benchmark::State& state) {
  Server& s = *shared();
  if (!s.ok) return state.SkipWithError("generating the data failed");
  std::vector<std::string> queries;
  for (const char* w : kWords) queries.emplace_back(w);
  for (const char* w : kFirst) queries.emplace_back(w);
  for (const char* w : kWords) queries.emplace_back(std::string(w).substr(0, 3));
  queries.emplace_back("garden plan");
  queries.emplace_back("insurence");  // a typo: the trigram paths
  {
    // The generated documents are found by name, as the others are.
    auto w = s.send("GET", "/api/v1/search?q=garden");
    auto found = boost::json::parse(w.body).at("data").as_array();
    bool documents = std::any_of(found.begin(), found.end(), [](const boost::json::value& g) {
      return g.at("type") == "document" && !g.at("results").as_array().empty();
    });
    if (!documents) return state.SkipWithError(("no document found: " + w.body.substr(0, 300)).c_str());
  }
  for (auto _ : state) {
    std::vector<double> global, domains;
    for (int round = 0; round < 5; ++round)
      for (const auto& q : queries) {
        auto t0 = Clock::now();
        auto w = s.send("GET", "/api/v1/search?q=" + q);
        global.push_back(since(t0));
        if (w.status != 200) return state.SkipWithError(("search failed: " + w.body).c_str());

        // The domains' own searches, each in a read transaction of its own.
        std::string folded = text::Fold(q);
        auto t1 = Clock::now();
        auto read = [&](auto f) { (void)s.db->Read(Context(), [&](db::Tx& tx) -> Status { return f(tx); }); };
        read([&](db::Tx& tx) -> Status {
          auto ids = TRY(people::Search(tx, folded, 6));
          TRY(people::Lookup(tx, ids));
          return {};
        });
        read([&](db::Tx& tx) -> Status { TRY(s.a->Projects->Search(tx, folded, 6));
          return {};
        });
        read([&](db::Tx& tx) -> Status { TRY(s.a->Notes->SearchOn(tx, folded, {}, 6));
          return {};
        });
        read([&](db::Tx& tx) -> Status { TRY(s.a->Tasks->Search(tx, folded, "", 6));
          return {};
        });
        read([&](db::Tx& tx) -> Status { TRY(documents::Search(tx, folded, std::nullopt, 6));
          return {};
        });
        read([&](db::Tx& tx) -> Status { TRY(s.a->Tasks->ListSearch(tx, folded, 6));
          return {};
        });
        read([&](db::Tx& tx) -> Status { TRY(documents::FolderSearch(tx, folded, 6));
          return {};
        });
        domains.push_back(since(t1));
      }
    state.counters["search_p50_us"] = pct(global, 0.5);
    state.counters["search_p95_us"] = pct(global, 0.95);
    state.counters["domains_p50_us"] = pct(domains, 0.5);
    state.counters["domains_p95_us"] = pct(domains, 0.95);
    state.counters["ratio_p50"] = pct(global, 0.5) / pct(domains, 0.5);
    state.counters["ratio_p95"] = pct(global, 0.95) / pct(domains, 0.95);
  }
}
BENCHMARK(BM_GlobalSearchAgainstTheDomains)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListTasksThroughMCP(benchmark::State& state) {
  Server& s = *shared();
  if (!s.ok) return state.SkipWithError("generating the data failed");
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_tasks","arguments":{"limit":20}}})";
  for (auto _ : state) {
    std::vector<double> mcp, api, tool;
    for (int i = 0; i < 300; ++i) {
      auto t0 = Clock::now();
      auto m = s.send("POST", "/mcp", call);
      mcp.push_back(since(t0));
      auto t1 = Clock::now();
      auto a = s.send("GET", "/api/v1/tasks?limit=20");
      api.push_back(since(t1));
      // The tool alone, without the endpoint around it: where the cost lies.
      auto t2 = Clock::now();
      auto t = s.a->Tools->Call(Context(), "list_tasks", R"({"limit":20})");
      tool.push_back(since(t2));
      if (m.status != 200 || a.status != 200 || !t || m.body.find("\"isError\"") != std::string::npos)
        return state.SkipWithError(("a read failed: " + m.body.substr(0, 200) + a.body.substr(0, 200)).c_str());
    }
    state.counters["mcp_p50_us"] = pct(mcp, 0.5);
    state.counters["api_p50_us"] = pct(api, 0.5);
    state.counters["tool_p50_us"] = pct(tool, 0.5);
    state.counters["ratio_p50"] = pct(mcp, 0.5) / pct(api, 0.5);
    state.counters["ratio_p95"] = pct(mcp, 0.95) / pct(api, 0.95);
  }
}
BENCHMARK(BM_ListTasksThroughMCP)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// Global search as a user meets it, over HTTP (see the top of the file).

struct Mixed {
  bench::AppServer made{"search-http"};
  std::unique_ptr<bench::Served> server;
  bool ok = true;
  bool fresh = true;  // no request has reached the server since its start

  Mixed() {
    auto create = [&](const char* collection, const std::string& body) {
      auto r = api::testing::MakeRequest("POST", std::string("/api/v1/") + collection, body, "application/json");
      r.host = "localhost:4000";
      r.remote_addr = "127.0.0.1:40000";
      r.ctx = Context::Background();
      r.header.Set("Authorization", "Bearer " + made.token);
      api::testing::Recorder w;
      made.a->handler(w, r);
      if (w.status != 201 && w.status != 200) {
        std::fprintf(stderr, "creating in %s: %d %s\n", collection, w.status, w.body.c_str());
        ok = false;
      }
    };
    bench::TitleMaker names(1, 2, 2), projects(2, 2, 4), titles(3, 2, 5), words(4, 20, 60), tasks(5);
    for (int i = 0; i < 8000 && ok; ++i) create("people", fmt::format(R"({{"name":"{}"}})", names()));
    std::set<std::string> taken;  // project names are unique
    while (taken.size() < 5000 && ok)
      if (std::string name = projects(); taken.insert(text::Fold(name)).second)
        create("projects", fmt::format(R"({{"name":"{}"}})", name));
    for (int i = 0; i < 12000 && ok; ++i)
      create("notes", fmt::format(R"({{"title":"{}","body_html":"<p>{}</p>"}})", titles(), words()));
    for (int i = 0; i < 25000 && ok; ++i) create("tasks", fmt::format(R"({{"title":"{}"}})", tasks()));
    ok = ok && made.db->MergeSearch(Context::Background()) && made.db->Checkpoint(Context::Background());
    std::string token = made.token;
    made.a.reset();
    ok = ok && made.db->Close();
    server = std::make_unique<bench::Served>(VELMO_BINARY, made.dir.path(), token);
    server->start();
  }
  int search(bench::Client& c, const std::string& q, const std::string& types) {
    return c.request(server->head("GET", "/api/v1/search?q=" + bench::URLEncode(q) + "&types=" + types), "");
  }
};

Mixed& mixed() {
  static Mixed m;  // its server stopped and its folder removed at exit
  return m;
}

// Bare FTS5 on the same file, on a connection of its own. `Words` asks
// each kind's word index for its six best live rows by rank. `Searches`
// asks what the server's search asks of the same tables: every live row
// of the word index that matches the query's word prefixes (for notes, the
// best by rank), and for people and projects also the first 200 rows of
// the trigram index in rank order. (A task's trigram pass looks only for
// words that no title begins with, and notes have no trigram index.)
struct BareFTS5 {
  enum class Ask { Words, Searches };
  sqlite3* c = nullptr;
  struct Kind {
    std::string name;
    sqlite3_stmt* words = nullptr;
    sqlite3_stmt* trigrams = nullptr;  // null where the kind has no trigram pass
  };
  std::vector<Kind> kinds;
  BareFTS5(const std::filesystem::path& file, Ask ask) {
    bench::Must(sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open");
    auto prepare = [&](const std::string& sql) {
      sqlite3_stmt* s = nullptr;
      bench::Must(sqlite3_prepare_v2(c, sql.c_str(), -1, &s, nullptr) == SQLITE_OK, sqlite3_errmsg(c));
      return s;
    };
    auto add = [&](const char* kind, const char* table, const char* title, bool ranked, bool trigrams) {
      Kind k{kind};
      k.words = prepare(fmt::format("SELECT t.id, t.{1} FROM {0}_fts f JOIN {0} t ON t.seq = f.rowid WHERE {0}_fts MATCH ? "
                                    "AND t.deleted_at IS NULL{2}",
                                    table, title, ask == Ask::Words || ranked ? " ORDER BY rank LIMIT 6" : ""));
      if (ask == Ask::Searches && trigrams)
        k.trigrams = prepare(fmt::format("SELECT t.id, t.{1} FROM (SELECT rowid FROM {0}_trigrams WHERE {0}_trigrams "
                                         "MATCH ? ORDER BY rank LIMIT 200) f JOIN {0} t ON t.seq = f.rowid WHERE "
                                         "t.deleted_at IS NULL",
                                         table, title));
      kinds.push_back(k);
    };
    add("person", "people", "name", false, true);
    add("project", "projects", "name", false, true);
    add("note", "notes", "title", true, false);  // notes are found by rank
    add("task", "tasks", "title", false, false);
  }
  ~BareFTS5() {
    for (auto& k : kinds) {
      sqlite3_finalize(k.words);
      sqlite3_finalize(k.trigrams);
    }
    sqlite3_close(c);
  }
  static int rows(sqlite3_stmt* s, const std::string& match) {
    int n = 0;
    sqlite3_bind_text(s, 1, match.data(), int(match.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(s, 1));
      ++n;
    }
    sqlite3_reset(s);
    return n;
  }
  int ask(const std::string& q, const std::string& types) {
    const std::string folded = text::Fold(q), words = text::PrefixQuery(folded);
    int n = 0;
    for (auto& k : kinds) {
      if (types.find(k.name) == std::string::npos) continue;
      n += rows(k.words, words);
      if (k.trigrams) n += rows(k.trigrams, text::TrigramQuery(folded));
    }
    return n;
  }
};

// The latency of a query over some kinds, interleaved with both anchors'.
void searchOver(benchmark::State& state, std::vector<std::string> queries, std::string types) {
  Mixed& m = mixed();
  if (!m.ok) return state.SkipWithError("generating the data failed");
  bench::Client c(m.server->addr);
  BareFTS5 words(m.made.dir / "velmo.db", BareFTS5::Ask::Words), same(m.made.dir / "velmo.db", BareFTS5::Ask::Searches);
  for (const auto& q : queries) {  // each connection's statements prepared once
    auto t0 = Clock::now();
    bench::Must(m.search(c, q, types) == 200, "search");
    const double velmoFirst = since(t0) / 1000;
    t0 = Clock::now();
    words.ask(q, types);
    const double wordsFirst = since(t0) / 1000;
    same.ask(q, types);
    if (std::exchange(m.fresh, false)) {  // the first request after the start, and the anchor's first
      state.counters["first_after_start_ms"] = velmoFirst;
      state.counters["fts5_first_ms"] = wordsFirst;
    }
  }
  std::vector<double> velmo, fts5, fts5Same;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& q = queries[i++ % queries.size()];
    auto t0 = Clock::now();
    if (m.search(c, q, types) != 200) return state.SkipWithError("search failed");
    velmo.push_back(since(t0) / 1000);
    t0 = Clock::now();
    benchmark::DoNotOptimize(words.ask(q, types));
    fts5.push_back(since(t0) / 1000);
    t0 = Clock::now();
    benchmark::DoNotOptimize(same.ask(q, types));
    fts5Same.push_back(since(t0) / 1000);
  }
  state.counters["p50_ms"] = pct(velmo, 0.5);
  state.counters["p95_ms"] = pct(velmo, 0.95);
  state.counters["fts5_p50_ms"] = pct(fts5, 0.5);
  state.counters["fts5_p95_ms"] = pct(fts5, 0.95);
  state.counters["velmo/fts5_p95"] = pct(velmo, 0.95) / pct(fts5, 0.95);
  state.counters["same_p95_ms"] = pct(fts5Same, 0.95);
  state.counters["velmo/same_p95"] = pct(velmo, 0.95) / pct(fts5Same, 0.95);
}

// VELMO_BENCH_ROUNDS raises the rounds, for a profile of the server.
const int iterations = std::getenv("VELMO_BENCH_ROUNDS") ? std::atoi(std::getenv("VELMO_BENCH_ROUNDS")) : 300;

std::vector<std::string> fullWords() {
  return {bench::Vocabulary()[12], bench::Vocabulary()[300], bench::Vocabulary()[2500]};
}

BENCHMARK_CAPTURE(searchOver, http_full_word_all_kinds, fullWords(), "person,project,note,task")
    ->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(searchOver, http_full_word_people, fullWords(), "person")
    ->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(searchOver, http_full_word_projects, fullWords(), "project")
    ->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
// "record" is no word of the vocabulary: nothing is found, though many
// names hold its trigrams.
BENCHMARK_CAPTURE(searchOver, http_no_match_people, std::vector<std::string>{"record"}, "person")
    ->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
