#include <gtest/gtest.h>

#include <date/tz.h>

#include <random>

#include "tasks/fixture_test.hpp"
#include "tasks/searchref_test.hpp"

namespace velmo::tasks {
namespace {

using testing::TasksTest;

class SearchTest : public TasksTest {
 protected:
  // The titles found, in rank order.
  std::vector<std::string> search(const std::string& q, const std::string& day = "", int limit = 0) {
    std::vector<std::string> out;
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      for (const auto& f : TRY(store_.Search(tx, q, day, limit))) out.push_back(f.Title);
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }
  std::string list(const std::string& name) {
    auto a = call("POST", "/", R"({"name":")" + name + R"("})",
                  [&](auto& w, auto& r) { handlers_.CreateTaskList(w, r, {}); });
    EXPECT_EQ(a.status, 201) << a.body;
    return member(a.body, "id");
  }
};

using Titles = std::vector<std::string>;

TEST_F(SearchTest, PrefixesThenTrigramsOfTheMissingWords) {
  create(R"({"title":"Book dentist appointment"})");
  create(R"({"title":"Paint the fence"})");
  struct Case {
    std::string query;
    Titles want;
  } cases[] = {
      {"dent", {"Book dentist appointment"}},
      {"DÉNT", {"Book dentist appointment"}},           // folded
      {"dentsit", {"Book dentist appointment"}},        // misspelt: the trigram pass
      {"book dentsit", {"Book dentist appointment"}},   // only the missing word goes to trigrams
      {"book fence", {}},                               // every word begins some task, none has both
      {"zzzz", {}},
      {"   ", {}},
      {std::string(1000, ' ') + "dent", {}},            // searched as its first 1,000 characters
      {std::string(999, ' ') + "dent", {"Book dentist appointment"}},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.query), c.want) << c.query;
}

TEST_F(SearchTest, RankFiltersAndLimit) {
  std::string open = create(R"({"title":"Call plumber"})");
  std::string early = create(R"({"title":"Call plumber"})");
  std::string late = create(R"({"title":"Call plumber"})");
  ASSERT_EQ(update(early, R"({"status":"completed"})").status, 200);
  advance(60'000);
  ASSERT_EQ(update(late, R"({"status":"completed"})").status, 200);
  auto ids = [&](const std::string& q, int limit = 0) {
    std::vector<std::string> out;
    EXPECT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      for (const auto& f : TRY(store_.Search(tx, q, "", limit))) out.push_back(f.ID);
      return {};
    }));
    return out;
  };
  // Equal scores: the open task, then the later completion.
  EXPECT_EQ(ids("plumb"), (std::vector<std::string>{open, late, early}));
  EXPECT_EQ(ids("plumb", 2), (std::vector<std::string>{open, late}));

  // A day keeps the tasks due or starting on it, in both passes.
  create(R"({"title":"Renew passport","deadline_on":"2027-04-01"})");
  EXPECT_EQ(search("passp", "2027-04-01"), Titles{"Renew passport"});
  EXPECT_EQ(search("pasport", "2027-04-01"), Titles{"Renew passport"});
  EXPECT_EQ(search("passp", "2027-04-02"), Titles{});
  EXPECT_EQ(search("pasport", "2027-04-02"), Titles{});

  // Deleted tasks and tasks of a deleted list are not found.
  std::string shelf = list("Shelf");
  create(R"({"title":"Passport photos","task_list_id":")" + shelf + R"("})");
  EXPECT_EQ(search("passp").size(), 2u);
  ASSERT_EQ(call("DELETE", "/", "", [&](auto& w, auto& r) { handlers_.DeleteTaskList(w, r, shelf); }).status, 204);
  EXPECT_EQ(search("passp"), Titles{"Renew passport"});
  ASSERT_EQ(call("DELETE", "/", "", [&](auto& w, auto& r) { handlers_.DeleteTask(w, r, open); }).status, 204);
  EXPECT_EQ(ids("plumb"), (std::vector<std::string>{late, early}));
}

