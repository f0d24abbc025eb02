/*
 * Pairs each image archive in the installation's resources directory with its image constant, and
 * gives back empty values when the archive lookup fails.
 */
#include "common/cmd/corehost/internal/kubernetes/manager.h"
#include "common/pkg/paths/paths.h"
#include "dashboard_helper.h"
#include "kubox_images.h"

namespace norvak::corehost::kubernetes {

ShippedImage ShippedDashboardHelper() {
  auto archive = paths::InstallPaths().Dir("resources", kShippedDashboardHelperArchive);
  // An installation without the archive pulls the helper, as another repository's is.
  if (!archive.ok()) return {};
  return {*archive, kShippedDashboardHelper};
}

std::pair<ShippedImage, std::string> ShippedKuboxNode() {
  auto archive = paths::InstallPaths().Dir("resources", kShippedKuboxNodeArchive);
  // Both halves come back empty, so the node image name is given only together with its archive.
  if (!archive.ok()) return {};
  return {{*archive, kShippedKuboxNode}, std::string("kubox/node:v") + kShippedKuboxNodeVersion};
}

}  // namespace norvak::corehost::kubernetes
