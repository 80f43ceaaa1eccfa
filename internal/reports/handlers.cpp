/*
 * Accepts error reports over HTTP and hands them to the report service. A web report is rate
 * limited, decoded, checked, copied into a Report and queued in one write transaction; the first
 * step that fails answers the request and ends it. The test endpoint throws and catches an
 * exception of its own, then passes it to the service as a panic. Both endpoints draw on the same
 * rate limit and answer 202, which promises acceptance, not delivery.
 */
#include "reports/handlers.hpp"

#include <boost/describe.hpp>
#include <fmt/format.h>

#include "api/decode.hpp"
#include <algorithm>

#include "api/models/reports.gen.hpp"
#include "base/crash.hpp"
#include "base/encoding.hpp"
#include "db/db.hpp"
#include "valid/valid.hpp"

namespace velmo::reports {

namespace {

constexpr std::size_t kMaxBody = 16384;

struct webFrame {
  std::string function;
  std::string file;
  std::int64_t line = 0;
  std::int64_t column = 0;
};
BOOST_DESCRIBE_STRUCT(webFrame, (), (function, file, line, column))

struct webInput {
  std::string kind;
  std::string type;
  std::string message;
  // Set and Null tell a missing list from an explicit null. Both are refused, while an empty list
  // passes.
  api::Opt<std::vector<webFrame>> frames;
  std::optional<std::string> browser;
};
BOOST_DESCRIBE_STRUCT(webInput, (), (kind, type, message, frames, browser))

std::size_t runes(std::string_view s) { return RuneCount(s); }

// Gathers the failures of all fields before returning, so one answer can name several. A body of
// exactly 16384 bytes still passes.
Status validate(const webInput& in, std::size_t size) {
  valid::Errors errs;
  if (size > kMaxBody) errs.Add("base", fmt::format("is too large (maximum is {} KB)", kMaxBody / 1024));
  if (in.kind != "error" && in.kind != "panic") errs.Add("kind", "is not included in the list");
  if (in.type.empty())
    errs.Add("type", "can't be blank");
  else if (runes(in.type) > 200)
    errs.Add("type", "is too long (maximum is 200 characters)");
  if (runes(in.message) > 1000) errs.Add("message", "is too long (maximum is 1000 characters)");
  if (!in.frames.Set || in.frames.Null)
    errs.Add("frames", "can't be blank");
  else if (in.frames.Value.size() > 50)
    errs.Add("frames", "is too long (maximum is 50 frames)");
  // Stops at 50 even when the list is longer: 51 frames give the length error plus checks of
  // indexes 0 to 49 only.
  if (in.frames.Set && !in.frames.Null)
    for (std::size_t i = 0; i < in.frames.Value.size() && i < 50; ++i) {
      const webFrame& f = in.frames.Value[i];
      std::string field = fmt::format("frames[{}]", i);
      if (runes(f.function) > 500 || runes(f.file) > 500)
        errs.Add(field, "has a function or file over 500 characters");
      else if (f.line < 0 || f.column < 0)
        errs.Add(field, "has a negative line or column");
    }
  static constexpr std::string_view kBrowsers[] = {"chrome", "safari", "firefox", "edge", "other"};
  if (in.browser && std::find(std::begin(kBrowsers), std::end(kBrowsers), *in.browser) == std::end(kBrowsers))
    errs.Add("browser", "is not included in the list");
  return errs.Err();
}

std::string clientKey(const http::Request& r) { return ratelimit::ClientKey(r.ctx); }

}  // namespace

void Handlers::CreateErrorReport(http::ResponseWriter& w, http::Request& r, api::CreateErrorReportParams) {
  // A null Limits means no rate limiting.
  if (Limits && !Limits->Allow(ratelimit::ErrorReports, clientKey(r))) return api::Fail(w, r, ratelimit::Requests());
  webInput in;
  if (auto st = api::Decode(r, "error_report", in); !st) return api::Fail(w, r, st.error());
  auto body = api::Body(r);
  if (!body) return api::Fail(w, r, body.error());
  if (auto st = validate(in, body->size()); !st) return api::Fail(w, r, st.error());
  Report rep;
  rep.source = "web";
  rep.kind = in.kind;
  rep.type = in.type;
  rep.message = in.message;
  // Must follow validate, which has already refused a missing or null list.
  for (const auto& f : in.frames.Value) rep.frames.push_back(Frame{f.function, f.file, f.line, f.column});
  if (in.browser) rep.browser = *in.browser;
  // With Never set, a valid report is dropped here and the client still gets 202.
  if (!S->Env().Never) {
    Status st = S->DB->Write(r.ctx, [&](db::Tx& tx) { return S->Enqueue(tx, rep); });
    if (!st) return api::Fail(w, r, st.error());
  }
  w.WriteHeader(202);
}

void Handlers::CreateTestErrorReport(http::ResponseWriter& w, http::Request& r) {
  if (!S->Env().Forced()) return api::Fail(w, r, api::NotFound());
  if (Limits && !Limits->Allow(ratelimit::ErrorReports, clientKey(r))) return api::Fail(w, r, ratelimit::Requests());
  // std::current_exception yields a non-null pointer only while an exception is being handled,
  // hence the real throw.
  try {
    throw TestCrash{};
  } catch (...) {
    S->Panic(r.ctx, std::current_exception(), CaptureStack());
  }
  w.WriteHeader(202);
}

}  // namespace velmo::reports
