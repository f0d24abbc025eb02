/*
 * Finds, checks, creates and removes the symbolic links through which the program's command-line
 * tools are reached from a folder on the user's path. NewCmdlineSetup resolves the user and the
 * folders of the installation once, and the installer's methods compare or link against those. The
 * table in Binaries() drives the checks, the installation and the removal of commands, so a tool
 * is added or retired there. The path helpers at the top treat an absent path as a normal answer
 * and return errors only for other failures. A separate function asks a CLI plugin for its version
 * by running it.
 */
#include "common/pkg/cmdline/cmdline.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/semver.h"
#include "cli/plugins/manager/manager.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "platform/env.h"
#include "platform/filepath.h"

namespace norvak::cmdline {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("cmdline");
  return l;
}

// One setting for the whole process, not per installer; it is atomic so that it can be set and
// read from different threads.
std::atomic<bool> translumeIncluded{false};

// lstat: absent is (false, no error); another failure is the errno.
struct pathInfo {
  bool exists = false;
  struct stat st {};
};
// Looks at the link itself, so a link with a missing target still exists here. ENOTDIR also means
// absent: /a/file/x cannot exist when /a/file is a plain file.
base::Result<pathInfo> lstatPath(const std::string& path) {
  pathInfo info;
  if (::lstat(path.c_str(), &info.st) == 0) {
    info.exists = true;
    return info;
  }
  if (errno == ENOENT || errno == ENOTDIR) return info;
  return base::PathErrno("lstat", path, errno);
}

// Follows links, so a link whose target is gone counts as absent. Callers rely on this difference
// from lstatPath to tell a broken link from a working one.
base::Result<pathInfo> statPath(const std::string& path) {
  pathInfo info;
  if (::stat(path.c_str(), &info.st) == 0) {
    info.exists = true;
    return info;
  }
  if (errno == ENOENT || errno == ENOTDIR) return info;
  return base::PathErrno("stat", path, errno);
}

base::Result<std::string> readLink(const std::string& path) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return base::PathErrno("readlink", path, errno);
  // readlink returns a byte count and adds no terminator, so the buffer must be cut to that
  // length.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// A folder to look into: absent gives false, another failure "stat directory".
base::Result<bool> folderExists(const std::string& folder) {
  auto info = statPath(folder);
  if (!info.ok()) return base::Errorf("stat directory %s: %w", folder, info.error());
  return info->exists;
}

base::Result<bool> isSymlink(const std::string& path) {
  auto info = lstatPath(path);
  if (!info.ok()) return base::Errorf("lstat %s: %w", path, info.error());
  return info->exists && S_ISLNK(info->st.st_mode);
}

// Compares the stored text of the link, not the file it leads to. A relative link, or another
// spelling of the same target, therefore counts as different.
base::Result<bool> isSymlinkTo(const std::string& path, const std::string& target) {
  auto link = isSymlink(path);
  if (!link.ok()) return base::Errorf("checking if %s is a symlink: %w", path, link.error());
  if (!*link) return false;
  auto got = readLink(path);
  if (!got.ok()) {
    // The link may vanish between the check and the read; that counts as not being the link.
    if (base::ErrnoOf(got.error()) == ENOENT) return false;
    return base::Errorf("reading symling %s: %w", path, got.error());
  }
  log().Info("symlink", path, "points to", *got);
  return *got == target;
}

// Running it again is harmless, as a link that is already right is left alone. Anything else under
// that name, a plain file included, is unlinked first because symlink does not overwrite. A
// directory cannot be unlinked and ends in an error.
base::Error makeSymlink(const std::string& link, const std::string& target) {
  auto already = isSymlinkTo(link, target);
  if (!already.ok()) return base::Errorf("checking if %s is a symlink to %s: %w", link, target, already.error());
  if (*already) return {};
  // Looked at without following, so that a broken link is found and removed too.
  auto info = lstatPath(link);
  if (info.ok() && info->exists && ::unlink(link.c_str()) != 0) {
    return base::Errorf("removing symlink %s: %w", link, base::PathErrno("remove", link, errno));
  }
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return base::Errorf("creating symlink %s -> %s: %w", target, link, base::PathErrno("symlink", link, errno));
  }
  return {};
}

