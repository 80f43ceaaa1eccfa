/*
 * Answers a search request: it checks the parameters, turns the scope into a set of providers and
 * a list of kinds, and has Groups() run them. A failed check answers with an error and returns, so
 * nothing is searched for a bad request. The Before hooks run after the checks and before the read
 * transaction opens. The time zone, if a date was given, and the results are then read on that one
 * transaction.
 */
#include "search/handlers.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/errors.hpp"
#include "api/models/search.gen.hpp"
#include "base/encoding.hpp"
#include "search/common.hpp"
#include "text/text.hpp"

namespace velmo::search {

namespace {

// The elements of a comma-separated list, each trimmed.
std::vector<std::string> SplitTypes(std::string_view s) {
  // An empty part stays in the list: "note,,task" gives three elements, and the empty one then
  // fails the check against GroupOrder().
  std::vector<std::string> out;
  for (;;) {
    auto comma = s.find(',');
    out.emplace_back(text::TrimSpace(s.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

void Handlers::Search(http::ResponseWriter& w, http::Request& r, api::SearchParams p) {
  std::string q = p.q.value_or("");
  if (RuneCount(q) > kMaxQuery)
    return api::Fail(w, r, api::ParamError("q", fmt::format("must be at most {} characters", kMaxQuery)));
  if (q.find('\0') != std::string::npos) return api::Fail(w, r, api::ParamError("q", "can't contain a null character"));

  std::string scope = p.scope ? p.scope->str() : std::string();
  bool link = p.scope && scope == "link";
  std::vector<std::string> types;
  if (p.types) {
    types = SplitTypes(*p.types);
    for (const auto& t : types)
      if (!Has(GroupOrder(), t) || (t == "company" && !link))
        return api::Fail(w, r,
                         api::ParamError("types", fmt::format("must be a comma-separated list of {}",
                                                              fmt::join(Kinds(), ", "))));
  }
  if (p.scope && scope != "names" && scope != "content" && scope != "link")
    return api::Fail(w, r, api::ParamError("scope", "must be names, content or link"));
  if (link)
    for (const auto& t : types)
      if (!Has(LinkKinds(), t) && t != "company")
        return api::Fail(w, r,
                         api::ParamError("types", fmt::format("can only be {} or company when scope is link",
                                                              fmt::join(LinkKinds(), ", "))));
  bool content = p.scope && scope == "content";
  // The list must be a single "document"; naming it twice is refused as well.
  if (content && p.types && !(types.size() == 1 && types[0] == "document"))
    return api::Fail(w, r, api::ParamError("types", "can only be document when scope is content"));
  if (p.limit && (*p.limit < 1 || *p.limit > kMaxLimit))
    return api::Fail(w, r,
                     api::ParamError("limit", fmt::format("must be a whole number from 1 to {}", kMaxLimit)));

  // Declared outside the branches because providers may point at it until Groups() returns.
  Providers contentOnly;
  const Providers* providers = &Types;
  std::vector<std::string> kinds;
  if (link) {
    providers = &Link;
    // LinkKinds() has no company, so that group comes only when types names it.
    kinds = p.types ? types : LinkKinds();
  } else if (content) {
    contentOnly = {Content};
    providers = &contentOnly;
    kinds = {"document"};
  } else {
    kinds = p.types ? types : Kinds();
  }
  int limit = p.limit ? static_cast<int>(*p.limit) : kDefaultLimit;
  std::string folded = text::Fold(q);

  for (const auto& hook : Before)
    if (auto st = hook(r.ctx); !st) return api::Fail(w, r, st.error());

  std::vector<api::SearchGroup> groups;
  Status st = DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    // Groups() gets a pointer to this day, or null when no date was asked for, so it has to live
    // through that call.
    std::optional<search::Day> day;
    if (p.on) {
      const date::time_zone* zone = TRY(Zone(tx));
      day = DayIn(p.on->days(), zone);
    }
    groups = TRY(Groups(tx, *providers, folded, day ? &*day : nullptr, limit, kinds));
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, api::Single<std::vector<api::SearchGroup>>{std::move(groups)});
}

}  // namespace velmo::search
