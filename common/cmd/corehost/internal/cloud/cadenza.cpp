/*
 * Carries calls to the remote-build daemon over gRPC, all on the one Connection that the client
 * shares. Single-reply calls hand unary the connection, the caller's context, a request and the
 * stub method to invoke. The engine watch is a stream instead: CloudEngineWatch opens it on the
 * connection's channel and returns an EngineWatch, whose Recv is called until it gives nullopt or
 * an error. A stream that ends as unavailable makes the connection forget its channel.
 */
#include "common/cmd/corehost/internal/cloud/cadenza.h"

#include "base/format.h"
#include "cadenza/pkg/daemon/api/cadenza-daemon.grpc.pb.h"
#include "common/cmd/corehost/internal/cloud/manager.h"
#include "common/cmd/corehost/internal/cloud/rpc.h"

namespace norvak::corehost::cloud {
namespace {

// Builds the request for the calls that need no more than a name; Req has to be a message with a
// set_name field setter.
template <typename Req>
Req named(const std::string& name) {
  Req r;
  r.set_name(name);
  return r;
}

}  // namespace

// The call context is kept together with the reader because the stream uses it for as long as it
// lives. It is declared ahead of the reader in the class and is therefore destroyed after it.
EngineWatch::EngineWatch(std::shared_ptr<grpc::ClientContext> cc,
                         std::unique_ptr<grpc::ClientReader<::CloudEngineWatchResponse>> r, std::function<void()> forget)
    : cc_(std::move(cc)), reader_(std::move(r)), forget_(std::move(forget)) {}

// A stream not read to its end is cancelled before Finish, which would otherwise block until the
// daemon ended it. With ended_ set, Recv has already called Finish, and that may be done only once
// per stream.
EngineWatch::~EngineWatch() {
  if (ended_) return;
  cc_->TryCancel();
  reader_->Finish().ok();  // cancelled by us: its status says only that
}

// Blocks in Read until a message comes or the stream is over, and only then asks Finish for the
// reason. An OK status gives nullopt and another status gives an error. The error is reported
// once: a later call finds ended_ set and returns nullopt.
base::Result<std::optional<::CloudEngineWatchResponse>> EngineWatch::Recv() {
  if (ended_) return std::optional<::CloudEngineWatchResponse>();
  ::CloudEngineWatchResponse r;
  if (reader_->Read(&r)) return std::optional(std::move(r));
  ended_ = true;
  grpc::Status st = reader_->Finish();
  // Other failures, such as a cancelled call, say nothing against the channel, so it is kept for
  // them.
  if (st.error_code() == grpc::StatusCode::UNAVAILABLE) forget_();
  if (!st.ok()) return StatusError(st);
  return std::optional<::CloudEngineWatchResponse>();
}

// Leaves ended_ alone, so the reading thread still collects the status through Finish. A Recv cut
// short this way normally returns an error, as the status is then a cancellation and not OK.
void EngineWatch::Cancel() { cc_->TryCancel(); }

// The braces stand for an empty request, since this call takes no parameters.
base::Result<::DaemonInfoReply> CadenzaClient::DaemonInfo(const base::Context& ctx) {
  return unary<::Daemon::Stub, ::DaemonInfoRequest, ::DaemonInfoReply>(*conn_, ctx, {}, &::Daemon::Stub::DaemonInfo);
}

// The caller's request is passed on unchanged, as in the other calls here that take a whole
// request message.
base::Result<::FileSyncCreateResponse> CadenzaClient::FileSyncCreate(const base::Context& ctx,
                                                                     const ::FileSyncCreateRequest& req) {
  return unary<::FileSync::Stub, ::FileSyncCreateRequest, ::FileSyncCreateResponse>(*conn_, ctx, req,
                                                                                    &::FileSync::Stub::FileSyncCreate);
}

base::Result<::FileSyncDeleteResponse> CadenzaClient::FileSyncDelete(const base::Context& ctx,
                                                                     const ::FileSyncDeleteRequest& req) {
  return unary<::FileSync::Stub, ::FileSyncDeleteRequest, ::FileSyncDeleteResponse>(*conn_, ctx, req,
                                                                                    &::FileSync::Stub::FileSyncDelete);
}

base::Result<::FileSyncListResponse> CadenzaClient::FileSyncList(const base::Context& ctx,
                                                                 const ::FileSyncListRequest& req) {
  return unary<::FileSync::Stub, ::FileSyncListRequest, ::FileSyncListResponse>(*conn_, ctx, req,
                                                                                &::FileSync::Stub::FileSyncList);
}

// Gives the engines at one moment; CloudEngineWatch is the call that goes on reporting changes.
base::Result<::CloudEngineListResponse> CadenzaClient::CloudEngineList(const base::Context& ctx) {
  return unary<::CloudEngines::Stub, ::CloudEngineListRequest, ::CloudEngineListResponse>(
      *conn_, ctx, {}, &::CloudEngines::Stub::CloudEngineList);
}

// Does without unary because the reader must outlive this function. Failing to get a channel is
// returned here, while a stream that fails after opening shows up in the first Recv.
base::Result<std::unique_ptr<EngineWatch>> CadenzaClient::CloudEngineWatch(const base::Context& ctx) {
  auto channel = conn_->Channel(ctx);
  if (!channel.ok()) return channel.error();
  // Shared with the EngineWatch, which needs it later to cancel the stream.
  auto cc = conn_->CallContext(ctx);
  auto reader = ::CloudEngines::Stub(*channel).CloudEngineWatch(cc.get(), {});
  // A daemon gone meanwhile ends the stream with Unavailable: the next call dials again.
  return std::make_unique<EngineWatch>(cc, std::move(reader),
                                       [conn = conn_, ch = *channel] { conn->Forget(ch); });
}

base::Result<::CloudEngineCreateResponse> CadenzaClient::CloudEngineCreate(const base::Context& ctx,
                                                                           const ::CloudEngineCreateRequest& req) {
  return unary<::CloudEngines::Stub, ::CloudEngineCreateRequest, ::CloudEngineCreateResponse>(
      *conn_, ctx, req, &::CloudEngines::Stub::CloudEngineCreate);
}

// Takes a bare name and wraps it with named, as suspending and resuming do.
base::Result<::CloudEngineDeleteResponse> CadenzaClient::CloudEngineDelete(const base::Context& ctx,
                                                                           const std::string& name) {
  return unary<::CloudEngines::Stub, ::CloudEngineDeleteRequest, ::CloudEngineDeleteResponse>(
      *conn_, ctx, named<::CloudEngineDeleteRequest>(name), &::CloudEngines::Stub::CloudEngineDelete);
}

base::Result<::CloudEngineSuspendResponse> CadenzaClient::CloudEngineSuspend(const base::Context& ctx,
                                                                             const std::string& name) {
  return unary<::CloudEngines::Stub, ::CloudEngineSuspendRequest, ::CloudEngineSuspendResponse>(
      *conn_, ctx, named<::CloudEngineSuspendRequest>(name), &::CloudEngines::Stub::CloudEngineSuspend);
}

base::Result<::CloudEngineResumeResponse> CadenzaClient::CloudEngineResume(const base::Context& ctx,
                                                                           const std::string& name) {
  return unary<::CloudEngines::Stub, ::CloudEngineResumeRequest, ::CloudEngineResumeResponse>(
      *conn_, ctx, named<::CloudEngineResumeRequest>(name), &::CloudEngines::Stub::CloudEngineResume);
}

// Shares are a service of their own on the daemon, so these calls use the CloudEngineShares stub
// over the same connection.
base::Result<::CloudEngineShareCreateResponse> CadenzaClient::CloudEngineShareCreate(
    const base::Context& ctx, const ::CloudEngineShareCreateRequest& req) {
  return unary<::CloudEngineShares::Stub, ::CloudEngineShareCreateRequest, ::CloudEngineShareCreateResponse>(
      *conn_, ctx, req, &::CloudEngineShares::Stub::CloudEngineShareCreate);
}

base::Result<::CloudEngineShareDeleteResponse> CadenzaClient::CloudEngineShareDelete(
    const base::Context& ctx, const ::CloudEngineShareDeleteRequest& req) {
  return unary<::CloudEngineShares::Stub, ::CloudEngineShareDeleteRequest, ::CloudEngineShareDeleteResponse>(
      *conn_, ctx, req, &::CloudEngineShares::Stub::CloudEngineShareDelete);
}

base::Result<::CloudEngineShareGetResponse> CadenzaClient::CloudEngineShareGet(const base::Context& ctx,
                                                                               const ::CloudEngineShareGetRequest& req) {
  return unary<::CloudEngineShares::Stub, ::CloudEngineShareGetRequest, ::CloudEngineShareGetResponse>(
      *conn_, ctx, req, &::CloudEngineShares::Stub::CloudEngineShareGet);
}

// The field here is enginename and not name, so the request is filled by hand instead of through
// named.
base::Result<::CloudEngineShareListResponse> CadenzaClient::CloudEngineShareList(const base::Context& ctx,
                                                                                 const std::string& engineName) {
  ::CloudEngineShareListRequest req;
  req.set_enginename(engineName);
  return unary<::CloudEngineShares::Stub, ::CloudEngineShareListRequest, ::CloudEngineShareListResponse>(
      *conn_, ctx, req, &::CloudEngineShares::Stub::CloudEngineShareList);
}

base::Result<::OrganizationListResponse> CadenzaClient::OrganizationList(const base::Context& ctx) {
  return unary<::Organization::Stub, ::OrganizationListRequest, ::OrganizationListResponse>(
      *conn_, ctx, {}, &::Organization::Stub::OrganizationList);
}

std::string CadenzaDaemonAddress() {
  return base::Sprintf("npipe:////./pipe/cadenza-%s-%s", CurrentEnvironment(), "daemon.grpc");
}

// The user agent is worked out first, so a failure there returns before a connection object
// exists. CadenzaDaemonAddress is passed as a function and not as its result; a string taken here
// would fix the pipe to the environment in use at creation.
base::Result<std::shared_ptr<CadenzaClient>> NewCadenzaClient(StartedPid started) {
  auto ua = UserAgent();
  if (!ua.ok()) return ua.error();
  return std::make_shared<CadenzaClient>(
      std::make_shared<Connection>("Cadenza", CadenzaDaemonAddress, *ua, std::move(started)));
}

}  // namespace norvak::corehost::cloud
