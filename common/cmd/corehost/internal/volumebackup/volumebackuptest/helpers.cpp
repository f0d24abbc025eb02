#include "common/cmd/corehost/internal/volumebackup/volumebackuptest/helpers.h"

#include <fstream>

namespace norvak::corehost::volumebackup::volumebackuptest {

namespace {

// Loads a shipped archive, pushes it under another name and pulls it back by its digest.
base::Result<std::string> pin(engineclient::enginetest::Engine& engine, const std::string& registry,
                              const std::string& archive, const std::string& repo) {
  auto loaded = engine.Run({"load", "--quiet", "--input", ShippedArchive(archive)});
  if (!loaded.ok()) return loaded.error();
  // "Loaded image: <name>"
  const std::string prefix = "Loaded image: ";
  const size_t at = loaded->find(prefix);
  if (at == std::string::npos) return base::Errorf("loading %s: %s", archive, *loaded);
  std::string name = loaded->substr(at + prefix.size());
  name = name.substr(0, name.find('\n'));
  const std::string tagged = registry + "/" + repo + ":build";
  if (auto r = engine.Run({"tag", name, tagged}); !r.ok()) return r.error();
  const std::string digestFile = engine.Dir() + "/" + archive + ".digest";
  if (auto r = engine.Run({"push", "--tls-verify=false", "--digestfile", digestFile, tagged}); !r.ok()) return r.error();
  std::string digest;
  std::getline(std::ifstream(digestFile), digest);
  const std::string pinned = registry + "/" + repo + "@" + digest;
  if (auto r = engine.Run({"rmi", tagged, name}); !r.ok()) return r.error();
  if (auto r = engine.Run({"pull", "--tls-verify=false", pinned}); !r.ok()) return r.error();
  return pinned;
}

}  // namespace

std::string ShippedArchive(const std::string& name) { return std::string(NORVAK_VM_IMAGES_DIR) + "/" + name; }

base::Result<HelperImages> PushHelperImages(engineclient::enginetest::Engine& engine, const std::string& registry) {
  HelperImages out;
  auto c = pin(engine, registry, "volume-copy-helper.tar", "norvak/volume-copy-helper");
  if (!c.ok()) return c.error();
  out.copy = *c;
  auto a = pin(engine, registry, "volume-archive-helper.tar", "norvak/volume-archive-helper");
  if (!a.ok()) return a.error();
  out.archive = *a;
  return out;
}

}  // namespace norvak::corehost::volumebackup::volumebackuptest
