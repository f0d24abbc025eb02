/*
 * Keeps one gRPC channel to a daemon and runs the cloud client's calls over it. A CloudClient
 * method hands its Connection, the request and a stub method to unary; Connection::Channel returns
 * the kept channel or dials a new one, and Forget lets a failed one go. The channel and its probe
 * descriptor are guarded by one mutex and change together. RPCError carries a gRPC status through
 * base::Error, so that GrpcError can later pick out the codes that mean the daemon cannot be
 * reached.
 */
#include "common/cmd/corehost/internal/cloud/clients.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include "base/format.h"
#include "base/rpc_code.h"
#include "cloud/api/cloud/v1/cloud.grpc.pb.h"
#include "cloud/api/daemon/v1/daemon.grpc.pb.h"
#include "cloud/pkg/daemon/socket/socket.h"
#include "common/cmd/corehost/internal/cloud/rpc.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/version/version.h"

namespace norvak::corehost::cloud {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("cloud");
  return l;
}

}  // namespace

std::string RPCError::Message() const {
  return base::Sprintf("rpc error: code = %s desc = %s", base::RPCCodeName(code_), desc_);
}

base::Error StatusError(const grpc::Status& status) {
  return base::Error(std::make_shared<RPCError>(static_cast<int>(status.error_code()), status.error_message()));
}

const base::Error& ErrServiceUnavailable() {
  static const base::Error err = base::Error::New("service is unavailable");
  return err;
}

// Looks at the status code, not the text: an RPCError with UNAVAILABLE, such as a failed dial from
// Channel, becomes the shared error, while one with NOT_FOUND keeps its own code and message.
base::Error GrpcError(base::Error err) {
  if (auto* rpc = dynamic_cast<const RPCError*>(err.get())) {
    if (rpc->Code() == grpc::StatusCode::DEADLINE_EXCEEDED || rpc->Code() == grpc::StatusCode::UNAVAILABLE) {
      return ErrServiceUnavailable();
    }
  }
  return err;
}

Connection::Connection(std::string name, std::function<std::string()> address, std::string userAgent,
                       StartedPid started)
    : name_(std::move(name)), address_(std::move(address)), userAgent_(std::move(userAgent)), started_(std::move(started)) {}

// The mutex is held through the dial, so calls that arrive together wait and then share the one
// new channel instead of dialling one each.
base::Result<std::shared_ptr<grpc::Channel>> Connection::Channel(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // A channel made on a descriptor has no connectivity state to ask (gRPC answers "shutdown"
  // and logs an error), so the connection itself is looked at: kept while the daemon holds
  // its end open, dialled again once it has gone.
  if (channel_) {
    struct pollfd p = {probe_, POLLRDHUP, 0};
    // A zero timeout makes this a look, not a wait. POLLIN is not asked for, so unread reply bytes
    // do not count as an end; a hang-up or socket error is reported unasked and leads to a new
    // dial.
    if (::poll(&p, 1, 0) == 0) return channel_;
    dropLocked();
  }
  const pid_t pid = started_ ? started_() : 0;
  auto conn = norvak::cloud::daemon::socket::DialNorvak(ctx, address_(), {pid});
  if (!conn.ok()) {
    return base::Error(std::make_shared<RPCError>(grpc::StatusCode::UNAVAILABLE,
                                                  base::Sprintf("connection error: %v", conn.error())));
  }
  // gRPC's own polling expects a descriptor that never blocks.
  const int fd = (*conn)->Release();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  grpc::ChannelArguments args;
  args.SetUserAgentPrefix(userAgent_);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, name_);
  // Duplicated before gRPC gets fd, because gRPC may close its own copy at a time unknown here,
  // and the number could then belong to something else. Close-on-exec keeps programs started later
  // from inheriting the socket and holding the connection open.
  probe_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  channel_ = grpc::CreateCustomInsecureChannelFromFd(name_, fd, args);
  return channel_;
}

// The caller holds mu_. The probe is a second reference to the same socket, so it has to go along
// with the channel; setting it to -1 keeps a repeated drop from closing a reused number.
void Connection::dropLocked() {
  channel_.reset();
  if (probe_ >= 0) ::close(std::exchange(probe_, -1));
}

