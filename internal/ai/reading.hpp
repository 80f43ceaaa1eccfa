// The pieces of a note reading that need no database: the digests that
// tell whether anything reaching a prompt changed, the written day, the
// note description and the summary's size, and the reader of the model's
// insights reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "insights/insights.hpp"

namespace date {
class time_zone;
}
namespace velmo::db {
class Tx;
}

namespace velmo::ai {

// The version of the reading's instructions, stored with every outcome.
inline constexpr std::string_view kInsightsVersion = "insights-4";

// The lower-case hexadecimal SHA-256 of the parts joined by one zero byte.
std::string digestOf(std::initializer_list<std::string_view> parts);
// The calendar day a note was created in the zone, as midnight UTC.
std::chrono::sys_seconds writtenDay(std::int64_t createdAtMillis, const date::time_zone* zone);
// How many bullets a summary of a note of that many words may have.
int summaryBullets(std::int64_t words);
// What the "This is" line calls a note of the kind.
std::string_view kindPhrase(std::string_view kind);
// The note's kind, written day, the days of that week and the next, its
// title and whether it was cut.
std::string noteAbout(std::string_view kind, std::chrono::sys_seconds written, std::string_view title, bool truncated);
// The request for the sentences a reply left out (numbers in sentence
// order), of `total` sentences.
std::string leftOutNote(const std::vector<std::int64_t>& missing, std::size_t total);

// The insights of a reply with the sentence numbers it answered; none when
// the reply holds no object with a sentences list.
struct parsedInsights {
  std::vector<insights::Raw> raws;
  std::set<std::int64_t> answered;
};
std::optional<parsedInsights> parseInsights(std::string_view reply);

struct Chat;
class Service;
// The owner's name for the prompts ("you" without one) and the owner's
// zone (UTC without one).
struct ownerZone {
  std::string name = "you";
  const date::time_zone* zone = nullptr;
};
Result<ownerZone> ownerAndZone(const db::Tx& tx, const Service& s);

// The mock's replies to the insights and summary requests, told apart by
// how their instructions begin.
std::optional<std::string> mockInsights(const Chat& c);
// The mock's reply to a briefing request.
std::optional<std::string> mockBriefing(const Chat& c);

}  // namespace velmo::ai
