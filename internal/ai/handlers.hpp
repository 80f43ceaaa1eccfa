// The AI operations of the API: the AI handler group of the route table.
#pragma once

#include <string>

#include "ai/ai.hpp"
#include "api/handlers/ai.gen.hpp"
#include "api/models/ai.gen.hpp"

namespace velmo::ai {

// Providers, models, task settings, provider checks and the AI requests.
class Handlers final : public api::AIHandlers {
 public:
  // Not owned. It must be set before a request arrives, because the operations dereference it
  // without a check, and the service must outlive this object.
  Service* S = nullptr;

  using W = http::ResponseWriter;
  using R = http::Request;
  void ListAIProviders(W& w, R& r, api::ListAIProvidersParams p) override;
  // The fields sit under "ai_provider"; a body that sets none of them is refused before a provider
  // is made.
  void CreateAIProvider(W& w, R& r, api::CreateAIProviderParams) override;
  void DeleteAIProvider(W& w, R& r, std::string id) override;
  void GetAIProvider(W& w, R& r, std::string id) override;
  void UpdateAIProvider(W& w, R& r, std::string id) override;
  // Lists the models of one provider when ai_provider_id is given, else of all providers.
  void ListAIModels(W& w, R& r, api::ListAIModelsParams p) override;
  void CreateAIModel(W& w, R& r, api::CreateAIModelParams) override;
  void DeleteAIModel(W& w, R& r, std::string id) override;
  void GetAIModel(W& w, R& r, std::string id) override;
  void UpdateAIModel(W& w, R& r, std::string id) override;
  void TestAIProvider(W& w, R& r) override;
  void CheckAIProvider(W& w, R& r, std::string id) override;
  void ListAIProviderAvailableModels(W& w, R& r, std::string id) override;
  void AddAIProviderModels(W& w, R& r, std::string id) override;
  void ListAITasks(W& w, R& r) override;
  // The key is a task's name, such as "document_summaries", not a record id.
  void GetAITask(W& w, R& r, std::string key) override;
  void UpdateAITask(W& w, R& r, std::string key) override;
  // Answers 202 with the number of items counted. A count of 0 queues no job, and a task that is
  // off or has no model is refused.
  void BackfillAITask(W& w, R& r, std::string key, api::BackfillAITaskParams) override;
  // Queues the analysis and answers 202 with the document's analysis as it then stands; the
  // reading itself happens later in a job.
  void AnalyzeDocument(W& w, R& r, std::string id, api::AnalyzeDocumentParams) override;
  void GetNoteAnalysis(W& w, R& r, std::string id) override;
  void AnalyzeNote(W& w, R& r, std::string id, api::AnalyzeNoteParams) override;
  void UpdateNoteInsight(W& w, R& r, std::string id, std::int64_t insightID) override;
  void MarkNoteInsightNotRight(W& w, R& r, std::string id, std::int64_t insightID) override;
  void UnmarkNoteInsightNotRight(W& w, R& r, std::string id, std::int64_t insightID) override;
  void RemoveNoteSummary(W& w, R& r, std::string id) override;
  void CreateBriefing(W& w, R& r, api::CreateBriefingParams) override;
};

// A note's analysis as every note analysis operation answers it.
Result<api::NoteAnalysis> noteAnalysis(const db::Tx& tx, const Service& s, const std::string& noteID);

}  // namespace velmo::ai
