// Keeping a database in step with the migrations that made it.
//
// Every migration a database applies is recorded beside it, in
// `applied_migrations`: its version, name, text and the text's SHA-256. A
// later build may carry a longer copy of a migration the database already
// applied (a subsystem filled in its statements since). At open, such a
// migration's gained statements are applied when that provably gives what a
// new database gets:
//
//   - the recorded statements must all still be there, in order (comments
//     and white space aside), so the copy only gained statements;
//   - a gained statement may only create schema objects, add columns and
//     fill the tables the gained statements themselves created: it neither
//     reads nor writes data the database already holds (an authorizer
//     enforces this while it runs);
//   - afterwards the whole schema must equal the one a new database gets
//     from this build's migrations up to the same version, object for
//     object, or the transaction is rolled back.
//
// Anything else refuses the database with a message naming the migration.
// A database made before the records existed is recorded once, after its
// schema has been checked against what this build's migrations make.
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>

#include "db/conn.hpp"
#include "db/db.hpp"
#include "db/upgrade.hpp"
#include "text/text.hpp"

namespace velmo::db {

namespace {

std::string Hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}


bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Upper case with every blank a space, for telling statements apart.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (Blank(c)) c = ' ';
  }
  return out;
}

std::string Label(int version, std::string_view name) { return fmt::format("{:04d}_{}", version, name); }

// A statement shortened for a message.
std::string QuoteShortened(std::string_view stmt) {
  constexpr std::size_t kMax = 80;
  if (stmt.size() <= kMax) return fmt::format("\"{}\"", stmt);
  return fmt::format("\"{}…\"", stmt.substr(0, kMax));
}

}  // namespace

namespace upgrade {

std::string Sha256(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

std::vector<std::string> Statements(std::string_view sql) {
  std::vector<std::string> out;
  std::string raw;              // the statement so far, as written, for sqlite3_complete
  std::size_t first = 0;        // where its first token starts in `raw`
  std::size_t last = 0;         // where its last token ends
  bool any = false;             // a token was seen
  auto token = [&](std::size_t from, std::size_t to) {
    if (!any) first = from;
    any = true;
    last = to;
  };
  const std::size_t n = sql.size();
  for (std::size_t i = 0; i < n;) {
    char c = sql[i];
    std::size_t j = i + 1;
    bool isToken = true;
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      j = sql.find('\n', i);
      j = j == std::string_view::npos ? n : j;
      isToken = false;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      j = sql.find("*/", i + 2);
      j = j == std::string_view::npos ? n : j + 2;
      isToken = false;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      char close = c == '[' ? ']' : c;
      for (;;) {
        j = sql.find(close, j);
        if (j == std::string_view::npos) {
          j = n;
          break;
        }
        if (close != ']' && j + 1 < n && sql[j + 1] == close) {  // a doubled quote stays inside
          j += 2;
          continue;
        }
        ++j;
        break;
      }
    } else if (Blank(c)) {
      isToken = false;
    }
    std::size_t at = raw.size();
    raw.append(sql.substr(i, j - i));
    i = j;
    if (c == ';' && isToken && sqlite3_complete(raw.c_str())) {  // a trigger's body holds semicolons of its own
      if (any) out.push_back(raw.substr(first, last - first));
      raw.clear();
      any = false;
      continue;
    }
    if (isToken && !(c == ';' && !any)) token(at, raw.size());
  }
  if (any) out.push_back(raw.substr(first, last - first));
  return out;
}

std::optional<std::vector<std::string>> Gained(std::span<const std::string> applied, std::span<const std::string> now) {
  std::vector<std::string> gained;
  std::size_t a = 0;
  for (const auto& s : now) {
    if (a < applied.size() && applied[a] == s) ++a;
    else gained.push_back(s);
  }
  if (a < applied.size()) return std::nullopt;
  return gained;
}

bool OnlySchema(std::string_view stmt) {
  std::string head = Upper(stmt.substr(0, std::min<std::size_t>(stmt.size(), 40)));
  std::string_view h = head;
  if (h.starts_with("ALTER TABLE ")) return true;
  if (!h.starts_with("CREATE ")) return false;
  h.remove_prefix(7);
  for (std::string_view temp : {"TEMP ", "TEMPORARY "})
    if (h.starts_with(temp)) h.remove_prefix(temp.size());
  for (std::string_view kind : {"INDEX ", "UNIQUE INDEX ", "TRIGGER ", "VIEW ", "VIRTUAL TABLE "})
    if (h.starts_with(kind)) return true;
  return false;
}

std::optional<std::string> Unsafe(std::string_view stmt) {
  std::string head = Upper(stmt.substr(0, std::min<std::size_t>(stmt.size(), 200)));
  if (head.starts_with("CREATE ") || head.starts_with("INSERT ")) return std::nullopt;
  if (head.starts_with("ALTER TABLE ")) {
    // ALTER TABLE name ADD [COLUMN] …: the name may be quoted.
    std::string_view rest = std::string_view(head).substr(12);
    std::size_t end = 0;
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '`' || rest[0] == '[')) {
      char close = rest[0] == '[' ? ']' : rest[0];
      end = rest.find(close, 1);
      end = end == std::string_view::npos ? rest.size() : end + 1;
    } else {
      end = rest.find(' ');
      end = end == std::string_view::npos ? rest.size() : end;
    }
    rest.remove_prefix(end);
    if (rest.starts_with(" ADD ")) return std::nullopt;
  }
  return fmt::format("it would change what the database holds ({})", QuoteShortened(stmt));
}

