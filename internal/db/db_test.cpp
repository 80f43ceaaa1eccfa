/*
 * Runs the database handle against real SQLite files and checks transactions and their callbacks,
 * cancellation, binding and scanning, the connection pool, checkpoints, the version and constraint
 * errors. The fixture gives each of its tests a migrated file and a scratch table t; a test
 * changes it in a Write and then usually counts rows in a separate Read, which sees only what was
 * committed. Inside a transaction TRY returns the first error, which makes the transaction fail,
 * while Must reports an unexpected failure to the test framework. Threaded tests use latches,
 * joins and short sleeps to force the overlap they need. The pool tests build their own Pool on
 * the same file.
 */
#include "db/db.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "db/conn.hpp"
#include "testutil/testutil.hpp"

namespace velmo::db {
namespace {

using namespace std::chrono_literals;

// A fresh, migrated database in a temporary folder.
class DBTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use db_ without checking
  // it. In table t the name is required and unique, so each row a test adds needs a name of its
  // own; the other columns may be left out.
  void SetUp() override {
    auto d = DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(d) << d.error().Text();
    db_ = std::move(*d);
    ASSERT_TRUE(db_->Migrate({})) << "migrate";
    Must(db_->Write({}, [](Tx& tx) -> Status {
      TRY(tx.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, n INTEGER, r REAL, b BLOB) STRICT"));
      return {};
    }));
  }
  // ASSERT_TRUE returns only from Must itself: the test is marked as failed, but the caller
  // carries on. A check that has to stop the test must stand in the test body.
  static void Must(const Status& s) { ASSERT_TRUE(s) << s.error().Text(); }
  // The count starts at -1 so that a failed read cannot pass for an empty table. The table name is
  // joined into the SQL because SQLite cannot bind an identifier as a parameter.
  std::int64_t Count(const std::string& table) {
    std::int64_t n = -1;
    Must(db_->Read({}, [&](Tx& tx) { return tx.QueryRow("SELECT count(*) FROM " + table).Scan(n); }));
    return n;
  }
  // Members are destroyed in reverse order, so the database goes first, while its folder still
  // exists. Keep dir_ declared before db_.
  testutil::TempDir dir_;
  std::unique_ptr<DB> db_;
};

// A returned error undoes the insert, drops the commit callback and runs the rollback callbacks in
// the order they were added. The caller must get back the function's own error, not a new one.
TEST_F(DBTest, ErrorRollsBackAndRunsRollbackCallbacksInOrder) {
  static const Error kNo = Error::New("no");
  std::vector<std::string> calls;
  Status s = db_->Write({}, [&](Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO t (name) VALUES (?)", "a"));
    tx.AfterCommit([&] { calls.push_back("commit"); });
    tx.AfterRollback([&] { calls.push_back("rollback 1"); });
    tx.AfterRollback([&] { calls.push_back("rollback 2"); });
    return Fail(kNo);
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Same(kNo));
  EXPECT_EQ(calls, (std::vector<std::string>{"rollback 1", "rollback 2"}));
  EXPECT_EQ(Count("t"), 0);
}

TEST_F(DBTest, CommitRunsCommitCallbacksInOrderOnTheCaller) {
  std::vector<std::string> calls;
  auto caller = std::this_thread::get_id();
  Must(db_->Write({}, [&](Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO t (name) VALUES (?)", "a"));
    tx.AfterCommit([&] {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      calls.push_back("commit 1");
      // The writer is free again: a callback may write.
      Must(db_->Write({}, [](Tx& tx) -> Status {
        TRY(tx.Exec("INSERT INTO t (name) VALUES ('from callback')"));
        return {};
      }));
    });
    tx.AfterCommit([&] { calls.push_back("commit 2"); });
    tx.AfterRollback([&] { calls.push_back("rollback"); });
    return {};
  }));
  EXPECT_EQ(calls, (std::vector<std::string>{"commit 1", "commit 2"}));
  // One row comes from the transaction itself and one from the write made inside its first
  // callback.
  EXPECT_EQ(Count("t"), 2);
}

// The function succeeds and COMMIT itself fails, because no parent 42 exists. Write must then
// report the commit's error and choose the rollback callbacks, just as if the function had failed.
TEST_F(DBTest, FailedCommitRunsRollbackCallbacks) {
  Must(db_->Write({}, [](Tx& tx) -> Status {
    TRY(tx.Exec("CREATE TABLE parent (id INTEGER PRIMARY KEY) STRICT"));
    TRY(tx.Exec("CREATE TABLE child (p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED) STRICT"));
    return {};
  }));
  bool rolledBack = false, committed = false;
  Status s = db_->Write({}, [&](Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO child (p) VALUES (42)"));  // checked only at COMMIT
    tx.AfterRollback([&] { rolledBack = true; });
    tx.AfterCommit([&] { committed = true; });
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(rolledBack);
  EXPECT_FALSE(committed);
  EXPECT_EQ(Count("child"), 0);
}

TEST_F(DBTest, CrashRollsBackTellsOnPanicAndContinues) {
  static const ContextKey<std::string> kReq{"req"};
  Context ctx = WithValue(Context{}, kReq, "r1");
  std::string gotReq, gotCrash, gotStack;
  // The handler receives the context passed to Write, so the value "r1" can be read from it, along
  // with the exception's text and a stack. It is told in addition to the caller, who still gets
  // the exception.
  db_->OnPanic = [&](const Context& c, const std::string& crash, const std::string& stack) {
    gotReq = *c.Value(kReq);
    gotCrash = crash;
    gotStack = stack;
  };
  bool rolledBack = false;
  EXPECT_THROW((void)db_->Write(ctx,
                                [&](Tx& tx) -> Status {
                                  TRY(tx.Exec("INSERT INTO t (name) VALUES ('a')"));
                                  tx.AfterRollback([&] { rolledBack = true; });
                                  throw std::runtime_error("boom");
                                }),
               std::runtime_error);
  EXPECT_EQ(gotReq, "r1");
  EXPECT_EQ(gotCrash, "boom");
  EXPECT_FALSE(gotStack.empty());
  // An exception differs from a returned error here: the insert is undone, but the rollback
  // callbacks are not run.
  EXPECT_FALSE(rolledBack);
  EXPECT_EQ(Count("t"), 0);
  // The writer is usable again.
  Must(db_->Write({}, [](Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO t (name) VALUES ('b')"));
    return {};
  }));
}

TEST_F(DBTest, CrashInCommitCallbackKeepsTheCommitAndContinues) {
  int told = 0;
  db_->OnPanic = [&](const Context&, const std::string&, const std::string&) { ++told; };
  EXPECT_THROW((void)db_->Write({},
                                [&](Tx& tx) -> Status {
                                  TRY(tx.Exec("INSERT INTO t (name) VALUES ('a')"));
                                  // An int is thrown to show that exceptions not derived from
                                  // std::exception are also reported once and passed on with their
                                  // type. The commit is already done by then, so the row stays.
                                  tx.AfterCommit([] { throw 7; });
                                  return {};
                                }),
               int);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(Count("t"), 1);
}

TEST_F(DBTest, CancelledWhileWaitingForTheWriterGivesTheContextError) {
  std::latch holding(1), release(1);
  std::jthread holder([&] {
    Must(db_->Write({}, [&](Tx&) -> Status {
      holding.count_down();
      release.wait();
      return {};
    }));
  });
  // Waits until the other thread is inside its transaction; otherwise the Write below could get
  // the writer first and would not have to wait.
  holding.wait();
  auto [ctx, cancel] = WithCancel(Context{});
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  bool ran = false;
  Status s = db_->Write(ctx, [&](Tx&) -> Status {
    ran = true;
    return {};
  });
  // This must come before the assertions. A failed ASSERT leaves the test, and the destructor of
  // holder would then join a thread still waiting for release.
  release.count_down();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCanceled()));
  EXPECT_EQ(s.error().Text(), "context canceled");
  EXPECT_FALSE(ran);
  // Readers are not held up by the writer.
}

TEST_F(DBTest, ErrorAfterTheContextEndedNamesBoth) {
  static const Error kBad = Error::New("bad input");
  auto [ctx, cancel] = WithCancel(Context{});
  // The context ends while the function runs, and the function then fails for a reason of its own.
  // The text shows both errors, and Is must find either of them.
  Status s = db_->Write(ctx, [&, cancel = cancel](Tx&) -> Status {
    cancel();
    return Fail(kBad);
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "bad input (context canceled)");
  EXPECT_TRUE(s.error().Is(kBad));
  EXPECT_TRUE(s.error().Is(ErrCanceled()));

  // A function that already reports the context's error is left alone.
  auto [ctx2, cancel2] = WithCancel(Context{});
  s = db_->Write(ctx2, [&, cancel2 = cancel2](Tx&) -> Status {
    cancel2();
    return Fail(ErrCanceled().Wrap("saving"));
  });
  ASSERT_FALSE(s);
  // The returned error already contains the cancellation, so no second "(context canceled)" is
  // added.
  EXPECT_EQ(s.error().Text(), "saving: context canceled");
}

// Success from the function is not enough: once the context has ended the transaction must be
// rolled back, even though its insert worked. It counts as a failed write, so the rollback
// callback runs.
TEST_F(DBTest, SuccessAfterTheContextEndedIsNotCommitted) {
  auto [ctx, cancel] = WithCancel(Context{});
  bool rolledBack = false;
  Status s = db_->Write(ctx, [&, cancel = cancel](Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO t (name) VALUES ('a')"));
    tx.AfterRollback([&] { rolledBack = true; });
    cancel();
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCanceled()));
  EXPECT_TRUE(rolledBack);
  EXPECT_EQ(Count("t"), 0);
}

TEST_F(DBTest, CancellationInterruptsARunningStatement) {
  // The deadline passes while SQLite is busy inside one statement, so that statement has to be
  // interrupted. The caller must see the context's error and not SQLite's own message about an
  // interrupt.
  auto [ctx, cancel] = WithTimeout(Context{}, 50ms);
  Status s = db_->Read(ctx, [](Tx& tx) -> Status {
    std::int64_t n;
    // Never ends by itself.
    return tx.QueryRow("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c").Scan(n);
  });
  cancel();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrDeadlineExceeded())) << s.error().Text();
  EXPECT_EQ(s.error().Text(), "context deadline exceeded");
  // The connection is fine afterwards.
  EXPECT_EQ(Count("t"), 0);
}

// Here a is derived from tx and b from a, yet all three add to one list. The callbacks run in the
// order they were added, 2, 1, 3, whichever value they were added through, and the derived values
// share the transaction's time.
TEST_F(DBTest, WithContextCallbacksGoToTheOutermostTransaction) {
  std::vector<int> calls;
  auto [other, cancel] = WithCancel(Context{});
  Must(db_->Write({}, [&](Tx& tx) -> Status {
    Tx a = tx.WithContext(other);
    Tx b = a.WithContext(WithoutCancel(other));
    EXPECT_EQ(a.Now(), tx.Now());
    b.AfterCommit([&] { calls.push_back(2); });
    tx.AfterCommit([&] { calls.push_back(1); });
    a.AfterCommit([&] { calls.push_back(3); });
    TRY(b.Exec("INSERT INTO t (name) VALUES ('a')"));
    return {};
  }));
  cancel();
  EXPECT_EQ(calls, (std::vector<int>{2, 1, 3}));
  EXPECT_EQ(Count("t"), 1);
}

// An ended context stops only the statement run through the derived value. The transaction has its
// own context, so the insert of 'b' goes on and is the one row committed.
TEST_F(DBTest, StatementsOfADerivedValueRunUnderItsContext) {
  auto [ended, cancel] = WithCancel(Context{});
  cancel();
  Must(db_->Write({}, [&](Tx& tx) -> Status {
    auto r = tx.WithContext(ended).Exec("INSERT INTO t (name) VALUES ('a')");
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCanceled()));
    TRY(tx.Exec("INSERT INTO t (name) VALUES ('b')"));
    return {};
  }));
  EXPECT_EQ(Count("t"), 1);
}

