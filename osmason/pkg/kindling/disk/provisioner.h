// Where the VM keeps its persistent state: the data root that a provisioner answers at every
// run of kindling. The VM root takes its "data" folder and the ISO mounts their cached copies
// from its "isocache" folder.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::osmason::kindling::disk {

// One provisioner is chosen per run: the data disk when corehost names one, else the legacy
// data distribution. Both run on the main flow of the run.
class Provisioner {
 public:
  virtual ~Provisioner() = default;
  // The data root, with "isocache" and "data" in it; waits as long as the storage needs to
  // appear, bounded by ctx.
  virtual base::Result<std::string> Provision(const base::Context& ctx) = 0;
  // Releases the storage at the end of the run; only the release itself can fail.
  [[nodiscard]] virtual base::Error Unprovision() = 0;
};

}  // namespace norvak::osmason::kindling::disk
