// The send-to service: e-mails forwarded to the install's address and
// items sent through the public send API wait there sealed to the install;
// the collector fetches, opens and adds them, and the owner manages the
// forwarding address, its senders and the send API's tokens.
//
//   sendto::Service s;
//   s.DB = &db, s.Client = &client, s.Kivo = &link;
//   s.Adders.Tasks = [&](const db::Tx& tx, const sendto::TaskItem& t) { ... };
//   s.RegisterJobs(runner);  // "collect_deposits" every two minutes
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "db/db.hpp"
#include "kivo/kivo.hpp"

namespace velmo::jobs {
class Runner;
}

namespace velmo::sendto {

// The HPKE info strings the send-to service seals with.
inline constexpr std::string_view kItemInfo = "velmo send-to item v1.0";   // 23 bytes
inline constexpr std::string_view kForwardInfo = "velmo forwarded email";  // 21 bytes
static_assert(kItemInfo.size() == 23 && kForwardInfo.size() == 21);

// ---- the client ----

struct ServiceError {
  int Status = 0;
  std::string Code, Message, RetryAfter;
  std::string Text() const;
};
const ServiceError* AsServiceError(const Error& err);
bool isStatus(const Error& err, std::initializer_list<int> statuses);

struct Senders {
  bool Anyone = false;
  std::vector<std::string> Addresses;
};
struct Mailbox {
  std::optional<std::string> Address;
  sendto::Senders Senders;
  int Waiting = 0;
};
struct Message {
  std::string ID;
  kivo::ServiceTime ReceivedAt;
  std::int64_t Size = 0;
  std::string KeyID;
};
struct Deposit {
  std::string ID, Kind, Via;
  kivo::ServiceTime ReceivedAt;
  std::int64_t Size = 0;
  std::string KeyID;
};
struct Waiting {
  int Forwarded = 0, API = 0;
};
struct DepositPage {
  std::vector<Deposit> Deposits;
  std::optional<std::string> Next;
  int Expired = 0;
  sendto::Waiting Waiting;
};
struct Token {
  std::string ID, Name, Ending;
  kivo::ServiceTime CreatedAt, LastUsedAt;
};
struct APITokens {
  std::vector<Token> Tokens;
  std::string URL;
  sendto::Waiting Waiting;
  std::optional<Token> Made;
  std::string New;
};

class Client {
 public:
  Client(std::string baseURL, std::string userAgent);
  Result<sendto::Mailbox> Mailbox(const Context& ctx, const std::string& token) const;
  Result<sendto::Mailbox> Address(const Context& ctx, const std::string& token, bool replace) const;
  Result<sendto::Mailbox> SetSenders(const Context& ctx, const std::string& token, const Senders& s) const;
  Result<std::vector<sendto::Message>> Messages(const Context& ctx, const std::string& token) const;
  Result<std::string> Message(const Context& ctx, const std::string& token, const std::string& id) const;
  Status Delete(const Context& ctx, const std::string& token, const std::string& id) const;
  Result<DepositPage> Deposits(const Context& ctx, const std::string& token, const std::string& after, int limit) const;
  Result<std::string> Deposit(const Context& ctx, const std::string& token, const std::string& id) const;
  Status Finish(const Context& ctx, const std::string& token, const std::string& id, std::string_view outcome) const;
  Result<sendto::APITokens> APITokens(const Context& ctx, const std::string& token) const;
  Result<sendto::APITokens> MakeAPIToken(const Context& ctx, const std::string& token, const std::string& name) const;
  Status RevokeAPIToken(const Context& ctx, const std::string& token, const std::string& id) const;

  std::string BaseURL;
  std::string UserAgent;
  std::chrono::seconds Timeout{120};

  // The raw or JSON answer of one call (raw: a sealed body).
  Result<std::string> do_(const Context& ctx, std::string_view method, const std::string& path,
                          const std::string& token, std::optional<std::string> body, bool raw) const;
};

// ---- envelopes and items ----

const Error& ErrNewerForm();   // "sendto: the item is in a newer form than this copy of Velmo reads"
const Error& ErrWrongKind();   // "sendto: the item is of a kind this copy of Velmo doesn't add"
const Error& ErrDetails();     // "sendto: the item's details can't be read"

struct File {
  std::string Name, Type;
  std::int64_t Size = 0;
  std::string Bytes;
};
struct Item {
  std::string ID, Kind;
  Time ReceivedAt{};
  std::string Fields;  // raw JSON, empty when absent
  std::optional<sendto::File> File;
};
Result<Item> openEnvelope(std::string_view bytes);

// What the stores are handed.
struct TaskItem {
  std::string ID, Title, DescriptionHTML, StartOn, DeadlineOn, ExpiresOn, List, Project, Assignee, Source;
  Time At{};
};
struct NoteItem {
  std::string ID, Title, BodyHTML, Category;
  std::vector<std::string> Tags, People, Projects;
  std::string Source;
  Time At{};
};
struct EventItem {
  std::string ID, Title, Date;
  bool AllDay = false;
  std::string StartTime, EndTime, TimeZone, Location, Notes, Source;
  Time At{};
};
struct FileItem {
  std::string ID, Filename, File, Name, Folder, DatedOn;
  std::vector<std::string> People, Projects;
  std::string Source;
  Time At{};
};
struct Adders {
  std::function<Status(const db::Tx&, const TaskItem&)> Tasks;
  std::function<Status(const db::Tx&, const NoteItem&)> Notes;
  std::function<Status(const db::Tx&, const EventItem&)> Calendar;
  std::function<Status(const Context&, const FileItem&)> Document, Email;
};

// ---- the account link as the collector sees it ----

class Kivo {
 public:
  virtual ~Kivo() = default;
  virtual Result<kivo::Status> Get(const Context& ctx) = 0;
  virtual Result<std::string> InstallToken(const Context& ctx) = 0;
  virtual Result<std::string> KeyID(const Context& ctx) = 0;
  virtual Result<std::string> Open(const Context& ctx, std::string_view info, std::string_view sealed) = 0;
  virtual void Refused(const std::string& token) = 0;
  virtual Result<std::string> Token(const Context& ctx) = 0;
};
// kivo::Service as a Kivo.
class Link : public Kivo {
 public:
  explicit Link(kivo::Service* s) : s_(s) {}
  Result<kivo::Status> Get(const Context& ctx) override { return s_->Get(ctx); }
  Result<std::string> InstallToken(const Context& ctx) override { return s_->InstallToken(ctx); }
  Result<std::string> KeyID(const Context& ctx) override { return s_->KeyID(ctx); }
  Result<std::string> Open(const Context& ctx, std::string_view info, std::string_view sealed) override {
    return s_->Open(ctx, info, sealed);
  }
  void Refused(const std::string& token) override { s_->Refused(token); }
  Result<std::string> Token(const Context& ctx) override { return s_->Token(ctx); }

