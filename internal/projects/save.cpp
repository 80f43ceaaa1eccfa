// The save road: decoding a body, planning it against the stored project,
// and applying the planned change with its events, cover upload, search
// rows and rename hooks.
#include <fmt/format.h>

#include <random>
#include <regex>

#include "base/encoding.hpp"
#include "notebody/notebody.hpp"
#include "projects/internal.hpp"
#include "text/text.hpp"

namespace velmo::projects {

namespace {

constexpr std::size_t kMaxDescription = notebody::kMaxBody;
constexpr int kMaxDetails = 100000;

// Tells the kind of value by its first non-blank character: "x" in quotes passes, 5 doesn't, and
// empty text gives false. Whether the string is well formed is left to the Unmarshal in prepare.
bool isJSONString(const api::RawJSON& raw) {
  for (char c : raw.text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '"';
  }
  return false;
}

// Absent and null both give an empty string, so telling a field left out from one being cleared
// takes a look at Set.
std::string given(const api::Opt<std::string>& m) { return m.Set && !m.Null ? m.Value : std::string(); }

// A date member: the trimmed text, none for empty; ok false when it is no date.
std::pair<OptText, bool> parseDate(const api::Opt<std::string>& m) {
  std::string s(text::TrimSpace(given(m)));
  if (s.empty()) return {std::nullopt, true};
  if (!date(s)) return {std::nullopt, false};
  return {s, true};
}

// Compares lower-cased names, so "ROOF" clashes with "Roof". Binned projects don't hold their
// names, and self keeps a project from clashing with its own row.
Result<bool> nameTaken(const db::Tx& tx, std::string_view name, std::string_view self) {
  bool taken = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM projects WHERE name_key = ? AND deleted_at IS NULL AND id <> ?)",
                  text::Lower(name), self)
          .Scan(taken));
  return taken;
}

// Either form can be too long: the sanitised text, or, when the submitted text has a velmo
// element, that text rewritten with its attachments kept. A rewrite failing for another reason
// than length doesn't count as too big.
bool tooBig(std::string_view sanitized, std::string_view submitted) {
  if (sanitized.size() > kMaxDescription) return true;
  if (submitted.find("<velmo-") == std::string_view::npos) return false;
  auto kept = notebody::Rewrite(submitted, [](const notebody::Attachment& a) { return notebody::Keep(a); });
  if (!kept) return kept.error().Is(notebody::ErrTooLong());
  return kept->size() > kMaxDescription;
}

Result<std::map<std::string, int, std::less<>>> colorsUsed(const db::Tx& tx) {
  std::map<std::string, int, std::less<>> out;
  auto rows = TRY(tx.Query("SELECT cover ->> '$.color', count(*) FROM projects WHERE deleted_at IS NULL AND "
                           "cover ->> '$.kind' = 'color' GROUP BY 1"));
  while (TRY(rows.Next())) {
    OptText color;
    int n = 0;
    TRY(rows.Scan(color, n));
    if (color) out[*color] = n;
  }
  return out;
}

// Gives 0 to n - 1, so n must be at least 1. One generator per thread spares the calls a lock.
int randomPick(int n) {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, n - 1)(gen);
}

// planName normally catches a taken name first; if the unique constraint trips at the write, this
// gives the same field message instead of a raw database error.
velmo::Error constraintProblem(const velmo::Error& err) {
  if (!db::IsUnique(err, "projects.name_key")) return err;
  valid::Errors errs;
  errs.Add("name", "is already used by another project");
  return errs.Err().error();
}

}  // namespace

// A member sent as null still counts as given, so a null cover gets past this check to its own
// field message.
bool input::any() const {
  return name.Set || status.Set || start_date.Set || deadline.Set || external_reference.Set || external_url.Set ||
         description_html.Set || cover.Set;
}

