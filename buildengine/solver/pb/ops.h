// Operations of the build graph beyond what the generated messages offer: the deterministic form
// that operation digests are taken over, the emptiness test of a definition and the platform in
// the form of the OCI image specification.
#pragma once

#include <string>

#include "base/result.h"
#include "buildengine/solver/pb/ops.pb.h"
#include "engineclient/api/types/ocispec/ocispec.h"

namespace norvak::buildengine::solver::pb {

using Op = ::pb::Op;
using Definition = ::pb::Definition;
using Platform = ::pb::Platform;

// The operation's bytes in deterministic form: map entries by key, text that is not valid UTF-8
// refused. Equal operations give equal bytes.
base::Result<std::string> Marshal(const Op& op);
// The operation digest: "sha256:" and the hex SHA-256 of Marshal's bytes.
base::Result<std::string> Digest(const Op& op);

// True when the definition is null or carries no metadata. The generated map has no presence of
// its own, so an empty map counts as none.
bool IsNil(const Definition* def);

engineclient::api::types::ocispec::Platform Spec(const Platform& platform);

}  // namespace norvak::buildengine::solver::pb
