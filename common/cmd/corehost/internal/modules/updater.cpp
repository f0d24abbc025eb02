#include "common/cmd/corehost/internal/modules/updater.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/semver.h"
#include "base/strings.h"
#include "cli/plugins/manager/manager.h"
#include "common/pkg/logger/logger.h"
#include "platform/atomicwriter.h"

namespace norvak::corehost::modules {
namespace {

namespace fs = std::filesystem;

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("Modules");
  return l;
}

class shelloutExecutor : public ShelloutExecutor {
 public:
  base::Partial<std::string> ExecWithContext(const base::Context& ctx, const std::string& program,
                                             const std::vector<std::string>& args) override {
    base::Command cmd(ctx, program, args);
    return cmd.Output();
  }
};

base::Error fsError(const char* op, const std::string& path, const std::error_code& ec) {
  return base::PathErrno(op, path, ec.value());
}

std::string pluginFile(const std::string& name) { return "norvak-" + name + ".exe"; }

// The image reference of a module: the registry's host, its repository and its digest (an
// image already pinned to that digest is not pinned twice).
std::string imageReference(const std::string& host, const Module& mod) {
  std::string image = mod.Source.Image;
  if (auto at = image.find('@'); at != std::string::npos) image.resize(at);
  return host + "/" + image + "@" + mod.Source.Digest;
}

}  // namespace

std::shared_ptr<ShelloutExecutor> NewShelloutExecutor() { return std::make_shared<shelloutExecutor>(); }

UpdaterImpl::UpdaterImpl(UpdaterDeps d)
    : deps(std::move(d)),
      modulesFolder(deps.configFolder + "/modules"),
      cliPluginsFolder(deps.configFolder + "/cli-plugins"),
      wslPlugins(deps.wslHelper, deps.settingsAccessor, modulesFolder) {}

std::shared_ptr<Updater> NewUpdater(UpdaterDeps deps) { return std::make_shared<UpdaterImpl>(std::move(deps)); }

void UpdaterImpl::trackResult(const base::Context& ctx, const std::string& action, const std::string& module,
                              const std::string& version, const std::string& origin,
                              std::chrono::steady_clock::time_point start, const base::Error& err) {
  if (!deps.tracker) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Usage reports are best effort: one that fails changes nothing for the module.
  deps.tracker
      ->Track(ctx, "eventDesktopModule",
              {{"action", action},
               {"status", err ? "error" : "success"},
               {"module", module},
               {"moduleVersion", version},
               {"origin", origin},
               {"duration", static_cast<int64_t>(ms)}})
      .IgnoreError();
}

base::Error UpdaterImpl::removeIfExists(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec || ec == std::errc::no_such_file_or_directory) return {};
  if (ec != std::errc::permission_denied && ec != std::errc::operation_not_permitted) {
    return fsError("remove", path, ec);
  }
  // A running plug-in cannot be deleted but can be moved: it keeps running from its new place
  // and the path is free for the new file.
  std::string tmpl = modulesFolder + "/cli-plugin-tmp-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return base::PathErrno("mkdir", tmpl, errno);
  const std::string aside = tmpl + "/" + fs::path(path).filename().string() + ".bak";
  fs::rename(path, aside, ec);
  if (ec) return fsError("rename", path, ec);
  fs::remove_all(tmpl, ec);
  return {};
}

base::Error UpdaterImpl::createBackup(const Module& mod, std::function<void()>* restore) {
  const std::string folder = modulesFolder + "/" + mod.Name;
  std::error_code ec;
  fs::create_directories(folder + "/backup", ec);
  if (ec) return fsError("mkdir", folder + "/backup", ec);
  const std::string record = folder + "/module.json";
  if (fs::exists(record, ec)) return {};
  if (ec) return fsError("stat", record, ec);
  const std::string plugin = cliPluginsFolder + "/" + pluginFile(mod.Name);
  backend::modules::Info info;
  info.Name = mod.Name;
  info.Current = {plugin, mod.Version};
  if (!fs::exists(plugin, ec)) {
    info.Previous = {"", mod.CurrentVersion};
    *restore = [folder] {
      std::error_code e;
      fs::remove_all(folder, e);
    };
  } else {
    fs::create_directories(folder + "/backup/cli-plugins", ec);
    if (ec) return fsError("mkdir", folder + "/backup/cli-plugins", ec);
    const std::string backup = folder + "/backup/cli-plugins/" + pluginFile(mod.Name);
    // The user's plug-in is linked into the backup, not moved: until the new one replaces it
    // in one rename, it stays where it was, so a crash at any step leaves the old plug-in or
    // the new one with a record whose backup exists.
    fs::remove(backup, ec);
    fs::create_hard_link(plugin, backup, ec);
    if (ec) fs::copy_file(plugin, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) return fsError("link", plugin, ec);
    info.Previous = {backup, mod.CurrentVersion};
    *restore = [folder] {
      std::error_code e;
      fs::remove_all(folder, e);
    };
  }
  auto bytes = base::json::Marshal(info);
  if (!bytes.ok()) return bytes.error();
  // Written whole: a crash leaves the old record or the new one, never a part, so a reset
  // always finds the backup it needs.
  return platform::atomicwriter::WriteFile(record, *bytes, 0644);
}

