// The facts and fact labels operations of the API.
#pragma once

#include <string>

#include "api/handlers/facts.gen.hpp"
#include "api/models/facts.gen.hpp"
#include "facts/facts.hpp"

namespace velmo::facts {

// Each operation decodes its input where it has one, then runs the package's own steps on the
// store's database. The object keeps no state between requests.
class Handlers final : public api::FactsHandlers {
 public:
  // Must be set before a request arrives, since it starts null and the operations dereference it
  // to reach the database. The class doesn't free it.
  const Store* S = nullptr;

  using W = http::ResponseWriter;
  using R = http::Request;
  void ListFactLabels(W& w, R& r, api::ListFactLabelsParams p) override;
  void CreateFactLabel(W& w, R& r, api::CreateFactLabelParams) override;
  void DeleteFactLabel(W& w, R& r, std::string id) override;
  void GetFactLabel(W& w, R& r, std::string id) override;
  void UpdateFactLabel(W& w, R& r, std::string id) override;
  void ListFactLabelCounts(W& w, R& r) override;
  void ListFacts(W& w, R& r, api::ListFactsParams p) override;
  void CreateFact(W& w, R& r, api::CreateFactParams) override;
  void DeleteFact(W& w, R& r, std::string id) override;
  void GetFact(W& w, R& r, std::string id) override;
  void UpdateFact(W& w, R& r, std::string id) override;
};

}  // namespace velmo::facts
