/*
 * Turns a SQLite constraint error into its kind and the columns or name it concerns, by checking
 * the error code and then reading the message.
 */
#include <sqlite3.h>

#include "db/db.hpp"

namespace velmo::db {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<ConstraintFailure> Constraint(const Error& err) {
  const SQLiteError* e = err.As<SQLiteError>();
  // The low byte is the primary code: 2067 & 0xff is 19, SQLITE_CONSTRAINT.
  if (!e || (e->code & 0xff) != SQLITE_CONSTRAINT) return std::nullopt;
  std::string_view msg = e->message;
  if (auto cut = msg.rfind(" ("); cut != std::string_view::npos && cut > 0) msg = msg.substr(0, cut);
  static constexpr std::string_view kKinds[] = {"UNIQUE", "CHECK", "NOT NULL", "FOREIGN KEY", "PRIMARY KEY"};
  for (std::string_view kind : kKinds) {
    std::string needle = std::string(kind) + " constraint failed";
    if (auto at = msg.find(needle); at != std::string_view::npos) {
      std::string_view rest = msg.substr(at + needle.size());
      if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
      return ConstraintFailure{std::string(kind), std::string(Trim(rest))};
    }
  }
  return ConstraintFailure{"UNKNOWN", std::string(msg)};
}

// The columns must match SQLite's whole list, order and ", " included, such as "facts.person_id,
// facts.label_id".
bool IsUnique(const Error& err, std::string_view columns) {
  auto c = Constraint(err);
  return c && (c->kind == "UNIQUE" || c->kind == "PRIMARY KEY") && c->detail == columns;
}

}  // namespace velmo::db
