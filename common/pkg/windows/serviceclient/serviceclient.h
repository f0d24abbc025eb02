// The typed client of the privileged service wardhold: one operation per route of its pipe,
// JSON bodies and answers, and the start of the service through the elevated administrator
// helper when it is not running.
//
// The client trusts only a service running with system rights: every connection checks the
// server's credentials (on this machine: its uid is root) before a byte is sent, so a
// program squatting on the pipe's name learns nothing of what we would have asked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "common/pkg/ipc/client.h"

namespace norvak::windows::serviceclient {

inline constexpr std::string_view kPipeName = "norvakBackendV2";
inline constexpr std::string_view kDevPipeName = "norvakBackendV2Dev";
inline constexpr std::string_view kServiceName = "wardhold";
inline constexpr std::string_view kDevServiceName = "wardhold-dev";

// The elevation was refused or the administrator helper could not be launched.
extern const base::Error ErrUserDeniedAdminPrivileges;

struct CreateSettings {
  int64_t Cpus = 0;
  std::string DataFolder;
  int64_t DiskSizeMiB = 0;
  int64_t MemoryMiB = 0;
};
BOOST_DESCRIBE_STRUCT(CreateSettings, (), (Cpus, DataFolder, DiskSizeMiB, MemoryMiB))
NORVAK_TAGS(CreateSettings, {"Cpus", R"(json:"cpus")"}, {"DataFolder", R"(json:"dataFolder")"},
            {"DiskSizeMiB", R"(json:"diskSizeMiB")"}, {"MemoryMiB", R"(json:"memoryMiB")"})

struct DestroySettings {
  std::string DataFolder;
  bool KeepDisk = false;
};
BOOST_DESCRIBE_STRUCT(DestroySettings, (), (DataFolder, KeepDisk))
NORVAK_TAGS(DestroySettings, {"DataFolder", R"(json:"dataFolder")"}, {"KeepDisk", R"(json:"keepDisk")"})

struct vmDiskMove {
  std::string OldDir;
  std::string NewDir;
};
BOOST_DESCRIBE_STRUCT(vmDiskMove, (), (OldDir, NewDir))

struct StartSettings {
  std::string DaemonJSON;
  std::string UserCertsDir;
  int64_t OverrideWindowsNorvakdPort = 0;
  std::string OverrideProxyExclude;
  bool Stage = false;
};
BOOST_DESCRIBE_STRUCT(StartSettings, (),
                      (DaemonJSON, UserCertsDir, OverrideWindowsNorvakdPort, OverrideProxyExclude, Stage))
NORVAK_TAGS(StartSettings, {"DaemonJSON", R"(json:"daemonJSON")"}, {"UserCertsDir", R"(json:"userCertsDir")"},
            {"OverrideWindowsNorvakdPort", R"(json:"overrideWindowsNorvakdPort")"},
            {"OverrideProxyExclude", R"(json:"overrideProxyExclude")"}, {"Stage", R"(json:"stage")"})

struct downloadPolicy {
  bool Stage = false;
  std::string HTTPProxy;
  std::string AppVersion;
  std::string UserID;
  std::string Token;
};
BOOST_DESCRIBE_STRUCT(downloadPolicy, (), (Stage, HTTPProxy, AppVersion, UserID, Token))

struct Feature {
  std::string Name;
  std::string Description;
  // "Name (Description)".
  std::string String() const { return Name + " (" + Description + ")"; }
  friend bool operator==(const Feature&, const Feature&) = default;
};
BOOST_DESCRIBE_STRUCT(Feature, (), (Name, Description))

struct MissingFeatures {
  std::vector<Feature> NotAvailable;
  std::vector<Feature> NotEnabled;
};
BOOST_DESCRIBE_STRUCT(MissingFeatures, (), (NotAvailable, NotEnabled))

struct CheckVirtualization {
  bool VmmsServiceAvailable = false;
  bool VmmsServiceAlreadyRunning = false;
  std::string VmmsServiceError;
  bool HypervisorPresent = false;
};
BOOST_DESCRIBE_STRUCT(CheckVirtualization, (),
                      (VmmsServiceAvailable, VmmsServiceAlreadyRunning, VmmsServiceError, HypervisorPresent))

using HypervisorLaunchType = std::string;
inline const HypervisorLaunchType kLaunchOn = "on";
inline const HypervisorLaunchType kLaunchOff = "off";
inline const HypervisorLaunchType kLaunchAuto = "auto";

struct Bootloader {
  serviceclient::HypervisorLaunchType HypervisorLaunchType;
};

// The launch type of a boot configuration listing: the last "hypervisorlaunchtype" line wins.
base::Result<Bootloader> ParseBootloader(std::string_view listing);

class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<serviceclient::Bootloader> Bootloader(const base::Context& ctx) = 0;
  // The answer comes with the error too (zero when the request failed).
  virtual base::Partial<serviceclient::CheckVirtualization> CheckVirtualization(const base::Context& ctx) = 0;
  virtual base::Result<MissingFeatures> CheckWindowsFeatures(const base::Context& ctx,
                                                             const std::vector<Feature>& features) = 0;
  virtual base::Error DNSRefreshHosts(const base::Context& ctx) = 0;
  virtual base::Error DownloadAndCachePolicy(const base::Context& ctx, bool stage, const std::string& appVersion,
                                             const std::string& userID, const std::string& proxyURL,
                                             const std::string& token) = 0;
  virtual base::Error Exit(const base::Context& ctx) = 0;
  virtual base::Error HyperVCreate(const base::Context& ctx, int64_t cpus, const std::string& dataFolder,
                                   int64_t diskSizeMiB, int64_t memoryMiB) = 0;
  virtual base::Error HyperVDestroy(const base::Context& ctx, const std::string& dataFolder, bool keepDisk) = 0;
  virtual base::Error HyperVDiskMove(const base::Context& ctx, const std::string& oldDir,
                                     const std::string& newDir) = 0;
  virtual base::Error HyperVStart(const base::Context& ctx) = 0;
  virtual base::Error HyperVStop(const base::Context& ctx) = 0;
  // False together with the error when the request fails.
  virtual base::Partial<bool> IsWindowsContainersServiceRunning(const base::Context& ctx) = 0;
  virtual base::Error Ping(const base::Context& ctx) = 0;
  virtual std::string ServiceName() = 0;
  // mode: "auto" or "demand".
  virtual base::Error StartMode(const base::Context& ctx, const std::string& mode) = 0;
  // Elevates the administrator helper to start the service, then waits up to 30 s for it.
  virtual base::Error StartService(const base::Context& ctx) = 0;
  virtual base::Error WindowsContainersDestroy(const base::Context& ctx) = 0;
  virtual base::Error WindowsContainersStart(const base::Context& ctx, const std::string& daemonJSON,
                                             const std::string& userCertsDir, int64_t overrideWindowsNorvakdPort,
                                             const std::string& overrideProxyExclude, bool stage) = 0;
  virtual base::Error WindowsContainersStop(const base::Context& ctx) = 0;
  virtual base::Error WindowsContainersUpdateHosts(const base::Context& ctx) = 0;
};

// Where the client finds the service; NewClient fills it from the build (a local build talks to
// the development service).
struct Endpoint {
  std::string PipePath;
  std::string ServiceName;
  // The only uid the server may run as.
  uid_t ServerUID = 0;
  // The administrator helper; empty: the installation's.
  std::string AdminBinary;
};

Endpoint DefaultEndpoint();

std::shared_ptr<Client> NewClient(const std::string& component, const std::vector<ipc::Option>& options = {});
std::shared_ptr<Client> NewClientAt(const std::string& component, Endpoint endpoint,
                                    const std::vector<ipc::Option>& options = {});

}  // namespace norvak::windows::serviceclient
