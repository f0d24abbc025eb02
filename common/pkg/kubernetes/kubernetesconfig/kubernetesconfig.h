// The built-in cluster's entries in a kubeconfig record: cluster, user and context
// "norvak-desktop", the older names retired.
#pragma once

#include <string>

#include "common/pkg/kubernetes/kubernetesconfig/kubeconfig.h"

namespace norvak::kubernetes::kubernetesconfig {

inline constexpr const char* kName = "norvak-desktop";
inline constexpr const char* kLegacyContext = "norvak-for-desktop";
inline constexpr const char* kLegacyUser = "norvak-for-desktop";
inline constexpr const char* kLegacyCluster = "norvak-for-desktop-cluster";
inline constexpr const char* kKubernetesHost = "kubernetes.norvak.internal";

void UpdateConfiguration(Config& config, const std::string& caPEM, const std::string& certPEM,
                         const std::string& keyPEM);
// Whether the internal Kubernetes host name resolves to 127.0.0.1 here.
bool dnsResolved();
// The API server's address as the host reaches it.
std::string ServerAddress();

}  // namespace norvak::kubernetes::kubernetesconfig
