// The handle through which the system talks to one build engine node: one gRPC connection,
// the control calls made over it, and the options that pick its transport.
//
//   auto c = client::New(ctx, "tcp://node:1234", {client::WithServerConfig("node", "/ca.pem")});
//   if (auto err = (*c)->Wait(ctx)) ...
//   auto info = (*c)->Info(ctx);
//
// A Client has no mutable state after New: any number of tasks may call it at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "buildengine/api/services/control/client.h"
#include "buildengine/session/contentstore/content.grpc.pb.h"
#include "buildengine/session/session.h"
#include "buildengine/util/tracing/tracing.h"
#include "common/pkg/telemetry/otel.h"
#include "engineclient/api/types/ocispec/ocispec.h"
#include "platform/netconn/conn.h"

namespace grpc {
class Channel;
class ChannelArguments;
}  // namespace grpc

namespace norvak::buildengine::client {

// Opens the byte stream under the connection, for an address that gRPC cannot dial itself.
using ContextDialer =
    std::function<base::Result<std::unique_ptr<netconn::Conn>>(const base::Context& ctx, const std::string& address)>;
// Opens the byte stream of a client session (protocol name, headers by name).
using SessionDialer = std::function<base::Result<std::unique_ptr<netconn::Conn>>(
    const base::Context& ctx, const std::string& proto, const std::map<std::string, std::vector<std::string>>& meta)>;
// One setting of the connection, applied after those New makes itself.
using GRPCDialOption = std::function<void(grpc::ChannelArguments&)>;

// An option of New: one of the kinds below, applied in the order given.
class ClientOpt {
 public:
  virtual ~ClientOpt() = default;
  virtual void isClientOpt() const = 0;
};
using ClientOptPtr = std::shared_ptr<const ClientOpt>;

struct withCredentials : ClientOpt {
  std::string serverName;
  std::string caCert;  // path of a PEM file
  bool caCertSystem = false;
  std::string cert;  // path
  std::string key;   // path
  void isClientOpt() const override {}
};
struct withDialer : ClientOpt {
  ContextDialer dialer;
  void isClientOpt() const override {}
};
struct withSessionDialer : ClientOpt {
  SessionDialer dialer;
  void isClientOpt() const override {}
};
struct withGRPCDialOption : ClientOpt {
  GRPCDialOption opt;
  void isClientOpt() const override {}
};
// Runs before every call made over the connection, through any stub: it may add to the call's
// request metadata (keys in lower case); an error ends the call before anything is sent, and the
// call fails with that error's text.
using CallHook = std::function<base::Error(const base::Context& ctx, std::multimap<std::string, std::string>& md)>;
struct withCallHook : ClientOpt {
  CallHook hook;
  void isClientOpt() const override {}
};

// Traces the connection's calls into this provider rather than the one of the span New's
// context carries.
struct withTracer : ClientOpt {
  telemetry::TracerProvider provider;
  void isClientOpt() const override {}
};
// Receives an exporter of spans to the node, over the connection.
using TracerDelegate = util::tracing::TracerDelegate;
struct withTracerDelegate : ClientOpt {
  TracerDelegate* delegate = nullptr;  // outlives the client (the process's own, as a rule)
  void isClientOpt() const override {}
};

// The server's name and CA file.
ClientOptPtr WithServerConfig(std::string serverName, std::string caCert);
// The same, trusting the system's roots besides the CA file.
ClientOptPtr WithServerConfigSystem(std::string serverName, std::string caCert);
// A client certificate and its key.
ClientOptPtr WithCredentials(std::string cert, std::string key);
ClientOptPtr WithContextDialer(ContextDialer dialer);
ClientOptPtr WithSessionDialer(SessionDialer dialer);
ClientOptPtr WithGRPCDialOption(GRPCDialOption opt);
// Hooks run in the order given.
ClientOptPtr WithCallHook(CallHook hook);
ClientOptPtr WithTracerProvider(telemetry::TracerProvider provider);
ClientOptPtr WithTracerDelegate(TracerDelegate* delegate);

// The engine's version.
struct CraftmillVersion {
  std::string Package;
  std::string Version;
  std::string Revision;
};
struct Info {
  client::CraftmillVersion CraftmillVersion;
};

// An OCI platform: architecture, OS, OS version and features, variant.
using Platform = engineclient::api::types::ocispec::Platform;

// A request of Prune, and a garbage-collection policy of a worker.
struct PruneInfo {
  bool All = false;
  std::vector<std::string> Filter;
  base::Duration KeepDuration{0};
  int64_t ReservedSpace = 0;
  int64_t MaxUsedSpace = 0;
  int64_t MinFreeSpace = 0;
};

struct CDIDevice {
  std::string Name;
  bool AutoAllow = false;
  std::map<std::string, std::string> Annotations;
  bool OnDemand = false;
};

struct WorkerInfo {
  std::string ID;
  std::map<std::string, std::string> Labels;
  std::vector<Platform> Platforms;
  std::vector<PruneInfo> GCPolicy;
  client::CraftmillVersion CraftmillVersion;
  std::vector<CDIDevice> CDIDevices;
};

using UsageRecordType = std::string;

// One record of the node's build cache.
struct UsageInfo {
  std::string ID;
  bool Mutable = false;
  bool InUse = false;
  int64_t Size = 0;
  base::Time CreatedAt;
  std::optional<base::Time> LastUsedAt;
  int64_t UsageCount = 0;
  std::vector<std::string> Parents;
  std::string Description;
  UsageRecordType RecordType;
  bool Shared = false;
};

struct DiskUsageInfo {
  std::vector<std::string> Filter;
};
struct ListWorkersInfo {
  std::vector<std::string> Filter;
};

class DiskUsageOption {
 public:
  virtual ~DiskUsageOption() = default;
  virtual void SetDiskUsageOption(DiskUsageInfo& info) const = 0;
};
class ListWorkersOption {
 public:
  virtual ~ListWorkersOption() = default;
  virtual void SetListWorkersOption(ListWorkersInfo& info) const = 0;
};
class PruneOption {
 public:
  virtual ~PruneOption() = default;
  virtual void SetPruneOption(PruneInfo& info) const = 0;
};
using DiskUsageOptions = std::vector<std::shared_ptr<const DiskUsageOption>>;
using ListWorkersOptions = std::vector<std::shared_ptr<const ListWorkersOption>>;
using PruneOptions = std::vector<std::shared_ptr<const PruneOption>>;

// A filter serves all three calls.
class Filter : public DiskUsageOption, public ListWorkersOption, public PruneOption {
 public:
  explicit Filter(std::vector<std::string> f) : f_(std::move(f)) {}
  void SetDiskUsageOption(DiskUsageInfo& info) const override { info.Filter = f_; }
  void SetListWorkersOption(ListWorkersInfo& info) const override { info.Filter = f_; }
  void SetPruneOption(PruneInfo& info) const override { info.Filter = f_; }

