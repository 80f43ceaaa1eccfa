// The API operations on providers, models and the AI tasks.
#include "ai/handlers.hpp"

#include "ai/internal.hpp"
#include "api/answer.hpp"
#include "api/models/ai.gen.hpp"
#include "api/models/documents.gen.hpp"
#include "jobs/jobs.hpp"
#include "listing/listing.hpp"

namespace velmo::ai {

namespace {

// Answers the API operations on AI providers, models and tasks, and starts backfills and document
// analysis. Handlers that take a body decode it first, then pass api::Create or api::Write a
// closure that does the work on the transaction it is given. The render helpers pair an operation
// that yields an id with a lookup that turns the id into the response, so creating, reading and
// updating answer in one shape. An error inside a closure leaves it through TRY; one found earlier
// goes straight to api::Fail.
struct queued {
  std::int64_t queued = 0;
};
// Describes the field by name to Boost.Describe, so renaming the field also changes what
// reflection sees.
BOOST_DESCRIBE_STRUCT(queued, (), (queued))

template <class Op>
auto renderProvider(const Service& s, Op op) {
  // Holds the service by reference, so the service must outlive the returned operation. The lookup
  // asks for a list of one id; an empty list means there is no such provider and becomes the
  // not-found answer.
  return api::Rendered(std::move(op), [&s](const db::Tx& tx, const std::string& id) -> Result<api::AIProviderResponse> {
    auto found = TRY(providersJSON(tx, *s.Sealer, {id}));
    if (found.empty()) return Fail(api::NotFound());
    return api::AIProviderResponse{std::move(found.front())};
  });
}

template <class Op>
auto renderModel(Op op) {
  // Same pairing as for providers, but without the service, since a model's JSON needs no sealer.
  return api::Rendered(std::move(op), [](const db::Tx& tx, const std::string& id) -> Result<api::AIModelResponse> {
    auto found = TRY(modelsJSON(tx, {id}));
    if (found.empty()) return Fail(api::NotFound());
    return api::AIModelResponse{std::move(found.front())};
  });
}

template <class In>
Result<In> decodeInput(http::Request& r, std::string_view wrapper) {
  In in;
  TRY(api::Decode(r, wrapper, in));
  // A body can decode and still set nothing; it is refused here, so the operations don't run on an
  // input for which any() is false.
  if (!in.any()) return Fail(api::ParamError(wrapper, "is missing or invalid"));
  return in;
}

// The sorting shared by the provider and model lists. Sorting by "name" reads the name_key column,
// not a column called name.
listing::Spec keyed(std::string name, std::string from) {
  return listing::Spec{.Name = std::move(name),
                       .From = std::move(from),
                       .Columns = {{"id", {"id", true}}, {"name", {"name_key", true}}, {"updated_at", {"updated_at"}}},
                       .Orders = {"id", "name", "updated_at"},
                       .Order = "id"};
}

}  // namespace

// ---------------------------------------------------------------- providers

void Handlers::ListAIProviders(W& w, R& r, api::ListAIProvidersParams p) {
  // The first closure says what to list; the second turns the ids chosen from it into JSON.
  api::ListAnswer(
      w, r, *S->DB, api::SortingOf(p), [](const db::Tx&) -> Result<listing::Spec> { return keyed("ai_providers", "ai_providers"); },
      [this](const db::Tx& tx, const std::vector<std::string>& ids) { return providersJSON(tx, *S->Sealer, ids); });
}

void Handlers::CreateAIProvider(W& w, R& r, api::CreateAIProviderParams) {
  auto in = decodeInput<providerInput>(r, "ai_provider");
  if (!in) return api::Fail(w, r, in.error());
  api::Create(w, r, *S->DB, "ai_providers",
              renderProvider(*S, [&](const db::Tx& tx) { return createProvider(tx, *S, *in); }));
}

void Handlers::GetAIProvider(W& w, R& r, std::string id) {
  // The operation only hands the id back. Whether the provider exists is settled by the renderer's
  // lookup.
  api::Read(w, r, *S->DB, renderProvider(*S, [&](const db::Tx&) -> Result<std::string> { return id; }));
}

void Handlers::UpdateAIProvider(W& w, R& r, std::string id) {
  auto in = decodeInput<providerInput>(r, "ai_provider");
  if (!in) return api::Fail(w, r, in.error());
  // Returning the id makes the renderer read the provider back, so the answer shows the stored row
  // and not the input.
  api::Write(w, r, *S->DB, 200, renderProvider(*S, [&](const db::Tx& tx) -> Result<std::string> {
               TRY(updateProvider(tx, *S, id, *in));
               return id;
             }));
}

void Handlers::DeleteAIProvider(W& w, R& r, std::string id) {
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) { return deleteProvider(tx, *S, id); });
}

