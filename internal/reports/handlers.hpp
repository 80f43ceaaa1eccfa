// The error-report operations of the API: the web application's reports,
// and the test crash of a beta build.
#pragma once

#include "api/handlers/reports.gen.hpp"
#include "api/models/reports.gen.hpp"
#include "ratelimit/ratelimit.hpp"
#include "reports/reports.hpp"

namespace velmo::reports {

class Handlers final : public api::ReportsHandlers {
 public:
  Service* S = nullptr;
  ratelimit::Limiter* Limits = nullptr;

  void CreateErrorReport(http::ResponseWriter& w, http::Request& r, api::CreateErrorReportParams) override;
  void CreateTestErrorReport(http::ResponseWriter& w, http::Request& r) override;
};

}  // namespace velmo::reports
