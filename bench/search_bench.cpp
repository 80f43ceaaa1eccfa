// Global search and the MCP endpoint, each against its anchor in one run:
//
// - GET /api/v1/search over a generated data set (10,000 tasks, 5,000
//   notes, 2,000 people, 500 projects, 1,000 documents with their text)
//   against the sum of the domains' own searches for the same query
//   (people, projects, notes, tasks, documents, task lists, folders), p50
//   and p95 of both, query by query, interleaved;
// - tools/call of list_tasks through /mcp against GET /api/v1/tasks with
//   the same limit, interleaved.
//
// - GET /api/v1/search over HTTP, as a client calls the running server,
//   over 8,000 people, 5,000 projects and 50,000 items in all (with notes,
//   tasks and documents), for whole words, words found nowhere and
//   prefixes, people alone, projects alone and every kind, against bare
//   FTS5 searches of the same rows (each kind's word index, best ranked
//   first, as many rows as the search answers) on a connection of its own,
//   request by request, interleaved, while a client adds a note every
//   20 ms; the first request after the start counts.
//
// The ratio counters are velmo-side / anchor (1 means no cost beyond the
// anchor). Calendar events are not generated: the owner's calendar stays
// empty.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_app.hpp"
#include "api/recorder_test.hpp"
#include "app/app.hpp"
#include "auth/auth.hpp"
#include "config/config.hpp"
#include "documents/internal.hpp"
#include "http/server.hpp"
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

// --- Over HTTP, against bare FTS5 -------------------------------------------

// Words of two or three syllables: thousands of distinct names and titles.
std::vector<std::string> vocabulary(std::mt19937& rng, std::size_t n) {
  static const char* syllables[] = {"ba", "be", "bo", "ca", "co", "da", "de", "di", "do", "el", "en", "fa", "fe",
                                    "ga", "go", "ha", "he", "in", "is", "ja", "ka", "ki", "la", "le", "li", "lo",
                                    "ma", "me", "mi", "mo", "na", "ne", "ni", "no", "or", "pa", "pe", "po", "ra",
                                    "ri", "ro", "sa", "se", "si", "so", "ta", "te", "ti", "to", "va", "vi", "wa",
                                    "ber", "dor", "gan", "ham", "kin", "lan", "mar", "nor", "ric", "son", "ton",
                                    "ver", "wen", "zel"};
  std::set<std::string> seen;
  std::vector<std::string> out;
  while (out.size() < n) {
    std::string w;
    for (int i = 0, k = 2 + int(rng() % 2); i < k; ++i) w += syllables[rng() % std::size(syllables)];
    if (seen.insert(w).second) out.push_back(w);
  }
  return out;
}

std::string capital(std::string w) {
  w[0] = char(w[0] - 'a' + 'A');
  return w;
}

// One kept-alive HTTP/1.1 connection to the server, as a client holds it.
struct Client {
  CURL* c = curl_easy_init();
  std::string body, base, token;
  curl_slist* headers = nullptr;
  Client(std::string base_, const std::string& token_) : base(std::move(base_)), token(token_) {
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    headers = curl_slist_append(headers, "Host: localhost:4000");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, n);
      return n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  }
  ~Client() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
  }
  long get(const std::string& target) {
    body.clear();
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_URL, (base + target).c_str());
    if (curl_easy_perform(c) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  long post(const std::string& target, const std::string& json) {
    body.clear();
    curl_slist* h = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    h = curl_slist_append(h, "Host: localhost:4000");
    h = curl_slist_append(h, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_URL, (base + target).c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, json.c_str());
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_slist_free_all(h);
    return status;
  }
};

struct Mixed : Server {
  std::vector<std::string> full, nowhere, prefixes;
  std::thread serving;
  std::function<void()> stop;
  std::string base;