// A database of the base schema holds the tasks' two full-text tables and
// nothing else of their search: rows another program wrote there, as a
// save writes them, are found beside the tasks the store saved.
TEST_F(SearchTest, TheFullTextTablesAreWhatIsSearched) {
  std::int64_t tables = 0, others = 0;
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    TRY(tx.QueryRow("SELECT count(*) FROM sqlite_schema WHERE name IN ('tasks_fts', 'tasks_trigrams')").Scan(tables));
    return tx.QueryRow("SELECT count(*) FROM sqlite_schema WHERE name LIKE '%search%' AND tbl_name LIKE 'task%'")
        .Scan(others);
  }));
  EXPECT_EQ(tables, 2);
  EXPECT_EQ(others, 0);
  create(R"({"title":"Buy milk"})");
  ASSERT_TRUE(db_->Write(ctx_, [&](db::Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO tasks (id, title, position, created_at, updated_at) VALUES (?, 'Milk the goat', 5, 1, 1)",
                tx.NewID()));
    TRY(tx.Exec("INSERT INTO tasks_fts (rowid, title) SELECT max(seq), 'milk the goat' FROM tasks"));
    TRY(tx.Exec("INSERT INTO tasks_trigrams (rowid, title) SELECT max(seq), '  milk  the  goat ' FROM tasks"));
    return {};
  }));
  EXPECT_EQ(search("milk"), (Titles{"Buy milk", "Milk the goat"}));
  EXPECT_EQ(search("goat"), Titles{"Milk the goat"});
  EXPECT_EQ(search("milkk"), (Titles{"Buy milk", "Milk the goat"}));
}

// A new title replaces the task's search rows; a writer's rows are its own
// until it commits, and a rolled-back one leaves none behind.
TEST_F(SearchTest, TitleChangesReplaceTheRowsAndRollbacksLeaveNone) {
  std::string id = create(R"({"title":"Water plants"})");
  EXPECT_EQ(search("plan"), Titles{"Water plants"});
  ASSERT_EQ(update(id, R"({"title":"Water lawn"})").status, 200);
  EXPECT_EQ(search("plan"), Titles{});
  EXPECT_EQ(search("plants"), Titles{});
  EXPECT_EQ(search("lawn"), Titles{"Water lawn"});
  auto st = db_->Write(ctx_, [&](db::Tx& tx) -> Status {
    TRY(tx.Exec("UPDATE tasks SET title = 'Feed cat' WHERE id = ?", id));
    TRY(refreshSearch(tx, id, "Feed cat"));
    EXPECT_EQ(TRY(store_.Search(tx, "feed", "", 0)).size(), 1u);
    EXPECT_TRUE(TRY(store_.Search(tx, "lawn", "", 0)).empty());
    return Fail(Error::New("rolled back"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(search("feed"), Titles{});
  EXPECT_EQ(search("lawn"), Titles{"Water lawn"});
}

TEST_F(SearchTest, HomesSubtitlesAndLists) {
  std::string home = list("Home");
  list("Grocery shopping");
  list("Groceries");
  create(R"({"title":"Fix tap","task_list_id":")" + home + R"(","deadline_on":"2027-03-11"})");
  std::vector<Found> found;
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    found = TRY(store_.Search(tx, "tap", "", 0));
    return {};
  }));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Home, "Home");
  const auto* utc = date::locate_zone("UTC");
  auto today = std::chrono::sys_days(std::chrono::year(2027) / 3 / 10);
  EXPECT_EQ(found[0].Subtitle(today, utc), "Home \u00b7 due tomorrow");
  struct Case {
    Found f;
    std::string want;
  } cases[] = {
      {{.Status = "open"}, "Inbox"},
      {{.Status = "completed", .ClosedAt = 1804075200000}, "Completed 3 Mar"},  // 2027-03-03 12:00 UTC
      {{.Status = "archived", .Expired = true, .Expires = "2026-12-31"}, "Expired 31 Dec 2026"},
      {{.Status = "archived", .ClosedAt = 1799150400000}, "Won\u2019t do 5 Jan"},  // 2027-01-05 12:00 UTC
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.Subtitle(today, utc), c.want);

  std::vector<std::string> names;
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    for (const auto& l : TRY(store_.ListSearch(tx, "gro sh", 10))) names.push_back(l.Name);
    return {};
  }));
  EXPECT_EQ(names, Titles{"Grocery shopping"});
}

// Tasks written the way other stores and migrations may write them: rows
// of plain SQL, titles from a small vocabulary, so that words repeat, ranks
// tie and a misspelt word shares trigrams with far more than 200 titles.
class GeneratedTasksTest : public SearchTest {
 protected:
  std::mt19937 rng_{44};
  std::size_t pick(std::size_t n) { return rng_() % n; }

