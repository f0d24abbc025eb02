/*
 * Writes the two starting files of a private marketplace folder and installs such a folder
 * machine-wide. runInit hands two built-in texts to generateFile, which leaves a file alone once
 * it exists. runApply reads the source policy first, puts it in place only where none is
 * installed, and then lets copyTree merge the marketplace folder, one call per folder. Files are
 * written through the atomic writer with fixed permission bits. Failures come back as base::Error
 * values, and steps done before a failure stay done.
 */
#include "common/cmd/addonward/admin/admin.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "common/cmd/addonward/admin/folder.h"
#include "platform/atomicwriter.h"
#include "platform/env.h"

namespace norvak::addonward::admin {

namespace fs = std::filesystem;

// The header's extern declaration gives this constant external linkage; a namespace-scope const
// would otherwise be local to its source file. The text is written byte for byte, final line feed
// included, and the test checks its length, so an edit here changes that number too.
const std::string_view kDefaultAdminSettings = R"({
  "configurationFileVersion": 2,
  "extensionsPrivateMarketplace": {
    "value": true,
    "locked": true
  },
  "onlyMarketplaceExtensions": {
    "value": true,
    "locked": true
  },
  "extensionsPrivateMarketplaceAdminContactURL": {
    "value": "",
    "locked": true
  }
}
)";

// Adjacent literals join without a separator, so the sentence broken after "used by " is one line
// in the file.
const std::string_view kDefaultExtensionsList =
    "#\n"
    "# List your extensions here, one extension image per line.\n"
    "# Extensions images can be public hub images, private hub images or images on other registries.\n"
    "# Optionally specify a version tag in order to pin extension versions. Latest semver tag will be used by "
    "default.\n"
    "#\n"
    "# norvak/disk-usage-extension\n"
    "# myorg/my-extension-image\n"
    "# myorg/my-other-extension-image:1.0.0";

namespace {

// The owner may write, everyone else may read and enter. copyTree sets this with chmod on the
// folders it fills, so the source folder's bits are not carried over.
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// b has to be relative: with an absolute right-hand side, operator/ drops a altogether.
std::string join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }


// A path that must not lead elsewhere: a symbolic link there is refused, not followed.
base::Error refuseLink(const std::string& path) {
  // lstat looks at the link itself, where stat would report on its target. A path that does not
  // exist yet passes, as callers ask before creating it.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return base::Errorf("%s is a symbolic link; refusing to write through it", path);
  }
  return {};
}

// The source is read whole before the destination is touched, so an unreadable source leaves the
// installed copy as it was.
base::Error copyFile(const std::string& from, const std::string& to) {
  auto data = ReadFile(from);
  if (!data) return data.error();
  if (auto err = refuseLink(to)) return err;
  return platform::atomicwriter::WriteFile(to, *data, kFileMode);
}

// Merges the tree from into to: same relative paths are replaced, other files stay. Only
// folders and regular files are copied; a symbolic link could hand every user a writable
// target, so it is left behind with a line saying so.
base::Error copyTree(const std::string& from, const std::string& to, const Printer& print) {
  if (auto err = refuseLink(to)) return err;
  if (auto err = MakeFolders(to)) return err;
  // An earlier installation's folder may have been left writable by everyone.
  if (::chmod(to.c_str(), kDirMode) != 0) return base::Errorf("chmod %s: %s", to, std::strerror(errno));
  std::error_code ec;
  // ec serves both the constructor and increment: a source that cannot be opened skips the loop, a
  // failed step ends it, and the check after the loop reports either one.
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string src = it->path().string(), dst = join(to, name);
    // symlink_status does not follow links, so a link to a folder is seen as a link and not walked
    // into.
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      print(base::Sprintf("%s is a symbolic link; not copied.", src));
    } else if (fs::is_directory(status)) {
      if (auto err = copyTree(src, dst, print)) return err;
    } else if (fs::is_regular_file(status)) {
      if (auto err = copyFile(src, dst)) return err;
    } else {
      print(base::Sprintf("%s is not a regular file; not copied.", src));
    }
  }
  if (ec) return base::Errorf("reading %s: %s", from, ec.message());
  return {};
}

// False has two meanings: with err untouched nothing is there, with err set the path could not be
// examined. A dangling link counts as existing, because lstat sees the link.
bool exists(const std::string& path, base::Error& err) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) err = base::Errorf("stat %s: %s", path, std::strerror(errno));
  return false;
}

}  // namespace

std::pair<std::string, std::string> getDefaultPaths() {
  std::string base = platform::Getenv("ProgramData");
  if (base.empty()) base = "C:\\ProgramData";
  const std::string machine = join(base, "NorvakDesktop");
  return {machine, join(machine, "extension-marketplace")};
}

base::Error generateFile(const std::string& dir, const std::string& name, std::string_view content,
                         const Printer& print) {
  // An error while looking needs no handling: exists then says false and MakeFolders is tried,
  // whose own error is returned.
  base::Error ignored;
  if (!exists(dir, ignored)) {
    if (auto err = MakeFolders(dir)) return err;
  }
  const std::string path = join(dir, name);
  base::Error err;
  if (exists(path, err)) {
    print(path + " file already exists.");
    return {};
  }
  if (err) return err;
  if (auto werr = platform::atomicwriter::WriteFile(path, content, kFileMode)) return werr;
  print(path + " file created.");
  return {};
}

base::Error runInit(const std::string& outputDir, const Printer& print) {
  if (auto err = generateFile(outputDir, "admin-settings.json", kDefaultAdminSettings, print)) return err;
  return generateFile(outputDir, "extensions.txt", kDefaultExtensionsList, print);
}

base::Error runApply(const std::string& source, const Printer& print) {
  std::error_code ec;
  const std::string src = fs::absolute(source, ec).string();
  if (ec) return base::Errorf("%s: %s", source, ec.message());
  const auto [machine, marketplace] = getDefaultPaths();
  const std::string srcPolicy = join(src, "admin-settings.json"), dstPolicy = join(machine, "admin-settings.json");

  // Only the administrator's own file may become the machine's policy.
  auto policy = ReadFile(srcPolicy);
  // Stopping here, before the machine-wide folder is touched, means that a source without a policy
  // file installs nothing.
  if (!policy) return policy.error();
  base::Error err;
  if (!exists(dstPolicy, err)) {
    if (err) return err;
    if (auto merr = refuseLink(machine)) return merr;
    if (auto merr = MakeFolders(machine)) return merr;
    if (auto werr = platform::atomicwriter::WriteFile(dstPolicy, *policy, kFileMode)) return werr;
  } else {
    auto current = ReadFile(dstPolicy);
    if (!current) return current.error();
    // Blanks at both ends do not count as a difference. A policy that does differ is kept too and
    // only reported, and the marketplace copy goes on in both cases.
    if (base::TrimSpace(*current) == base::TrimSpace(*policy)) {
      print(dstPolicy + " file unchanged.");
    } else {
      print("Admin settings file already exists at " + dstPolicy + "; please manually merge any changes if needed.");
    }
  }
  // The branch for an existing policy has not checked machine, and copyTree checks only the
  // marketplace folder and what lies below it.
  if (auto cerr = refuseLink(machine)) return cerr;
  if (auto cerr = copyTree(join(src, "extension-marketplace"), marketplace, print)) return cerr;
  print("Private marketplace applied to Norvak Desktop.");
  print("Remember to quit and start Norvak Desktop and sign in to see the applied changes.");
  return {};
}

}  // namespace norvak::addonward::admin
