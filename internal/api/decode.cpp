/*
 * Reads a request body once under its path's limit, swaps in a replayable copy, and picks the JSON
 * text a handler's record is filled from. ReadBody is the base: Body, RequireJSON and DecodeBody
 * go through it, so they can run in any order on one request. DecodeBody splits the text into
 * members, unwraps the resource's member if it holds an object, and refuses empty objects and null
 * characters. The views it returns point into the shared bytes, which the caller must keep through
 * `hold`. DecodeFailure then words what the typed reading reports.
 */
#include "api/decode.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "api/bodyread.hpp"
#include "api/strutil.hpp"
#include "http/server.hpp"
#include "valid/valid.hpp"

namespace velmo::api {

namespace {

// A body already read: hands out the same bytes again from the start.
class BufferedBody : public http::Body {
 public:
  explicit BufferedBody(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // off_ never passes the size, so the subtraction can't wrap; at the end n is 0, which
    // ReadBody's loop takes as the end of the body.
    std::size_t n = std::min(buf.size(), bytes_->size() - off_);
    std::copy_n(bytes_->data() + off_, n, buf.data());
    off_ += n;
    return n;
  }
  const std::shared_ptr<const std::string>& bytes() const { return bytes_; }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::size_t off_ = 0;
};

const Error& TooLarge() {
  // Never freed, so the reference stays valid even while static objects are destroyed at exit.
  static const Error& e = *new Error{413, "payload_too_large", "The request body is too large.", {}, {}};
  return e;
}

velmo::Error InvalidJSON() {
  static const velmo::Error e = Error{400, "invalid_json", "The request body isn't valid JSON.", {}, {}}.ToError();
  return e;
}

// Reads the whole body once, under the path's limit, and puts it back.
Result<std::shared_ptr<const std::string>> ReadBody(http::Request& r) {
  static const auto kEmpty = std::make_shared<const std::string>();
  // Only a length of exactly 0 means no body; a negative one is unknown and has to be read to find
  // out.
  if (!r.body || r.content_length == 0) return kEmpty;
  // Already gathered by an earlier call: share the same bytes, but in a new body, so that reading
  // starts at offset 0 again even if someone had read part of it.
  if (auto* b = dynamic_cast<BufferedBody*>(r.body.get())) {
    auto bytes = b->bytes();
    r.body = std::make_shared<BufferedBody>(bytes);
    return bytes;
  }
  const std::size_t limit = IsUploadPath(r.path) ? kUploadBodyLimit : kBodyLimit;
  auto bytes = std::make_shared<std::string>();
  // The declared length is only a hint, capped so that a huge claim can't reserve more than the
  // limit plus one byte.
  if (r.content_length > 0) bytes->reserve(std::min<std::size_t>(std::size_t(r.content_length), limit + 1));
  char buf[64 * 1024];
  while (bytes->size() <= limit) {
    // Reads at most one byte past the limit, enough to tell a body that is too long: under 4 MiB
    // (4194304) the loop ends at 4194305 bytes. Inside the loop `want` is at least 1.
    std::size_t want = std::min(sizeof buf, limit + 1 - bytes->size());
    auto n = r.body->Read(std::span<char>(buf, want));
    if (!n) {
      // Every failed read is the client's doing, broken framing, a body the
      // server stopped gathering at the limit and one it had no room for
      // aside.
      const velmo::Error& err = n.error();
      if (err.Is(http::ErrMalformedBody()) || err.Is(http::ErrBodyTooLarge()) || err.Is(http::ErrNoRoom()))
        return velmo::Fail(BodyReadError(err));
      return velmo::Fail(Errorf("{}: {}", ErrClientStopped(), err));
    }
    if (*n == 0) break;
    bytes->append(buf, *n);
  }
  if (bytes->size() > limit) return velmo::Fail(TooLarge());
  std::shared_ptr<const std::string> shared = std::move(bytes);
  r.body = std::make_shared<BufferedBody>(shared);
  return shared;
}

struct Member {
  std::string name;
  // Points into the text given to Members, so that text must outlive the member.
  std::string_view raw;
};

// Reads a JSON object (or null) into its members, each name once with its
// last value (a map), sorted by name. Anything else fails.
Result<std::vector<Member>> Members(std::string_view text) {
  json::Reader r(text);
  std::vector<Member> out;
  auto bad = [] { return velmo::Fail(InvalidJSON()); };
  if (r.ConsumeNull()) {
    if (!r.Finish()) return bad();
    return out;
  }
  if (!r.BeginObject()) return bad();
  for (bool first = true;; first = false) {
    std::string_view name;
    bool more = false;
    if (!r.NextMember(first, name, more)) return bad();
    if (!more) break;
    Member m{std::string(name), {}};
    if (!r.Skip(&m.raw)) return bad();
    out.push_back(std::move(m));
  }
  if (!r.Finish()) return bad();
  // The sort must be stable: equal names stay in body order, so the loop below keeps the last of
  // each run. {"a":1,"b":2,"a":3} becomes a=3, b=2.
  std::stable_sort(out.begin(), out.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
  std::vector<Member> unique;
  unique.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    if (i + 1 == out.size() || out[i + 1].name != out[i].name) unique.push_back(std::move(out[i]));
  return unique;
}

// Binary search, so the members must be sorted by name, as Members leaves them.
const Member* Find(const std::vector<Member>& members, std::string_view name) {
  auto it = std::lower_bound(members.begin(), members.end(), name,
                             [](const Member& m, std::string_view n) { return m.name < n; });
  return it != members.end() && it->name == name ? &*it : nullptr;
}

// The field named by a NUL character in the body, if any.
std::optional<std::string> NulField(const std::vector<Member>& members) {
  for (const auto& m : members) {
    // Names are already decoded and hold a real NUL, while raw values still hold the escape. Such
    // a name can't be shown as a field, hence "base".
    if (m.name.find('\0') != std::string::npos) return "base";
    // A cheap filter only: an escaped backslash followed by u0000 matches too, so NulPath decides.
    if (m.raw.find("\\u0000") == std::string_view::npos) continue;
    if (auto p = json::NulPath(m.raw, m.name)) return p;
  }
  return std::nullopt;
}

}  // namespace

bool IsUploadPath(std::string_view path) {
  constexpr std::string_view kBase = "/api/v1";
  if (!path.starts_with(kBase)) return false;
  path.remove_prefix(kBase.size());
  if (path == "/uploads" || path == "/documents" || path == "/email_imports") return true;
  auto withID = [&](std::string_view prefix, std::string_view suffix) {
    // The size test refuses an empty identifier and keeps the subtraction below from wrapping: in
    // "/people/avatar" (14 characters) prefix (8) and suffix (7) both match by sharing a slash.
    if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size())
      return false;
    auto id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    return id.find('/') == std::string_view::npos;
  };
  return withID("/people/", "/avatar") || withID("/projects/", "/cover_photo");
}

Result<std::string> Body(http::Request& r) {
  auto b = TRY(ReadBody(r));
  return std::string(*b);
}

Status RequireJSON(http::Request& r) {
  if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") return {};
  if (r.content_length == 0 || IsUploadPath(r.path)) return {};
  std::string ct = r.header.Get("Content-Type");
  std::string_view type = detail::Trim(std::string_view(ct).substr(0, std::min(ct.find(';'), ct.size())));
  if (http::EqualFold(type, "application/json")) return {};
  // Of unknown length, so only reading tells whether the body is blank. ReadBody puts it back for
  // the handler.
  if (r.content_length < 0) {
    auto body = TRY(ReadBody(r));
    if (detail::Trim(*body).empty()) return {};
  }
  return velmo::Fail(
      Error{415, "unsupported_media_type", "Send the request body as JSON (Content-Type: application/json).", {}, {}});
}

namespace detail {

Result<std::string_view> DecodeBody(http::Request& r, std::string_view key, std::shared_ptr<const std::string>& hold) {
  hold = TRY(ReadBody(r));
  std::string_view chosen = *hold;
  auto members = TRY(Members(chosen));
  // The wrapped form: {"task": {...}}.
  if (const Member* wrapped = Find(members, key)) {
    // `inner` views the body bytes, not the member list, so it survives the replacement of
    // `members` below. A member of that name that isn't an object leaves the body read as bare.
    auto inner = Trim(wrapped->raw);
    if (!inner.empty() && inner.front() == '{') {
      chosen = inner;
      members = TRY(Members(chosen));
    }
  }
  // Reached by null, {} and an empty wrapped object; members beside the wrapper don't count.
  if (members.empty()) return velmo::Fail(ParamError(key, "is missing or invalid"));
  if (auto field = NulField(members)) {
    valid::Errors errs;
    errs.Add(*field, "can't contain a null character");
    return velmo::Fail(errs.Err().error());
  }
  return chosen;
}

velmo::Error DecodeFailure(const velmo::Error& err) {
  if (const auto* te = err.As<json::TypeError>(); te && !te->path.empty()) {
    // Only the top-level field is named: "items[1].name" is cut at the bracket to "items".
    auto name = te->path.substr(0, te->path.find_first_of(".["));
    if (!name.empty()) return ParamError(name, "is invalid");
  }
  return InvalidJSON();
}

}  // namespace detail

bool IsID(std::string_view s) {
  // The 32 characters allowed below carry 5 bits each, 130 in all for 26; a first character of at
  // most 7 keeps the value within 128.
  if (s.size() != 26 || s[0] < '0' || s[0] > '7') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z' && c != 'i' && c != 'l' && c != 'o' && c != 'u');
  });
}

IDResult ID(const RawJSON& raw) {
  auto text = detail::Trim(raw.text);
  if (text.empty() || text == "null") return {"", true, true};
  std::string s;
  if (!json::Unmarshal(text, s)) return {"", false, false};
  // Trimmed a second time, now for blanks inside the quotes.
  auto id = std::string(detail::Trim(s));
  if (id.empty()) return {"", true, true};
  // Must be checked before the move below empties `id`.
  bool ok = IsID(id);
  return {std::move(id), false, ok};
}

}  // namespace velmo::api
