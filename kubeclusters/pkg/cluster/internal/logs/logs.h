// A node folder copied out to the host as a tar stream.
#pragma once

#include <string>

#include "kubeclusters/pkg/cluster/nodes/types.h"
#include "kubeclusters/pkg/log/log.h"

namespace norvak::kubeclusters::pkg::cluster::internal::logs {

base::Error DumpDir(log::Logger& logger, nodes::Node& node, const std::string& nodeDir, const std::string& hostDir);
// Regular files and folders of the stream into dir; other entries and entries that would land
// outside dir are skipped with a warning. A file written over an older one is shortened first.
base::Error Untar(log::Logger& logger, exec::Reader& r, const std::string& dir);

}  // namespace norvak::kubeclusters::pkg::cluster::internal::logs
