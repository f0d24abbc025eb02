// storewell: the program of the legacy data distribution. It binds the distribution's
// "/isocache" and "/data" into its own folder under the WSL folder that every distribution
// shares, where kindling in the system's distribution finds them, and stays until a signal so
// that the distribution keeps running with its mounts. The mounts outlive it; "unmount" removes
// them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "common/pkg/mountinfo/mountinfo.h"

namespace norvak::osmason::storewell {

inline constexpr const char* kSharedDir = "/mnt/wsl/";
inline constexpr const char* kDataDistro = "norvak-desktop-data";

// Runs storewell with its arguments (without the program's name); returns the exit status.
// Failures end the process with a fatal log line.
int Main(const std::vector<std::string>& args);

// Binds root + "/isocache" and root + "/data" at shared + "/isocache" and shared + "/data",
// replacing what is mounted there. root is "" but in tests.
base::Error setupSharedMounts(const std::string& shared, const std::string& root = "");
// Detaches both binds where they are mounted.
base::Error removeSharedMounts(const std::string& shared);
// One bind: folder (root + folder on this machine) at shared + folder.
base::Error makeBindMount(const mountinfo::Table& table, const std::string& shared, const std::string& folder,
                          const std::string& root = "");

}  // namespace norvak::osmason::storewell
