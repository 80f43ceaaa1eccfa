/*
 * Drives the job queue against a real database in a temporary directory and checks the rows,
 * errors and log lines it leaves. The JobsTest cases work on the test's own thread: they enqueue
 * through a write transaction, move a fake clock by hand and call RunDue, so due times are exact.
 * The RunningTest cases start worker threads on the machine's clock and meet the handlers through
 * Signal objects. In both, kinds are registered before Prepare, RunDue or Start. Rows is the
 * common way to see results, since the queue's state lives in table jobs, apart from what periodic
 * runs keep in memory.
 */
#include "jobs/jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "base/context.hpp"
#include "clock/clock.hpp"
#include "jobs/args.hpp"
#include "testutil/testutil.hpp"

namespace velmo::jobs {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so pass only well-formed literals.
Time Iso(std::string_view iso) { return *ParseISO(iso); }

// A one-shot signal whose waits give up after a while, so that a fault
// fails the test instead of hanging it.
class Signal {
 public:
  // The flag stays set, so a Set that comes before the Wait is not lost and later waits return at
  // once.
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // Returns false when d passes without a Set. The predicate is checked under the lock, which also
  // covers spurious wake-ups.
  bool Wait(std::chrono::seconds d = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// One row of table jobs as Rows reads it. The optional members hold columns that can be NULL;
// lockedAt stays a raw integer because the tests ask only whether it is present.
struct JobRow {
  std::int64_t id = 0;
  std::string kind, args;
  std::optional<std::string> unique;
  std::string state;
  Time runAt{};
  int attempts = 0;
  std::optional<std::string> lastError;
  std::optional<std::int64_t> lockedAt;
};

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->Migrate(ctx_)) << "migrate";
    // Transactions take their time from this clock, so a job added without At is due at 10:00:00Z,
    // the fake clock's start, and RunDue can run it without any waiting.
    db_->SetClock(clock_);
    runner_.DB = db_.get();
    runner_.Log = log::Logger(logs_, log::Format::Json);
  }

  // Commits when fn succeeds; an error returned by fn rolls the transaction back and comes out as
  // the result.
  Status Write(const std::function<Status(db::Tx&)>& fn) { return db_->Write(ctx_, [&](db::Tx& tx) { return fn(tx); }); }

  // Stores args exactly as given, past the typed encoding. A failed ASSERT here leaves only this
  // helper, so the calling test goes on and fails at its own checks.
  void Add(std::string_view kind, std::initializer_list<Option> opts = {}, std::string_view args = "{}") {
    std::vector<Option> list(opts);
    ASSERT_TRUE(Write([&](db::Tx& tx) { return EnqueueJSON(tx, kind, args, list); }));
  }

  // Ordered by id so that tests can address rows by position. A read error is reported as a test
  // failure, and the rows gathered until then are still returned.
  std::vector<JobRow> Rows() {
    std::vector<JobRow> out;
    Status s = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      auto rows = TRY(tx.Query(
          "SELECT id, kind, args, unique_key, state, run_at, attempts, last_error, locked_at FROM jobs ORDER BY id"));
      while (TRY(rows.Next())) {
        JobRow r;
        // Scan fills by position, so this list must keep the column order of the SELECT.
        TRY(rows.Scan(r.id, r.kind, r.args, r.unique, r.state, r.runAt, r.attempts, r.lastError, r.lockedAt));
        out.push_back(std::move(r));
      }
      return {};
    });
    EXPECT_TRUE(s) << s.error().Text();
    return out;
  }

  // On an empty table it returns a default JobRow, so the caller's checks fail instead of indexing
  // past the end.
  JobRow Only() {
    auto rows = Rows();
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? JobRow{} : rows[0];
  }

  // Expects every step to succeed; a test that wants the error calls runner_.RunDue itself.
  int RunDue() {
    auto [n, s] = runner_.RunDue(ctx_);
    EXPECT_TRUE(s) << s.error().Text();
    return n;
  }

  // Goes straight to SQL to set up states that the queue's own calls would not produce on demand.
  void Exec(std::string_view sql) {
    Status s = Write([&](db::Tx& tx) -> Status {
      TRY(tx.Exec(sql));
      return {};
    });
    ASSERT_TRUE(s) << s.error().Text();
  }

  std::vector<std::string> LogLines() { return logs_->Lines(); }

  testutil::TempDir dir_;
  Context ctx_;
  std::shared_ptr<clock::Fake> clock_ = std::make_shared<clock::Fake>(Iso("2026-03-02T10:00:00Z"));
  std::shared_ptr<log::MemoryOutput> logs_ = std::make_shared<log::MemoryOutput>();
  std::unique_ptr<db::DB> db_;
  // Declared last so that it is destroyed first: its destructor joins the workers, which use the
  // database above through a raw pointer.
  Runner runner_;
};

