// The language-detection tool's stand-in image for tests: busybox and the stand-in's script.
#pragma once

#include <filesystem>
#include <string>

#include "base/process.h"
#include "engineclient/enginetest/engine.h"

namespace norvak::worktable::linguist::testing {

// Imports the image as ref into the engine, from the stand-in's script.
inline base::Error ImportDetectionImage(engineclient::enginetest::Engine& engine, const std::string& script,
                                        const std::string& ref) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(engine.Dir()) / "linguist-rootfs";
  std::error_code ec;
  // The error code is shared with the next call: if bin could not be made, the copy below fails
  // and the check after it reports that.
  fs::create_directories(root / "bin", ec);
  fs::copy_file("/bin/busybox", root / "bin/busybox", fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Errorf("copying busybox: %s", ec.message());
  // Busybox chooses its tool from the name it is started under. The links name their target
  // relative to bin, so they still resolve once the tree is the image's root.
  for (const char* tool : {"sh", "find", "wc", "awk"}) fs::create_symlink("busybox", root / "bin" / tool, ec);
  fs::copy_file(script, root / "linguist", fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Errorf("copying %s: %s", script, ec.message());
  const std::string tarball = engine.Dir() + "/linguist.tar";
  // Packing "." from within root keeps the entries relative, so root/bin/busybox becomes
  // /bin/busybox in the image.
  base::Command tar("tar", {"-C", root.string(), "-cf", tarball, "."});
  if (base::Error err = tar.Run()) return err;
  fs::remove_all(root, ec);
  // An imported tarball brings no start command, so it is set here.
  auto imported = engine.Run({"import", "--change", R"(ENTRYPOINT ["/bin/sh", "/linguist"])", tarball, ref});
  fs::remove(tarball, ec);
  return imported.error();
}

}  // namespace norvak::worktable::linguist::testing