// The cheap checks come first: a body with no known field or a description of the wrong type is
// refused before it waits its turn for the parse.
Result<input> decodeInput(const Store& s, http::Request& r) {
  input in;
  if (auto st = api::Decode(r, "project", in); !st) {
    // A NUL in the description is told under the field people see.
    auto e = api::AsError(st.error());
    if (e && e->Code == "validation_failed" && e->Details.contains("description_html")) {
      valid::Errors errs;
      errs.Add("description", "can't contain a null character");
      return Fail(errs.Err().error());
    }
    return Fail(st.error());
  }
  if (!in.any()) return Fail(api::ParamError("project", "is missing or invalid"));
  if (in.description_html.Set && !in.description_html.Null && !isJSONString(in.description_html.Value))
    return Fail(api::ParamError("description_html", "must be a string"));
  notebody::Admission admitted;
  auto busy = [](const velmo::Error& e) { return e.Is(notebody::ErrBusy()) ? velmo::Error(api::ReadingBusy()) : e; };
  if (in.description_html.Set && !in.description_html.Null) {
    if (auto st = admitted.Wait(r.ctx, in.description_html.Value.text.size(), s.Parses); !st)
      return Fail(busy(st.error()));
  }
  TRY(in.prepare());
  // Asked after prepare, so a refusal replaces whatever result the parse left.
  if (auto st = admitted.Refusal(); !st) return Fail(busy(st.error()));
  return in;
}

// Leaves one of three results for planDescription: a description, possibly flagged too big; none
// with the flag, for too long; or none without it, for markup nested too deeply. A null leaves
// submitted empty, so it clears the description.
Status input::prepare() {
  if (!description_html.Set) return {};
  std::string submitted;
  if (!description_html.Null && !api::json::Unmarshal(description_html.Value.text, submitted))
    return Fail(api::ParamError("description_html", "must be a string"));
  auto sanitized = notebody::Description(submitted);
  // A sanitiser failure isn't returned here, so that it's reported together with the other fields'
  // problems.
  if (!sanitized) {
    description.reset();
    descriptionTooBig = sanitized.error().Is(notebody::ErrTooLong());
    return {};
  }
  description = std::move(*sanitized);
  descriptionTooBig = tooBig(*description, submitted);
  return {};
}

