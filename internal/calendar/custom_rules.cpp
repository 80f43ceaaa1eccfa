// The owner's event-type rules as records: the checks of a rule as sent,
// its create, change, move and removal (whole, with a deletion record each,
// no undo; also every rule naming a feed when that feed goes), the preview
// count and the JSON form.
#include <algorithm>
#include <unordered_map>

#include "api/models/calendar.gen.hpp"
#include "base/encoding.hpp"
#include "calendar/entries.hpp"
#include "calendar/types.hpp"
#include "listing/listing.hpp"
#include "sync/sync.hpp"
#include "text/text.hpp"

namespace velmo::calendar {

namespace {

// createRule refuses a new rule once this many are stored, so the hundredth is accepted and the
// next one is not.
constexpr int kMaxRules = 100;
constexpr std::size_t kMaxConditions = 20;

// Turns a minute of the day into a zero-padded clock reading: 545 gives 545 / 60 = 9 and 545 % 60
// = 5, so "09:05".
std::string hhmm(int minute) { return fmt::format("{:02}:{:02}", minute / 60, minute % 60); }

// Compares index by index, so the same conditions in another order count as different. The folded
// text is left out because it is derived from text.
bool sameConditions(const std::vector<ruleCondition>& a, const std::vector<ruleCondition>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].kind != b[i].kind || a[i].text != b[i].text || a[i].comparison != b[i].comparison ||
        a[i].count != b[i].count || a[i].from != b[i].from || a[i].to != b[i].to || a[i].feedID != b[i].feedID)
      return false;
  return true;
}

// The position is clamped to 0 through 1,000,000 while it is still 64 bits wide, so the cast to
// int can't change it: 5,000,000,000 becomes 1,000,000 and -3 becomes 0.
Status moveRule(const db::Tx& tx, std::string_view id, std::int64_t position) {
  return listing::MoveTo(tx, "calendar_type_rules", id, int(std::clamp<std::int64_t>(position, 0, 1'000'000)));
}

}  // namespace

// Passed to valid::Errors as the way to name a field. "conditions[0].count" gives "Condition 1
// number"; a field without the prefix, a numeric index or the closing "]." falls through to
// Humanize.
std::string ruleFieldName(std::string_view field) {
  // "conditions[N].member" reads "Condition N+1 <member's word>".
  static constexpr std::string_view kPrefix = "conditions[";
  if (field.starts_with(kPrefix)) {
    const auto close = field.find("].", kPrefix.size());
    const std::string_view index = field.substr(kPrefix.size(), close - kPrefix.size());
    const std::string_view member = close == std::string_view::npos ? "" : field.substr(close + 2);
    // At most eight digits, so the std::stoi below and the 1 added to its result stay inside an
    // int.
    bool digits = !index.empty() && index.size() < 9;
    for (char c : index) digits = digits && c >= '0' && c <= '9';
    static const std::map<std::string_view, std::string_view> kWords = {
        {"kind", "kind"}, {"text", "text"}, {"comparison", "comparison"}, {"count", "number"},
        {"from", "start"}, {"to", "end"},   {"feed_id", "calendar"}};
    if (digits && close != std::string_view::npos) {
      auto it = kWords.find(member);
      // A member without an entry in kWords is shown under its own name.
      const std::string word = it != kWords.end() ? std::string(it->second) : std::string(member);
      return fmt::format("Condition {} {}", std::stoi(std::string(index)) + 1, word);
    }
  }
  return valid::Humanize(field);
}

// An empty result can mean that the type was absent, null or invalid. Only the invalid case adds
// to errs, so the caller has to check errs before using the result, and has to look at Set itself
// where absent and null differ, as updateRule does.
std::optional<std::string> checkRuleType(valid::Errors& errs, const api::Opt<std::string>& typeKey) {
  if (!typeKey.Set || typeKey.Null) return std::nullopt;
  if (!isEventType(typeKey.Value)) {
    errs.Add("type_key", "must be a valid type key or null");
    return std::nullopt;
  }
  return typeKey.Value;
}