// ---------------------------------------------------------------- models

void Handlers::ListAIModels(W& w, R& r, api::ListAIModelsParams p) {
  api::ListAnswer(
      w, r, *S->DB, api::SortingOf(p),
      [&](const db::Tx&) -> Result<listing::Spec> {
        auto spec = keyed("ai_models", "ai_models");
        if (p.ai_provider_id) {
          // The placeholder and its argument are added as a pair; a condition without its argument
          // would leave the query short of a value.
          spec.Where.push_back("ai_provider_id = ?");
          spec.Args.emplace_back(*p.ai_provider_id);
          // Spells the narrowing out as text: provider id 7 gives "|p7". Without a provider the
          // field stays as keyed() left it.
          spec.Filter = "|p" + *p.ai_provider_id;
        }
        return spec;
      },
      [](const db::Tx& tx, const std::vector<std::string>& ids) { return modelsJSON(tx, ids); });
}

void Handlers::CreateAIModel(W& w, R& r, api::CreateAIModelParams) {
  auto in = decodeInput<modelInput>(r, "ai_model");
  if (!in) return api::Fail(w, r, in.error());
  api::Create(w, r, *S->DB, "ai_models", renderModel([&](const db::Tx& tx) { return createModel(tx, *in); }));
}

void Handlers::GetAIModel(W& w, R& r, std::string id) {
  api::Read(w, r, *S->DB, renderModel([&](const db::Tx&) -> Result<std::string> { return id; }));
}

void Handlers::UpdateAIModel(W& w, R& r, std::string id) {
  auto in = decodeInput<modelInput>(r, "ai_model");
  if (!in) return api::Fail(w, r, in.error());
  api::Write(w, r, *S->DB, 200, renderModel([&](const db::Tx& tx) -> Result<std::string> {
               TRY(updateModel(tx, id, *in));
               return id;
             }));
}

void Handlers::DeleteAIModel(W& w, R& r, std::string id) {
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) -> Status {
    // The loaded model is dropped. The call is made for its error, which ends the operation before
    // the row is deleted.
    TRY(loadModel(tx, id));
    return deleteModelRow(tx, id);
  });
}

// ---------------------------------------------------------------- tasks

void Handlers::ListAITasks(W& w, R& r) {
  api::Read(w, r, *S->DB, [&](db::Tx& tx) -> Result<api::Single<std::vector<api::AITask>>> {
    api::Single<std::vector<api::AITask>> out;
    // Walks the task list rather than the stored settings, so the answer follows the order of
    // Tasks(). One task that fails to load fails the whole list.
    for (const auto& t : Tasks()) {
      auto st = TRY(loadSetting(tx, t.Key));
      out.data.push_back(TRY(taskJSON(tx, *S, t, st)));
    }
    return out;
  });
}

void Handlers::GetAITask(W& w, R& r, std::string key) {
  // The key is looked up before the body is decoded, so an unknown task is not found whatever the
  // body holds.
  const Task* t = findTask(key);
  if (!t) return api::Fail(w, r, api::NotFound());
  api::Read(w, r, *S->DB, [&](db::Tx& tx) -> Result<api::AITaskResponse> {
    auto st = TRY(loadSetting(tx, t->Key));
    return api::AITaskResponse{TRY(taskJSON(tx, *S, *t, st))};
  });
}