bool InMemoryTaskSearch(std::string_view sha256) {
  // The copies with a log of the tasks' search changes, and with a counter
  // of them, in that order.
  static constexpr std::string_view kCopies[] = {
      "b09156eb0e6f550c624ac654509d580a1e9a4d402cb6390e061552811f78e8f6",
      "d238a1c2c2b774a1a6f7ad85871323d9c503199cb5f676795948e77fd3d39292",
  };
  return std::find(std::begin(kCopies), std::end(kCopies), sha256) != std::end(kCopies);
}

Status ConvertTaskSearch(const Tx& tx, const Migration& base) {
  for (const char* trigger : {"tasks_search_insert", "tasks_search_update", "tasks_search_delete",
                              "task_search_changes_trim", "tasks_search_version_insert",
                              "tasks_search_version_update", "tasks_search_version_delete"})
    TRY(tx.Exec(fmt::format("DROP TRIGGER IF EXISTS {}", trigger)));
  TRY(tx.Exec("DROP TABLE IF EXISTS task_search_changes"));
  TRY(tx.Exec("DROP TABLE IF EXISTS search_versions"));
  // The copy with a counter kept the tables beside it; they are made afresh.
  TRY(tx.Exec("DROP TABLE IF EXISTS tasks_fts"));
  TRY(tx.Exec("DROP TABLE IF EXISTS tasks_trigrams"));
  // The two tables and their merge settings as the base schema makes them.
  int made = 0;
  for (const std::string& stmt : Statements(base.SQL)) {
    std::string head = Upper(stmt.substr(0, std::min<std::size_t>(stmt.size(), 80)));
    const bool table = head.starts_with("CREATE VIRTUAL TABLE TASKS_FTS ") ||
                       head.starts_with("CREATE VIRTUAL TABLE TASKS_TRIGRAMS ");
    const bool setting = head.starts_with("INSERT INTO TASKS_FTS (TASKS_FTS,") ||
                         head.starts_with("INSERT INTO TASKS_TRIGRAMS (TASKS_TRIGRAMS,");
    if (!table && !setting) continue;
    TRY(tx.Exec(stmt));
    made += table;
  }
  if (made != 2) return Fail(Error::New("the base schema doesn't make tasks_fts and tasks_trigrams"));
  // One row in each for every task, deleted ones included, as their saves wrote them.
  auto rows = TRY(tx.Query("SELECT seq, title FROM tasks ORDER BY seq"));
  std::int64_t seq = 0;
  std::string title;
  while (TRY(rows.Next())) {
    TRY(rows.Scan(seq, title));
    const std::string folded = text::Fold(title);
    TRY(tx.Exec("INSERT INTO tasks_fts (rowid, title) VALUES (?, ?)", seq, folded));
    TRY(tx.Exec("INSERT INTO tasks_trigrams (rowid, title) VALUES (?, ?)", seq, text::Padded(folded)));
  }
  return {};
}

}  // namespace upgrade