  void generate() {
    std::mt19937 rng(13);
    auto words = vocabulary(rng, 3000);
    static const char* firsts[] = {"Ada",    "Grace",   "Alan",  "Edsger",  "Barbara", "Donald",  "Margaret", "Linus",
                                   "Ken",    "Dennis",  "Frances", "John",  "Radia",   "Tim",     "Hedy",     "Karen",
                                   "Maria",  "Peter",   "Sofia", "Lukas",   "Emma",    "Noah",    "Olivia",   "Liam",
                                   "Amelia", "Oliver",  "Isla",  "Jack",    "Mia",     "Harry",   "Ava",      "Leo",
                                   "Chloe",  "Oscar",   "Ella",  "Arthur",  "Freya",   "Henry",   "Lily",     "Theo",
                                   "Nora",   "Felix",   "Ines",  "Marta",   "Tomas",   "Elena",   "Pablo",    "Clara"};
    auto word = [&] { return words[rng() % 1500]; };  // the first half names and titles things
    for (int i = 0; i < 8000 && ok; ++i) {
      std::string name = fmt::format("{} {}", firsts[rng() % std::size(firsts)], capital(word()));
      if (i % 5 == 0)
        create("people", fmt::format(R"({{"name":"{}","aliases":["{}"]}})", name, capital(word())));
      else
        create("people", fmt::format(R"({{"name":"{}"}})", name));
    }
    for (int i = 0; i < 5000 && ok; ++i) {
      std::string name = capital(word());
      for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k) name += " " + word();
      create("projects", fmt::format(R"({{"name":"{}"}})", name));
    }
    for (int i = 0; i < 15000 && ok; ++i)
      create("notes", fmt::format(R"({{"title":"{} {}","body_html":"<p>{} {} {} {} and {}</p>"}})", capital(word()),
                                  word(), word(), word(), word(), word(), i));
    for (int i = 0; i < 17000 && ok; ++i)
      create("tasks", fmt::format(R"({{"title":"{} {} {}"}})", capital(word()), word(), word()));
    auto st = db->Write(Context(), [&](db::Tx& tx) -> Status {
      for (int i = 0; i < 5000; ++i) {
        std::string id = fmt::format("02{:024}", i), up = fmt::format("0v{:024}", i);
        TRY(tx.Exec("INSERT INTO uploads (id, token, digest, filename, content_type, byte_size, created_at) VALUES "
                    "(?, ?, randomblob(32), 'doc.pdf', 'application/pdf', 1000, 0)",
                    up, fmt::format("{:032}", i + 100000)));
        std::string name = fmt::format("{} {} {}", capital(word()), word(), word());
        TRY(tx.Exec("INSERT INTO documents (id, name, sort_key, upload_id, created_at, updated_at) VALUES "
                    "(?, ?, ?, ?, ?, ?)",
                    id, name, text::Fold(name), up, std::int64_t(1800000000000 + i), std::int64_t(1800000000000 + i)));
        TRY(documents::refreshSearch(tx, id));
      }
      return {};
    });
    if (!st) {
      std::fprintf(stderr, "adding documents: %s\n", st.error().Text().c_str());
      ok = false;
    }
    // Whole words that name things, words that name nothing, and the first
    // three letters of names.
    for (int i = 0; i < 24; ++i) full.push_back(words[rng() % 1500]);
    for (int i = 0; i < 24; ++i) nowhere.push_back(words[1500 + rng() % 1500]);
    nowhere.front() = "record";
    for (int i = 0; i < 24; ++i) prefixes.push_back(words[rng() % 1500].substr(0, 3));
  }

  // The running server on a loopback port of its own, its jobs included.
  void start() {
    auto ln = http::Listen("tcp", "127.0.0.1:0");
    if (!ln) {
      ok = false;
      return;
    }
    base = "http://" + ln->Addr();
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop = cancel;
    serving = std::thread([this, ctx = ctx, ln = std::move(*ln)]() mutable { (void)a->Run(ctx, std::move(ln)); });
    Client probe(base, token);
    for (int i = 0; i < 5000 && probe.get("/api/v1/me") != 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~Mixed() {
    if (stop) stop();
    if (serving.joinable()) serving.join();
  }
};

// The bare side: each kind's word index searched for the same words, best
// ranked first, joined to its live rows, as many as the search answers.
struct Bare {
  sqlite3* c = nullptr;
  std::vector<sqlite3_stmt*> people, projects, every;
  explicit Bare(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
    auto prep = [&](const std::string& sql) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return (sqlite3_stmt*)nullptr;
      return st;
    };
    auto kind = [&](const char* fts, const char* table, const char* name) {
      return prep(fmt::format("SELECT t.id, t.{} FROM {} f JOIN {} t ON t.seq = f.rowid WHERE {} MATCH ? AND "
                              "t.deleted_at IS NULL ORDER BY f.rank LIMIT 6",
                              name, fts, table, fts));
    };
    people.push_back(kind("people_fts", "people", "name"));
    projects.push_back(kind("projects_fts", "projects", "name"));
    every = {people[0], projects[0], kind("notes_fts", "notes", "title"), kind("documents_fts", "documents", "name")};
    // The tasks' word index, where the schema has one.
    if (auto* tasks = kind("tasks_fts", "tasks", "title")) every.push_back(tasks);
  }
  ~Bare() {
    for (auto* st : every) sqlite3_finalize(st);
    sqlite3_close(c);
  }
  void run(const std::vector<sqlite3_stmt*>& sts, const std::string& expr) {
    for (auto* st : sts) {
      if (!st) continue;
      sqlite3_bind_text(st, 1, expr.c_str(), int(expr.size()), SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW) {
      }
      sqlite3_reset(st);
    }
  }
};

