// The note operations of the API.
#include "notes/handlers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <regex>

#include "api/answer.hpp"
#include "api/decode.hpp"
#include "api/models/notes.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "base/encoding.hpp"
#include "notes/internal.hpp"
#include "tasks/tasks.hpp"

namespace velmo::notes {

namespace {

// The note `work` (tx -> the note's id) wrote or read, rendered for the answer.
template <class Work>
auto renderNote(const Store& s, Work work) {
  return api::Rendered(std::move(work), [&s](const db::Tx& tx, const std::string& id) -> Result<api::NoteResponse> {
    return api::NoteResponse{TRY(s.One(tx, id))};
  });
}

// The list's own checks of its query, before any transaction.
struct listQuery {
  filter f;
  bool summary = false;
  std::string folded;
};

Result<listQuery> readListQuery(const http::Request& r, const api::ListNotesParams& p) {
  auto query = r.Query();
  listQuery out;
  if (query.Has("fields") && query.Get("fields") != "summary") return Fail(api::ParamError("fields", "must be summary"));
  out.summary = query.Has("fields");
  out.f.category = p.category_id.value_or("");
  out.f.tag = p.tag_id.value_or("");
  out.f.person = p.person_id.value_or("");
  out.f.project = p.project_id.value_or("");
  out.f.event = p.event.value_or("");
  out.f.kind = p.kind.value_or("");
  if (out.f.kind.size() > 32) return Fail(api::ParamError("kind", "must be at most 32 characters"));
  if (out.f.event.size() > 64) return Fail(api::ParamError("event", "must be at most 64 characters"));
  out.f.where();
  if (query.Has("pinned")) {
    auto all = query.GetAll("pinned");
    if (all.size() != 1 || (all[0] != "true" && all[0] != "false"))
      return Fail(api::ParamError("pinned", "must be true or false"));
    bool pinned = all[0] == "true";
    out.f.conds.emplace_back(pinned ? "n.pinned_at IS NOT NULL" : "n.pinned_at IS NULL");
    out.f.key += pinned ? "|pintrue" : "|pinfalse";
  }
  std::string q = query.Get("q");
  if (RuneCount(q) > 100) return Fail(api::ParamError("q", "must be at most 100 characters"));
  if (q.find('\0') != std::string::npos) return Fail(api::ParamError("q", "can't contain a null character"));
  out.folded = FoldQuery(q);
  return out;
}

template <class T>
api::List<T> listOf(const std::vector<loaded>& page, api::PaginationMeta meta) {
  api::List<T> out;
  for (const auto& l : page) {
    if constexpr (std::is_same_v<T, api::NoteSummary>)
      out.data.push_back(l.summary());
    else
      out.data.push_back(l.json());
  }
  out.meta = std::move(meta);
  return out;
}

bool positionText(std::string_view s) {
  if (s.empty() || s.size() > 6) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The members of the checklist tick, read raw.
struct checkInput {
  api::Opt<api::RawJSON> checked, edit_version;
};
BOOST_DESCRIBE_STRUCT(checkInput, (), (checked, edit_version))

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// Notes ---------------------------------------------------------------------------

void Handlers::ListNotes(W& w, R& r, api::ListNotesParams p) {
  auto q = readListQuery(r, p);
  if (!q) return api::Fail(w, r, q.error());
  auto sorting = api::SortingOf(p);
  auto run = [&](db::Tx& tx) -> Result<std::pair<std::vector<loaded>, api::PaginationMeta>> {
    std::pair<std::vector<std::string>, api::PaginationMeta> page;
    if (!q->folded.empty())
      page = TRY(searchPage(w, r, tx, q->folded, q->f.conds, q->f.args, q->f.key));
    else
      page = TRY(api::ListPage(w, r, tx, q->f.spec(), sorting));
    auto notes = TRY(loadPage(*S, tx, page.first, q->summary));
    return std::pair{std::move(notes), std::move(page.second)};
  };
  if (q->summary)
    api::Read(w, r, *S->DB, [&](db::Tx& tx) -> Result<api::List<api::NoteSummary>> {
      auto [notes, meta] = TRY(run(tx));
      return listOf<api::NoteSummary>(notes, std::move(meta));
    });
  else
    api::Read(w, r, *S->DB, [&](db::Tx& tx) -> Result<api::List<api::Note>> {
      auto [notes, meta] = TRY(run(tx));
      return listOf<api::Note>(notes, std::move(meta));
    });
}

void Handlers::GetNote(W& w, R& r, std::string id) {
  api::Read(w, r, *S->DB, renderNote(*S, [&](const db::Tx& tx) -> Result<std::string> {
    TRY(liveNote(tx, id));
    return id;
  }));
}

void Handlers::CreateNote(W& w, R& r, api::CreateNoteParams) {
  auto f = decode(*S, r);
  if (!f) return api::Fail(w, r, f.error());
  api::Create(w, r, *S->DB, "notes", renderNote(*S, [&](const db::Tx& tx) -> Result<std::string> {
    std::string id = TRY(save(*S, tx, std::nullopt, *f));
    const auto& ev = f->input.event;
    if (ev.Set && !ev.Null) {
      auto link = TRY(resolveEvent(*S, tx, ev.Value));
      TRY(setEvent(tx, id, link, false));
      TRY(S->KindFromEvent(tx, id, link));
    }
    return id;
  }));
}

void Handlers::UpdateNote(W& w, R& r, std::string id) {
  auto f = decode(*S, r);
  if (!f) return api::Fail(w, r, f.error());
  api::Write(w, r, *S->DB, 200, renderNote(*S, [&](const db::Tx& tx) -> Result<std::string> {
    auto stored = TRY(liveNote(tx, id));
    if (f->input.event.Set) {
      valid::Errors errs;
      errs.Add("event", "can only be sent when creating a note: link one with PUT /notes/{id}/event");
      TRY(errs.Err());
    }
    return save(*S, tx, stored, *f);
  }));
}

void Handlers::DeleteNote(W& w, R& r, std::string id) {
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) -> Status {
    TRY(S->SoftDelete(tx, id));
    TRY(S->Hooks.Deleted.Run(tx, id));
    return {};
  });
}

void Handlers::RestoreNote(W& w, R& r, std::string id, api::RestoreNoteParams) {
  api::Write(w, r, *S->DB, 200, renderNote(*S, [&](const db::Tx& tx) -> Result<std::string> {
    if (TRY(restore(tx, id)))
      TRY(S->Hooks.Restored.Run(tx, id));
    return id;
  }));
}

void Handlers::ListCategoryNoteCounts(W& w, R& r) {
  api::Read(w, r, *S->DB, [&](db::Tx& tx) -> Result<api::Single<std::vector<api::CategoryNoteCount>>> {
    api::Single<std::vector<api::CategoryNoteCount>> out;
    auto rows = TRY(tx.Query("SELECT category_id, count(*) FROM notes WHERE deleted_at IS NULL AND category_id IS NOT "
                             "NULL GROUP BY category_id ORDER BY category_id"));
    while (TRY(rows.Next())) {
      api::CategoryNoteCount c;
      TRY(rows.Scan(c.category_id, c.note_count));
      out.data.push_back(std::move(c));
    }
    return out;
  });
}

// Pins and checklist items ------------------------------------------------------------

void Handlers::setPin(W& w, R& r, const std::string& id, bool pinned) {
  api::Write(w, r, *S->DB, 200, renderNote(*S, [&](const db::Tx& tx) -> Result<std::string> {
    TRY(setPinned(tx, id, pinned));
    return id;
  }));
}

void Handlers::PinNote(W& w, R& r, std::string id) { setPin(w, r, id, true); }
void Handlers::UnpinNote(W& w, R& r, std::string id) { setPin(w, r, id, false); }

void Handlers::UpdateNoteChecklistItem(W& w, R& r, std::string id, std::int64_t position) {
  checkInput in;
  if (auto st = api::Decode(r, "checklist_item", in); !st) return api::Fail(w, r, st.error());
  std::string raw = r.PathValue("position");
  // The note is read and its new body made on a reader; the writer saves
  // it while the note is still as read, and makes the change itself only
  // when the note changed in between.
  note read;
  bool checked = false;
  std::int64_t version = 0;
  std::optional<fields> change;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    read = TRY(liveNote(tx, id));
    return {};
  });
  if (st) {
    st = [&]() -> Status {
      if (!positionText(raw)) return Fail(api::NotFound());
      std::string_view given = trimmed(in.checked.Set ? in.checked.Value.text : std::string_view());
      if (given != "true" && given != "false") return Fail(api::ParamError("checked", "must be true or false"));
      checked = given == "true";
      version = TRY(editVersion(in.edit_version.Set ? in.edit_version.Value : api::RawJSON()));
      change = TRY(checklistChange(read, position, checked, version));
      return {};
    }();
  }
  if (!st) return api::Fail(w, r, st.error());
  api::Write(w, r, *S->DB, 200, renderNote(*S, [&](const db::Tx& tx) -> Result<std::string> {
    auto n = TRY(liveNote(tx, id));
    if (n.body != read.body || n.editVersion != read.editVersion) {
      TRY(setChecklistItem(*S, tx, n, position, checked, version));
    } else if (change) {
      TRY(save(*S, tx, n, *change));
    }
    return id;
  }));
}

