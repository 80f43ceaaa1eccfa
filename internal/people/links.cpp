// Person links: how two people are related, stored one way only (a forward
// or symmetric role, a symmetric pair with the lower id first), their
// validation and their writes.
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "api/models/people.gen.hpp"
#include "people/links.hpp"
#include "sync/sync.hpp"
#include "text/text.hpp"
#include "vocab/vocab.hpp"

namespace velmo::people {

namespace {

// One entry of the person_links vocabulary. Boost.Describe exposes these member names to the JSON
// decoding, so they have to match the vocabulary's keys.
struct roleEntry {
  std::string key, label, inverse_key;
};
BOOST_DESCRIBE_STRUCT(roleEntry, (), (key, label, inverse_key))

struct roleTables {
  std::map<std::string, linkRole, std::less<>> roles;
  std::map<std::string, std::string, std::less<>> inverses;  // inverse key -> forward key
};

// Builds the tables on the first call and keeps them for the life of the process. A vocabulary
// that can't be decoded throws, since no link could be checked without it.
const roleTables& tables() {
  static const roleTables t = [] {
    std::vector<roleEntry> entries;
    if (auto st = api::json::Unmarshal(vocab::List("person_links"), entries); !st)
      throw std::runtime_error("people: person_links: " + st.error().Text());
    roleTables out;
    for (const auto& e : entries) {
      // Vocabulary order decides which key of a pair is stored. If parent (inverse child) comes
      // before child (inverse parent), parent is stored and child maps to it. Swapping them would
      // leave existing rows with a kind that is no longer a stored one.
      bool stored = e.inverse_key == e.key || !out.roles.contains(e.inverse_key);
      if (!stored) out.inverses[e.key] = e.inverse_key;
      out.roles[e.key] = linkRole{e.label, e.inverse_key, stored};
    }
    return out;
  }();
  return t;
}

// The result points into the argument, so it must not outlive it. The casts matter because
// std::isspace is undefined for negative char values.
std::string_view trimView(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A person member: blank gives "", an id gives it, anything else "?".
std::string idValue(const api::RawJSON& raw) {
  auto id = api::ID(raw);
  // "?" is neither blank nor an id, so validateLink reports "doesn't exist" for it and not "can't
  // be blank".
  if (!id.ok) return "?";
  return id.cleared ? std::string() : id.id;
}

// A text member: a string's text or a number's literal; else "", or not ok
// for another JSON type when `strict`.
std::pair<std::string, bool> stringValue(const api::RawJSON& raw, bool strict) {
  api::json::Reader r(raw.text);
  switch (r.Peek()) {
    case api::json::Kind::String: {
      std::string s;
      if (r.String(s)) return {std::move(s), true};
      return {"", !strict};
    }
    case api::json::Kind::Number:
      // The literal is kept as written, so 1.50 stays "1.50" and isn't reformatted through a
      // floating-point value.
      return {std::string(trimView(raw.text)), true};
    case api::json::Kind::Null:
      return {"", true};
    default:
      return {"", !strict};
  }
}

}  // namespace

const std::map<std::string, linkRole, std::less<>>& linkRoles() { return tables().roles; }

// A new person's name counts as a member here, although apply ignores it: createLink takes the
// name as a separate argument.
bool linkInput::any() const {
  return person_id.Set || related_person_id.Set || kind.Set || note.Set || new_person_name.Set;
}

// Absent members leave the link as it was, which lets updateLink start from the stored link and
// change only what was sent.
Status linkInput::apply(link& l) const {
  if (person_id.Set) l.personID = idValue(person_id.Value);
  if (related_person_id.Set) l.relatedID = idValue(related_person_id.Value);
  // A kind of the wrong JSON type becomes "" and is left for validateLink to report beside the
  // other field errors, while a wrong note fails at once.
  if (kind.Set) l.kind = stringValue(kind.Value, false).first;
  if (note.Set) {
    auto [v, ok] = stringValue(note.Value, true);
    if (!ok) return Fail(api::ParamError("note", "must be a string"));
    // A null note or one of only white space ends up empty here and clears the stored note.
    auto n = text::Squish(v);
    l.note = n.empty() ? OptText() : OptText(std::move(n));
  }
  return {};
}

void link::normalize() {
  const auto& t = tables();
  // An inverse role is turned round: A, B, child becomes B, A, parent. It returns at once because
  // direction carries meaning for such a role, so the ids must not then be sorted.
  if (auto inv = t.inverses.find(kind); inv != t.inverses.end()) {
    kind = inv->second;
    std::swap(personID, relatedID);
    return;
  }
  // A symmetric pair is put in id order so that A, B and B, A give the same row. Both ends must be
  // real ids, which keeps the kNewPerson placeholder out of the comparison. Unknown kinds pass
  // through for validateLink to reject.
  auto role = t.roles.find(kind);
  if (role != t.roles.end() && role->second.inverse == kind && api::IsID(personID) && api::IsID(relatedID) &&
      personID > relatedID)
    std::swap(personID, relatedID);
}

std::string link::roleOf(std::string_view viewer) const {
  // A row reads "person is related's kind". With A, B, parent stored, B sees A as parent, and A
  // sees B through the inverse, child.
  if (viewer == relatedID) return kind;
  auto role = tables().roles.find(kind);
  return role == tables().roles.end() ? kind : role->second.inverse;
}

api::PersonLink link::json() const {
  api::PersonLink o;
  o.created_at = db::Time(created);
  o.id = id;
  o.kind = kind;
  o.note = note;
  o.person_id = personID;
  o.related_person_id = relatedID;
  o.updated_at = db::Time(updated);
  return o;
}

// Reading -------------------------------------------------------------------------

Result<std::vector<link>> scanLinks(Result<db::Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<link> out;
  while (TRY(rows->Next())) {
    link l;
    // The targets must stay in the column order of kLinkColumns.
    TRY(rows->Scan(l.id, l.personID, l.relatedID, l.kind, l.note, l.created, l.updated));
    out.push_back(std::move(l));
  }
  return out;
}

// Unlike liveLink and liveLinksOf, this also returns links with a soft-deleted end.
Result<std::vector<link>> linksByID(const db::Tx& tx, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<link>{};
  return scanLinks(tx.QueryArgs(
      fmt::format("SELECT {} FROM person_links WHERE id IN ({}) ORDER BY id", kLinkColumns, db::Marks(ids.size())),
      db::TextArgs(ids)));
}

Result<link> liveLink(const db::Tx& tx, const std::string& id) {
  auto found = TRY(scanLinks(tx.Query(fmt::format("SELECT {} FROM person_links WHERE id = ? AND {}", kLinkColumns,
                                                  kLiveLink),
                                      id)));
  if (found.empty()) return Fail(api::NotFound());
  return std::move(found[0]);
}

Result<std::vector<link>> liveLinksOf(const db::Tx& tx, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<link>{};
  auto args = db::TextArgs(ids);
  // The ids fill two IN lists, so they are bound twice: two ids need four arguments. A link
  // between two of the given people still comes back once.
  auto both = args;
  both.insert(both.end(), args.begin(), args.end());
  auto ph = db::Marks(ids.size());
  return scanLinks(tx.QueryArgs(fmt::format("SELECT {} FROM person_links WHERE (person_id IN ({}) OR "
                                            "related_person_id IN ({})) AND {} ORDER BY id",
                                            kLinkColumns, ph, ph, kLiveLink),
                                both));
}

Status bumpPeople(const db::Tx& tx, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  // The timestamp goes first because its placeholder precedes the id list.
  std::vector<db::Arg> args{db::Arg(tx.Now())};
  for (const auto& id : ids) args.emplace_back(id);
  TRY(tx.ExecArgs(fmt::format("UPDATE people SET updated_at = ? WHERE id IN ({})", db::Marks(ids.size())), args));
  return {};
}

// Validation and writes ----------------------------------------------------------------

namespace {

// Problems with the input are collected in errs; the returned Status fails only when a query does.
// The link must be normalized first, since inverse kinds are rejected here.
Status validateLink(const db::Tx& tx, const link& l, collector& errs) {
  auto role = linkRoles().find(l.kind);
  if (role == linkRoles().end() || !role->second.stored) errs.Add("kind", "is not included in the list");
  for (auto [member, id] : {std::pair<std::string_view, const std::string*>{"person_id", &l.personID},
                            {"related_person_id", &l.relatedID}}) {
    // This person has no row yet, so there is nothing to look up.
    if (*id == kNewPerson) continue;
    if (id->empty()) {
      errs.Add(member, "can't be blank");
      continue;
    }
    if (TRY(LiveIDs(tx, {*id})).empty()) errs.Add(member, "doesn't exist");
  }
  if (!l.personID.empty() && l.personID == l.relatedID) errs.Add("related_person_id", "can't be the same person");
  if (l.note && RuneCount(*l.note) > 500) errs.Add("note", "is too long (maximum is 500 characters)");
  // The duplicate query makes sense only for a valid kind and two usable ends, so earlier problems
  // with them end the check.
  if (errs.Has("kind") || errs.Has("person_id") || errs.Has("related_person_id") || l.personID.empty() ||
      l.relatedID.empty())
    return {};
  // Comparing the lower and higher id finds the pair in either direction: with A, B, parent
  // stored, B, A, parent is refused too. The id test keeps an updated link from clashing with
  // itself.
  const auto& lo = std::min(l.personID, l.relatedID);
  const auto& hi = std::max(l.personID, l.relatedID);
  auto rows = TRY(tx.Query("SELECT person_id, related_person_id, kind FROM person_links WHERE min(person_id, "
                           "related_person_id) = ? AND max(person_id, related_person_id) = ? AND kind = ? AND id <> ?",
                           lo, hi, l.kind, l.id));
  if (!TRY(rows.Next())) return {};
  std::string p, r, k;
  TRY(rows.Scan(p, r, k));
  // The message describes the row already stored, whose direction may differ from that of the
  // input.
  auto names = TRY(Lookup(tx, {p, r}));
  const auto name = [&](const std::string& id) {
    auto it = names.find(id);
    return it == names.end() ? std::string() : it->second.Name;
  };
  auto kr = linkRoles().find(k);
  errs.Add("kind", fmt::format("already exists, because {} is {}\u2019s {}", name(p), name(r),
                               kr == linkRoles().end() ? k : kr->second.label));
  return {};
}

// Turns a violation of the unique pair index, should one get past the query in validateLink, into
// an ordinary error on kind. Other errors pass through unchanged.
velmo::Error linkConstraint(const velmo::Error& err) {
  auto c = db::Constraint(err);
  if (c && c->kind == "UNIQUE" && c->detail.find("person_links_pair_kind") != std::string::npos) {
    collector errs(valid::Humanize);
    errs.Add("kind", "already exists for these two people");
    return errs.Err().error();
  }
  return err;
}

}  // namespace

Result<link> createLink(const Store& s, const db::Tx& tx, const linkInput& in, const std::optional<std::string>& name) {
  link l;
  TRY(in.apply(l));
  // A new person's name takes precedence over any person_id sent. The placeholder holds that place
  // until the person has an id.
  if (name) l.personID = std::string(kNewPerson);
  l.normalize();
  collector errs(valid::Humanize);
  TRY(validateLink(tx, l, errs));
  if (name) {
    auto made = TRY(s.CreateNamed(tx, *name));
    for (const auto& p : made.Problems) errs.Add("new_person_name", p);
    // Link problems and name problems are reported together here. CreateNamed has already run by
    // then, so undoing its writes depends on the transaction being rolled back.
    TRY(errs.Err());
    (l.personID == kNewPerson ? l.personID : l.relatedID) = made.ID;
    // The first call may have moved the placeholder to the related side, hence the choice above.
    // Only now are both ends ids, so a symmetric pair can be put in order.
    l.normalize();
  }
  TRY(errs.Err());
  l.id = tx.NewID();
  l.created = l.updated = db::Millis(tx.Now());
  auto st = tx.QueryRow("INSERT INTO person_links (id, person_id, related_person_id, kind, note, created_at, "
                        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
                        l.id, l.personID, l.relatedID, l.kind, l.note, l.created, l.updated)
                .Scan(l.id);
  if (!st) return Fail(linkConstraint(st.error()));
  TRY(bumpPeople(tx, {l.personID, l.relatedID}));
  return l;
}

Result<link> updateLink(const db::Tx& tx, const std::string& id, const linkInput& in) {
  auto old = TRY(liveLink(tx, id));
  link l = old;
  TRY(in.apply(l));
  l.normalize();
  collector errs(valid::Humanize);
  TRY(validateLink(tx, l, errs));
  TRY(errs.Err());
  // Compared after normalizing, so sending the same relation in its inverse form also counts as no
  // change: nothing is written and no timestamp moves.
  if (l.personID == old.personID && l.relatedID == old.relatedID && l.kind == old.kind && l.note == old.note)
    return old;
  l.updated = db::Millis(tx.Now());
  auto st = tx.Exec("UPDATE person_links SET person_id = ?, related_person_id = ?, kind = ?, note = ?, updated_at = ? "
                    "WHERE id = ?",
                    l.personID, l.relatedID, l.kind, l.note, l.updated, l.id);
  if (!st) return Fail(linkConstraint(st.error()));
  std::vector<std::string> bumped;
  // People who lost the link are touched as well as those who have it now. Changing the related
  // person from B to C gives A, C and B, each once.
  for (const auto* p : {&l.personID, &l.relatedID, &old.personID, &old.relatedID})
    if (std::find(bumped.begin(), bumped.end(), *p) == bumped.end()) bumped.push_back(*p);
  TRY(bumpPeople(tx, bumped));
  return l;
}

Status deleteLink(const db::Tx& tx, const std::string& id) {
  // Read before the delete, because the two ends are needed afterwards for bumpPeople. A link with
  // a soft-deleted end counts as not found.
  auto l = TRY(liveLink(tx, id));
  TRY(tx.Exec("DELETE FROM person_links WHERE id = ?", id));
  TRY(sync::Record(tx, "person_link", {std::string_view(id)}));
  return bumpPeople(tx, {l.personID, l.relatedID});
}

Result<std::string> Store::Link(const db::Tx& tx, const std::string& person, const std::string& related,
                                const std::string& kind, const std::string& note) const {
  // Plain strings are wrapped as JSON so that calls from code pass through the same normalizing
  // and validation as a request body.
  const auto str = [](const std::string& v) { return api::Some(api::RawJSON(*api::json::Marshal(v))); };
  linkInput in;
  in.person_id = str(person);
  in.related_person_id = str(related);
  in.kind = str(kind);
  if (!note.empty()) in.note = str(note);
  auto l = TRY(createLink(*this, tx, in, std::nullopt));
  return l.id;
}

}  // namespace velmo::people
