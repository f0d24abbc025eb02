// The gRPC clients of the plug-in daemons. Each daemon is reached on its own pipe through one
// connection for the life of corehost; a connection that went down is dialled again on the next
// call, so a daemon that comes back serves again without a restart. Before any byte is sent the
// pipe's server is checked: anyone may create a socket at a fixed pipe name first.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace grpc {
class Channel;
class ClientContext;
class Status;
}  // namespace grpc

namespace cloud::cloud::v1 {
class AccountsReply;
class CloudStatusReply;
}  // namespace cloud::cloud::v1
namespace cloud::daemon::v1 {
class DaemonInfoReply;
}  // namespace cloud::daemon::v1

namespace norvak::corehost::cloud {

// A failed daemon call with its gRPC status, worded as the daemons' own framework words it:
// "rpc error: code = Unavailable desc = ...".
class RPCError : public base::ErrorImpl {
 public:
  RPCError(int code, std::string desc) : code_(code), desc_(std::move(desc)) {}
  std::string Message() const override;
  int Code() const { return code_; }

 private:
  int code_;
  std::string desc_;
};
base::Error StatusError(const grpc::Status& status);

// A daemon that is not running or not answering in time is "service is unavailable"; any other
// error passes unchanged.
base::Error GrpcError(base::Error err);
const base::Error& ErrServiceUnavailable();

// The pid of the daemon process corehost started for a pipe, 0 when it started none.
using StartedPid = std::function<pid_t()>;

// One daemon's connection: the pipe's address (asked at each dial), the connection's name (its
// authority) and the user agent of every call.
class Connection {
 public:
  Connection(std::string name, std::function<std::string()> address, std::string userAgent, StartedPid started);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // The open channel, or one dialled now; a failed dial is an Unavailable RPCError.
  base::Result<std::shared_ptr<grpc::Channel>> Channel(const base::Context& ctx);
  // Drops channel if it is still the open one, so that the next call dials again.
  void Forget(const std::shared_ptr<grpc::Channel>& channel);
  // A call's context bound to ctx: its deadline, and cancelled when ctx ends.
  std::shared_ptr<grpc::ClientContext> CallContext(const base::Context& ctx);

 private:
  const std::string name_;
  const std::function<std::string()> address_;
  const std::string userAgent_;
  StartedPid started_;
  std::mutex mu_;
  void dropLocked();
  std::shared_ptr<grpc::Channel> channel_;
  int probe_ = -1;  // a second descriptor of channel_'s connection, to see it end
};

// The user agent of both daemons' calls: "Norvak-Desktop/<version> (windows; amd64)".
base::Result<std::string> UserAgent();

// The cloud daemon's Cloud and Daemon services on one connection.
class CloudClient {
 public:
  explicit CloudClient(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  base::Result<::cloud::cloud::v1::AccountsReply> GetAccounts(const base::Context& ctx);
  base::Error CloudConnect(const base::Context& ctx, const std::string& accountName);
  base::Error CloudDisconnect(const base::Context& ctx);
  base::Result<::cloud::cloud::v1::CloudStatusReply> CloudStatus(const base::Context& ctx);
  base::Result<::cloud::daemon::v1::DaemonInfoReply> DaemonInfo(const base::Context& ctx);

 private:
  std::shared_ptr<Connection> conn_;
};

// "npipe:////./pipe/cloud-test-daemon.grpc"
std::string CloudDaemonAddress();
// The cloud daemon's client; nothing is dialled before the first call. Fails only when the
// application's version cannot be read.
base::Result<std::shared_ptr<CloudClient>> NewCloudClient(StartedPid started = {});

// Makes its client once, on first use, and hands every caller that client or that error.
template <typename T>
class ClientGetter {
 public:
  using Factory = std::function<base::Result<std::shared_ptr<T>>()>;
  explicit ClientGetter(Factory factory) : factory_(std::move(factory)) {}
  base::Result<std::shared_ptr<T>> Get() {
    std::call_once(once_, [this] { made_ = make(); });
    return made_;
  }

 private:
  base::Result<std::shared_ptr<T>> make();
  Factory factory_;
  std::once_flag once_;
  base::Result<std::shared_ptr<T>> made_ = base::Error::New("no client");
};

// "error creating client: %v" is logged once for a failed creation.
void LogCreationError(const base::Error& err);

template <typename T>
base::Result<std::shared_ptr<T>> ClientGetter<T>::make() {
  auto c = factory_();
  if (!c.ok()) LogCreationError(c.error());
  return c;
}

}  // namespace norvak::corehost::cloud