namespace {

constexpr const char* kRecordsTable =
    "CREATE TABLE IF NOT EXISTS applied_migrations ("
    "version INTEGER PRIMARY KEY CHECK (version > 0), "
    "name TEXT NOT NULL, "
    "sha256 TEXT NOT NULL CHECK (length(sha256) = 64), "
    "sql TEXT NOT NULL, "
    "applied_at INTEGER NOT NULL) STRICT";

// A schema object as sqlite_schema holds it.
struct Object {
  std::string type, name, sql;
  bool operator==(const Object&) const = default;
};
using Objects = std::map<std::string, Object>;

// The objects the migrations made: SQLite's own, the shadow tables of the
// full-text tables and the records of applied migrations left out.
Result<Objects> ReadObjects(sqlite3* h) {
  static constexpr const char* kSQL =
      "SELECT s.type, s.name, coalesce(s.sql, '') FROM sqlite_schema s "
      "WHERE s.name NOT LIKE 'sqlite!_%' ESCAPE '!' AND s.name <> 'applied_migrations' "
      "AND NOT EXISTS (SELECT 1 FROM pragma_table_list t WHERE t.schema = 'main' AND t.name = s.name AND t.type = 'shadow')";
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(h, kSQL, -1, &st, nullptr);
  if (rc != SQLITE_OK) return Fail(detail::SQLiteFailure(h, rc));
  Objects out;
  auto text = [&](int col) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, col))); };
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Object o{text(0), text(1), text(2)};
    out.emplace(o.name, std::move(o));
  }
  Error err = detail::SQLiteFailure(h, sqlite3_extended_errcode(h));
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return Fail(err);
  return out;
}

// What a new database gets from the migrations, and for each object the
// migration that last made or changed it.
struct Reference {
  Objects objects;
  std::map<std::string, const Migration*> madeBy;
};

Result<Reference> Fresh(const velmo::Context& ctx, std::span<const Migration> migrations) {
  auto c = TRY(detail::Conn::Open(":memory:", true));
  TRY(c->Script(ctx, "PRAGMA foreign_keys(0)"));
  Reference ref;
  for (const Migration& m : migrations) {
    if (auto s = c->Script(ctx, m.SQL); !s)
      return Fail(Errorf("migration {}: {}", Label(m.Version, m.Name), s.error()));
    Objects now = TRY(ReadObjects(c->handle()));
    for (const auto& [name, o] : now) {
      auto was = ref.objects.find(name);
      if (was == ref.objects.end() || !(was->second == o)) ref.madeBy[name] = &m;
    }
    ref.objects = std::move(now);
  }
  return ref;
}

// The first way `have` differs from `want`, and the migration behind it
// (null when the database holds an object no migration makes).
struct Difference {
  std::string what;
  const Migration* migration = nullptr;
};

std::optional<Difference> Compare(const Objects& have, const Reference& want) {
  std::vector<const Object*> wanted;
  for (const auto& [name, o] : want.objects) wanted.push_back(&o);
  std::stable_sort(wanted.begin(), wanted.end(), [&](const Object* a, const Object* b) {
    return want.madeBy.at(a->name)->Version < want.madeBy.at(b->name)->Version;
  });
  for (const Object* o : wanted) {
    auto it = have.find(o->name);
    if (it == have.end()) return Difference{fmt::format("{} {} is missing", o->type, o->name), want.madeBy.at(o->name)};
    if (!(it->second == *o)) return Difference{fmt::format("{} {} differs", o->type, o->name), want.madeBy.at(o->name)};
  }
  for (const auto& [name, o] : have)
    if (!want.objects.contains(name)) return Difference{fmt::format("{} {} is one no migration makes", o.type, name)};
  return std::nullopt;
}

// The authorizer that keeps gained statements to new objects: they may
// create objects and add columns, and read and write only the tables they
// created (with their full-text shadow tables).
struct Guard {
  std::set<std::string, std::less<>> created;
  std::string refused;
  // An index, trigger, view or column reads only to build or check itself.
  bool readsAnything = false;

  bool ours(const char* table) const {
    if (!table) return true;
    std::string_view t = table;
    if (t.starts_with("sqlite_")) return true;
    for (const auto& c : created)
      if (t == c || (t.size() > c.size() && t.starts_with(c) && t[c.size()] == '_')) return true;
    return false;
  }