 private:
  kivo::Service* s_;
};

// A failed adding: "adding an item sent to Velmo: " and the error.
struct AddError {
  Error Cause;
};
const AddError* AsAddError(const Error& err);

// ---- the owner's view ----

struct APIToken {
  std::string ID, Name, Ending;
  Time CreatedAt{};
  std::optional<Time> LastUsedAt;
};
struct State {
  bool Available = false;
  std::string Reason;
  std::string Address;
  sendto::Senders Senders{true, {}};
  int Waiting = 0;
  std::string Error;
  Time CheckedAt{}, CollectedAt{};
  int Lost = 0, Unreadable = 0;
};
struct APIState {
  bool Available = false;
  std::string Reason, URL;
  std::vector<APIToken> Tokens;
  int Waiting = 0;
  std::string Error;
  Time CheckedAt{}, CollectedAt{};
  int Skipped = 0, Lost = 0, Expired = 0;
};
std::string StateJSON(const State& s);
std::string APIStateJSON(const APIState& s);
bool isEmail(std::string_view text);

struct Service {
  db::DB* DB = nullptr;
  log::Logger Log;
  const sendto::Client* Client = nullptr;
  sendto::Kivo* Kivo = nullptr;
  // ImportForwarded of the documents store, and whether its error means
  // the bytes aren't an e-mail.
  std::function<Status(const Context&, std::string_view raw, Time at, const std::string& id)> ImportForwarded;
  std::function<bool(const Error&)> NotAnEmail;
  sendto::Adders Adders;

  void RegisterJobs(jobs::Runner& r);
  Status Collect(const Context& ctx);
  void collectQuietly(const Context& ctx);

  Result<State> Get(const Context& ctx);
  Result<State> Replace(const Context& ctx);
  Result<State> SetSenders(const Context& ctx, bool anyone, const std::vector<std::string>& addresses);
  Result<State> Check(const Context& ctx);
  Result<State> Dismiss(const Context& ctx);
  Result<APIState> GetAPI(const Context& ctx);
  // The state, the token's secret and its id.
  Result<std::tuple<APIState, std::string, std::string>> MakeToken(const Context& ctx, const std::string& name);
  Result<APIState> RevokeToken(const Context& ctx, const std::string& id);
  Result<APIState> CheckAPI(const Context& ctx);
  Result<APIState> DismissAPI(const Context& ctx);

  Status add(const Context& ctx, const Item& item);
  bool unreachable(const Context& ctx, const Error& err, std::string_view request);

  // Runs a call with an access token (the install's when `install`), once
  // more with a fresh one when the service refuses the first.
  Status withToken(const Context& ctx, bool install, const std::function<Status(const std::string&)>& call);

 private:
  struct Tally;
  Status collectOne(const Context& ctx, const std::string& token, const std::string& keyID, Tally& t,
                    const sendto::Deposit& d);
  Status collectForwarded(const Context& ctx, const std::string& token, const std::string& keyID, Tally& t,
                          const sendto::Deposit& d);
  Result<std::string> importForwarded(const Context& ctx, const std::string& keyID,
                                      const std::function<Result<std::string>()>& fetch, const std::string& id,
                                      Time receivedAt, const std::string& listedKey);
  Status collectMessages(const Context& ctx, const std::string& token);
  Result<bool> failed(const Context& ctx, const std::string& id);
  Status forget(const Context& ctx, const std::string& id);
  Status collected(const Context& ctx, int waiting, int lost, int unreadable, bool flag);
  Status apiCollected(const Context& ctx, int waiting, int expired, const Tally& t);
  Result<State> state(const Context& ctx, const kivo::Status& s);
  Result<APIState> apiState(const Context& ctx, const kivo::Status& s);
  Status saw(const Context& ctx, const sendto::Mailbox& m);
  Status sawToken(const Context& ctx, const sendto::APITokens& t);
  Error apiError(const Context& ctx, const Error& err, std::string_view request);
  Result<State> change(const Context& ctx, std::string_view request,
                       const std::function<Result<sendto::Mailbox>(const std::string&)>& call);

  std::mutex collecting_;
  std::set<std::string> kept_;
};

}  // namespace velmo::sendto
