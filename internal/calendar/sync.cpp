// Keeping feeds fresh: the dispatcher that queues due feeds, the sync of
// one feed (fetched and read outside any transaction, the outcome recorded
// in a short write), back-off after failures, and syncing every feed.
#include <semaphore>
#include <thread>

#include "calendar/internal.hpp"
#include "jobs/args.hpp"
#include "secret/secret.hpp"

namespace velmo::calendar {
namespace {

using namespace std::chrono;

// The least time between two attempts on one feed, whoever asks for the sync.
constexpr milliseconds kSpacing = seconds(60);
constexpr int kSyncAllTasks = 4;

struct SyncArgs {
  std::string feed_id;
};
// The field name is the key in the stored job's JSON, so renaming it would break jobs already
// queued.
BOOST_DESCRIBE_STRUCT(SyncArgs, (), (feed_id))

}  // namespace

// Doubles the interval n - 1 times, up to six hours or the interval itself if that is longer. For
// 15 minutes, the fifth failure waits 4 hours and the sixth 6 instead of 8. The loop stops at the
// cap, so a huge n can't overflow.
milliseconds backOff(milliseconds every, int n) {
  const milliseconds cap = std::max(every, milliseconds(hours(6)));
  milliseconds wait = every;
  for (int doubled = 0; doubled < n - 1 && wait < cap; ++doubled) wait *= 2;
  return std::min(wait, cap);
}

// Leaves the database alone. The outcome has a failure, a parsed feed, or neither, which means the
// stored events still hold.
readOutcome read(const Store& s, const Context& ctx, const feed& f, Time now) {
  readOutcome out;
  std::optional<std::string> address;
  if (s.Sealer) address = s.Sealer->Open(f.sealed, kAddressLabel);
  if (!address) {
    out.failure = FetchError{"address_unreadable", 0};
    return out;
  }
  // After a parser upgrade the validators are withheld, because a 304 would bring no body to read
  // again; the digest shortcut below is skipped for the same reason.
  const bool fresh = f.parsedWith < kParserVersion;
  FetchResult got = s.Fetch ? s.Fetch->Fetch(ctx, *address, fresh ? "" : f.etag.value_or(""),
                                             fresh ? "" : f.lastModified.value_or(""))
                            : std::unexpected(FetchError{"unreachable", 0});
  if (!got) {
    out.failure = got.error();
    return out;
  }
  out.fetched = std::move(*got);
  if (out.fetched.NotModified) return out;
  if (!fresh && digestOf(out.fetched.Body) == f.digest) return out;
  auto parsed = parse(out.fetched.Body, now);
  if (!parsed) {
    out.failure = parsed.error();
    return out;
  }
  out.parsed = std::move(*parsed);
  return out;
}

// A null p means the events are unchanged and only the feed's row is updated. Otherwise both
// change in the caller's transaction, so neither is saved without the other.
Status recordSuccess(const Store& s, const db::Tx& tx, const feed& f, const Fetched& got, const parsedFeed* p) {
  const auto now = UnixMillis(tx.Now());
  std::optional<std::string> etag = orNull(got.ETag), lastModified = orNull(got.LastModified);
  // A 304 may leave out validators that still apply, but a full answer without them clears the
  // stored ones.
  if (got.NotModified) {
    if (!etag) etag = f.etag;
    if (!lastModified) lastModified = f.lastModified;
  }
  const db::Bytes digest = p ? digestOf(got.Body) : f.digest;
  // The stored version never goes down, even if a newer parser wrote it.
  const int parsedWith = p ? std::max(f.parsedWith, kParserVersion) : f.parsedWith;
  const auto every = interval(f.every).value_or(minutes(30)).count();
  TRY(tx.Exec("UPDATE calendar_feeds SET etag = ?, last_modified = ?, content_digest = ?, parsed_with = ?, "
              "last_synced_at = ?, last_attempt_at = ?, failures = 0, last_error = NULL, last_error_status = NULL, "
              "next_sync_at = ?, updated_at = ? WHERE id = ?",
              etag, lastModified, digest.empty() ? std::optional<db::Bytes>() : std::optional<db::Bytes>(digest),
              parsedWith, now, now, now + every, now, f.id));
  if (p) TRY(s.replaceEvents(tx, f.id, p->Events));
  return {};
}

// Leaves the events, validators and last_synced_at as they were, so the last good state stays
// readable while the feed backs off.
Status recordFailure(const db::Tx& tx, const feed& f, const FetchError& e) {
  const auto now = UnixMillis(tx.Now());
  const int n = f.failures + 1;
  const auto wait = backOff(interval(f.every).value_or(minutes(30)), n);
  // A status the column can't hold (outside 100 to 599) is left out, so the
  // refusal is still recorded under its own code.
  std::optional<std::int64_t> status;
  if (e.Status >= 100 && e.Status <= 599) status = e.Status;
  TRY(tx.Exec("UPDATE calendar_feeds SET last_attempt_at = ?, failures = ?, last_error = ?, last_error_status = ?, "
              "next_sync_at = ?, updated_at = ? WHERE id = ?",
              now, n, e.Code, status, now + wait.count(), now, f.id));
  return {};
}

// A failed fetch or parse that gets recorded counts as success here; an error means that the lock
// or the database failed.
Status Store::SyncFeed(const Context& ctx, const std::string& feedID) const {
  // Locking before the row is loaded lets a sync that waited see the attempt just recorded and
  // stop at the spacing check.
  auto unlock = TRY(lock(ctx, feedID));
  struct release {
    std::function<void()> fn;
    ~release() { fn(); }
  } guard{std::move(unlock)};

  std::optional<feed> loaded;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
    auto f = loadFeed(tx, feedID);
    if (!f) {
      if (api::AsError(f.error()) && api::AsError(f.error())->Status == 404) return {};
      return Fail(f.error());
    }
    loaded = std::move(*f);
    return {};
  }));
  if (!loaded) return {};
  const Time now = DB->Now();
  // An attempt dated in the future, after the clock was set back, gives a negative difference and
  // is skipped too.
  if (loaded->lastAttempt && now - db::Time(*loaded->lastAttempt) < kSpacing) return {};

  readOutcome got = read(*this, ctx, *loaded, now);

  // The fetch is done by now, so its outcome is saved even if the caller has given up.
  const Context keep = WithoutCancel(ctx);
  auto apply = [&](db::Tx& tx) -> Status {
    // The row is loaded again because it may have changed during the fetch: a removed feed is left
    // alone, and a result for a replaced address is dropped.
    auto fresh = loadFeed(tx, feedID);
    if (!fresh) {
      if (api::AsError(fresh.error()) && api::AsError(fresh.error())->Status == 404) return {};
      return Fail(fresh.error());
    }
    if (fresh->sealed != loaded->sealed) return {};
    if (got.failure) return recordFailure(tx, *fresh, *got.failure);
    return recordSuccess(*this, tx, *fresh, got.fetched, got.parsed ? &*got.parsed : nullptr);
  };
  auto st = DB->Write(keep, apply);
  if (st) return {};
  Log.Error("calendar: saving a feed's sync failed", {{"feed", feedID}, {"error", st.error().Text()}});
  // The failed write was rolled back, so next_sync_at hasn't moved. Recording the failure
  // separately makes the feed back off instead of staying due.
  return DB->Write(keep, [&](db::Tx& tx) -> Status {
    auto fresh = loadFeed(tx, feedID);
    if (!fresh) {
      if (api::AsError(fresh.error()) && api::AsError(fresh.error())->Status == 404) return {};
      return Fail(fresh.error());
    }
    return recordFailure(tx, *fresh, FetchError{"not_saved", 0});
  });
}

