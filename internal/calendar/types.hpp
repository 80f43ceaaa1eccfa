// Event types: the built-in title words, the saved types of feed
// components and the owner's choices; the owner's type rules, their
// matching against events and the typing of events still untyped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "api/models/calendar.gen.hpp"
#include "calendar/internal.hpp"
#include "listing/listing.hpp"

namespace velmo::calendar {

// ---------------------------------------------------------------- title words

// The folded words of a text, a standalone 1:1 as the word "velmoonetoone".
std::vector<std::string> typeWords(std::string_view text);
// The type the title words give, and whether they decided: (key, true)
// when they agree on one type, ("", true) when they name several, ("",
// false) when none occurs.
std::pair<std::string, bool> titleType(std::string_view title);
// Whether a key is one of the vocabulary's event types.
bool isEventType(std::string_view key);

// One parenthesised condition on the column for a parsed event_types
// filter, with its arguments; none for an empty filter.
std::optional<std::pair<std::string, std::vector<listing::Value>>> eventTypeWhere(
    std::string_view column, const std::vector<std::string>& filter);

// ---------------------------------------------------------------- rules

struct ruleEvent;

struct ruleCondition {
  std::string kind, text, folded, comparison;
  int count = 0, from = 0, to = 0;
  std::optional<std::string> feedID;
  bool matches(const ruleEvent& e) const;
};

struct typeRule {
  std::string id;
  std::int64_t position = 0;
  std::optional<std::string> typeKey;
  std::vector<ruleCondition> conditions;
  std::int64_t created = 0, updated = 0;
  // At least one condition, and every one holds.
  bool matches(const ruleEvent& e) const;
};

// What conditions read of one event; texts folded.
struct ruleEvent {
  std::string name, location;
  std::vector<std::string> emails;  // only when a rule reads attendees
  int attendees = 1;
  int start = -1;  // minute of the day in the owner's zone; -1 for all day
  std::string feedID;  // empty for an own entry
};

// A stored feed event read for typing.
struct feedComponent {
  ruleEvent ev;
  std::string title;
  bool complete = false;
};

// An event waiting for a type: a feed component (feedID, uid, rid) or an
// own entry (entryID).
struct untypedEvent {
  std::string feedID, uid, rid, entryID;
  ruleEvent ev;
};

// The owner's rules and zone for one transaction.
struct typer {
  std::vector<typeRule> rules;  // by position, then id
  const Zone* owner = &Zone::UTC();

  // The index of the first rule that matches, or -1.
  int first(const ruleEvent& e) const;
  // The matched rule's type (none for a rule without one), or nothing.
  std::optional<std::optional<std::string>> match(const ruleEvent& e) const;
  bool needsAttendees() const;
  // Every untyped event, feed events first (in batches of 500), then entries.
  Status eachUntyped(const db::Tx& tx, const std::function<Status(const untypedEvent&)>& visit) const;
  // Gives untyped events the type of their first matching rule; entries one
  // each and feed series once.
  Result<int> typeUntyped(const db::Tx& tx) const;
  // How many untyped events would first match the rule at that index.
  Result<int> countMatching(const db::Tx& tx, int index) const;
};

Result<typer> newTyper(const Store& s, const db::Tx& tx);
// The rules with those ids (all without a list), by position, then id.
Result<std::vector<typeRule>> loadRules(const db::Tx& tx, const std::vector<std::string>* ids = nullptr);
int startMinute(Time t, const Zone& zone);
Result<std::unordered_map<std::int64_t, feedComponent>> feedRuleEvents(const db::Tx& tx,
                                                                        const std::vector<std::int64_t>& ids,
                                                                        const Zone& owner, bool withAttendees);
ruleEvent entryRuleEvent(std::string_view title, const std::optional<std::string>& location,
                         std::optional<std::int64_t> startsAt, const Zone& owner);
// The type a new entry gets: its first matching rule's, else the title words'.
std::optional<std::string> entryType(const typer& t, const ruleEvent& e, std::string_view title);
Result<int> typeUntyped(const Store& s, const db::Tx& tx);

// ---------------------------------------------------------------- saved types

// The resolved type of each stored event found: the owner's choice for the
// series when there is one, else the saved type.
Result<std::unordered_map<std::int64_t, std::optional<std::string>>> eventTypes(const db::Tx& tx,
                                                                                const std::vector<std::int64_t>& ids);
// The type each new stored event gets ("" for none), by rules, title words
// and attendees.
Result<std::unordered_map<std::int64_t, std::string>> inferFeedTypes(const db::Tx& tx, const typer& t,
                                                                      const std::vector<std::int64_t>& ids);
// Saves the types of at most 500 events without a saved row (of one feed,
// or of all when feedID is empty); how many.
Result<int> assignEventTypesBatch(const db::Tx& tx, const typer& t, std::string_view feedID,
                                  const std::map<std::string, std::optional<std::string>, std::less<>>* masters);
Status assignNewEventTypes(const db::Tx& tx, const typer& t, std::string_view feedID);
Status pruneEventTypes(const db::Tx& tx, std::string_view feedID);
Status setEventType(const db::Tx& tx, std::string_view feedID, std::string_view uid,
                    const std::optional<std::string>& typeKey);
// At start: saves a type for every stored event still without one, each
// batch in its own write transaction.
Status AssignMissingTypes(const Store& s, const Context& ctx);

// ---------------------------------------------------------------- rules as records

struct ConditionInput {
  api::Opt<std::string> kind, text, comparison;
  api::Opt<std::int64_t> count;
  api::Opt<std::string> from, to, feed_id;
};
BOOST_DESCRIBE_STRUCT(ConditionInput, (), (kind, text, comparison, count, from, to, feed_id))

struct RuleInput {
  api::Opt<std::string> id, type_key;
  api::Opt<std::vector<ConditionInput>> conditions;
  api::Opt<std::int64_t> position;
  bool any() const { return type_key.Set || conditions.Set || position.Set; }
};
BOOST_DESCRIBE_STRUCT(RuleInput, (), (id, type_key, conditions, position))

std::string ruleFieldName(std::string_view field);
Result<std::vector<ruleCondition>> checkConditions(const db::Tx& tx, valid::Errors& errs,
                                                   const std::vector<ConditionInput>& in);
std::optional<std::string> checkRuleType(valid::Errors& errs, const api::Opt<std::string>& typeKey);
Status insertConditions(const db::Tx& tx, std::string_view ruleID, const std::vector<ruleCondition>& conditions);

Result<std::pair<std::string, int>> createRule(const Store& s, const db::Tx& tx, const RuleInput& in);
Result<int> updateRule(const Store& s, const db::Tx& tx, std::string_view id, const RuleInput& in);
Result<int> preview(const Store& s, const db::Tx& tx, const RuleInput& in);

Result<api::CalendarTypeRule> ruleJSON(const typeRule& r);
Result<std::vector<api::CalendarTypeRule>> rulesJSON(const db::Tx& tx, const std::vector<std::string>& ids);

}  // namespace velmo::calendar
