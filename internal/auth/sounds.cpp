/*
 * Reads and changes the owner's look and sound settings and marks the welcome as finished. An
 * update takes its fields as raw JSON, checks them against the allowed choices and collects the
 * faults, so one answer can name several bad fields. Loading, checking and saving share one write
 * transaction, and the row is written only if a value really differs. The settings live in the
 * owner row with id 1, and a missing row gives not found.
 */
#include "api/api.hpp"
#include "api/models/auth.gen.hpp"
#include "auth/internal.hpp"
#include "vocab/vocab.hpp"

namespace velmo::auth {

namespace {

// The values stay raw so that a wrong type can be reported for its own field, and so that a field
// left out differs from one sent as null.
struct appearanceInput {
  api::Opt<api::RawJSON> accent, theme, code_theme, text_size, show_markdown_formatting;
};
// Boost.Describe sees just the members listed here, so a new field has to be added to this list as
// well.
BOOST_DESCRIBE_STRUCT(appearanceInput, (), (accent, theme, code_theme, text_size, show_markdown_formatting))

struct soundsInput {
  api::Opt<api::RawJSON> on, volume, task_completed, created, deleted, calendar_alert;
};
BOOST_DESCRIBE_STRUCT(soundsInput, (), (on, volume, task_completed, created, deleted, calendar_alert))

struct sounds {
  // These defaults last until loadSounds scans the row over them.
  bool On = true;
  std::int64_t Volume = 100;
  std::string TaskCompleted, Created, Deleted, CalendarAlert;
  Time UpdatedAt{};

  api::Sounds json() const {
    api::Sounds s;
    s.calendar_alert = CalendarAlert;
    s.created = Created;
    s.deleted = Deleted;
    s.on = On;
    s.task_completed = TaskCompleted;
    s.updated_at = UpdatedAt;
    s.volume = Volume;
    return s;
  }
};

// Built once, on the first call, and shared after that. The keys must equal the field names passed
// to pick, because at() throws for an unknown one.
const std::map<std::string, std::vector<std::string>>& appearanceChoices() {
  static const std::map<std::string, std::vector<std::string>> m{{"accent", vocab::Keys("accents")},
                                                                 {"theme", vocab::Keys("themes")},
                                                                 {"code_theme", vocab::Keys("code_themes")},
                                                                 {"text_size", vocab::Keys("text_sizes")}};
  return m;
}

// The outer keys are the event names that UpdateSounds passes to pick, looked up with at() as
// well.
const std::map<std::string, std::vector<std::string>>& soundChoices() {
  static const std::map<std::string, std::vector<std::string>> m{
      {"task_completed", vocab::SoundKeys("task_completed")},
      {"created", vocab::SoundKeys("created")},
      {"deleted", vocab::SoundKeys("deleted")},
      {"calendar_alert", vocab::SoundKeys("calendar_alert")}};
  return m;
}

// A JSON string value, or none.
std::optional<std::string> jsonString(const api::Opt<api::RawJSON>& v) {
  // Left out, null and empty all give none. Callers test Set first, so for them none means a bad
  // value.
  if (!v.Set || v.Null || v.Value.empty()) return std::nullopt;
  api::json::Reader rd(v.Value.text);
  // The JSON text "blue" in quotes gives blue, while 5 or true gives none without being converted.
  if (rd.Peek() != api::json::Kind::String) return std::nullopt;
  std::string s;
  if (!rd.String(s)) return std::nullopt;
  return s;
}

std::optional<bool> jsonBool(const api::Opt<api::RawJSON>& v) {
  if (!v.Set || v.Null) return std::nullopt;
  // The raw text is compared as it stands, so a quoted "true" or a 1 is not a boolean.
  if (v.Value.text == "true") return true;
  if (v.Value.text == "false") return false;
  return std::nullopt;
}

// A whole number: digits only, no fraction or exponent.
std::optional<std::int64_t> jsonWhole(const api::Opt<api::RawJSON>& v) {
  if (!v.Set || v.Null) return std::nullopt;
  std::string_view t = v.Value.text;
  // At most six characters, sign included, so the conversion below can't overflow. "100" gives 100
  // and "-5" gives -5, while "1.5" and "1e2" stop at a character that isn't a digit.
  if (t.empty() || t.size() > 6) return std::nullopt;
  std::size_t i = t[0] == '-' ? 1 : 0;
  // A lone minus sign has no digits, and stoll would throw on it.
  if (i == t.size()) return std::nullopt;
  for (std::size_t j = i; j < t.size(); ++j)
    if (t[j] < '0' || t[j] > '9') return std::nullopt;
  return std::stoll(std::string(t));
}

bool among(const std::vector<std::string>& keys, const std::string& v) {
  return std::find(keys.begin(), keys.end(), v) != keys.end();
}

// An error means the query failed, while an empty optional inside a good result means there is no
// owner row. The scan targets must keep the order of the selected columns.
Result<std::optional<sounds>> loadSounds(db::Tx& tx) {
  sounds s;
  auto st = tx.QueryRow(
                  "SELECT sounds_on, sound_volume, sound_task_completed, sound_created, sound_deleted, "
                  "sound_calendar_alert, updated_at FROM owner WHERE id = 1")
                .Scan(s.On, s.Volume, s.TaskCompleted, s.Created, s.Deleted, s.CalendarAlert, s.UpdatedAt);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return std::optional<sounds>();
    return Fail(st.error());
  }
  return std::optional<sounds>(std::move(s));
}

}  // namespace

