// Loading, changing and importing view choices, and forgetting places.
#include "views/views.hpp"

#include "api/answer.hpp"
#include "views/handlers.hpp"

#include <fmt/format.h>

#include "api/models/views.gen.hpp"
#include "jobs/jobs.hpp"
#include "valid/valid.hpp"
#include "vocab/vocab.hpp"

namespace velmo::views {

namespace {

// The initial values are the defaults used while no row is stored. They must agree with the def
// column in changeSettings, because an import takes a value equal to its default as not chosen
// yet. Equality decides whether write touches the row.
struct settings {
  bool wideText = false;
  std::string projectsOrder = "deadline", peopleArrange = "az", peopleShow = "all", calendarView = "day";
  std::vector<std::string> hidden;
  bool operator==(const settings&) const = default;
};

// One place's choices, with defaults held as absence: no taskOrder means "deadline", and no sortBy
// means by name, ascending. descending has a meaning only beside sortBy, so isDefault leaves it
// out.
struct place {
  std::optional<std::string> taskOrder;
  bool completedOpen = false;
  std::optional<std::string> sortBy;
  bool descending = false;
  bool isDefault() const { return !taskOrder && !completedOpen && !sortBy; }
};

// What a place lets the owner choose. With no orders, a task_order can still be null, which stands
// for the default, but any text is refused.
struct offers {
  std::vector<std::string_view> orders;
  bool completedOpen = false, librarySort = false;
};

bool recordID(std::string_view s) { return api::IsID(s); }

// Maps a place key to its offers, or none for a key that can't hold choices. "today" offers two
// orders, while "project:" and a valid id adds "custom" and the completed section. A well-formed
// key is enough here; whether the record exists is left to recordExists.
std::optional<offers> placeOffers(std::string_view key) {
  static const std::vector<std::string_view> ds = {"deadline", "start"}, dsc = {"deadline", "start", "custom"};
  if (key == "inbox" || key == "today_also") return offers{{}, true, false};
  if (key == "today" || key == "delegated") return offers{ds, false, false};
  // Matched whole before the split at the colon, since "library" isn't one of the record kinds
  // below and "library:all" would be refused there.
  if (key == "library" || key == "library:all" || key == "library:unsorted") return offers{{}, false, true};
  auto colon = key.find(':');
  // The npos test has to come first: npos + 1 wraps to 0, and the whole key would then be checked
  // as an id.
  if (colon == std::string_view::npos || !recordID(key.substr(colon + 1))) return std::nullopt;
  auto kind = key.substr(0, colon);
  if (kind == "folder") return offers{{}, false, true};
  if (kind == "person") return offers{ds, true, false};
  if (kind == "project" || kind == "task_list") return offers{dsc, true, false};
  return std::nullopt;
}

// None means the text isn't a boolean. Callers deal with null before calling, as it stands for the
// default there.
std::optional<bool> boolean(const api::RawJSON& raw) {
  bool b = false;
  if (raw.text.empty() || !api::json::Unmarshal(raw.text, b)) return std::nullopt;
  return b;
}
std::optional<std::string> textOf(const api::RawJSON& raw) {
  std::string s;
  // The first character after white space must be a quote, so a number, an object or null is
  // turned down before decoding.
  if (raw.text.empty() || raw.text[raw.text.find_first_not_of(" \t\r\n")] != '"' || !api::json::Unmarshal(raw.text, s))
    return std::nullopt;
  return s;
}

// The members of a JSON object, by key; none when it is not an object.
std::optional<std::map<std::string, api::RawJSON>> objectMembers(std::string_view raw) {
  api::json::Reader r(raw);
  if (r.Peek() != api::json::Kind::Object || !r.BeginObject()) return std::nullopt;
  std::map<std::string, api::RawJSON> out;
  bool more = true;
  for (bool first = true;; first = false) {
    std::string_view name;
    if (!r.NextMember(first, name, more)) return std::nullopt;
    if (!more) break;
    // Copied because name is just a view, and the reader moves on before the key is used.
    std::string key(name);
    std::string_view v;
    if (!r.Skip(&v)) return std::nullopt;
    // Assignment lets the last of repeated names win: {"a":1,"a":2} gives a the text 2. The value
    // stays raw JSON for the caller to check by its own rules.
    out[key] = api::RawJSON(std::string(v));
  }
  return out;
}

// Reads the stored state that both Load and Change start from. Without a settings row the defaults
// of settings stand, so a fresh database needs no setup.
Result<std::pair<settings, std::map<std::string, place>>> load(const db::Tx& tx) {
  settings s;
  std::map<std::string, place> places;
  auto rows = TRY(tx.Query("SELECT wide_text, projects_order, people_arrange, people_show, calendar_view, "
                           "hidden_calendars FROM views WHERE id = 1"));
  if (TRY(rows.Next())) {
    std::string hidden;
    TRY(rows.Scan(s.wideText, s.projectsOrder, s.peopleArrange, s.peopleShow, s.calendarView, hidden));
    // The hidden calendars share one column as a JSON list, written the same way by write.
    TRY(api::json::Unmarshal(hidden, s.hidden));
  }
  auto pr = TRY(tx.Query("SELECT place, task_order, completed_open, library_sort_by, library_sort_descending FROM "
                         "view_places ORDER BY place"));
  while (TRY(pr.Next())) {
    std::string key;
    place p;
    // Both columns can be NULL, which write uses for a closed section and for a place without a
    // sort; they read back as false.
    std::optional<bool> open, desc;
    TRY(pr.Scan(key, p.taskOrder, open, p.sortBy, desc));
    p.completedOpen = open.value_or(false);
    p.descending = desc.value_or(false);
    places.emplace(std::move(key), std::move(p));
  }
  return std::pair{std::move(s), std::move(places)};
}

// Builds the answer. App-wide choices are sent even at their defaults, but a place appears only
// when it differs from them, and then with just the choices that differ.
api::Views render(const settings& s, const std::map<std::string, place>& places) {
  api::Views v;
  v.calendar_view = s.calendarView;
  v.hidden_calendars = s.hidden;
  v.people_arrange = s.peopleArrange;
  v.people_show = s.peopleShow;
  v.projects_order = s.projectsOrder;
  v.wide_text = s.wideText;
  for (const auto& [k, p] : places) {
    if (p.isDefault()) continue;
    api::ViewPlace vp;
    if (p.completedOpen) vp.completed_open = true;
    if (p.sortBy) vp.library_sort = api::LibrarySort{*p.sortBy, p.descending};
    if (p.taskOrder) vp.task_order = *p.taskOrder;
    v.places.emplace(k, std::move(vp));
  }
  return v;
}

std::string fieldName(std::string_view field) {
  // "places[K].task_order" -> "Task order for K"; "places[K]" -> "Place K".
  if (field.starts_with("places[")) {
    auto close = field.find(']');
    std::string key(field.substr(7, close - 7));
    // For "places[inbox].task_order" the key runs from 7 up to the bracket at 12, and the choice
    // starts at 14, past the bracket and the dot: "Task order for inbox".
    if (close + 1 < field.size()) return valid::Humanize(field.substr(close + 2)) + " for " + key;
    return "Place " + key;
  }
  return valid::Humanize(field);
}

// Tells whether the record behind a place key is there. Keys without a colon, and "library:all"
// and "library:unsorted", name no record and count as existing, so Sweep keeps them.
Result<bool> recordExists(const Store& s, const db::Tx& tx, std::string_view key) {
  auto colon = key.find(':');
  if (colon == std::string_view::npos) return true;
  auto kind = key.substr(0, colon);
  std::string id(key.substr(colon + 1));
  bool b = true;
  if (kind == "folder") {
    // Without the callback b stays true, so no folder place is dropped for lack of an answer.
    if (s.FolderExists) return s.FolderExists(tx, id);
  } else if (kind == "person") {
    TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM people WHERE id = ?)", id).Scan(b));
  } else if (kind == "project") {
    TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM projects WHERE id = ?)", id).Scan(b));
  } else if (kind == "task_list") {
    return tasks::ListExists(tx, id);
  }
  return b;
}