// Turns the conditions as sent into ruleCondition values. Bad input is collected in errs under the
// index of its condition, so one answer can report several mistakes; only a failed query ends the
// check early. The list returned may hold invalid entries, and callers must stop on errs.Err()
// before they store or match it.
Result<std::vector<ruleCondition>> checkConditions(const db::Tx& tx, valid::Errors& errs,
                                                   const std::vector<ConditionInput>& in) {
  std::vector<ruleCondition> out;
  // An empty list is an error here, and callers pass one for null conditions, so a rule can't be
  // saved without a condition.
  if (in.empty()) {
    errs.Add("conditions", "can't be empty");
    return out;
  }
  if (in.size() > kMaxConditions) {
    errs.Add("conditions", fmt::format("can't have more than {}", kMaxConditions));
    return out;
  }
  bool calendarSeen = false;
  for (std::size_t n = 0; n < in.size(); ++n) {
    const ConditionInput& c = in[n];
    auto field = [&](std::string_view member) { return fmt::format("conditions[{}].{}", n, member); };
    auto str = [](const api::Opt<std::string>& o) { return o.Null ? std::string() : o.Value; };
    ruleCondition r;
    r.kind = str(c.kind);
    if (r.kind == "name_contains" || r.kind == "name_equals" || r.kind == "location_contains" ||
        r.kind == "attendee_email_contains") {
      // The blank and length checks run on the squished text, which is also what gets stored. The
      // limit counts runes, not bytes, so accented letters don't shorten it.
      r.text = text::Squish(str(c.text));
      if (r.text.empty())
        errs.Add(field("text"), "can't be blank");
      else if (RuneCount(r.text) > 200)
        errs.Add(field("text"), "is too long (maximum is 200 characters)");
      // Kept in memory beside the text; insertConditions writes only the text itself.
      r.folded = text::Fold(r.text);
    } else if (r.kind == "attendee_count") {
      r.comparison = str(c.comparison);
      if (r.comparison != "at_least" && r.comparison != "at_most" && r.comparison != "exactly")
        errs.Add(field("comparison"), "is not included in the list");
      if (!c.count.Set || c.count.Null)
        errs.Add(field("count"), "can't be blank");
      else if (c.count.Value < 1 || c.count.Value > 999)
        errs.Add(field("count"), "must be from 1 to 999");
      else
        r.count = int(c.count.Value);
    } else if (r.kind == "starts_between") {
      auto minute = [&](const api::Opt<std::string>& o, std::string_view member) -> std::optional<int> {
        const std::string t(text::TrimSpace(str(o)));
        if (t.empty()) {
          errs.Add(field(member), "can't be blank");
          return std::nullopt;
        }
        auto m = clock(t);
        if (!m) errs.Add(field(member), "must be a time, HH:MM");
        return m;
      };
      auto from = minute(c.from, "from");
      auto to = minute(c.to, "to");
      // Only equal times are refused. A start later than the end passes, so 22:00 to 06:00 is kept
      // as 1320 and 360. The comparison is skipped when either time failed its own check, which
      // avoids a second message for one mistake.
      if (from && to && *from == *to) errs.Add(field("to"), "can't be the same as the start");
      r.from = from.value_or(0);
      r.to = to.value_or(0);
    } else if (r.kind == "calendar") {
      if (calendarSeen) errs.Add(field("kind"), "can only be used once");
      calendarSeen = true;
      // Absent and null differ here: absent is an error, while null leaves feedID empty, which
      // stands for My Velmo Calendar.
      if (!c.feed_id.Set) {
        errs.Add(field("feed_id"), "must be a calendar feed's id, or null for My Velmo Calendar");
      } else if (!c.feed_id.Null) {
        std::int64_t found = 0;
        TRY(tx.QueryRow("SELECT count(*) FROM calendar_feeds WHERE id = ?", c.feed_id.Value).Scan(found));
        if (found == 0) errs.Add(field("feed_id"), "isn't one of your calendars (it may have been removed)");
        r.feedID = c.feed_id.Value;
      }
    } else {
      errs.Add(field("kind"), "is not included in the list");
    }
    // Pushed even when a check failed, so the list keeps the order and the indexes of the input.
    out.push_back(std::move(r));
  }
  return out;
}