// A program of that name in the folder (or, folder empty, on the search path).
bool programFound(const std::string& folder, const std::string& name) {
  if (folder.empty()) return base::LookPath(name).ok();
  // access follows links, so a link to a missing program does not count as found.
  return ::access(platform::Join(folder, name).c_str(), X_OK) == 0;
}

// An empty name means the user the process runs as. A lookup without a match returns zero and
// leaves found null, so the two outcomes are checked separately.
base::Result<User> lookupUser(const std::string& username) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  const int rc = username.empty() ? ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)
                                  : ::getpwnam_r(username.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return base::Errno(rc);
  if (!found) {
    return username.empty() ? base::Errorf("user: unknown userid %d", ::getuid())
                            : base::Errorf("user: unknown user %s", username);
  }
  // The strings in pw point into buf, so they are copied into the result before buf goes away.
  User u{std::to_string(pw.pw_uid), std::to_string(pw.pw_gid), pw.pw_name, pw.pw_gecos ? pw.pw_gecos : "",
         pw.pw_dir};
  return u;
}

// NewCmdlineSetup fills the fields before handing the object out, and the methods only read them.
// Folder arguments name the place where the links live; the fields name the places the links lead
// to.
class installer : public CmdlineInstaller {
 public:
  // Written with its namespace because inside this class User is the name of a method, which hides
  // the type.
  cmdline::User user;
  std::string NorvakHome, NorvakHomeBin, BinResourcesPath, CliPluginsFolder, CliPath;

  const Binary& row(std::string_view name) const {
    for (const auto& b : Binaries()) {
      if (b.Name == name) return b;
    }
    base::ThrowPanic(base::Errorf("no tool %s", name));
  }

  // The file a link should lead to, built from the internal name and not the public one:
  // kubectl.norvak leads to kubectl in the resources folder.
  std::string getInternalPath(const Binary& b) const {
    if (b.InternalName == "norvak") return CliPath;
    return platform::Join(b.CliPlugin ? CliPluginsFolder : BinResourcesPath, b.InternalName);
  }

  // Tries the target first and the link second, so that a broken link is still reported as
  // present.
  base::Result<bool> existInPath(const Binary& b, const std::string& folder) const {
    const std::string path = platform::Join(folder, b.Name);
    auto info = statPath(path);
    if (!info.ok()) return base::Wrap(info.error(), "lstat binary");
    if (info->exists) return true;
    auto l = lstatPath(path);
    if (!l.ok()) return base::Wrap(l.error(), "lstat binary");
    if (!l->exists || !S_ISLNK(l->st.st_mode)) return false;
    auto target = readLink(path);
    return target.ok() && !target->empty();  // a link whose target is gone still counts
  }

  // False for a missing target, and for a plain file, where readlink gives EINVAL. The parameter
  // named base does not disturb calls such as base::Wrap, because a name before :: is looked up
  // among namespaces and types only.
  base::Result<bool> isSymlinkedTo(const Binary& b, const std::string& folder, const std::string& base) const {
    const std::string path = platform::Join(folder, b.Name);
    auto info = statPath(path);
    if (!info.ok()) return base::Wrap(info.error(), "readlink lstat");
    if (!info->exists) return false;
    auto target = readLink(path);
    if (!target.ok()) {
      const int e = base::ErrnoOf(target.error());
      if (e == ENOENT || e == EINVAL) return false;
      return base::Wrap(target.error(), base::Sprintf("readlink %s", b.Name));
    }
    return *target == platform::Join(base, b.InternalName);
  }

  base::Error CleanNorvakCliPlugins() override { return {}; }

