// The AI job kinds and the call slot every model job takes first.
#include "jobs/args.hpp"

#include <algorithm>

#include "ai/internal.hpp"

namespace velmo::ai {

using namespace std::chrono_literals;

// How long a job that found the slot taken waits before it tries again.
Duration busyDelay(std::int64_t busy) {
  auto shift = std::min<std::int64_t>(std::max<std::int64_t>(busy, 0), 8);
  return std::min<Duration>(15s * (std::int64_t(1) << shift), 240s);
}

void Service::RegisterJobs(jobs::Runner& r) {
  r.Register("generate_note_title", jobs::Handle<TitleArgs>("generate_note_title", [this](const Context& ctx, const TitleArgs& a) {
               return withSlot(*this, ctx, "generate_note_title", a, titleKey(a.note_id, a.edit_version),
                               [&] { return generateTitle(ctx, a.note_id, a.edit_version, a.busy); });
             }));
  r.Register("backfill_note_titles", jobs::Handle<jobs::NoArgs>("backfill_note_titles",
                                                                [this](const Context& ctx, const jobs::NoArgs&) {
                                                                  return backfillTitles(ctx);
                                                                }));
  r.Serial("generate_note_title");
  r.Interruptible("generate_note_title");
}

}  // namespace velmo::ai
