#include "common/cmd/corehost/internal/engines/wslengine/wsl/wsl.h"

#include <cctype>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/version/version.h"
#include "platform/winfs/winfs.h"

namespace norvak::corehost::engines::wslengine::wsl {
namespace {

// "C:" of "C:\x" or "c:/x"; empty for a path without a drive.
std::string_view volumeName(std::string_view p) {
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') return p.substr(0, 2);
  return {};
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The path's parts after its volume, with "." and ".." resolved; a ".." never climbs above
// the volume's root, as on Windows.
std::vector<std::string> cleanParts(std::string_view rest) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = i;
    while (j < rest.size() && !isSeparator(rest[j])) j++;
    std::string_view part = rest.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  return parts;
}

base::Result<std::string> windowsPathOf(const base::Result<std::string>& host, std::string_view what) {
  if (!host.ok()) return base::Wrap(host.error(), base::Sprintf("finding the %s", what));
  auto win = platform::winfs::WindowsPath(*host);
  if (!win.ok()) return base::Wrap(win.error(), base::Sprintf("the %s %s is on none of the host's drives", what, *host));
  return *win;
}

}  // namespace

base::Result<std::string> toWSLPath(std::string_view windowsPath) {
  // Only a path with a drive is absolute here: there is no current drive to resolve against.
  const std::string_view volume = volumeName(windowsPath);
  if (volume.empty() || windowsPath.size() < 3 || !isSeparator(windowsPath[2])) {
    return base::Errorf("getting absolute path for %q: %w", std::string(windowsPath),
                        base::Error::New("the path names no drive"));
  }
  std::string drive = base::ToLower(std::string(volume.substr(0, 1)));
  std::vector<std::string> parts = cleanParts(windowsPath.substr(2));
  return "/" + drive + "/" + (parts.empty() ? std::string(".") : base::Join(parts, "/"));
}

base::Result<Paths> InstallationPaths() {
  const paths::InstallFolders install = paths::InstallPaths();
  Paths p;
  auto tar = install.WSLBootstrappingDistroPath();
  if (!tar.ok()) return base::Wrap(tar.error(), "finding the system distribution's archive");
  p.Wsl.BootstrapTarPath = *tar;
  auto data = install.WSLDataDistroPath();
  if (!data.ok()) return base::Wrap(data.error(), "finding the data distribution's archive");
  p.Wsl.DataTarPath = *data;
  auto versions = version::Load();
  if (!versions.ok()) return base::Wrap(versions.error(), "reading the component versions");
  p.Wsl.KindlingVersion = (*versions)->KindlingVersion;
  auto boot = windowsPathOf(install.OsmasonBoot(), "VM boot image");
  if (!boot.ok()) return boot.error();
  p.OsmasonBoot = *boot;
  auto cli = windowsPathOf(install.WSLCLIISO(), "WSL command-line image");
  if (!cli.ok()) return cli.error();
  p.WSLCLIISO = *cli;
  return p;
}

base::Result<std::pair<std::string, std::string>> wslPaths::GetKindlingPaths() {
  std::string boot, cli;
  {
    std::lock_guard l(m_);
    boot = OsmasonBootPath;
    cli = CLIISOPath;
  }
  auto base = toWSLPath(boot);
  if (!base.ok()) return base::Wrap(base.error(), "converting WSL base image path");
  auto tools = toWSLPath(cli);
  if (!tools.ok()) return base::Wrap(tools.error(), "converting WSL CLI image path");
  return std::pair{*base, *tools};
}

void wslPaths::Initialize(const wsl::Paths& p) {
  std::lock_guard l(m_);
  resources_ = p.Wsl;
  OsmasonBootPath = p.OsmasonBoot;
  CLIISOPath = p.WSLCLIISO;
}

WslResourcePaths wslPaths::Paths() {
  std::lock_guard l(m_);
  return resources_;
}

}  // namespace norvak::corehost::engines::wslengine::wsl
