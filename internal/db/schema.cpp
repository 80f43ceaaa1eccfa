#include "db/db.hpp"

namespace velmo::db {

Result<std::string> DB::Schema(const velmo::Context& ctx) {
  std::string out;
  TRY(Read(ctx, [&](Tx& tx) -> Status {
    int version = 0;
    TRY(tx.QueryRow("PRAGMA user_version").Scan(version));
    out = "-- Generated from the migrations: do not edit.\n";
    out += fmt::format("PRAGMA user_version = {};\n", version);
    auto rows = TRY(tx.Query(
        "SELECT s.sql FROM sqlite_schema s "
        "WHERE s.sql IS NOT NULL AND s.name NOT LIKE 'sqlite!_%' ESCAPE '!' AND s.name <> 'applied_migrations' "
        "AND NOT EXISTS (SELECT 1 FROM pragma_table_list t WHERE t.schema = 'main' AND t.name = s.name AND t.type = 'shadow') "
        "ORDER BY CASE s.type WHEN 'table' THEN 0 WHEN 'index' THEN 1 WHEN 'trigger' THEN 2 ELSE 3 END, s.tbl_name, s.name"));
    std::string sql;
    while (TRY(rows.Next())) {
      TRY(rows.Scan(sql));
      out += "\n";
      out += sql;
      out += ";\n";
    }
    return {};
  }));
  return out;
}

}  // namespace velmo::db