// Collects problems under field names shown by fieldName.
struct problems {
  std::vector<std::pair<std::string, std::string>> list;
  void add(std::string field, std::string msg) {
    // A repeat of the same field and message is dropped; the list keeps the order in which
    // problems were found.
    for (const auto& [f, m] : list)
      if (f == field && m == msg) return;
    list.emplace_back(std::move(field), std::move(msg));
  }
  bool any() const { return !list.empty(); }
  // Builds the 422 answer. The message uses readable names, while Details keeps the raw field,
  // such as "places[inbox].task_order", for the client to match with its request. Call it after
  // any() holds, or the message is a lone full stop.
  velmo::Error err() const {
    api::Error e{.Status = 422, .Code = "validation_failed"};
    std::vector<std::string> parts;
    for (const auto& [f, m] : list) {
      parts.push_back(f == "base" ? m : fieldName(f) + " " + m);
      e.Details[f].push_back(m);
    }
    std::string msg;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Two parts give "A and B"; three give "A, B, and C", the last separator being chosen at i =
      // 2.
      if (i) msg += parts.size() == 2 ? " and " : (i + 1 == parts.size() ? ", and " : ", ");
      msg += parts[i];
    }
    // The cast matters: toupper is undefined for a negative char, which a byte of a non-ASCII
    // letter can be.
    if (!msg.empty()) msg[0] = char(std::toupper(static_cast<unsigned char>(msg[0])));
    e.Message = msg + ".";
    return e;
  }
};