// Captures the text by value because the runner keeps the handler after this call has returned.
Handler FailWith(std::string text) {
  return [text](const Context&, std::string_view) -> Status { return Fail(text); };
}

// The first job waits for 11:00 in every case. Only an earlier second time together with Sooner
// moves it, here to 10:30, and even then the arguments stay those of the first enqueue.
TEST_F(JobsTest, UniqueKeyFoldsWaitingJobs) {
  struct Case {
    const char* name;
    Time second;
    bool sooner;
    Time want;
  };
  const Time first = Iso("2026-03-02T11:00:00Z");
  const Case cases[] = {
      {"later, without sooner", Iso("2026-03-02T12:00:00Z"), false, first},
      {"earlier, without sooner", Iso("2026-03-02T10:30:00Z"), false, first},
      {"earlier, with sooner", Iso("2026-03-02T10:30:00Z"), true, Iso("2026-03-02T10:30:00Z")},
      {"later, with sooner", Iso("2026-03-02T12:00:00Z"), true, first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one key, so a row left waiting by the previous case would swallow this
    // case's first enqueue.
    Exec("DELETE FROM jobs");
    Add("k", {jobs::At(first), Unique("k:1")}, R"({"n":1})");
    if (c.sooner)
      Add("k", {jobs::At(c.second), Unique("k:1"), Sooner()}, R"({"n":2})");
    else
      Add("k", {jobs::At(c.second), Unique("k:1")}, R"({"n":2})");
    JobRow row = Only();
    EXPECT_EQ(row.runAt, c.want);
    EXPECT_EQ(row.args, R"({"n":1})");
  }
  // An empty key is no key: both jobs stay.
  Exec("DELETE FROM jobs");
  Add("k", {Unique("")});
  Add("k", {Unique("")});
  EXPECT_EQ(Rows().size(), 2u);
}

TEST_F(JobsTest, LaterOptionWins) {
  Add("k", {jobs::At(Iso("2026-03-02T11:00:00Z")), Unique("a"), jobs::At(Iso("2026-03-02T12:00:00Z")), Unique("b")});
  JobRow row = Only();
  EXPECT_EQ(row.runAt, Iso("2026-03-02T12:00:00Z"));
  EXPECT_EQ(row.unique, "b");
}

// The enqueue itself succeeds and the error comes after it, so the missing row can only be due to
// the rollback.
TEST_F(JobsTest, RolledBackEnqueueLeavesNoRow) {
  Status s = Write([&](db::Tx& tx) -> Status {
    TRY(Enqueue(tx, "k"));
    return Fail("changed my mind");
  });
  EXPECT_FALSE(s);
  EXPECT_TRUE(Rows().empty());
}

// A change made while a job runs enqueues a follow-up under the same key;
// the follow-up replaces the running job whenever that would wait again.
TEST_F(JobsTest, FollowUpUnderKeyOfRunningJob) {
  struct Case {
    const char* name;
    Status result;  // what the handler returns after enqueueing the follow-up
    size_t rowsAfter;
  };
  const Case cases[] = {
      {"retried", Fail("boom"), 1},
      {"succeeded", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM jobs");
    // Registering again on each pass replaces the handler, which matters because it captures this
    // pass's case by reference.
    runner_.Register("k", [&](const Context&, std::string_view args) -> Status {
      if (args == R"({"follow":true})") return {};
      // Due at 10:05 while the clock stands at 10:00, so the follow-up is still waiting when
      // RunDue returns and the count below is 1.
      EXPECT_TRUE(Write([&](db::Tx& tx) { return EnqueueJSON(tx, "k", R"({"follow":true})", std::array{Unique("k:1"), jobs::At(Iso("2026-03-02T10:05:00Z"))}); }));
      auto rows = Rows();
      // Both rows exist at once under one key: the key folds an enqueue only into a waiting job,
      // and the first one is running.
      EXPECT_EQ(rows.size(), 2u);
      return c.result;
    });
    Add("k", {Unique("k:1")});
    EXPECT_EQ(RunDue(), 1);
    // Whether the run failed or succeeded, the original row is gone. The follow-up inherits
    // neither its attempt count nor its error, as the checks on attempts and lastError show.
    JobRow row = Only();
    EXPECT_EQ(row.args, R"({"follow":true})");
    EXPECT_EQ(row.state, "ready");
    EXPECT_EQ(row.runAt, Iso("2026-03-02T10:05:00Z"));
    EXPECT_EQ(row.attempts, 0);
    EXPECT_FALSE(row.lastError);
  }
}

TEST_F(JobsTest, FailingJobRunsFiveTimesWithGrowingWaits) {
  runner_.Register("k", FailWith("still broken"));
  Add("k");
  // Covers the four failures that leave the job waiting; the fifth reaches kMaxAttempts and is
  // checked after the loop.
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(RunDue(), 1);
    JobRow row = Only();
    EXPECT_EQ(row.state, "ready");
    EXPECT_EQ(row.attempts, n);
    EXPECT_EQ(row.lastError, "still broken");
    EXPECT_FALSE(row.lockedAt);
    // The wait grows with the square of the attempt: 10, 40, 90 and 160 seconds after failures 1
    // to 4.
    EXPECT_EQ(row.runAt - clock_->Now(), std::chrono::seconds(10 * n * n));
    // One millisecond early nothing may run; at exactly run_at the job is due.
    clock_->Set(row.runAt - 1ms);
    EXPECT_EQ(RunDue(), 0);
    clock_->Set(row.runAt);
  }
  ASSERT_EQ(RunDue(), 1);
  JobRow row = Only();
  EXPECT_EQ(row.state, "failed");
  EXPECT_EQ(row.attempts, 5);
  EXPECT_EQ(row.lastError, "still broken");
  EXPECT_FALSE(row.lockedAt);
  // A failed row is out of the queue for good, so no amount of time makes it due again.
  clock_->Advance(24h);
  EXPECT_EQ(RunDue(), 0);
  // A failed job no longer holds its key.
  Add("k", {Unique("k")});
  EXPECT_EQ(Rows().size(), 2u);
}

// A missing handler skips the retries: the row fails on attempt 1 of 5. The step still counts as a
// run because its outcome was recorded.
TEST_F(JobsTest, UnknownKindFailsAtFirstRun) {
  Add("gone_kind");
  EXPECT_EQ(RunDue(), 1);
  JobRow row = Only();
  EXPECT_EQ(row.state, "failed");
  EXPECT_EQ(row.attempts, 1);
  EXPECT_EQ(row.lastError, "no handler for job kind \"gone_kind\"");
}

TEST(NextSlot, KeepsToTheUtcClock) {
  struct Case {
    const char* t;
    std::chrono::milliseconds period;
    const char* want;
  };
  // Each result is the start of the current slot plus one period: 10:07:31 goes down to 10:00 and
  // gives 10:10. A time exactly on a boundary gets the following slot, so 10:10 gives 10:20. The
  // last case, before 1970, needs true rounding down; rounding a negative Unix time towards zero
  // would give 00:01:00.
  const Case cases[] = {
      {"2026-03-04T10:07:31Z", 10min, "2026-03-04T10:10:00Z"},
      {"2026-03-04T10:10:00Z", 10min, "2026-03-04T10:20:00Z"},
      {"2026-03-04T10:07:31Z", 1h, "2026-03-04T11:00:00Z"},
      {"2026-03-04T10:07:31Z", 24h, "2026-03-05T00:00:00Z"},
      {"2026-03-04T10:07:31Z", 7 * 24h, "2026-03-09T00:00:00Z"},  // a Wednesday: the next Monday
      {"2026-03-09T00:00:00Z", 7 * 24h, "2026-03-16T00:00:00Z"},
      {"1969-12-31T23:59:59.999Z", 1min, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatISO(nextSlot(Iso(c.t), c.period)), FormatISO(Iso(c.want))) << c.t;
}

// Follows one periodic job through both ways of keeping its slot: in its row after a run that
// changed the database, and in memory after a run that did not.
TEST_F(JobsTest, PeriodicJobKeepsItsSlot) {
  std::atomic<int> runs = 0;
  bool writes = true;
  Exec("CREATE TABLE marks (n INTEGER)");
  runner_.Register("tick", [&](const Context&, std::string_view) -> Status {
    ++runs;
    if (!writes) return {};
    // The insert makes this run count as one that changed the database, so its outcome is written
    // to the row.
    return Write([](db::Tx& tx) -> Status {
      TRY(tx.Exec("INSERT INTO marks (n) VALUES (1)"));
      return {};
    });
  });
  runner_.Every("tick", 10min);
  clock_->Set(Iso("2026-03-02T10:07:31Z"));
  // Seeding makes the job due at once, at 10:07:31, rather than at the next slot boundary.
  ASSERT_TRUE(runner_.Prepare(ctx_));
  JobRow seeded = Only();
  EXPECT_EQ(seeded.unique, "every:tick");
  EXPECT_EQ(seeded.runAt, Iso("2026-03-02T10:07:31Z"));

  // An extra run under another key is a one-off: deleted, slot untouched.
  // The periodic run changed the database: its row takes the next slot.
  Add("tick", {Unique("tick:now"), jobs::At(Iso("2026-03-02T10:07:00Z"))});
  EXPECT_EQ(RunDue(), 2);
  JobRow row = Only();
  EXPECT_EQ(row.unique, "every:tick");
  EXPECT_EQ(row.runAt, Iso("2026-03-02T10:10:00Z"));
  EXPECT_EQ(row.attempts, 0);
  EXPECT_EQ(runs, 2);

  // Runs that find nothing to do keep to the slots as well, in memory.
  writes = false;
  // The clock moves through two slots. A run happens at 10:10 and at 10:20 and not between them,
  // although the row is no longer updated, so the next slot must come from the runner's memory.
  struct Step {
    const char* at;
    int ran;
  } steps[] = {{"2026-03-02T10:09:59Z", 0}, {"2026-03-02T10:10:00Z", 1}, {"2026-03-02T10:15:00Z", 0},
               {"2026-03-02T10:20:00Z", 1}, {"2026-03-02T10:20:01Z", 0}};
  for (const auto& st : steps) {
    clock_->Set(Iso(st.at));
    EXPECT_EQ(RunDue(), st.ran) << st.at;
  }
  // Two runs before the steps and one for each of the two slots.
  EXPECT_EQ(runs, 4);

  // Starting again adds no second periodic job.
  ASSERT_TRUE(runner_.Prepare(ctx_));
  EXPECT_EQ(Rows().size(), 1u);
}

// A periodic run that finds nothing to do leaves the database untouched:
// no claim, no outcome, not even the stored clock.
TEST_F(JobsTest, IdlePeriodicRunsWriteNothing) {
  std::atomic<int> runs = 0;
  runner_.Register("tick", [&](const Context&, std::string_view) -> Status {
    ++runs;
    return {};
  });
  runner_.Every("tick", 1min);
  ASSERT_TRUE(runner_.Prepare(ctx_));
  const JobRow seeded = Only();
  // Taken after Prepare, because seeding the job is itself a write.
  const db::DataVersion before = db_->Version();
  for (int minute = 0; minute < 5; ++minute) {
    EXPECT_EQ(RunDue(), 1);
    // The period is one minute, so every pass lands on a new slot: runs at 10:00, 10:01, 10:02,
    // 10:03 and 10:04.
    clock_->Set(clock_->Now() + 1min);
  }
  EXPECT_EQ(runs, 5);
  EXPECT_TRUE(before == db_->Version());
  const JobRow row = Only();
  // Five slots have passed, yet the row still names the first one.
  EXPECT_EQ(row.runAt, seeded.runAt);
  EXPECT_EQ(row.state, "ready");
}

// A periodic run whose outcome can't be written waits for its next slot
// rather than running again at once, over and over while the database
// refuses.
TEST_F(JobsTest, PeriodicRunWhoseOutcomeIsNotWrittenWaitsForItsSlot) {
  std::atomic<int> runs = 0;
  runner_.Register("tick", [&](const Context&, std::string_view) -> Status {
    ++runs;
    return Fail("down");
  });
  runner_.Every("tick", 1h);
  clock_->Set(Iso("2026-03-02T10:07:31Z"));
  ASSERT_TRUE(runner_.Prepare(ctx_));
  // Refuses updates of jobs only. The run itself still takes place, since a periodic job is
  // claimed in memory, and the failure shows when its outcome is recorded.
  Exec("CREATE TRIGGER jobs_refused BEFORE UPDATE ON jobs BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(runner_.RunDue(ctx_).second);
  // The clock has not moved from 10:07:31 and the next slot is 11:00, so repeated calls find
  // nothing due.
  for (int n = 0; n < 3; ++n) EXPECT_EQ(RunDue(), 0);
  EXPECT_EQ(runs, 1);
  Exec("DROP TRIGGER jobs_refused");
  clock_->Set(Iso("2026-03-02T11:00:00Z"));
  EXPECT_EQ(RunDue(), 1);
  EXPECT_EQ(runs, 2);
  // With the trigger gone the second failure reaches the row.
  EXPECT_EQ(Only().lastError, "down");
}

TEST_F(JobsTest, PeriodicJobThatKeepsFailingWaitsForItsSlot) {
  runner_.Register("tick", FailWith("down"));
  runner_.Every("tick", 1h);
  clock_->Set(Iso("2026-03-02T10:07:31Z"));
  ASSERT_TRUE(runner_.Prepare(ctx_));
  for (int n = 1; n <= 5; ++n) {
    ASSERT_EQ(RunDue(), 1);
    // Jumps to each retry in turn; after the fifth failure this is the next slot instead of a
    // retry.
    clock_->Set(Only().runAt);
  }
  JobRow row = Only();
  EXPECT_EQ(row.state, "ready");
  // The fifth failure ends the series: a periodic job goes back to ready with a fresh count
  // instead of to failed, but keeps the last error.
  EXPECT_EQ(row.attempts, 0);
  EXPECT_EQ(row.lastError, "down");
  // The fifth failure came at 10:07:31 + 10+40+90+160 s = 10:12:31.
  EXPECT_EQ(row.runAt, Iso("2026-03-02T11:00:00Z"));
  auto lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("job failed; trying again next slot"), std::string::npos) << lines.back();
}

TEST_F(JobsTest, StartRepairsJobsLeftRunning) {
  runner_.Every("tick", 10min);
  // Writes the rows directly, since running rows with no worker behind them are what a stopped
  // process leaves.
  Exec(R"(INSERT INTO jobs (id, kind, unique_key, state, run_at, attempts, last_error, locked_at, created_at) VALUES
    (1, 'a', NULL, 'running', 1000, 2, 'earlier', 5000, 1000),
    (2, 'a', NULL, 'running', 1000, 5, NULL, 5000, 1000),
    (3, 'a', 'a:1', 'running', 1000, 1, NULL, 5000, 1000),
    (4, 'a', 'a:1', 'ready', 9000, 0, NULL, NULL, 9000),
    (5, 'b', 'b:1', 'running', 1000, 1, NULL, 5000, 1000),
    (6, 'b', 'b:1', 'running', 2000, 1, NULL, 6000, 2000))");
  ASSERT_TRUE(runner_.Prepare(ctx_));
  auto rows = Rows();
  // Six rows, less 3 and 5 which gave way under their keys, plus the seeded periodic job.
  ASSERT_EQ(rows.size(), 5u);
  // Fewer than 5 attempts: due again at once, count and error kept.
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[0].state, "ready");
  EXPECT_EQ(rows[0].attempts, 2);
  EXPECT_EQ(UnixMillis(rows[0].runAt), 1000);
  EXPECT_EQ(rows[0].lastError, "earlier");
  EXPECT_FALSE(rows[0].lockedAt);
  // Every attempt used.
  EXPECT_EQ(rows[1].id, 2);
  EXPECT_EQ(rows[1].state, "failed");
  EXPECT_EQ(rows[1].lastError, "the process stopped while it ran, every attempt");
  EXPECT_FALSE(rows[1].lockedAt);
  // Row 3 gave way to the waiting row 4; of two running rows under one key
  // the later one stays.
  EXPECT_EQ(rows[2].id, 4);
  EXPECT_EQ(rows[3].id, 6);
  EXPECT_EQ(rows[3].state, "ready");
  EXPECT_EQ(rows[4].unique, "every:tick");
}

// Jobs go by run_at, and those with the same time by order of insertion: both 09:00 jobs follow
// the 08:00 one. The 11:00 job is not due at 10:00 and stays.
TEST_F(JobsTest, ClaimOrder) {
  std::vector<std::string> order;
  auto note = [&](const Context&, std::string_view args) -> Status {
    order.emplace_back(args);
    return {};
  };
  runner_.Register("k", note);
  Add("k", {jobs::At(Iso("2026-03-02T09:00:00Z"))}, R"("second")");
  Add("k", {jobs::At(Iso("2026-03-02T08:00:00Z"))}, R"("first")");
  Add("k", {jobs::At(Iso("2026-03-02T09:00:00Z"))}, R"("third")");
  Add("k", {jobs::At(Iso("2026-03-02T11:00:00Z"))}, R"("later")");
  EXPECT_EQ(RunDue(), 3);
  EXPECT_EQ(order, (std::vector<std::string>{R"("first")", R"("second")", R"("third")"}));
}

TEST_F(JobsTest, QueuedAndCancelWaiting) {
  Add("k", {Unique("title:n1:1"), jobs::At(Iso("2026-03-02T12:00:00Z"))});
  Add("k", {Unique("title:n1:2"), jobs::At(Iso("2026-03-02T11:00:00Z"))});
  Status s = Write([&](db::Tx& tx) -> Status {
    // Both keys begin with this prefix; with neither running, the one due first is reported, 11:00
    // before 12:00.
    auto q = TRY(Queued(tx, "title:n1:"));
    EXPECT_TRUE(q);
    EXPECT_FALSE(q->running);
    EXPECT_EQ(q->runAt, Iso("2026-03-02T11:00:00Z"));
    EXPECT_FALSE(TRY(Queued(tx, "title:n2:")));
    // This job is due later than the other, so reporting it now shows that running outranks the
    // due time.
    TRY(tx.Exec("UPDATE jobs SET state = 'running' WHERE unique_key = 'title:n1:1'"));
    q = TRY(Queued(tx, "title:n1:"));
    EXPECT_TRUE(q && q->running);

    // Both jobs were enqueued at 10:00:00 on the fake clock. A limit one second earlier spares the
    // job, while the equal limit on the next line deletes it, as the bound is inclusive.
    EXPECT_FALSE(TRY(CancelWaiting(tx, "title:n1:2", Iso("2026-03-02T09:59:59Z"))));
    EXPECT_TRUE(TRY(CancelWaiting(tx, "title:n1:2", Iso("2026-03-02T10:00:00Z"))));
    EXPECT_FALSE(TRY(CancelWaiting(tx, "title:n1:1", Iso("2026-03-02T10:00:00Z"))));  // running
    return {};
  });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Rows().size(), 1u);
}

