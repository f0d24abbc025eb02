// The system's WSL distribution in the wsl stand-in for tests and benchmarks, with this
// machine's root as the distribution's root (as this machine's root stands for the VM image
// elsewhere): it is imported small, then its root becomes a link to "/", and the VM's programs
// go into its programs folder. Its folders live outside /tmp, which the VM has a /tmp of its
// own over.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"
#include "base/process.h"
#include "platform/localvm/localvm.h"
#include "standins/wsl/wsl_testing.h"

namespace norvak::corehost::engines::testing {

// The system distribution's name and the host folder its VM sees as its socket folder.
struct DistroOptions {
  std::string Distro = "norvak-desktop";
  std::string SocketDir;
};

class HostRootDistro {
 public:
  // prefix + pid is the folder; leftovers of killed runs with the same prefix are removed.
  explicit HostRootDistro(const std::string& prefix) : dir_(prefix + std::to_string(getpid())) {
    wsl::testing::RemoveLeftovers(prefix);
    std::filesystem::create_directories(dir_);
    setenv("NORVAK_WSL_DIR", (dir_ + "/wsl").c_str(), 1);
    setenv("E2E_TEST_WSL_PATH", NORVAK_WSL_PATH, 1);
    opts_.SocketDir = dir_ + "/wsl/run/" + opts_.Distro + "/sockets";
  }
  ~HostRootDistro() {
    std::error_code ec;
    // The link first: nothing below may reach this machine's root through it.
    std::filesystem::remove(dir_ + "/distro/rootfs", ec);
    UnregisterAll();
    wsl::testing::DetachLeftoverDisks(dir_);
    std::filesystem::remove_all(dir_, ec);
    unsetenv("NORVAK_WSL_DIR");
    unsetenv("E2E_TEST_WSL_PATH");
  }
  HostRootDistro(const HostRootDistro&) = delete;
  HostRootDistro& operator=(const HostRootDistro&) = delete;

  base::Error Register() {
    if (auto err = wsl::testing::MakeImage(dir_ + "/image-work", dir_ + "/image.tar")) return err;
    base::Command import(NORVAK_WSL_PATH, {"--import", opts_.Distro, dir_ + "/distro", dir_ + "/image.tar"});
    if (auto err = import.Run()) return err;
    std::error_code ec;
    std::filesystem::remove_all(dir_ + "/distro/rootfs", ec);
    if (!ec) std::filesystem::create_directory_symlink("/", dir_ + "/distro/rootfs", ec);
    if (ec) return base::Error::New("linking the distribution's root: " + ec.message());
    // As the system's distribution image has it: WSL mounts the host's drives under /mnt/host.
    // This machine's root has no such file, so it is one of the distribution's own changes.
    std::filesystem::create_directories(dir_ + "/distro/vm/upper/etc", ec);
    if (ec) return base::Error::New("making the distribution's /etc: " + ec.message());
    std::ofstream(dir_ + "/distro/vm/upper/etc/wsl.conf") << "[automount]\nroot = /mnt/host/\n";
    // The image holds the VM's programs (the ports' forwarder among them), linked or copied in:
    // the build folder may lie where the VM sees a tree of its own.
    const std::string programs = dir_ + "/distro/vm/upper" + platform::localvm::kVMProgramsDir;
    using std::filesystem::copy_options;
    for (copy_options how : {copy_options::create_hard_links, copy_options::none}) {
      std::filesystem::remove_all(programs, ec);
      std::filesystem::create_directories(programs, ec);
      if (!ec) std::filesystem::copy(NORVAK_VM_PROGRAMS_DIR, programs, copy_options::recursive | how, ec);
      if (!ec) break;
    }
    if (ec) return base::Error::New("installing the VM's programs: " + ec.message());
    // Where corehost runs netferry, as the image has it.
    std::filesystem::create_directories(dir_ + "/distro/vm/upper/usr/bin", ec);
    if (!ec) {
      std::filesystem::create_symlink(std::string(platform::localvm::kVMProgramsDir) + "/bin/netferry",
                                      dir_ + "/distro/vm/upper/usr/bin/netferry", ec);
    }
    if (ec) return base::Error::New("installing netferry: " + ec.message());
    return {};
  }

  // Every distribution of this folder, the system's and any a test registered for a user: a
  // running one keeps its keeper process (and its VM) until it is terminated.
  void UnregisterAll() {
    std::vector<std::string> names = {opts_.Distro};
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/wsl/distros", ec))
      if (e.path().filename() != opts_.Distro) names.push_back(e.path().filename());
    for (const std::string& name : names) {
      base::Command unregister(NORVAK_WSL_PATH, {"--unregister", name});
      unregister.Run().IgnoreError();  // one that is not registered (any more) is what is wanted
    }
  }

  const std::string& Dir() const { return dir_; }
  const DistroOptions& Options() const { return opts_; }
  std::string RunDir() const { return dir_ + "/wsl/run/" + opts_.Distro; }

 private:
  std::string dir_;
  DistroOptions opts_;
};

}  // namespace norvak::corehost::engines::testing
