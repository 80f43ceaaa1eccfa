/*
 * Answers which areas are in use and which tips are hidden, and switches a tip between hidden and
 * shown. Reads and changes both end in Load, so they give the same kind of answer. Change checks
 * the tip first, then alters the table and loads the new state in a single write transaction.
 */
#include "gettingstarted/gettingstarted.hpp"

#include "db/db.hpp"

namespace velmo::gettingstarted {
namespace {

Result<bool> Ask(const StartedFunc& fn, const db::Tx& tx) {
  // Calling an empty std::function would throw, so an unset area is answered here.
  if (!fn) return false;
  return fn(tx);
}

}  // namespace

bool IsTip(std::string_view tip) { return tip == "today" || tip == "calendar"; }

const Error& ErrUnknownTip() {
  // The error is created once and never destroyed, so references to it stay valid even while the
  // program shuts down.
  static const Error& e = *new Error(Error::New("no such getting-started tip"));
  return e;
}

Result<GettingStarted> Load(const db::Tx& tx, const Areas& areas) {
  GettingStarted g;
  g.Started.People = TRY(Ask(areas.People, tx));
  g.Started.Notes = TRY(Ask(areas.Notes, tx));
  g.Started.Tasks = TRY(Ask(areas.Tasks, tx));
  g.Started.Projects = TRY(Ask(areas.Projects, tx));
  g.Started.Documents = TRY(Ask(areas.Documents, tx));
  g.Started.Calendar = TRY(Ask(areas.Calendar, tx));

  // Descending order puts "today" before "calendar", as the answer promises.
  auto rows = TRY(tx.Query("SELECT tip FROM hidden_tips ORDER BY tip DESC"));
  while (TRY(rows.Next())) {
    std::string tip;
    TRY(rows.Scan(tip));
    g.Hidden.push_back(std::move(tip));
  }
  return g;
}

Status Hide(const db::Tx& tx, std::string_view tip) {
  TRY(tx.Exec("INSERT INTO hidden_tips (tip, hidden_at) VALUES (?, ?) ON CONFLICT (tip) DO NOTHING", tip, tx.Now()));
  return {};
}

Status Show(const db::Tx& tx, std::string_view tip) {
  TRY(tx.Exec("DELETE FROM hidden_tips WHERE tip = ?", tip));
  return {};
}

Result<GettingStarted> Handlers::GetGettingStarted(const Context& ctx) const {
  GettingStarted g;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
    g = TRY(Load(tx, Areas));
    return {};
  }));
  return g;
}

namespace {

Result<GettingStarted> Change(db::DB& d, const Context& ctx, const Areas& areas, std::string_view tip,
                              Status (*change)(const db::Tx&, std::string_view)) {
  if (!IsTip(tip)) return Fail(ErrUnknownTip());
  GettingStarted g;
  TRY(d.Write(ctx, [&](db::Tx& tx) -> Status {
    TRY(change(tx, tip));
    // Loading inside the write means a failing area also undoes the change to the tip.
    g = TRY(Load(tx, areas));
    return {};
  }));
  return g;
}

}  // namespace

Result<GettingStarted> Handlers::HideGettingStartedTip(const Context& ctx, std::string_view tip) const {
  return Change(*DB, ctx, Areas, tip, Hide);
}

Result<GettingStarted> Handlers::ShowGettingStartedTip(const Context& ctx, std::string_view tip) const {
  return Change(*DB, ctx, Areas, tip, Show);
}

}  // namespace velmo::gettingstarted
