// The AI job kinds and the call slot every model job takes first.
#include "jobs/args.hpp"

#include <algorithm>

#include "ai/internal.hpp"

namespace velmo::ai {

using namespace std::chrono_literals;

// How long a job that found the slot taken waits before it tries again.
Duration busyDelay(std::int64_t busy) {
  // The count is held to 0 to 8 before it is used as a shift, so a negative or huge value can't
  // make the shift undefined.
  auto shift = std::min<std::int64_t>(std::max<std::int64_t>(busy, 0), 8);
  // The wait doubles from 15 s: busy 0 gives 15 s, 1 gives 30 s, 3 gives 120 s and 4 gives 240 s,
  // where the cap holds it for higher counts.
  return std::min<Duration>(15s * (std::int64_t(1) << shift), 240s);
}

// The handlers capture this, so the Service must outlive whatever runs them. Jobs that work on one
// note or document go through withSlot with a key built from their arguments. The backfills
// registered here run directly, without withSlot.
void Service::RegisterJobs(jobs::Runner& r) {
  // The inner lambda holds ctx and a by reference, so it may run only while withSlot is still on
  // the stack.
  r.Register("generate_note_title", jobs::Handle<TitleArgs>("generate_note_title", [this](const Context& ctx, const TitleArgs& a) {
               return withSlot(*this, ctx, "generate_note_title", a, titleKey(a.note_id, a.edit_version),
                               [&] { return generateTitle(ctx, a.note_id, a.edit_version, a.busy); });
             }));
  r.Register("backfill_note_titles", jobs::Handle<jobs::NoArgs>("backfill_note_titles",
                                                                [this](const Context& ctx, const jobs::NoArgs&) {
                                                                  return backfillTitles(ctx);
                                                                }));
  r.Register("analyse_document", jobs::Handle<AnalyseArgs>("analyse_document", [this](const Context& ctx, const AnalyseArgs& a) {
               return withSlot(*this, ctx, "analyse_document", a, analyseKey(a.document_id),
                               [&] { return analyseDocument(ctx, a.document_id); });
             }));
  r.Register("backfill_document_summaries",
             jobs::Handle<jobs::NoArgs>("backfill_document_summaries",
                                        [this](const Context& ctx, const jobs::NoArgs&) { return backfillDocuments(ctx); }));
  r.Register("process_image", jobs::Handle<ImageArgs>("process_image", [this](const Context& ctx, const ImageArgs& a) {
               return withSlot(*this, ctx, "process_image", a, imageKey(a.document_id),
                               [&] { return processImage(ctx, a.document_id); });
             }));
  // The key takes force as well as the note and its edit version, and the same three values reach
  // readInsights.
  r.Register("read_note_insights", jobs::Handle<InsightsArgs>("read_note_insights", [this](const Context& ctx, const InsightsArgs& a) {
               return withSlot(*this, ctx, "read_note_insights", a, insightsKey(a.note_id, a.edit_version, a.force),
                               [&] { return readInsights(ctx, a.note_id, a.edit_version, a.force); });
             }));
  r.Register("backfill_note_insights", jobs::Handle<jobs::NoArgs>("backfill_note_insights",
                                                                  [this](const Context& ctx, const jobs::NoArgs&) {
                                                                    return backfillInsights(ctx);
                                                                  }));
  registerBriefings(r);
  // These are the kinds registered above through withSlot. The strings must match the registered
  // names exactly, and a kind added above needs its own entry here to get both settings.
  for (std::string_view kind : {"generate_note_title", "analyse_document", "process_image", "read_note_insights"}) {
    r.Serial(std::string(kind));
    r.Interruptible(std::string(kind));
  }
}

}  // namespace velmo::ai
