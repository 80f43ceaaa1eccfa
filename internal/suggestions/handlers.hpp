// The suggestion operations of the API.
#pragma once

#include "api/handlers/suggestions.gen.hpp"
#include "api/models/suggestions.gen.hpp"
#include "suggestions/suggestions.hpp"

namespace velmo::suggestions {

class Handlers final : public api::SuggestionsHandlers {
 public:
  // Dereferenced without a check by each operation, so it must be set before the first request and
  // stay alive as long as requests are handled. The class never deletes it.
  const Store* S = nullptr;

  using W = http::ResponseWriter;
  using R = http::Request;
  void ListSuggestions(W& w, R& r, api::ListSuggestionsParams p) override;
  void DeclineSuggestion(W& w, R& r, std::string id, api::DeclineSuggestionParams) override;
  void RestoreSuggestion(W& w, R& r, std::string id, api::RestoreSuggestionParams) override;
};

}  // namespace velmo::suggestions
