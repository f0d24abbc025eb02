// The engine's socket at /var/run/norvak.sock for tests: the volume synchronisation binds it
// into its container, as the VM has it. This machine has none there, and its /run is shared by
// everyone on it, so the test process moves into a mount namespace of its own whose /run is an
// overlay of the machine's: the socket exists for this process and the engine it starts, and
// goes when the process ends, whatever way it ends.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/format.h"

namespace norvak::worktable::manager::testing {

inline constexpr const char* kEngineSocketPath = "/run/norvak.sock";

// The engine's address book and name servers: every engine on this machine puts its containers
// on the same bridges, so a copy of its own (the overlay's, once written) would hand out
// addresses that another engine's containers hold.
inline constexpr const char* kMachinesNetworkState = "/run/containers/networks";

// Before the engine starts (it must live in the namespace): dir holds the overlay's own layers.
// Only the calling thread moves, and the programs it starts from then on.
inline base::Error EnterPrivateRun(const std::string& dir) {
  auto fail = [](const char* step) { return base::Errorf("%s: %s", step, std::strerror(errno)); };
  std::error_code ec;
  std::filesystem::create_directories(kMachinesNetworkState, ec);
  if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("making / private");
  // Held aside while the overlay covers /run, then put back over the overlay's view of it.
  const std::string aside = dir + "/machine-networks";
  std::filesystem::create_directories(aside, ec);
  std::filesystem::create_directories(dir + "/upper", ec);
  std::filesystem::create_directories(dir + "/work", ec);
  if (::mount(kMachinesNetworkState, aside.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return fail("holding the machine's network state");
  }
  const std::string options = "lowerdir=/run,upperdir=" + dir + "/upper,workdir=" + dir + "/work";
  if (::mount("overlay", "/run", "overlay", 0, options.c_str()) != 0) return fail("overlay on /run");
  if (::mount(aside.c_str(), kMachinesNetworkState, nullptr, MS_BIND, nullptr) != 0) {
    return fail("binding the machine's network state");
  }
  ::umount2(aside.c_str(), MNT_DETACH);
  return {};
}

// The engine's socket at /run/norvak.sock, once the engine listens.
inline base::Error BindEngineSocket(const std::string& socket) {
  int fd = ::open(kEngineSocketPath, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("creating %s: %s", kEngineSocketPath, std::strerror(errno));
  ::close(fd);
  if (::mount(socket.c_str(), kEngineSocketPath, nullptr, MS_BIND, nullptr) != 0) {
    return base::Errorf("binding %s: %s", socket, std::strerror(errno));
  }
  return {};
}

// After the engine has gone: the overlay leaves, so its layers can be removed.
inline void LeavePrivateRun() {
  ::umount2(kEngineSocketPath, MNT_DETACH);
  ::umount2(kMachinesNetworkState, MNT_DETACH);
  ::umount2("/run", MNT_DETACH);
}

}  // namespace norvak::worktable::manager::testing
