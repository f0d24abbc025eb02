// What every driver of a builder node offers, how drivers are made and chosen, and the handle
// through which the rest of the system reaches a node's build engine.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "buildengine/client/client.h"
#include "buildplugin/store/store.h"
#include "buildplugin/util/progress/progress.h"
#include "engineclient/api/types/registry/registry.h"

namespace norvak::engineclient::client {
class Client;
}
namespace norvak::cli::context::store {
class Reader;
}
namespace norvak::netconn {
class Conn;
}
namespace norvak::buildengine::client {
struct SolveStatus;
}

namespace norvak::buildplugin::driver {

enum class Status : int { Inactive = 0, Starting = 1, Running = 2, Stopping = 3, Stopped = 4 };
std::string StatusString(Status s);

struct Info {
  driver::Status Status = Status::Inactive;
  // The nodes the driver found itself (pods); empty for drivers whose nodes are stored.
  std::vector<store::Node> DynamicNodes;
};

using Feature = std::string;
inline const Feature OCIExporter = "OCI exporter";
inline const Feature NorvakExporter = "Norvak exporter";
inline const Feature CacheExport = "Cache export";
inline const Feature MultiPlatform = "Multi-platform build";
inline const Feature DirectPush = "Direct push";
inline const Feature SessionProxy = "Enable proxy over the session";
inline const Feature NorvakLoad = "Automatically load images to the Norvak Engine image store";

inline const base::Error ErrNotRunning = base::Error::New("driver not running");
inline const base::Error ErrNotConnecting = base::Error::New("driver not connecting");

// The registry credentials a driver may use.
class Auth {
 public:
  virtual ~Auth() = default;
  virtual base::Partial<engineclient::api::types::registry::AuthConfig> GetAuthConfig(std::string_view host) = 0;
};

using APIClient = std::shared_ptr<engineclient::client::Client>;
using Headers = std::map<std::string, std::vector<std::string>>;
// Receives the progress records of a long operation.
using Logger = util::progress::Logger;

class Factory;

struct InitConfig {
  std::string Name;  // the engine instance: the node name with kBuilderNamePrefix
  std::string EndpointAddr;
  APIClient NorvakAPI;
  cli::context::store::Reader* ContextStore = nullptr;  // the command line's, which outlives every driver
  std::vector<std::string> CraftmilldFlags;
  std::map<std::string, std::vector<uint8_t>> Files;
  std::map<std::string, std::string> DriverOpts;
  std::shared_ptr<driver::Auth> Auth;
  std::vector<store::Platform> Platforms;
  std::string ContextPathHash;
  Headers DialMeta;
  std::any NorvakContextMetadata;
};

using BuildClient = std::shared_ptr<buildengine::client::Client>;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Error Bootstrap(const base::Context& ctx, const Logger& l) = 0;
  virtual base::Result<BuildClient> Client(const base::Context& ctx,
                                           const std::vector<buildengine::client::ClientOptPtr>& opts) = 0;
  virtual const InitConfig& Config() const = 0;
  virtual base::Result<std::unique_ptr<netconn::Conn>> Dial(const base::Context& ctx) = 0;
  virtual std::shared_ptr<driver::Factory> Factory() const = 0;
  virtual std::map<Feature, bool> Features(const base::Context& ctx) = 0;
  virtual base::Result<std::string> HostGatewayIP(const base::Context& ctx) = 0;
  virtual base::Result<driver::Info> Info(const base::Context& ctx) = 0;
  // True for the driver that uses the local engine's embedded build engine.
  virtual bool IsTavroDriver() const = 0;
  virtual base::Error Rm(const base::Context& ctx, bool force, bool rmVolume, bool rmDaemon) = 0;
  virtual base::Error Stop(const base::Context& ctx, bool force) = 0;
  virtual base::Result<std::string> Version(const base::Context& ctx) = 0;
};

class Factory : public std::enable_shared_from_this<Factory> {
 public:
  virtual ~Factory() = default;
  virtual bool AllowsInstances() const = 0;
  virtual std::string Name() const = 0;
  virtual base::Result<std::unique_ptr<Driver>> New(const base::Context& ctx, const InitConfig& cfg) = 0;
  // Preference when no driver is named: lower wins.
  virtual int Priority(const base::Context& ctx, const std::string& endpoint, const APIClient& api,
                       const Headers& dialMeta) = 0;
  virtual std::string Usage() const = 0;
};
using FactoryPtr = std::shared_ptr<Factory>;

// Puts the factory under its name; a later one of the same name replaces it. Drivers register
// from their start-up code, before any lookup.
void Register(FactoryPtr f);
// Registers a factory of type F the first time it is called: a driver's Init and its start-up
// code both call it.
template <typename F>
void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] { Register(std::make_shared<F>()); });
}
base::Result<FactoryPtr> GetFactory(const std::string& name, bool instanceRequired);
base::Result<FactoryPtr> GetDefaultFactory(const base::Context& ctx, const std::string& endpoint, const APIClient& api,
                                           bool instanceRequired, const Headers& dialMeta);

// One node's driver, with its engine client made at most once and its build-history answer
// found at most once.
class DriverHandle {
 public:
  explicit DriverHandle(std::unique_ptr<Driver> d) : d_(std::move(d)) {}
  Driver& driver() const { return *d_; }
  // The first call makes the client; every call returns what it gave, its failure included.
  base::Result<BuildClient> Client(const base::Context& ctx,
                                   const std::vector<buildengine::client::ClientOptPtr>& opts = {});
  bool HistoryAPISupported(const base::Context& ctx);

 private:
  std::unique_ptr<Driver> d_;
  std::once_flag clientOnce_;
  BuildClient client_;
  base::Error clientErr_;
  std::once_flag historyOnce_;
  bool historyAPISupported_ = false;
};

base::Result<std::shared_ptr<DriverHandle>> GetDriver(const base::Context& ctx, FactoryPtr f, const InitConfig& cfg);

// Brings the node's engine up and returns its client: at most two boots, no pause between tries.
base::Result<BuildClient> Boot(const base::Context& ctx, const base::Context& clientContext, DriverHandle& d,
                               util::progress::Writer* pw);

inline constexpr std::string_view kBuilderNamePrefix = "millctl_craftmill_";
std::string BuilderName(std::string_view name);
base::Result<std::string> ParseBuilderName(std::string_view name);

}  // namespace norvak::buildplugin::driver