  static const std::vector<std::string>& words() {
    static const std::vector<std::string> w = {"report", "review", "invoice", "garden", "Café", "crème", "Müller",
                                               "dentist", "paint", "plan", "budget", "trip", "o'brien", "e-mail",
                                               "call", "book", "boot", "tax", "taxi", "appointment"};
    return w;
  }
  std::string title() {
    std::string t;
    for (std::size_t i = 0, n = 1 + pick(3); i < n; ++i) t += (i ? " " : "") + words()[pick(words().size())];
    if (pick(3) == 0) t += " " + std::to_string(pick(40));
    return t;
  }
  // A new id; one in eight begins with the same 24 characters as others do,
  // so that ties between them are settled by the ids' last two, in an
  // order unlike that of their making.
  int sharing_ = 0;
  std::string id(const db::Tx& tx) {
    if (pick(8) != 0) return tx.NewID();
    static constexpr std::string_view kDigits = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    const int n = (sharing_++ * 389) % 1024;  // distinct for 1,024 ids
    return std::string("01JZZZZZZZZZZZZZZZZZZZZZ") + kDigits[std::size_t(n / 32)] + kDigits[std::size_t(n % 32)];
  }
  // n tasks: mostly open, some completed or archived at a few times (so
  // that closing times tie), a few deleted or hidden, some on two days.
  void insert(int n) {
    ASSERT_TRUE(db_->Write(ctx_, [&](db::Tx& tx) -> Status {
      for (int i = 0; i < n; ++i) {
        const std::size_t kind = pick(10);
        const std::optional<std::int64_t> at = 1'800'000'000'000 + std::int64_t(pick(4)) * 60'000;
        const char* days[] = {"2027-04-01", "2027-04-02"};
        auto day = [&]() -> std::optional<std::string> {
          if (pick(6) != 0) return std::nullopt;
          return days[pick(2)];
        };
        std::string taskID, t;  // made where the arguments are, so that the draws keep their order
        TRY(tx.Exec("INSERT INTO tasks (id, title, status, completed_at, archived_at, deadline_on, start_on, position, "
                    "deleted_at, home_deleted, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?, 0, 0)",
                    taskID = id(tx), t = title(), kind < 7 ? "open" : kind < 9 ? "completed" : "archived",
                    kind == 7 || kind == 8 ? at : std::nullopt, kind == 9 ? at : std::nullopt, day(), day(),
                    pick(20) == 0 ? std::optional<std::int64_t>(1) : std::nullopt, pick(25) == 0));
        TRY(refreshSearch(tx, taskID, t));
      }
      return {};
    }));
  }
  // Every query of the set, with and without a day and a limit, answered by
  // the store and by the plain steps of the search over the store's own
  // tables, and, while those tables have only been added to (so that the
  // engine's ranks over them are those of tables filled afresh), over tables
  // filled afresh too. Each query's matches in the store's tables are those
  // of the tables filled afresh: the upkeep left every task the rows of its
  // title.
  void compare(const std::string& when, bool onlyAdded) {
    ASSERT_TRUE(db_->Write(ctx_, [](db::Tx& tx) { return testing::FillReference(tx); }));
    std::vector<std::string> queries = {"gard pl", "book dent", "book dentsit", "cafe cr", "DÉNT", "o'bri", "e-ma",
                                        "o brien", "tax 1", "1", "2", "budget budget", "revew invoce"};
    for (const auto& w : words()) {
      const std::string f = text::Fold(w);
      for (std::size_t n = 1; n <= 3; ++n) queries.push_back(f.substr(0, n));
      queries.push_back(f);
      if (f.size() > 3) {
        std::string swapped = f, dropped = f, doubled = f;
        std::swap(swapped[1], swapped[2]);
        dropped.erase(2, 1);
        doubled.insert(2, 1, doubled[2]);
        for (const auto& m : {swapped, dropped, doubled}) queries.push_back(m);
      }
    }
    int hits = 0;
    for (const auto& q : queries)
      for (auto [day, limit] : {std::pair{"", 0}, std::pair{"", 6}, std::pair{"2027-04-01", 6}}) {
        std::vector<std::string> got, want, fresh;
        ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
          for (const auto& f : TRY(store_.Search(tx, q, day, limit))) got.push_back(f.ID);
          want = TRY(testing::ReferenceSearch(tx, q, day, limit, "tasks_fts", "tasks_trigrams"));
          if (onlyAdded) fresh = TRY(testing::ReferenceSearch(tx, q, day, limit));
          return {};
        }));
        EXPECT_EQ(got, want) << when << ": \"" << q << "\" on \"" << day << "\", limit " << limit;
        if (onlyAdded) { EXPECT_EQ(got, fresh) << when << ", tables filled afresh: \"" << q << "\""; }
        hits += int(!want.empty());
      }
    EXPECT_GT(hits, int(queries.size()));
    // The rows: what each query's expressions match, in both pairs of tables.
    auto matches = [&](const db::Tx& tx, const std::string& table, const std::string& match) -> Result<std::vector<std::int64_t>> {
      std::vector<std::int64_t> out;
      auto rows = TRY(tx.Query(fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ? ORDER BY rowid", table), match));
      while (TRY(rows.Next())) TRY(rows.Scan(out.emplace_back()));
      return out;
    };
    ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      for (const auto& q : queries) {
        const std::string f = text::Fold(q), prefix = text::PrefixQuery(f), trig = text::TrigramQuery(f);
        if (!prefix.empty()) { EXPECT_EQ(TRY(matches(tx, "tasks_fts", prefix)), TRY(matches(tx, "ref_words", prefix))) << q; }
        if (!trig.empty()) {
          EXPECT_EQ(TRY(matches(tx, "tasks_trigrams", trig)), TRY(matches(tx, "ref_trigrams", trig))) << q;
        }
      }
      return {};
    }));
  }
};

