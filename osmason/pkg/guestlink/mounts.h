// The mount manager of a user's WSL distribution: publishes paths of the distribution by
// binding them into the distribution's own folder under the shared WSL mount folder, whose
// other side the VM sees, and hands back the VM's path of each bind. The paths in use are
// recorded in a state file so that a restarted guestlink makes their binds ready again.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "common/pkg/proxy/wslmounts.h"

namespace norvak::osmason::guestlink {

inline constexpr const char* kMountsStateFile = "/var/lib/norvak-desktop/mounts.data";

// One published path.
struct mountEntry {
  std::string source;
  // The file name of its bind under the share root.
  std::string name;
  // The SHA-256 name of the mount-table line of the bind as last made or seen; "" unknown.
  std::string lastMountHash;
};

// The lines of a state file, in file order. A line without ":" fails the whole file.
base::Result<std::vector<mountEntry>> parseMountsFile(std::string_view text);
// The state file's text of the given entries.
std::string formatMountsFile(const std::vector<mountEntry>& entries);

// The text's SHA-256 digest (white space around it ignored) in lower-case hexadecimal.
std::string hashString(std::string_view text);

// configFile: the state file; intermediateShareRoot: where the binds are made;
// intermediateShareRootFromNorvakDesktop: the same folder as the VM sees it; automountRoot:
// where WSL mounts the Windows drives. Makes the binds of the state file ready.
base::Result<std::shared_ptr<proxy::WslMountManager>> NewWslMountManager(std::string configFile,
                                                                        std::string intermediateShareRoot,
                                                                        std::string intermediateShareRootFromNorvakDesktop,
                                                                        std::string automountRoot);

}  // namespace norvak::osmason::guestlink
