// Outgoing webhooks: the owner's subscriptions, the events that become
// signed deliveries, the delivery log, the sender and the API operations.
//
//   webhooks::Store hooks{.DB = &db, .Sealer = &sealer, .Origin = origin, .Send = &sender};
//   hooks.Render.Task = ...;            // the stores that render payload subjects
//   hooks.FollowTasks(tasks.Hooks);     // changes queue deliveries in their own transaction
//   hooks.RegisterJobs(runner);         // "deliver_webhook" sends them, one at a time
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "db/db.hpp"
#include "http/http.hpp"

namespace velmo::secret {
class Sealer;
}
namespace velmo::jobs {
class Runner;
}
namespace velmo::tasks {
struct Hooks;
}
namespace velmo::documents {
struct Hooks;
}
namespace velmo::people {
struct Hooks;
}
namespace velmo::notes {
struct Hooks;
}

namespace velmo::webhooks {

// The event names in their canonical order.
inline constexpr std::array<std::string_view, 9> kEvents = {
    "task.created",      "task.completed",      "task.deadline_changed", "task.start_changed", "task.expired",
    "document.uploaded", "document.summarized", "person.created",        "note.saved"};
bool IsEvent(std::string_view name);

// The sealing label of webhooks.secret.
inline constexpr std::string_view kSecretLabel = "webhooks.secret";

// The Standard Webhooks (v1) signature of one delivery: "v1," and the
// base64 HMAC-SHA256 over "id.timestamp.body"; the secret may carry the
// "whsec_" prefix.
Result<std::string> Sign(std::string_view secret, std::string_view id, std::int64_t timestamp,
                         std::string_view body);

// What one attempt came to.
struct Outcome {
  int status = 0;
  std::optional<std::string> body;
  std::string failure;  // empty: it succeeded
  std::optional<Duration> duration;
  Time at{};
};

// The HTTP sender every delivery goes through.
class Sender {
 public:
  // The production sender: 10 s for the whole exchange, 5 s to connect.
  static std::shared_ptr<Sender> New(bool offline, bool allowPrivate);
  // The same sender with every limit set to `d`.
  std::shared_ptr<Sender> Relaxed(Duration d) const;
  ~Sender();

  // POSTs the signed body to url; never fails, the outcome says how it went.
  Outcome Send(const Context& ctx, std::string_view url, std::string_view secret, std::string_view id,
               std::string_view body, Time now) const;

  // Only loopback addresses may be dialled (the end-to-end test build).
  bool Offline = false;
  // Loopback and private networks may be dialled (the owner's setting);
  // link-local and metadata addresses never are.
  bool AllowPrivate = false;
  Duration Whole = std::chrono::seconds(10);
  Duration Dial = std::chrono::seconds(5);

  struct Pool;

 private:
  Sender();
  std::unique_ptr<Pool> pool_;
};

// Whether `ip` (4 or 16 bytes) is a loopback or private-network address,
// IPv4 forms inside IPv6 judged by the address they carry.
bool PrivateAddr(const sockaddr* address, socklen_t length);
bool LoopbackAddr(const sockaddr* address, socklen_t length);

// An answer's body as the log keeps it: valid UTF-8, no NUL, at most 4096 bytes.
std::string ResponseText(std::string_view raw);

// "10 seconds", "1 hour".
std::string Seconds(Duration d);

// One change to announce.
struct Event {
  std::string kind;
  std::string subject;  // task, document, person, note
  std::string id;
  // Member name ("deadline_on", "start_on") and the date before, for the
  // two date events.
  std::optional<std::pair<std::string, std::optional<std::string>>> previous;
};

// The renderers of payload subjects: the subject's API object as JSON
// text, on a transaction whose context carries the origin.
struct Renderers {
  std::function<Result<std::string>(const db::Tx&, const std::string&)> Task, Document, Person, Note;
  // The ids among the given that name live notes.
  std::function<Result<std::vector<std::string>>(const db::Tx&, const std::vector<std::string>&)> LiveNotes;
};

// A webhook row as read back.
struct Webhook {
  std::string id, name, url, sealed;
  bool enabled = true;
  std::int64_t created = 0, updated = 0;
};

struct Store {
  db::DB* DB = nullptr;
  const secret::Sealer* Sealer = nullptr;
  std::string Origin;
  std::shared_ptr<const Sender> Send;
  webhooks::Renderers Render;

  void FollowTasks(tasks::Hooks& h) const;
  void FollowDocuments(documents::Hooks& h) const;
  void FollowPeople(people::Hooks& h) const;
  void FollowNotes(notes::Hooks& h) const;
  void RegisterJobs(jobs::Runner& r) const;

  // Records the events of one change inside its transaction.
  Status Record(const db::Tx& tx, const std::vector<Event>& events) const;
  // The "webhook_note_saved" job.
  Status NoteSaved(const Context& ctx, const std::string& noteID) const;
  // The "deliver_webhook" job.
  Status Deliver(const Context& ctx, const std::string& deliveryID) const;
  // Makes and sends a test delivery; its delivery object as JSON.
  Result<std::string> Test(const Context& ctx, const std::string& webhookID) const;

  // Creates a webhook; its id and plain secret.
  Result<std::pair<std::string, std::string>> Create(const db::Tx& tx, const std::string& name,
                                                     const std::string& url, bool enabled,
                                                     const std::vector<std::string>& events) const;
  // A new secret for the webhook; the plain secret.
  Result<std::string> Regenerate(const db::Tx& tx, const std::string& id) const;
};

// The subscribers of the given event names: name -> webhook ids in creation order.
Result<std::map<std::string, std::vector<std::string>>> Subscribers(const db::Tx& tx,
                                                                    const std::vector<std::string>& names);
// Adds a delivery (and prunes the log to 50); the new delivery's id.
// `data` is the payload's data object as JSON, empty for {}.
Result<std::string> InsertDelivery(const db::Tx& tx, const std::string& webhookID, std::string_view event,
                                   std::string_view data);
// The delivery objects of a webhook, newest first, at most 50, as JSON array text.
Result<std::string> Deliveries(const db::Tx& tx, const std::string& webhookID);
// One delivery object; 404 when there is none.
Result<std::string> LoadDelivery(const db::Tx& tx, const std::string& deliveryID);
Result<Webhook> LoadWebhook(const db::Tx& tx, const std::string& id);
// A webhook's subscribed events in canonical order.
Result<std::vector<std::string>> WebhookEvents(const db::Tx& tx, const std::string& id);
// Webhook objects (all, or those with the ids given), JSON array text.
Result<std::string> WebhooksJSON(const db::Tx& tx, const std::optional<std::vector<std::string>>& ids);
Result<std::string> WebhookJSONByID(const db::Tx& tx, const std::string& id);

// JSON for receivers: <, >, &, U+2028 and U+2029 escaped inside strings.
std::string EscapeForReceivers(std::string json);

// "whsec_" and the padded base64 of 32 random bytes.
std::string NewSecret();

// The owner's operations.
struct Checked {
  std::string name, url;
  std::optional<std::vector<std::string>> events;
  bool enabled = true;
};
// The normalised address, or a problem text.
std::pair<std::string, std::string> ParseURL(std::string_view text);
std::string HostName(std::string_view url);

Status UpdateWebhook(const db::Tx& tx, const std::string& id, const Checked& c);

// Drops Idempotency-Key from create, rotate_secret and test.
http::Handler IgnoringIdempotency(http::Handler next);

}  // namespace velmo::webhooks
