// The views operations of the API: the package's handler group of the route
// table, with the bound parameters of each operation.
#pragma once

#include <string>

#include "api/handlers/views.gen.hpp"
#include "views/views.hpp"

namespace velmo::views {

class Handlers final : public api::ViewsHandlers {
 public:
  const Store* S = nullptr;

  using W = http::ResponseWriter;
  using R = http::Request;
  void GetViews(W& w, R& r) override;
  void UpdateViews(W& w, R& r) override;
  void ImportViews(W& w, R& r) override;
};

}  // namespace velmo::views