Connection::~Connection() {
  std::lock_guard lock(mu_);
  dropLocked();
}

// The comparison protects a newer channel: if two calls fail on channel A and a third has already
// dialled B after the first Forget(A), the second Forget(A) leaves B in place.
void Connection::Forget(const std::shared_ptr<grpc::Channel>& channel) {
  std::lock_guard lock(mu_);
  if (channel_ == channel) dropLocked();
}

// Made anew for each call, as a gRPC ClientContext cannot be used for a second one. Without a
// deadline in ctx none is set.
std::shared_ptr<grpc::ClientContext> Connection::CallContext(const base::Context& ctx) {
  auto cc = std::make_shared<grpc::ClientContext>();
  if (auto deadline = ctx.Deadline()) {
    cc->set_deadline(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*deadline));
  }
  return cc;
}

base::Result<std::string> UserAgent() {
  auto v = version::Load();
  if (!v.ok()) return v.error().Wrap("loading the application version");
  return base::Sprintf("Norvak-Desktop/%s (%s; %s)", (*v)->AppVersion, "windows", "amd64");
}

// The leading :: in the message types is needed: inside norvak::corehost::cloud a plain cloud
// would name this namespace, not the generated one.
base::Result<::cloud::cloud::v1::AccountsReply> CloudClient::GetAccounts(const base::Context& ctx) {
  using S = ::cloud::cloud::v1::Cloud::Stub;
  return unary<S, ::cloud::cloud::v1::AccountsRequest, ::cloud::cloud::v1::AccountsReply>(
      *conn_, ctx, {}, &S::GetAccounts);
}

base::Error CloudClient::CloudConnect(const base::Context& ctx, const std::string& accountName) {
  using S = ::cloud::cloud::v1::Cloud::Stub;
  ::cloud::cloud::v1::CloudConnectRequest req;
  req.set_accountname(accountName);
  auto r = unary<S, ::cloud::cloud::v1::CloudConnectRequest, ::cloud::cloud::v1::CloudConnectReply>(
      *conn_, ctx, req, &S::CloudConnect);
  // The reply's content is dropped; an empty error stands for success.
  return r.ok() ? base::Error() : r.error();
}

base::Error CloudClient::CloudDisconnect(const base::Context& ctx) {
  using S = ::cloud::cloud::v1::Cloud::Stub;
  auto r = unary<S, ::cloud::cloud::v1::CloudDisconnectRequest, ::cloud::cloud::v1::CloudDisconnectReply>(
      *conn_, ctx, {}, &S::CloudDisconnect);
  return r.ok() ? base::Error() : r.error();
}

base::Result<::cloud::cloud::v1::CloudStatusReply> CloudClient::CloudStatus(const base::Context& ctx) {
  using S = ::cloud::cloud::v1::Cloud::Stub;
  return unary<S, ::cloud::cloud::v1::CloudStatusRequest, ::cloud::cloud::v1::CloudStatusReply>(
      *conn_, ctx, {}, &S::CloudStatus);
}

base::Result<::cloud::daemon::v1::DaemonInfoReply> CloudClient::DaemonInfo(const base::Context& ctx) {
  using S = ::cloud::daemon::v1::Daemon::Stub;
  return unary<S, ::cloud::daemon::v1::DaemonInfoRequest, ::cloud::daemon::v1::DaemonInfoReply>(
      *conn_, ctx, {}, &S::DaemonInfo);
}

std::string CloudDaemonAddress() { return base::Sprintf("npipe:////./pipe/cloud-%s-%s", "test", "daemon.grpc"); }

// The address goes in as a function, not a string, because Connection asks for it at each dial.
base::Result<std::shared_ptr<CloudClient>> NewCloudClient(StartedPid started) {
  auto ua = UserAgent();
  if (!ua.ok()) return ua.error();
  return std::make_shared<CloudClient>(
      std::make_shared<Connection>("NorvakCloud", CloudDaemonAddress, *ua, std::move(started)));
}

void LogCreationError(const base::Error& err) { log().Errorf("error creating client: %v", err); }

}  // namespace norvak::corehost::cloud
