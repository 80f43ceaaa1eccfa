// The package's own records and steps: providers, models, task settings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai.hpp"
#include "api/api.hpp"
#include "api/models/ai.gen.hpp"
#include "jobs/args.hpp"
#include "valid/valid.hpp"

namespace velmo::briefings {
struct Gathered;
struct Point;
}  // namespace velmo::briefings

namespace velmo::ai {

// The label the provider keys are sealed under.
inline constexpr std::string_view kKeyLabel = "ai_providers.api_key";

// The months' names, January first.
inline constexpr std::array<std::string_view, 12> kMonths = {"January",   "February", "March",    "April",
                                                             "May",       "June",     "July",     "August",
                                                             "September", "October",  "November", "December"};

// The field words of the AI validation messages.
std::string fieldNames(std::string_view field);
// A collector that words its fields with fieldNames.
inline valid::Errors fieldErrors() { return valid::Errors(fieldNames); }

// ---------------------------------------------------------------- providers

struct provider {
  std::string id, name, kind, baseURL;
  std::optional<std::string> sealed;
  std::string key;
  bool unreadable = false;
  std::int64_t replyTimeout = 0;  // seconds; 0: the standard limits
  std::optional<std::int64_t> lastSucceededAt, lastFailedAt;
  std::optional<std::string> lastError;
  std::int64_t createdAt = 0, updatedAt = 0;

