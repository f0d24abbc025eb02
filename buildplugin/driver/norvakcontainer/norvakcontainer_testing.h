// Test support: the build engine image, made offline from busybox, the daemon stand-in with the
// shared objects it loads, and the static command-line tool.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "base/strings.h"
#include "buildplugin/driver/norvakcontainer/norvakcontainer.h"
#include "engineclient/enginetest/engine.h"

namespace norvak::buildplugin::driver::norvakcontainer::testing {

inline base::Result<std::string> output(const std::string& name, const std::vector<std::string>& args) {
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

// The image tavro/craftmill:millctl-stable-1 in the engine: craftmilld its entry point, serving
// its default socket, mortise beside it.
inline base::Result<std::string> ImportBuildEngineImage(engineclient::enginetest::Engine& engine,
                                                        const std::string& craftmilld, const std::string& mortise,
                                                        const std::string& ref = std::string(kDefaultImage)) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(engine.Dir()) / "craftmill-rootfs";
  std::error_code ec;
  for (const char* d : {"bin", "usr/bin", "tmp", "run", "etc", "var/lib/craftmill"}) fs::create_directories(root / d, ec);
  if (auto err = copyInto(root, "/bin/busybox")) return err;
  for (const char* tool : {"sh", "cat", "ls", "true", "stat"}) fs::create_symlink("busybox", root / "bin" / tool, ec);
  fs::copy_file(mortise, root / "usr/bin/mortise", fs::copy_options::overwrite_existing, ec);
  fs::copy_file(craftmilld, root / "usr/bin/craftmilld", fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Error::New("copying the programs: " + ec.message());
  // The daemon with every shared object the loader finds for it, at the paths it finds them.
  auto ldd = output("ldd", {craftmilld});
  if (!ldd.ok()) return ldd.error();
  std::istringstream lines(*ldd);
  for (std::string line; std::getline(lines, line);) {
    for (const auto& word : base::Fields(line)) {
      if (word.starts_with("/")) {
        if (auto err = copyInto(root, word)) return err;
      }
    }
  }
  const std::string tarball = engine.Dir() + "/craftmill-image.tar";
  if (auto packed = output("tar", {"-C", root.string(), "-cf", tarball, "."}); !packed.ok()) return packed.error();
  fs::remove_all(root, ec);
  auto id = engine.Run({"import", "--change", R"(ENTRYPOINT ["/usr/bin/craftmilld"])", "--change",
                        "ENV PATH=/usr/bin:/bin", "--change", "ENV ASAN_OPTIONS=detect_leaks=0", tarball, ref});
  fs::remove(tarball, ec);
  if (!id.ok()) return id.error();
  return std::string(base::TrimSpace(*id));
}

}  // namespace norvak::buildplugin::driver::norvakcontainer::testing
