// The readers of the AI insights: every company to look for in a note, and
// the names of the companies stored insights point at.
#include <fmt/format.h>

#include "companies/companies.hpp"
#include "companies/internal.hpp"

namespace velmo::companies {

Result<std::vector<Company>> All(const db::Tx& tx) {
  std::vector<Company> out;
  auto rows = TRY(tx.Query("SELECT id, name FROM companies ORDER BY id"));
  while (TRY(rows.Next())) {
    Company c;
    TRY(rows.Scan(c.ID, c.Name));
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::map<std::string, std::string>> Names(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  auto args = db::TextArgs(ids);
  auto rows = TRY(
      tx.QueryArgs(fmt::format("SELECT id, name FROM companies WHERE id IN ({})", db::Marks(ids.size())), args));
  while (TRY(rows.Next())) {
    std::string id, n;
    TRY(rows.Scan(id, n));
    out.insert_or_assign(std::move(id), std::move(n));
  }
  return out;
}

}  // namespace velmo::companies