// An exception is handled like a returned error: the job waits for a retry with one attempt
// counted. The hook gets the bare message, while the stored error carries the prefix "panic: ".
TEST_F(JobsTest, CrashInHandlerIsReportedAndRetried) {
  std::string crash, stack;
  runner_.OnPanic = [&](const Context&, const std::string& c, const std::string& s) {
    crash = c;
    stack = s;
  };
  runner_.Register("k", [](const Context&, std::string_view) -> Status { throw std::runtime_error("index out of range"); });
  Add("k");
  EXPECT_EQ(RunDue(), 1);
  JobRow row = Only();
  EXPECT_EQ(row.state, "ready");
  EXPECT_EQ(row.attempts, 1);
  EXPECT_EQ(row.lastError, "panic: index out of range");
  EXPECT_EQ(crash, "index out of range");
  EXPECT_FALSE(stack.empty());
}

TEST(ErrorText, CutsLongMessages) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The limit counts bytes. With 1999 letters only the first of the euro sign's three bytes fits,
  // and that fragment is dropped, leaving 1999; with 1997 the sign ends exactly at 2000. In the
  // last case the cut keeps the bad byte and 1999 letters, then clearing removes the bad byte.
  // Short input skips both steps.
  const Case cases[] = {
      {"short, kept", "broken", "broken"},
      {"short invalid UTF-8, kept as it is", "bad \xFF byte", "bad \xFF byte"},
      {"exactly 2000", std::string(2000, 'a'), std::string(2000, 'a')},
      {"2500 bytes", std::string(2500, 'a'), std::string(2000, 'a')},
      {"cut splits a character", std::string(1999, 'a') + euro + "tail", std::string(1999, 'a')},
      {"cut after a character", std::string(1997, 'a') + euro + "tail", std::string(1997, 'a') + euro},
      {"invalid bytes dropped when cut", "\xFF" + std::string(2100, 'a'), std::string(1999, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(c.in), c.want) << c.name;
}

// Shows that the cut is applied when a failure is recorded, not just by errorText on its own.
TEST_F(JobsTest, LongErrorIsStoredCut) {
  runner_.Register("k", FailWith(std::string(2500, 'x')));
  Add("k");
  EXPECT_EQ(RunDue(), 1);
  EXPECT_EQ(Only().lastError, std::string(2000, 'x'));
}

struct PersonArgs {
  std::string person_id;
  std::string tag_id;
  std::int64_t after = 0;
  bool timed_out = false;
  // Members named here are left out of the JSON when they hold their zero value; person_id is not
  // listed, so it is written even when empty.
  static constexpr std::string_view omit_empty[] = {"tag_id", "after", "timed_out"};
};
// Boost.Describe exposes only the members listed here, so a new member must be added to this list
// as well to be seen through it.
BOOST_DESCRIBE_STRUCT(PersonArgs, (), (person_id, tag_id, after, timed_out))

TEST(Args, EncodeLeavesOutMarkedZeroMembers) {
  EXPECT_EQ(EncodeArgs(PersonArgs{}), R"({"person_id":""})");
  // The characters <, > and & are written as they are, without escapes.
  EXPECT_EQ(EncodeArgs(PersonArgs{"p<1>&", "t", 7, true}),
            R"({"person_id":"p<1>&","tag_id":"t","after":7,"timed_out":true})");
  EXPECT_EQ(EncodeArgs(NoArgs{}), "{}");
}

TEST(Args, HandleDecodesTypedRecord) {
  struct Case {
    const char* args;
    const char* err;  // empty: decodes
    const char* person;
  };
  // Unknown members are ignored, and names match by exact case, so PERSON_ID decodes but leaves
  // person_id empty. The text null counts as an empty object; an array, a wrong member type or
  // broken JSON is an error that names the kind.
  const Case cases[] = {
      {R"({"person_id":"p1","unknown":[1,2]})", "", "p1"},
      {R"({"PERSON_ID":"p1"})", "", ""},
      {"null", "", ""},
      {"{}", "", ""},
      {"[]", "decoding refresh_person args: expected a JSON object", ""},
      {R"({"person_id":5})", "decoding refresh_person args: member \"person_id\": ", ""},
      {"{", "decoding refresh_person args: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string got;
    Handler h = Handle<PersonArgs>("refresh_person", [&](const Context&, const PersonArgs& a) -> Status {
      got = a.person_id;
      return {};
    });
    Status s = h(Context(), c.args);
    if (std::string_view(c.err).empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(got, c.person);
    } else {
      ASSERT_FALSE(s);
      // Compares only the beginning, so the detail that follows the prefix can vary.
      EXPECT_TRUE(s.error().Text().starts_with(c.err)) << s.error().Text();
    }
  }
  // A kind without arguments ignores what the object holds but still refuses anything that is not
  // an object.
  Handler none = Handle<NoArgs>("tick", [](const Context&, const NoArgs&) -> Status { return {}; });
  EXPECT_TRUE(none(Context(), R"({"anything":1})"));
  EXPECT_FALSE(none(Context(), "3"));
}

TEST_F(JobsTest, TypedEnqueueRoundTrips) {
  PersonArgs got;
  runner_.Register("refresh_person", Handle<PersonArgs>("refresh_person", [&](const Context&, const PersonArgs& a) -> Status {
    got = a;
    return {};
  }));
  ASSERT_TRUE(Write([&](db::Tx& tx) {
    return Enqueue(tx, "refresh_person", PersonArgs{.person_id = "p9", .after = 3}, Unique("refresh_person:p9"));
  }));
  // The unset tag_id and timed_out are missing from the text and come back as their defaults on
  // decoding.
  EXPECT_EQ(Only().args, R"({"person_id":"p9","after":3})");
  EXPECT_EQ(RunDue(), 1);
  EXPECT_EQ(got.person_id, "p9");
  EXPECT_EQ(got.after, 3);
  EXPECT_TRUE(Rows().empty());
}

// Tests with running workers use the machine's clock and a long poll, so a
// job runs only because a commit woke the workers.
class RunningTest : public JobsTest {
 protected:
  void SetUp() override {
    // Must run first: it creates the database and installs the fake clock that the next line
    // replaces.
    JobsTest::SetUp();
    db_->SetClock(std::make_shared<clock::System>());
    runner_.Workers = 2;
    // Far longer than the ten seconds a Signal waits, so a missing wake-up fails the test instead
    // of being hidden by polling.
    runner_.Poll = 1h;
  }
};

TEST_F(RunningTest, CommitWakesWorkers) {
  Signal ran;
  runner_.Register("k", [&](const Context&, std::string_view) -> Status {
    ran.Set();
    return {};
  });
  auto [ctx, cancel] = WithCancel(ctx_);
  auto done = runner_.Start(ctx);
  ASSERT_TRUE(done);
  Add("k");
  EXPECT_TRUE(ran.Wait());
  cancel();
  // The signal is set inside the handler, before the outcome is recorded. Waiting for the workers
  // makes sure the row's deletion is done before Rows looks, and that no handler still uses the
  // locals it captured.
  done->Wait();
  EXPECT_TRUE(Rows().empty());
}

TEST_F(RunningTest, SerialKindRunsOneAtATime) {
  // Atomic because handlers run on the two worker threads while the test thread reads the result.
  std::atomic<int> active = 0, most = 0;
  Signal otherRan, serialStarted, release;
  runner_.Serial("s");
  runner_.Register("s", [&](const Context&, std::string_view) -> Status {
    int now = ++active;
    most = std::max(most.load(), now);
    serialStarted.Set();
    // Holds the first job inside its handler while the second is due. Once released, the signal
    // stays set, so the second passes straight through.
    release.Wait();
    --active;
    return {};
  });
  runner_.Register("o", [&](const Context&, std::string_view) -> Status {
    otherRan.Set();
    return {};
  });
  Add("s", {}, R"({"n":1})");
  Add("s", {}, R"({"n":2})");
  auto [ctx, cancel] = WithCancel(ctx_);
  auto done = runner_.Start(ctx);
  ASSERT_TRUE(done);
  EXPECT_TRUE(serialStarted.Wait());
  Add("o");  // the free worker skips the second "s" and takes this one
  EXPECT_TRUE(otherRan.Wait());
  release.Set();
  // The serial release wakes a worker for the second "s".
  for (int i = 0; i < 5000 && !Rows().empty(); ++i) std::this_thread::sleep_for(1ms);
  cancel();
  done->Wait();
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(most, 1);
}

TEST_F(RunningTest, ShutdownPutsBackInterruptibleJob) {
  Signal started;
  runner_.Serial("x");
  runner_.Interruptible("x");
  runner_.Register("x", [&](const Context& ctx, std::string_view) -> Status {
    started.Set();
    // Returns only because the kind is Interruptible; for other kinds the handler's context does
    // not end at shutdown, and this would block.
    ctx.WaitDone();
    return Fail(*ctx.Err());
  });
  Add("x", {Unique("x:1")});
  const Time runAt = Only().runAt;
  auto [ctx, cancel] = WithCancel(ctx_);
  auto done = runner_.Start(ctx);
  ASSERT_TRUE(done);
  EXPECT_TRUE(started.Wait());
  cancel();
  done->Wait();
  JobRow row = Only();
  EXPECT_EQ(row.state, "ready");
  // The claim had counted this attempt; putting the job back takes it off again, so a shutdown
  // uses up none of the five.
  EXPECT_EQ(row.attempts, 0);
  EXPECT_EQ(row.runAt, runAt);
  EXPECT_FALSE(row.lockedAt);
  bool logged = false;
  for (const auto& l : LogLines()) logged |= l.find("job interrupted by shutdown; will run again") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(RunningTest, ShutdownWaitsForOtherJobs) {
  Signal started, finish;
  // Starts as true so that the final check passes only if the handler really ran to the end and
  // saw a live context.
  bool sawCancel = true;
  runner_.Register("y", [&](const Context& ctx, std::string_view) -> Status {
    started.Set();
    finish.Wait();
    sawCancel = ctx.Done();
    return {};
  });
  Add("y");
  auto [ctx, cancel] = WithCancel(ctx_);
  auto done = runner_.Start(ctx);
  ASSERT_TRUE(done);
  EXPECT_TRUE(started.Wait());
  cancel();
  // The worker is still inside the handler, so the runner may not report itself stopped although
  // its context has ended.
  EXPECT_FALSE(done->WaitFor(50ms));
  finish.Set();
  done->Wait();
  EXPECT_FALSE(sawCancel);
  EXPECT_TRUE(Rows().empty());  // its success was recorded during shutdown
}

TEST_F(RunningTest, DestroyingARunnerStopsItsWorkers) {
  auto runner = std::make_unique<Runner>();
  runner->DB = db_.get();
  runner->Poll = 1h;
  ASSERT_TRUE(runner->Start(ctx_));  // a context that never ends
  // The destructor alone has to end and join the workers here, as the context given to Start does
  // not.
  runner.reset();
  Add("k");  // no started runner left to wake
}

}  // namespace
}  // namespace velmo::jobs
