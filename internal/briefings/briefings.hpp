// Person briefings: the numbered inputs a model is given about one person
// (tasks delegated to them, what notes say about them and the people around
// them, key dates, the next meeting, facts), the briefing's life from
// preparing to ready or failed, its points and their sources, and the
// owner's covering and removing of points, which later briefings of the
// person honour. Everything runs inside the caller's transaction and makes
// no model calls.
//
//   auto [g, found] = TRY(store.Gather(tx, personID, briefingID, insightsOn, zone));
//   TRY(briefings::Ready(tx, id, model, "briefing-2", g, briefings::Keep(points, g.Inputs.size())));
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "api/models/briefings.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "base/error.hpp"
#include "db/db.hpp"

namespace date {
class time_zone;
}
namespace velmo::people {
struct Hooks;
}

namespace velmo::briefings {

// The sections of a briefing, in order; the first two can be covered.
inline constexpr std::array<std::string_view, 5> Sections = {"talking_points", "open_loops", "since_last", "coming_up",
                                                             "worth_remembering"};
bool Coverable(std::string_view section);

// One numbered line of a briefing's inputs.
struct Input {
  std::int64_t N = 0;
  std::string Type, Line;
  bool New = false, Open = false, Upcoming = false;
  std::string Key, Fingerprint, Label, NoteID, TaskID, PersonID, Relationship;
  int rank = 0;
};

// The inputs of one briefing.
struct Gathered {
  std::string PersonID, Name;
  std::vector<Input> Inputs;
  std::optional<std::int64_t> Since;
  bool InsightsUsed = false;
  std::chrono::sys_days Today{};
};

// A point as the model proposes it.
struct Point {
  std::string Section, Text;
  std::vector<std::int64_t> About, Uses;
};

using MeetingsFn = std::function<Result<std::pair<std::vector<api::CalendarEvent>, bool>>(
    const db::Tx&, const std::string&, int)>;

class Store {
 public:
  db::DB* DB = nullptr;
  // The person's coming meetings; may be empty.
  MeetingsFn Meetings;

  // The person's inputs; found is false for an unknown or deleted person
  // and for the owner's own person.
  struct gathered {
    Gathered g;
    bool found = false;
  };
  Result<gathered> Gather(const db::Tx& tx, const std::string& personID, const std::string& briefingID,
                          bool insightsOn, const date::time_zone* zone) const;

  // The person's briefings follow the person into the bin and back.
  void FollowPeople(people::Hooks& hooks) const;
};

// The unique key of a briefing's preparation job.
inline std::string JobKey(std::string_view id) { return "briefing:" + std::string(id); }

// A preparing briefing of the person (replacing a failed one to retry).
Result<std::string> Create(const db::Tx& tx, const std::string& personID, const std::string& retryOf);
// The person of a briefing still preparing.
Result<std::optional<std::string>> Preparing(const db::Tx& tx, const std::string& id);
Status Fail(const db::Tx& tx, const std::string& id, std::string_view message);
// The points of a reply worth storing, given the number of inputs.
std::vector<Point> Keep(const std::vector<Point>& points, std::size_t inputs);
Status Ready(const db::Tx& tx, const std::string& id, std::string_view model, std::string_view promptVersion,
             const Gathered& g, const std::vector<Point>& points);
Result<std::vector<api::Briefing>> JSON(const db::Tx& tx, const std::vector<std::string>& ids);

// The owner's actions on a briefing's points, and its deletion.
Status Cover(const db::Tx& tx, const std::string& id, std::int64_t point, bool covered);
Status Remove(const db::Tx& tx, const std::string& id, std::int64_t point);
Status Restore(const db::Tx& tx, const std::string& id, std::int64_t point);
Status Delete(const db::Tx& tx, const std::string& id);

// Text helpers of the inputs, shared with the job's prompts.
// At most n characters; a longer text is cut to n - 1 and ends in "…".
std::string cut(std::string_view s, std::size_t n);
// "Friday 6 March 2026".
std::string dayText(std::chrono::sys_days d);
// The digest of several texts: SHA-256 of them joined by zero bytes, in hex.
std::string digest(std::initializer_list<std::string_view> parts);

}  // namespace velmo::briefings
