// The view choices' handler group of the API facade.
#pragma once

#include "api/routes.gen.hpp"
#include "views/views.hpp"

namespace velmo::views {

class Group final : public api::ViewsHandlers {
 public:
  Handlers h;
  void GetViews(http::ResponseWriter& w, http::Request& r) override { h.GetViews(w, r); }
  void UpdateViews(http::ResponseWriter& w, http::Request& r) override { h.UpdateViews(w, r); }
  void ImportViews(http::ResponseWriter& w, http::Request& r) override { h.ImportViews(w, r); }
};

}  // namespace velmo::views
