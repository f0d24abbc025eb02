// The command-line tools in a user's distribution: every file of the system distribution's
// tools folder T is linked at the same path of the distribution's own tree, the compose plug-in
// is also a command of its own, and the Windows credential helper is reached through a mount
// of the installation's resources folder. Links are only ever compared by their stored target
// text, so the user's own files and links the user re-pointed are left alone.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace norvak::osmason::guestlink {

inline constexpr const char* kResourcesMount = "/Norvak/host";

// The folder every link of T is made under ("/" in the product; a test's folder in tests).
struct CliTools {
  std::string root = "/";
  // The program that mounts the resources folder.
  std::string mountProgram = "mount";

  // The group's id from the group file, else the name itself when it is a decimal number.
  static base::Result<int> lookupGID(const std::string& name, const std::string& groupFile = "/etc/group");

  base::Error maybeCreateSymlink(const std::string& target, const std::string& link) const;
  base::Error maybeRemoveSymlink(const std::string& target, const std::string& link) const;
  base::Error ensureResourcesMounted(const base::Context& ctx, const std::string& source) const;
  base::Error ensureResourcesUnmounted() const;
  base::Error linkCredentialHelper(const base::Context& ctx, const std::string& resources) const;
  base::Error unlinkCredentialHelper() const;
  base::Error populateCliTools(const std::string& tools, const std::vector<std::string>& obsolete) const;
  base::Error depopulateCliTools(const std::string& tools) const;
  base::Error symlinkComposePluginToBinDir(const std::string& tools) const;
  base::Error unlinkComposePlugin(const std::string& tools) const;
  // cleanup-cli-tools: each step whether or not the ones before failed; their errors joined.
  base::Error cleanupCliTools(const std::string& tools) const;

 private:
  std::string at(const std::string& path) const;
};

// The links that earlier versions made and this one removes.
const std::vector<std::string>& obsoleteLinks();

// Waits, a second at a time, until the folder has an entry; a missing folder fails at once.
base::Error waitForDirectoryContents(const base::Context& ctx, const std::string& dir, base::Duration limit);

}  // namespace norvak::osmason::guestlink