  // Sorts the tools into wrong (present, but not a link to this installation) and missing. An
  // absent folder gives an empty status. A deprecated tool is reported when it is wrong but not
  // when it is missing.
  base::Result<BinariesStatus> GetBinariesValidity(const std::string& folder, bool all) override {
    auto exists = folderExists(folder);
    if (!exists.ok()) return exists.error();
    BinariesStatus status;
    if (!*exists) return status;
    const auto& rows = Binaries();
    // Without all, only the first row is checked, so norvak must stay at the top of the table.
    for (size_t i = 0; i < (all ? rows.size() : 1); ++i) {
      const Binary& b = rows[i];
      if (b.Optional) continue;
      auto present = existInPath(b, folder);
      if (!present.ok()) return base::Wrap(present.error(), "check binary presence " + b.Name);
      const std::string path = platform::Join(folder, b.Name);
      if (*present) {
        const std::string& base = b.CliPlugin ? CliPluginsFolder : BinResourcesPath;
        auto linked = isSymlinkedTo(b, folder, base);
        if (!linked.ok()) {
          return base::Wrap(linked.error(), base::Sprintf("symlink check binary %s, from: %s, to %s", b.Name, folder, base));
        }
        if (!*linked) {
          log().Info("symlink", path, "is pointing to", getInternalPath(b), ", expected parent dir: ", BinResourcesPath);
          // For a plain file there is no link to read; the target then stays empty and the entry
          // is still recorded.
          std::string target;
          if (auto t = readLink(path); t.ok()) target = *t;
          else log().Warnf("reading link %s, %v", path, t.error());
          status.WrongBinaries.push_back({b.Name, path, target});
        }
      } else if (!b.Deprecated) {
        status.MissingBinary.push_back({b.Name, "", ""});
      }
    }
    return status;
  }

  std::string GetNorvakHome() override { return NorvakHome; }
  std::string GetNorvakHomeBin() override { return NorvakHomeBin; }

  SocketValidity GetSocketConfigurationValidity() override {
    SocketValidity v;
    v.launchDaemon.Exists = true;
    v.socketLaunchDaemon.Valid = true;
    v.socket.Valid = true;
    return v;
  }

  // Asks only whether one of the names is taken, whatever it points to: a broken link or a plain
  // file counts too. A path that cannot be examined is passed over.
  base::Result<bool> HasAnyNorvakBinariesOnPath(const std::string& folder) override {
    auto exists = folderExists(folder);
    if (!exists.ok()) return exists.error();
    if (!*exists) return false;
    for (const auto& b : Binaries()) {
      if (b.Optional) continue;
      auto info = lstatPath(platform::Join(folder, b.Name));
      if (info.ok() && info->exists) {
        log().Info("binary ", b.Name, " is already installed in ", folder);
        return true;
      }
    }
    return false;
  }

  bool HasDefaultNorvakSocketSet() override { return true; }

  base::Result<bool> HasNorvakBinariesOnPath(const std::string& folder, bool all) override {
    auto status = GetBinariesValidity(folder, all);
    if (!status.ok()) return status.error();
    return status->WrongBinaries.empty() && status->MissingBinary.empty();
  }

