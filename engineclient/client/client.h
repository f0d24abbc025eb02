// The engine API client: construction and transport, version negotiation and ping, and the
// request pipeline that every endpoint call goes through.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/partial.h"
#include "base/result.h"
#include "base/time.h"
#include "base/url.h"
#include "common/pkg/httpclient/httpclient.h"
#include "engineclient/api/types/types.h"
// containers, system, build cache, checkpoints
#include "engineclient/api/types/checkpoint/checkpoint.h"
#include "engineclient/api/types/container/container.h"
#include "engineclient/api/types/container/operation.h"
// images, networks, volumes
#include "engineclient/api/types/image/image.h"
#include "engineclient/api/types/image/options.h"
#include "engineclient/api/types/imagebuild.h"
#include "engineclient/api/types/network/network.h"
#include "engineclient/api/types/registry/options.h"
#include "engineclient/api/types/registry/registry.h"
// plugins, swarm, services, secrets, configs
#include "engineclient/api/types/plugin/plugin.h"
#include "engineclient/api/types/swarm/node.h"
#include "engineclient/api/types/swarm/options.h"
#include "engineclient/api/types/swarm/secret.h"
#include "engineclient/api/types/swarm/service.h"
#include "engineclient/api/types/swarm/swarm.h"
#include "engineclient/api/types/swarm/task.h"
#include "engineclient/api/types/swarm/common.h"

// Declared only: their records hold Go's `any`, whose JSON library header would otherwise reach
// every user of the client. Callers of these endpoints include the records' headers.
namespace norvak::engineclient::api::types {
struct DiskUsage;
struct DiskUsageOptions;
struct BuildCachePruneOptions;
struct BuildCachePruneReport;
namespace system {
struct Info;
}  // namespace system
namespace volume {
struct Volume;
struct CreateOptions;
struct ListOptions;
struct ListResponse;
struct PruneReport;
struct UpdateOptions;
}  // namespace volume
}  // namespace norvak::engineclient::api::types

namespace norvak::engineclient::client {

namespace types = api::types;

// The engine every client talks to unless told otherwise.
inline constexpr std::string_view DefaultNorvakHost = "npipe:////./pipe/norvak_engine";
// The newest API version this client speaks.
inline constexpr std::string_view DefaultVersion = "1.48";
// The version assumed for engines whose ping carries no version.
inline constexpr std::string_view fallbackAPIVersion = "1.24";
// The environment variable that pins the API version (WithVersionFromEnv).
inline constexpr std::string_view EnvOverrideAPIVersion = "NORVAK_API_VERSION";
// Sent as Host over pipes and Unix sockets, where there is no host name.
inline constexpr std::string_view DummyHost = "api.norvak.localhost";

using Query = base::Values;
using Headers = httpclient::Header;

// A value sent as a JSON body, or none. It refers to the caller's value for the length of the
// call; a null pointer is none (no JSON "null" is ever sent).
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit on purpose
  template <typename T>
    requires(!std::same_as<std::decay_t<T>, Value> && !std::same_as<std::decay_t<T>, std::nullptr_t>)
  Value(const T& value) {  // NOLINT: implicit on purpose
    if constexpr (std::is_pointer_v<T>) {
      if (value != nullptr) marshal_ = [value] { return base::json::Marshal(*value); };
    } else if constexpr (requires { value.get(); *value; }) {  // smart pointers
      if (value) marshal_ = [&value] { return base::json::Marshal(*value); };
    } else {
      marshal_ = [&value] { return base::json::Marshal(value); };
    }
  }
  bool empty() const { return !marshal_; }
  base::Result<std::string> Marshal() const { return marshal_(); }

 private:
  std::function<base::Result<std::string>()> marshal_;
};

// What a request operation returns: the answer when one came, and the error when any. A
// status error comes with its answer (body read, not closed).
struct RequestResult {
  httpclient::ResponsePtr resp;
  base::Error err;
};

class Client;

// An inspected record and the body it was decoded from. When decoding fails the body still
// comes back, beside the error, with what was decoded before the failure.
template <typename T>
struct RecordWithRaw {
  T record{};
  std::string raw;
};

