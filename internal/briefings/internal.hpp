// The package's own helpers, shared by its source files and tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "briefings/briefings.hpp"

namespace velmo::briefings {

// The calendar day the zone shows at that time, as midnight UTC.
std::chrono::sys_days dayOf(std::int64_t millis, const date::time_zone* zone);
// A YYYY-MM-DD text written as dayText; any other text unchanged.
std::string dateText(std::string_view s);
// "A", "A and B", "A, B and C".
std::string joinNames(const std::vector<std::string>& names);
// The transaction's time in Unix milliseconds.
inline std::int64_t now(const db::Tx& tx) { return db::Millis(tx.Now()); }

// A failed briefing of the person, or a preparing one whose job is gone.
Result<bool> failedOf(const db::Tx& tx, const std::string& id, const std::string& person);
Status deleteBriefing(const db::Tx& tx, const std::string& id);
// The person of a briefing whose person is live; not found otherwise.
Result<std::string> loadLive(const db::Tx& tx, const std::string& id);

}  // namespace velmo::briefings
