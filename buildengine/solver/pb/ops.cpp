/*
 * Thin helpers over the generated messages: serialising and hashing go to protosupport, and Spec
 * copies a platform field by field into the client's own type.
 */
#include "buildengine/solver/pb/ops.h"

#include "common/pkg/protosupport/protosupport.h"

namespace norvak::buildengine::solver::pb {

base::Result<std::string> Marshal(const Op& op) { return protosupport::MarshalDeterministic(op); }

base::Result<std::string> Digest(const Op& op) { return protosupport::Digest(op); }

// Entries in def do not count: without metadata the definition is still nil.
bool IsNil(const Definition* def) { return def == nullptr || def->metadata().empty(); }

engineclient::api::types::ocispec::Platform Spec(const Platform& platform) {
  engineclient::api::types::ocispec::Platform out;
  out.Architecture = platform.architecture();
  out.OS = platform.os();
  out.Variant = platform.variant();
  out.OSVersion = platform.osversion();
  out.OSFeatures.assign(platform.osfeatures().begin(), platform.osfeatures().end());
  return out;
}

}  // namespace norvak::buildengine::solver::pb