base::Error UpdaterImpl::deployCliPlugin(const base::Context& ctx, const std::string& plugin, const std::string& work,
                                         const std::string& image) {
  std::error_code ec;
  fs::create_directories(cliPluginsFolder, ec);
  if (ec) return fsError("mkdir", cliPluginsFolder, ec);
  const std::string target = cliPluginsFolder + "/" + pluginFile(plugin);
  const std::string source = work + "/cli-plugins/" + plugin + "/windows/" + pluginFile(plugin);
  // One rename replaces the plug-in, so its path never stands empty; only a file that cannot be
  // replaced in place (a running program on Windows) is moved aside first.
  fs::rename(source, target, ec);
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    if (auto err = removeIfExists(target)) return err;
    fs::rename(source, target, ec);
  }
  if (ec) return fsError("rename", target, ec);
  return wslPlugins.deployCliPluginInWslDistros(ctx, *deps.imageExtractor, plugin, work, image);
}

base::Error UpdaterImpl::update(const base::Context& ctx, const std::string& name, const std::string& origin) {
  const auto start = std::chrono::steady_clock::now();
  auto mod = deps.store->GetModule(name);
  std::string offered = mod.ok() ? mod->Version : "";
  base::Error err = [&]() -> base::Error {
    if (!mod.ok()) {
      log().Infof("error getting module %s: %v", name, mod.error());
      return base::Error::New("module not found");
    }
    if (base::semver::CompareGo(mod->Version, mod->CurrentVersion) <= 0) {
      log().Warnf("module %s is already up to date", name);
      return base::Error::New("the module is already up to date");
    }
    log().Infof("Updating Desktop module %q from %q to %q...", name, mod->CurrentVersion, mod->Version);
    const std::string ref = imageReference(deps.registryHost, *mod);
    const std::string work = modulesFolder + "/tmp/" + name;
    std::error_code ec;
    fs::remove_all(work, ec);
    if (ec) return fsError("remove", work, ec);
    fs::create_directories(work, ec);
    if (ec) return fsError("mkdir", work, ec);
    struct cleanup {
      std::string path;
      ~cleanup() {
        std::error_code e;
        fs::remove_all(path, e);
      }
    } removeWork{work};
    fs::create_directories(cliPluginsFolder, ec);
    if (ec) return fsError("mkdir", cliPluginsFolder, ec);
    if (auto e = deps.imageExtractor->ExtractFromImage(ctx, ref, "windows", "amd64", work)) return e;
    std::ifstream in(work + "/module-metadata.json", std::ios::binary);
    if (!in) return base::PathErrno("open", work + "/module-metadata.json", errno ? errno : ENOENT);
    backend::modules::Metadata metadata;
    if (auto e = base::json::Unmarshal(std::string(std::istreambuf_iterator<char>(in), {}), metadata)) return e;
    for (const auto& content : metadata.Content) {
      if (content.Type != "cli-plugin") continue;
      const std::string file = pluginFile(name);
      auto out = deps.shellout->ExecWithContext(
          ctx, work + "/cli-plugins/" + name + "/windows/" + file, {"norvak-cli-plugin-metadata"});
      if (out.second) return base::Errorf("getting metadata for %q: %w", file, out.second);
      cli::plugins::manager::Metadata meta;
      if (auto e = base::json::Unmarshal(out.first, meta)) {
        return base::Errorf("reading metadata from new cli-plugin %q: %w", out.first, e);
      }
      if (meta.Version != mod->Version) {
        return base::Errorf("cli-plugin %q version mismatch: expected %q, got %q", file, mod->Version, meta.Version);
      }
      std::function<void()> restore;
      if (auto e = createBackup(*mod, &restore)) {
        if (restore) restore();
        return e;
      }
      if (auto e = deployCliPlugin(ctx, content.Name, work, ref)) {
        if (!restore) return e;
        // A step after the swap may have failed: the user's plug-in goes back from its backup
        // before the backup goes with the record, or both stay for a reset to put it back.
        const std::string plugin = cliPluginsFolder + "/" + pluginFile(mod->Name);
        const std::string backup = modulesFolder + "/" + mod->Name + "/backup/cli-plugins/" + pluginFile(mod->Name);
        std::error_code undo;
        if (fs::exists(backup, undo)) {
          fs::rename(backup, plugin, undo);
        } else if (!undo) {
          fs::remove(plugin, undo);
        }
        if (undo) {
          log().Warnf("putting back the plug-in of module %q after a failed update: %v", name,
                      fsError("rename", backup, undo));
          return e;
        }
        restore();
        return e;
      }
    }
    return deps.versionsRepublisher->RepublishVersions(ctx);
  }();
  trackResult(ctx, "update", name, offered, origin, start, err);
  return err;
}

base::Error UpdaterImpl::reset(const base::Context& ctx, const std::string& name, const std::string& origin) {
  const auto start = std::chrono::steady_clock::now();
  auto mod = deps.store->GetModule(name);
  base::Error err = [&]() -> base::Error {
    if (!mod.ok()) {
      log().Infof("error getting module %q: %v", name, mod.error());
      return base::Error::New("module not found");
    }
    const std::string folder = modulesFolder + "/" + name;
    std::ifstream in(folder + "/module.json", std::ios::binary);
    if (!in) {
      log().Infof("error reading module.json: %v", base::PathErrno("open", folder + "/module.json", errno));
      return base::Error::New("no backup found to reset");
    }
    backend::modules::Info info;
    if (auto e = base::json::Unmarshal(std::string(std::istreambuf_iterator<char>(in), {}), info)) {
      log().Infof("error unmarshalling module.json: %v", e);
      return base::Error::New("invalid backup module");
    }
    // The record only ever names this module's plug-in and its own backup: a record that
    // names anything else would make the reset delete or move a file it never made.
    const std::string plugin = cliPluginsFolder + "/" + pluginFile(name);
    if (info.Current.Path != plugin ||
        (!info.Previous.Path.empty() && info.Previous.Path != folder + "/backup/cli-plugins/" + pluginFile(name))) {
      log().Infof("error unmarshalling module.json: %v", base::Error::New("paths outside the module's folders"));
      return base::Error::New("invalid backup module");
    }
    // The backup replaces the plug-in in one rename, so a crash leaves one of the two in place
    // and the record still names the backup.
    if (info.Previous.Path.empty()) {
      if (auto e = removeIfExists(info.Current.Path)) return e;
    } else {
      std::error_code ec;
      fs::rename(info.Previous.Path, info.Current.Path, ec);
      if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
        if (auto e = removeIfExists(info.Current.Path)) return e;
        fs::rename(info.Previous.Path, info.Current.Path, ec);
      }
      // A reset cut after its rename finds the backup already back in place.
      std::error_code exists;
      if (ec == std::errc::no_such_file_or_directory && fs::exists(info.Current.Path, exists)) ec.clear();
      if (ec) return fsError("rename", info.Previous.Path, ec);
    }
    if (auto e = wslPlugins.resetWslCliPLugin(ctx, name)) return e;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return fsError("remove", folder, ec);
    return deps.versionsRepublisher->RepublishVersions(ctx);
  }();
  trackResult(ctx, "reset", name, mod.ok() ? mod->CurrentVersion : "", origin, start, err);
  return err;
}

base::Error UpdaterImpl::UpdateAll(const base::Context& ctx, const std::string& origin) {
  std::lock_guard one(running);
  const auto start = std::chrono::steady_clock::now();
  base::Error err = [&]() -> base::Error {
    auto updates = deps.store->GetAvailableUpdates(ctx);
    if (!updates.ok()) return updates.error();
    for (const auto& u : *updates) {
      if (auto e = update(ctx, u.Module.Name, origin)) return e;
    }
    return deps.versionsRepublisher->RepublishVersions(ctx);
  }();
  trackResult(ctx, "updateAll", "", "", origin, start, err);
  return err;
}

base::Error UpdaterImpl::ResetAll(const base::Context& ctx, const std::string& origin) {
  std::lock_guard one(running);
  const auto start = std::chrono::steady_clock::now();
  base::Error err = [&]() -> base::Error {
    if (auto e = deps.store->Refresh(ctx)) return e;
    auto list = deps.store->GetModuleList();
    if (!list.ok()) return list.error();
    std::vector<base::Error> failures;
    for (const auto& mod : list->Modules) {
      if (mod.PreviousVersion.empty()) continue;
      if (auto e = reset(ctx, mod.Name, origin)) failures.push_back(e);
    }
    if (!failures.empty()) {
      std::vector<std::string> lines;
      for (const auto& f : failures) lines.push_back(f.Message());
      return base::WrapErrors(base::Join(lines, "\n"), failures);
    }
    return deps.versionsRepublisher->RepublishVersions(ctx);
  }();
  trackResult(ctx, "resetAll", "", "", origin, start, err);
  return err;
}

}  // namespace norvak::corehost::modules