// Looked for on a reader first, so that a minute with no feed due opens no
// write transaction.
Result<int> Store::Dispatch(const Context& ctx) const {
  bool any = false;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
    return tx.QueryRow("SELECT EXISTS (SELECT 1 FROM calendar_feeds WHERE next_sync_at <= ?)", tx.Now()).Scan(any);
  }));
  if (!any) return 0;
  int queued = 0;
  TRY(DB->Write(ctx, [&](db::Tx& tx) -> Status {
    queued = 0;
    std::vector<std::string> due;
    auto rows = TRY(tx.Query("SELECT id FROM calendar_feeds WHERE next_sync_at <= ? ORDER BY next_sync_at", tx.Now()));
    while (TRY(rows.Next())) TRY(rows.Scan(due.emplace_back()));
    for (const auto& id : due) {
      // The key keeps a feed to one queued job while it stays due. next_sync_at moves only when a
      // sync is recorded, and queued counts the feed even if its job was already there.
      TRY(jobs::Enqueue(tx, "sync_calendar_feed", SyncArgs{id}, jobs::Unique("calendar_feed:" + id)));
      ++queued;
    }
    return {};
  }));
  return queued;
}

// One feed's error doesn't stop the others; the first to occur is returned beside all the IDs.
std::pair<std::vector<std::string>, Status> Store::SyncAll(const Context& ctx) const {
  std::vector<std::string> ids;
  auto st = DB->Read(ctx, [&](db::Tx& tx) -> Status {
    ids = TRY(feedIDs(tx));
    return {};
  });
  if (!st) return {{}, st};
  std::counting_semaphore<kSyncAllTasks> slots(kSyncAllTasks);
  std::mutex mu;
  Status first;
  {
    // Leaving this block joins the threads, so first and ids are no longer shared when they are
    // returned.
    std::vector<std::jthread> tasks;
    for (const auto& id : ids) {
      // Taken before the thread starts, so the loop itself waits while four syncs are running.
      slots.acquire();
      tasks.emplace_back([&, id] {
        Status one = SyncFeed(ctx, id);
        if (!one) {
          std::lock_guard g(mu);
          if (first) first = one;
        }
        slots.release();
      });
    }
  }
  return {std::move(ids), first};
}

void Store::RegisterJobs(jobs::Runner& r) const {
  // The handlers keep this, so the store must outlive the runner.
  r.Register("dispatch_calendar_syncs", [this](const Context& ctx, std::string_view) -> Status {
    TRY(Dispatch(ctx));
    return {};
  });
  r.Every("dispatch_calendar_syncs", seconds(60));
  r.Register("sync_calendar_feed", jobs::Handle<SyncArgs>("sync_calendar_feed", [this](const Context& ctx, const SyncArgs& a) {
               return SyncFeed(ctx, a.feed_id);
             }));
  r.Serial("sync_calendar_feed");
}

}  // namespace velmo::calendar
