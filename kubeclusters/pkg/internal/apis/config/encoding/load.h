// The cluster configuration from a file, a YAML text or a public value built in memory.
#pragma once

#include <string>

#include "base/result.h"
#include "kubeclusters/pkg/internal/apis/config/types.h"

namespace norvak::kubeclusters::pkg::internal::apis::config::encoding {

// Empty path: the default configuration (internal defaults applied, nothing validated).
base::Result<Cluster> Load(const std::string& path);
base::Result<Cluster> Parse(const std::string& raw);
// Applies the public defaults to in (in place) and converts it; the result shares nothing with in.
Cluster V1Alpha4ToInternal(v1alpha4::Cluster& in);

}  // namespace norvak::kubeclusters::pkg::internal::apis::config::encoding