// A place's new choices, or none when it is not counted.
std::optional<place> changePlace(const std::string& key, const api::RawJSON& v, const place& stored, bool imp,
                                 problems& errs) {
  std::string field = "places[" + key + "]";
  auto off = placeOffers(key);
  if (!off) {
    errs.add(field, "isn't a place with view choices");
    return std::nullopt;
  }
  // Null resets the whole place in a change. An import must not undo a stored choice, so there it
  // leaves the place as it is.
  if (v.text == "null") return imp ? stored : place{};
  auto members = objectMembers(v.text);
  if (!members) {
    errs.add(field, "must be an object of choices");
    return std::nullopt;
  }
  // Starting from the stored choices keeps the members that the request doesn't name.
  place p = stored;
  if (auto it = members->find("task_order"); it != members->end()) {
    std::optional<std::string> order;
    bool ok = true;
    // Null means the default order and is accepted even where no orders are offered.
    if (it->second.text == "null")
      order = "deadline";
    else if (auto t = textOf(it->second); t && std::find(off->orders.begin(), off->orders.end(), *t) != off->orders.end())
      order = *t;
    else
      ok = false;
    if (!ok) {
      errs.add(field + ".task_order", "is not included in the list");
    } else if (!imp || !stored.taskOrder) {
      // An import gets here only while no order is stored. "deadline" is saved as absence, so
      // choosing it can bring the place back to its defaults and let its row go.
      p.taskOrder = *order == "deadline" ? std::nullopt : order;
    }
  }
  if (auto it = members->find("completed_open"); it != members->end()) {
    if (!off->completedOpen) {
      errs.add(field + ".completed_open", "isn't offered here");
    } else {
      std::optional<bool> b = it->second.text == "null" ? std::optional<bool>(false) : boolean(it->second);
      if (!b)
        errs.add(field + ".completed_open", "must be true or false");
      else if (!imp || !stored.completedOpen)
        p.completedOpen = *b;
    }
  }
  if (auto it = members->find("library_sort"); it != members->end()) {
    if (!off->librarySort) {
      errs.add(field + ".library_sort", "isn't offered here");
    } else {
      std::optional<std::string> by;
      bool desc = false, ok = true;
      if (it->second.text != "null") {
        auto m = objectMembers(it->second.text);
        std::optional<std::string> b;
        std::optional<bool> d;
        if (m && m->contains("by")) b = textOf(m->at("by"));
        if (m && m->contains("descending")) d = boolean(m->at("descending"));
        // Both members are required: {"by":"size"} without a direction is refused.
        ok = b && d && (*b == "name" || *b == "date" || *b == "size");
        // By name ascending is the default, so it leaves by empty, the same as null.
        // {"by":"name","descending":true} is kept as a real choice.
        if (ok && !(*b == "name" && !*d)) {
          by = b;
          desc = *d;
        }
      }
      if (!ok) {
        errs.add(field + ".library_sort", "must be a sort by name, date or size, and its direction");
      } else if (!imp || !stored.sortBy) {
        p.sortBy = by;
        // Cleared along with the sort, to keep descending false wherever sortBy is absent.
        p.descending = by ? desc : false;
      }
    }
  }
  return p;
}

