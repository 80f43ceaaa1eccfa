// Event links: a note's one link to a calendar event, kept as a snapshot of
// the event's title and start taken when the link was made.
#include <fmt/format.h>

#include "api/models/shared.gen.hpp"
#include "notes/internal.hpp"

namespace velmo::notes {

namespace {

constexpr std::string_view kEventColumns =
    "note_id, link_key, coalesce(entry_id, ''), coalesce(feed_id, ''), coalesce(uid, ''), coalesce(instance, ''), "
    "title, all_day, coalesce(starts_at, 0), start_on, linked_at";

Status scanEvent(const db::Rows& rows, storedEvent& e) {
  return rows.Scan(e.noteID, e.link.LinkKey, e.link.EntryID, e.link.FeedID, e.link.UID, e.link.Instance, e.link.Title,
                   e.link.AllDay, e.link.StartsAt, e.link.StartOn, e.linkedAt);
}

OptText nonEmpty(const std::string& s) { return s.empty() ? OptText() : OptText(s); }

}  // namespace

api::NoteEvent storedEvent::json() const {
  api::NoteEvent e;
  e.all_day = link.AllDay;
  e.entry_id = nonEmpty(link.EntryID);
  e.feed_id = nonEmpty(link.FeedID);
  e.link_key = link.LinkKey;
  e.linked_at = apiTime(linkedAt);
  if (auto d = api::Date::Parse(link.StartOn)) e.start_on = *d;
  if (!link.AllDay) e.starts_at = apiTime(link.StartsAt);
  e.title = link.Title;
  return e;
}

Result<std::optional<storedEvent>> eventLink(const db::Tx& tx, const std::string& id) {
  auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM note_events WHERE note_id = ?", kEventColumns), id));
  if (!TRY(rows.Next())) return std::optional<storedEvent>();
  storedEvent e;
  TRY(scanEvent(rows, e));
  return std::optional<storedEvent>(std::move(e));
}

Result<std::map<std::string, api::NoteEvent>> eventLinks(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::map<std::string, api::NoteEvent> out;
  if (ids.empty()) return out;
  auto rows = TRY(tx.QueryArgs(
      fmt::format("SELECT {} FROM note_events WHERE note_id IN ({})", kEventColumns, db::Marks(ids.size())),
      db::TextArgs(ids)));
  while (TRY(rows.Next())) {
    storedEvent e;
    TRY(scanEvent(rows, e));
    out[e.noteID] = e.json();
  }
  return out;
}

Result<EventLink> resolveEvent(const Store& s, const db::Tx& tx, const EventInput& in) {
  if (!s.Events.Link) {
    valid::Errors errs;
    errs.Add("event", "can't be linked: the calendar isn't available");
    return Fail(errs.Err().error());
  }
  return s.Events.Link(tx, in);
}

Result<bool> setEvent(const db::Tx& tx, const std::string& id, const std::optional<EventLink>& link, bool touch) {
  auto current = TRY(eventLink(tx, id));
  if (!current && !link) return false;
  if (current && link && current->link.LinkKey == link->LinkKey) return false;
  std::int64_t now = UnixMillis(tx.Now());
  if (link) {
    bool feed = !link->FeedID.empty();
    OptMs startsAt;
    if (!link->AllDay) startsAt = link->StartsAt;
    TRY(tx.Exec("INSERT INTO note_events (note_id, link_key, entry_id, feed_id, uid, instance, title, all_day, "
                "starts_at, start_on, linked_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (note_id) DO "
                "UPDATE SET link_key = excluded.link_key, entry_id = excluded.entry_id, feed_id = excluded.feed_id, "
                "uid = excluded.uid, instance = excluded.instance, title = excluded.title, all_day = "
                "excluded.all_day, starts_at = excluded.starts_at, start_on = excluded.start_on, linked_at = "
                "excluded.linked_at",
                id, link->LinkKey, nonEmpty(link->EntryID), nonEmpty(link->FeedID),
                feed ? OptText(link->UID) : OptText(), feed ? OptText(link->Instance) : OptText(), link->Title,
                std::int64_t(link->AllDay), startsAt, link->StartOn, now));
  } else {
    TRY(tx.Exec("DELETE FROM note_events WHERE note_id = ?", id));
  }
  if (touch) TRY(tx.Exec("UPDATE notes SET updated_at = ? WHERE id = ?", now, id));
  return true;
}

// Types from events -------------------------------------------------------------

Status Store::KindFromEvent(const db::Tx& tx, const std::string& id, const EventLink& link) const {
  if (!Events.Others) return {};
  auto [count, found] = TRY(Events.Others(tx, link));
  if (!found || count <= 0) return {};
  std::string kind = count == 1 ? "one_to_one" : "meeting";
  TRY(tx.Exec("UPDATE notes SET kind = ?, kind_source = 'event', updated_at = ? WHERE id = ? AND deleted_at IS NULL "
              "AND (kind_source IS NULL OR kind_source IN ('ai', 'event')) AND NOT (kind_source IS 'event' AND kind "
              "IS ?)",
              kind, tx.Now(), id, kind));
  return {};
}

Status Store::TypeFromEvents(const Context& ctx) const {
  std::string after;
  for (;;) {
    std::size_t selected = 0;
    TRY(DB->Write(ctx, [&](db::Tx& tx) -> Status {
      const db::Arg a[] = {db::Arg(after)};
      auto ids = TRY(idList(tx,
                            "SELECT e.note_id FROM note_events e JOIN notes n ON n.id = e.note_id WHERE n.deleted_at "
                            "IS NULL AND (n.kind_source IS NULL OR n.kind_source = 'ai') AND e.note_id > ? ORDER BY "
                            "e.note_id LIMIT 200",
                            a));
      selected = ids.size();
      for (const auto& id : ids) {
        if (auto e = TRY(eventLink(tx, id))) TRY(KindFromEvent(tx, id, e->link));
        after = id;
      }
      return {};
    }));
    if (selected < 200) return {};
  }
}

}  // namespace velmo::notes
