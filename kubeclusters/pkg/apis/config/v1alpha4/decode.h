// The public cluster read from a YAML document: strict (a key no field declares is an error),
// with the checks of the mount propagation and the port protocol.
#pragma once

#include <string>

#include "base/result.h"
#include "kubeclusters/pkg/apis/config/v1alpha4/types.h"

namespace norvak::kubeclusters::pkg::apis::config::v1alpha4 {

// The first document of text.
base::Result<Cluster> DecodeStrict(const std::string& text);
// Only kind and apiVersion; other keys are ignored.
base::Result<TypeMeta> DecodeTypeMeta(const std::string& text);

}  // namespace norvak::kubeclusters::pkg::apis::config::v1alpha4
