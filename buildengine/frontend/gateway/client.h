// A frontend written on the client side, run against the engine's frontend gateway: the
// frontend function gets a Client through which it solves graphs and other frontends, reads
// files of solved results, starts containers on them and warns; its result or error goes back
// to the engine when it returns. Every feature is checked against the capabilities the engine
// announced when the client was made; engines without the Return call get the result as a
// final solve instead.
//
//   auto c = gateway::New(ctx, opts, sessionID, "norvak", bridge, workers);
//   auto err = (*c)->Run(ctx, [](const base::Context& ctx, Client& c) -> base::Result<ResultPtr> {
//     auto r = c.Solve(ctx, {.Definition = def});
//     ...
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "buildengine/client/graph/graph.h"
#include "buildengine/frontend/gateway/bridge.h"
#include "buildengine/frontend/gateway/result.h"
#include "buildengine/util/apicaps/apicaps.h"
#include "sync/pkg/stream/io.h"

namespace norvak::buildengine::frontend::gateway {

namespace graph = client::graph;
using Stat = filetree::types::Stat;

struct WorkerInfo {
  std::string ID;
  std::map<std::string, std::string> Labels;
  std::vector<::pb::Platform> Platforms;
};

struct BuildOpts {
  std::map<std::string, std::string> Opts;
  std::string SessionID;
  std::vector<WorkerInfo> Workers;
  std::string Product;
  const util::apicaps::CapSet* LLBCaps = nullptr;
  const util::apicaps::CapSet* Caps = nullptr;
};

struct FileRange {
  int64_t Offset = 0;
  int64_t Length = 0;
};
struct ReadRequest {
  std::string Filename;
  std::optional<FileRange> Range;
};
struct ReadDirRequest {
  std::string Path;
  std::string IncludePattern;
};
struct StatRequest {
  std::string Path;
};

// One solved result on the engine.
class Reference {
 public:
  virtual ~Reference() = default;
  virtual base::Error Evaluate(const base::Context& ctx) const = 0;
  virtual base::Result<std::vector<Stat>> ReadDir(const base::Context& ctx, const ReadDirRequest& req) const = 0;
  virtual base::Result<std::string> ReadFile(const base::Context& ctx, const ReadRequest& req) const = 0;
  virtual base::Result<Stat> StatFile(const base::Context& ctx, const StatRequest& req) const = 0;
  virtual base::Result<graph::State> ToState() const = 0;
};
using RefPtr = std::shared_ptr<const Reference>;
using ResultPtr = std::shared_ptr<gateway::Result<RefPtr>>;

struct CacheOptionsEntry {
  std::string Type;
  std::map<std::string, std::string> Attrs;
};

struct SolveRequest {
  bool Evaluate = false;
  std::shared_ptr<const ::pb::Definition> Definition;
  std::string Frontend;
  // Changed in place: the client's own cache options are added when missing.
  std::optional<std::map<std::string, std::string>> FrontendOpt;
  std::map<std::string, ::pb::Definition> FrontendInputs;
  std::vector<CacheOptionsEntry> CacheImports;
  std::vector<tavro::craftmill::v1::sourcepolicy::Policy> SourcePolicies;
};

struct WarnOpts {
  int64_t Level = 0;
  std::shared_ptr<const ::pb::SourceInfo> SourceInfo;
  std::vector<::pb::Range> Range;
  std::vector<std::string> Detail;
  std::string URL;
};

struct ResolveImageOpt {
  std::string ResolveMode;
};
struct ResolveImageConfigOptStore {
  std::string SessionID;
  std::string StoreID;
};
struct ResolveOCILayoutOpt {
  ResolveImageConfigOptStore Store;
};
struct Opt {
  std::string LogName;
  std::vector<tavro::craftmill::v1::sourcepolicy::Policy> SourcePolicies;
  std::optional<::pb::Platform> Platform;
  std::optional<ResolveImageOpt> ImageOpt;
  std::optional<ResolveOCILayoutOpt> OCILayoutOpt;
};
struct ResolveImageResponse {
  std::string Digest;
  std::string Config;
};
struct MetaResponse {
  ::pb::SourceOp Op;
  std::optional<ResolveImageResponse> Image;
};
struct ResolvedImageConfig {
  std::string Ref;
  std::string Digest;
  std::string Config;
};

// Containers and processes on solved results.
struct Mount {
  std::string Selector;
  std::string Dest;
  std::string ResultID;
  RefPtr Ref;
  bool Readonly = false;
  ::pb::MountType MountType = ::pb::BIND;
  std::shared_ptr<const ::pb::CacheOpt> CacheOpt;
  std::shared_ptr<const ::pb::SecretOpt> SecretOpt;
  std::shared_ptr<const ::pb::SSHOpt> SSHOpt;
};
struct NewContainerRequest {
  std::vector<Mount> Mounts;
  std::string Hostname;
  ::pb::NetMode NetMode = ::pb::UNSET;
  std::vector<::pb::HostIP> ExtraHosts;
  std::optional<::pb::Platform> Platform;
  std::optional<::pb::WorkerConstraints> Constraints;
};
struct StartRequest {
  std::vector<std::string> Args;
  std::vector<std::string> Env;
  std::vector<::pb::SecretEnv> SecretEnv;
  std::string User;
  std::string Cwd;
  bool Tty = false;
  std::shared_ptr<sync::stream::ReadCloser> Stdin;
  std::shared_ptr<sync::stream::WriteCloser> Stdout;
  std::shared_ptr<sync::stream::WriteCloser> Stderr;
  ::pb::SecurityMode SecurityMode = ::pb::SANDBOX;
  bool RemoveMountStubsRecursive = false;
};
struct WinSize {
  uint32_t Rows = 0;
  uint32_t Cols = 0;
};

class ContainerProcess {
 public:
  virtual ~ContainerProcess() = default;
  virtual base::Error Resize(const base::Context& ctx, WinSize size) = 0;
  virtual base::Error Signal(const base::Context& ctx, int sig) = 0;
  // Exactly once: the process's end, an exit error for a non-zero code.
  virtual base::Error Wait() = 0;
};

class Container {
 public:
  virtual ~Container() = default;
  virtual base::Error Release(const base::Context& ctx) = 0;
  virtual base::Result<std::unique_ptr<ContainerProcess>> Start(const base::Context& ctx, const StartRequest& req) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual gateway::BuildOpts BuildOpts() const = 0;
  virtual base::Result<std::map<std::string, graph::State>> Inputs(const base::Context& ctx) = 0;
  virtual base::Result<std::unique_ptr<Container>> NewContainer(const base::Context& ctx,
                                                                const NewContainerRequest& req) = 0;
  virtual base::Result<ResolvedImageConfig> ResolveImageConfig(const base::Context& ctx, const std::string& ref,
                                                               const Opt& opt) = 0;
  virtual base::Result<MetaResponse> ResolveSourceMetadata(const base::Context& ctx, ::pb::SourceOp* op,
                                                           const Opt& opt) = 0;
  virtual base::Result<ResultPtr> Solve(const base::Context& ctx, SolveRequest& req) = 0;
  virtual base::Error Warn(const base::Context& ctx, const std::string& dgst, const std::string& msg,
                           const WarnOpts& opts) = 0;
};

// The frontend: a null result is an empty one.
using BuildFunc = std::function<base::Result<ResultPtr>(const base::Context& ctx, Client& c)>;

class GrpcClient : public Client {
 public:
  // Once: runs f and hands its outcome to the engine.
  virtual base::Error Run(const base::Context& ctx, const BuildFunc& f) = 0;
};

// Asks the engine for its capabilities (15 seconds at the most); no client when it does not
// answer.
base::Result<std::unique_ptr<GrpcClient>> New(const base::Context& ctx, std::map<std::string, std::string> opts,
                                              std::string sessionID, std::string product,
                                              std::shared_ptr<BridgeClient> c, std::vector<WorkerInfo> workers);

// The frontend this process runs as, when the engine gave it one in its metadata file.
base::Result<std::optional<graph::State>> CurrentFrontend();
inline constexpr const char* kFrontendMetadataFile = "/run/config/craftmill/metadata/frontend.bin";

// The gateway capabilities assumed of an engine that announces none, and the graph ones.
const std::vector<std::string>& DefaultGatewayCaps();
const std::vector<std::string>& DefaultLLBCaps();

}  // namespace norvak::buildengine::frontend::gateway