  // True when each entry of the installation's plugin folder has a link of the same name in the
  // user's folder. The link may lead to the installation or to the modules folder. With no entries
  // to check the answer is true.
  base::Result<bool> HasNorvakCliPlugins() override {
    const std::string userPlugins = platform::Join(NorvakHome, "cli-plugins");
    const std::string modulePlugins = platform::Join(NorvakHome, "modules", "cli-plugins");
    log().Infof("check if plugins are installed in %s", userPlugins);
    auto exists = folderExists(userPlugins);
    if (!exists.ok()) return exists.error();
    if (!*exists) return false;
    std::error_code ec;
    std::vector<std::string> entries;
    // On an error the iterator becomes the end iterator and ec is set, so the loop stops and the
    // check after it tells failure from completion.
    for (std::filesystem::directory_iterator it(CliPluginsFolder, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(it->path().filename().string());
    }
    if (ec) {
      // An installation without a plugin folder is answered with false, not with an error.
      if (ec == std::errc::no_such_file_or_directory) return false;
      return base::Errorf("reading the cli plugins folder: %w", base::PathErrno("open", CliPluginsFolder, ec.value()));
    }
    for (const auto& name : entries) {
      const std::string link = platform::Join(userPlugins, name);
      auto toInstall = isSymlinkTo(link, platform::Join(CliPluginsFolder, name));
      auto toModule = isSymlinkTo(link, platform::Join(modulePlugins, name));
      // An error while reading a link counts as not matching, so it leads to false and does not
      // end the check with an error.
      if (!(toInstall.ok() && *toInstall) && !(toModule.ok() && *toModule)) {
        log().Infof("%s is missing in %s or points to the wrong binary", name, userPlugins);
        return false;
      }
    }
    log().Infof("all CLI plugins are installed in %s", userPlugins);
    return true;
  }

  base::Result<bool> HasKubernetesHostMapping() override {
    const std::string file = "/etc/hosts";
    std::ifstream in(file);
    if (!in) {
      if (errno == ENOENT) return false;
      return base::Errorf("reading file %s: %w", file, base::Errno(errno));
    }
    std::string line;
    while (std::getline(in, line)) {
      // Only the first 64 KiB of a line are searched.
      if (line.size() > 64 * 1024) line.resize(64 * 1024);
      // A plain text search, so the name also counts inside a comment or as part of a longer name.
      if (line.find(KubernetesHost) != std::string::npos) return true;
    }
    return false;
  }

  void IncludeTranslume(bool include) override { translumeIncluded.store(include); }
  base::Error InstallNorvakCliPlugins() override { return {}; }

  // kubectl is linked only when the folder has no working one, which keeps a copy the user put
  // there. The ECR helper is looked for on the whole search path instead. A broken kubectl link
  // counts as not found and is made anew.
  base::Result<bool> shouldSymlink(const Binary& b, const std::string& folder) const {
    if (b.Deprecated) return false;
    if (b.Name == "kubectl") return !programFound(folder, "kubectl");
    if (b.Name == "norvak-credential-ecr-login") return !programFound("", b.Name);
    return true;
  }

  // Stops at the first failure and keeps the links made so far. A later run picks up from there,
  // since makeSymlink leaves correct links untouched.
  base::Error InstallNorvakCommands(const std::string& folder) override {
    if (platform::LookupEnv("DEVHOME")) {
      log().Info("skipping symlinks installation in development mode");
      return {};
    }
    if (auto err = platform::MkdirAll(folder, 0755)) return base::Errorf("creating %s directory: %w", folder, err);
    for (const auto& b : Binaries()) {
      const std::string link = platform::Join(folder, b.Name);
      auto should = shouldSymlink(b, folder);
      if (!should.ok()) return base::Errorf("checking should symlink %s: %w", link, should.error());
      if (*should) {
        const std::string target = getInternalPath(b);
        // A tool that this installation does not contain is skipped without an error, so no link
        // to a missing file is made.
        auto info = statPath(target);
        if (info.ok() && info->exists) {
          if (auto err = makeSymlink(link, target)) return base::Errorf("symlinking %s: %w", link, err);
        }
      }
      // Retired tools are cleaned up during installation, but only if they are links; a plain file
      // of that name stays.
      if (b.Deprecated) {
        auto l = isSymlink(link);
        if (l.ok() && *l && ::unlink(link.c_str()) != 0) {
          return base::Errorf("removing old symlink %s: %w", link, base::PathErrno("remove", link, errno));
        }
      }
    }
    return {};
  }

  base::Result<bool> IsPathWritable(const std::string& folder) override {
    auto exists = folderExists(folder);
    if (!exists.ok()) return exists.error();
    return false;
  }

  base::Error RemoveNorvakCliPlugins() override { return {}; }

  // Goes through the whole table even after a failure and returns the failures joined, so that one
  // stubborn link does not keep the rest in place. Names that are not links are left alone.
  base::Error RemoveNorvakCommands(const std::string& folder) override {
    std::vector<base::Error> errs;
    for (const auto& b : Binaries()) {
      const std::string path = platform::Join(folder, b.Name);
      auto l = isSymlink(path);
      base::Error err;
      if (!l.ok()) err = base::Errorf("checking if %s is a symlink: %w", path, l.error());
      else if (*l && ::unlink(path.c_str()) != 0) err = base::Errorf("removing %s: %w", path, base::PathErrno("remove", path, errno));
      if (err) errs.push_back(base::Errorf("removing symlink %s: %w", path, err));
    }
    return base::Join(std::move(errs));
  }

  cmdline::User User() override { return user; }
};

}  // namespace

