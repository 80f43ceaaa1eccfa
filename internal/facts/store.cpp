// The fact and fact label tables: rules, writes, records and the people hooks.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "api/errors.hpp"
#include "api/json.hpp"
#include "api/models/facts.gen.hpp"
#include "facts/internal.hpp"
#include "listing/listing.hpp"
#include "people/people.hpp"
#include "sync/sync.hpp"
#include "text/text.hpp"
#include "valid/valid.hpp"
#include "vocab/vocab.hpp"

namespace velmo::facts {

namespace {

// Both limits count code points as runes does, and the checks use a strict comparison, so a name
// of exactly 100 or a text of exactly 2000 still passes.
constexpr std::size_t kNameMax = 100, kTextMax = 2000;
constexpr std::string_view kTaken = "already has a fact for this person: add to that one instead";

std::int64_t now(const db::Tx& tx) { return db::Millis(tx.Now()); }

std::string tooLong(std::size_t n) { return fmt::format("is too long (maximum is {} characters)", n); }

// A unique-key failure of the label name as the check's message.
Status labelTaken(const velmo::Error& err, std::string_view field) {
  // Any other error goes back unchanged. Both paths return a failure, so a caller that wraps this
  // in TRY never goes on to read a missing id.
  if (!db::IsUnique(err, "fact_labels.name_key")) return Fail(err);
  valid::Errors errs;
  errs.Add(field, "already exists");
  return errs.Err();
}

// Covers a duplicate that apply's count didn't catch: a failure of the unique key on person and
// label gets the same wording as that check, and other errors pass through.
Status factTaken(const velmo::Error& err) {
  if (!db::IsUnique(err, "facts.person_id, facts.label_id")) return Fail(err);
  valid::Errors errs;
  errs.Add("label", kTaken);
  return errs.Err();
}

// A fact as the person tool shows it.
struct detailJSON {
  std::string label, text;
  api::Time updated_at;
};
BOOST_DESCRIBE_STRUCT(detailJSON, (), (label, text, updated_at))

Result<std::vector<std::string>> idList(const db::Tx& tx, std::string_view sql, const std::string& arg) {
  const db::Arg a[] = {db::Arg(arg)};
  return db::SelectIDs(tx, sql, a);
}

}  // namespace

std::size_t runes(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so the mask leaves 0x80 and they add nothing.
  // For "é", 0xC3 masks to 0xC0 and adds 1, while 0xA9 masks to 0x80 and adds 0, giving 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string cleanText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // The CR has already written the line break, so the LF of a pair is skipped: "a\r\nb\rc"
      // becomes "a\nb\nc".
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  // Trimming after the conversion means a text of nothing but line breaks comes out empty, which
  // apply then refuses as blank.
  return std::string(text::TrimSpace(out));
}

// ---------------------------------------------------------------- labels

Result<std::optional<std::string>> labelNamed(const db::Tx& tx, const std::string& name) {
  std::string id;
  // Names are compared in lower case, so "Work" finds a label stored as "work". Every write of
  // name_key must use the same text::Lower, or this lookup misses duplicates.
  auto st = tx.QueryRow("SELECT id FROM fact_labels WHERE name_key = ?", text::Lower(name)).Scan(id);
  if (!st) {
    // No row is a normal answer here, given as an empty optional; other failures stay errors.
    if (st.error().Is(db::ErrNoRows())) return std::optional<std::string>();
    return Fail(st.error());
  }
  return std::optional<std::string>(std::move(id));
}

Result<std::string> insertLabel(const db::Tx& tx, const std::string& name, const std::optional<std::string>& icon) {
  std::string id = tx.NewID();
  // A new label goes to the end: one above the highest position, so 5 after a highest of 4, and 1
  // in an empty table.
  TRY(tx.Exec("INSERT INTO fact_labels (id, name, name_key, icon, position, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, (SELECT coalesce(max(position), 0) + 1 FROM fact_labels), ?, ?)",
              id, name, text::Lower(name), icon, now(tx), now(tx)));
  return id;
}

// Returns the message for the first rule broken, or nothing when the name is fine. The outer
// Result fails only when the lookup itself does. It expects a name already squished by the caller.
Result<std::optional<std::string>> nameProblem(const db::Tx& tx, const std::string& name, const std::string& ownID) {
  using P = std::optional<std::string>;
  if (name.empty()) return P("can't be blank");
  if (runes(name) > kNameMax) return P(tooLong(kNameMax));
  auto other = TRY(labelNamed(tx, name));
  // A match on the label's own id is allowed, so "work" can be renamed to "Work" although both
  // have the same key.
  if (other && *other != ownID) return P("already exists");
  return P();
}

namespace {

// Fills l from the input; `stored` is the label as stored, absent for a new one.
Status applyLabel(const db::Tx& tx, const labelInput& in, label& l, const std::optional<label>& stored) {
  valid::Errors errs;
  // On an update a name that wasn't sent stays as it is, while a new label without one is checked
  // as blank. A null name is read as blank in both cases.
  if (in.name.Set || !stored) {
    l.name = text::Squish(in.name.Set && !in.name.Null ? in.name.Value : "");
    if (!stored || l.name != stored->name)
      if (auto p = TRY(nameProblem(tx, l.name, l.id))) errs.Add("name", *p);
  }
  if (in.icon.Set) {
    // Null, empty and white-space icons all clear the stored one.
    std::string icon(in.icon.Null ? "" : text::TrimSpace(in.icon.Value));
    if (icon.empty()) {
      l.icon.reset();
    } else {
      // An icon sent back as stored skips the picker check, so a label can still be saved if its
      // icon is no longer offered.
      bool checked = !stored || !stored->icon || *stored->icon != icon;
      if (checked && !vocab::IsIcon(icon)) errs.Add("icon", "isn't one of the picker icons");
      l.icon = icon;
    }
  }
  return errs.Err();
}

Status move(const db::Tx& tx, const std::string& id, const labelInput& in) {
  if (!in.position.Set || in.position.Null) return {};
  // The clamp comes before the narrowing to int, which could otherwise change the value:
  // 5000000000 becomes 1073741824, and anything below -1 becomes -1.
  std::int64_t p = std::clamp<std::int64_t>(in.position.Value, -1, 1 << 30);
  return listing::MoveTo(tx, "fact_labels", id, int(p));
}

}  // namespace

Result<label> loadLabel(const db::Tx& tx, const std::string& id) {
  label l;
  auto st = tx.QueryRow("SELECT id, name, icon FROM fact_labels WHERE id = ?", id).Scan(l.id, l.name, l.icon);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return Fail(api::NotFound());
    return Fail(st.error());
  }
  return l;
}