namespace {

// The name: squished, required, at most 100 characters, unused by other projects.
Status planName(const db::Tx& tx, const input& in, const std::optional<project>& stored, change& c,
                valid::Errors& errs) {
  // An update that doesn't send a name keeps the stored one; a new project without one goes on to
  // "can't be blank".
  if (!in.name.Set && stored) return {};
  c.v.name = text::Squish(given(in.name));
  if (c.v.name.empty())
    errs.Add("name", "can't be blank");
  else if (RuneCount(c.v.name) > 100)
    errs.Add("name", "is too long (maximum is 100 characters)");
  else if ((!stored || c.v.name != stored->v.name) && TRY(nameTaken(tx, c.v.name, stored ? stored->id : std::string())))
    errs.Add("name", "is already used by another project");
  return {};
}

// The status, the outside reference and its web link.
void planDetails(const input& in, change& c, valid::Errors& errs) {
  if (in.status.Set) {
    c.v.status = given(in.status);
    if (in.status.Null || !isStatus(c.v.status)) errs.Add("status", "is not included in the list");
  }
  if (in.external_reference.Set) {
    std::string ref = text::Squish(given(in.external_reference));
    if (RuneCount(ref) > 100) errs.Add("external_reference", "is too long (maximum is 100 characters)");
    c.v.ref = ref.empty() ? OptText() : OptText(ref);
  }
  if (in.external_url.Set) {
    std::string url(text::TrimSpace(given(in.external_url)));
    if (url.empty()) {
      c.v.url.reset();
    } else {
      static const std::regex scheme("^[A-Za-z][A-Za-z0-9+.-]*://");
      if (!std::regex_search(url, scheme)) url = "https://" + url;
      if (RuneCount(url) > 2048)
        errs.Add("external_url", "is too long (maximum is 2048 characters)");
      else if (!text::WebLink(url))
        errs.Add("external_url", "doesn't look like a web link");
      c.v.url = url;
    }
  }
}

// The start date and the deadline, which can't come before it.
void planDates(const input& in, change& c, valid::Errors& errs) {
  if (in.start_date.Set) {
    auto [d, ok] = parseDate(in.start_date);
    if (!ok) errs.Add("start_date", "isn't a date");
    c.v.startDate = d;
  }
  if (in.deadline.Set) {
    auto [d, ok] = parseDate(in.deadline);
    if (!ok) errs.Add("deadline", "isn't a date");
    c.v.deadline = d;
  }
  // Tests the merged values, so sending only a start date can fail against the stored deadline.
  // Comparing as text works because YYYY-MM-DD sorts by date; a date that failed to parse is none
  // here and skips the test.
  if (c.v.startDate && c.v.deadline && *c.v.deadline < *c.v.startDate)
    errs.Add("deadline", "can't be before the start date");
}

// The description, sanitised by prepare before the transaction.
void planDescription(const input& in, change& c, valid::Errors& errs) {
  if (!in.description_html.Set) return;
  if (!in.description) {
    errs.Add("description", in.descriptionTooBig ? "is too long (at most 1 MB)" : "has markup nested too deeply");
    return;
  }
  // An over-long description equal to the stored one is let through, so a client can send a
  // project back unchanged.
  if (*in.description != c.v.description && in.descriptionTooBig) errs.Add("description", "is too long (at most 1 MB)");
  c.v.description = *in.description;
}

// The cover: the least used colour for a new project that names none, else
// the colour or photo given; a cover can't be removed.
Status planCover(const Store& s, const db::Tx& tx, const input& in, const std::optional<project>& stored, change& c,
                 valid::Errors& errs) {
  if (!stored && !in.cover.Set) {
    auto counts = TRY(colorsUsed(tx));
    c.v.cover = covers::LeastUsed(counts, s.Pick ? s.Pick : randomPick);
    return {};
  }
  if (!in.cover.Set) return {};
  auto decoded = TRY(covers::Decode("cover", in.cover.Null ? std::string_view() : in.cover.Value.text));
  if (!decoded) {
    errs.Add("cover", "can't be removed: choose a colour or a photo instead");
    return {};
  }
  // The stored cover fills in what the request leaves out: changing only the colour of a cover at
  // position 20 keeps the 20.
  auto resolved = covers::Resolve("cover", decoded, stored ? stored->v.cover : std::nullopt);
  if (resolved) {
    c.v.cover = std::move(*resolved);
  } else if (const auto* ve = resolved.error().As<valid::Error>()) {
    // Problems are copied under their own field names, such as cover.kind, to be reported with the
    // rest; other errors end the plan.
    for (const auto& [field, msgs] : ve->Details)
      for (const auto& m : msgs) errs.Add(field, m);
  } else {
    return Fail(resolved.error());
  }
  return {};
}

// What the save changes against the stored values, for apply and the hooks.
void settle(change& c, bool created) {
  if (created) {
    c.changed = c.searchChanged = true;
    return;
  }
  const values& b = *c.before;
  // Compared as written, so "Roof" to "ROOF" is a rename although name_key stays the same.
  c.renamed = c.v.name != b.name;
  c.searchChanged = c.renamed || c.v.ref != b.ref || c.v.description != b.description;
  c.changed = c.searchChanged || c.v.status != b.status || c.v.startDate != b.startDate || c.v.deadline != b.deadline ||
              c.v.url != b.url || !covers::Same(c.v.cover, b.cover);
}

}  // namespace

