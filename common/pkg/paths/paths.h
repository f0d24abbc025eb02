// The one table of places that every program agrees on: user and machine-wide folders,
// the installation's files, log folders, and the pipes and sockets of the services.
//
// Every program declares once, at start, where it runs (Init); until then every
// operation that depends on the mode ends the process. Host paths on this machine are
// Linux paths (joined with "/"); pipe paths keep their Windows form ("\\.\pipe\NAME"),
// which the pipe stand-in maps to Unix sockets.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "common/pkg/engine/engine.h"
#include "common/pkg/paths/filepath.h"

namespace norvak::paths {

enum Mode : int {
  ModeUnset = 0,
  ModeHost = 1,              // a program on the host
  ModeVM = 2,                // inside the VM or the system's own WSL distribution
  ModeWSLDistro = 3,         // inside a user's WSL distribution
  ModeIntegrationTests = 4,  // test code; folders below the integration-test root
};

// Sets the mode on the first call (later calls keep it), then sets the current folder as
// the mode in force asks: "/" in the VM, the integration-test root in tests.
void Init(Mode mode);
Mode CurrentMode();

// The folder below which everything lies in integration tests; set before Init(4).
void SetIntegrationTestsRoot(std::string root);
// The integration-test root's base name in integration tests, else "".
std::string IntegrationTestPrefix();

// The folder of the development tree the program runs from, or "".
std::string DevelopmentRoot();
// The first of cwd, then exe_dir and its parents, that holds the marker file; "" when none.
std::string FindFirstInParent(std::string_view marker, std::string_view cwd, std::string_view exe_dir);

std::string HomeParts(const std::vector<std::string_view>& parts);
template <typename... P>
std::string Home(const P&... parts) {
  return HomeParts({std::string_view(parts)...});
}
base::Result<std::string> AppData();
base::Result<std::string> LocalAppData();
base::Result<std::string> ProgramDataParts(const std::vector<std::string_view>& parts);
template <typename... P>
base::Result<std::string> ProgramData(const P&... parts) {
  return ProgramDataParts({std::string_view(parts)...});
}
std::string FrontendUserData();
std::string ElectronDataPartition(std::string_view name);
std::string LogsDir();
std::string HostLogDir();
std::string VMLogDir();
std::string ConsoleLog();
std::string TasksDir();
std::string EngineTasksDir();
std::string UnixSocketsDir();
std::string ExtensionsRoot();
base::Result<std::string> VMDir();
base::Result<std::string> WSL();
// The anonymous user identifier, created on first use.
std::string UserID();
// A drive-letter path in device form (C:\x -> \\.\c:\x); anything else unchanged.
std::string ToUNCPath(std::string_view path);
// The host's last recorded OS version and a recorder for the current one; the Windows
// build keeps neither.
std::pair<std::string, std::function<void()>> LastOSVersion();

// Per-user folders.
class UserFolders {
 public:
  std::string GroupDirParts(const std::vector<std::string_view>& parts) const;
  template <typename... P>
  std::string GroupDir(const P&... parts) const {
    return GroupDirParts({std::string_view(parts)...});
  }
  std::string LocalDirParts(const std::vector<std::string_view>& parts) const;
  template <typename... P>
  std::string LocalDir(const P&... parts) const {
    return LocalDirParts({std::string_view(parts)...});
  }
  std::string UserIDFile() const;
  std::string ReportCache() const;
};
UserFolders UserPaths();

// The machine-wide folder.
class SharedFolders {
 public:
  std::string DirParts(const std::vector<std::string_view>& parts) const;
  template <typename... P>
  std::string Dir(const P&... parts) const {
    return DirParts({std::string_view(parts)...});
  }
};
SharedFolders SharedPaths();

// The installation's files; each exists, else an error (or a warning and "").
class InstallFolders {
 public:
  base::Result<std::string> DirParts(const std::vector<std::string_view>& parts) const;
  template <typename... P>
  base::Result<std::string> Dir(const P&... parts) const {
    return DirParts({std::string_view(parts)...});
  }
  base::Result<std::string> BinResourcesPath() const;
  base::Result<std::string> CredentialsHelperBinary(std::string_view name) const;
  base::Result<std::string> NorvakBinary() const;
  std::string DiagnoseExecutable() const;
  std::string AskpassBinary() const;
  std::string FrontendExecutable() const;
  base::Result<std::string> AdminBinary() const;
  base::Result<std::string> BuildBinary() const;
  base::Result<std::string> DevEnvsBinary() const;
  base::Result<std::string> VersionFile() const;
  base::Result<std::string> OsmasonBoot() const;
  base::Result<std::string> OsmasonKernel() const;
  base::Result<std::string> QemuBinary() const;
  base::Result<std::string> WSLBootstrappingDistroPath() const;
  base::Result<std::string> WSLDataDistroPath() const;
  base::Result<std::string> WSLCLIISO() const;
  base::Result<std::string> QuarlenBinary() const;
  base::Result<std::string> HostfoldBinary() const;
  base::Result<std::string> Virtiofsd() const;
  base::Result<std::string> VirtualizationBinary() const;
  base::Result<std::string> KrunBinary() const;
};
InstallFolders InstallPaths();

// Host services as seen from inside the VM or a WSL distribution.
class HostGuestSockets {
 public:
  explicit HostGuestSockets(std::string dir) : dir_(std::move(dir)) {}
  std::string Backend() const;
  std::string BackendNative() const;

 private:
  std::string dir_;
};
HostGuestSockets HostServiceGuestSockets();

// Services that the host side offers: named pipes and Unix sockets.
class HostSockets {
 public:
  HostSockets(std::string pipe_dir, std::string unix_dir, std::string scheme)
      : pipeDir(std::move(pipe_dir)), unixDir(std::move(unix_dir)), scheme(std::move(scheme)) {}
  std::string Backend() const;
  std::string BackendNative() const;
  std::string NorvakCLI(bool with_scheme) const;
  std::string Norvak(engine::Engine e) const;
  std::string NorvakHost(engine::Engine e) const;
  std::string UsernetEthernetVfkitProtocol() const;
  std::string Console() const;
  base::Result<std::string> SSHAuth() const;
  std::string OTelUserAnalytics() const;
  std::string OTelSystemTelemetry() const;
  std::string WebGPU() const;
  std::string InferenceBackend(int n) const;
  std::string Build() const;

  std::string pipeDir;
  std::string unixDir;
  std::string scheme;

 private:
  std::string Pipe(std::string_view name) const;
  std::string UnixSocket(std::string_view name) const;
};
HostSockets HostServiceSockets();

// Services inside the VM.
class GuestSockets {
 public:
  explicit GuestSockets(std::string dir) : dir_(std::move(dir)) {}
  std::string Lifecycle() const;
  std::string Stats() const;
  std::string ContainerFilesystem() const;
  std::string ImageInspector() const;
  std::string JFS() const;

 private:
  std::string dir_;
};
GuestSockets GuestServiceSockets();

// Guest services that the host side offers.
class GuestHostSockets {
 public:
  std::function<std::string()> dir;
  std::string scheme;
  std::string WindowsWSLCrossDistroService() const;
};
GuestHostSockets GuestServiceHostSockets();

// The system WSL distribution's name: WSL_DISTRO_NAME unless unset or holding "e2e",
// else "norvak-desktop".
std::string SystemDistroName();

}  // namespace norvak::paths
