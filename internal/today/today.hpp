// The Today summary: what the owner's day holds, as counts for the web
// application (GET /today) and, with the owner, today's tasks, events and
// key dates, as the assistants' today tool.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "api/handlers/today.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "api/models/today.gen.hpp"
#include "base/error.hpp"
#include "db/db.hpp"
#include "http/http.hpp"

namespace date {
class time_zone;
}
namespace velmo::tasks {
class Store;
}
namespace velmo::people {
class Store;
}
namespace velmo::projects {
class Store;
}
namespace velmo::tools {
class Tool;
}

namespace velmo::today {

// The counts of the owner's day and the zone they were read in.
struct Counted {
  api::Today Counts;
  const date::time_zone* Zone = nullptr;
};
// The counts on the owner's date of the transaction's time, in the zone the
// tasks store gives (UTC when it gives none).
Result<Counted> Counts(const db::Tx& tx, const tasks::Store& tasks, const projects::Store& projects);

// GET /today.
class Handlers final : public api::TodayHandlers {
 public:
  db::DB* DB = nullptr;
  const tasks::Store* Tasks = nullptr;
  const projects::Store* Projects = nullptr;

  void GetToday(http::ResponseWriter& w, http::Request& r) override;
};

// The day's calendar events and the names of their calendars and people.
using DayEvents = std::function<Result<std::pair<std::vector<api::CalendarEvent>, std::map<std::string, std::string>>>(
    const db::Tx&, std::chrono::sys_days)>;

// What the today tool reads; Events may be absent (no events then).
struct Sources {
  const tasks::Store* Tasks = nullptr;
  const people::Store* People = nullptr;
  const projects::Store* Projects = nullptr;
  DayEvents Events;
};

// The assistants' today tool.
tools::Tool Tool(Sources s);

}  // namespace velmo::today