Result<std::string> createLabel(const db::Tx& tx, const labelInput& in) {
  label l;
  // The new label has no id yet, so any existing label with the same key counts as taken.
  TRY(applyLabel(tx, in, l, std::nullopt));
  auto id = insertLabel(tx, l.name, l.icon);
  // labelTaken always gives a failure, so TRY returns here and the id is read below only when the
  // insert worked.
  if (!id) TRY(labelTaken(id.error(), "name"));
  // The insert has put the label last; a position in the input moves it from there.
  TRY(move(tx, *id, in));
  return *id;
}

Status updateLabel(const db::Tx& tx, const std::string& id, const labelInput& in) {
  auto stored = TRY(loadLabel(tx, id));
  label l = stored;
  TRY(applyLabel(tx, in, l, stored));
  // The row and its updated_at are written here only when the name or icon really changed. Input
  // with just a position goes straight to move.
  if (l.name != stored.name || l.icon != stored.icon) {
    auto st = tx.Exec("UPDATE fact_labels SET name = ?, name_key = ?, icon = ?, updated_at = ? WHERE id = ?", l.name,
                      text::Lower(l.name), l.icon, now(tx), id);
    if (!st) TRY(labelTaken(st.error(), "name"));
  }
  return move(tx, id, in);
}

Status deleteLabel(const db::Tx& tx, const std::string& id) {
  TRY(loadLabel(tx, id));
  // The ids must be collected before the delete, since sync::Record needs them and the rows are
  // gone afterwards. Facts of deleted people are included, as they carry the label too.
  auto ids = TRY(idList(tx, "SELECT id FROM facts WHERE label_id = ? ORDER BY id", id));
  if (!ids.empty()) TRY(sync::Record(tx, "fact", ids));
  // The facts go before their label, so at no point does a fact refer to a label that is gone.
  TRY(tx.Exec("DELETE FROM facts WHERE label_id = ?", id));
  TRY(tx.Exec("DELETE FROM fact_labels WHERE id = ?", id));
  return sync::Record(tx, "fact_label", {std::string_view(id)});
}

