// Collection: the periodic run that fetches, opens and adds what waits at
// the send-to service, its failure bookkeeping and its records.
#include <regex>

#include "api/errors.hpp"
#include "jobs/args.hpp"
#include "jobs/jobs.hpp"
#include "sendto/sendto.hpp"
#include "valid/valid.hpp"

namespace velmo::sendto {

namespace {

// The collection job takes no arguments, but jobs::Handle still needs a described type to name.
struct NoArgs {};
BOOST_DESCRIBE_STRUCT(NoArgs, (), ())

bool validID(const std::string& id) {
  // Accepts two forms: "msg_" with 26 digits or capitals, or 26 lowercase characters that start
  // with 0 to 7 and leave out i, l, o and u. Callers check this before an ID goes into a further
  // request, and a listed ID that fails ends the run.
  static const std::regex kID("^(msg_[0-9A-Z]{26}|[0-7][0-9a-hjkmnp-tv-z]{25})$");
  return std::regex_match(id, kID);
}

bool canceled(const Error& e) { return e.Is(ErrCanceled()) || e.Is(ErrDeadlineExceeded()); }

bool kivoOwn(const Error& e) { return e.Is(kivo::ErrNotConnected()) || e.Is(kivo::ErrUnreachable()); }

}  // namespace

const AddError* AsAddError(const Error& err) { return err.As<AddError>(); }

// Wraps the cause as an AddError so that callers can tell an item that couldn't be stored from a
// service that couldn't be reached. Only the first kind goes to failed().
static Error addError(const Error& cause) {
  return Error::WithDetail("adding an item sent to Velmo: " + cause.Text(), AddError{cause});
}

// Counts for one pass. requests starts at 1 for the first listing. forwarded and items count each
// deposit finished at the service, including the lost, unreadable and skipped ones, because the
// waiting figures are worked out by subtracting them.
struct Service::Tally {
  int requests = 1, forwarded = 0, items = 0, lostForwarded = 0, unreadable = 0, skipped = 0, lostItems = 0;
  bool emailCollected = false, itemAdded = false;
};

// Runs call with a token. After a 401 it reports the token refused, asks for one again and runs
// call a second time; a second 401 goes back to the caller. Since call may run twice, it must be
// able to start over.
Status Service::withToken(const Context& ctx, bool install, const std::function<Status(const std::string&)>& call) {
  for (int attempt = 0;; ++attempt) {
    auto token = install ? Kivo->InstallToken(ctx) : Kivo->Token(ctx);
    if (!token) return Fail(token.error());
    auto out = call(*token);
    if (attempt == 1 || out || !isStatus(out.error(), {401})) return out;
    Kivo->Refused(*token);
  }
}

void Service::RegisterJobs(jobs::Runner& r) {
  // The job reports success whatever happened, since collectQuietly deals with the errors itself
  // and the next run comes two minutes later.
  r.Register("collect_deposits", jobs::Handle<NoArgs>("collect_deposits", [this](const Context& ctx, const NoArgs&) -> Status {
               collectQuietly(ctx);
               return {};
             }));
  r.Every("collect_deposits", std::chrono::seconds(120));
}

void Service::collectQuietly(const Context& ctx) {
  auto st = Collect(ctx);
  // Not being connected and being canceled are ordinary states, so they are neither logged nor
  // recorded.
  if (st || st.error().Is(kivo::ErrNotConnected()) || canceled(st.error())) return;
  // The service did answer here, so an item that couldn't be added must not mark it unreachable.
  if (auto* a = AsAddError(st.error())) {
    Log.Warn("Velmo Kivo: couldn't add an item sent to Velmo; trying again later", {{"err", a->Cause.Text()}});
    return;
  }
  unreachable(ctx, st.error(), "collect");
}

Status Service::Collect(const Context& ctx) {
  // Runs take turns, which also keeps kept_ from being used by two collections at once.
  std::lock_guard l(collecting_);
  return withToken(ctx, true, [&](const std::string& token) -> Status {
    auto first = Client->Deposits(ctx, token, "", 50);
    if (!first) {
      // A 404 for the deposits listing switches to the messages listing, which carries forwarded
      // email only. That path leaves send_api_state alone.
      if (isStatus(first.error(), {404})) return collectMessages(ctx, token);
      if (isStatus(first.error(), {403})) return Fail(kivo::ErrNotConnected());
      return Fail(first.error());
    }
    auto keyID = TRY(Kivo->KeyID(ctx));
    // The tally lives inside the callback, so a second run after a 401 starts from zero. What the
    // first run finished has been written by then and isn't counted twice.
    Tally t;
    // The waiting and expired figures come from the first page only; later pages are read just for
    // their deposits and cursor.
    int waitingForwarded = first->Waiting.Forwarded, waitingAPI = first->Waiting.API, expired = first->Expired;
    std::optional<Error> stopped;
    DepositPage page = std::move(*first);
    // The lambda lets a return leave both loops at once while the records below are still written.
    [&] {
      for (;;) {
        for (const auto& d : page.Deposits) {
          // Caps one run at 50 finished deposits or about 100 requests. An item that is fetched
          // and finished costs two, so after 49 the count is 1 + 98 = 99, the 50th still goes
          // through, and the run stops at 101.
          if (t.forwarded + t.items >= 50 || t.requests >= 100) return;
          if (auto st = collectOne(ctx, token, keyID, t, d); !st) {
            stopped = st.error();
            return;
          }
        }
        if (!page.Next || t.requests >= 100) return;
        ++t.requests;
        auto next = Client->Deposits(ctx, token, *page.Next, 50);
        if (!next) {
          stopped = next.error();
          return;
        }
        page = std::move(*next);
      }
    }();
    if (t.lostForwarded + t.unreadable + t.lostItems + t.skipped > 0)
      Log.Warn("Velmo Kivo: let go of items sent to Velmo", {{"lost", t.lostForwarded + t.lostItems},
                                                            {"unreadable", t.unreadable},
                                                            {"skipped", t.skipped}});
    // The records are written before a stop is reported, so partial progress is kept. The order
    // matters too: these writes clear error, and collectQuietly may then set it again through
    // unreachable().
    TRY(collected(ctx, waitingForwarded - t.forwarded, t.lostForwarded, t.unreadable, t.emailCollected));
    TRY(apiCollected(ctx, waitingAPI - t.items, expired, t));
    if (stopped) return Fail(*stopped);
    return {};
  });
}

Status Service::collectOne(const Context& ctx, const std::string& token, const std::string& keyID, Tally& t,
                           const sendto::Deposit& d) {
  // Tells the service what became of a deposit. Callers count the deposit only after this
  // succeeds, so a failed call ends the run with the deposit still counted as waiting.
  auto finish = [&](std::string_view outcome) -> Status {
    ++t.requests;
    return Client->Finish(ctx, token, d.ID, outcome);
  };
  if (!validID(d.ID)) return Fail(Errorf("the forwarding service listed an item with the ID \"{}\"", d.ID));
  if (d.Via == "forward") return collectForwarded(ctx, token, keyID, t, d);
  // The item was sealed for a key other than the current one, so it is given up as lost without
  // being fetched.
  if (d.KeyID != keyID) {
    TRY(finish("skipped"));
    ++t.items, ++t.lostItems;
    return {};
  }
  static const std::set<std::string, std::less<>> kKinds = {"task", "note", "event", "document", "email"};
  // Kinds not in this list, and items already found to be in a newer form, stay at the service and
  // cost no request. The list has to agree with the one in add().
  if (!kKinds.contains(d.Kind) || kept_.contains(d.ID)) return {};
  ++t.requests;
  auto sealed = Client->Deposit(ctx, token, d.ID);
  if (!sealed) {
    // A 404 means the deposit is gone since the listing, so there is nothing to finish.
    if (isStatus(sealed.error(), {404})) return {};
    return Fail(sealed.error());
  }
  auto opened = Kivo->Open(ctx, kItemInfo, *sealed);
  if (!opened) {
    // Only ErrSealed means that the item itself can't be opened. Other errors end the run and
    // leave the deposit where it is.
    if (!opened.error().Is(kivo::ErrSealed())) return Fail(opened.error());
    TRY(finish("skipped"));
    ++t.items, ++t.lostItems;
    return {};
  }
  auto item = openEnvelope(*opened);
  if (!item && item.error().Is(ErrNewerForm())) {
    kept_.insert(d.ID);
    return {};
  }
  // The ID inside the envelope must match the listed one, because add() stores under the
  // envelope's ID while forget() and finish() use the listed one.
  if (!item || item->ID != d.ID) {
    Log.Warn("Velmo Kivo: an item sent to Velmo couldn't be read",
             {{"id", d.ID}, {"err", item ? std::string("its envelope names another item") : item.error().Text()}});
    TRY(finish("skipped"));
    ++t.items, ++t.skipped;
    return {};
  }
  auto st = add(ctx, *item);
  if (st) {
    // The failure record goes first. If finish then fails and the deposit is listed again, the
    // next run hands the stores the same ID once more.
    TRY(forget(ctx, d.ID));
    TRY(finish("added"));
    ++t.items;
    t.itemAdded = true;
    return {};
  }
  const Error& err = st.error();
  if (err.Is(ErrWrongKind())) return {};
  // Details that can't be read or don't validate won't improve with another try, so the item is
  // skipped at once without going through failed().
  if (err.Is(ErrDetails()) || err.As<valid::Error>()) {
    Log.Info("Velmo Kivo: Velmo couldn't add an item sent to it", {{"id", d.ID}, {"kind", item->Kind}, {"err", err.Text()}});
    TRY(forget(ctx, d.ID));
    TRY(finish("skipped"));
    ++t.items, ++t.skipped;
    return {};
  }
  if (canceled(err)) return Fail(err);
  bool gaveUp = TRY(failed(ctx, d.ID));
  // Until failed() gives up, the error ends the run, so deposits listed after this one wait as
  // well. Once it gives up, the item is skipped and the loop goes on.
  if (!gaveUp) return Fail(addError(err));
  Log.Warn("Velmo Kivo: gave up adding an item sent to Velmo", {{"id", d.ID}, {"kind", item->Kind}, {"err", err.Text()}});
  TRY(finish("skipped"));
  ++t.items, ++t.skipped;
  return {};
}

// Returns "collected", "lost", "unreadable", or an empty string when the service no longer has the
// message. Storage trouble comes back as an AddError, other trouble as it is. Fetching is left to
// the caller, which lets deposits and messages share these steps.
Result<std::string> Service::importForwarded(const Context& ctx, const std::string& keyID,
                                             const std::function<Result<std::string>()>& fetch, const std::string& id,
                                             Time receivedAt, const std::string& listedKey) {
  if (listedKey != keyID) return std::string("lost");
  auto sealed = fetch();
  if (!sealed) {
    if (isStatus(sealed.error(), {404})) return std::string();
    return Fail(sealed.error());
  }
  auto raw = Kivo->Open(ctx, kForwardInfo, *sealed);
  if (!raw) {
    if (raw.error().Is(kivo::ErrSealed())) return std::string("lost");
    return Fail(raw.error());
  }
  auto st = ImportForwarded(ctx, *raw, receivedAt, id);
  if (st) return std::string("collected");
  if (NotAnEmail && NotAnEmail(st.error())) return std::string("unreadable");
  if (canceled(st.error())) return Fail(st.error());
  return Fail(addError(st.error()));
}

Status Service::collectForwarded(const Context& ctx, const std::string& token, const std::string& keyID, Tally& t,
                                 const sendto::Deposit& d) {
  auto outcome = importForwarded(
      ctx, keyID, [&] { return Client->Deposit(ctx, token, d.ID); }, d.ID, d.ReceivedAt.t, d.KeyID);
  bool gaveUp = false;
  if (!outcome) {
    auto* a = AsAddError(outcome.error());
    if (!a) return Fail(outcome.error());
    gaveUp = TRY(failed(ctx, d.ID));
    if (!gaveUp) return Fail(outcome.error());
    Log.Warn("Velmo Kivo: gave up importing a forwarded email", {{"err", a->Cause.Text()}});
    outcome = std::string("unreadable");
  }
  if (outcome->empty()) return {};
  // When failed() gave up, it has already deleted the record.
  if (!gaveUp) TRY(forget(ctx, d.ID));
  t.requests += 2;
  // Lost and unreadable emails are finished as "added" too; the difference is kept only in the
  // tally and in forwarding_state.
  TRY(Client->Finish(ctx, token, d.ID, "added"));
  ++t.forwarded;
  if (*outcome == "lost") ++t.lostForwarded;
  else if (*outcome == "unreadable") ++t.unreadable;
  else t.emailCollected = true;
  return {};
}

Status Service::collectMessages(const Context& ctx, const std::string& token) {
  auto list = Client->Messages(ctx, token);
  if (!list) {
    if (isStatus(list.error(), {403})) return Fail(kivo::ErrNotConnected());
    return Fail(list.error());
  }
  auto keyID = TRY(Kivo->KeyID(ctx));
  int finished = 0, lost = 0, unreadable = 0;
  bool got = false;
  std::optional<Error> stopped;
  for (const auto& m : *list) {
    if (!validID(m.ID)) {
      stopped = Errorf("the forwarding service listed a message with the ID \"{}\"", m.ID);
      break;
    }
    auto outcome = importForwarded(
        ctx, keyID, [&] { return Client->Message(ctx, token, m.ID); }, m.ID, m.ReceivedAt.t, m.KeyID);
    if (!outcome) {
      stopped = outcome.error();
      break;
    }
    if (outcome->empty()) continue;
    // A message counts as finished only once its deletion succeeds, so the waiting figure, say 10
    // listed less 7 finished, still includes one whose deletion failed.
    if (auto st = Client->Delete(ctx, token, m.ID); !st) {
      stopped = st.error();
      break;
    }
    ++finished;
    if (*outcome == "lost") ++lost;
    else if (*outcome == "unreadable") ++unreadable;
    else got = true;
  }
  TRY(collected(ctx, int(list->size()) - finished, lost, unreadable, got));
  if (stopped) return Fail(*stopped);
  return {};
}

// Records one more failure for id and tells whether to give up. It writes even when ctx has been
// canceled.
Result<bool> Service::failed(const Context& ctx, const std::string& id) {
  bool gaveUp = false;
  TRY(DB->Write(WithoutCancel(ctx), [&](db::Tx& tx) -> Status {
    std::int64_t now = db::Millis(tx.Now());
    // Records untouched for eight days go first, so an ID that fails again after such a gap starts
    // over at one.
    TRY(tx.Exec("DELETE FROM deposit_failures WHERE last_failed_at < ?", now - 691'200'000));
    std::int64_t failures = 0, first = 0;
    // A repeat raises the count but keeps first_failed_at, and RETURNING gives the values after
    // the change.
    TRY(tx.QueryRow("INSERT INTO deposit_failures (id, failures, first_failed_at, last_failed_at) VALUES (?1, 1, ?2, ?2) "
                    "ON CONFLICT (id) DO UPDATE SET failures = failures + 1, last_failed_at = ?2 "
                    "RETURNING failures, first_failed_at",
                    id, now)
            .Scan(failures, first));
    // Giving up takes three failures and an hour since the first. Failures at 0, 2 and 4 minutes
    // make three but span only 240,000 ms, so the item is kept; one at 60 minutes or later gives
    // up.
    gaveUp = failures >= 3 && now - first >= 3'600'000;
    if (gaveUp) TRY(tx.Exec("DELETE FROM deposit_failures WHERE id = ?", id));
    return {};
  }));
  return gaveUp;
}

Status Service::forget(const Context& ctx, const std::string& id) {
  return DB->Write(WithoutCancel(ctx), [&](db::Tx& tx) -> Status {
    TRY(tx.Exec("DELETE FROM deposit_failures WHERE id = ?", id));
    return {};
  });
}

Status Service::collected(const Context& ctx, int waiting, int lost, int unreadable, bool flag) {
  return DB->Write(WithoutCancel(ctx), [&](db::Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO forwarding_state (id, updated_at) VALUES (1, ?) ON CONFLICT (id) DO NOTHING", tx.Now()));
    // waiting is replaced, while lost and unreadable are running totals. It can come out negative
    // when more was finished than the first page counted, 3 - 4 for instance, hence the floor of
    // zero.
    TRY(tx.Exec("UPDATE forwarding_state SET waiting = ?1, lost = lost + ?2, unreadable = unreadable + ?3, error = NULL, "
                "checked_at = ?4, collected_at = CASE WHEN ?5 THEN ?4 ELSE collected_at END, updated_at = ?4 WHERE id = 1",
                std::max(waiting, 0), lost, unreadable, tx.Now(), flag));
    return {};
  });
}

Status Service::apiCollected(const Context& ctx, int waiting, int expired, const Tally& t) {
  return DB->Write(WithoutCancel(ctx), [&](db::Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO send_api_state (id, updated_at) VALUES (1, ?) ON CONFLICT (id) DO NOTHING", tx.Now()));
    // The service's expired figure is treated as a running count, and only its growth is added.
    // With expired_seen at 5, a report of 8 adds 3; a later report of 2 adds nothing and becomes
    // the new base. The first report only sets the base. SQL reads the old expired_seen throughout
    // the statement.
    TRY(tx.Exec("UPDATE send_api_state SET waiting = ?1, skipped = skipped + ?2, lost = lost + ?3, "
                "expired = expired + CASE WHEN expired_seen IS NULL OR expired_seen > ?4 THEN 0 ELSE ?4 - expired_seen END, "
                "expired_seen = ?4, error = NULL, checked_at = ?5, "
                "collected_at = CASE WHEN ?6 THEN ?5 ELSE collected_at END, updated_at = ?5 WHERE id = 1",
                std::max(waiting, 0), t.skipped, t.lostItems, expired, tx.Now(), t.itemAdded));
    return {};
  });
}

// Returns false for cancellations and API errors, which say nothing about the service, and true
// otherwise, even if the record couldn't be written.
bool Service::unreachable(const Context& ctx, const Error& err, std::string_view request) {
  if (canceled(err) || api::AsError(err) ) return false;
  if (!kivoOwn(err))
    Log.Warn("Velmo Kivo: the forwarding service didn't answer as expected", {{"request", request}, {"err", err.Text()}});
  auto st = DB->Write(WithoutCancel(ctx), [&](db::Tx& tx) -> Status {
    for (auto table : {"forwarding_state", "send_api_state"}) {
      // A table name can't be a bound parameter, so it is formatted in from the fixed list above.
      TRY(tx.Exec(fmt::format("INSERT INTO {} (id, updated_at) VALUES (1, ?) ON CONFLICT (id) DO NOTHING", table), tx.Now()));
      TRY(tx.Exec(fmt::format("UPDATE {} SET error = 'unreachable', updated_at = ? WHERE id = 1", table), tx.Now()));
    }
    return {};
  });
  if (!st) Log.Warn("forwarding: couldn't record the service unreachable", {{"err", st.error().Text()}});
  return true;
}

}  // namespace velmo::sendto