// The hidden calendars: feeds and Velmo's own, sorted, each once.
void changeHidden(const api::Opt<api::RawJSON>& in, const settings& stored, bool imp, settings& s, problems& errs) {
  std::vector<std::string> list;
  // Null skips decoding and leaves the list empty, which in a change shows every calendar again.
  if (!in.Null && !api::json::Unmarshal(in.Value.text, list)) {
    errs.add("hidden_calendars", "must be a list of calendars");
    return;
  }
  // unique removes only neighbours, so the sort has to come first. The fixed order also makes the
  // same choice sent in another order equal to the stored one, and write then skips the row.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  static const std::vector<std::string_view> builtIn = {"velmo", "tasks", "project_dates", "key_dates"};
  // Counted after repeats are gone: 201 entries with one repeated pass as 200.
  if (list.size() > 200)
    errs.add("hidden_calendars", "can't hide more than 200 calendars");
  else if (std::any_of(list.begin(), list.end(), [](const std::string& c) {
             return !recordID(c) && std::find(builtIn.begin(), builtIn.end(), c) == builtIn.end();
           }))
    errs.add("hidden_calendars", "has a calendar that isn't a feed or one of Velmo's");
  else if (!imp || stored.hidden.empty())
    s.hidden = std::move(list);
}

// The app-wide choices of a change, each checked against what it may be.
settings changeSettings(const input& in, const settings& stored, bool imp, problems& errs) {
  settings s = stored;
  // Three cases hold for each choice: not set leaves it alone, null means the default, and
  // anything else must pass its check.
  if (in.wide_text.Set) {
    std::optional<bool> b = in.wide_text.Null ? std::optional<bool>(false) : boolean(in.wide_text.Value);
    if (!b)
      errs.add("wide_text", "must be true or false");
    else if (!imp || !stored.wideText)
      s.wideText = *b;
  }
  auto groups = vocab::Keys("relationship_groups");
  // One row per text choice, so all four follow the same rules. out points into s, which must
  // therefore stay in place while the loop runs.
  struct member {
    const api::Opt<api::RawJSON>* in;
    std::string* out;
    const char* field;
    std::string def;
    std::vector<std::string> allowed;
  } members[] = {
      {&in.projects_order, &s.projectsOrder, "projects_order", "deadline", {"deadline", "name", "created", "activity"}},
      {&in.people_arrange, &s.peopleArrange, "people_arrange", "az", {"az", "groups"}},
      {&in.people_show, &s.peopleShow, "people_show", "all", {"all", "others"}},
      {&in.calendar_view, &s.calendarView, "calendar_view", "day", {"day", "week"}},
  };
  // Index 2 is the people_show row, which also accepts the relationship groups of the vocabulary.
  // Reordering the table means changing this index.
  members[2].allowed.insert(members[2].allowed.end(), groups.begin(), groups.end());
  for (auto& m : members) {
    if (!m.in->Set) continue;
    std::optional<std::string> v = m.in->Null ? std::optional<std::string>(m.def) : textOf(m.in->Value);
    if (!v || std::find(m.allowed.begin(), m.allowed.end(), *v) == m.allowed.end())
      errs.add(m.field, "is not included in the list");
    else if (!imp || *m.out == m.def)
      *m.out = *v;
  }
  if (in.hidden_calendars.Set) changeHidden(in.hidden_calendars, stored, imp, s, errs);
  return s;
}

