// The distribution runner: corehost's hand inside one of the user's WSL distributions. Short
// commands run in one shared shell session, one-off commands through a fresh wsl.exe; it
// starts and stops the distribution helper (guestlink) and the command-line tool's API
// server, reads and rewrites /etc/wsl.conf and terminates the distribution.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/session.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/wslconf.h"
#include "common/pkg/logger/writer.h"
#include "common/pkg/windows/crossdistro/crossdistro.h"
#include "common/pkg/windows/wsl/wslexec/wslexec.h"

namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy {

using Sink = std::shared_ptr<logger::Writer>;
// A wsl.exe invocation bound to the caller's context, not started yet.
using PreparedCommand = std::unique_ptr<windows::wsl::wslexec::WSLCommand>;
// Gets "no error" once guestlink is up, then its exit result.
using ExitQueue = std::shared_ptr<base::Channel<base::Error>>;

// The file guestlink's proxy writes its process number to.
inline constexpr const char* kProxyPidFile = "/run/norvak-desktop-proxy.pid";

class DistroRunner {
 public:
  virtual ~DistroRunner() = default;
  virtual base::Error CleanUpLeakedDistroProxies(const base::Context& ctx, Sink out, Sink err) = 0;
  virtual base::Error CleanupWslCliAPIServer(const base::Context& ctx, const std::string& home) = 0;
  virtual void Close() = 0;
  virtual base::Error EnableCrossDistroMount(const base::Context& ctx, IniDoc& conf,
                                             const std::shared_ptr<windows::crossdistro::Client>& client) = 0;
  virtual base::Error EnsureNorvakGroupSetup(const base::Context& ctx) = 0;
  virtual base::Result<std::string> GetAutomountRoot(const base::Context& ctx) = 0;
  virtual base::Result<std::string> GetCrossDistroRoot(const base::Context& ctx) = 0;
  virtual base::Result<std::string> GetHomeDirectory(const base::Context& ctx) = 0;
  virtual base::Error KillWslCliAPIServer(const base::Context& ctx, const std::string& home) = 0;
  virtual base::Error KillWslDistroProxy(const base::Context& ctx, Sink out, Sink err) = 0;
  virtual IniDoc LoadWslConf(const base::Context& ctx) = 0;
  virtual base::Error RunWslCliAPIServer(const base::Context& ctx, const std::string& home) = 0;
  virtual base::Result<ExitQueue> RunWslDistroProxy(const base::Context& ctx, const std::string& resourcesDir, Sink out,
                                                    Sink err, bool showKubeSystemContainers,
                                                    bool useContainerIsolation) = 0;
  virtual base::Error SyncFile(const base::Context& ctx, const std::string& windowsPath,
                               const std::string& linuxPath) = 0;
  virtual base::Error SyncHomeSubdir(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Error SyncWSLContextStore(const base::Context& ctx) = 0;
  virtual base::Error TerminateDistro(const base::Context& ctx) = 0;
  virtual PreparedCommand WslExec(const base::Context& ctx, std::vector<std::string> args) = 0;
  virtual PreparedCommand WslRootExec(const base::Context& ctx, std::vector<std::string> args) = 0;
  virtual PreparedCommand WslRootSh(const base::Context& ctx, const std::string& command) = 0;
  virtual base::Partial<std::string> WslRunInDistro(const base::Context& ctx, const std::string& command) = 0;
  virtual PreparedCommand WslSh(const base::Context& ctx, const std::string& command) = 0;
  virtual base::Partial<std::string> WslShOuput(const base::Context& ctx, const std::string& command) = 0;
  virtual base::Error WslShRun(const base::Context& ctx, const std::string& command) = 0;
  virtual base::Error WslShWithStdin(const base::Context& ctx, const std::string& command, std::string_view input) = 0;
};

std::shared_ptr<DistroRunner> NewDistroRunner(std::string distroName);

// A Windows path ("C:\Users\someone") as the distribution sees it under its automount root
// ("/mnt/c/Users/someone"); an error for a path that does not start with a drive.
base::Result<std::string> wslPathForWindowsPath(std::string_view automountRoot, std::string_view windowsPath);

// The Windows path of one of this machine's paths: one under a drive's folder of the host's
// drives ("<drives>/c/Users/me" is C:\Users\me), where every distribution sees it under its
// automount root; a Windows path is kept as it is. Any other path is refused.
base::Result<std::string> windowsPathOfHostPath(std::string_view hostPath);

// The process numbers whose program is exe, one a line: run as root inside a distribution.
std::string pidsOfProgramScript(std::string_view exe);

}  // namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy
