/*
 * Reads the installed extensions from the folders under a root and lays the statuses of running
 * operations over them. The loader goes back to disk on each LoadAll and keeps no cache, so with
 * it every look-up in LocalStore costs a directory scan. mu_ guards temp_: listings share the
 * lock, changes take it alone. An operation sets its status with ReserveTempStatus or
 * SetTempStatus, and the entry stays in the listings until RemoveTempStatus is called.
 */
#include "common/pkg/extensions/extensionmanager/store.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "common/pkg/extensions/extension/extension.h"
#include "common/pkg/logger/logger.h"

namespace norvak::extensions::extensionmanager {
namespace fs = std::filesystem;
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("extensions");
  return l;
}

class fsLoader final : public ExtensionsLoader {
 public:
  explicit fsLoader(std::string root) : root_(std::move(root)) {}

  base::Result<std::vector<metadata::ExtensionMetadata>> LoadAll() override {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    // A missing root is an empty list, not an error, once the folder could be created.
    if (ec == std::errc::no_such_file_or_directory) {
      std::printf("recreating extensions root dir %s that was missing\n", root_.c_str());
      std::error_code mk;
      fs::create_directories(root_, mk);
      if (mk) return base::Errorf("creating %s: %s", root_, mk.message());
      // The mode of a created directory is subject to the umask, so it is set explicitly; a
      // failure here does not fail the load.
      fs::permissions(root_, fs::perms(0755), mk);
      return std::vector<metadata::ExtensionMetadata>{};
    }
    if (ec) return base::Errorf("listing %s: %s", root_, ec.message());
    // Directory iteration has no specified order; sorting by name keeps listings stable between
    // calls.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    std::vector<metadata::ExtensionMetadata> out;
    for (const auto& e : entries) {
      const std::string name = e.path().filename().string();
      std::error_code dirErr;
      // is_directory follows links, so the symlink test is what keeps out a link to a folder.
      if (!e.is_directory(dirErr) || e.is_symlink(dirErr) || name == "tmp") continue;
      auto md = load(name);
      // An extension whose metadata cannot be loaded is logged and left out; the others still
      // load.
      if (!md.ok()) {
        log().Warnf("%s", md.error().Message());
        continue;
      }
      out.push_back(std::move(*md));
    }
    return out;
  }

 private:
  base::Result<metadata::ExtensionMetadata> load(const std::string& name) {
    const std::string path = (fs::path(root_) / name / "metadata.json").string();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
      return base::Wrap(base::Errorf("open %s: no such file", path), base::Sprintf("opening metadata for extension %q", name));
    }
    auto md = metadata::LoadMetadata(path);
    if (!md.ok()) return base::Wrap(md.error(), base::Sprintf("reading metadata for extension %q", name));
    // The host path depends on the folder name, so it is filled in here, and only for an extension
    // with both a dashboard tab title and a VM socket.
    if (!md->Ui.DashboardTab.Title.empty() && !md->Vm.Exposes.Socket.empty()) {
      md->Vm.Exposes.HostSocket = md->Vm.Exposes.GetHostPath(name);
    }
    return md;
  }

  std::string root_;
};

}  // namespace

std::shared_ptr<ExtensionsLoader> NewExtensionsLoader(std::string root) {
  return std::make_shared<fsLoader>(std::move(root));
}

// The caller must hold mu_, shared or exclusive. A temporary entry replaces the installed one: a
// repository on disk that also has an "updating" entry in temp_ is listed once, as updating. If
// loading fails, the temporary entries are still returned.
LocalExtensions LocalStore::getAllLocked() {
  LocalExtensions out;
  auto loaded = loader_->LoadAll();
  if (!loaded.ok()) {
    log().Warnf("error while loading extensions from the filesystem: %v", loaded.error());
  } else {
    for (auto& md : *loaded) {
      // Parsing each image's reference is most of a listing's cost: only while an operation holds one.
      if (!temp_.empty() && temp_.count(extension::GetRepo(md))) continue;
      out.push_back({std::move(md), std::string(StatusInstalled)});
    }
  }
  for (const auto& [repo, e] : temp_) out.push_back(e);
  return out;
}

LocalExtensions LocalStore::GetAll() {
  std::shared_lock lock(mu_);
  return getAllLocked();
}

std::optional<LocalExtension> LocalStore::GetExtension(const std::string& repository) {
  for (auto& e : GetAll()) {
    if (extension::GetRepo(e.Metadata) == repository) return e;
  }
  return std::nullopt;
}

void LocalStore::RemoveTempStatus(const std::string& repository) {
  std::unique_lock lock(mu_);
  temp_.erase(repository);
}

void LocalStore::SetTempStatus(const metadata::ExtensionMetadata& md, const std::string& status) {
  std::unique_lock lock(mu_);
  temp_[extension::GetRepo(md)] = {md, status};
}

base::Error LocalStore::ReserveTempStatus(
    const std::string& repository,
    const std::function<base::Result<metadata::ExtensionMetadata>(const std::optional<LocalExtension>&)>& check,
    const std::string& status) {
  // Held exclusively over the scan and check, so no status can change between look-up and
  // reservation. check must not call back into this store: mu_ is not recursive, and locking it
  // again on this thread may deadlock.
  std::unique_lock lock(mu_);
  std::optional<LocalExtension> found;
  for (auto& e : getAllLocked()) {
    if (extension::GetRepo(e.Metadata) == repository) {
      found = std::move(e);
      break;
    }
  }
  // found may carry a temporary status, which is how check can refuse a second operation; its
  // error leaves temp_ unchanged.
  auto md = check(found);
  if (!md.ok()) return md.error();
  temp_[repository] = {*md, status};
  return {};
}

}  // namespace norvak::extensions::extensionmanager
