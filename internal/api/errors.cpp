/*
 * Turns the failures of handlers into HTTP answers. An API error travels inside a velmo::Error as
 * typed detail: BodyReadError attaches one to some failed body reads, AsError finds it again, and
 * Fail picks between a bodiless 499, the error's own envelope and a logged 500. Answers with a
 * body pass through JSON into detail::WriteJSONBody, which sets the content type before the status
 * and the status before the body.
 */
#include "api/errors.hpp"

#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "api/bodyread.hpp"
#include "api/context.hpp"
#include "base/syserr.hpp"
#include "http/server.hpp"
#include "listing/listing.hpp"
#include "valid/valid.hpp"

namespace velmo::api {

std::string Error::Text() const { return fmt::format("{} {}: {}", Status, Code, Message); }

velmo::Error Error::ToError() const { return velmo::Error::WithDetail(Text(), *this); }

const velmo::Error& ErrClientStopped() {
  static const velmo::Error e = velmo::Error::New("the client stopped sending the request body");
  return e;
}

// Puts an answerable error in front of the read error, so that Fail can still find it after
// callers wrap the result again. What matches no case comes back as it is and ends as a 500.
velmo::Error BodyReadError(const velmo::Error& err) {
  if (err.Is(http::ErrBodyTooLarge())) {
    static const velmo::Error tooLarge = Error{413, "payload_too_large", "The request body is too large.", {}, {}};
    return Errorf("{}: {}", tooLarge, err);
  }
  if (err.Is(http::ErrMalformedBody())) {
    static const velmo::Error malformed = Error{400, "malformed_body", "The request body is malformed.", {}, {}};
    return Errorf("{}: {}", malformed, err);
  }
  if (err.Is(http::ErrNoRoom())) {
    static const velmo::Error noRoom =
        Busy("Velmo has no room for the request body just now. Please try again in a moment.", 10);
    return Errorf("{}: {}", noRoom, err);
  }
  // Already marked, so it isn't wrapped a second time.
  if (err.Is(ErrClientStopped())) return err;
  // A cancellation is folded into ErrClientStopped here, so ClientGone later accepts it without
  // asking whether the request's context has ended.
  if (err.Is(http::ErrUnexpectedEOF()) || err.Is(http::ErrConnClosed()) || err.Is(http::ErrTimeout()) ||
      err.Is(ErrCanceled()) || ErrnoOf(err) == ECONNRESET || ErrnoOf(err) == EPIPE)
    return Errorf("{}: {}", ErrClientStopped(), err);
  return err;
}

std::optional<Error> AsError(const velmo::Error& err) {
  // An API error anywhere in the chain wins over a validation or listing error in the same chain.
  if (const auto* e = err.As<Error>()) return *e;
  if (const auto* v = err.As<valid::Error>()) return Error{422, "validation_failed", v->Message, v->Details, {}};
  // The keyset listing refuses an order or direction as a parameter error.
  if (const auto* p = err.As<listing::ParamError>()) return ParamError(p->Name, p->Text);
  return std::nullopt;
}

Error Busy(std::string message, int retryAfterSeconds) {
  Error e{.Status = 503, .Code = "busy", .Message = std::move(message)};
  // The header carries whole seconds as decimal text, so 10 becomes "10".
  e.Header.Set("Retry-After", std::to_string(retryAfterSeconds));
  return e;
}

Error ReadingBusy() {
  return Busy("Velmo is reading other long texts just now. Please try again in a moment.", 5);
}

Error ParamError(std::string_view name, std::string_view text) {
  return Error{400, "invalid_parameter", fmt::format("{} {}.", name, text),
               FieldDetails{{std::string(name), {std::string(text)}}}, {}};
}

bool ClientGone(const http::Request& r, const velmo::Error& err) {
  if (err.Is(ErrClientStopped())) return true;
  // A cancellation alone proves nothing: inner work can be cancelled while the client still waits
  // for an answer.
  return err.Is(ErrCanceled()) && r.ctx.Done();
}

namespace {
constexpr std::string_view kInternalBody = R"({"error":{"code":"internal_error","message":"Something went wrong."}})";

// "retry-after" -> "Retry-After"; a name with characters outside a header
// token stays as it is.
std::string CanonicalName(std::string_view name) {
  static constexpr std::string_view kToken = "!#$%&'*+-.^_`|~";
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && kToken.find(c) == std::string_view::npos)
      return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // Plain ASCII arithmetic, so "x-REQUEST-id" becomes "X-Request-Id": a letter is raised at the
    // start and after each hyphen, and lowered elsewhere.
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

struct EnvelopeBody {
  std::string code;
  std::string message;
  Omittable<FieldDetails> details;
};
BOOST_DESCRIBE_STRUCT(EnvelopeBody, (), (code, message, details))
struct Envelope {
  EnvelopeBody error;
};
BOOST_DESCRIBE_STRUCT(Envelope, (), (error))
}  // namespace

void Fail(http::ResponseWriter& w, http::Request& r, const velmo::Error& err) {
  // Must come before AsError: a cancellation holds no API error and would otherwise be logged and
  // reported as a server failure.
  if (ClientGone(r, err)) {
    Logger(r.ctx).Info("request cancelled by the client", {{"err", err}});
    w.WriteHeader(499);
    return;
  }
  auto e = AsError(err);
  if (!e) {
    Logger(r.ctx).Error("request failed", {{"err", err}});
    detail::Failed(r.ctx, err);
    // The client gets a fixed sentence; the real error goes to the log and the hook only.
    e = Error{500, "internal_error", "Something went wrong.", {}, {}};
  }
  // Headers go in before JSON, which writes the status and the body.
  for (const auto& f : e->Header.Fields()) w.header().Add(CanonicalName(f.name), f.value);
  Envelope env{{e->Code, e->Message, {}}};
  // Empty details stay unset, which leaves the member out of the envelope.
  if (!e->Details.empty()) env.error.details = e->Details;
  JSON(w, e->Status, env);
}

namespace detail {
// The value is fully encoded before this runs, so a failed encoding can still change the status:
// the partial text is thrown away for the fixed body.
void WriteJSONBody(http::ResponseWriter& w, int status, std::string& body, bool ok) {
  if (ok) {
    body += '\n';
  } else {
    body.assign(kInternalBody);
    status = 500;
  }
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(body);
}
}  // namespace detail

}  // namespace velmo::api