TEST_F(DBTest, BindsAndScansEveryKind) {
  Bytes blob{0, 1, 2, 255};
  std::optional<std::int64_t> none;
  Must(db_->Write({}, [&](Tx& tx) -> Status {
    auto r = TRY(tx.Exec("INSERT INTO t (name, n, r, b) VALUES (?, ?, ?, ?)", std::string("x"), 42, 1.5, blob));
    EXPECT_EQ(r.rowsAffected, 1);
    EXPECT_EQ(r.lastInsertId, 1);
    // An empty optional and nullptr both bind NULL, while a Blob of length zero keeps its type
    // even though it has no bytes. The second row read below checks the difference.
    TRY(tx.Exec("INSERT INTO t (name, n, r, b) VALUES (?, ?, ?, ?)", "y", none, nullptr, Blob(blob.data(), 0)));
    TRY(tx.Exec("INSERT INTO t (name, n) VALUES (?, ?)", std::string_view("z"), Time(1234)));
    return {};
  }));
  Must(db_->Read({}, [&](Tx& tx) -> Status {
    auto rows = TRY(tx.Query("SELECT name, n, r, b FROM t ORDER BY id"));
    std::vector<std::string> names;
    std::string name;
    std::optional<std::int64_t> n;
    std::optional<double> r;
    std::optional<Bytes> b;
    EXPECT_TRUE(TRY(rows.Next()));
    TRY(rows.Scan(name, n, r, b));
    EXPECT_EQ(name, "x");
    EXPECT_EQ(n, 42);
    EXPECT_EQ(r, 1.5);
    EXPECT_EQ(b, blob);
    EXPECT_TRUE(TRY(rows.Next()));
    TRY(rows.Scan(name, n, r, b));
    EXPECT_EQ(n, std::nullopt);
    EXPECT_EQ(r, std::nullopt);
    EXPECT_EQ(b, Bytes{});  // an empty blob, not NULL
    EXPECT_TRUE(TRY(rows.Next()));
    velmo::Time t;
    bool truthy;
    // Fewer targets than columns are allowed: name and n are read, and the other two columns are
    // ignored. The opposite case, more targets than columns, is an error.
    TRY(rows.Scan(name, t));
    // ScanOne counts columns from 0, so 1 is n. It holds 1234, and a number other than zero reads
    // as true.
    TRY(rows.ScanOne(1, truthy));
    EXPECT_EQ(t, Time(1234));
    EXPECT_TRUE(truthy);
    EXPECT_FALSE(TRY(rows.Next()));
    // Asking again after the end must still give false. A finished SQLite statement that is
    // stepped again can start over from its first row.
    EXPECT_FALSE(TRY(rows.Next()));
    return {};
  }));
}

