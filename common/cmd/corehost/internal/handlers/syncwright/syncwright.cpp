/*
 * Serves the synchronised file shares over HTTP by passing requests to the daemon and turning its
 * results into answers. Creating and deleting hold an inFlight mark on the idle monitor around the
 * daemon call; the listing, stream and configuration routes set none here. The configuration
 * combines the daemon's running state with the settings and a feature flag. Each route admits host
 * callers only.
 */
#include "common/cmd/corehost/internal/handlers/syncwright/syncwright.h"
#include "common/cmd/corehost/internal/syncwright/daemon.h"

#include "base/json.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::handlers::syncwright {
namespace {

namespace bs = backend::syncwright;

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("syncwrighthandler");
  return l;
}

// Creating and deleting a share talk to the VM: while one runs, the resource saver must not
// pause it. The mark goes on every way out.
class inFlight {
 public:
  explicit inFlight(handlers::idle::Monitor* idle) : idle_(idle) {
    // The mark only delays a pause: the share's own call is what must not fail for it.
    if (idle_) idle_->ApiCallStart(call()).IgnoreError();
  }
  ~inFlight() {
    if (idle_) idle_->DelAPIInFlight(call()).IgnoreError();  // as above
  }
  // A copy would end the mark a second time, possibly while the original operation is still
  // running.
  inFlight(const inFlight&) = delete;
  inFlight& operator=(const inFlight&) = delete;

 private:
  // Start and end both build their record here, so the two always describe the same call and the
  // end can be matched to its start.
  static handlers::idle::ApiCall call() { return {"", "", "syncwright-file-shares", "", "Norvak-Backend"}; }
  // Not owned: the handler's shared pointer keeps the monitor alive while a route runs. Null turns
  // both the start and the end into nothing.
  handlers::idle::Monitor* idle_;
};

}  // namespace

Handler::Handler(std::shared_ptr<corehost::syncwright::Daemon> daemon,
                 std::shared_ptr<component::Settings<syncwrightSettings>> view, std::shared_ptr<features::Query> features,
                 std::shared_ptr<handlers::idle::Monitor> idle)
    : daemon_(std::move(daemon)), view_(std::move(view)), features_(std::move(features)), idle_(std::move(idle)) {}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<corehost::syncwright::Daemon> daemon,
                                    const std::shared_ptr<component::Factory>& factory,
                                    std::shared_ptr<features::Query> features,
                                    std::shared_ptr<handlers::idle::Monitor> idle) {
  return std::make_shared<Handler>(std::move(daemon), component::NewSettings<syncwrightSettings>(factory),
                                   std::move(features), std::move(idle));
}

bs::FileSharesConfig Handler::GetSyncwrightFileSharesConfig(const base::Context&) {
  auto s = view_->Get();
  bs::FileSharesConfig c;
  c.Active = daemon_->Running();
  // Without experimental features ManageBindMounts keeps its default, whatever the other setting
  // says. With them an explicit ComposeAutoFileShares wins, so a stored false beats an enabled
  // feature flag; only an unset value asks the flag, and a null features_ then counts as false.
  if (s.AllowExperimentalFeatures) {
    c.Compose.ManageBindMounts = s.ComposeAutoFileShares.has_value()
                                     ? *s.ComposeAutoFileShares
                                     : features_ && features_->IsEnabled(base::Context::Background(), "ComposeAutoFileShares");
  }
  log().Infof("GetSyncwrightFileSharesConfig: %#v ==> active=%v, manageBindMounts=%v", s, c.Active,
              c.Compose.ManageBindMounts);
  return c;
}

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  return {
      {Method::GET, "/syncwright/file-shares/config",
       [this](ipc::Session& s) { return s.JsonResponse(GetSyncwrightFileSharesConfig(s.RequestContext())); },
       {AllowHost}},
      {Method::POST, "/syncwright/file-shares",
       WithBody<bs::FileShareCreateRequest>([this](ipc::Session& s, const bs::FileShareCreateRequest& r)
                                                -> base::Result<bs::FileShareCreateResponse> {
         // Lives until the lambda returns, so the early return after a failed create ends the mark
         // as well.
         inFlight mark(idle_.get());
         auto id = daemon_->CreateFileShare(s.RequestContext(), r.HostPath, r.Labels);
         if (!id.ok()) return id.error();
         return bs::FileShareCreateResponse{*id};
       }),
       {AllowHost}},
      {Method::GET, "/syncwright/file-shares",
       [this](ipc::Session& s) -> base::Error {
         // The result is a pair, of which only the second part goes into the answer.
         auto listed = daemon_->ListFileShares(s.RequestContext(), 0);
         if (!listed.ok()) return s.Error(listed.error());
         return s.JsonResponse(listed->second);
       },
       {AllowHost}},
      {Method::GET, "/syncwright/file-shares/stream", [this](ipc::Session& s) { return daemon_->StreamFileShares(s); },
       {AllowHost}},
      {Method::DELETE, "/syncwright/file-shares/:fileShareID",
       [this](ipc::Session& s) {
         // Destroyed only after Answer has returned, so the mark covers the delete and the writing
         // of its answer.
         inFlight mark(idle_.get());
         return Answer(s, daemon_->DeleteFileShare(s.RequestContext(), s.Param("fileShareID")));
       },
       {AllowHost}},
  };
}

}  // namespace norvak::corehost::handlers::syncwright
