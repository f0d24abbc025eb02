/*
 * Puts module plug-ins into WSL distributions and takes them out again, by shell lines run there
 * and file operations on the host. A deployment extracts the image, moves the plug-in to the
 * shared folder and then links it in each distribution that is both installed and named in the
 * settings. A reset visits the same distributions and chooses by the backup file alone between
 * moving the user's plug-in back and just removing the link. Shared files and backups thus have
 * two paths, one on the host and one below the distribution's mount root, and both must lead to
 * the same file.
 */
#include "common/cmd/corehost/internal/modules/wsl.h"

#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/proxy.h"
#include "common/cmd/corehost/internal/handlers/shellquote.h"
#include "common/pkg/logger/logger.h"
#include "platform/filepath.h"
#include "platform/winfs/winfs.h"

namespace norvak::corehost::modules {
namespace {

namespace fs = std::filesystem;
namespace wsldistro = windows::wsl::wsldistro;
using handlers::ShellQuote;

// A static inside the function is built on first use, so it does not depend on the order in which
// other files' globals are initialized.
const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("Modules");
  return l;
}

class wslHelper : public WSLHelper {
 public:
  base::Result<wsldistro::DistroMap> ListDistros(const base::Context& ctx) override { return distros->ListDistros(ctx); }
  base::Partial<std::string> RunCommand(const base::Context& ctx, std::vector<std::string> args) override {
    return distros->RunCommand(ctx, std::move(args));
  }
  std::shared_ptr<wsldistro::WSLDistro> distros = wsldistro::NewWSLDistro();
};

// "~" stays outside the quotes so that the distribution's shell still expands it to the home.
std::string link(const std::string& plugin) { return "~/" + ShellQuote(".norvak/cli-plugins/norvak-" + plugin); }

// Names become folders and files on the host: one that is not a single path element would
// reach outside the modules folder.
base::Error checkName(const char* what, const std::string& name) {
  // Both separators are refused, since on a Windows host either one splits a path. Dots are
  // refused only as the whole name: "a..b" passes.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    return base::Errorf("invalid %s name %q", what, name);
  }
  return {};
}

}  // namespace

std::shared_ptr<WSLHelper> NewWSLHelper() { return std::make_shared<wslHelper>(); }

base::Result<std::string> GetMountRootFolder(const base::Context& ctx, WSLHelper& wsl, const std::string& distro) {
  auto [conf, err] = wsl.RunCommand(ctx, {"-d", distro, "-e", "sh", "-c", "cat /etc/wsl.conf"});
  // No file, or a distribution that cannot say: WSL's defaults.
  if (err) conf.clear();
  return wsldistro::GetAutomountRoot(wsldistro::LoadWslConfWithOverrides(distro, conf));
}

std::string MountedModulesFolder(const std::string& modulesFolder) {
  auto windowsPath = platform::winfs::WindowsPath(modulesFolder);
  return engines::wslengine::wslintegration::agent::wsldistroproxy::GetHostMountedPath(
      windowsPath.ok() ? *windowsPath : modulesFolder);
}

WSLPlugins::WSLPlugins(std::shared_ptr<WSLHelper> w, std::shared_ptr<backend::modules::SettingsAccessor> s,
                       std::string folder)
    : wsl(std::move(w)), settings(std::move(s)), modulesFolder(std::move(folder)) {}

base::Partial<std::string> WSLPlugins::sh(const base::Context& ctx, const std::string& distro,
                                          const std::string& line) {
  // The line is one argument to sh -c and is parsed by that shell, so callers must quote names and
  // paths in it themselves.
  return wsl->RunCommand(ctx, {"-d", distro, "-e", "sh", "-c", line});
}

// The host path of the backup, one for each pair of plug-in and distribution: hello in Debian
// gives <modules>/hello/backup/wsl-cli-plugins/Debian/norvak-hello.
std::string WSLPlugins::backupFile(const std::string& plugin, const std::string& distro) const {
  return modulesFolder + "/" + plugin + "/backup/wsl-cli-plugins/" + distro + "/norvak-" + plugin;
}

base::Result<std::vector<std::string>> WSLPlugins::integratedDistros(const base::Context& ctx) {
  auto installed = wsl->ListDistros(ctx);
  if (!installed.ok()) return installed.error();
  auto s = settings->GetSettings(ctx);
  if (!s.ok()) return s.error();
  std::vector<std::string> out;
  // Walks the installed distributions, so a name left in the settings after its distribution was
  // removed is passed over without an error.
  for (const auto& [name, distro] : *installed) {
    for (const auto& integrated : s->IntegratedWslDistros) {
      if (integrated != name) continue;
      // Checked only for integrated distributions: an odd name of one that is not integrated does
      // not stop the others.
      if (auto err = checkName("distribution", name)) return err;
      out.push_back(name);
      // A name listed twice in the settings is still taken once.
      break;
    }
  }
  return out;
}

