// For tests: a tiny distribution to import into the wsl stand-in.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"
#include "base/process.h"
#include "base/strings.h"

namespace norvak::wsl::testing {

// Writes a tar archive of a root holding a static busybox with a few applets, the users
// root and alice (1000) and their homes.
inline base::Error MakeImage(const std::string& work_dir, const std::string& tarball) {
  namespace fs = std::filesystem;
  std::string root = work_dir + "/image";
  for (auto d : {"/bin", "/etc", "/root", "/home/alice", "/tmp"}) fs::create_directories(root + d);
  // /sbin as a link, as in distributions whose /usr holds every program.
  std::error_code linked;
  fs::create_directory_symlink("bin", root + "/sbin", linked);
  auto busybox = base::LookPath("busybox");
  if (!busybox.ok()) return busybox.error();
  fs::copy_file(*busybox, root + "/bin/busybox", fs::copy_options::overwrite_existing);
  // Only what the system distribution holds too: a helper of the stand-in that needed more
  // would fail there.
  for (auto c : {"sh", "cat", "id", "echo", "hostname", "sleep", "touch", "grep", "mount", "mkdir"}) {
    std::error_code ec;
    fs::create_symlink("busybox", root + "/bin/" + c, ec);
  }
  std::ofstream(root + "/etc/passwd") << "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000:Alice:/home/alice:/bin/sh\n";
  if (chown((root + "/home/alice").c_str(), 1000, 1000) != 0) return base::Errno(errno);
  base::Command tar("tar", {"-C", root, "-cf", tarball, "."});
  return tar.Run();
}

// The paths of the libraries ldd lists: its lines are "name => path (address)" or
// "path (address)", and a path may hold blanks.
inline std::vector<std::string> LibraryPaths(const std::string& ldd) {
  std::vector<std::string> paths;
  for (std::string line : base::Split(ldd, "\n")) {
    if (auto arrow = line.find("=> "); arrow != std::string::npos) line = line.substr(arrow + 3);
    if (auto address = line.rfind(" (0x"); address != std::string::npos) line = line.substr(0, address);
    line = std::string(base::TrimSpace(line));
    if (base::HasPrefix(line, "/")) paths.push_back(line);
  }
  return paths;
}

// Copies a program of this machine and the shared libraries it loads to the same paths under
// a distribution's root.
inline base::Error CopyWithLibraries(const std::string& program, const std::string& root) {
  namespace fs = std::filesystem;
  base::Command ldd("ldd", {program});
  auto [out, err] = ldd.Output();
  if (err) return base::Wrap(err, "ldd " + program);
  std::vector<std::string> files = {program};
  for (const std::string& path : LibraryPaths(out)) files.push_back(path);
  for (auto& f : files) {
    std::error_code ec;
    fs::create_directories(root + fs::path(f).parent_path().string(), ec);
    if (!ec) fs::copy_file(fs::canonical(f), root + f, fs::copy_options::overwrite_existing, ec);
    if (ec) return base::Error::New(f + ": " + ec.message());
  }
  return {};
}

// Detaches the loop devices of the disks still attached in a test's folder of distributions
// (each backed by a file in that folder).
inline void DetachLeftoverDisks(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir + "/wsl/disks", ec)) {
    if (e.path().extension() != ".attached") continue;
    std::ifstream in(e.path());
    std::string disk, loop;
    if (!std::getline(in, disk) || !std::getline(in, loop)) continue;
    std::ifstream backing("/sys/block/" + fs::path(loop).filename().string() + "/loop/backing_file");
    std::string file;
    if (!std::getline(backing, file) || file.rfind(dir + "/", 0) != 0) continue;
    base::Command losetup("losetup", {"-d", loop});
    losetup.Run().IgnoreError();
  }
}

// Stops the distributions left running by a test process that was killed before its
// teardown (folders "<prefix><pid>" of processes that are gone) and removes their folders.
inline void RemoveLeftovers(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(fs::path(prefix).parent_path(), ec)) {
    std::string dir = e.path().string();
    if (dir.rfind(prefix, 0) != 0) continue;
    int owner = atoi(dir.c_str() + prefix.size());
    if (owner <= 0 || fs::exists("/proc/" + std::to_string(owner))) continue;
    std::error_code ec2;
    for (auto& run : fs::directory_iterator(dir + "/wsl/run", ec2)) {
      std::ifstream in(run.path() / "keeper");
      int keeper = 0;
      if (!(in >> keeper) || keeper <= 0) continue;
      int pidfd = static_cast<int>(syscall(SYS_pidfd_open, keeper, 0));
      if (pidfd < 0) continue;
      kill(keeper, SIGTERM);  // the keeper kills its VM and removes its cgroups
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, 10000);
      close(pidfd);
    }
    DetachLeftoverDisks(dir);
    fs::remove_all(dir, ec2);
  }
}

// A folder of distributions and a registry of one test process ("<prefix><pid>"), with the
// stand-in as the WSL command corehost runs (E2E_TEST_WSL_PATH). At the end it stops the
// distributions left running and removes the folder.
class ScopedStandIn {
 public:
  ScopedStandIn(const std::string& prefix, std::string wsl_path)
      : dir_(prefix + std::to_string(getpid())), wsl_(std::move(wsl_path)) {
    RemoveLeftovers(prefix);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/wsl");
    setenv("E2E_TEST_WSL_PATH", wsl_.c_str(), 1);
    setenv("NORVAK_WSL_DIR", (dir_ + "/wsl").c_str(), 1);
    setenv("NORVAK_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
  }
  ~ScopedStandIn() {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir_ + "/wsl/distros", ec)) {
      base::Command stop(wsl_, {"--terminate", e.path().filename().string()});
      stop.Run().IgnoreError();  // a distribution that is not running is fine
    }
    DetachLeftoverDisks(dir_);
    unsetenv("E2E_TEST_WSL_PATH");
    unsetenv("NORVAK_WSL_DIR");
    unsetenv("NORVAK_REGISTRY_DIR");
    std::filesystem::remove_all(dir_, ec);
  }
  ScopedStandIn(const ScopedStandIn&) = delete;
  ScopedStandIn& operator=(const ScopedStandIn&) = delete;

  // The test's folder; the stand-in's own is "wsl" in it.
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, wsl_;
};

}  // namespace norvak::wsl::testing
