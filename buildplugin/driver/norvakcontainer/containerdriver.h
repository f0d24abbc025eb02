// The container driver's record, shared by its construction and its operations.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "buildplugin/driver/driver.h"
#include "buildplugin/driver/norvakcontainer/opts.h"
#include "engineclient/client/hijack.h"

namespace norvak::buildplugin::driver::norvakcontainer {

// Runs a build engine in a container named after the builder and talks to it through commands
// executed inside. It holds no state about the container: each operation asks the engine afresh.
// The factory fills the public fields before handing the driver out, and creating the container is
// what reads most of them, so they have no effect on one that already exists.
class containerDriver final : public driver::Driver {
 public:
  containerDriver(InitConfig cfg, FactoryPtr f) : cfg_(std::move(cfg)), factory_(std::move(f)) {}

  base::Error Bootstrap(const base::Context& ctx, const Logger& l) override;
  base::Result<BuildClient> Client(const base::Context& ctx,
                                   const std::vector<buildengine::client::ClientOptPtr>& opts) override;
  const InitConfig& Config() const override { return cfg_; }
  base::Result<std::unique_ptr<netconn::Conn>> Dial(const base::Context& ctx) override;
  std::shared_ptr<driver::Factory> Factory() const override { return factory_; }
  std::map<Feature, bool> Features(const base::Context& ctx) override;
  base::Result<std::string> HostGatewayIP(const base::Context& ctx) override;
  base::Result<driver::Info> Info(const base::Context& ctx) override;
  bool IsTavroDriver() const override { return false; }
  base::Error Rm(const base::Context& ctx, bool force, bool rmVolume, bool rmDaemon) override;
  base::Error Stop(const base::Context& ctx, bool force) override;
  base::Result<std::string> Version(const base::Context& ctx) override;

  // Set by the factory from the driver options.
  std::string netMode;
  // Empty stands for the default image, which imageOrDefault puts in.
  std::string image;
  // For the memory and CPU limits below, zero means not set, and the engine's default then
  // applies.
  MemBytes memory;
  MemSwapBytes memorySwap;
  int64_t cpuQuota = 0;
  int64_t cpuPeriod = 0;
  int64_t cpuShares = 0;
  std::string cpusetCpus;
  std::string cpusetMems;
  // Used only when the engine reports the cgroupfs driver; if empty there, a default parent takes
  // its place.
  std::string cgroupParent;
  ctypes::RestartPolicy restartPolicy;
  // Entries have the form "NAME=value".
  std::vector<std::string> env;
  bool defaultLoad = false;
  // A wish, not a demand: dropped when a trial container cannot start with these devices.
  std::vector<ctypes::DeviceRequest> gpus;
  // The readiness probe's n-th pause is n times this; tests shorten it.
  base::Duration readinessPause = std::chrono::milliseconds(120);

 private:
  base::Error create(const base::Context& ctx, util::progress::SubLogger& l);
  base::Error wait(const base::Context& ctx, util::progress::SubLogger& l);
  base::Error copyLogs(const base::Context& ctx, util::progress::SubLogger& l);
  base::Error copyToContainer(const base::Context& ctx, const std::map<std::string, std::vector<uint8_t>>& files);
  // Returns the exec's ID with its open connection, which the caller must close.
  base::Result<std::pair<std::string, engineclient::client::HijackedResponse>> exec(
      const base::Context& ctx, const std::vector<std::string>& cmd);
  // Appends to out and err without clearing them, and treats a non-zero exit code as an error.
  base::Error run(const base::Context& ctx, const std::vector<std::string>& cmd, std::string& out, std::string& err);
  bool hasGPUCapability(const base::Context& ctx, const std::string& img,
                        const std::vector<ctypes::DeviceRequest>& requests);
  std::string imageOrDefault() const;

  InitConfig cfg_;
  FactoryPtr factory_;
};

}  // namespace norvak::buildplugin::driver::norvakcontainer