base::Error WSLPlugins::deployCliPluginInWslDistros(const base::Context& ctx, utils::ImageExtractor& extractor,
                                                    const std::string& plugin, const std::string& work,
                                                    const std::string& image) {
  // Comes first because the name becomes part of the source and shared paths below.
  if (auto err = checkName("plug-in", plugin)) return err;
  if (auto err = extractor.ExtractFromImage(ctx, image, "linux", "amd64", work)) {
    return base::Errorf("failed to extract module %q for WSL: %v", plugin, err);
  }
  const std::string shared = modulesFolder + "/cli-plugins-wsl";
  std::error_code ec;
  fs::create_directories(shared, ec);
  if (ec) return base::PathErrno("mkdir", shared, ec.value());
  const std::string source = work + "/cli-plugins/" + plugin + "/linux/norvak-" + plugin;
  // The rename replaces an earlier version in one step, and links already made in distributions
  // reach the new file without being touched. It cannot cross file systems, so the work folder
  // must lie on the same one as the modules folder.
  fs::rename(source, shared + "/norvak-" + plugin, ec);
  if (ec) return base::PathErrno("rename", source, ec.value());
  // Asked for only after the shared file is in place, so that a new link has something to point
  // to.
  auto distros = integratedDistros(ctx);
  if (!distros.ok()) return distros.error();
  const std::string mounted = MountedModulesFolder(modulesFolder);
  for (const auto& distro : *distros) {
    // The first failure ends the loop; distributions handled before it keep their new link.
    if (auto err = DeployWslCLiPluginInDistro(ctx, distro, plugin, mounted)) return err;
  }
  return {};
}

base::Error WSLPlugins::DeployWslCLiPluginInDistro(const base::Context& ctx, const std::string& distro,
                                                   const std::string& plugin, const std::string& mountedModules) {
  // Checked here as well, since this method can be called directly and not only from the
  // deployment loop.
  if (auto err = checkName("distribution", distro)) return err;
  if (auto err = checkName("plug-in", plugin)) return err;
  auto root = GetMountRootFolder(ctx, *wsl, distro);
  if (!root.ok()) return root.error();
  if (auto [out, err] = sh(ctx, distro, "mkdir -p ~/.norvak/cli-plugins"); err) return err;
  // The link's target as the distribution sees it, for example
  // /mnt/c/Users/me/.norvak/modules/cli-plugins-wsl/norvak-hello.
  const std::string target = platform::Join(*root, mountedModules, "cli-plugins-wsl", "norvak-" + plugin);
  const std::string backup = backupFile(plugin, distro);
  std::error_code ec;
  // Made on the host beforehand, because the cp run in the distribution does not create folders.
  fs::create_directories(fs::path(backup).parent_path(), ec);
  if (ec) return base::PathErrno("mkdir", fs::path(backup).parent_path().string(), ec.value());
  const std::string backupInDistro = platform::Join(*root, MountedModulesFolder(backup));
  log().Infof("Deploying cli plugin to WSL distro, checking existing backup %q", backupInDistro);
  // For a symbolic link, ls -l shows the link itself with its target and does not follow it, so a
  // dangling link is found too. An error is taken to mean that nothing is there, and the code goes
  // straight on to linking.
  if (auto [listing, err] = sh(ctx, distro, "ls -l " + link(plugin)); !err) {
    // A listing that names the target is the link of an earlier deployment and is removed, not
    // backed up. Once a backup exists it is never overwritten: whatever has the name now is
    // removed.
    if (!fs::exists(backup, ec) && !base::Contains(listing, target)) {
      // The user's own plug-in: kept on the host until a reset puts it back. Moving it across
      // file systems copies it, so the copy is completed under another name and renamed before
      // the original goes: a cut leaves either no backup and the original, or a whole backup.
      const std::string partial = ShellQuote(backupInDistro + ".partial");
      // With -P a plug-in that is itself a symbolic link is kept as a link, and -p keeps its mode
      // and times.
      if (auto [out, mvErr] = sh(ctx, distro,
                                 "cp -P -p " + link(plugin) + " " + partial + " && mv -f " + partial + " " +
                                     ShellQuote(backupInDistro) + " && rm " + link(plugin));
          mvErr) {
        return mvErr;
      }
    } else if (auto [out, rmErr] = sh(ctx, distro, "rm " + link(plugin)); rmErr) {
      return rmErr;
    }
  }
  if (auto [out, err] = sh(ctx, distro, "mkdir -p ~/.norvak/cli-plugins"); err) {
    return base::Errorf("failed to create ~/.norvak/cli-plugins folder in WSL distro %q, output: %s, error: %w", distro,
                        out, err);
  }
  // Without -f, ln fails when the name is taken, so the steps above must have cleared it.
  if (auto [out, err] = sh(ctx, distro, "ln -s " + ShellQuote(target) + " " + link(plugin)); err) {
    return base::Errorf("failed to copy cli plugin to WSL distro %q, output: %s, error: %w", distro, out, err);
  }
  return {};
}

base::Error WSLPlugins::resetWslCliPLugin(const base::Context& ctx, const std::string& plugin) {
  if (auto err = checkName("plug-in", plugin)) return err;
  auto distros = integratedDistros(ctx);
  if (!distros.ok()) return distros.error();
  for (const auto& distro : *distros) {
    const std::string backup = backupFile(plugin, distro);
    std::error_code ec;
    base::Partial<std::string> ran;
    if (!fs::exists(backup, ec)) {
      // No backup means there is nothing to restore. Without -f, rm fails when the link is
      // missing, and the reset reports that as an error.
      ran = sh(ctx, distro, "rm " + link(plugin));
    } else {
      auto root = GetMountRootFolder(ctx, *wsl, distro);
      if (!root.ok()) return root.error();
      // One mv both replaces the link and uses up the backup, so a further reset takes the branch
      // above.
      ran = sh(ctx, distro,
               "mv " + ShellQuote(platform::Join(*root, MountedModulesFolder(backup))) + " " + link(plugin));
    }
    if (ran.second) {
      return base::Errorf("failed to reset cli plugin in WSL distro %q, output: %s, error: %v", distro, ran.first,
                          ran.second);
    }
  }
  return {};
}

}  // namespace norvak::corehost::modules