// The failures are checked as values and not passed on with TRY, so the function still returns
// success. This also shows that a failed scan or a refused statement leaves the transaction
// usable.
TEST_F(DBTest, ScanAndArgumentFailures) {
  Must(db_->Write({}, [&](Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO t (name) VALUES ('x')"));
    std::int64_t n = 0;
    std::string s;
    // NULL into a plain integer.
    auto st = tx.QueryRow("SELECT n FROM t").Scan(n);
    EXPECT_FALSE(st);
    // Text into an integer.
    st = tx.QueryRow("SELECT name FROM t").Scan(n);
    EXPECT_FALSE(st);
    // More targets than columns.
    st = tx.QueryRow("SELECT name FROM t").Scan(s, n);
    EXPECT_FALSE(st);
    // No row.
    st = tx.QueryRow("SELECT name FROM t WHERE name = ?", "nobody").Scan(s);
    // The test of st comes first because error() is only meant for a failed status.
    EXPECT_TRUE(!st && st.error().Is(ErrNoRows()));
    // A query error is kept in the row until its scan.
    st = tx.QueryRow("SELECT nope FROM t").Scan(s);
    EXPECT_EQ(st.error().Text(), "no such column: nope");
    // Wrong number of arguments.
    EXPECT_FALSE(tx.Exec("INSERT INTO t (name) VALUES (?)"));
    EXPECT_FALSE(tx.Exec("INSERT INTO t (name) VALUES (?)", "a", "b"));
    // Arguments never become SQL.
    TRY(tx.Exec("INSERT INTO t (name) VALUES (?)", "x'); DROP TABLE t; --"));
    // The row has id 2: only 'x' was inserted before it, and the two refused inserts used up no
    // id.
    TRY(tx.QueryRow("SELECT name FROM t WHERE id = 2").Scan(s));
    EXPECT_EQ(s, "x'); DROP TABLE t; --");
    return {};
  }));
}

