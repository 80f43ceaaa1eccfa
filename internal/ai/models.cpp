// Models: the rows of ai_models, the single default, bulk additions.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <map>
#include <set>

#include "ai/internal.hpp"
#include "api/models/ai.gen.hpp"
#include "base/encoding.hpp"
#include "sync/sync.hpp"
#include "text/text.hpp"

namespace velmo::ai {

namespace {

// The order here is the order scanModel reads in, so a column added or moved must change in both
// places.
constexpr std::string_view kModelColumns = "id, ai_provider_id, identifier, name, is_default, created_at, updated_at";

// Reads by position from the current row, so the caller must have had true from rows.Next() first.
Status scanModel(const db::Rows& rows, model& m) {
  return rows.Scan(m.id, m.providerID, m.identifier, m.name, m.isDefault, m.createdAt, m.updatedAt);
}

api::AIModel modelJSON(const model& m) {
  return api::AIModel{.ai_provider_id = m.providerID,
                      .created_at = api::Time(db::Time(m.createdAt)),
                      .id = m.id,
                      .identifier = m.identifier,
                      .is_default = m.isDefault,
                      .name = m.name,
                      .updated_at = api::Time(db::Time(m.updatedAt))};
}

// Turns a broken UNIQUE rule into an error on the field concerned, found by looking for the column
// name in the constraint's detail. It serves the writes in saveModel, where a rule can still break
// after the earlier checks passed. Other errors come back unchanged.
Error modelConflict(const Error& err) {
  auto c = db::Constraint(err);
  if (c && c->kind == "UNIQUE") {
    valid::Errors errs = fieldErrors();
    if (c->detail.find("ai_models.identifier") != std::string::npos) {
      errs.Add("identifier", "is already added to this provider");
      return errs.Err().error();
    }
    if (c->detail.find("ai_models.is_default") != std::string::npos) {
      errs.Add("is_default", "was changed at the same time. Try again");
      return errs.Err().error();
    }
  }
  return err;
}

// Checks and writes a model: `old` is the stored one on update.
Status saveModel(const db::Tx& tx, model& m, const model* old, bool providerGiven, bool providerExists,
                 std::optional<bool> isDefault) {
  // Problems are gathered and reported together at errs.Err(), so an empty identifier with no name
  // yields two messages at once.
  valid::Errors errs = fieldErrors();
  if (!old) {
    if (!providerGiven)
      errs.Add("ai_provider_id", "can't be blank");
    else if (!providerExists)
      errs.Add("ai_provider_id", "doesn't exist");
  }
  // This runs before the name is checked, so an empty name fails only when the identifier is empty
  // too. On update, sending an empty name sets it back to one made from the identifier.
  if (m.name.empty() && !m.identifier.empty()) m.name = nameFromIdentifier(m.identifier);
  if (m.identifier.empty()) {
    errs.Add("identifier", "can't be blank");
  } else if (RuneCount(m.identifier) > 255) {
    errs.Add("identifier", fmt::format("is too long (maximum is {} characters)", 255));
  } else if (providerExists && (!old || m.identifier != old->identifier)) {
    // The lookup is needed only for a new or changed identifier. On create m.id isn't set yet, so
    // the last condition excludes no stored row. On update it keeps the model from clashing with
    // itself.
    bool taken = false;
    TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM ai_models WHERE ai_provider_id = ? AND identifier = ? AND id <> ?)",
                    m.providerID, m.identifier, m.id)
            .Scan(taken));
    if (taken) errs.Add("identifier", "is already added to this provider");
  }
  if (m.name.empty())
    errs.Add("name", "can't be blank");
  else if (RuneCount(m.name) > 50)
    errs.Add("name", "is too long (maximum is 50 characters)");
  // An empty optional stands for a value that was given but was null or unreadable. Callers pass a
  // real bool when the field was left out.
  if (!isDefault)
    errs.Add("is_default", "must be true or false");
  else
    m.isDefault = *isDefault;
  // No row has been written up to here, so a failed check leaves the table as it was.
  TRY(errs.Err());
  // The old default is cleared before the new one is written, because two defaults at once would
  // break the UNIQUE rule on is_default. A model that already is the default skips this.
  if (m.isDefault && (!old || !old->isDefault))
    TRY(tx.Exec("UPDATE ai_models SET is_default = 0, updated_at = ? WHERE is_default = 1 AND id <> ?", tx.Now(),
                m.id));
  if (old) {
    // An update that changes nothing returns before the write, so updated_at keeps its old value.
    if (m.identifier == old->identifier && m.name == old->name && m.isDefault == old->isDefault) return {};
    // The provider isn't among the written columns, so a model stays with the one it was created
    // under. name_key is the lowercased name and has to be written whenever name is.
    auto st = tx.Exec(
        "UPDATE ai_models SET identifier = ?, name = ?, name_key = ?, is_default = ?, updated_at = ? WHERE id = ?",
        m.identifier, m.name, text::Lower(m.name), m.isDefault, tx.Now(), m.id);
    if (!st) return Fail(modelConflict(st.error()));
    m.updatedAt = db::Millis(tx.Now());
    return {};
  }
  // The id is set on the caller's model, which is how createModel gets it to return.
  m.id = tx.NewID();
  auto st = tx.Exec(
      "INSERT INTO ai_models (id, ai_provider_id, identifier, name, name_key, is_default, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      m.id, m.providerID, m.identifier, m.name, text::Lower(m.name), m.isDefault, tx.Now(), tx.Now());
  if (!st) return Fail(modelConflict(st.error()));
  m.createdAt = m.updatedAt = db::Millis(tx.Now());
  return {};
}


}  // namespace