// Replaces the whole set of a rule's conditions. Because the old rows go first, the same call
// serves a new rule and a changed one. The index in the list becomes the stored position.
Status insertConditions(const db::Tx& tx, std::string_view ruleID, const std::vector<ruleCondition>& conditions) {
  TRY(tx.Exec("DELETE FROM calendar_type_rule_conditions WHERE rule_id = ?", ruleID));
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    const auto& c = conditions[i];
    // Text is the fallback, so a new kind that doesn't use text must be added to this line, or its
    // row would carry text. The columns a kind doesn't use are written as NULL.
    const bool isText = c.kind != "attendee_count" && c.kind != "starts_between" && c.kind != "calendar";
    const bool count = c.kind == "attendee_count", between = c.kind == "starts_between";
    TRY(tx.Exec("INSERT INTO calendar_type_rule_conditions (rule_id, position, kind, text, comparison, count, "
                "from_minute, to_minute, feed_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                ruleID, std::int64_t(i), c.kind, isText ? std::optional<std::string>(c.text) : std::nullopt,
                count ? std::optional<std::string>(c.comparison) : std::nullopt,
                count ? std::optional<std::int64_t>(c.count) : std::nullopt,
                between ? std::optional<std::int64_t>(c.from) : std::nullopt,
                between ? std::optional<std::int64_t>(c.to) : std::nullopt,
                c.kind == "calendar" ? c.feedID : std::nullopt));
  }
  return {};
}

// Returns the new rule's id and the count that typeUntyped gives. All checks, the limit on rules
// included, report together through errs before the first write.
Result<std::pair<std::string, int>> createRule(const Store& s, const db::Tx& tx, const RuleInput& in) {
  valid::Errors errs(ruleFieldName);
  const auto type = checkRuleType(errs, in.type_key);
  const auto conditions =
      TRY(checkConditions(tx, errs, in.conditions.Set && !in.conditions.Null ? in.conditions.Value
                                                                             : std::vector<ConditionInput>{}));
  // The highest position is read as well as the count, because the two can differ. With no rules
  // it is 0, so the first rule gets position 1.
  std::int64_t count = 0, highest = 0;
  TRY(tx.QueryRow("SELECT count(*), coalesce(max(position), 0) FROM calendar_type_rules").Scan(count, highest));
  if (count >= kMaxRules) errs.Add("base", fmt::format("You can have up to {} rules", kMaxRules));
  TRY(errs.Err());
  const std::string id = tx.NewID();
  TRY(tx.Exec("INSERT INTO calendar_type_rules (id, position, type_key, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
              id, highest + 1, type, tx.Now(), tx.Now()));
  TRY(insertConditions(tx, id, conditions));
  // The rule is first added at the end and then moved, so a position sent is applied to a row that
  // already exists. The move comes before typeUntyped, which then runs with the rules in their
  // final order.
  if (in.position.Set && !in.position.Null) TRY(moveRule(tx, id, in.position.Value));
  const int typed = TRY(typeUntyped(s, tx));
  return std::pair{id, typed};
}

// Changes only what was sent: an absent type or absent conditions keep their stored values.
// Returns the count from typeUntyped, or 0 when neither the type nor the conditions changed.
Result<int> updateRule(const Store& s, const db::Tx& tx, std::string_view id, const RuleInput& in) {
  const std::vector<std::string> ids{std::string(id)};
  auto found = TRY(loadRules(tx, &ids));
  if (found.empty()) return Fail(api::NotFound());
  const typeRule& stored = found.front();
  valid::Errors errs(ruleFieldName);
  std::optional<std::string> type = stored.typeKey;
  // Set is tested first because checkRuleType gives the same empty result for absent and null, and
  // here null must clear the type while absent keeps it.
  if (in.type_key.Set) type = checkRuleType(errs, in.type_key);
  std::vector<ruleCondition> conditions;
  const bool newConditions = in.conditions.Set;
  if (newConditions)
    conditions = TRY(checkConditions(tx, errs, in.conditions.Null ? std::vector<ConditionInput>{} : in.conditions.Value));
  TRY(errs.Err());
  // Sending the stored values again is no change: the rows and updated_at are then not rewritten
  // here, and typeUntyped doesn't run.
  const bool changed = type != stored.typeKey || (newConditions && !sameConditions(conditions, stored.conditions));
  if (changed) {
    TRY(tx.Exec("UPDATE calendar_type_rules SET type_key = ?, updated_at = ? WHERE id = ?", type, tx.Now(), id));
    if (newConditions) TRY(insertConditions(tx, id, conditions));
  }
  // Outside the block above, so a request that sends only a position still moves the rule.
  if (in.position.Set && !in.position.Null) TRY(moveRule(tx, id, in.position.Value));
  if (!changed) return 0;
  return typeUntyped(s, tx);
}