// The public name comes first, then the file name inside the installation. Both kubectl and
// kubectl.norvak lead to the same file, so the bundled program can be reached even where the
// user's own kubectl keeps the plain name.
const std::vector<Binary>& Binaries() {
  static const std::vector<Binary> table = {
      {"norvak", "norvak"},
      {"norvak-compose", "norvak-compose", false, false, true},
      {"norvak-machine", "norvak-machine", true},
      {"tunnelry", "com.norvak.tunnelry", true},
      {"brisco-tool", "brisco-tool"},
      {"norvak-credential-desktop", "norvak-credential-desktop"},
      {"norvak-credential-osxkeychain", "norvak-credential-osxkeychain"},
      {"norvak-credential-ecr-login", "norvak-credential-ecr-login", false, true},
      {"kubectl", "kubectl", false, true},
      {"kubectl.norvak", "kubectl"},
      {"translume", "translume"},
  };
  return table;
}

bool TranslumeIncluded() { return translumeIncluded.load(); }

// root is the folder that contains "Norvak", not that folder itself: root /opt gives
// /opt/Norvak/resources/bin, with the CLI at /opt/Norvak/resources/bin/norvak. An empty root means
// the place is looked up.
base::Result<std::shared_ptr<CmdlineInstaller>> NewCmdlineSetup(const std::string& username, const std::string& root) {
  auto user = lookupUser(username);
  if (!user.ok()) return user.error();
  auto in = std::make_shared<installer>();
  in->user = *user;
  std::string installRoot = root;
  if (installRoot.empty()) {
    auto app = paths::InstallPaths().Dir();
    if (!app.ok()) {
      log().Warnf("Could not find install path: %v", app.error());
      // Dir drops the last element, so this yields the first Norvak folder under ProgramFiles; the
      // second one is added again below.
      installRoot = platform::Dir(platform::Join(platform::Getenv("ProgramFiles"), "Norvak", "Norvak"));
    } else {
      installRoot = platform::Dir(*app);
    }
  }
  in->BinResourcesPath = platform::Join(installRoot, "Norvak", "resources", "bin");
  in->CliPluginsFolder = platform::Join(installRoot, "Norvak", "resources", "cli-plugins");
  // A development root overrides both folders, even when the caller passed a root. CliPath is
  // derived from the result and so must be set after this.
  if (std::string dev = paths::DevelopmentRoot(); !dev.empty()) {
    in->BinResourcesPath = platform::Join(dev, "win", "build", "win", "resources", "bin");
    in->CliPluginsFolder = platform::Join(dev, "win", "build", "win", "resources", "cli-plugins");
  }
  // The home folder comes from the user's account entry, not from the environment, so it is right
  // for a user other than the current one.
  in->NorvakHome = platform::Join(in->user.HomeDir, ".norvak");
  in->NorvakHomeBin = platform::Join(in->NorvakHome, "bin");
  in->CliPath = platform::Join(in->BinResourcesPath, "norvak");
  return std::shared_ptr<CmdlineInstaller>(in);
}

// Runs the plugin with its metadata subcommand and takes the version from the JSON it prints,
// waiting at most three seconds.
base::Result<std::string> extractCliPluginVersion(const std::string& path) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  base::Command cmd(ctx, path, {std::string(cli::plugins::manager::MetadataSubcommandName)});
  cmd.Stderr = base::Stdio::Null();
  auto [out, err] = cmd.Output();
  // Called only once the output is complete, because cancelling the context earlier would end the
  // command.
  cancel();
  if (err) return base::Errorf("running %s norvak-cli-plugin-metadata: %w", path, err);
  cli::plugins::manager::Metadata meta;
  if (auto e = base::json::Unmarshal(out, meta)) return base::Errorf("unmarshalling %s output: %w", path, e);
  // The validity check wants a leading v, so 1.2.3 becomes v1.2.3. An empty version becomes a bare
  // v and is refused.
  std::string version = meta.Version.starts_with("v") ? meta.Version : "v" + meta.Version;
  if (!base::semver::IsValidGo(version)) return base::Errorf("invalid version %s", version);
  return version;
}

}  // namespace norvak::cmdline
