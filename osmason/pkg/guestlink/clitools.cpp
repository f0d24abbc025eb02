#include "osmason/pkg/guestlink/clitools.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "osmason/pkg/common/user/user.h"
#include "osmason/pkg/guestlink/log.h"

namespace norvak::osmason::guestlink {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCredentialHelper = "norvak-credential-desktop.exe";

std::string credentialHelperLink() { return std::string("/usr/bin/") + kCredentialHelper; }
std::string credentialHelperTarget() { return std::string(kResourcesMount) + "/bin/" + kCredentialHelper; }
std::string composeLink() { return "/usr/bin/norvak-compose"; }
std::string composePlugin(const std::string& tools) {
  return (fs::path(tools) / "usr" / "local" / "lib" / "norvak" / "cli-plugins" / "norvak-compose").string();
}
std::string composeOld(const std::string& tools) {
  return (fs::path(tools) / "usr" / "local" / "bin" / "norvak-compose").string();
}

// The entries of T below it, depth first, each folder's entries in lexical order, links not
// followed.
base::Error walk(const std::string& dir, const std::function<base::Error(const fs::path&, bool isDir)>& fn) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return base::PathErrno("open", dir, ec.value());
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    bool isDir = e.is_directory(ec) && !e.is_symlink(ec);
    if (auto err = fn(e.path(), isDir)) return err;
    if (isDir) {
      if (auto err = walk(e.path().string(), fn)) return err;
    }
  }
  return {};
}

}  // namespace

const std::vector<std::string>& obsoleteLinks() {
  static const std::vector<std::string> links = {"/usr/local/lib/norvak/cli-plugins/norvak-ecs",
                                                 "/usr/bin/norvak-compose-v1"};
  return links;
}

std::string CliTools::at(const std::string& path) const {
  if (root == "/" || root.empty()) return path;
  return (fs::path(root) / fs::path(path).relative_path()).string();
}

base::Result<int> CliTools::lookupGID(const std::string& name, const std::string& groupFile) {
  std::ifstream in(groupFile);
  if (in) {
    auto groups = common::user::ParseGroupFilter(&in, [&](const common::user::Group& g) { return g.Name == name; });
    if (groups.ok() && !groups->empty()) return static_cast<int>(groups->front().Gid);
  }
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10) {
    return std::stoi(name);
  }
  return base::Errorf("group %s not found", name);
}

base::Error CliTools::maybeCreateSymlink(const std::string& target, const std::string& link) const {
  const std::string path = at(link);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      Log().Warnf("skipping symlink for %s, binary found", link);
      return {};
    }
    if (::unlink(path.c_str()) != 0) {
      return base::Errorf("can't remove existing symlink: %w", base::PathErrno("remove", path, errno));
    }
  } else if (errno != ENOENT) {
    return base::PathErrno("lstat", path, errno);
  }
  Log().Infof("creating symlink for %s", link);
  if (::symlink(target.c_str(), path.c_str()) != 0) return base::NewPathError("symlink", target + " " + path, base::Errno(errno));
  return {};
}

base::Error CliTools::maybeRemoveSymlink(const std::string& target, const std::string& link) const {
  const std::string path = at(link);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? base::Error() : base::PathErrno("lstat", path, errno);
  if (!S_ISLNK(st.st_mode)) return {};
  std::error_code ec;
  fs::path stored = fs::read_symlink(path, ec);
  if (ec) return base::PathErrno("readlink", path, ec.value());
  if (stored.string() != target) return {};
  if (::unlink(path.c_str()) != 0) return base::PathErrno("remove", path, errno);
  return {};
}

base::Error CliTools::ensureResourcesMounted(const base::Context& ctx, const std::string& source) const {
  const std::string mountPoint = at(kResourcesMount);
  std::error_code ec;
  fs::create_directories(mountPoint, ec);
  if (ec) return base::Errorf("mkdir %s: %w", mountPoint, base::Errno(ec.value()));
  std::vector<std::string> args = {"-t", "drvfs", source, mountPoint, "-o", "noatime"};
  base::Command cmd(ctx, mountProgram, args);
  auto [out, err] = cmd.CombinedOutput();
  if (err) return base::Errorf("%s %s: %s: %w", mountProgram, base::Join(args, " "), out, err);
  return {};
}