// Event links -----------------------------------------------------------------------

void Handlers::changeEvent(W& w, R& r, const std::string& id, std::optional<EventInput> in) {
  api::Write(w, r, *S->DB, 200, renderNote(*S, [&](const db::Tx& tx) -> Result<std::string> {
    TRY(liveNote(tx, id));
    std::optional<EventLink> link;
    if (in) link = TRY(resolveEvent(*S, tx, *in));
    if (TRY(setEvent(tx, id, link, true)))
      TRY(S->Hooks.Linked.Run(tx, id));
    if (link) TRY(S->KindFromEvent(tx, id, *link));
    return id;
  }));
}

void Handlers::LinkNoteEvent(W& w, R& r, std::string id, api::LinkNoteEventParams) {
  EventInput in;
  if (auto st = api::Decode(r, "event", in); !st) return api::Fail(w, r, st.error());
  changeEvent(w, r, id, in);
}

void Handlers::UnlinkNoteEvent(W& w, R& r, std::string id) { changeEvent(w, r, id, std::nullopt); }

void Handlers::GetNoteEvent(W& w, R& r, std::string id) {
  api::Read(w, r, *S->DB, [&](db::Tx& tx) -> Result<api::Single<api::RawJSON>> {
    TRY(liveNote(tx, id));
    auto e = TRY(eventLink(tx, id));
    if (!e || !S->Events.Find) return Fail(api::NotFound());
    auto found = TRY(S->Events.Find(tx, e->link));
    if (!found) return Fail(api::NotFound());
    return api::Single<api::RawJSON>{std::move(*found)};
  });
}

// Task links ------------------------------------------------------------------------

void Handlers::changeTask(W& w, R& r, const std::string& id, const std::string& task, bool attach) {
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) -> Status {
    TRY(liveNote(tx, id));
    if (TRY(tasks::LiveIDs(tx, {task})).empty()) return Fail(api::NotFound());
    auto current = TRY(taskNoteIDs(tx, {task}));
    std::vector<std::string> list = current[task];
    if (attach) {
      if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    } else {
      std::erase(list, id);
    }
    return S->SetTaskNotes(tx, task, list);
  });
}

void Handlers::AttachNoteTask(W& w, R& r, std::string id, std::string task_id) { changeTask(w, r, id, task_id, true); }
void Handlers::DetachNoteTask(W& w, R& r, std::string id, std::string task_id) {
  changeTask(w, r, id, task_id, false);
}

}  // namespace velmo::notes
