// The five AI tasks, the owner's settings for them, and the model a task
// uses now.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <cmath>

#include "ai/internal.hpp"
#include "api/models/ai.gen.hpp"
#include "text/text.hpp"

namespace velmo::ai {

namespace {

// These descriptions go out unchanged through taskJSON. They tell the owner what each task sends
// to a model, so a change to a task's prompt or input can make its text untrue.
constexpr std::string_view kNoteTitles =
    "Gives notes without a title one once you stop editing, and keeps it current as the note grows. A title you write or change is never touched. It also chooses a type for a note without one, so a note with your own title is sent too. It never changes a type you choose.";
constexpr std::string_view kDocumentSummaries =
    "Reads each PDF and image you add, then summarises it, works out what kind of document it is and picks out its details, such as a bill’s charges or a payslip’s pay. Images are summarised from the text read from them. PDFs without text, such as scans, are skipped.";
constexpr std::string_view kImageProcessing =
    "Reads each image you add with a model that can see it: its text, more reliably than Velmo’s own reading, a sentence saying what it shows, and a better name for a screenshot or photo still called by its file’s name. The image is sent to the model, so choose one that accepts images. When it’s off, Velmo reads images’ text itself.";
constexpr std::string_view kNoteInsights =
    "Reads each note once you stop editing it, and picks out what’s worth remembering: plans, promises, decisions, dates and news about the people and projects it mentions, each with the words it rests on. A long note also gets a summary, shown above it. The note is sent with the names of the people, projects, tasks and companies it may be about. Velmo never changes the note.";
constexpr std::string_view kPersonBriefings =
    "Prepares a briefing on someone when you ask, to read before you speak to them: what’s still open between you, what’s new, what’s coming up and what’s worth remembering. It sends the model your name, today’s date, the tasks you’ve delegated to them, their facts, key dates and next meeting, and, with Note insights on, what Note insights found in your notes about them and the people they’re connected to. Your notes’ own words are never sent. It’s in beta, and how it works can still change.";

}  // namespace

// Built on the first call and never changed after, so the pointers findTask hands out last as long
// as the program. The order here is the order a walk over the tasks gives. A null count together
// with an empty job name marks a task without a backfill.
const std::vector<Task>& Tasks() {
  static const std::vector<Task> tasks{
      {"note_titles", "Note titles", kNoteTitles, false, 2048, &Service::UntitledCount, "backfill_note_titles"},
      {"document_summaries", "Document summaries", kDocumentSummaries, false, 4096, &Service::UnanalysedCount,
       "backfill_document_summaries"},
      {"image_processing", "Image processing", kImageProcessing, false, 4096, nullptr, ""},
      {"note_insights", "Note insights", kNoteInsights, false, 8000, &Service::InsightsBackfillCount,
       "backfill_note_insights"},
      {"person_briefings", "Person briefings", kPersonBriefings, true, 6000, nullptr, ""},
  };
  return tasks;
}

// Null for an unknown key, so a key from outside must be checked; callers that pass a literal from
// the table dereference it directly.
const Task* findTask(std::string_view key) {
  for (const auto& t : Tasks())
    if (t.Key == key) return &t;
  return nullptr;
}

// A task that was never saved is no error: it comes back with the default values and saved left
// unset, which updateSetting uses to tell a first save from a change.
Result<setting> loadSetting(const db::Tx& tx, std::string_view task) {
  setting s;
  s.task = std::string(task);
  auto rows = TRY(tx.Query(
      "SELECT enabled, ai_model_id, reasoning, max_output_tokens, created_at, updated_at FROM ai_task_settings "
      "WHERE task = ?",
      task));
  if (!TRY(rows.Next())) return s;
  std::int64_t updated = 0;
  TRY(rows.Scan(s.enabled, s.modelID, s.reasoning, s.maxTokens, s.createdAt, updated));
  s.updatedAt = updated;
  s.saved = true;
  return s;
}

// Picks the model at the moment of use. A task that is off gets none, a stored model wins while it
// can be loaded, and otherwise the default steps in. The setting is returned in each case, so the
// caller can pass it to applySetting without a second read.
Result<taskModelResult> taskModel(const db::Tx& tx, const Task& t) {
  taskModelResult out;
  out.s = TRY(loadSetting(tx, t.Key));
  if (!out.s.enabled) return out;
  if (out.s.modelID) {
    auto m = loadModel(tx, *out.s.modelID);
    if (m) {
      out.m = std::move(*m);
      return out;
    }
    // Only a 404 means the stored model is gone and the default may take over. Any other failure
    // goes up, or a passing database error would send the note to a model the owner didn't choose.
    auto e = api::AsError(m.error());
    if (!e || e->Status != 404) return Fail(m.error());
  }
  out.m = TRY(defaultModel(tx));
  return out;
}

Result<api::AITask> taskJSON(const db::Tx& tx, const Service& s, const Task& t, const setting& st) {
  api::AITask out;
  out.ai_model_id = st.modelID;
  // Three outcomes: a task without a backfill leaves the field unset, one whose count function
  // isn't installed reports 0, and otherwise the count runs in this transaction.
  if (t.BackfillCount) {
    const CountFunc& count = s.*t.BackfillCount;
    out.backfill_pending = count ? TRY(count(tx)) : 0;
  }
  out.beta = t.Beta;
  out.default_max_output_tokens = t.MaxTokens;
  out.description = std::string(t.Description);
  out.enabled = st.enabled;
  out.key = std::string(t.Key);
  out.max_output_tokens = st.maxTokens;
  out.name = std::string(t.Name);
  if (st.reasoning) out.reasoning = api::AITaskReasoning(*st.reasoning);
  if (st.updatedAt) out.updated_at = api::Time(db::Time(*st.updatedAt));
  return out;
}

// Reads the raw JSON text, either a number or a string of digits. The result has two flags: valid
// says the input is acceptable, set says it holds a number. A blank string is valid but not set,
// which clears the limit; "2048" is both; true is neither.
outputTokensResult outputTokens(std::string_view raw) {
  raw = text::TrimSpace(raw);
  outputTokensResult out;
  auto inRange = [](double v) { return v >= 16 && v <= 32768; };
  if (!raw.empty() && raw.front() == '"') {
    boost::system::error_code ec;
    auto v = boost::json::parse(raw, ec);
    if (ec || !v.is_string()) return out;
    std::string_view s = text::TrimSpace(std::string_view(v.as_string()));
    if (s.empty()) {
      out.valid = true;
      return out;
    }
    // Nine digits at most keep stoll from overflowing. A sign, a point or an exponent inside a
    // string is refused here, although the bare number 1e3 is accepted below.
    if (s.size() > 9 || s.find_first_not_of("0123456789") != std::string_view::npos) return out;
    out.value = std::stoll(std::string(s));
    out.set = true;
    out.valid = inRange(double(out.value));
    return out;
  }
  // Looks at the first character so that true, null, lists and objects never reach the number
  // reader.
  if (!raw.empty() && (raw.front() == '-' || std::isdigit(static_cast<unsigned char>(raw.front())))) {
    boost::system::error_code ec;
    auto v = boost::json::parse(raw, ec);
    if (ec || !v.is_number()) return out;
    double d = v.to_number<double>();
    // Whole numbers pass however they are written: 1e3 becomes 1000, while 100.5 differs from its
    // floor. The range is checked before the cast, so the cast can't overflow.
    if (!std::isfinite(d) || d != std::floor(d) || !inRange(d)) return out;
    out.value = static_cast<std::int64_t>(d);
    out.set = out.valid = true;
  }
  return out;
}

// Applies the members that were sent to a copy of the stored setting and leaves the others alone.
// Errors are gathered in the order of the checks and returned together, before anything is
// written, so one bad member stops the whole update.
Result<setting> updateSetting(const db::Tx& tx, const Task& t, const taskInput& in) {
  setting stored = TRY(loadSetting(tx, t.Key));
  setting s = stored;
  valid::Errors errs = fieldErrors();
  // Text that doesn't parse becomes a JSON null, which the string test below turns into a field
  // error.
  auto parse = [](const api::RawJSON& raw) {
    boost::system::error_code ec;
    auto v = boost::json::parse(raw.text, ec);
    return ec ? boost::json::value() : v;
  };
  if (in.reasoning.Set) {
    if (in.reasoning.Null) {
      s.reasoning.reset();
    } else {
      auto v = parse(in.reasoning.Value);
      std::string r = v.is_string() ? std::string(v.as_string()) : "";
      if (v.is_string() && r.empty())
        s.reasoning.reset();
      else if (v.is_string() && (r == "none" || r == "low" || r == "medium" || r == "high"))
        s.reasoning = r;
      else
        errs.Add("reasoning", "is not included in the list");
    }
  }
  if (in.enabled.Set) {
    // Compares the text as sent, not its parsed value, so 1.0 and "TRUE" are refused though they
    // look close. An explicit null is spelled out here to fall through to the error as well.
    std::string_view raw = in.enabled.Null ? "null" : text::TrimSpace(in.enabled.Value.text);
    if (raw == "true" || raw == "\"true\"" || raw == "\"1\"" || raw == "1")
      s.enabled = true;
    else if (raw == "false" || raw == "\"false\"" || raw == "\"0\"" || raw == "0")
      s.enabled = false;
    else
      errs.Add("enabled", "must be true or false");
  }
  if (in.ai_model_id.Set) {
    // Cleared first, so null and a blank ID both end with no model of the task's own.
    s.modelID.reset();
    if (!in.ai_model_id.Null) {
      auto idr = api::ID(in.ai_model_id.Value);
      if (!idr.cleared) {
        bool exists = false;
        if (idr.ok) TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM ai_models WHERE id = ?)", idr.id).Scan(exists));
        if (exists)
          s.modelID = idr.id;
        else
          errs.Add("ai_model_id", "doesn't exist");
      }
    }
  }
  if (in.max_output_tokens.Set) {
    if (in.max_output_tokens.Null) {
      s.maxTokens.reset();
    } else {
      auto ot = outputTokens(in.max_output_tokens.Value.text);
      if (!ot.valid)
        errs.Add("max_output_tokens", "must be between 16 and 32,768");
      else
        s.maxTokens = ot.set ? std::optional<std::int64_t>(ot.value) : std::nullopt;
    }
  }
  TRY(errs.Err());
  // An update that changes nothing keeps its old updated_at. The saved flag matters: a first save
  // that equals the defaults must still create the row.
  if (stored.saved && s.enabled == stored.enabled && s.modelID == stored.modelID && s.reasoning == stored.reasoning &&
      s.maxTokens == stored.maxTokens)
    return stored;
  s.createdAt = stored.saved ? stored.createdAt : db::Millis(tx.Now());
  // On a conflict created_at isn't in the update list, so the first save's time stays.
  TRY(tx.Exec(
      "INSERT INTO ai_task_settings (task, enabled, ai_model_id, reasoning, max_output_tokens, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (task) DO UPDATE SET enabled = excluded.enabled, "
      "ai_model_id = excluded.ai_model_id, reasoning = excluded.reasoning, "
      "max_output_tokens = excluded.max_output_tokens, updated_at = excluded.updated_at",
      s.task, s.enabled, s.modelID, s.reasoning, s.maxTokens, s.createdAt, tx.Now()));
  s.saved = true;
  s.updatedAt = db::Millis(tx.Now());
  return s;
}

// The task's own default applies when the owner set no limit. The cast fits, as updateSetting
// accepts at most 32,768.
void applySetting(Chat& c, const Task& t, const setting& st) {
  c.Reasoning = st.reasoning.value_or("");
  c.MaxTokens = st.maxTokens ? int(*st.maxTokens) : t.MaxTokens;
}

}  // namespace velmo::ai
