/*
 * Builds the /api/v1 handler and turns parameter failures into answers. RoutesWith creates the
 * mux, has the operations registered through RouterOptions and adds the fallback; a request then
 * passes IDFilters before the mux sees it. Handle puts the matched pattern into the request
 * context, where ParamErrorAnswer finds it again to tell path values from query values and to pick
 * the message. The typed details that the three error constructors attach carry the parameter name
 * to it.
 */
#include "api/router.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "api/decode.hpp"

namespace velmo::api {

namespace {

const ContextKey<std::string> kPattern{"api.pattern"};

constexpr std::string_view kTimeText = "must be an ISO 8601 time with a UTC offset, e.g. 2026-10-01T09:30:00Z";
constexpr std::string_view kDateText = "must be a date (YYYY-MM-DD)";

// Parameter name to the text of its message.
const std::map<std::string_view, std::string_view>& Messages() {
  static const std::map<std::string_view, std::string_view> m{
      {"limit", "must be a whole number from 1 to 100"},
      {"cursor", "is invalid or belongs to a different listing"},
      {"count", "must be true or false"},
      {"pinned", "must be true or false"},
      {"since", kTimeText},
      {"updated_since", kTimeText},
      {"days", "must be a whole number from 1 to 90"},
      {"from", kDateText},
      {"to", kDateText},
      {"parameter", "is missing or invalid"},
  };
  return m;
}

// Route pattern and parameter name to a text that replaces the table's.
const std::map<std::pair<std::string_view, std::string_view>, std::string_view>& Overrides() {
  // The key is the full pattern with method and base path, as Handle composes it, so a renamed
  // route needs its entry here changed too.
  static const std::map<std::pair<std::string_view, std::string_view>, std::string_view> m{
      {{"GET /api/v1/people/{id}/meetings", "limit"}, "must be a whole number from 1 to 20"},
  };
  return m;
}

std::string_view IDText(std::string_view name, std::string_view path) {
  if (name == "person_id" && path.starts_with("/api/v1/person_links")) return "must be a person id";
  if (name == "ai_provider_id" && path.starts_with("/api/v1/ai_models")) return "must be a provider id";
  return "must be an id";
}

std::string_view TextFor(std::string_view name, std::string_view path) {
  if (name.ends_with("_id")) return IDText(name, path);
  const auto& m = Messages();
  if (auto it = m.find(name); it != m.end()) return it->second;
  return "is invalid";
}

// True when the pattern has the wildcard {name} (or {name...}).
bool HasWildcard(std::string_view pattern, std::string_view name) {
  return pattern.find("{" + std::string(name) + "}") != std::string_view::npos ||
         pattern.find("{" + std::string(name) + "...}") != std::string_view::npos;
}

}  // namespace

velmo::Error InvalidParamFormat(std::string_view name, const velmo::Error& cause) {
  return velmo::Error::WithDetail(fmt::format("Invalid format for parameter {}: {}", name, cause.Text()),
                                  InvalidParamFormatError{std::string(name), cause});
}

velmo::Error RequiredParam(std::string_view name) {
  return velmo::Error::WithDetail(fmt::format("Query argument {} is required, but not found", name),
                                  RequiredParamError{std::string(name)});
}

velmo::Error TooManyValuesForParam(std::string_view name, int count) {
  return velmo::Error::WithDetail(fmt::format("Expected one value for {}, got {}", name, count),
                                  TooManyValuesForParamError{std::string(name), count});
}

void RouterOptions::Handle(std::string_view method, std::string_view path, http::Handler h) const {
  std::string pattern = fmt::format("{} {}{}", method, BaseURL, path);
  // The pattern is captured by value, since the handler outlives this call, and is set before h
  // runs because h may report a parameter error.
  BaseRouter->Handle(pattern, [pattern, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    r.ctx = WithValue(r.ctx, kPattern, pattern);
    h(w, r);
  });
}

std::string MatchedPattern(const http::Request& r) {
  const auto* p = r.ctx.Value(kPattern);
  return p ? *p : std::string();
}

std::optional<Error> IDFilters(const http::Request& r) {
  auto q = r.Query();
  for (const auto& f : q.Fields()) {
    // Repeated fields are checked one by one, so a good value does not hide a bad one after it.
    if (!std::string_view(f.name).ends_with("_id") || IsID(f.value)) continue;
    return ParamError(f.name, IDText(f.name, r.path));
  }
  return std::nullopt;
}

void ParamErrorAnswer(http::ResponseWriter& w, http::Request& r, const velmo::Error& err) {
  std::string pattern = MatchedPattern(r);
  // The fallback name for an error with none of the three details; it has its own entry in
  // Messages.
  std::string name = "parameter";
  if (const auto* e = err.As<InvalidParamFormatError>()) {
    // A path value that does not convert names nothing that exists, so the answer is 404 instead
    // of a parameter error, as for /remote/devices/abc with an integer id.
    if (HasWildcard(pattern, e->ParamName) && !r.PathValue(e->ParamName).empty()) {
      Fail(w, r, NotFound());
      return;
    }
    name = e->ParamName;
  } else if (const auto* e = err.As<RequiredParamError>()) {
    name = e->ParamName;
  } else if (const auto* e = err.As<TooManyValuesForParamError>()) {
    name = e->ParamName;
  }
  std::string_view text = TextFor(name, r.path);
  const auto& o = Overrides();
  if (auto it = o.find({pattern, name}); it != o.end()) text = it->second;
  Fail(w, r, ParamError(name, text));
}

http::Handler RoutesWith(const std::function<void(const RouterOptions&)>& register_operations) {
  auto mux = std::make_shared<http::Mux>();
  RouterOptions o{mux.get(), "/api/v1", ParamErrorAnswer};
  register_operations(o);
  // Takes whatever no operation matched, a known path with another method included, so DELETE on a
  // path registered for GET gets this 404.
  mux->Handle("/api/v1/", [](http::ResponseWriter& w, http::Request& r) {
    Fail(w, r, Error{404, "not_found", "No such endpoint.", {}, {}});
  });
  // The captured shared pointer keeps the mux alive; o held a raw pointer to it.
  return [mux](http::ResponseWriter& w, http::Request& r) {
    if (auto e = IDFilters(r)) {
      Fail(w, r, *e);
      return;
    }
    mux->ServeHTTP(w, r);
  };
}

Result<std::int64_t> Whole(const http::Values& q, std::string_view name, std::int64_t largest, std::string_view text) {
  // Zero can stand for absence because the accepted values start at 1.
  if (!q.Has(name)) return std::int64_t(0);
  std::string v = q.Get(name);
  auto bad = [&] { return velmo::Fail(ParamError(name, text)); };
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return bad();
  auto nz = v.find_first_not_of('0');
  // All zeros are refused, and leading zeros do not count: 007 leaves one digit. Up to 18 digits
  // fit in 64 bits, so stoll cannot overflow.
  if (nz == std::string::npos || v.size() - nz > 18) return bad();
  std::int64_t n = std::stoll(v.substr(nz));
  if (n < 1 || n > largest) return bad();
  return n;
}

}  // namespace velmo::api