  static int Check(void* self, int action, const char* a, const char*, const char*, const char*) {
    auto& g = *static_cast<Guard*>(self);
    switch (action) {
      case SQLITE_CREATE_TABLE:
      case SQLITE_CREATE_TEMP_TABLE:
      case SQLITE_CREATE_VTABLE:
        if (a) g.created.emplace(a);
        return SQLITE_OK;
      case SQLITE_CREATE_INDEX:
      case SQLITE_CREATE_TEMP_INDEX:
      case SQLITE_CREATE_TRIGGER:
      case SQLITE_CREATE_TEMP_TRIGGER:
      case SQLITE_CREATE_VIEW:
      case SQLITE_CREATE_TEMP_VIEW:
      case SQLITE_ALTER_TABLE:  // only ADD COLUMN gets this far
      case SQLITE_REINDEX:      // a new index is built
      case SQLITE_SELECT:
      case SQLITE_FUNCTION:
      case SQLITE_RECURSIVE:
        return SQLITE_OK;
      case SQLITE_PRAGMA:  // an added column with constraints is checked against the rows
        if (g.readsAnything && a && std::string_view(a) == "quick_check") return SQLITE_OK;
        if (a && std::string_view(a) == "data_version") return SQLITE_OK;  // read by the full-text engine
        g.refused = fmt::format("it would run PRAGMA {}", a ? a : "");
        return SQLITE_DENY;
      case SQLITE_READ:
        if (g.readsAnything || g.ours(a)) return SQLITE_OK;
        g.refused = fmt::format("it would read {}, which the database already holds", a);
        return SQLITE_DENY;
      case SQLITE_INSERT:
      case SQLITE_UPDATE:
      case SQLITE_DELETE:
        if (g.ours(a)) return SQLITE_OK;
        g.refused = fmt::format("it would write to {}, which the database already holds", a);
        return SQLITE_DENY;
      default:
        g.refused = "it would do more than add to the schema";
        return SQLITE_DENY;
    }
  }
};

struct Recorded {
  std::string name, sha256, sql;
};

// The recorded migrations; none when the database predates the records.
Result<std::optional<std::map<int, Recorded>>> ReadRecords(const Tx& tx) {
  std::int64_t exists = 0;
  TRY(tx.QueryRow("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'applied_migrations'").Scan(exists));
  if (!exists) return std::optional<std::map<int, Recorded>>{};
  std::map<int, Recorded> out;
  auto rows = TRY(tx.Query("SELECT version, name, sha256, sql FROM applied_migrations"));
  while (TRY(rows.Next())) {
    int v = 0;
    Recorded r;
    TRY(rows.Scan(v, r.name, r.sha256, r.sql));
    out.emplace(v, std::move(r));
  }
  return std::optional{std::move(out)};
}

}  // namespace

Status upgrade::RecordApplied(const Tx& tx, const Migration& m) {
  TRY(tx.Exec(kRecordsTable));
  TRY(tx.Exec("INSERT INTO applied_migrations (version, name, sha256, sql, applied_at) VALUES (?, ?, ?, ?, ?) "
              "ON CONFLICT (version) DO UPDATE SET name = excluded.name, sha256 = excluded.sha256, sql = excluded.sql, "
              "applied_at = excluded.applied_at",
              m.Version, m.Name, upgrade::Sha256(m.SQL), m.SQL, tx.Now()));
  return {};
}

namespace {

constexpr std::string_view kAdvice =
    "run the build that made the database, or move it aside and start afresh";

}  // namespace

Result<DB::Upgrade> DB::planUpgrade(const velmo::Context& ctx, std::span<const Migration> applied) {
  Upgrade plan;
  std::optional<std::map<int, Recorded>> records;
  TRY(Read(ctx, [&](Tx& tx) -> Status {
    records = TRY(ReadRecords(tx));
    return {};
  }));
  if (applied.empty()) return plan;
  if (!records) {
    plan.unrecorded = true;
    return plan;
  }
  for (const Migration& m : applied) {
    auto it = records->find(m.Version);
    if (it == records->end()) {
      plan.unrecorded = true;
      continue;
    }
    if (it->second.sha256 == upgrade::Sha256(m.SQL) && it->second.name == m.Name) continue;
    if (m.Version == 1 && it->second.name == m.Name && upgrade::InMemoryTaskSearch(it->second.sha256)) {
      plan.taskSearch = &m;
      continue;
    }
    auto was = upgrade::Statements(it->second.sql);
    auto now = upgrade::Statements(m.SQL);
    auto gained = upgrade::Gained(was, now);
    if (!gained) {
      std::string lost;
      for (const auto& s : was)
        if (std::find(now.begin(), now.end(), s) == now.end()) {
          lost = s;
          break;
        }
      return Fail(Errorf("migration {}: this build's copy no longer holds what the database applied ({}), so it can't "
                         "bring the database up to date: {}",
                         Label(m.Version, m.Name),
                         lost.empty() ? std::string("its statements are in another order") : "a statement changed or went: " + QuoteShortened(lost),
                         kAdvice));
    }
    for (const auto& s : *gained)
      if (auto why = upgrade::Unsafe(s))
        return Fail(Errorf("migration {} gained statements since the database applied it, and {}: {}", Label(m.Version, m.Name),
                           *why, kAdvice));
    plan.changed.push_back(&m);
    plan.gained[m.Version] = std::move(*gained);
  }
  return plan;
}