// Keeps the name within the 50 characters saveModel allows: 60 characters become the first 47 plus
// three dots, while exactly 50 stay whole. Counting runes keeps a multi-byte character from being
// cut in two.
std::string nameFromIdentifier(std::string_view identifier) {
  if (RuneCount(identifier) > 50) return std::string(FirstRunes(identifier, 47)) + "...";
  return std::string(identifier);
}

// Takes raw JSON text, not a bare word: off without quotes doesn't parse and gives no value, while
// the quoted string gives false. Null and the empty string also give no value, and objects and
// arrays count as true.
std::optional<bool> castBool(std::string_view raw) {
  boost::system::error_code ec;
  auto v = boost::json::parse(raw, ec);
  if (ec || v.is_null()) return std::nullopt;
  if (v.is_bool()) return v.as_bool();
  if (v.is_number()) return v.to_number<double>() != 0;
  if (v.is_string()) {
    std::string s = text::Lower(v.as_string());
    if (s.empty()) return std::nullopt;
    // Only these four spellings are false, in upper or lower case. Other text is true, even "no".
    return !(s == "0" || s == "f" || s == "off" || s == "false");
  }
  return true;
}

Result<model> loadModel(const db::Tx& tx, std::string_view id) {
  auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM ai_models WHERE id = ?", kModelColumns), id));
  if (!TRY(rows.Next())) return Fail(api::NotFound());
  model m;
  TRY(scanModel(rows, m));
  return m;
}

// Having no default is an ordinary result here, an empty optional and not an error.
Result<std::optional<model>> defaultModel(const db::Tx& tx) {
  auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM ai_models WHERE is_default = 1", kModelColumns)));
  if (!TRY(rows.Next())) return std::optional<model>();
  model m;
  TRY(scanModel(rows, m));
  return std::optional<model>(std::move(m));
}

// The result follows the order of ids, not that of the database. Unknown ids are left out, and an
// id listed twice appears twice.
Result<std::vector<api::AIModel>> modelsJSON(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::vector<api::AIModel> out;
  if (ids.empty()) return out;
  std::string marks;
  std::vector<db::Arg> args;
  for (const auto& id : ids) {
    // One mark is added per bound argument, so three ids give "?, ?, ?" and the ids never become
    // part of the SQL text.
    marks += marks.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT {} FROM ai_models WHERE id IN ({})", kModelColumns, marks), args));
  std::map<std::string, model, std::less<>> byID;
  while (TRY(rows.Next())) {
    model m;
    TRY(scanModel(rows, m));
    // The pair copies m.id into the key before it moves m into the value, so the key is still
    // intact.
    byID.emplace(m.id, std::move(m));
  }
  for (const auto& id : ids)
    if (auto it = byID.find(id); it != byID.end()) out.push_back(modelJSON(it->second));
  return out;
}

// Task settings let go of the model first, so none is left pointing at a deleted row. The sync
// record is made in the same transaction as the delete.
Status deleteModelRow(const db::Tx& tx, std::string_view id) {
  TRY(tx.Exec("UPDATE ai_task_settings SET ai_model_id = NULL WHERE ai_model_id = ?", id));
  TRY(tx.Exec("DELETE FROM ai_models WHERE id = ?", id));
  TRY(sync::Record(tx, "ai_model", {id}));
  return {};
}

Result<std::string> createModel(const db::Tx& tx, const modelInput& in) {
  model m;
  if (in.identifier.Set) m.identifier = std::string(text::TrimSpace(in.identifier.Value));
  if (in.name.Set) m.name = text::Squish(in.name.Value);
  // Two flags keep two messages apart: not given leads to "can't be blank", given but not found to
  // "doesn't exist". An id that api::ID doesn't accept counts as given and is never looked up.
  bool given = false, exists = false;
  if (in.ai_provider_id.Set && !in.ai_provider_id.Null) {
    auto idr = api::ID(in.ai_provider_id.Value);
    if (!idr.cleared) {
      given = true;
      if (idr.ok) {
        TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM ai_providers WHERE id = ?)", idr.id).Scan(exists));
        m.providerID = idr.id;
      }
    }
  }
  // A missing field means false, but an explicit null or an empty string leaves no value, which
  // saveModel rejects.
  std::optional<bool> isDefault = false;
  if (in.is_default.Set) isDefault = in.is_default.Null ? std::nullopt : castBool(in.is_default.Value.text);
  TRY(saveModel(tx, m, nullptr, given, exists, isDefault));
  return m.id;
}

