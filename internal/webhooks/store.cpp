// The stored subscriptions, the events that become deliveries, and the
// delivery log.
#include <openssl/rand.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <set>
#include <stdexcept>

#include "api/context.hpp"
#include "api/errors.hpp"
#include "api/json.hpp"
#include "base/encoding.hpp"
#include "base/time.hpp"
#include "documents/documents.hpp"
#include "jobs/args.hpp"
#include "jobs/jobs.hpp"
#include "notes/notes.hpp"
#include "people/people.hpp"
#include "secret/secret.hpp"
#include "tasks/tasks.hpp"
#include "webhooks/webhooks.hpp"

namespace velmo::webhooks {

namespace {

// Keeps webhooks and their events, and turns changes in tasks, documents, people and notes into
// queued deliveries. The Follow methods attach callbacks that lead to Record, for notes by way of
// a delayed job. Record finds the enabled subscribers, renders a subject once and adds a delivery
// and a job per webhook on the transaction it is given, so they commit or roll back together. The
// registered jobs later call Deliver and NoteSaved. Each insert prunes the webhook's log to this
// many deliveries.
constexpr int kLogSize = 50;

// Only the id is queued. Deliver reads the address and secret when it runs, so changes made before
// then take effect.
struct DeliverArgs {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(DeliverArgs, (), (id))
struct NoteArgs {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(NoteArgs, (), (id))

void writeTime(api::json::Writer& w, std::optional<std::int64_t> ms) {
  if (ms) w.String(FormatISO(db::Time(*ms)));
  else w.Null();
}

// scanDelivery reads these by position, so this order and its Scan call have to change together.
constexpr std::string_view kDeliveryColumns =
    "id, event, outcome, http_status, error, duration_ms, payload, response_body, created_at, sent_at";

// One delivery object from a row of kDeliveryColumns.
Result<std::string> scanDelivery(const db::Rows& rows) {
  std::string id, event, outcome, payload;
  std::optional<std::int64_t> status, duration, sent;
  std::optional<std::string> error, body;
  std::int64_t created = 0;
  TRY(rows.Scan(id, event, outcome, status, error, duration, payload, body, created, sent));
  std::string out;
  api::json::Writer w(out);
  w.BeginObject();
  w.KeyLiteral("created_at"), writeTime(w, created);
  w.KeyLiteral("duration_ms"), duration ? w.Int(*duration) : w.Null();
  w.KeyLiteral("error"), error ? w.String(*error) : w.Null();
  w.KeyLiteral("event"), w.String(event);
  w.KeyLiteral("http_status"), status ? w.Int(*status) : w.Null();
  w.KeyLiteral("id"), w.String(id);
  w.KeyLiteral("outcome"), w.String(outcome);
  w.KeyLiteral("response_body"), body ? w.String(*body) : w.Null();
  w.KeyLiteral("sent_at"), writeTime(w, sent);
  // Already JSON, so it is embedded as an object and not as a quoted string.
  w.KeyLiteral("payload"), w.Verbatim(payload);
  w.EndObject();
  return out;
}

}  // namespace

// An exact, case-sensitive match; parseEvents trims names before asking.
bool IsEvent(std::string_view name) { return std::find(kEvents.begin(), kEvents.end(), name) != kEvents.end(); }

// The key is 32 random bytes in base64, behind the prefix that Sign strips. If the random source
// fails this throws, so no secret is made from unfilled bytes.
std::string NewSecret() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("webhooks: the secure random source failed");
  return "whsec_" + Base64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string EscapeForReceivers(std::string json) {
  // Outside strings JSON holds none of these, so every occurrence is inside one.
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. Skipping two here and one in the
      // loop header passes all three.
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

// ---- rows ----

Result<Webhook> LoadWebhook(const db::Tx& tx, const std::string& id) {
  Webhook h;
  auto st = tx.QueryRow("SELECT id, name, url, secret, enabled, created_at, updated_at FROM webhooks WHERE id = ?", id)
                .Scan(h.id, h.name, h.url, h.sealed, h.enabled, h.created, h.updated);
  if (!st) {
    // Only a missing row becomes not found; other database errors are passed on as they are.
    if (st.error().Is(db::ErrNoRows())) return Fail(api::NotFound());
    return Fail(st.error());
  }
  return h;
}

// Gives the names in the order of kEvents, not of the table, and leaves out stored names that
// kEvents doesn't list.
Result<std::vector<std::string>> WebhookEvents(const db::Tx& tx, const std::string& id) {
  std::set<std::string, std::less<>> got;
  auto rows = TRY(tx.Query("SELECT event FROM webhook_events WHERE webhook_id = ?", id));
  while (TRY(rows.Next())) {
    std::string e;
    TRY(rows.Scan(e));
    got.insert(std::move(e));
  }
  std::vector<std::string> out;
  for (auto e : kEvents)
    if (got.contains(e)) out.emplace_back(e);
  return out;
}

// Without ids it covers all webhooks; with ids, those that exist, leaving out unknown ones without
// an error. The sealed secret is read but not written to the JSON.
Result<std::string> WebhooksJSON(const db::Tx& tx, const std::optional<std::vector<std::string>>& ids) {
  if (ids && ids->empty()) return std::string("[]");
  std::string sql = "SELECT id, name, url, secret, enabled, created_at, updated_at FROM webhooks";
  std::vector<db::Arg> args;
  if (ids) {
    sql += " WHERE id IN (";
    // One placeholder per id, so two ids give (?,?) with the values bound separately.
    for (std::size_t i = 0; i < ids->size(); ++i) sql += i ? ",?" : "?", args.emplace_back((*ids)[i]);
    sql += ")";
  }
  sql += " ORDER BY seq";
  std::vector<Webhook> hooks;
  {
    // Rows are read to the end and released before the loop below runs more queries on the same
    // transaction.
    auto rows = TRY(tx.QueryArgs(sql, args));
    while (TRY(rows.Next())) {
      Webhook h;
      TRY(rows.Scan(h.id, h.name, h.url, h.sealed, h.enabled, h.created, h.updated));
      hooks.push_back(std::move(h));
    }
  }
  std::string out;
  api::json::Writer w(out);
  w.BeginArray();
  for (const auto& h : hooks) {
    auto events = TRY(WebhookEvents(tx, h.id));
    std::optional<std::string> last;
    {
      // The newest delivery by seq, pending or not; last_delivery is null when the log is empty.
      auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM webhook_deliveries WHERE webhook_id = ? ORDER BY seq DESC LIMIT 1",
                                           kDeliveryColumns),
                               h.id));
      if (TRY(rows.Next())) last = TRY(scanDelivery(rows));
    }
    w.BeginObject();
    w.KeyLiteral("created_at"), writeTime(w, h.created);
    w.KeyLiteral("enabled"), w.Bool(h.enabled);
    w.KeyLiteral("events"), w.BeginArray();
    for (const auto& e : events) w.String(e);
    w.EndArray();
    w.KeyLiteral("id"), w.String(h.id);
    w.KeyLiteral("name"), w.String(h.name);
    w.KeyLiteral("updated_at"), writeTime(w, h.updated);
    w.KeyLiteral("url"), w.String(h.url);
    w.KeyLiteral("last_delivery");
    if (last) w.Verbatim(*last);
    else w.Null();
    w.EndObject();
  }
  w.EndArray();
  return out;
}

Result<std::string> WebhookJSONByID(const db::Tx& tx, const std::string& id) {
  auto list = TRY(WebhooksJSON(tx, std::vector<std::string>{id}));
  // An empty array is written as exactly [], so this text means the id wasn't found. Otherwise the
  // outer brackets are cut, and [{...}] becomes {...}.
  if (list == "[]") return Fail(api::NotFound());
  return list.substr(1, list.size() - 2);
}

// Replaces the whole set. The webhook has no events between the two steps, so both belong in one
// transaction.
static Status setEvents(const db::Tx& tx, const std::string& id, const std::vector<std::string>& events) {
  TRY(tx.Exec("DELETE FROM webhook_events WHERE webhook_id = ?", id));
  for (const auto& e : events) TRY(tx.Exec("INSERT INTO webhook_events (webhook_id, event) VALUES (?, ?)", id, e));
  return {};
}

// Returns the id with the plain secret for the response. The row gets it sealed under
// kSecretLabel, the label sendPending has to open it with.
Result<std::pair<std::string, std::string>> Store::Create(const db::Tx& tx, const std::string& name,
                                                          const std::string& url, bool enabled,
                                                          const std::vector<std::string>& events) const {
  std::string id = tx.NewID(), plain = NewSecret();
  TRY(tx.Exec("INSERT INTO webhooks (id, name, url, enabled, secret, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
              id, name, url, enabled, Sealer->Seal(plain, kSecretLabel), tx.Now(), tx.Now()));
  TRY(setEvents(tx, id, events));
  return std::pair{id, plain};
}

// Writes all three columns, so c must hold the stored values of unchanged fields, as check
// arranges. Unset events keep the present rows, and an unknown id raises no error.
Status UpdateWebhook(const db::Tx& tx, const std::string& id, const Checked& c) {
  TRY(tx.Exec("UPDATE webhooks SET name = ?, url = ?, enabled = ?, updated_at = ? WHERE id = ?", c.name, c.url,
              c.enabled, tx.Now(), id));
  if (c.events) TRY(setEvents(tx, id, *c.events));
  return {};
}

// The old secret is replaced at once: waiting deliveries are signed with the new one, because
// claim reads it when they run.
Result<std::string> Store::Regenerate(const db::Tx& tx, const std::string& id) const {
  std::string plain = NewSecret();
  TRY(tx.Exec("UPDATE webhooks SET secret = ?, updated_at = ? WHERE id = ?", Sealer->Seal(plain, kSecretLabel),
              tx.Now(), id));
  return plain;
}

// ---- events and the delivery log ----

Result<std::map<std::string, std::vector<std::string>>> Subscribers(const db::Tx& tx,
                                                                    const std::vector<std::string>& names) {
  std::map<std::string, std::vector<std::string>> out;
  if (names.empty()) return out;
  std::string sql =
      "SELECT e.event, w.id FROM webhook_events e JOIN webhooks w ON w.id = e.webhook_id "
      "WHERE w.enabled = 1 AND e.event IN (";
  std::vector<db::Arg> args;
  for (std::size_t i = 0; i < names.size(); ++i) sql += i ? ",?" : "?", args.emplace_back(names[i]);
  sql += ") ORDER BY w.seq";
  auto rows = TRY(tx.QueryArgs(sql, args));
  while (TRY(rows.Next())) {
    std::string e, id;
    TRY(rows.Scan(e, id));
    // An event without an enabled subscriber gets no key, which Record relies on to skip it.
    out[e].push_back(std::move(id));
  }
  return out;
}

// Stores the complete body, so what is signed later is this text. The id is the row's key, stands
// in the payload and goes out as Webhook-Id. outcome isn't set here, so claim depends on the
// column's default being 'pending'.
Result<std::string> InsertDelivery(const db::Tx& tx, const std::string& webhookID, std::string_view event,
                                   std::string_view data) {
  std::string id = tx.NewID();
  std::string payload;
  {
    api::json::Writer w(payload);
    w.BeginObject();
    w.KeyLiteral("id"), w.String(id);
    w.KeyLiteral("type"), w.String(event);
    w.KeyLiteral("created_at"), w.String(FormatISO(tx.Now()));
    w.KeyLiteral("data"), w.Verbatim(data.empty() ? std::string_view("{}") : data);
    w.EndObject();
  }
  payload = EscapeForReceivers(std::move(payload));
  TRY(tx.Exec("INSERT INTO webhook_deliveries (id, webhook_id, event, payload, created_at) VALUES (?, ?, ?, ?, ?)", id,
              webhookID, event, payload, tx.Now()));
  // The inner query skips the 50 newest rows and gives the seq of the next. With rows 1 to 51 that
  // is 1, and only row 1 goes; with 50 or fewer it is NULL, the comparison isn't true and nothing
  // is deleted.
  TRY(tx.Exec("DELETE FROM webhook_deliveries WHERE webhook_id = ?1 AND seq <= (SELECT seq FROM webhook_deliveries "
              "WHERE webhook_id = ?1 ORDER BY seq DESC LIMIT 1 OFFSET ?2)",
              webhookID, kLogSize));
  return id;
}

// Newest first. Commas are placed by hand because each row is already finished JSON text.
Result<std::string> Deliveries(const db::Tx& tx, const std::string& webhookID) {
  auto rows = TRY(tx.Query(
      fmt::format("SELECT {} FROM webhook_deliveries WHERE webhook_id = ? ORDER BY seq DESC LIMIT ?", kDeliveryColumns),
      webhookID, kLogSize));
  std::string out = "[";
  bool first = true;
  while (TRY(rows.Next())) {
    if (!first) out += ',';
    first = false;
    out += TRY(scanDelivery(rows));
  }
  return out + "]";
}

Result<std::string> LoadDelivery(const db::Tx& tx, const std::string& deliveryID) {
  auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM webhook_deliveries WHERE id = ?", kDeliveryColumns), deliveryID));
  if (!TRY(rows.Next())) return Fail(api::NotFound());
  return scanDelivery(rows);
}

Status Store::Record(const db::Tx& tx, const std::vector<Event>& events) const {
  std::vector<std::string> names;
  for (const auto& e : events)
    if (std::find(names.begin(), names.end(), e.kind) == names.end()) names.push_back(e.kind);
  if (names.empty()) return {};
  auto subs = TRY(Subscribers(tx, names));
  // Without subscribers the renderers aren't called at all.
  if (subs.empty()) return {};
  // Renderers get the same transaction, with this store's Origin put into its context.
  db::Tx view = tx.WithContext(api::WithOrigin(tx.Context(), Origin));
  // Lasts for this call. Two events about task 7 share the key "task:7", so the task is rendered
  // once.
  std::map<std::string, std::string> rendered;
  for (const auto& e : events) {
    auto it = subs.find(e.kind);
    if (it == subs.end()) continue;
    std::string key = e.subject + ":" + e.id;
    auto cached = rendered.find(key);
    if (cached == rendered.end()) {
      const std::function<Result<std::string>(const db::Tx&, const std::string&)>* fn = nullptr;
      if (e.subject == "task") fn = &Render.Task;
      else if (e.subject == "document") fn = &Render.Document;
      else if (e.subject == "person") fn = &Render.Person;
      else if (e.subject == "note") fn = &Render.Note;
      else return Fail(Error::New("webhooks: unknown subject " + e.subject));
      // A missing renderer is an error, as is an unknown subject, but both surface only once
      // somebody subscribes to the event.
      if (!*fn) return Fail(Error::New("webhooks: no renderer for " + e.subject));
      cached = rendered.emplace(key, TRY((*fn)(view, e.id))).first;
    }
    std::string data;
    {
      api::json::Writer w(data);
      w.BeginObject();
      // The earlier value stands beside the subject: a deadline set for the first time gives
      // {"previous":{"deadline_on":null},"task":{...}}.
      if (e.previous) {
        w.KeyLiteral("previous"), w.BeginObject();
        w.Key(e.previous->first);
        if (e.previous->second) w.String(*e.previous->second);
        else w.Null();
        w.EndObject();
      }
      w.Key(e.subject), w.Verbatim(cached->second);
      w.EndObject();
    }
    // Webhooks share the data, but each gets a delivery with its own id and its own job.
    for (const auto& hook : it->second) {
      auto id = TRY(InsertDelivery(tx, hook, e.kind, data));
      TRY(jobs::Enqueue(tx, "deliver_webhook", DeliverArgs{id}));
    }
  }
  return {};
}

// The callback keeps this pointer, so the store has to outlive the hooks. A batch goes to Record
// in one call, which lets its cache work across the events.
void Store::FollowTasks(tasks::Hooks& h) const {
  h.Events.Add([this](const db::Tx& tx, const std::vector<tasks::Event>& evs) -> Status {
    std::vector<Event> out;
    for (const auto& e : evs) {
      Event ev{e.Type, "task", e.TaskID, std::nullopt};
      // Only this kind and the next carry an earlier value; an unset Previous is sent as null.
      if (e.Type == "task.deadline_changed") ev.previous = std::pair{std::string("deadline_on"), e.Previous};
      if (e.Type == "task.start_changed") ev.previous = std::pair{std::string("start_on"), e.Previous};
      out.push_back(std::move(ev));
    }
    return Record(tx, out);
  });
}

// The callbacks pass on just the id; the document is rendered inside Record, and only if somebody
// subscribes.
void Store::FollowDocuments(documents::Hooks& h) const {
  h.Created.Add([this](const db::Tx& tx, const std::string& id) {
    return Record(tx, {Event{"document.uploaded", "document", id, std::nullopt}});
  });
  h.Summarized.Add([this](const db::Tx& tx, const std::string& id) {
    return Record(tx, {Event{"document.summarized", "document", id, std::nullopt}});
  });
}

void Store::FollowPeople(people::Hooks& h) const {
  h.Created.Add([this](const db::Tx& tx, const std::string& id) {
    return Record(tx, {Event{"person.created", "person", id, std::nullopt}});
  });
}

void Store::FollowNotes(notes::Hooks& h) const {
  h.Saved.Add([](const db::Tx& tx, const notes::Saved& s) -> Status {
    // Avoids a job nobody needs. Record looks again when the job runs, so a webhook switched off
    // in the meantime gets nothing.
    auto subs = TRY(Subscribers(tx, {"note.saved"}));
    if (subs.empty()) return {};
    // Runs a minute after the save, under a key per note, such as webhook_note_saved:7 for note 7.
    // The note is rendered by the job, not at the save.
    return jobs::Enqueue(tx, "webhook_note_saved", NoteArgs{s.ID}, jobs::At(tx.Now() + std::chrono::minutes(1)),
                         jobs::Unique("webhook_note_saved:" + s.ID));
  });
}

Status Store::NoteSaved(const Context& ctx, const std::string& noteID) const {
  Context c = api::WithOrigin(ctx, Origin);
  return DB->Write(c, [&](db::Tx& tx) -> Status {
    if (!Render.LiveNotes) return Fail("webhooks: no note lookup");
    auto live = TRY(Render.LiveNotes(tx, {noteID}));
    // The lookup no longer returns the note, so no event is sent and the job ends without an
    // error.
    if (live.empty()) return {};
    return Record(tx, {Event{"note.saved", "note", noteID, std::nullopt}});
  });
}

// The names have to match those given to jobs::Enqueue in Record and FollowNotes. The handlers
// keep this pointer, so the store has to live as long as jobs can run.
void Store::RegisterJobs(jobs::Runner& r) const {
  r.Register("deliver_webhook", jobs::Handle<DeliverArgs>("deliver_webhook", [this](const Context& ctx, const DeliverArgs& a) {
               return Deliver(ctx, a.id);
             }));
  r.Serial("deliver_webhook");
  r.Register("webhook_note_saved", jobs::Handle<NoteArgs>("webhook_note_saved", [this](const Context& ctx, const NoteArgs& a) {
               return NoteSaved(ctx, a.id);
             }));
}

}  // namespace velmo::webhooks