void Handlers::GetAppearance(http::ResponseWriter& w, http::Request& r) {
  auto o = readOwner(*S->DB, r.ctx);
  if (!o) return api::Fail(w, r, o.error());
  api::JSON(w, 200, api::AppearanceResponse{appearanceJSON(*o)});
}

void Handlers::UpdateAppearance(http::ResponseWriter& w, http::Request& r) {
  appearanceInput in;
  if (auto st = api::Decode(r, "appearance", in); !st) return api::Fail(w, r, st.error());
  // A request that changes nothing by its shape is refused. A field sent as null passes here and
  // gets its own error below.
  if (!in.accent.Set && !in.theme.Set && !in.code_theme.Set && !in.text_size.Set && !in.show_markdown_formatting.Set)
    return api::Fail(w, r, api::ParamError("appearance", "is missing or invalid"));
  Owner out;
  Status st = S->DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    // Loaded inside the write, so the comparison and the update work on the same row.
    auto o = TRY(LoadOwner(tx));
    if (!o) return Fail(api::NotFound());
    valid::Errors errs;
    bool changed = false;
    // Checks one field and puts it into the loaded owner. A field left out is skipped, a bad one
    // adds an error and leaves the target alone, and one equal to the stored value doesn't set
    // changed.
    auto pick = [&](const char* field, const api::Opt<api::RawJSON>& v, std::string& target) {
      if (!v.Set) return;
      auto s = jsonString(v);
      if (!s || !among(appearanceChoices().at(field), *s)) return errs.Add(field, "is not included in the list");
      changed = changed || *s != target;
      target = *s;
    };
    pick("accent", in.accent, o->Accent);
    pick("theme", in.theme, o->Theme);
    pick("code_theme", in.code_theme, o->CodeTheme);
    pick("text_size", in.text_size, o->TextSize);
    if (in.show_markdown_formatting.Set) {
      auto b = jsonBool(in.show_markdown_formatting);
      if (!b) {
        errs.Add("show_markdown_formatting", "must be true or false");
      } else {
        changed = changed || *b != o->ShowMarkdownFormatting;
        o->ShowMarkdownFormatting = *b;
      }
    }
    // Returns the collected errors together, before anything is written, so one bad field also
    // holds back the good ones.
    TRY(errs.Err());
    // Sending the stored values again writes nothing and leaves updated_at as it was.
    if (changed) {
      o->UpdatedAt = tx.Now();
      // Fields that were not sent are written back with the values loaded above, which is why one
      // fixed statement is enough.
      TRY(tx.Exec(
          "UPDATE owner SET accent = ?, theme = ?, code_theme = ?, text_size = ?, show_markdown_formatting = ?, "
          "updated_at = ? WHERE id = 1",
          o->Accent, o->Theme, o->CodeTheme, o->TextSize, o->ShowMarkdownFormatting, o->UpdatedAt));
    }
    // Moved last, after the update has used the values. The response reads out only when the write
    // has succeeded.
    out = std::move(*o);
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, api::AppearanceResponse{appearanceJSON(out)});
}

void Handlers::GetSounds(http::ResponseWriter& w, http::Request& r) {
  std::optional<sounds> s;
  Status st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    s = TRY(loadSounds(tx));
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  // The read itself went well but found no owner row, so this is a 404 and not a failure.
  if (!s) return api::Fail(w, r, api::NotFound());
  api::JSON(w, 200, api::SoundsResponse{s->json()});
}

