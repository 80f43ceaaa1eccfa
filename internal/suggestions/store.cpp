// The suggestions table: adding, deciding, withdrawing, following the
// documents and rendering.
#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/errors.hpp"
#include "api/models/suggestions.gen.hpp"
#include "base/encoding.hpp"
#include "suggestions/suggestions.hpp"
#include "sync/sync.hpp"
#include "undo/undo.hpp"
#include "valid/valid.hpp"

namespace velmo::suggestions {

namespace {

// The most pending suggestions that ApplyPeople fills a document up to. Decided ones don't count.
constexpr int kMaxPending = 10;
// How many documents purgeable looks up at a time, which bounds the number of parameters in one
// statement.
constexpr std::size_t kPresentBatch = 500;

// Person 42 becomes "person:42:". Together with the source it identifies a suggestion, so adding,
// accepting and withdrawing must all build it here to find the same row.
std::string fingerprint(std::string_view person) { return fmt::format("person:{}:", person); }

// The values of a one-column query, in row order.
template <class... A>
Result<std::vector<std::string>> ids(const db::Tx& tx, std::string_view sql, const A&... args) {
  auto rows = TRY(tx.Query(sql, args...));
  std::vector<std::string> out;
  while (TRY(rows.Next())) {
    std::string id;
    TRY(rows.Scan(id));
    out.push_back(std::move(id));
  }
  return out;
}

// Deletes the rows, each with its tombstone.
Status remove(const db::Tx& tx, const std::vector<std::string>& list) {
  if (list.empty()) return {};
  // Recorded in the same transaction as the delete, so neither takes effect without the other.
  TRY(sync::Record(tx, "suggestion", list));
  auto args = db::TextArgs(list);
  TRY(tx.ExecArgs(fmt::format("DELETE FROM suggestions WHERE id IN ({})", db::Marks(list.size())), args));
  return {};
}

// Returns true only if a row was added. The conflict rule covers rows of any status, so a person
// who was declined or accepted for this document isn't suggested for it again.
Result<bool> insert(const db::Tx& tx, const std::string& document, const SuggestedPerson& p) {
  boost::json::object payload;
  payload["email"] = p.Email ? boost::json::value(*p.Email) : boost::json::value(nullptr);
  payload["person_id"] = p.PersonID;
  payload["person_name"] = p.PersonName;
  // The title is cut to 200 characters, while the payload keeps the full name.
  auto r = TRY(tx.Exec("INSERT INTO suggestions (id, kind, source_type, source_id, title, payload, fingerprint, "
                       "created_at, updated_at) VALUES (?, 'person', 'document', ?, ?, ?, ?, ?, ?) ON CONFLICT "
                       "(source_type, source_id, fingerprint) DO NOTHING",
                       tx.NewID(), document, std::string(FirstRunes(p.PersonName, 200)),
                       boost::json::serialize(payload), fingerprint(p.PersonID), tx.Now(), tx.Now()));
  return r.rowsAffected > 0;
}

// The reverse of the payload built in insert. The person's id and name must be there as strings,
// or it fails; a missing or null email is fine.
Result<SuggestedPerson> decodePayload(const std::string& text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return Fail(Errorf("suggestions: a payload that doesn't decode: {}", text));
  const auto& o = v.as_object();
  SuggestedPerson p;
  auto str = [&](std::string_view key) -> std::optional<std::string> {
    const auto* m = o.if_contains(key);
    if (!m || !m->is_string()) return std::nullopt;
    return std::string(m->as_string());
  };
  auto id = str("person_id"), name = str("person_name");
  if (!id || !name) return Fail(Errorf("suggestions: a payload without a person: {}", text));
  p.PersonID = *id;
  p.PersonName = *name;
  p.Email = str("email");
  return p;
}

// One row as load and JSON read it. Both scan the columns in the same order, so a new column has
// to be added to both queries and both scans. result and decided are optional because the columns
// can be NULL.
struct row {
  std::string id, status, source, title, payload;
  std::optional<std::string> result;
  std::optional<std::int64_t> decided;
  std::int64_t created = 0, updated = 0;
};

// An unknown id gives an empty optional, not an error, so that each caller can decide what it
// means.
Result<std::optional<row>> load(const db::Tx& tx, const std::string& id) {
  auto rows = TRY(tx.Query("SELECT id, status, source_id, title, payload, result_id, decided_at, created_at, "
                           "updated_at FROM suggestions WHERE id = ?",
                           id));
  if (!TRY(rows.Next())) return std::optional<row>();
  row r;
  TRY(rows.Scan(r.id, r.status, r.source, r.title, r.payload, r.result, r.decided, r.created, r.updated));
  return std::optional<row>(std::move(r));
}

}  // namespace

// Adds suggestions for a document, in the order given, until the pending limit is reached, and
// returns how many were new. With replace, pending ones for people no longer in the list are
// removed first; decided ones stay, and still keep their person from being suggested again.
Result<int> ApplyPeople(const db::Tx& tx, const std::string& document, const std::vector<SuggestedPerson>& people,
                        bool replace) {
  if (replace) {
    std::set<std::string> keep;
    for (const auto& p : people) keep.insert(fingerprint(p.PersonID));
    std::vector<std::string> gone;
    auto rows = TRY(tx.Query("SELECT id, fingerprint FROM suggestions WHERE source_type = 'document' AND source_id = ? "
                             "AND status = 'pending' ORDER BY id",
                             document));
    while (TRY(rows.Next())) {
      std::string id, fp;
      TRY(rows.Scan(id, fp));
      // Ids are only collected here and deleted after the loop, so the table isn't changed while
      // it is being read.
      if (!keep.contains(fp)) gone.push_back(std::move(id));
    }
    TRY(remove(tx, gone));
  }
  // Counted after the removal, so that freed places can be used: with 10 pending and 3 removed, 7
  // remain and up to 3 can be added.
  std::int64_t pending = 0;
  TRY(tx.QueryRow("SELECT count(*) FROM suggestions WHERE source_type = 'document' AND source_id = ? AND status = "
                  "'pending'",
                  document)
          .Scan(pending));
  int added = 0;
  for (const auto& p : people) {
    if (pending >= kMaxPending) break;
    // A person who already has a row takes up no new place, and the loop moves on to the next.
    if (TRY(insert(tx, document, p))) {
      pending++;
      added++;
    }
  }
  return added;
}

// Matching no row is not an error, because a person can be linked without having been suggested. A
// declined suggestion stays declined.
Status AcceptPerson(const db::Tx& tx, const std::string& document, const std::string& person,
                    const std::string& link) {
  TRY(tx.Exec("UPDATE suggestions SET status = 'accepted', result_id = ?, decided_at = ?, updated_at = ? WHERE "
              "source_type = 'document' AND source_id = ? AND fingerprint = ? AND status = 'pending'",
              link, tx.Now(), tx.Now(), document, fingerprint(person)));
  return {};
}

// Works across all documents. With all set, decided suggestions go too; otherwise only pending
// ones do.
Status WithdrawPerson(const db::Tx& tx, const std::string& person, bool all) {
  auto list = TRY(ids(tx,
                      all ? "SELECT id FROM suggestions WHERE fingerprint = ? ORDER BY id"
                          : "SELECT id FROM suggestions WHERE fingerprint = ? AND status = 'pending' ORDER BY id",
                      fingerprint(person)));
  return remove(tx, list);
}

Status DocumentDeleted(const db::Tx& tx, const std::string& document, bool deleted) {
  // Rows already in the wanted state are skipped, so repeating the call doesn't move updated_at
  // and send unchanged rows to syncing clients. The status is kept, so a document taken out of the
  // trash gets its suggestions back as they were.
  TRY(tx.Exec("UPDATE suggestions SET source_deleted = ?, updated_at = ? WHERE source_type = 'document' AND "
              "source_id = ? AND source_deleted <> ?",
              deleted, tx.Now(), document, deleted));
  return {};
}

Status Decline(const db::Tx& tx, const std::string& id) {
  auto r = TRY(load(tx, id));
  if (!r) return Fail(api::NotFound());
  // Declining twice succeeds but keeps the first decided_at, so a repeat doesn't extend the time
  // in which Restore works.
  if (r->status == "declined") return {};
  if (r->status == "accepted") {
    valid::Errors errs;
    errs.Add("base", "This suggestion was already accepted");
    return errs.Err();
  }
  TRY(tx.Exec("UPDATE suggestions SET status = 'declined', decided_at = ?, updated_at = ? WHERE id = ?", tx.Now(),
              tx.Now(), id));
  return {};
}

Status Store::Restore(const db::Tx& tx, const std::string& id) const {
  auto r = TRY(load(tx, id));
  // Already pending counts as done, which makes a repeated restore harmless.
  if (r && r->status == "pending") return {};
  // Unknown, accepted and declined too long ago all give the same not-found answer. The check for
  // decided must come before the value is used.
  if (!r || r->status != "declined" || !r->decided || !undo::Restorable(db::Time(*r->decided), tx.Now()))
    return Fail(api::NotFound());
  // If the hook is set, it has to agree that this person can still be linked to the document;
  // otherwise the restored suggestion couldn't be accepted.
  if (Linkable) {
    auto p = TRY(decodePayload(r->payload));
    if (!TRY(Linkable(tx, r->source, p.PersonID))) return Fail(api::NotFound());
  }
  // decided_at is cleared along with the status, so that the row looks undecided again.
  TRY(tx.Exec("UPDATE suggestions SET status = 'pending', decided_at = NULL, updated_at = ? WHERE id = ?", tx.Now(),
              id));
  return {};
}

// Returns the suggestions in the order of the ids given and leaves out those not found. The query
// itself promises no order, so the rows are gathered in a map first.
Result<std::vector<api::Suggestion>> Store::JSON(const db::Tx& tx, const std::vector<std::string>& list) const {
  std::vector<api::Suggestion> out;
  if (list.empty()) return out;
  auto args = db::TextArgs(list);
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT id, status, source_id, title, payload, result_id, decided_at, "
                                           "created_at, updated_at FROM suggestions WHERE id IN ({})",
                                           db::Marks(list.size())),
                               args));
  std::map<std::string, api::Suggestion> byID;
  std::vector<std::string> sources;
  while (TRY(rows.Next())) {
    row r;
    TRY(rows.Scan(r.id, r.status, r.source, r.title, r.payload, r.result, r.decided, r.created, r.updated));
    // One payload that doesn't decode fails the whole list.
    auto p = TRY(decodePayload(r.payload));
    api::Suggestion s;
    s.id = r.id;
    s.kind = api::SuggestionKind("person");
    s.status = api::SuggestionStatus(r.status);
    s.title = r.title;
    s.source.id = r.source;
    s.source.type = api::SuggestionSourceType("document");
    s.person.email = p.Email;
    s.person.person_id = p.PersonID;
    s.person.person_name = p.PersonName;
    s.result_id = r.result;
    if (r.decided) s.decided_at = db::Time(*r.decided);
    s.created_at = db::Time(r.created);
    s.updated_at = db::Time(r.updated);
    sources.push_back(r.source);
    byID.emplace(r.id, std::move(s));
  }
  // The source title is the document's current one, looked up once for all rows. A document that
  // isn't found leaves it unset.
  if (Existing && !sources.empty()) {
    auto known = TRY(Existing(tx, sources));
    for (auto& [id, s] : byID)
      if (auto it = known.find(s.source.id); it != known.end()) s.source.title = it->second.Title;
  }
  for (const auto& id : list)
    if (auto it = byID.find(id); it != byID.end()) out.push_back(it->second);
  return out;
}

