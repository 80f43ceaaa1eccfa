// The AI service in the composition root: made after the stores, its job
// kinds registered, its handlers given to the facade.
#include "ai/ai.hpp"

#include "app/app.hpp"
#include "jobs/jobs.hpp"

namespace velmo::app {

Status wireAI(App& a, const Context& ctx, const config::Config& cfg) {
  a.AI = TRY(ai::Service::New(ctx, *a.DB, a.Log, *a.Sealer, cfg));
  a.AI->RegisterJobs(*a.Jobs);
  if (cfg.E2E) a.AI->Out = a.AI->Out->Relaxed(std::chrono::hours(1));
  return {};
}

}  // namespace velmo::app