void Handlers::UpdateSounds(http::ResponseWriter& w, http::Request& r) {
  soundsInput in;
  if (auto st = api::Decode(r, "sounds", in); !st) return api::Fail(w, r, st.error());
  // At least one field has to be sent. A new field in soundsInput needs its place in this test, or
  // a request with that field alone is refused.
  if (!in.on.Set && !in.volume.Set && !in.task_completed.Set && !in.created.Set && !in.deleted.Set &&
      !in.calendar_alert.Set)
    return api::Fail(w, r, api::ParamError("sounds", "is missing or invalid"));
  sounds out;
  Status st = S->DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    auto s = TRY(loadSounds(tx));
    if (!s) return Fail(api::NotFound());
    valid::Errors errs;
    bool changed = false;
    if (in.on.Set) {
      // A null, a number or a quoted "true" ends in the error branch and leaves On as loaded.
      if (auto b = jsonBool(in.on)) {
        changed = changed || *b != s->On;
        s->On = *b;
      } else {
        errs.Add("on", "must be true or false");
      }
    }
    if (in.volume.Set) {
      auto v = jsonWhole(in.volume);
      // 10 and 100 are both accepted. "5" parses but is below the range, and "50.5" doesn't parse
      // at all; both give the same message.
      if (!v || *v < 10 || *v > 100) {
        errs.Add("volume", "must be a whole number from 10 to 100");
      } else {
        changed = changed || *v != s->Volume;
        s->Volume = *v;
      }
    }
    // The event name serves twice, as the key into soundChoices and as the field named in the
    // error. Each event has its own list, so a sound allowed for one may be refused for another.
    auto pick = [&](const char* event, const api::Opt<api::RawJSON>& v, std::string& target) {
      if (!v.Set) return;
      auto k = jsonString(v);
      if (!k || !among(soundChoices().at(event), *k)) return errs.Add(event, "is not included in the list");
      changed = changed || *k != target;
      target = *k;
    };
    pick("task_completed", in.task_completed, s->TaskCompleted);
    pick("created", in.created, s->Created);
    pick("deleted", in.deleted, s->Deleted);
    pick("calendar_alert", in.calendar_alert, s->CalendarAlert);
    // Stops before the update if a field was bad, with the errors for on, volume and the events
    // together.
    TRY(errs.Err());
    // The time is renewed just when a value differs, so updated_at tells when the sounds really
    // changed.
    if (changed) {
      s->UpdatedAt = tx.Now();
      // The seven values must stay in the order of the placeholders, as they are bound by
      // position.
      TRY(tx.Exec(
          "UPDATE owner SET sounds_on = ?, sound_volume = ?, sound_task_completed = ?, sound_created = ?, "
          "sound_deleted = ?, sound_calendar_alert = ?, updated_at = ? WHERE id = 1",
          s->On, s->Volume, s->TaskCompleted, s->Created, s->Deleted, s->CalendarAlert, s->UpdatedAt));
    }
    out = std::move(*s);
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, api::SoundsResponse{out.json()});
}

void Handlers::FinishWelcome(http::ResponseWriter& w, http::Request& r) {
  std::optional<Owner> o;
  bool twoFactor = false;
  Status st = S->DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    o = TRY(LoadOwner(tx));
    if (!o) return Fail(api::NotFound());
    // Outside desktop mode the welcome can't be finished without a password, as the owner could
    // not sign in again with one later. Desktop mode skips this test.
    if (!S->desktopMode() && !o->HasPassword()) {
      valid::Errors errs;
      errs.Add("password", "isn't set yet");
      return errs.Err();
    }
    twoFactor = TRY(HasAuthenticators(tx));
    // A repeated call succeeds but keeps the first welcomed_at.
    if (!o->Welcomed) {
      o->Welcomed = true;
      TRY(tx.Exec("UPDATE owner SET welcomed_at = ? WHERE id = 1", tx.Now()));
    }
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  S->Log.Info("auth: welcome finished", {{"ip", remoteIP(r)}});
  // Built from the owner loaded in the transaction, with Welcomed already set, so no second read
  // is needed.
  api::JSON(w, 200, api::MeResponse{me(*S, r, o, twoFactor)});
}

}  // namespace velmo::auth
