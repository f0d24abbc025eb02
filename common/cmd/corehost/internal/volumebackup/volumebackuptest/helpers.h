// The two helper images, built offline from this machine's programs (busybox for the copy
// helper; tar, pigz, bzip2, zstd and bash with their libraries for the archive helper), pushed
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

// registry: "host:port" of a registry the engine reaches over plain HTTP.
base::Result<HelperImages> BuildHelperImages(engineclient::enginetest::Engine& engine, const std::string& registry);

}  // namespace norvak::corehost::volumebackup::volumebackuptest