// Counts for a rule that isn't saved: the candidate is added to the typer's rules in memory, and
// nothing is written here.
Result<int> preview(const Store& s, const db::Tx& tx, const RuleInput& in) {
  valid::Errors errs(ruleFieldName);
  auto conditions = TRY(checkConditions(
      tx, errs, in.conditions.Set && !in.conditions.Null ? in.conditions.Value : std::vector<ConditionInput>{}));
  TRY(errs.Err());
  typer t = TRY(newTyper(s, tx));
  if (in.id.Set && !in.id.Null) {
    auto it = std::find_if(t.rules.begin(), t.rules.end(), [&](const typeRule& r) { return r.id == in.id.Value; });
    if (it == t.rules.end()) return Fail(api::NotFound());
    // Drops the stored rule and those after it, so the candidate takes its place behind the
    // earlier ones. With rules A, B, C and the id of B, the list becomes A, candidate, and index 1
    // is counted. Without an id the candidate follows all the rules.
    t.rules.erase(it, t.rules.end());
  }
  typeRule candidate;
  candidate.conditions = std::move(conditions);
  t.rules.push_back(std::move(candidate));
  return t.countMatching(tx, int(t.rules.size()) - 1);
}

Result<api::CalendarTypeRule> ruleJSON(const typeRule& r) {
  api::CalendarTypeRule out;
  out.id = r.id;
  out.position = r.position;
  out.type_key = r.typeKey;
  out.created_at = api::Time(FromUnixMillis(r.created));
  out.updated_at = api::Time(FromUnixMillis(r.updated));
  // Each kind fills its own variant of the condition model; the text kinds share the last branch.
  for (const auto& c : r.conditions) {
    api::CalendarTypeRuleCondition j;
    if (c.kind == "attendee_count") {
      TRY(j.FromCalendarTypeRuleAttendeeCountCondition(
          {api::CalendarTypeRuleAttendeeCountConditionComparison(c.comparison), c.count,
           api::CalendarTypeRuleAttendeeCountConditionKind(c.kind)}));
    } else if (c.kind == "starts_between") {
      TRY(j.FromCalendarTypeRuleStartsBetweenCondition(
          {hhmm(c.from), api::CalendarTypeRuleStartsBetweenConditionKind(c.kind), hhmm(c.to)}));
    } else if (c.kind == "calendar") {
      TRY(j.FromCalendarTypeRuleCalendarCondition({c.feedID, api::CalendarTypeRuleCalendarConditionKind(c.kind)}));
    } else {
      TRY(j.FromCalendarTypeRuleTextCondition({api::CalendarTypeRuleTextConditionKind(c.kind), c.text}));
    }
    out.conditions.push_back(std::move(j));
  }
  return out;
}

// Answers in the order of ids, whatever order loadRules returns. An id without a rule is skipped,
// so the result can be shorter than ids, and callers that ask for one rule treat an empty result
// as not found.
Result<std::vector<api::CalendarTypeRule>> rulesJSON(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::vector<api::CalendarTypeRule> out;
  const auto rules = TRY(loadRules(tx, &ids));
  std::unordered_map<std::string, const typeRule*> byID;
  // The map points into rules, which therefore has to stay unchanged until the loop below is done.
  for (const auto& r : rules) byID.emplace(r.id, &r);
  for (const auto& id : ids)
    if (auto it = byID.find(id); it != byID.end()) out.push_back(TRY(ruleJSON(*it->second)));
  return out;
}

// The ids go in as one JSON list, so one statement serves any number of them. A deletion is
// recorded for each id given, whether or not a row existed, so callers pass ids they have found.
Status deleteRules(const db::Tx& tx, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  TRY(tx.Exec("DELETE FROM calendar_type_rules WHERE id IN (SELECT value FROM json_each(?))", *jsonList(ids)));
  return sync::Record(tx, "calendar_type_rule", ids);
}

// One condition naming the feed is enough to remove the whole rule, its other conditions included.
// DISTINCT keeps a rule's id from being listed, and so recorded, twice.
Status deleteFeedRules(const db::Tx& tx, std::string_view feedID) {
  std::vector<std::string> ids;
  auto rows = TRY(tx.Query("SELECT DISTINCT rule_id FROM calendar_type_rule_conditions WHERE feed_id = ? ORDER BY rule_id",
                           feedID));
  while (TRY(rows.Next())) {
    std::string id;
    TRY(rows.Scan(id));
    ids.push_back(std::move(id));
  }
  return deleteRules(tx, ids);
}

}  // namespace velmo::calendar
