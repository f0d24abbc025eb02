// The privileged service's Hyper-V routes, acting on this machine's files:
//
//   POST /hyperv/destroy           {"dataFolder": ..., "keepDisk": ...}  the machine goes; its disk
//                                                                        too unless keepDisk
//   POST /hyperv/move-data-folder  {"OldDir": ..., "NewDir": ...}        moves the machine's disk
//
// Only the machine's own disk file is touched, never anything else in the folders the user
// names: the service acts with more rights than its callers.
#pragma once

#include <string>

#include "common/pkg/ipc/server.h"

namespace norvak::wardhold {

// The disk file of the Hyper-V machine in its data folder.
inline constexpr std::string_view kDiskFile = "Norvak.raw";

struct HyperVOptions {
  // Each request is appended here as one JSON line {"route": ..., "body": ...}; "" records nothing.
  std::string recordFile;
  // Test option: a move copies half the disk and then fails.
  bool failMoveHalfWay = false;
};

void RegisterHyperVRoutes(ipc::Server& server, HyperVOptions options);

}  // namespace norvak::wardhold