// The suggestions whose trashed document is gone for good.
Result<std::vector<std::string>> Store::purgeable(const db::Tx& tx) const {
  // Only documents marked as trashed are candidates, so suggestions of a live document are never
  // considered.
  auto sources = TRY(ids(tx, "SELECT DISTINCT source_id FROM suggestions WHERE source_deleted = 1 ORDER BY source_id"));
  std::vector<std::string> gone;
  // 1200 documents are handled as 500, 500 and 200. The min keeps the last batch from running past
  // the end.
  for (std::size_t at = 0; at < sources.size(); at += kPresentBatch) {
    std::vector<std::string> batch(sources.begin() + at,
                                   sources.begin() + std::min(sources.size(), at + kPresentBatch));
    std::set<std::string> present;
    // Present is asked if it is set, and Existing serves as the fallback, of which only the ids
    // are used.
    if (Present) {
      present = TRY(Present(tx, batch));
    } else if (Existing) {
      for (auto& [id, e] : TRY(Existing(tx, batch))) present.insert(id);
    }
    std::vector<std::string> missing;
    for (const auto& s : batch)
      if (!present.contains(s)) missing.push_back(s);
    if (missing.empty()) continue;
    auto args = db::TextArgs(missing);
    // Takes every suggestion of a missing document, whatever its status, since none can be acted
    // on any more.
    auto rows = TRY(tx.QueryArgs(fmt::format("SELECT id FROM suggestions WHERE source_type = 'document' AND "
                                             "source_id IN ({}) ORDER BY id",
                                             db::Marks(missing.size())),
                                 args));
    while (TRY(rows.Next())) {
      std::string id;
      TRY(rows.Scan(id));
      gone.push_back(std::move(id));
    }
  }
  return gone;
}

// Looked for on a reader first, so that a run with nothing to remove opens
// no write transaction.
Result<std::int64_t> Store::PurgeDue(const Context& ctx) const {
  bool any = false;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
    any = !TRY(purgeable(tx)).empty();
    return {};
  }));
  if (!any) return 0;
  std::int64_t removed = 0;
  TRY(DB->Write(ctx, [&](db::Tx& tx) -> Status {
    // Worked out again inside the write transaction, because the documents or suggestions may have
    // changed since the read. The count returned comes from this second list.
    const auto gone = TRY(purgeable(tx));
    TRY(remove(tx, gone));
    removed = std::int64_t(gone.size());
    return {};
  }));
  return removed;
}

}  // namespace velmo::suggestions
