// Patches of generated configuration: RFC 7386 merge patches and RFC 6902 operations on the
// multi-document kubeadm configuration (YAML) and on a node's containerd configuration (TOML).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "kubeclusters/pkg/internal/apis/config/types.h"

namespace norvak::kubeclusters::pkg::internal::patch {

// Every document of toPatch, each re-encoded, with the merge patches and then the 6902 patches
// whose kind (and apiVersion, when the patch gives one) fit it.
base::Result<std::string> KubeYAML(const std::string& toPatch, const std::vector<std::string>& patches,
                                   const std::vector<apis::config::PatchJSON6902>& patches6902);
// The TOML patches merged in order, then the RFC 6902 patches (written as JSON) applied.
base::Result<std::string> TOML(const std::string& toPatch, const std::vector<std::string>& patches,
                               const std::vector<std::string>& patches6902);

// The documents of a multi-document YAML text; a document over 64 KiB is an error.
base::Result<std::vector<std::string>> SplitYAMLDocuments(const std::string& text);

// YAML and JSON texts of the same data; JSON objects come out with their keys in ascending order.
base::Result<std::string> YAMLToJSON(const std::string& yaml);
base::Result<std::string> JSONToYAML(const std::string& json);

}  // namespace norvak::kubeclusters::pkg::internal::patch