// ---------------------------------------------------------------- facts

Result<fact> loadFact(const db::Tx& tx, const std::string& id) {
  fact f;
  // A fact of a deleted person is reported as not found, although its row is still there. update
  // and remove start with this call and so refuse such facts as well.
  auto st = tx.QueryRow("SELECT f.id, f.person_id, f.label_id, f.text FROM facts f JOIN people p ON p.id = f.person_id "
                        "WHERE f.id = ? AND p.deleted_at IS NULL",
                        id)
                .Scan(f.id, f.personID, f.labelID, f.text);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return Fail(api::NotFound());
    return Fail(st.error());
  }
  return f;
}

// Makes no checks and doesn't clean the text. create calls it after apply; any other caller must
// bring a valid person, label and text, and handle the unique-key failure itself.
Result<std::string> Insert(const db::Tx& tx, const std::string& personID, const std::string& labelID,
                           const std::string& text) {
  std::string id = tx.NewID();
  TRY(tx.Exec("INSERT INTO facts (id, person_id, label_id, text, edited_at, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?)",
              id, personID, labelID, text, now(tx), now(tx), now(tx)));
  return id;
}

namespace {

// Fills f from the input; a label to create is made only once the whole
// fact is valid.
Status apply(const db::Tx& tx, const input& in, fact& f, bool isNew) {
  valid::Errors errs;
  // A text that wasn't sent is left alone on an update but is blank, and so an error, for a new
  // fact.
  if (in.text.Set || isNew) {
    f.text = cleanText(in.text.Set && !in.text.Null ? in.text.Value : "");
    if (f.text.empty())
      errs.Add("text", "can't be blank");
    else if (runes(f.text) > kTextMax)
      errs.Add("text", tooLong(kTextMax));
  }
  // Null counts as not given, so a null label_id beside a real label is accepted and the label is
  // used.
  bool L = in.label_id.Set && !in.label_id.Null, N = in.label.Set && !in.label.Null;
  std::optional<std::string> toCreate;
  bool known = false;
  if (L && N) {
    errs.Add("label", "can't be sent with label_id");
  } else if (L) {
    // An id must belong to an existing label, while a name may introduce a new one.
    std::string id(text::TrimSpace(in.label_id.Value));
    std::int64_t found = 0;
    TRY(tx.QueryRow("SELECT count(*) FROM fact_labels WHERE id = ?", id).Scan(found));
    if (found) {
      f.labelID = id;
      known = true;
    } else {
      errs.Add("label_id", "doesn't exist");
    }
  } else if (N) {
    std::string name = text::Squish(in.label.Value);
    // An existing label is reused whatever the case of the name sent. Once this lookup has missed,
    // nameProblem can only object to a blank or overlong name.
    if (auto id = TRY(labelNamed(tx, name))) {
      f.labelID = *id;
      known = true;
    } else if (auto p = TRY(nameProblem(tx, name, ""))) {
      errs.Add("label", *p);
    } else {
      toCreate = name;
    }
  } else if (isNew || in.label_id.Set || in.label.Set) {
    errs.Add("label", "can't be blank");
  }
  // A person has at most one fact per label. The fact's own id is left out of the count, so
  // sending its current label again isn't a clash. A label still to be created has no facts, so it
  // needs no check.
  if ((L || N) && known) {
    std::int64_t others = 0;
    TRY(tx.QueryRow("SELECT count(*) FROM facts WHERE person_id = ? AND label_id = ? AND id <> ?", f.personID,
                    f.labelID, f.id)
            .Scan(others));
    if (others) errs.Add(L ? "label_id" : "label", kTaken);
  }
  // All messages are gathered up to here and returned together. Creating the label earlier would
  // insert it for a fact that is then refused.
  TRY(errs.Err());
  if (toCreate) {
    auto id = insertLabel(tx, *toCreate, std::nullopt);
    if (!id) TRY(labelTaken(id.error(), "label"));
    f.labelID = *id;
  }
  return {};
}

}  // namespace