void BM_SearchOverHTTPAgainstBareFTS5(benchmark::State& state) {
  static Mixed* m = [] {
    auto* m = new Mixed;
    m->generate();
    // The segments one write each left, merged as the server's job merges
    // them every ten minutes.
    if (m->ok && !m->db->MergeSearch(Context())) m->ok = false;
    m->start();
    return m;
  }();
  if (!m->ok) return state.SkipWithError("generating the data or starting the server failed");
  Bare bare((m->dir / "velmo.db").string());
  struct Row {
    const char* scope;
    std::string param;
    const std::vector<sqlite3_stmt*>* anchor;
  };
  const std::vector<Row> rows{{"people", "&types=person", &bare.people},
                              {"projects", "&types=project", &bare.projects},
                              {"every kind", "", &bare.every}};
  const std::vector<std::pair<const char*, const std::vector<std::string>*>> classes{
      {"whole word", &m->full}, {"found nowhere", &m->nowhere}, {"prefix", &m->prefixes}};
  for (auto _ : state) {
    // A client that writes beside the searches.
    std::atomic<bool> done{false};
    std::thread writer([&] {
      Client w(m->base, m->token);
      for (int i = 0; !done && i < 3000; ++i) {
        w.post("/api/v1/notes", fmt::format(R"({{"title":"beside {}","body_html":"<p>written while searching</p>"}})", i));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    Client client(m->base, m->token);
    std::printf("%-11s %-13s %9s %9s %9s %9s %8s %8s\n", "scope", "query", "http p50", "http p95", "fts5 p50",
                "fts5 p95", "p50 x", "p95 x");
    for (const auto& row : rows)
      for (const auto& [label, queries] : classes) {
        std::vector<double> api, fts;
        for (int round = 0; round < 5; ++round)
          for (const auto& q : *queries) {
            auto t0 = Clock::now();
            long status = client.get("/api/v1/search?q=" + q + row.param);
            api.push_back(since(t0));
            if (status != 200) {
              done = true;
              writer.join();
              return state.SkipWithError(("search answered " + std::to_string(status) + ": " + client.body).c_str());
            }
            auto t1 = Clock::now();
            bare.run(*row.anchor, text::PrefixQuery(text::Fold(q)));
            fts.push_back(since(t1));
          }
        double r50 = pct(api, 0.5) / pct(fts, 0.5), r95 = pct(api, 0.95) / pct(fts, 0.95);
        std::printf("%-11s %-13s %7.0fus %7.0fus %7.0fus %7.0fus %8.2f %8.2f\n", row.scope, label, pct(api, 0.5),
                    pct(api, 0.95), pct(fts, 0.5), pct(fts, 0.95), r50, r95);
        state.counters[fmt::format("{} {} p95 x", row.scope, label)] = r95;
      }
    std::fflush(stdout);
    done = true;
    writer.join();
  }
}
BENCHMARK(BM_SearchOverHTTPAgainstBareFTS5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