base::Error CliTools::ensureResourcesUnmounted() const {
  const std::string mountPoint = at(kResourcesMount);
  if (::umount2(mountPoint.c_str(), MNT_DETACH) == 0 || errno == ENOENT) return {};
  return base::Errorf("unmounting %s: %w", mountPoint, base::Errno(errno));
}

base::Error CliTools::linkCredentialHelper(const base::Context& ctx, const std::string& resources) const {
  if (auto err = ensureResourcesMounted(ctx, resources)) {
    return base::Errorf("mounting resources from %s: %s", resources, err);
  }
  return maybeCreateSymlink(credentialHelperTarget(), credentialHelperLink());
}

base::Error CliTools::unlinkCredentialHelper() const {
  if (auto err = maybeRemoveSymlink(credentialHelperTarget(), credentialHelperLink())) return err;
  if (auto err = ensureResourcesUnmounted()) return base::Errorf("unmounting application resources: %w", err);
  return {};
}

base::Error CliTools::populateCliTools(const std::string& tools, const std::vector<std::string>& obsolete) const {
  Log().Infof("populating cli tools from %s", tools);
  base::Error err = walk(tools, [&](const fs::path& x, bool isDir) -> base::Error {
    if (isDir) return {};
    std::string link = "/" + x.lexically_relative(tools).string();
    std::error_code ec;
    fs::create_directories(fs::path(at(link)).parent_path(), ec);
    if (ec) return base::PathErrno("mkdir", fs::path(at(link)).parent_path().string(), ec.value());
    return maybeCreateSymlink(x.string(), link);
  });
  if (err) return err;
  for (const std::string& link : obsolete) {
    const std::string path = at(link);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return base::Errorf("lstat %s: %w", path, base::Errno(errno));
    }
    if (!S_ISLNK(st.st_mode)) continue;
    std::error_code ec;
    fs::path stored = fs::read_symlink(path, ec);
    if (ec) return base::Errorf("reading obsolete symlink %s: %w", path, base::Errno(ec.value()));
    if (stored.string() != (fs::path(tools) / fs::path(link).relative_path()).string()) continue;
    if (::unlink(path.c_str()) != 0) return base::Errorf("removing obsolete symlink %s: %w", path, base::Errno(errno));
  }
  Log().Info("cli tools successfully installed");
  return {};
}

base::Error CliTools::depopulateCliTools(const std::string& tools) const {
  return walk(tools, [&](const fs::path& x, bool isDir) -> base::Error {
    if (isDir) return {};
    return maybeRemoveSymlink(x.string(), "/" + x.lexically_relative(tools).string());
  });
}

base::Error CliTools::symlinkComposePluginToBinDir(const std::string& tools) const {
  if (auto err = maybeRemoveSymlink(composeOld(tools), composeLink())) return err;
  return maybeCreateSymlink(composePlugin(tools), composeLink());
}

base::Error CliTools::unlinkComposePlugin(const std::string& tools) const {
  if (auto err = maybeRemoveSymlink(composePlugin(tools), composeLink())) {
    return base::Errorf("removing norvak-compose symlink: %w", err);
  }
  return {};
}

base::Error CliTools::cleanupCliTools(const std::string& tools) const {
  std::vector<base::Error> errs;
  for (base::Error err : {unlinkCredentialHelper(), depopulateCliTools(tools), unlinkComposePlugin(tools)}) {
    if (err) errs.push_back(err);
  }
  return base::Join(errs);
}

base::Error waitForDirectoryContents(const base::Context& ctx, const std::string& dir, base::Duration limit) {
  auto start = std::chrono::steady_clock::now();
  auto lastLog = start;
  while (true) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return base::PathErrno("open", dir, ec.value());
    if (it != fs::directory_iterator()) return {};
    auto now = std::chrono::steady_clock::now();
    base::Duration waited = now - start;
    if (waited > limit) return base::Errorf("directory %s is still empty after %s", dir, base::FormatDuration(waited));
    if (now - lastLog > std::chrono::seconds(10)) {
      Log().Infof("still waiting for directory %s contents after %s", dir, base::FormatDuration(waited));
      lastLog = now;
    }
    if (ctx.WaitFor(std::chrono::seconds(1))) return ctx.Err();
  }
}

}  // namespace norvak::osmason::guestlink
