/*
 * Turns analytics requests into calls on four shared collaborators: the tracker for events, the
 * cache for usage counts, the analytics client for sending, and the container tracker for redacted
 * settings. Routes binds a body where the operation takes one and calls the matching method, which
 * can also be called directly. A collaborator may be null; the step that needs it is then skipped
 * and the request still succeeds. Out-of-memory kills are counted in the handler itself, where
 * requests add to an atomic and CollectHeartbeatData takes the total away.
 */
#include "common/cmd/corehost/internal/handlers/analytics/analytics.h"

#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::handlers::analytics {

Handler::Handler(std::shared_ptr<corehost::analytics::tracking::Tracker> tracker,
                 std::shared_ptr<corehost::analytics::Analytics> analyticsInstance,
                 std::shared_ptr<corehost::analytics::data::cache::Cache> analyticsCache,
                 std::shared_ptr<corehost::analytics::data::containers::ContainerEventTracker> containerTracker)
    : tracker_(std::move(tracker)), analyticsInstance_(std::move(analyticsInstance)),
      analyticsCache_(std::move(analyticsCache)), containerTracker_(std::move(containerTracker)) {}

// The lambdas hold a bare this, so the handler must outlive whatever serves the returned routes.
std::vector<ipc::Route> Handler::Routes() {
  // Kept in a variable because two paths, /usage/shellgate and /usage/norvak-cli, get the same
  // handler.
  auto shellgateUsage = WithBody<records::NorvakCliUsage>([this](ipc::Session& s, const records::NorvakCliUsage& u) {
    return UpdateNorvakCliUsage(s.RequestContext(), u);
  });
  auto sendShellgateUsage = [this](ipc::Session& s) { return Answer(s, SendNorvakCliUsage(s.RequestContext())); };
  // The backend client posts shellgate's usage under the names of its own table; both are served.
  return {
      {ipc::Method::POST, "/analytics/track",
       WithBody<records::Event>(
           [this](ipc::Session& s, const records::Event& e) { return Track(s.RequestContext(), e.Body, e.Event); }),
       {AllowAny}},
      {ipc::Method::POST, "/analytics/track/oom-kills",
       [this](ipc::Session& s) { return s.JsonResponse(IncreaseOOMKills(s.RequestContext())); }, {AllowAny}},
      {ipc::Method::POST, "/usage",
       WithBody<records::Usage>(
           [this](ipc::Session& s, const records::Usage& u) { return IncreaseUsageCount(s.RequestContext(), u); }),
       {AllowAny}},
      {ipc::Method::POST, "/usage/send", [this](ipc::Session& s) { return Answer(s, SendUsage(s.RequestContext())); },
       {AllowAny}},
      {ipc::Method::POST, "/usage/send-cli",
       [this](ipc::Session& s) { return Answer(s, SendCliUsage(s.RequestContext())); }, {AllowAny}},
      {ipc::Method::POST, "/usage/shellgate", shellgateUsage, {AllowAny}},
      {ipc::Method::POST, "/usage/send-shellgate", sendShellgateUsage, {AllowAny}},
      {ipc::Method::POST, "/usage/image",
       WithBody<records::ImageUsage>(
           [this](ipc::Session& s, const records::ImageUsage& u) { return UpdateImageUsage(s.RequestContext(), u); }),
       {AllowAny}},
      {ipc::Method::GET, "/uuid", [this](ipc::Session& s) { return s.JsonResponse(GetUserId(s.RequestContext())); },
       {AllowAny}},
      {ipc::Method::POST, "/usage/norvak-cli", shellgateUsage, {AllowAny}},
      {ipc::Method::POST, "/usage/send-norvak-cli", sendShellgateUsage, {AllowAny}},
  };
}

base::Error Handler::Track(const base::Context&, const std::map<std::string, base::json::Any>& body,
                           const std::string& event) {
  if (tracker_) tracker_->Track(event, body);
  return {};
}

// fetch_add returns the count before the addition, so one is added to answer with the total
// including this kill: with 2 pending the caller gets 3. The total restarts after
// CollectHeartbeatData has run.
uint64_t Handler::IncreaseOOMKills(const base::Context&) { return oomKills_.fetch_add(1) + 1; }

base::Error Handler::IncreaseUsageCount(const base::Context&, const records::Usage& usage) {
  if (!analyticsCache_) return {};
  // A named source marks command-line usage; an empty one goes to the proxy counters.
  if (!usage.Source.empty()) {
    analyticsCache_->UpdateCliUsage(usage);
  } else {
    analyticsCache_->UpdateProxyUsage(usage);
  }
  return {};
}

base::Error Handler::SendUsage(const base::Context& ctx) {
  if (analyticsInstance_) analyticsInstance_->SendDailyHeartbeat(ctx);
  return {};
}

base::Error Handler::SendCliUsage(const base::Context&) {
  if (analyticsInstance_) analyticsInstance_->SendCliUsage();
  return {};
}

base::Error Handler::UpdateNorvakCliUsage(const base::Context&, const records::NorvakCliUsage& usage) {
  if (analyticsCache_) analyticsCache_->UpdateNorvakCliUsage(usage);
  return {};
}

base::Error Handler::SendNorvakCliUsage(const base::Context&) {
  if (analyticsInstance_) analyticsInstance_->SendNorvakCliUsage();
  return {};
}

// A failed judgement sends nothing: neither the image's event nor the settings.
base::Error Handler::UpdateImageUsage(const base::Context& ctx, const records::ImageUsage& usage) {
  if (!analyticsCache_) return {};
  auto r = analyticsCache_->RedactImageUsage(ctx, usage);
  if (!r.ok()) return r.error();
  // The two parts of the result are independent: either may be absent, and each is handed on
  // without the other.
  if (r->event && tracker_) tracker_->TrackEvent(*r->event);
  if (r->usage && containerTracker_) containerTracker_->SubmitUsage(*r->usage);
  return {};
}

std::string Handler::GetUserId(const base::Context&) { return paths::UserID(); }

void Handler::CollectHeartbeatData(const base::Context&, corehost::analytics::data::DailyHeartbeat& hb) {
  // Reading and zeroing are one atomic step. With a separate load and store, a kill reported
  // between the two would be wiped without appearing in a heartbeat.
  hb.OomKills = oomKills_.exchange(0);
}

}  // namespace norvak::corehost::handlers::analytics