// A container path's content as a tar stream, which the caller closes, and the path's
// statistics.
struct ContainerArchive {
  httpclient::Body content;
  types::container::PathStat stat;
};
class HijackedResponse;  // hijack.h
// A construction option; applied in order, the first error ends construction.
using Opt = std::function<base::Error(Client&)>;
// Opens a raw connection to the engine.
using DialFunc = std::function<base::Result<std::unique_ptr<netconn::Conn>>(const base::Context& ctx)>;

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // ---- construction and transport ----

  // Releases idle connections; the client stays usable.
  base::Error Close();
  const std::string& DaemonHost() const { return host_; }
  // A copy of the HTTP client record; it shares the transport.
  httpclient::Client HTTPClient() const { return *client_; }
  // Opens raw connections to the engine (also for upgraded streams).
  DialFunc Dialer() const;

  // ---- negotiation and ping ----

  // The ping may be filled while the error is set (an answer with status 500).
  base::Partial<types::Ping> Ping(const base::Context& ctx);
  // Pings and adopts the engine's version (lower only); ping failures are ignored.
  void NegotiateAPIVersion(const base::Context& ctx);
  void NegotiateAPIVersionPing(const types::Ping& ping);
  std::string ClientVersion() const;
  // An error when the API version is lower than `version` (after automatic negotiation).
  base::Error NewVersionError(const base::Context& ctx, std::string_view version, std::string_view feature);

  // ---- containers ----
  // A failed call has no record.

  base::Result<HijackedResponse> ContainerAttach(const base::Context& ctx, std::string_view container,
                                                 const types::container::AttachOptions& options);
  base::Result<types::container::IDResponse> ContainerCommit(
      const base::Context& ctx, std::string_view container, const types::container::CommitOptions& options);
  // Each record may be null. The version rules change the given records in place.
  base::Result<types::container::CreateResponse> ContainerCreate(
      const base::Context& ctx, types::container::Config* config, types::container::HostConfig* hostConfig,
      types::network::NetworkingConfig* networkingConfig, const types::Platform* platform,
      std::string_view containerName);
  base::Result<std::vector<types::container::FilesystemChange>> ContainerDiff(
      const base::Context& ctx, std::string_view container);
  base::Result<types::container::IDResponse> ContainerExecCreate(
      const base::Context& ctx, std::string_view container, const types::container::ExecOptions& options);
  base::Error ContainerExecStart(const base::Context& ctx, std::string_view execID,
                                 const types::container::ExecStartOptions& config);
  base::Result<HijackedResponse> ContainerExecAttach(const base::Context& ctx, std::string_view execID,
                                                     const types::container::ExecStartOptions& config);
  base::Result<types::container::ExecInspect> ContainerExecInspect(const base::Context& ctx,
                                                                           std::string_view execID);
  base::Error ContainerExecResize(const base::Context& ctx, std::string_view execID,
                                  const types::container::ResizeOptions& options);
  // The container's file system as a tar stream; the caller closes it.
  base::Result<httpclient::Body> ContainerExport(const base::Context& ctx, std::string_view container);
  base::Result<types::container::InspectResponse> ContainerInspect(const base::Context& ctx,
                                                                           std::string_view container);
  // The record and the raw body (kept also when decoding fails).
  base::Partial<RecordWithRaw<types::container::InspectResponse>> ContainerInspectWithRaw(
      const base::Context& ctx, std::string_view container, bool getSize);
  base::Error ContainerKill(const base::Context& ctx, std::string_view container, std::string_view signal);
  base::Result<std::vector<types::container::Summary>> ContainerList(
      const base::Context& ctx, const types::container::ListOptions& options);
  // The log stream (framed unless the container has a terminal); the caller closes it.
  base::Result<httpclient::Body> ContainerLogs(const base::Context& ctx, std::string_view container,
                                               const types::container::LogsOptions& options);
  base::Error ContainerPause(const base::Context& ctx, std::string_view container);
  base::Result<types::container::PruneReport> ContainersPrune(const base::Context& ctx,
                                                                      const types::filters::Args& pruneFilters);
  base::Error ContainerRemove(const base::Context& ctx, std::string_view container,
                              const types::container::RemoveOptions& options);
  base::Error ContainerRename(const base::Context& ctx, std::string_view container, std::string_view newContainerName);
  base::Error ContainerResize(const base::Context& ctx, std::string_view container,
                              const types::container::ResizeOptions& options);
  base::Error ContainerRestart(const base::Context& ctx, std::string_view container,
                               const types::container::StopOptions& options);
  base::Error ContainerStart(const base::Context& ctx, std::string_view container,
                             const types::container::StartOptions& options);
  base::Result<types::container::StatsResponseReader> ContainerStats(const base::Context& ctx,
                                                                     std::string_view container, bool stream);
  base::Result<types::container::StatsResponseReader> ContainerStatsOneShot(const base::Context& ctx,
                                                                            std::string_view container);
  base::Error ContainerStop(const base::Context& ctx, std::string_view container,
                            const types::container::StopOptions& options);
  base::Result<types::container::TopResponse> ContainerTop(const base::Context& ctx,
                                                                   std::string_view container,
                                                                   const std::vector<std::string>& arguments);
  base::Error ContainerUnpause(const base::Context& ctx, std::string_view container);
  base::Result<types::container::UpdateResponse> ContainerUpdate(
      const base::Context& ctx, std::string_view container, const types::container::UpdateConfig& updateConfig);
  // Exactly one value arrives, on one of the two queues; receive from both until it does, and
  // keep the client until then (below API 1.30 the request itself is sent by the wait's task).
  struct WaitQueues {
    std::shared_ptr<base::Channel<types::container::WaitResponse>> results;
    std::shared_ptr<base::Channel<base::Error>> errors;
  };
  WaitQueues ContainerWait(const base::Context& ctx, std::string_view container,
                           const types::container::WaitCondition& condition);
  // The record decoded from the path-stat header.
  base::Result<types::container::PathStat> ContainerStatPath(const base::Context& ctx,
                                                                     std::string_view container,
                                                                     std::string_view path);
  // content is sent unchanged (a tar archive).
  base::Error CopyToContainer(const base::Context& ctx, std::string_view container, std::string_view dstPath,
                              httpclient::Body content, const types::container::CopyToContainerOptions& options);
  // The tar stream (the caller closes it) and the source's path statistics.
  base::Result<ContainerArchive> CopyFromContainer(
      const base::Context& ctx, std::string_view container, std::string_view srcPath);

  // ---- checkpoints ----
  base::Error CheckpointCreate(const base::Context& ctx, std::string_view container,
                               const types::checkpoint::CreateOptions& options);
  base::Error CheckpointDelete(const base::Context& ctx, std::string_view container,
                               const types::checkpoint::DeleteOptions& options);
  base::Result<std::vector<types::checkpoint::Summary>> CheckpointList(
      const base::Context& ctx, std::string_view container, const types::checkpoint::ListOptions& options);
  // ---- system and build cache ----
  // A decoding failure reads "Error reading remote info: ...".
  base::Result<api::types::system::Info> Info(const base::Context& ctx);
  base::Result<types::Version> ServerVersion(const base::Context& ctx);
  base::Result<types::DiskUsage> DiskUsage(const base::Context& ctx, const types::DiskUsageOptions& options);
  base::Result<types::BuildCachePruneReport> BuildCachePrune(const base::Context& ctx,
                                                             const types::BuildCachePruneOptions& opts);
  base::Error BuildCancel(const base::Context& ctx, std::string_view id);

  // ---- end of containers ----

  // ---- images, networks, volumes ----
  // Streams are handed to the caller, who closes them. A failed call has no record.

  base::Result<types::ImageBuildResponse> ImageBuild(const base::Context& ctx, httpclient::Body buildContext,
                                                     const types::ImageBuildOptions& options);
  base::Result<httpclient::Body> ImageCreate(const base::Context& ctx, std::string_view parentReference,
                                             const types::image::CreateOptions& options);
  base::Result<std::vector<types::image::HistoryResponseItem>> ImageHistory(const base::Context& ctx,
                                                                                    std::string_view image);
  base::Result<httpclient::Body> ImageImport(const base::Context& ctx, const types::image::ImportSource& source,
                                             std::string_view ref, const types::image::ImportOptions& options);
  // What inspect options act on: a caller-owned buffer that receives the raw body, or none.
  struct ImageInspectOpts {
    std::string* raw = nullptr;
  };
  using ImageInspectOption = std::function<base::Error(ImageInspectOpts&)>;
  // Appends the raw body to *raw.
  static ImageInspectOption ImageInspectWithRawResponse(std::string* raw);
  base::Result<types::image::InspectResponse> ImageInspect(
      const base::Context& ctx, std::string_view image, const std::vector<ImageInspectOption>& options = {});
  base::Partial<RecordWithRaw<types::image::InspectResponse>> ImageInspectWithRaw(const base::Context& ctx,
                                                                                        std::string_view image);
  base::Result<std::vector<types::image::Summary>> ImageList(const base::Context& ctx,
                                                                      const types::image::ListOptions& options);
  // quiet: the engine's answer carries no progress.
  base::Result<types::image::LoadResponse> ImageLoad(const base::Context& ctx, httpclient::Body input,
                                                     bool quiet = false);
  base::Result<types::image::PruneReport> ImagesPrune(const base::Context& ctx,
                                                              const types::filters::Args& pruneFilters);
  base::Result<httpclient::Body> ImagePull(const base::Context& ctx, std::string_view ref,
                                           const types::image::PullOptions& options);
  base::Result<httpclient::Body> ImagePush(const base::Context& ctx, std::string_view ref,
                                           const types::image::PushOptions& options);
  base::Result<std::vector<types::image::DeleteResponse>> ImageRemove(
      const base::Context& ctx, std::string_view image, const types::image::RemoveOptions& options);
  // A tar archive of the images.
  base::Result<httpclient::Body> ImageSave(const base::Context& ctx, const std::vector<std::string>& imageIDs);
  base::Result<std::vector<types::registry::SearchResult>> ImageSearch(
      const base::Context& ctx, std::string_view term, const types::registry::SearchOptions& options);
  base::Error ImageTag(const base::Context& ctx, std::string_view source, std::string_view target);
  base::Result<types::registry::DistributionInspect> DistributionInspect(
      const base::Context& ctx, std::string_view image, std::string_view encodedRegistryAuth);
  // Checks the credentials with the registry through the engine.
  base::Result<types::registry::AuthenticateOKBody> RegistryLogin(const base::Context& ctx,
                                                                           const types::registry::AuthConfig& auth);

  base::Result<types::network::CreateResponse> NetworkCreate(const base::Context& ctx, std::string_view name,
                                                                     const types::network::CreateOptions& options);
  base::Result<types::network::Inspect> NetworkInspect(const base::Context& ctx, std::string_view networkID,
                                                               const types::network::InspectOptions& options);
  // The record and the raw body (kept also when decoding fails).
  base::Partial<RecordWithRaw<types::network::Inspect>> NetworkInspectWithRaw(
      const base::Context& ctx, std::string_view networkID, const types::network::InspectOptions& options);
  base::Result<std::vector<types::network::Inspect>> NetworkList(const base::Context& ctx,
                                                                         const types::network::ListOptions& options);
  // config may be null.
  base::Error NetworkConnect(const base::Context& ctx, std::string_view networkID, std::string_view containerID,
                             const types::network::EndpointSettings* config);
  base::Error NetworkDisconnect(const base::Context& ctx, std::string_view networkID, std::string_view containerID,
                                bool force);
  base::Error NetworkRemove(const base::Context& ctx, std::string_view networkID);
  base::Result<types::network::PruneReport> NetworksPrune(const base::Context& ctx,
                                                                  const types::filters::Args& pruneFilters);

  // The name of the create options is sent as given.
  base::Result<types::volume::Volume> VolumeCreate(const base::Context& ctx,
                                                           const types::volume::CreateOptions& options);
  base::Result<types::volume::Volume> VolumeInspect(const base::Context& ctx, std::string_view volumeID);
  // The record and the raw body (kept also when decoding fails).
  base::Partial<RecordWithRaw<types::volume::Volume>> VolumeInspectWithRaw(const base::Context& ctx,
                                                                                  std::string_view volumeID);
  base::Result<types::volume::ListResponse> VolumeList(const base::Context& ctx,
                                                               const types::volume::ListOptions& options);
  base::Error VolumeRemove(const base::Context& ctx, std::string_view volumeID, bool force);
  base::Result<types::volume::PruneReport> VolumesPrune(const base::Context& ctx,
                                                                const types::filters::Args& pruneFilters);
  // version: the volume's version that the caller read.
  base::Error VolumeUpdate(const base::Context& ctx, std::string_view volumeID, const types::swarm::Version& version,
                           const types::volume::UpdateOptions& options);
  // ---- end of images, networks, volumes ----

  // ---- plugins, swarm, services, secrets, configs ----
  // Streams are handed to the caller, who closes them. Records come back with the decoding
  // error, if any, holding what was decoded before it; WithRaw calls also return the raw body.

  base::Result<types::plugin::PluginsListResponse> PluginList(const base::Context& ctx,
                                                                       const types::filters::Args& filter);
  base::Partial<RecordWithRaw<std::optional<types::plugin::Plugin>>> PluginInspectWithRaw(
      const base::Context& ctx, std::string_view name);
  base::Error PluginEnable(const base::Context& ctx, std::string_view name,
                           const types::plugin::PluginEnableOptions& options);
  base::Error PluginDisable(const base::Context& ctx, std::string_view name,
                            const types::plugin::PluginDisableOptions& options);
  base::Error PluginRemove(const base::Context& ctx, std::string_view name,
                           const types::plugin::PluginRemoveOptions& options);
  // args may be absent (sent as null).
  base::Error PluginSet(const base::Context& ctx, std::string_view name,
                        const std::optional<std::vector<std::string>>& args);
  // createContext is the plug-in archive (tar), sent unchanged.
  base::Error PluginCreate(const base::Context& ctx, httpclient::Body createContext,
                           const types::plugin::PluginCreateOptions& options);
  base::Result<httpclient::Body> PluginPush(const base::Context& ctx, std::string_view name,
                                            std::string_view registryAuth);
  // The pull's progress; setting the arguments and enabling run after it in a task of their own,
  // and their failure is the stream's read error.
  base::Result<httpclient::Body> PluginInstall(const base::Context& ctx, std::string_view name,
                                               const types::plugin::PluginInstallOptions& options);
  base::Result<httpclient::Body> PluginUpgrade(const base::Context& ctx, std::string_view name,
                                               const types::plugin::PluginInstallOptions& options);

  // The new node's identifier.
  base::Result<std::string> SwarmInit(const base::Context& ctx, const types::swarm::InitRequest& req);
  base::Error SwarmJoin(const base::Context& ctx, const types::swarm::JoinRequest& req);
  base::Result<types::swarm::SwarmUnlockKeyResponse> SwarmGetUnlockKey(const base::Context& ctx);
  base::Error SwarmUnlock(const base::Context& ctx, const types::swarm::UnlockRequest& req);
  base::Error SwarmLeave(const base::Context& ctx, bool force);
  base::Result<types::swarm::Swarm> SwarmInspect(const base::Context& ctx);
  base::Error SwarmUpdate(const base::Context& ctx, const types::swarm::Version& version,
                          const types::swarm::Spec& swarm, const types::swarm::UpdateFlags& flags);

  base::Result<std::vector<types::swarm::Node>> NodeList(const base::Context& ctx,
                                                                  const types::swarm::NodeListOptions& options);
  base::Partial<RecordWithRaw<types::swarm::Node>> NodeInspectWithRaw(const base::Context& ctx,
                                                                            std::string_view nodeID);
  base::Error NodeRemove(const base::Context& ctx, std::string_view nodeID,
                         const types::swarm::NodeRemoveOptions& options);
  base::Error NodeUpdate(const base::Context& ctx, std::string_view nodeID, const types::swarm::Version& version,
                         const types::swarm::NodeSpec& node);

  base::Result<std::vector<types::swarm::Task>> TaskList(const base::Context& ctx,
                                                                  const types::swarm::TaskListOptions& options);
  base::Partial<RecordWithRaw<types::swarm::Task>> TaskInspectWithRaw(const base::Context& ctx,
                                                                            std::string_view taskID);
  base::Result<httpclient::Body> TaskLogs(const base::Context& ctx, std::string_view taskID,
                                          const types::container::LogsOptions& options);

  // The spec is prepared (default container spec, tagged or pinned image, platforms) on a copy.
  base::Partial<types::swarm::ServiceCreateResponse> ServiceCreate(
      const base::Context& ctx, types::swarm::ServiceSpec service, const types::swarm::ServiceCreateOptions& options);
  base::Partial<types::swarm::ServiceUpdateResponse> ServiceUpdate(
      const base::Context& ctx, std::string_view serviceID, const types::swarm::Version& version,
      types::swarm::ServiceSpec service, const types::swarm::ServiceUpdateOptions& options);
  base::Partial<RecordWithRaw<types::swarm::Service>> ServiceInspectWithRaw(
      const base::Context& ctx, std::string_view serviceID, const types::swarm::ServiceInspectOptions& options);
  base::Result<std::vector<types::swarm::Service>> ServiceList(
      const base::Context& ctx, const types::swarm::ServiceListOptions& options);
  base::Error ServiceRemove(const base::Context& ctx, std::string_view serviceID);
  base::Result<httpclient::Body> ServiceLogs(const base::Context& ctx, std::string_view serviceID,
                                             const types::container::LogsOptions& options);

  base::Result<std::vector<types::swarm::Secret>> SecretList(const base::Context& ctx,
                                                                      const types::swarm::SecretListOptions& options);
  base::Result<types::swarm::SecretCreateResponse> SecretCreate(const base::Context& ctx,
                                                                        const types::swarm::SecretSpec& secret);
  base::Partial<RecordWithRaw<types::swarm::Secret>> SecretInspectWithRaw(const base::Context& ctx,
                                                                                std::string_view id);
  base::Error SecretUpdate(const base::Context& ctx, std::string_view id, const types::swarm::Version& version,
                           const types::swarm::SecretSpec& secret);
  base::Error SecretRemove(const base::Context& ctx, std::string_view id);

  base::Result<std::vector<types::swarm::Config>> ConfigList(const base::Context& ctx,
                                                                      const types::swarm::ConfigListOptions& options);
  base::Result<types::swarm::ConfigCreateResponse> ConfigCreate(const base::Context& ctx,
                                                                        const types::swarm::ConfigSpec& config);
  base::Partial<RecordWithRaw<types::swarm::Config>> ConfigInspectWithRaw(const base::Context& ctx,
                                                                                std::string_view id);
  base::Error ConfigUpdate(const base::Context& ctx, std::string_view id, const types::swarm::Version& version,
                           const types::swarm::ConfigSpec& config);
  base::Error ConfigRemove(const base::Context& ctx, std::string_view id);
  // ---- end of plugins, swarm, services, secrets, configs ----

  // ---- internal to the endpoint calls of this package ----

  // Runs the automatic negotiation once.
  base::Error checkVersion(const base::Context& ctx);
  // The request target: base path, "/v<version>", path, "?" and the sorted query.
  std::string getAPIPath(const base::Context& ctx, std::string_view path, const Query& query);

  RequestResult get(const base::Context& ctx, std::string_view path, const Query& query, Headers headers);
  RequestResult head(const base::Context& ctx, std::string_view path, const Query& query, Headers headers);
  // `delete` is reserved in C++.
  RequestResult delete_(const base::Context& ctx, std::string_view path, const Query& query, Headers headers);
  RequestResult post(const base::Context& ctx, std::string_view path, const Query& query, const Value& obj,
                     Headers headers);
  RequestResult postRaw(const base::Context& ctx, std::string_view path, const Query& query,
                        httpclient::Body body, Headers headers);
  RequestResult put(const base::Context& ctx, std::string_view path, const Query& query, const Value& obj,
                    Headers headers);
  RequestResult putRaw(const base::Context& ctx, std::string_view path, const Query& query, httpclient::Body body,
                       Headers headers);
  RequestResult sendRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                            const Query& query, httpclient::Body body, Headers headers);

  // A request for a target from getAPIPath (or any URL text), with the client's headers.
  base::Result<httpclient::RequestPtr> buildRequest(const base::Context& ctx, std::string_view method,
                                                    std::string_view path, httpclient::Body body,
                                                    const Headers& headers);
  // The client's custom headers, then the call's, then the User-Agent choice.
  void addHeaders(httpclient::Request& req, const Headers& headers) const;
  // Sends without checking the status; transport failures become connection failures.
  RequestResult doRequest(const httpclient::RequestPtr& req);
  // No error for 200-399; else the engine's message with the status's category.
  base::Error checkResponseErr(const httpclient::ResponsePtr& resp) const;
  // prefix + the object's identifier as trimID (or, for an inspect, inspectID) gives it, with
  // objectPath's checks.
  base::Result<std::string> trimmedPath(std::string_view kind, std::string_view prefix, std::string_view id) const;
  base::Result<std::string> inspectPath(std::string_view kind, std::string_view prefix, std::string_view id) const;

  const std::string& scheme() const { return scheme_; }
  const std::string& proto() const { return proto_; }
  const std::string& addr() const { return addr_; }
  const std::string& basePath() const { return basePath_; }
  // The plain transport as it stood after the options, or null.
  const std::shared_ptr<httpclient::Transport>& baseTransport() const { return baseTransport_; }
  // The TLS settings of the plain transport, or null.
  std::shared_ptr<httpclient::TLSConfig> tlsConfig() const;

 private:
  Client() = default;
  friend base::Result<std::shared_ptr<Client>> NewClientWithOpts(std::vector<Opt> ops);
  friend Opt WithHTTPClient(std::shared_ptr<httpclient::Client> client);
  friend Opt WithHTTPHeaders(std::map<std::string, std::string> headers);
  friend Opt WithVersion(std::string version);
  friend Opt WithDefaultVersion(std::string version);
  friend Opt WithOlderRevision();
  friend Opt WithHost(std::string host);
  friend Opt WithDialContext(httpclient::DialContextFunc dial);
  friend Opt WithUserAgent(std::string ua);
  friend Opt WithAPIVersionNegotiation();
  friend Opt WithScheme(std::string scheme);
  friend Opt WithTLSClientConfig(std::string ca_path, std::string cert_path, std::string key_path);
  friend Opt WithTimeout(base::Duration timeout);
  friend Opt WithTLSClientConfigFromEnv();

  void negotiateAPIVersionPing(const types::Ping& ping);  // with negotiateLock_ held
  // An object's identifier for its path: trimmed, and refused before any request when empty;
  // the older revision sends it as given. (It hides the free trimID from the operations.)
  base::Result<std::string> trimID(std::string_view kind, std::string_view id) const;
  // The same for the inspect operations, whose older revision refuses only an empty one, as not
  // found.
  base::Result<std::string> inspectID(std::string_view kind, std::string_view id) const;

  std::string scheme_;
  std::string host_;
  std::string proto_;
  std::string addr_;
  std::string basePath_;
  std::shared_ptr<httpclient::Client> client_;
  std::string version_;
  // Guards version_: requests read it while a negotiation may lower it.
  mutable std::mutex versionMu_;
  std::optional<std::string> userAgent_;
  std::map<std::string, std::string> customHTTPHeaders_;
  bool manualOverride_ = false;
  bool olderRevision_ = false;
  bool negotiateVersion_ = false;
  std::atomic<bool> negotiated_{false};
  std::mutex negotiateLock_;
  std::shared_ptr<httpclient::Transport> baseTransport_;
};
using ClientPtr = std::shared_ptr<Client>;