Result<change> plan(const Store& s, const db::Tx& tx, const input& in, const std::optional<project>& stored) {
  change c;
  if (stored) {
    c.v = stored->v;
    c.before = stored->v;
  }
  valid::Errors errs;
  TRY(planName(tx, in, stored, c, errs));
  planDetails(in, c, errs);
  planDates(in, c, errs);
  planDescription(in, c, errs);
  TRY(planCover(s, tx, in, stored, c, errs));
  // Field problems are collected up to here and returned together; a TRY above ends the plan early
  // only for errors that were not collected.
  TRY(errs.Err());
  settle(c, !stored);
  return c;
}

Result<std::string> apply(const Store& s, const db::Tx& tx, const std::string& id, const change& c) {
  // Nothing is written for an unchanged save, so updated_at stays and no events or hooks follow.
  if (!c.changed) return id;
  const values& v = c.v;
  const auto cover = covers::Value(v.cover);
  std::string out = id;
  if (!id.empty()) {
    auto r = tx.Exec("UPDATE projects SET name = ?, name_key = ?, sort_key = ?, status = ?, start_date = ?, deadline = "
                     "?, external_reference = ?, external_url = ?, description_html = ?, cover = ?, updated_at = ? "
                     "WHERE id = ?",
                     v.name, text::Lower(v.name), text::Fold(v.name), v.status, v.startDate, v.deadline, v.ref, v.url,
                     v.description, cover, tx.Now(), id);
    if (!r) return Fail(constraintProblem(r.error()));
  } else {
    out = tx.NewID();
    auto r = tx.Exec("INSERT INTO projects (id, name, name_key, sort_key, status, start_date, deadline, "
                     "external_reference, external_url, description_html, cover, created_at, updated_at) VALUES (?, ?, "
                     "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     out, v.name, text::Lower(v.name), text::Fold(v.name), v.status, v.startDate, v.deadline, v.ref,
                     v.url, v.description, cover, tx.Now(), tx.Now());
    if (!r) return Fail(constraintProblem(r.error()));
  }
  if ((c.before || !c.coverUpload.empty()) && s.Covers)
    TRY(s.Covers->Apply(tx, c.before ? c.before->cover : std::nullopt, v.cover, c.coverUpload));
  if (c.before) TRY(recordChanges(tx, out, *c.before, v));
  // refreshSearch reads the row back, so it must follow the write; the Renamed hooks run last,
  // with the events and search rows in place.
  if (c.searchChanged) TRY(refreshSearch(tx, out));
  if (c.renamed)
    TRY(s.Hooks.Renamed.Run(tx, out));
  return out;
}

// The search rows share the project's seq as rowid, so this must run while the projects row
// exists; afterwards the subselect finds nothing and they would stay behind.
Status deleteSearch(const db::Tx& tx, const std::string& id) {
  TRY(tx.Exec("DELETE FROM projects_fts WHERE rowid = (SELECT seq FROM projects WHERE id = ?)", id));
  TRY(tx.Exec("DELETE FROM projects_trigrams WHERE rowid = (SELECT seq FROM projects WHERE id = ?)", id));
  return {};
}

Status refreshSearch(const db::Tx& tx, const std::string& id) {
  std::int64_t seq = 0;
  std::string name, description;
  OptText ref;
  {
    auto rows = TRY(tx.Query("SELECT seq, name, external_reference, description_html FROM projects WHERE id = ?", id));
    if (!TRY(rows.Next())) return {};
    TRY(rows.Scan(seq, name, ref, description));
  }
  // The old rows go first, because the inserts reuse the same rowid.
  TRY(deleteSearch(tx, id));
  // The reference is indexed with the name: "Roof" with "R-7" is searched as "Roof R-7", folded.
  std::string searchName = text::Fold(ref ? name + " " + *ref : name);
  std::string details = text::Cap(text::Fold(notebody::SearchText(description)), kMaxDetails);
  TRY(tx.Exec("INSERT INTO projects_fts (rowid, name, details) VALUES (?, ?, ?)", seq, searchName, details));
  TRY(tx.Exec("INSERT INTO projects_trigrams (rowid, name) VALUES (?, ?)", seq, text::Padded(searchName)));
  return {};
}

}  // namespace velmo::projects