// The store answers as the plain steps of the search do, ranks, ties and
// the cut of the misspelt words' pass included, and its tables hold what
// tables filled afresh from the tasks hold as titles, states and the set
// of tasks change through the search rows' own upkeep.
TEST_F(GeneratedTasksTest, AnswersAsTablesFilledAfresh) {
  insert(1500);
  compare("first read", true);
  std::int64_t nearMisses = 0;
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) {
    return tx.QueryRow("SELECT count(*) FROM ref_trigrams WHERE ref_trigrams MATCH ?", text::TrigramQuery("dentsit"))
        .Scan(nearMisses);
  }));
  EXPECT_GT(nearMisses, 400);  // the cut at 200 decides which are found

  // Runs sql (a title and a seq) for n tasks picked at random, keeping the
  // search rows as the saves and purges do.
  auto some = [&](const char* sql, int n) {
    ASSERT_TRUE(db_->Write(ctx_, [&](db::Tx& tx) -> Status {
      std::int64_t last = 0;
      TRY(tx.QueryRow("SELECT max(seq) FROM tasks").Scan(last));
      const bool purging = std::string_view(sql).starts_with("DELETE");
      const bool retitling = std::string_view(sql).starts_with("UPDATE tasks SET title");
      for (int i = 0; i < n; ++i) {
        std::int64_t seq = 0;
        std::string taskID;
        TRY(tx.QueryRow("SELECT seq, id FROM tasks WHERE seq >= ? ORDER BY seq LIMIT 1",
                        1 + std::int64_t(pick(std::size_t(last))))
                .Scan(seq, taskID));
        if (purging) TRY(deleteSearch(tx, taskID));
        const std::string t = title();
        TRY(tx.Exec(sql, t, seq));
        if (retitling) TRY(refreshSearch(tx, taskID, t));
      }
      return {};
    }));
  };
  some("UPDATE tasks SET title = ? WHERE seq = ?", 300);
  some("UPDATE tasks SET status = 'completed', completed_at = 1800000100000 + length(?) WHERE seq = ? AND status = 'open'", 200);
  some("UPDATE tasks SET status = 'open', completed_at = NULL, archived_at = NULL WHERE length(?) > 0 AND seq = ?", 100);
  some("UPDATE tasks SET deleted_at = length(?) WHERE seq = ?", 100);
  some("UPDATE tasks SET deleted_at = NULL, home_deleted = 0 WHERE length(?) > 0 AND seq = ?", 50);
  some("UPDATE tasks SET home_deleted = 1 WHERE length(?) > 0 AND seq = ?", 50);
  some("UPDATE tasks SET deadline_on = '2027-04-01' WHERE length(?) > 0 AND seq = ?", 50);
  some("DELETE FROM tasks WHERE length(?) > 0 AND seq = ?", 100);
  insert(200);
  compare("after changes", false);
}

}  // namespace
}  // namespace velmo::tasks