Result<std::string> create(const db::Tx& tx, const input& in) {
  fact f;
  f.personID = std::string(text::TrimSpace(in.person_id.Set && !in.person_id.Null ? in.person_id.Value : ""));
  valid::Errors errs;
  if (f.personID.empty()) {
    errs.Add("person_id", "can't be blank");
  } else {
    // Lookup can also return deleted people, so finding the id isn't enough and the Deleted flag
    // has to be tested.
    auto refs = TRY(people::Lookup(tx, {f.personID}));
    auto it = refs.find(f.personID);
    if (it == refs.end() || it->second.Deleted) errs.Add("person_id", "doesn't exist");
  }
  // A bad person ends it here, before apply, whose duplicate check needs a person to look under.
  // Label and text problems are then not reported in the same answer.
  TRY(errs.Err());
  TRY(apply(tx, in, f, true));
  auto id = Insert(tx, f.personID, f.labelID, f.text);
  if (!id) TRY(factTaken(id.error()));
  return *id;
}

Status update(const db::Tx& tx, const std::string& id, const input& in) {
  auto stored = TRY(loadFact(tx, id));
  fact f = stored;
  TRY(apply(tx, in, f, false));
  // Sending the stored values again writes nothing, so edited_at and updated_at keep their times.
  // A change of label alone does count as an edit.
  if (f.text == stored.text && f.labelID == stored.labelID) return {};
  auto st = tx.Exec("UPDATE facts SET label_id = ?, text = ?, edited_at = ?, updated_at = ? WHERE id = ?", f.labelID,
                    f.text, now(tx), now(tx), id);
  if (!st) return factTaken(st.error());
  return {};
}

Status remove(const db::Tx& tx, const std::string& id) {
  // Loading first makes an unknown id, or a fact of a deleted person, fail with NotFound before
  // anything is deleted or recorded.
  TRY(loadFact(tx, id));
  TRY(tx.Exec("DELETE FROM facts WHERE id = ?", id));
  return sync::Record(tx, "fact", {std::string_view(id)});
}

// ---------------------------------------------------------------- records

Result<std::vector<api::FactLabel>> LabelsJSON(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::vector<api::FactLabel> out;
  // Without ids there is nothing to put in the IN list, so no query is run.
  if (ids.empty()) return out;
  auto args = db::TextArgs(ids);
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT id, name, icon, position, created_at, updated_at FROM fact_labels "
                                           "WHERE id IN ({})",
                                           db::Marks(ids.size())),
                               args));
  std::map<std::string, api::FactLabel> byID;
  while (TRY(rows.Next())) {
    api::FactLabel l;
    std::int64_t created = 0, updated = 0;
    TRY(rows.Scan(l.id, l.name, l.icon, l.position, created, updated));
    l.created_at = db::Time(created), l.updated_at = db::Time(updated);
    byID.emplace(l.id, std::move(l));
  }
  // The query promises no order, so the rows are put back in the order of ids. An id without a row
  // is skipped, and one given twice appears twice: for b, a, x with no x, the answer is b, a.
  for (const auto& id : ids)
    if (auto it = byID.find(id); it != byID.end()) out.push_back(it->second);
  return out;
}

