// The command-line tools the installation ships: where they are, which of them a folder links
// to, and the links that make them reachable from the user's folders.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace norvak::cmdline {

struct Binary {
  std::string Name;
  std::string InternalName;
  bool Deprecated = false;
  bool Optional = false;
  bool CliPlugin = false;
};

// The tools, always in this order.
const std::vector<Binary>& Binaries();

struct User {
  std::string Uid, Gid, Username, Name, HomeDir;
};

struct ValidityBinary {
  std::string Name, FullPath, SymlinkedTo;
  friend bool operator==(const ValidityBinary&, const ValidityBinary&) = default;
};
struct BinariesStatus {
  std::vector<ValidityBinary> WrongBinaries;
  std::vector<ValidityBinary> MissingBinary;
};
struct ValidityLaunchDaemon {
  std::string Path;
  bool Exists = false;
};
struct ValiditySocketLaunchDaemon {
  bool Valid = false;
  std::string Path;
  bool Exists = false;
  std::vector<std::string> ExpectedArgs, ActualArgs;
  std::string ExpectedVersion, ActualVersion, Error;
};
struct ValiditySocket {
  bool Valid = false;
  std::string PublicPath;
  bool PublicPathExists = false;
  std::string UserPath;
  bool UserPathExists = false;
  std::string SymlinkedTo, UnhandledError;
};
struct ConfigurationStatus {
  std::string BinariesBasePath;
  std::vector<ValidityBinary> MissingBinaries, WrongBinaries;
  ValidityLaunchDaemon LaunchDaemon;
  ValiditySocketLaunchDaemon SocketLaunchDaemon;
  ValiditySocket Socket;
  bool HasCLIPlugins = false;
};

class CmdlineInstaller {
 public:
  virtual ~CmdlineInstaller() = default;
  virtual base::Error CleanNorvakCliPlugins() = 0;
  virtual base::Result<BinariesStatus> GetBinariesValidity(const std::string& folder, bool all) = 0;
  virtual std::string GetNorvakHome() = 0;
  virtual std::string GetNorvakHomeBin() = 0;
  struct SocketValidity {
    ValidityLaunchDaemon launchDaemon;
    ValiditySocketLaunchDaemon socketLaunchDaemon;
    ValiditySocket socket;
  };
  virtual SocketValidity GetSocketConfigurationValidity() = 0;
  virtual base::Result<bool> HasAnyNorvakBinariesOnPath(const std::string& folder) = 0;
  virtual bool HasDefaultNorvakSocketSet() = 0;
  virtual base::Result<bool> HasNorvakBinariesOnPath(const std::string& folder, bool all) = 0;
  virtual base::Result<bool> HasNorvakCliPlugins() = 0;
  virtual base::Result<bool> HasKubernetesHostMapping() = 0;
  virtual void IncludeTranslume(bool include) = 0;
  virtual base::Error InstallNorvakCliPlugins() = 0;
  virtual base::Error InstallNorvakCommands(const std::string& folder) = 0;
  virtual base::Result<bool> IsPathWritable(const std::string& folder) = 0;
  virtual base::Error RemoveNorvakCliPlugins() = 0;
  virtual base::Error RemoveNorvakCommands(const std::string& folder) = 0;
  virtual cmdline::User User() = 0;
};

// For the named user (empty: the current one) and installation root (empty: the parent of the
// installation folder).
base::Result<std::shared_ptr<CmdlineInstaller>> NewCmdlineSetup(const std::string& username, const std::string& root);

// The "v"-prefixed version a plug-in reports through its metadata subcommand.
base::Result<std::string> extractCliPluginVersion(const std::string& path);
// Whether translume is wanted, as last set.
bool TranslumeIncluded();

// The host name of the Kubernetes API server inside the product's domain.
inline constexpr const char* KubernetesHost = "kubernetes.norvak.internal";

}  // namespace norvak::cmdline