 private:
  std::vector<std::string> f_;
};
std::shared_ptr<const Filter> WithFilter(std::vector<std::string> f);
// Prune everything, not only what the engine's policy would.
std::shared_ptr<const PruneOption> PruneAll();
// Keep records used within keep, and the given amounts of space.
std::shared_ptr<const PruneOption> WithKeepOpt(base::Duration keep, int64_t reserved, int64_t maxUsed,
                                               int64_t minFree);

class dialBridge;
struct SolveOpt;
struct SolveResponse;
struct SolveStatus;
namespace graph {
struct Definition;
}

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Returns once the node answers the control API: Info succeeds, or fails with Unimplemented
  // (an engine too old for it); Unavailable is tried again each second until ctx ends.
  base::Error Wait(const base::Context& ctx);
  // Closes the connection; calls made after it fail.
  base::Error Close();

  // A new control API client over the connection.
  std::unique_ptr<api::services::control::ControlClient> ControlClient() const;
  // A new client of the node's content service over the connection.
  std::unique_ptr<containerd::services::content::v1::Content::Stub> ContentClient() const;
  // A session dialer whose every dial opens the control API's Session stream over the
  // connection, the session's headers (lower-cased) as its metadata.
  session::Dialer Dialer() const;
  // The session dialer the caller gave, if any.
  const SessionDialer& sessionDialer() const { return sessionDialer_; }
  // The connection, shared by every stub made over it.
  const std::shared_ptr<grpc::Channel>& conn() const { return conn_; }

  base::Result<client::Info> Info(const base::Context& ctx) const;
  base::Result<std::vector<WorkerInfo>> ListWorkers(const base::Context& ctx, const ListWorkersOptions& opts = {}) const;
  // Largest first; of equal size, the greater ID first.
  base::Result<std::vector<UsageInfo>> DiskUsage(const base::Context& ctx, const DiskUsageOptions& opts = {}) const;
  // Each freed record goes on ch when one is given (waiting while it is full; it is never
  // closed here).
  base::Error Prune(const base::Context& ctx, base::Channel<UsageInfo>* ch, const PruneOptions& opts = {}) const;
  // Runs one build: see solve.h.
  base::Result<SolveResponse> Solve(const base::Context& ctx, const std::shared_ptr<const graph::Definition>& def,
                                    const SolveOpt& opt, base::Channel<SolveStatus>* statusChan) const;

 private:
  friend base::Result<std::unique_ptr<Client>> New(const base::Context& ctx, const std::string& address,
                                                   const std::vector<ClientOptPtr>& opts);
  Client() = default;

  std::shared_ptr<grpc::Channel> conn_;
  // The control calls' own stub: stubs hold nothing but the connection, and making one names
  // every method of the service anew.
  std::shared_ptr<api::services::control::ControlClient> control_;
  SessionDialer sessionDialer_;
  // Serves the connection through a dialer of the caller's or a connection helper's.
  std::unique_ptr<dialBridge> bridge_;
};

// The engine's local pipe, used for an empty address.
inline constexpr const char* kDefaultAddress = "npipe:////./pipe/craftmilld";
// The largest message each way.
inline constexpr int kMaxMessageSize = 16 << 20;

// Builds the connection; nothing is sent until the first call.
base::Result<std::unique_ptr<Client>> New(const base::Context& ctx, const std::string& address,
                                          const std::vector<ClientOptPtr>& opts = {});

}  // namespace norvak::buildengine::client
