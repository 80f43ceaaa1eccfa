/*
 * Makes a POST sent with an Idempotency-Key run once and answers its repeats from the database for
 * a day. Service::Idempotent wraps a handler: it reduces the request to a digest, claims the key
 * as a row without a status, and lets the handler write into a recorder. A 2xx answer is then
 * saved in that row; after any other answer or an exception the row is deleted, so a retry runs
 * afresh. Claiming and saving are separate transactions, and the handler runs between them.
 */
#include "api/api.hpp"
#include "auth/internal.hpp"

namespace velmo::auth {

namespace {

// Keeps the answer instead of sending it.
class recorder : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  // The first code wins, and after a Write the status stays at 200, since the head counts as sent
  // by then.
  void WriteHeader(int code) override {
    if (wrote_) return;
    status_ = code;
    wrote_ = true;
  }
  Status Write(std::string_view data) override {
    wrote_ = true;
    body_.append(data);
    return {};
  }
  Status Flush() override { return {}; }

  http::Header header_;
  int status_ = 200;
  bool wrote_ = false;
  std::string body_;
};

// An empty header is stored as NULL, so a replay leaves it out instead of sending it empty.
std::optional<std::string> nullString(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

api::Error keyError(std::string message, std::string detail) {
  api::Error e{400, "invalid_parameter", std::move(message)};
  e.Details["Idempotency-Key"] = {std::move(detail)};
  return e;
}

}  // namespace

void StoredResponse::write(http::ResponseWriter& w) const {
  w.header().Set("Idempotent-Replayed", "true");
  if (location) w.header().Set("Location", *location);
  if (contentType) w.header().Set("Content-Type", *contentType);
  w.WriteHeader(status);
  (void)w.Write(body);
}

// Ends in one of three ways: replay is set, id names a fresh row, or an error is returned. Lookup
// and insert share one write transaction, so two equal requests can't both claim the key.
Result<Claim> claimKey(db::DB& db, const http::Request& r, std::int64_t tokenID, std::string_view key,
                       std::string_view digestBytes) {
  Claim out;
  std::string d(digestBytes);
  TRY(db.Write(r.ctx, [&](db::Tx& tx) -> Status {
    Time now = tx.Now();
    TRY(tx.Exec("DELETE FROM idempotency_keys WHERE created_at <= ?", now - std::chrono::hours(24)));
    auto rows = TRY(tx.Query(
        "SELECT id, request_digest, status, body, content_type, location, created_at FROM idempotency_keys "
        "WHERE api_token_id = ? AND key = ? AND method = 'POST' AND path = ?",
        tokenID, key, r.path));
    if (TRY(rows.Next())) {
      std::int64_t id = 0;
      db::Bytes stored;
      std::optional<std::int64_t> status;
      std::optional<db::Bytes> body;
      std::optional<std::string> contentType, location;
      Time created{};
      TRY(rows.Scan(id, stored, status, body, contentType, location, created));
      // Compared before the status, so another body is refused even while the first request still
      // runs.
      if (std::string(stored.begin(), stored.end()) != d)
        return Fail(api::Error{422, "idempotency_key_reused",
                               "This Idempotency-Key was already used with a different request body."});
      if (status) {
        StoredResponse s;
        s.status = int(*status);
        if (body) s.body.assign(body->begin(), body->end());
        s.contentType = contentType;
        s.location = location;
        out.replay = std::move(s);
        return {};
      }
      // No status means the handler hasn't finished. A row 59 seconds old is in use; at 60 it
      // counts as abandoned and is replaced by a new claim.
      if (created > now - std::chrono::seconds(60))
        return Fail(api::Error{409, "idempotency_key_in_use",
                               "A request with this Idempotency-Key is still in progress. Retry shortly."});
      TRY(tx.Exec("DELETE FROM idempotency_keys WHERE id = ?", id));
    }
    auto res = TRY(tx.Exec(
        "INSERT INTO idempotency_keys (api_token_id, key, method, path, request_digest, created_at, updated_at) "
        "VALUES (?, ?, 'POST', ?, ?, ?, ?)",
        tokenID, key, r.path, blob(d), now, now));
    out.id = res.lastInsertId;
    return {};
  }));
  return out;
}

http::Handler Service::Idempotent(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "POST" || !r.header.Has("Idempotency-Key")) return next(w, r);
    auto [session, token] = FromContext(r.ctx);
    if (!token)
      return api::Fail(w, r, keyError("Idempotency-Key needs a bearer token.", "needs a bearer token"));
    std::string key = r.header.Get("Idempotency-Key");
    if (key.empty() || RuneCount(key) > 255)
      return api::Fail(w, r, keyError("The Idempotency-Key header must be 1 to 255 characters.", "is invalid"));
    // A Digests entry may put another request in place of r, so the code below works with *req.
    http::Request* req = &r;
    std::string d;
    // Filled in later; the guard holds a reference, so it runs whatever is set by then on every
    // way out, exceptions included.
    std::function<void()> release;
    struct releaser {
      std::function<void()>& fn;
      ~releaser() {
        if (fn) fn();
      }
    } releaseOnExit{release};
    if (auto it = Digests.find(r.path); it != Digests.end()) {
      auto got = it->second(r);
      if (!got) return api::Fail(w, r, got.error());
      release = std::move(got->release);
      if (got->request) req = got->request;
      d = std::move(got->digest);
    }
    if (d.empty()) {
      auto body = api::Body(*req);
      if (!body) return api::Fail(w, *req, body.error());
      d = digest(*body);
    }
    auto claim = claimKey(*DB, *req, token->ID, key, d);
    if (!claim) return api::Fail(w, *req, claim.error());
    if (claim->replay) return claim->replay->write(w);
    // A client that hangs up must not stop the row from being saved or deleted, or its retry would
    // get 409 until the claim is 60 seconds old.
    Context keep = WithoutCancel(req->ctx);
    std::int64_t id = claim->id;
    recorder rec;
    try {
      next(rec, *req);
    } catch (...) {
      (void)DB->Write(keep, [&](db::Tx& tx) -> Status {
        TRY(tx.Exec("DELETE FROM idempotency_keys WHERE id = ?", id));
        return {};
      });
      throw;
    }
    Status st = DB->Write(keep, [&](db::Tx& tx) -> Status {
      if (rec.status_ >= 200 && rec.status_ <= 299) {
        TRY(tx.Exec(
            "UPDATE idempotency_keys SET status = ?, body = ?, content_type = ?, location = ?, updated_at = ? WHERE id = ?",
            rec.status_, db::Blob(rec.body_.data(), rec.body_.size()), nullString(rec.header_.Get("Content-Type")),
            nullString(rec.header_.Get("Location")), tx.Now(), id));
      } else {
        TRY(tx.Exec("DELETE FROM idempotency_keys WHERE id = ?", id));
      }
      return {};
    });
    // Only logged, because the handler's work is done and its answer is still owed to the client.
    if (!st) api::Logger(req->ctx).Error("remembering an idempotent response", {{"err", st.error()}});
    // Clears all the names before adding any: in one loop, the second value of a repeated header
    // would delete the first.
    for (const auto& f : rec.header_.Fields()) w.header().Del(f.name);
    for (const auto& f : rec.header_.Fields()) w.header().Add(f.name, f.value);
    w.WriteHeader(rec.status_);
    if (!rec.body_.empty()) (void)w.Write(rec.body_);
  };
}

}  // namespace velmo::auth
