/*
 * Chooses how a run gets its data: a non-empty dataDiskId gives the provisioner of that data disk,
 * an empty one that of the data distribution. The caller owns the result.
 */
#include "common/pkg/logger/logger.h"
#include "osmason/pkg/kindling/disk/disk.h"
#include "osmason/pkg/kindling/kindling.h"

namespace norvak::osmason::kindling {

base::Result<std::unique_ptr<disk::Provisioner>> getDataProvisioner(const RunOptions& o) {
  logger::ComponentLogger log(logger::ProcessLogger());
  if (!o.dataDiskId.empty()) {
    log.Infof("provisioning data via data disk with id: %s", o.dataDiskId);
    return disk::NewDataDiskProvisioner(o.dataDiskId);
  }
  log.Info("provisioning data via data distribution");
  return disk::NewDataDistroProvisioner();
}

}  // namespace norvak::osmason::kindling
