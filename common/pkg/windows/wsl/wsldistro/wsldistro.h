// The WSL operations on distributions and disks: list, import, terminate, unregister, attach
// and detach a VHDX, run a command, prepare an installation folder, the automount section of
// a distribution's /etc/wsl.conf, and a distribution's folder in the registry. WSL's answers
// become the system's errors, so callers never read WSL's output themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/partial.h"
#include "common/pkg/windows/crossdistro/crossdistro.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/windows/wsl/wsldistro/ini.h"
#include "common/pkg/windows/wsl/wslexec/wslexec.h"

namespace norvak::windows::wsl::wsldistro {

struct Distro {
  bool IsDefault = false;
  std::string Name;
  // As WSL prints it (Running, Stopped, Installing); compare it without regard to case.
  std::string State;
  int64_t WSLVersion = 0;
  friend bool operator==(const Distro&, const Distro&) = default;
};
using DistroMap = std::map<std::string, Distro>;

namespace detail {
const errordef::Helper& errs();
}
inline const base::Error ErrEmptyLine = detail::errs().New("empty line");
inline const base::Error ErrWSLKernelVersionTooLow = detail::errs().New("WSL kernel version is too low");
inline const base::Error ErrWSLVMCreationFailed = detail::errs().New("WSL VM creation failed");
inline const base::Error ErrWSLMountingDiskFailed = detail::errs().New("WSL mounting disk failed");
inline const base::Error ErrWSLDiskAlreadyAttached = detail::errs().New("WSL disk already attached");
inline const base::Error ErrWSLFileNotFound = detail::errs().New("WSL file not found error");
inline const base::Error ErrWSLDistroNotFound = detail::errs().New("WSL distro not found error");
// The automount section switches cross-distribution mounts off: the cross-distribution
// client's own error, so that either side's callers match it.
inline const base::Error& ErrCrossDistroMountDisabled = crossdistro::ErrCrossDistroMountDisabled;

// Markers in WSL's output.
inline constexpr std::string_view kServerExecutionFailed = "Server execution failed";
inline constexpr std::string_view kDistroNotFound = "WSL_E_DISTRO_NOT_FOUND";
inline constexpr std::string_view kFileNotFound = "ERROR_FILE_NOT_FOUND";
inline constexpr std::string_view kDiskAlreadyAttached = "0x80040312";
inline constexpr std::string_view kMountingDiskFailed = "0x80070570";
inline constexpr std::string_view kVMCreationFailed = "0x80070032";
inline constexpr std::string_view kKernelUpdateLink = "https://aka.ms/wsl2kernel";

// The system's own distributions: "norvak-desktop" and "norvak-desktop-data", with the
// developer suffix once InitDistroNames has seen DEVHOME.
std::string MainDistroName();
std::string DataDistroName();
void InitDistroNames();

class WSLDistro {
 public:
  virtual ~WSLDistro() = default;
  virtual std::optional<Distro> DefaultDistro(const DistroMap& distros) = 0;
  virtual DistroMap FilterDistros(const DistroMap& distros, const std::function<bool(Distro)>& keep) = 0;
  // WSL's output and the error.
  virtual base::Partial<std::string> ImportDistro(const base::Context& ctx, const std::string& name,
                                                           const std::string& archive, const std::string& folder) = 0;
  virtual base::Result<DistroMap> ListDistros(const base::Context& ctx) = 0;
  virtual base::Partial<std::string> MountVhdx(const base::Context& ctx, const std::string& disk) = 0;
  virtual std::unique_ptr<wslexec::WSLCommand> PrepareCommand(const base::Context& ctx,
                                                              std::vector<std::string> args) = 0;
  virtual base::Error PrepareDistroDir(const base::Context& ctx, const std::string& folder) = 0;
  virtual base::Partial<std::string> RunCommand(const base::Context& ctx, std::vector<std::string> args) = 0;
  virtual base::Partial<std::string> TerminateDistro(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Partial<std::string> UnmountVhdx(const base::Context& ctx, const std::string& disk) = 0;
  virtual base::Error UnregisterDistro(const base::Context& ctx, const std::string& name) = 0;
  virtual DistroMap WithoutNorvakDesktopDistros(const DistroMap& distros) = 0;
};

class wslDistro : public WSLDistro {
 public:
  explicit wslDistro(std::shared_ptr<wslexec::WSLExec> exec) : exec(std::move(exec)) {}

  std::optional<Distro> DefaultDistro(const DistroMap& distros) override;
  DistroMap FilterDistros(const DistroMap& distros, const std::function<bool(Distro)>& keep) override;
  base::Partial<std::string> ImportDistro(const base::Context& ctx, const std::string& name,
                                                   const std::string& archive, const std::string& folder) override;
  base::Result<DistroMap> ListDistros(const base::Context& ctx) override;
  base::Partial<std::string> MountVhdx(const base::Context& ctx, const std::string& disk) override;
  std::unique_ptr<wslexec::WSLCommand> PrepareCommand(const base::Context& ctx, std::vector<std::string> args) override;
  base::Error PrepareDistroDir(const base::Context& ctx, const std::string& folder) override;
  base::Partial<std::string> RunCommand(const base::Context& ctx, std::vector<std::string> args) override;
  base::Partial<std::string> TerminateDistro(const base::Context& ctx, const std::string& name) override;
  base::Partial<std::string> UnmountVhdx(const base::Context& ctx, const std::string& disk) override;
  base::Error UnregisterDistro(const base::Context& ctx, const std::string& name) override;
  DistroMap WithoutNorvakDesktopDistros(const DistroMap& distros) override;
  DistroMap WithWSL2PlusOnly(const DistroMap& distros);

  std::shared_ptr<wslexec::WSLExec> exec;
};

std::shared_ptr<WSLDistro> NewWSLDistro();

// The list printed by "wsl -l -v --all": the header line is skipped, the first empty line ends it.
base::Result<DistroMap> parseDistrosOutput(std::string_view text);
base::Result<Distro> parseSingleDistro(std::string_view line);

// /etc/wsl.conf over the default automount section ([automount] enabled, crossDistro, root).
inline constexpr std::string_view kDefaultWslConf =
    "[automount]\nenabled = true\ncrossDistro = true\nroot = \"/mnt/\"\n";
IniFile LoadWslConfWithOverrides(const std::string& distro, std::string_view file);
base::Result<std::string> GetAutomountRoot(const IniFile& conf);
base::Error EnableCrossDistroMount(IniFile& conf);
base::Result<std::string> GetCrossDistroRoot(const IniFile& conf);

// The folder that holds the distribution's disk, from the current user's Lxss key.
base::Result<std::string> DiskLocationFromRegistry(const std::string& distro);

}  // namespace norvak::windows::wsl::wsldistro