// Works as LabelsJSON does, keeping the order of ids and skipping unknown ones. It doesn't leave
// out facts of deleted people.
Result<std::vector<api::Fact>> JSON(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::vector<api::Fact> out;
  if (ids.empty()) return out;
  auto args = db::TextArgs(ids);
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT id, person_id, label_id, text, edited_at, created_at, updated_at "
                                           "FROM facts WHERE id IN ({})",
                                           db::Marks(ids.size())),
                               args));
  std::map<std::string, api::Fact> byID;
  while (TRY(rows.Next())) {
    api::Fact f;
    std::int64_t edited = 0, created = 0, updated = 0;
    TRY(rows.Scan(f.id, f.person_id, f.label_id, f.text, edited, created, updated));
    f.edited_at = db::Time(edited), f.created_at = db::Time(created), f.updated_at = db::Time(updated);
    byID.emplace(f.id, std::move(f));
  }
  for (const auto& id : ids)
    if (auto it = byID.find(id); it != byID.end()) out.push_back(it->second);
  return out;
}

// Gives one person's facts in the order of their labels' positions, with the fact id settling
// ties. Whether the person is deleted isn't checked.
Result<std::vector<Detail>> Details(const db::Tx& tx, const std::string& personID) {
  std::vector<Detail> out;
  auto rows = TRY(tx.Query("SELECT f.label_id, l.name, f.text, f.edited_at FROM facts f JOIN fact_labels l "
                           "ON l.id = f.label_id WHERE f.person_id = ? ORDER BY l.position, f.id",
                           personID));
  while (TRY(rows.Next())) {
    Detail d;
    TRY(rows.Scan(d.LabelID, d.Label, d.Text, d.UpdatedAt));
    out.push_back(std::move(d));
  }
  return out;
}

// Registers what must happen to facts when a person is deleted or restored, and how they appear in
// a person's details. The callbacks capture nothing, so they don't depend on this Store staying
// alive.
void Store::FollowPeople(people::Hooks& hooks) const {
  // The fact rows are kept for a later restore, and their ids are just recorded with sync.
  hooks.Deleted.Add([](const db::Tx& tx, const std::string& person) -> Status {
    auto ids = TRY(idList(tx, "SELECT id FROM facts WHERE person_id = ? ORDER BY id", person));
    if (ids.empty()) return {};
    return sync::Record(tx, "fact", ids);
  });
  hooks.Restored.Add([](const db::Tx& tx, const std::string& person) -> Status {
    auto ids = TRY(idList(tx, "SELECT id FROM facts WHERE person_id = ? ORDER BY id", person));
    if (ids.empty()) return {};
    // Takes back what the Deleted hook recorded. The new updated_at below then marks the facts as
    // changed, while edited_at stays, since nobody edited the text.
    TRY(sync::Revoke(tx, "fact", ids));
    TRY(tx.Exec("UPDATE facts SET updated_at = ? WHERE person_id = ?", now(tx), person));
    return {};
  });
  hooks.Details["facts"] = [](const db::Tx& tx, const std::string& person) -> Result<api::RawJSON> {
    std::vector<detailJSON> out;
    for (auto& d : TRY(Details(tx, person)))
      out.push_back({.label = std::move(d.Label), .text = std::move(d.Text), .updated_at = db::Time(d.UpdatedAt)});
    return api::RawJSON{TRY(api::json::Marshal(out))};
  };
}

}  // namespace velmo::facts
