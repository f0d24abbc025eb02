// For tests: a tiny distribution to import into the wsl stand-in.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace norvak::wsl::testing {

// Writes a tar archive of a root holding a static busybox with a few applets, the users
// root and alice (1000) and their homes.
inline base::Error MakeImage(const std::string& work_dir, const std::string& tarball) {
  namespace fs = std::filesystem;
  std::string root = work_dir + "/image";
  for (auto d : {"/bin", "/etc", "/root", "/home/alice", "/tmp"}) fs::create_directories(root + d);
  auto busybox = base::LookPath("busybox");
  if (!busybox.ok()) return busybox.error();
  fs::copy_file(*busybox, root + "/bin/busybox", fs::copy_options::overwrite_existing);
  for (auto c : {"sh", "cat", "id", "echo", "hostname", "sleep", "touch", "grep"}) {
    std::error_code ec;
    fs::create_symlink("busybox", root + "/bin/" + c, ec);
  }
  std::ofstream(root + "/etc/passwd") << "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000:Alice:/home/alice:/bin/sh\n";
  if (chown((root + "/home/alice").c_str(), 1000, 1000) != 0) return base::Errno(errno);
  base::Command tar("tar", {"-C", root, "-cf", tarball, "."});
  return tar.Run();
}

}  // namespace norvak::wsl::testing