// Starts from a copy of the stored model, so fields missing from the input keep their values. A
// provider id in the input isn't read.
Status updateModel(const db::Tx& tx, std::string_view id, const modelInput& in) {
  model old = TRY(loadModel(tx, id));
  model m = old;
  if (in.identifier.Set) m.identifier = std::string(text::TrimSpace(in.identifier.Value));
  if (in.name.Set) m.name = text::Squish(in.name.Value);
  std::optional<bool> isDefault = old.isDefault;
  if (in.is_default.Set) isDefault = in.is_default.Null ? std::nullopt : castBool(in.is_default.Value.text);
  return saveModel(tx, m, &old, true, true, isDefault);
}

// The typed identifier goes through saveModel and its checks, so an error there ends the whole
// call. The listed ones are inserted directly, and those already present are passed over. The
// result holds the new listed models in list order, then the typed one.
Result<added> addModels(const db::Tx& tx, std::string_view providerID, const std::vector<std::string>& ids,
                        std::string_view typed, bool wantDefault) {
  added out;
  std::optional<model> typedModel;
  if (!typed.empty()) {
    model m;
    m.providerID = std::string(providerID);
    m.identifier = std::string(typed);
    TRY(saveModel(tx, m, nullptr, true, true, false));
    typedModel = std::move(m);
  }
  std::set<std::string, std::less<>> handled;
  // The typed identifier counts as handled, so a copy of it in the list isn't inserted again.
  if (!typed.empty()) handled.emplace(typed);
  for (const auto& raw : ids) {
    std::string identifier(text::TrimSpace(raw));
    if (identifier.empty() || handled.contains(identifier)) continue;
    handled.insert(identifier);
    model m;
    m.id = tx.NewID();
    m.providerID = std::string(providerID);
    m.identifier = identifier;
    m.name = nameFromIdentifier(identifier);
    // RETURNING yields a row only when the insert took place. A conflict therefore shows up as no
    // row, and the model is left out of the result.
    auto rows = TRY(tx.Query(
        "INSERT INTO ai_models (id, ai_provider_id, identifier, name, name_key, is_default, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, 0, ?, ?) ON CONFLICT DO NOTHING RETURNING created_at, updated_at",
        m.id, m.providerID, m.identifier, m.name, text::Lower(m.name), tx.Now(), tx.Now()));
    if (!TRY(rows.Next())) continue;
    TRY(rows.Scan(m.createdAt, m.updatedAt));
    out.models.push_back(std::move(m));
  }
  if (typedModel) out.models.push_back(std::move(*typedModel));
  // An existing default is never replaced. Otherwise the first new listed model gets it, and the
  // typed one only when the list added nothing.
  if (wantDefault && !out.models.empty() && !TRY(defaultModel(tx))) {
    model& first = out.models.front();
    TRY(tx.Exec("UPDATE ai_models SET is_default = 1, updated_at = ? WHERE id = ?", tx.Now(), first.id));
    first.isDefault = true;
    first.updatedAt = db::Millis(tx.Now());
    // Copied after both fields were updated, so madeDefault agrees with the stored row.
    out.madeDefault = first;
  }
  return out;
}

}  // namespace velmo::ai