  api::AIProvider json() const;
};

struct providerInput {
  api::Opt<std::string> name, kind, base_url, api_key;
  api::Opt<std::int64_t> reply_timeout_seconds;
  bool any() const { return name.Set || kind.Set || base_url.Set || api_key.Set || reply_timeout_seconds.Set; }
  // Applies the members given to p; tells whether a key was given.
  bool set(provider& p) const;
};
BOOST_DESCRIBE_STRUCT(providerInput, (), (name, kind, base_url, api_key, reply_timeout_seconds))

// 404 for an unknown id; the key opened.
Result<provider> loadProvider(const db::Tx& tx, const secret::Sealer& s, std::string_view id);
Result<std::vector<api::AIProvider>> providersJSON(const db::Tx& tx, const secret::Sealer& s,
                                                   const std::vector<std::string>& ids);
// Validation of a candidate: tx may be null (no name query); old is the
// stored record on update.
Result<valid::Errors> validateProvider(const db::Tx* tx, const provider& p, const provider* old, bool keyGiven,
                                       bool mockAllowed);
std::string normalizeBaseURL(std::string_view s);
bool httpURL(std::string_view s);
bool SameOrigin(std::string_view a, std::string_view b);
Result<std::string> createProvider(const db::Tx& tx, const Service& s, const providerInput& in);
Status updateProvider(const db::Tx& tx, const Service& s, std::string_view id, const providerInput& in);
Status deleteProvider(const db::Tx& tx, const Service& s, std::string_view id);
// Stores the outcome of one call in a transaction of its own.
Status record(const Context& ctx, db::DB& db, std::string_view id, const std::optional<Error>& err,
              std::string_view key);
// A provider failure as 422 provider_error; other errors unchanged.
Error providerError(const Error& err, std::string_view name, bool hasKey);

// ---------------------------------------------------------------- models

struct model {
  std::string id, providerID, identifier, name;
  bool isDefault = false;
  std::int64_t createdAt = 0, updatedAt = 0;
};

struct modelInput {
  api::Opt<api::RawJSON> ai_provider_id;
  api::Opt<std::string> identifier, name;
  api::Opt<api::RawJSON> is_default;
  bool any() const { return ai_provider_id.Set || identifier.Set || name.Set || is_default.Set; }
};
BOOST_DESCRIBE_STRUCT(modelInput, (), (ai_provider_id, identifier, name, is_default))

Result<model> loadModel(const db::Tx& tx, std::string_view id);
Result<std::optional<model>> defaultModel(const db::Tx& tx);
Result<std::vector<api::AIModel>> modelsJSON(const db::Tx& tx, const std::vector<std::string>& ids);
Status deleteModelRow(const db::Tx& tx, std::string_view id);
// True, false, or none for a value that is no boolean.
std::optional<bool> castBool(std::string_view raw);
// The name a model gets from its identifier: at most 50 characters.
std::string nameFromIdentifier(std::string_view identifier);
Result<std::string> createModel(const db::Tx& tx, const modelInput& in);
Status updateModel(const db::Tx& tx, std::string_view id, const modelInput& in);
struct added {
  std::vector<model> models;
  std::optional<model> madeDefault;
};
Result<added> addModels(const db::Tx& tx, std::string_view providerID, const std::vector<std::string>& ids,
                        std::string_view typed, bool wantDefault);

// ---------------------------------------------------------------- tasks

struct Task {
  std::string_view Key, Name, Description;
  bool Beta = false;
  int MaxTokens = 0;
  CountFunc Service::*BackfillCount = nullptr;
  std::string_view BackfillKind;
};
// The five tasks in their order.
const std::vector<Task>& Tasks();
const Task* findTask(std::string_view key);

struct setting {
  std::string task;
  bool enabled = false;
  std::optional<std::string> modelID, reasoning;
  std::optional<std::int64_t> maxTokens;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> updatedAt;
  bool saved = false;
};

struct taskInput {
  api::Opt<api::RawJSON> enabled, ai_model_id, reasoning, max_output_tokens;
  bool any() const { return enabled.Set || ai_model_id.Set || reasoning.Set || max_output_tokens.Set; }
};
BOOST_DESCRIBE_STRUCT(taskInput, (), (enabled, ai_model_id, reasoning, max_output_tokens))

Result<setting> loadSetting(const db::Tx& tx, std::string_view task);
// The model a task uses now, or none (off, or no model of its own and no
// default).
struct taskModelResult {
  std::optional<model> m;
  setting s;
};
Result<taskModelResult> taskModel(const db::Tx& tx, const Task& t);
Result<api::AITask> taskJSON(const db::Tx& tx, const Service& s, const Task& t, const setting& st);
struct outputTokensResult {
  std::int64_t value = 0;
  bool set = false, valid = false;
};
outputTokensResult outputTokens(std::string_view raw);
Result<setting> updateSetting(const db::Tx& tx, const Task& t, const taskInput& in);
// What a job sends from the setting: the reasoning and the reply limit.
void applySetting(Chat& c, const Task& t, const setting& st);

// ---------------------------------------------------------------- jobs

struct TitleArgs {
  std::string note_id;
  std::int64_t edit_version = 0;
  std::int64_t busy = 0;
  static constexpr std::string_view omit_empty[] = {"busy"};
};
BOOST_DESCRIBE_STRUCT(TitleArgs, (), (note_id, edit_version, busy))

// "title:" note id ":" edit version.
inline std::string titleKey(std::string_view id, std::int64_t version) {
  return "title:" + std::string(id) + ":" + std::to_string(version);
}

struct AnalyseArgs {
  std::string document_id;
  std::int64_t busy = 0;
  static constexpr std::string_view omit_empty[] = {"busy"};
};
BOOST_DESCRIBE_STRUCT(AnalyseArgs, (), (document_id, busy))

struct ImageArgs {
  std::string document_id;
  std::int64_t busy = 0;
  static constexpr std::string_view omit_empty[] = {"busy"};
};
BOOST_DESCRIBE_STRUCT(ImageArgs, (), (document_id, busy))

struct InsightsArgs {
  std::string note_id;
  std::int64_t edit_version = 0;
  bool force = false;
  std::int64_t busy = 0;
  static constexpr std::string_view omit_empty[] = {"force", "busy"};
};
BOOST_DESCRIBE_STRUCT(InsightsArgs, (), (note_id, edit_version, force, busy))
// "insights:" note id ":" edit version, and ":now" when forced.
inline std::string insightsKey(std::string_view id, std::int64_t version, bool force) {
  return "insights:" + std::string(id) + ":" + std::to_string(version) + (force ? ":now" : "");
}
Status enqueueInsights(const db::Tx& tx, const std::string& id, std::int64_t version, bool force, std::int64_t busy,
                       Time at);
inline std::string analyseKey(std::string_view id) { return "analyse:" + std::string(id); }
inline std::string imageKey(std::string_view id) { return "image:" + std::string(id); }

// min(15 s x 2^min(busy, 8), 240 s).
Duration busyDelay(std::int64_t busy);

// Runs work holding the call slot, given back on every way out; when the
// slot is taken the job is queued again (busy + 1, after busyDelay) under
// a context that ignores cancellation, and ends successfully.
template <class Args, class Work>
Status withSlot(Service& s, const Context& ctx, std::string_view kind, const Args& a, const std::string& key,
                Work work) {
  if (!s.takeSlot()) {
    return s.DB->Write(WithoutCancel(ctx), [&](db::Tx& tx) -> Status {
      Args again = a;
      again.busy = a.busy + 1;
      return jobs::Enqueue(tx, kind, again,
                           jobs::At(tx.Now() + std::chrono::duration_cast<std::chrono::milliseconds>(busyDelay(a.busy))),
                           jobs::Unique(key), jobs::Sooner());
    });
  }
  struct Release {
    Service& s;
    ~Release() { s.releaseSlot(); }
  } release{s};
  return work();
}

// Titles: the clean one-line title of a reply, and the title and kind of a
// title-and-type reply (read false when it holds no usable answer).
std::string CleanTitle(std::string_view reply);
struct named {
  std::string title, kind;
  bool read = false;
};
named parseNamed(std::string_view reply, bool titleWanted);
// The first JSON object of a model's reply.
Result<boost::json::object> parseObject(std::string_view reply);
// Text with every "<think>" block (to "</think>" or the end) removed.
std::string withoutThinking(std::string_view s);
// The system prompts of the title job.
std::string titlePrompt(bool title, bool kind, const TitleSource& src);
// The mock's reply to title and type requests.
std::optional<std::string> mockNamed(const Chat& c);

// ---------------------------------------------------------------- documents

// The sentence a second request for JSON ends with.
inline constexpr std::string_view kReask =
    "Your last reply couldn't be read. Reply with the JSON object only: no other text, no code fence.";
// The failure of two unreadable replies.
inline constexpr std::string_view kNotJSON = "The model's reply wasn't the JSON asked for";

// What the analysis prompt says about the owner.
struct reader {
  std::string name;  // may be empty
  // Today in the owner's zone.
  int year = 1970;
  unsigned month = 1, day = 1, weekday = 4;  // weekday: 0 is Sunday
  std::string zone = "UTC";
  DocLocale locale;
};
// The owner's details on the transaction; UTC without an owner.
Result<reader> loadReader(const db::Tx& tx, const Service& s);

// The pages of a body that fit a limit in characters.
struct pages {
  std::string text;
  std::int64_t count = 0;
  bool cut = false, whole = false;
};
pages pagesOf(std::string_view body, std::int64_t limit);

// The user prompt of an analysis and the number of pages it sends (0 for
// the whole text and for an e-mail).
struct docPrompt {
  std::string text;
  std::int64_t pagesSent = 0;
};
docPrompt documentPrompt(std::int64_t limit, bool mention, const DocSource& src, const reader& rd);
std::string aboutReader(const reader& rd);
std::string documentSystemPrompt(const std::vector<DocField>& common, const std::vector<DocType>& types);
std::string fieldsInstructions(const DocType& t);
std::string writeFields(const std::vector<DocField>& fields, std::string_view indent);
std::string kindHint(const DocField& f);
std::string withArticle(std::string_view s);
// Text with every closing tag of that name (any case, blanks around the
// slash and the name) written with "&lt;" and "&gt;".
std::string escapeClosing(std::string_view text, std::string_view name);

// The analysis summary as stored: no reasoning, fence, links, images,
// tags or control characters, at most 20000 characters.
std::string CleanSummary(std::string_view text);
// Markdown images and links replaced by their text, then HTML tags removed.
std::string withoutLinksAndTags(std::string_view s);
// The text without its invalid UTF-8 bytes.
std::string validUTF8(std::string_view s);
// A note summary reply as stored: at most `limit` "- " bullets.
std::string cleanNoteSummary(std::string_view reply, int limit);
// Whether a provider failure says the prompt didn't fit the model.
bool tooLong(const Error& err);

// The image reading's prompts and the mock's reply to them.
const std::string& imageSystem();
std::string imagePrompt(const ImageSource& src);
std::optional<std::string> mockImage(const Chat& c);

// ---------------------------------------------------------------- briefings

// The briefing's system prompt for the owner's name, and its prompt.
std::string briefingInstructions(std::string_view owner, const briefings::Gathered& g);
std::string briefingPrompt(const briefings::Gathered& g);
// The points of a reply; a failure when it has no points list.
Result<std::vector<briefings::Point>> parseBriefing(std::string_view reply);

}  // namespace velmo::ai
