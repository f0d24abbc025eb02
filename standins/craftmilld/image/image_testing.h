// Test support: the build engine image's root made offline from this machine's busybox, the
// daemon stand-in with every shared object the loader finds for it, and the static command-line
// tool; packed as a tarball that an engine imports.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "base/strings.h"

namespace norvak::standins::craftmilld::image::testing {

// What `import` is told beside the tarball: the daemon its entry point.
inline const std::vector<std::string> kImageChanges = {
    "--change", R"(ENTRYPOINT ["/usr/bin/craftmilld"])", "--change", "ENV PATH=/usr/bin:/bin", "--change",
    "ENV ASAN_OPTIONS=detect_leaks=0"};

inline base::Result<std::string> commandOutput(const std::string& name, const std::vector<std::string>& args) {
  base::Command cmd(base::Context::Background(), name, args);
  auto [out, err] = cmd.Output();
  if (err) return base::Wrap(err, name);
  return out;
}

// Copies path into root at the same path, the file a link names under the link's name.
inline base::Error copyInto(const std::filesystem::path& root, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dest = root / fs::path(path).relative_path();
  fs::create_directories(dest.parent_path(), ec);
  fs::copy_file(fs::canonical(path, ec), dest, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Error::New("copying " + path + ": " + ec.message());
  return {};
}

// Writes the image's root as dir/craftmill-image.tar and returns its path; the folder it was
// made in is gone again.
inline base::Result<std::string> ImageTarball(const std::string& dir, const std::string& craftmilld,
                                              const std::string& mortise) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(dir) / "craftmill-rootfs";
  std::error_code ec;
  for (const char* d : {"bin", "usr/bin", "tmp", "run", "etc", "var/lib/craftmill"}) fs::create_directories(root / d, ec);
  if (auto err = copyInto(root, "/bin/busybox")) return err;
  for (const char* tool : {"sh", "cat", "ls", "true", "stat"}) fs::create_symlink("busybox", root / "bin" / tool, ec);
  fs::copy_file(mortise, root / "usr/bin/mortise", fs::copy_options::overwrite_existing, ec);
  fs::copy_file(craftmilld, root / "usr/bin/craftmilld", fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Error::New("copying the programs: " + ec.message());
  auto ldd = commandOutput("ldd", {craftmilld});
  if (!ldd.ok()) return ldd.error();
  std::istringstream lines(*ldd);
  for (std::string line; std::getline(lines, line);) {
    for (const auto& word : base::Fields(line)) {
      if (word.starts_with("/")) {
        if (auto err = copyInto(root, word)) return err;
      }
    }
  }
  const std::string tarball = dir + "/craftmill-image.tar";
  auto packed = commandOutput("tar", {"-C", root.string(), "-cf", tarball, "."});
  fs::remove_all(root, ec);
  if (!packed.ok()) return packed.error();
  return tarball;
}

}  // namespace norvak::standins::craftmilld::image::testing