// The places a change touches, with their new choices; an import skips
// places of records that no longer exist and places past the cap.
Result<std::vector<std::pair<std::string, place>>> changePlaces(const Store& store, const db::Tx& tx, const input& in,
                                                                const std::map<std::string, place>& places, bool imp,
                                                                problems& errs) {
  std::vector<std::pair<std::string, place>> kept;
  if (!in.places.Set) return kept;
  // Unlike a single place, places as a whole can't be null; it ends in the same error as a value
  // that isn't an object.
  auto members = in.places.Null ? std::nullopt : objectMembers(in.places.Value.text);
  if (!members) {
    errs.add("places", "must be an object of places");
    return kept;
  }
  if (members->size() > 100) {
    errs.add("places", "can't change more than 100 places at once");
    return kept;
  }
  // A running count of the places that would be stored, starting from those stored now. Additions
  // raise it and resets lower it.
  long u = long(places.size());
  bool addedNew = false;
  for (const auto& [key, value] : *members) {
    auto it = places.find(key);
    place cur = it == places.end() ? place{} : it->second;
    auto p = changePlace(key, value, cur, imp, errs);
    if (!p) continue;
    // After a problem, in the settings too, nothing will be written, so other places are still
    // checked but no longer counted. Null entries go on, as resets can lower the count.
    if (errs.any() && value.text != "null") continue;
    bool isNew = it == places.end() && !p->isDefault();
    // An import drops such a place quietly, since choices kept on a device may outlive their
    // record. The lookup runs just for new places of an import.
    if (imp && isNew && (!TRY(recordExists(store, tx, key)) || u >= 2000)) continue;
    if (isNew) {
      ++u;
      addedNew = true;
    } else if (it != places.end() && p->isDefault()) {
      --u;
    }
    kept.emplace_back(key, *p);
  }
  // Checked after the loop so that resets in the same change make room: with 2,000 stored, one
  // added and one reset still fit. Without a new place it is skipped, so stored places stay
  // editable whatever the count.
  if (addedNew && u > 2000) errs.add("places", "can't hold choices for more than 2,000 places");
  return kept;
}

// Writes the changed choices: the settings row when it differs, and each
// kept place (a place back at its defaults loses its row).
Status write(const db::Tx& tx, const settings& s, const settings& stored,
             const std::vector<std::pair<std::string, place>>& kept, std::map<std::string, place>& places) {
  // Unchanged settings cost no write, and no row appears while they are still the defaults.
  if (!(s == stored)) {
    TRY(tx.Exec("INSERT INTO views (id, wide_text, projects_order, people_arrange, people_show, calendar_view, "
                "hidden_calendars) VALUES (1, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET wide_text = "
                "excluded.wide_text, projects_order = excluded.projects_order, people_arrange = "
                "excluded.people_arrange, people_show = excluded.people_show, calendar_view = excluded.calendar_view, "
                "hidden_calendars = excluded.hidden_calendars",
                s.wideText, s.projectsOrder, s.peopleArrange, s.peopleShow, s.calendarView,
                TRY(api::json::Marshal(s.hidden))));
  }
  for (const auto& [key, p] : kept) {
    if (p.isDefault()) {
      TRY(tx.Exec("DELETE FROM view_places WHERE place = ?", key));
      // The map follows each database write, so Change can render the result without loading
      // again.
      places.erase(key);
      continue;
    }
    TRY(tx.Exec("INSERT INTO view_places (place, task_order, completed_open, library_sort_by, library_sort_descending) "
                "VALUES (?, ?, ?, ?, ?) ON CONFLICT (place) DO UPDATE SET task_order = excluded.task_order, "
                "completed_open = excluded.completed_open, library_sort_by = excluded.library_sort_by, "
                "library_sort_descending = excluded.library_sort_descending",
                key, p.taskOrder, p.completedOpen ? std::optional<int>(1) : std::nullopt, p.sortBy,
                p.sortBy ? std::optional<bool>(p.descending) : std::nullopt));
    places[key] = p;
  }
  return {};
}

}  // namespace