void Handlers::UpdateAITask(W& w, R& r, std::string key) {
  const Task* t = findTask(key);
  if (!t) return api::Fail(w, r, api::NotFound());
  auto in = decodeInput<taskInput>(r, "ai_task");
  if (!in) return api::Fail(w, r, in.error());
  // updateSetting returns the new setting, which goes straight to the renderer without being
  // loaded again.
  api::Write(w, r, *S->DB, 200, api::Rendered([&](db::Tx& tx) { return updateSetting(tx, *t, *in); },
                                              [&](const db::Tx& tx, const setting& st) -> Result<api::AITaskResponse> {
                                                return api::AITaskResponse{TRY(taskJSON(tx, *S, *t, st))};
                                              }));
}

void Handlers::BackfillAITask(W& w, R& r, std::string key, api::BackfillAITaskParams) {
  // The rate limit comes before the lookup, so requests with an unknown key pass through it too.
  if (auto st = S->allow(r, ratelimit::AIBackfills); !st) return api::Fail(w, r, st.error());
  const Task* t = findTask(key);
  // A task without a backfill count has nothing to backfill and is answered like an unknown one.
  if (!t || !t->BackfillCount) return api::Fail(w, r, api::NotFound());
  api::Write(w, r, *S->DB, 202, [&](db::Tx& tx) -> Result<api::Single<queued>> {
    auto tm = TRY(taskModel(tx, *t));
    if (!tm.m) {
      valid::Errors errs = fieldErrors();
      errs.Add("base", "Turn the task on and give it a model first");
      // An error was just added, so Err() fails and TRY leaves the closure before anything is
      // queued.
      TRY(errs.Err());
    }
    // The task points at a member of Service that holds its count function: t->BackfillCount is
    // read first, then ->* picks that member from S. An unset function counts as 0.
    const CountFunc& count = S->*t->BackfillCount;
    std::int64_t n = count ? TRY(count(tx)) : 0;
    // The job's kind is also its unique key, so requests for the same backfill share one key. With
    // n at 0 no job is queued and the answer says 0.
    if (n > 0) TRY(jobs::Enqueue(tx, t->BackfillKind, jobs::Unique(std::string(t->BackfillKind))));
    return api::Single<queued>{queued{n}};
  });
}

// ---------------------------------------------------------------- documents

void Handlers::AnalyzeDocument(W& w, R& r, std::string id, api::AnalyzeDocumentParams) {
  if (auto st = S->allow(r, ratelimit::DocumentAnalysis); !st) return api::Fail(w, r, st.error());
  // Analysis needs the documents hook; without it the operation answers as not implemented, and
  // the closures below can call the hook unchecked.
  if (!S->Docs.AnalysisJSON) return api::NotImplemented(w, r);
  api::Write(w, r, *S->DB, 202, api::Rendered(
                                    [&](db::Tx& tx) -> Result<std::string> {
                                      // The result is dropped: this first call lets an error about
                                      // the document itself come before any complaint about the
                                      // model.
                                      TRY(S->Docs.AnalysisJSON(tx, id));
                                      auto tm = TRY(taskModel(tx, *findTask("document_summaries")));
                                      valid::Errors errs = fieldErrors();
                                      if (!tm.m) {
                                        errs.Add("base",
                                                 "Turn on Document summaries in Settings \u2192 AI Features, and "
                                                 "give it a model, first");
                                        TRY(errs.Err());
                                      }
                                      // False means nothing was queued because there is no text.
                                      // errs is still empty here, since the branch above leaves
                                      // the closure once it has added its error.
                                      if (!TRY(S->queueAnalysis(tx, id))) {
                                        errs.Add("base", "This document has no text to read");
                                        TRY(errs.Err());
                                      }
                                      return id;
                                    },
                                    [&](const db::Tx& tx, const std::string&) -> Result<api::DocumentAnalysisResponse> {
                                      // Rendered again after queueing, so the answer includes what
                                      // queueAnalysis changed.
                                      return api::DocumentAnalysisResponse{TRY(S->Docs.AnalysisJSON(tx, id))};
                                    }));
}

}  // namespace velmo::ai