base::Result<ClientPtr> NewClientWithOpts(std::vector<Opt> ops);

// Replaces the HTTP client (a null one changes nothing).
Opt WithHTTPClient(std::shared_ptr<httpclient::Client> client);
// Headers added to every request.
Opt WithHTTPHeaders(std::map<std::string, std::string> headers);
// Pins the API version ("v" prefix dropped; empty changes nothing).
Opt WithVersion(std::string version);
// The version a client of an older API revision starts from: negotiation still lowers it to an
// older engine's, and a version set by hand (WithVersion, after it) still wins.
Opt WithDefaultVersion(std::string version);
// The ways of the client's older revision, which follows API 1.44; given before the options
// they change: a version set by hand is kept as written ("v1.43" stays so, though paths still
// read /v1.43), and an error answer names its status by the code's reason phrase, always with
// the request's URL, an empty JSON message reading "Error response from daemon: ".
Opt WithOlderRevision();
// WithVersion of NORVAK_API_VERSION.
Opt WithVersionFromEnv();
// The engine's host string: "npipe://...", "unix://...", "tcp://host:port[/path]".
Opt WithHost(std::string host);
Opt WithDialContext(httpclient::DialContextFunc dial);
// Present: empty removes the User-Agent header, non-empty sets it.
Opt WithUserAgent(std::string ua);
Opt WithAPIVersionNegotiation();
// The URL scheme of requests ("http" or "https").
Opt WithScheme(std::string scheme);
// TLS from a CA file and a client key pair (files in PEM); empty paths are skipped.
Opt WithTLSClientConfig(std::string ca_path, std::string cert_path, std::string key_path);
// An overall limit for each request.
Opt WithTimeout(base::Duration timeout);
// A TLS client from NORVAK_CERT_PATH's ca.pem, cert.pem and key.pem (verifying the server only
// when NORVAK_TLS_VERIFY is set); nothing when NORVAK_CERT_PATH is unset or empty.
Opt WithTLSClientConfigFromEnv();
// WithHost(NORVAK_HOST) when it is set and not empty.
Opt WithHostFromEnv();
// WithTLSClientConfigFromEnv, WithHostFromEnv and WithVersionFromEnv.
Opt FromEnv();