Result<api::Views> Store::Load(const db::Tx& tx) const {
  auto [s, places] = TRY(load(tx));
  return render(s, places);
}

// Applies a change, or an import when imp is set, and answers with the resulting state. Settings
// and places are both checked before the failure returns, so one answer lists the problems of both
// and nothing is written when there are any.
Result<api::Views> Store::Change(const db::Tx& tx, const input& in, bool imp) const {
  auto [stored, places] = TRY(load(tx));
  problems errs;
  settings s = changeSettings(in, stored, imp, errs);
  auto kept = TRY(changePlaces(*this, tx, in, places, imp, errs));
  if (errs.any()) return Fail(errs.err());
  TRY(write(tx, s, stored, kept, places));
  return render(s, places);
}

// A place without a row is no error: the delete then matches nothing. The hooks rely on this, as
// most purged records may have no choices stored.
Status Store::Forget(const db::Tx& tx, const std::string& key) const {
  TRY(tx.Exec("DELETE FROM view_places WHERE place = ?", key));
  return {};
}

Result<int> Store::Sweep(const Context& ctx) const {
  int n = 0;
  TRY(DB->Write(ctx, [&](db::Tx& tx) -> Status {
    // The keys are read out in full before the first delete, so the query isn't stepping over a
    // table that is being changed.
    std::vector<std::string> keys;
    auto rows = TRY(tx.Query("SELECT place FROM view_places ORDER BY place"));
    while (TRY(rows.Next())) {
      std::string k;
      TRY(rows.Scan(k));
      keys.push_back(std::move(k));
    }
    for (const auto& k : keys)
      if (!TRY(recordExists(*this, tx, k))) {
        TRY(Forget(tx, k));
        ++n;
      }
    return {};
  }));
  return n;
}

void Store::RegisterJobs(jobs::Runner& r) const {
  // The job, like the hooks below, keeps a bare pointer to this Store, which must outlive the
  // runner.
  r.Register("sweep_view_places", [this](const Context& ctx, std::string_view) -> Status {
    TRY(Sweep(ctx));
    return {};
  });
  r.Every("sweep_view_places", std::chrono::hours(24));
}

// The prefix must match the kinds in placeOffers and recordExists; with another one the delete
// would find no row. Forget works in the caller's transaction, so the place goes together with its
// record.
void Store::FollowPeople(hooks::ID& purged) const {
  purged.Add([this](const db::Tx& tx, const std::string& id) { return Forget(tx, "person:" + id); });
}
void Store::FollowProjects(hooks::ID& purged) const {
  purged.Add([this](const db::Tx& tx, const std::string& id) { return Forget(tx, "project:" + id); });
}
void Store::FollowTasks(tasks::Hooks& h) const {
  h.ListPurged.Add([this](const db::Tx& tx, const std::string& id) { return Forget(tx, "task_list:" + id); });
}
void Store::FollowDocuments(hooks::ID& folderDeleted) const {
  folderDeleted.Add([this](const db::Tx& tx, const std::string& id) { return Forget(tx, "folder:" + id); });
}

// S and its DB have to be set before a request arrives; neither is checked here.
void Handlers::GetViews(W& w, R& r) {
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::ViewsResponse> {
    api::ViewsResponse out;
    out.data = TRY(S->Load(tx));
    return out;
  });
}

// The shared path of an update and an import. The body is decoded before the transaction, so a
// malformed one is answered without opening it. The answer carries the full state after the
// change, not just the choices sent.
static void change(const Store& s, http::ResponseWriter& w, http::Request& r, bool imp) {
  input in;
  if (auto st = api::Decode(r, "views", in); !st) return api::Fail(w, r, st.error());
  api::Write(w, r, *s.DB, 200, [&](const db::Tx& tx) -> Result<api::ViewsResponse> {
    api::ViewsResponse out;
    out.data = TRY(s.Change(tx, in, imp));
    return out;
  });
}

void Handlers::UpdateViews(W& w, R& r) { change(*S, w, r, false); }
void Handlers::ImportViews(W& w, R& r) { change(*S, w, r, true); }

}  // namespace velmo::views