TEST_F(DBTest, ExecRunsAScriptAndQueriesNestOnOneStatement) {
  Must(db_->Write({}, [&](Tx& tx) -> Status {
    // The affected rows are added up over the script, 1 + 1 = 2, and the comments between and
    // after the statements do no harm.
    auto r = TRY(tx.Exec("INSERT INTO t (name) VALUES ('a'); -- one\nINSERT INTO t (name) VALUES ('b');\n/* end */"));
    EXPECT_EQ(r.rowsAffected, 2);
    // Arguments are accepted for a single statement only; with a second one in the text the call
    // must fail.
    EXPECT_FALSE(tx.Exec("INSERT INTO t (name) VALUES (?); SELECT 1", "c"));
    // The same text queried while its first use is still open.
    const char* q = "SELECT name FROM t ORDER BY name";
    auto outer = TRY(tx.Query(q));
    std::string a, b;
    while (TRY(outer.Next())) {
      TRY(outer.Scan(a));
      // The inner query must not move the outer one, although their text is the same. It starts
      // from the first row each time, so b is "a" in both rounds while a goes on from 'a' to 'b'.
      auto inner = TRY(tx.Query(q));
      EXPECT_TRUE(TRY(inner.Next()));
      TRY(inner.Scan(b));
      EXPECT_EQ(b, "a");
    }
    return {};
  }));
}