// A parsed host: the protocol in Scheme, the address in Host, the base path in Path.
base::Result<base::URL> ParseHostURL(std::string_view host);
// The redirect policy: GET gets the redirect answer itself, other methods fail.
base::Error CheckRedirect(const httpclient::Request& req, const std::vector<httpclient::RequestPtr>& via);
extern const base::Error ErrRedirect;  // "unexpected redirect in response"

// ---- the client's error types ----

// Every failure to reach the engine.
bool IsErrConnectionFailed(const base::Error& err);
base::Error connectionFailed(std::string_view host);
base::Error errConnectionFailed(base::Error cause);
// "Error: No such <object>: <id>", category not found.
base::Error objectNotFoundError(std::string object, std::string id);
// "invalid <kind> name or ID: value is empty", category invalid parameter.
base::Error emptyIDError(std::string kind);

// ---- small helpers of the endpoint calls ----

// The value's JSON text and a line feed; empty for none.
base::Result<std::string> encodeData(const Value& obj);
// The body of a JSON value; sets "Content-Type: application/json" when there is one.
base::Result<httpclient::Body> encodeBody(const Value& obj, Headers& headers);
// Drains at most 512 bytes and closes the body.
void ensureReaderClosed(const httpclient::ResponsePtr& resp);
// The identifier without surrounding white space, or emptyIDError(kind).
base::Result<std::string> trimID(std::string_view kind, std::string_view id);
// The engine's OS from a "Norvak/<version> (<os>)" Server header, or "".
std::string getNorvakOS(std::string_view server_header);
// JSON texts of platforms, later duplicates dropped.
base::Result<std::vector<std::string>> encodePlatforms(const std::vector<types::Platform>& platforms);
base::Result<std::string> encodePlatform(const types::Platform& platform);

}  // namespace norvak::engineclient::client
