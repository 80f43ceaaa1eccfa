// The AI service: model providers, their models, the settings of the five
// AI tasks, the one model call at a time of the whole server, and the
// queued AI work. The composition root makes one Service at start:
//
//   auto ai = TRY(ai::Service::New(ctx, db, log, sealer, cfg));
//   ai->UntitledCount = [&](const db::Tx& tx) { return notes.UntitledCount(tx); };
//   ai->RegisterJobs(runner);
//   handlers.S = ai.get();
//
// Stores built elsewhere reach the jobs through the function fields below,
// so this package includes none of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/outbound.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "ratelimit/ratelimit.hpp"
#include "secret/secret.hpp"

namespace velmo::jobs {
class Runner;
}

namespace velmo::ai {

struct provider;
struct model;

// A note save as the notes store reports it to its Saved hooks.
struct SavedNote {
  std::string ID;
  bool Created = false, TitleChanged = false, BodyChanged = false;
};

// What the title job reads of a note at one edit version.
struct TitleSource {
  std::string Text;    // the body as plain text for titling, at most 8000 characters
  std::string Digest;  // SHA-256 of Text, lower-case hexadecimal
  bool MayTitle = false, MayKind = false;
  std::string Title, TitleDigest;  // when MayTitle
  std::string Kind, KindDigest;    // when MayKind
};

// A note and the edit version a job is for.
struct NoteVersion {
  std::string ID;
  std::int64_t EditVersion = 0;
};

// What the AI jobs need of the notes store; the composition root fills it
// in with the store's own functions.
struct NoteStore {
  // The note at that edit version when it exists and may be titled.
  std::function<Result<std::optional<TitleSource>>(const db::Tx&, const std::string& id, std::int64_t version)> ForTitle;
  // The edit version of a note that may be titled, or none.
  std::function<Result<std::optional<std::int64_t>>(const db::Tx&, const std::string& id)> AutoTitleVersion;
  std::function<Result<bool>(const db::Tx&, const std::string& id, const std::string& title, const std::string& digest,
                             std::int64_t version)>
      ApplyGeneratedTitle;
  std::function<Result<bool>(const db::Tx&, const std::string& id, const std::string& kind, const std::string& digest,
                             std::int64_t version)>
      ApplyGeneratedKind;
  std::function<Status(const db::Tx&, const std::string& id)> ReleaseTitle;
  // Up to limit notes after the id that the title backfill queues, by id.
  std::function<Result<std::vector<NoteVersion>>(const db::Tx&, const std::string& after, int limit)> UntitledAfter;
};

// A count of the items a task's backfill would queue.
using CountFunc = std::function<Result<std::int64_t>(const db::Tx&)>;

class Service {
 public:
  // The service with its outbound client (connect 5 s, reply 90 s); the
  // mock is allowed in development and end-to-end runs, and end-to-end runs
  // are offline with a mock that answers at once. Never fails.
  static Result<std::unique_ptr<Service>> New(const Context& ctx, db::DB& db, log::Logger log,
                                              const secret::Sealer& sealer, const config::Config& cfg);

  db::DB* DB = nullptr;
  log::Logger Log;
  const secret::Sealer* Sealer = nullptr;
  // Replaced once, before serving, in end-to-end runs.
  std::shared_ptr<Outbound> Out;

  // The notes store's side of the note jobs.
  NoteStore Notes;
  // The backfill counts of the tasks that have one; unset counts none.
  CountFunc UntitledCount, UnanalysedCount, InsightsBackfillCount;

  // The rate-limit answer for one more request of the client under the
  // rule, or success.
  Status allow(const http::Request& r, const ratelimit::Rule& rule);
  ratelimit::Limiter& Limits() { return *limits_; }

  // The call slot: taken without waiting; false when a call is under way.
  bool takeSlot() { return !busy_.exchange(true); }
  void releaseSlot() { busy_.store(false); }

  // One model call to the provider of a task's model, its outcome recorded
  // on the provider.
  Result<std::string> chat(const Context& ctx, const provider& p, const model& m, Chat req);

  // Registers the AI job kinds.
  void RegisterJobs(jobs::Runner& r);

  // The notes store's Saved hook: releases an owner-changed title and
  // queues the title job 10 minutes on when the note may get a title or
  // kind and the Note titles task has a model.
  Status noteSaved(const db::Tx& tx, const SavedNote& n);
  // The handlers of "generate_note_title" and "backfill_note_titles".
  Status generateTitle(const Context& ctx, const std::string& noteID, std::int64_t version, std::int64_t busy);
  Status backfillTitles(const Context& ctx);

 private:
  Service() = default;
  std::unique_ptr<ratelimit::Limiter> limits_;
  std::atomic<bool> busy_{false};
};

// Takes the Idempotency-Key off POSTs of the provider test and check, so
// they run afresh every time.
http::Handler IgnoringIdempotency(http::Handler next);

}  // namespace velmo::ai