TEST_F(DBTest, ReadersAreReadOnly) {
  Status s = db_->Read({}, [](Tx& tx) -> Status {
    EXPECT_TRUE(tx.ReadOnly());
    // The refusal comes from SQLite when the insert runs, and TRY carries it out through Read.
    TRY(tx.Exec("INSERT INTO t (name) VALUES ('a')"));
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "attempt to write a readonly database");
  Must(db_->Write({}, [](Tx& tx) -> Status {
    EXPECT_FALSE(tx.ReadOnly());
    return {};
  }));
}

TEST_F(DBTest, ReadsRunBesideAWrite) {
  std::latch writing(1), read(1);
  std::jthread writer([&] {
    Must(db_->Write({}, [&](Tx& tx) -> Status {
      TRY(tx.Exec("INSERT INTO t (name) VALUES ('a')"));
      writing.count_down();
      // Keeps the transaction open after its insert, so that the first count below runs while the
      // row is written but not committed.
      read.wait();
      return {};
    }));
  });
  writing.wait();
  EXPECT_EQ(Count("t"), 0);  // the reader sees the database as of its start
  read.count_down();
  // The join makes sure that the commit has finished before the second count.
  writer.join();
  EXPECT_EQ(Count("t"), 1);
}

TEST_F(DBTest, ManyThreadsShareThePools) {
  // More threads than cores, so that they have to queue for connections. hardware_concurrency may
  // return 0 when it does not know, and the + 2 still leaves two threads.
  const int threads = 3 * int(std::thread::hardware_concurrency()) + 2;
  std::atomic<int> failures{0};
  {
    // The threads are joined when this vector goes out of scope, so the checks after the block see
    // their final results.
    std::vector<std::jthread> all;
    for (int t = 0; t < threads; ++t)
      all.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          Status s = (i % 2)
                         ? db_->Read({}, [&](Tx& tx) -> Status {
                             std::int64_t n;
                             return tx.QueryRow("SELECT count(*) FROM t").Scan(n);
                           })
                         : db_->Write({}, [&](Tx& tx) -> Status {
                             // Thread and round together make the name unique, for example "3-4".
                             // Rounds 0, 2, 4, 6 and 8 write, which gives the five rows per thread
                             // expected below.
                             TRY(tx.Exec("INSERT INTO t (name) VALUES (?)", fmt::format("{}-{}", t, i)));
                             return {};
                           });
          if (!s) ++failures;
        }
      });
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("t"), threads * 5);
}

// The pool without a lock: a connection is never in two hands at once, and
// no more than the pool's size are ever opened; also while idle connections
// are being closed beside the threads that take them.
TEST_F(DBTest, PoolHandsEachConnectionToOneThreadAtATime) {
  for (auto idleLimit : {0ms, 1ms}) {
    SCOPED_TRACE(idleLimit.count());
    // Three connections for sixteen threads: most of the threads have to wait at any moment, which
    // is where a connection could be handed out twice.
    detail::Pool pool((dir_ / "velmo.db").string(), false, 3, idleLimit);
    std::mutex mu;
    std::set<detail::Conn*> seen;
    std::map<detail::Conn*, std::atomic<bool>> inUse;
    std::atomic<int> doubled{0}, failures{0};
    {
      std::vector<std::jthread> all;
      for (int t = 0; t < 16; ++t)
        all.emplace_back([&] {
          for (int i = 0; i < 500; ++i) {
            auto c = pool.Acquire({});
            if (!c) {
              ++failures;
              continue;
            }
            std::atomic<bool>* flag;
            {
              std::lock_guard lock(mu);
              seen.insert(*c);
              // The lock is needed only to find or add the entry. A std::map never moves its
              // elements, so the pointer stays valid while other threads add theirs.
              flag = &inUse[*c];
            }
            // exchange returns the previous value: true means that another thread still holds this
            // connection.
            if (flag->exchange(true)) ++doubled;
            std::this_thread::yield();
            // The flag is cleared before the connection goes back. In the other order, the next
            // thread could take the connection and still find the flag set, which would count as a
            // false double use.
            flag->store(false);
            pool.Release(*c);
          }
        });
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(doubled.load(), 0);
    // With the limit of 1ms a closed connection may be replaced by one at a new address, so more
    // than three addresses can turn up over time. The number open at once stays bounded in both
    // cases.
    if (idleLimit == 0ms) {
      EXPECT_LE(seen.size(), 3u);
    }
    EXPECT_LE(pool.OpenCount(), 3);
  }
}

// A quiet pool closes what it no longer uses: connections idle past the
// limit go, the one used last stays, and a busy moment opens them again.
TEST_F(DBTest, PoolClosesConnectionsIdlePastItsLimit) {
  detail::Pool pool((dir_ / "velmo.db").string(), false, 3, 50ms);
  // Takes all three connections before giving any back. Released one by one, the same connection
  // could serve each turn and the pool would not need to open the others.
  auto holdAll = [&] {
    std::vector<detail::Conn*> held;
    for (int i = 0; i < 3; ++i) {
      auto c = pool.Acquire({});
      EXPECT_TRUE(c);
      if (c) held.push_back(*c);
    }
    for (auto* c : held) pool.Release(c);
  };
  holdAll();
  EXPECT_EQ(pool.OpenCount(), 3);
  // Longer than the 50ms limit, so all three connections are now overdue. The next use keeps one
  // of them and the other two are closed, which takes the count from 3 to 1.
  std::this_thread::sleep_for(60ms);
  auto c = pool.Acquire({});
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Script({}, "SELECT 1"));
  pool.Release(*c);
  EXPECT_EQ(pool.OpenCount(), 1);
  holdAll();
  EXPECT_EQ(pool.OpenCount(), 3);
  // Without a limit nothing is closed.
  detail::Pool keep((dir_ / "velmo.db").string(), false, 2);
  auto a = keep.Acquire({}), b = keep.Acquire({});
  ASSERT_TRUE(a && b);
  keep.Release(*a);
  keep.Release(*b);
  std::this_thread::sleep_for(60ms);
  auto again = keep.Acquire({});
  ASSERT_TRUE(again);
  keep.Release(*again);
  EXPECT_EQ(keep.OpenCount(), 2);
}