Status DB::applyUpgrade(const velmo::Context& ctx, std::span<const Migration> applied, const Upgrade& plan) {
  std::optional<Reference> ref;
  if (plan.unrecorded || plan.changesSchema()) ref = TRY(Fresh(ctx, applied));
  return run(ctx, *write_, true, [&](Tx& tx) -> Status {
    sqlite3* h = tx.core_->conn->handle();
    if (plan.taskSearch) {
      TRY(upgrade::ConvertTaskSearch(tx, *plan.taskSearch));
      TRY(upgrade::RecordApplied(tx, *plan.taskSearch));
    }
    Guard guard;  // what the gained statements created, across them all
    for (const Migration* m : plan.changed) {
      for (const std::string& stmt : plan.gained.at(m->Version)) {
        guard.readsAnything = upgrade::OnlySchema(stmt);
        sqlite3_set_authorizer(h, &Guard::Check, &guard);
        Status s = tx.core_->conn->Script(tx.Context(), stmt);
        sqlite3_set_authorizer(h, nullptr, nullptr);
        if (!s) {
          if (!guard.refused.empty())
            return Fail(Errorf("migration {} gained statements since the database applied it, and {}: {}",
                               Label(m->Version, m->Name), guard.refused, kAdvice));
          return Fail(Errorf("migration {}: applying what it gained since the database applied it: {}",
                             Label(m->Version, m->Name), s.error()));
        }
      }
      TRY(upgrade::RecordApplied(tx, *m));
    }
    if (ref) {
      Objects have = TRY(ReadObjects(h));
      if (auto d = Compare(have, *ref)) {
        std::string from = d->migration ? fmt::format(", made by migration {}", Label(d->migration->Version, d->migration->Name))
                                        : std::string();
        if (plan.changesSchema()) {
          std::string names;
          if (plan.taskSearch) names = Label(plan.taskSearch->Version, plan.taskSearch->Name);
          for (const Migration* m : plan.changed) names += (names.empty() ? "" : ", ") + Label(m->Version, m->Name);
          return Fail(Errorf("migration {} gained statements since the database applied it, but with them applied the "
                             "schema isn't the one a new database gets ({}{}): {}",
                             names, d->what, from, kAdvice));
        }
        return Fail(Errorf("the database's schema isn't the one this build's migrations make ({}{}): {}", d->what, from,
                           kAdvice));
      }
    }
    if (plan.unrecorded)
      for (const Migration& m : applied) TRY(upgrade::RecordApplied(tx, m));
    return {};
  });
}

Status DB::checkRecorded(const velmo::Context& ctx, std::span<const Migration> applied) {
  std::optional<std::map<int, Recorded>> records;
  TRY(Read(ctx, [&](Tx& tx) -> Status {
    records = TRY(ReadRecords(tx));
    return {};
  }));
  for (const Migration& m : applied) {
    const Recorded* r = nullptr;
    if (records)
      if (auto it = records->find(m.Version); it != records->end()) r = &it->second;
    if (!r)
      return Fail(Error::New("the database doesn't record the migrations it applied yet, so restart the server to update "
                             "it, and then run this command again"));
    if (r->sha256 != upgrade::Sha256(m.SQL))
      return Fail(Errorf("the database applied another copy of migration {} than this build carries, so run the "
                         "server's own velmo for this",
                         Label(m.Version, m.Name)));
  }
  return {};
}

}  // namespace velmo::db
