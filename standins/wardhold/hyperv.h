// The privileged service's Hyper-V routes, acting on this machine's files:
//
//   POST /hyperv/destroy           {"dataFolder": ..., "keepDisk": ...}  the machine goes; its disk
//                                                                        too unless keepDisk
//   POST /hyperv/move-data-folder  {"OldDir": ..., "NewDir": ...}        moves the machine's disk
//   POST /hyperv/create            {"cpus", "dataFolder", "diskSizeMiB", "memoryMiB"}  makes the disk
//                                                                        when missing
//   POST /hyperv/start             boots the created machine (see machine.h)
//   POST /hyperv/stop              ends it; no error when none runs
//
// Only the machine's own disk file is touched, never anything else in the folders the user
// names: the service acts with more rights than its callers.
#pragma once

#include <string>

#include <memory>

#include "common/pkg/ipc/server.h"
#include "standins/wardhold/machine.h"
#include "standins/wardhold/record.h"

namespace norvak::wardhold {

struct HyperVOptions {
  // Test option: a move copies half the disk and then fails.
  bool failMoveHalfWay = false;
  // Test option: create and start are answered and recorded, but no disk is made and nothing
  // boots, so the caller waits for a VM that never links.
  bool noMachine = false;
};

void RegisterHyperVRoutes(ipc::Server& server, HyperVOptions options, std::shared_ptr<Recorder> recorder,
                          std::shared_ptr<Machine> machine);

}  // namespace norvak::wardhold