// Waiting for a full pool: a waiter whose context ends leaves with its
// error, the others still get the connection when it comes back, and a
// closed pool refuses at once.
TEST_F(DBTest, PoolWaitersLeaveOnCancelAndTheRestAreServed) {
  detail::Pool pool((dir_ / "velmo.db").string(), false, 1);
  auto held = pool.Acquire({});
  ASSERT_TRUE(held);
  auto [ctx, cancel] = WithCancel(Context{});
  std::latch waiting(2);
  // Both start as errors, so a thread that never stored its result cannot pass for one that was
  // served.
  Result<detail::Conn*> cancelled = Fail(Error::New("not run")), served = Fail(Error::New("not run"));
  std::jthread a([&, ctx = ctx] {
    waiting.count_down();
    cancelled = pool.Acquire(ctx);
  });
  std::jthread b([&] {
    waiting.count_down();
    served = pool.Acquire({});
    if (served) pool.Release(*served);
  });
  waiting.wait();
  // The latch only shows that both threads have started; the pause gives them time to get into
  // Acquire and wait there.
  std::this_thread::sleep_for(20ms);
  cancel();
  a.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled()));
  // The only connection comes back after the cancelled waiter has left, so it must go to the one
  // that remains.
  pool.Release(*held);
  b.join();
  EXPECT_TRUE(served) << served.error().Text();
  (void)pool.Close();
  auto after = pool.Acquire({});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "the database is closed");
}

// The log is copied back beside the writer: once it has grown past the
// threshold and the checkpoint has caught up, the next write starts the
// log over (a new salt in its header), long before the writer would
// checkpoint itself.
TEST_F(DBTest, TheLogIsCheckpointedBesideTheWriter) {
  // In SQLite's format the two salts are bytes 16 to 23 of the log's header, and they change when
  // the log starts over. If the file cannot be read, the result is eight zero bytes.
  auto salt = [&] {
    std::ifstream in((dir_ / "velmo.db-wal").string(), std::ios::binary);
    char h[24] = {};
    in.read(h, sizeof h);
    return std::string(h + 16, 8);
  };
  Must(db_->Checkpoint({}));  // an empty log: the migrations' pages are gone
  const std::string blob(8000, 'x');  // two pages and a bit per write
  for (int i = 0; i < 500; ++i)
    Must(db_->Write({}, [&](Tx& tx) -> Status {
      TRY(tx.Exec("INSERT INTO t (name, b) VALUES (?, ?)", fmt::format("n{}", i), Blob(blob.data(), blob.size())));
      return {};
    }));
  const std::string first = salt();
  bool restarted = false;
  // A checkpoint alone does not start the log over; the next writer does. So each round makes a
  // small write after its pause and then looks at the salt, for at most 200 rounds of 50ms, about
  // ten seconds of pauses.
  for (int i = 0; i < 200 && !restarted; ++i) {
    std::this_thread::sleep_for(50ms);
    Must(db_->Write({}, [&](Tx& tx) -> Status {
      TRY(tx.Exec("INSERT INTO t (name) VALUES (?)", fmt::format("small{}", i)));
      return {};
    }));
    restarted = salt() != first;
  }
  EXPECT_TRUE(restarted);
  std::int64_t big = 0;
  Must(db_->Read({}, [&](Tx& tx) { return tx.QueryRow("SELECT count(*) FROM t WHERE b IS NOT NULL").Scan(big); }));
  EXPECT_EQ(big, 500);  // the copy back lost nothing
}

// Opening a connection with the handle's settings reads the whole schema;
// the checkpointer's one connection, kept for all its passes, never does.
TEST_F(DBTest, CheckpointsKeepOneConnectionThatHoldsNoSchema) {
  const std::string path = (dir_ / "velmo.db").string();
  // Asks SQLite how much memory this connection uses for parsed schemas; zero means that it has
  // not loaded any.
  auto schemaBytes = [](detail::Conn& c) {
    int used = 0, high = 0;
    EXPECT_EQ(sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_SCHEMA_USED, &used, &high, 0), SQLITE_OK);
    return used;
  };
  auto write = [&] {
    Must(db_->Write({}, [&](Tx& tx) -> Status {
      TRY(tx.Exec("INSERT INTO t (name) VALUES (?)", db_->NewID()));
      return {};
    }));
  };
  auto usual = detail::Conn::Open(path, true);
  ASSERT_TRUE(usual) << usual.error().Text();
  EXPECT_GT(schemaBytes(**usual), 0);

  auto bare = detail::Conn::OpenForCheckpoints(path);
  ASSERT_TRUE(bare) << bare.error().Text();
  // Puts fresh pages into the log, so that the checkpoint below has something to copy.
  write();
  int logged = -1, copied = -1;
  // A passive checkpoint copies what it can without waiting for readers or the writer. Afterwards
  // the connection must still hold no schema, so the copying itself does not load one.
  ASSERT_EQ(sqlite3_wal_checkpoint_v2((*bare)->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied),
            SQLITE_OK);
  EXPECT_GT(copied, 0);
  EXPECT_EQ(schemaBytes(**bare), 0);

  detail::Checkpointer checkpointer(path);
  for (int pass = 1; pass <= 3; ++pass) {
    write();
    // Reports growth by the threshold itself, to set off a pass. The loop then waits until it is
    // counted, so the three requests cannot fall together into one pass.
    checkpointer.Grown(detail::Checkpointer::kPages);
    while (checkpointer.Done() < pass) std::this_thread::yield();
  }
  EXPECT_EQ(checkpointer.Opened(), 1);
}

