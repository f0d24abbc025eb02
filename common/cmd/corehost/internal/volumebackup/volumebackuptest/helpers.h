// The two helper images the build makes for the installation, loaded into a test engine, pushed
// to a registry and pulled back by digest, for tests and benchmarks against the real engine.
#pragma once

#include <string>

#include "base/result.h"
#include "engineclient/enginetest/engine.h"

namespace norvak::corehost::volumebackup::volumebackuptest {

struct HelperImages {
  std::string copy;     // "<registry>/norvak/volume-copy-helper@sha256:..."
  std::string archive;  // "<registry>/norvak/volume-archive-helper@sha256:..."
};

// The archive of a shipped helper image in the build's images folder, by file name.
std::string ShippedArchive(const std::string& name);

// registry: "host:port" of a registry the engine reaches over plain HTTP.
base::Result<HelperImages> PushHelperImages(engineclient::enginetest::Engine& engine, const std::string& registry);

}  // namespace norvak::corehost::volumebackup::volumebackuptest
