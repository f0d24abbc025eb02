// What the daemon does to its containers when it starts and stops, through podman's own
// command line on the service's storage: podman's service leaves both to the init system,
// and the VM has none.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace norvak::standins::norvakd {

// The record of the "unless-stopped" containers a stop stopped: one id a line, written whole.
base::Error WriteStoppedRecord(const std::string& path, const std::vector<std::string>& ids);
// The ids of the record; none when there is no record.
std::vector<std::string> ReadStoppedRecord(const std::string& path);

class Containers {
 public:
  // global: podman and its storage flags; unlessStopped: the file of the containers with the
  // restart policy "unless-stopped" that the last stop stopped.
  Containers(std::vector<std::string> global, std::string unlessStopped);

  // At the engine's start: every container whose restart policy is "always", and those
  // "unless-stopped" ones that were running when the engine last stopped.
  void Restore();

  // At the engine's stop: records the running "unless-stopped" containers, then stops every
  // running container, each within its own stop timeout but no longer than budget, which
  // also tears down their networks. Returns when all have stopped.
  void StopAll(base::Duration budget);

 private:
  // podman's standard output for the arguments; its failures go to standard error.
  std::string podman(const std::vector<std::string>& args);

  std::vector<std::string> global_;
  std::string unlessStopped_;
};

}  // namespace norvak::standins::norvakd