// The version tells caches whether anything was committed: by this handle,
// or by any other connection to the file (another process's command).
TEST_F(DBTest, VersionMovesWithEveryCommitFromAnyConnection) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "velmo.db").c_str(), &other), SQLITE_OK);
  // Either is for the checkpoint: it commits no data, and the test accepts a version that moves as
  // well as one that stays.
  enum Moves { Stays, Moves, Either };
  struct Case {
    const char* name;
    std::function<void()> step;
    // The word enum is required: the enumerator Moves hides the type of the same name.
    enum Moves moves;
  };
  int n = 0;
  const Case cases[] = {
      {"a read", [&] { EXPECT_GE(Count("t"), 0); }, Stays},
      {"a write", [&] { Must(db_->Write({}, [&](Tx& tx) -> Status {
                          TRY(tx.Exec("INSERT INTO t (name) VALUES (?)", fmt::format("w{}", n++)));
                          return {};
                        })); }, Moves},
      {"a write that fails", [&] { (void)db_->Write({}, [&](Tx& tx) -> Status {
                                   TRY(tx.Exec("INSERT INTO t (name) VALUES ('x')"));
                                   return Fail(Error::New("no"));
                                 }); }, Stays},
      {"another connection's commit",
       [&] { ASSERT_EQ(sqlite3_exec(other, "INSERT INTO t (name) VALUES ('other')", nullptr, nullptr, nullptr), SQLITE_OK); },
       Moves},
      {"a checkpoint that starts the log over", [&] { Must(db_->Checkpoint({})); }, Either},
      {"a write after the checkpoint", [&] { Must(db_->Write({}, [&](Tx& tx) -> Status {
                                             TRY(tx.Exec("INSERT INTO t (name) VALUES (?)", fmt::format("w{}", n++)));
                                             return {};
                                           })); }, Moves},
  };
  for (const auto& c : cases) {
    DataVersion before = db_->Version();
    // Reading the version twice with nothing in between must give equal values; otherwise the
    // checks for a move would prove nothing.
    EXPECT_TRUE(before == db_->Version()) << c.name;
    c.step();
    if (c.moves == Moves)
      EXPECT_FALSE(before == db_->Version()) << c.name;
    else if (c.moves == Stays && !(before == db_->Version()))
      ADD_FAILURE() << c.name << " moved the version";
  }
  sqlite3_close(other);
  // Two empty versions are not equal, so a cache that has not stored one yet cannot seem up to
  // date by comparing two defaults.
  EXPECT_FALSE(DataVersion() == DataVersion());
}

TEST_F(DBTest, PinnedHandleRefusesWritesAfterAMigration) {
  auto current = DB::OpenCurrent({}, dir_.path());
  ASSERT_TRUE(current) << current.error().Text();
  Must((*current)->Write({}, [](Tx&) -> Status { return {}; }));
  Must(db_->Write({}, [](Tx& tx) -> Status {
    // Raising the schema number through db_ imitates a migration done elsewhere while the second
    // handle is open. That handle must then refuse before it calls the function, though it may
    // still read.
    TRY(tx.Exec("PRAGMA user_version = 69"));
    return {};
  }));
  bool ran = false;
  Status s = (*current)->Write({}, [&](Tx&) -> Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "the database was updated (to version 69) while this ran: run it again");
  EXPECT_FALSE(ran);
  Must((*current)->Read({}, [](Tx&) -> Status { return {}; }));
}

TEST_F(DBTest, ConstraintReadsTheKindAndColumns) {
  // A database of its own, without the server's schema, so the tables can
  // carry the names the messages are read for.
  auto bare = DB::Open(dir_ / "bare.db");
  ASSERT_TRUE(bare);
  DB& d = **bare;
  Must(d.Write({}, [](Tx& tx) -> Status {
    TRY(tx.Exec("CREATE TABLE tags (id INTEGER PRIMARY KEY, name_key TEXT UNIQUE, other TEXT UNIQUE) STRICT"));
    TRY(tx.Exec("CREATE TABLE notes (title TEXT NOT NULL, tag INTEGER REFERENCES tags (id)) STRICT"));
    TRY(tx.Exec("CREATE TABLE owner (v INTEGER CONSTRAINT owner_sound_volume CHECK (v BETWEEN 0 AND 100)) STRICT"));
    TRY(tx.Exec("CREATE TABLE facts (person_id TEXT, label_id TEXT, PRIMARY KEY (person_id, label_id)) STRICT"));
    TRY(tx.Exec("INSERT INTO tags (id, name_key, other) VALUES (1, 'a', 'a')"));
    TRY(tx.Exec("INSERT INTO facts VALUES ('p', 'l')"));
    return {};
  }));
  struct Case {
    const char* sql;
    const char* kind;
    const char* detail;
  };
  const Case cases[] = {
      {"INSERT INTO tags (name_key) VALUES ('a')", "UNIQUE", "tags.name_key"},
      {"INSERT INTO tags (id) VALUES (1)", "UNIQUE", "tags.id"},
      {"INSERT INTO notes (title) VALUES (NULL)", "NOT NULL", "notes.title"},
      {"INSERT INTO notes (title, tag) VALUES ('x', 9)", "FOREIGN KEY", ""},
      {"INSERT INTO owner (v) VALUES (101)", "CHECK", "owner_sound_volume"},
      {"INSERT INTO facts VALUES ('p', 'l')", "UNIQUE", "facts.person_id, facts.label_id"},
  };
  for (const auto& c : cases) {
    // Each case fails in a transaction of its own and is rolled back, so the rows set up above are
    // the same for the next one.
    Status s = d.Write({}, [&](Tx& tx) -> Status {
      TRY(tx.Exec(c.sql));
      return {};
    });
    ASSERT_FALSE(s) << c.sql;
    auto got = Constraint(s.error());
    ASSERT_TRUE(got) << c.sql;
    EXPECT_EQ(got->kind, c.kind) << c.sql;
    EXPECT_EQ(got->detail, c.detail) << c.sql;
  }
  Status s = d.Write({}, [&](Tx& tx) -> Status {
    // Only other repeats a stored value, as 'b' is new for name_key. The error must therefore
    // match tags.other alone, and still do so after being wrapped.
    TRY(tx.Exec("INSERT INTO tags (name_key, other) VALUES ('b', 'a')"));
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsUnique(s.error().Wrap("saving"), "tags.other"));
  EXPECT_FALSE(IsUnique(s.error(), "tags.name_key"));
  // The text alone does not count: without the SQLite error attached, the same message is not a
  // constraint failure.
  EXPECT_FALSE(Constraint(Error::New("UNIQUE constraint failed: tags.name_key")));
  EXPECT_FALSE(Constraint(ErrNoRows()));
}

TEST(Constraint, ReadsDriverMessages) {
  struct Case {
    const char* msg;
    int code;
    std::optional<ConstraintFailure> want;
  };
  // The codes decide first: 2067 and 787 both have 19 in their low byte, as 8 * 256 + 19 and 3 *
  // 256 + 19, while code 1 is refused in spite of its text. A number in brackets at the end is cut
  // off.
  const Case cases[] = {
      {"constraint failed: UNIQUE constraint failed: tags.name_key (2067)", 2067, ConstraintFailure{"UNIQUE", "tags.name_key"}},
      {"FOREIGN KEY constraint failed", 787, ConstraintFailure{"FOREIGN KEY", ""}},
      {"something odd (19)", 19, ConstraintFailure{"UNKNOWN", "something odd"}},
      {"UNIQUE constraint failed: t.x", 1, std::nullopt},  // not a constraint code
  };
  for (const auto& c : cases) {
    auto got = Constraint(Error::WithDetail(c.msg, SQLiteError{c.code, c.msg}));
    // Once both are known to agree, c.want can be read wherever got has a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.msg;
    if (got) {
      EXPECT_EQ(got->kind, c.want->kind) << c.msg;
      EXPECT_EQ(got->detail, c.want->detail) << c.msg;
    }
  }
}

TEST(Millis, RoundTrips) {
  EXPECT_EQ(Time(0), velmo::Time{});
  EXPECT_EQ(FormatISO(Time(0)), "1970-01-01T00:00:00.000Z");
  // The values cover zero, both signs and very large counts. INT64_MAX / 2 would overflow if Time
  // held a finer unit than milliseconds in 64 bits.
  for (std::int64_t x : {std::int64_t(0), std::int64_t(1), std::int64_t(-1), std::int64_t(1'767'225'600'123),
                         std::int64_t(253'402'300'799'999), INT64_MAX / 2})
    EXPECT_EQ(Millis(Time(x)), x);
}

}  // namespace
}  // namespace velmo::db
