/*
 * Puts the built-in cluster into a kubeconfig record held in memory. No file is read or written
 * here: the caller loads the record and saves it afterwards. The server address is chosen at each
 * call by a name lookup, so it can change between two updates.
 */
#include "common/pkg/kubernetes/kubernetesconfig/kubernetesconfig.h"

#include <arpa/inet.h>
#include <netdb.h>

namespace norvak::kubernetes::kubernetesconfig {

bool dnsResolved() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, so that the lookup does not list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(kKubernetesHost, nullptr, &hints, &res) != 0) return false;
  bool local = false;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* addr = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (inet_ntop(a->ai_family, addr, text, sizeof text) && std::string(text) == "127.0.0.1") local = true;
  }
  freeaddrinfo(res);
  return local;
}

std::string ServerAddress() {
  return dnsResolved() ? std::string("https://") + kKubernetesHost + ":6443" : "https://127.0.0.1:6443";
}

void UpdateConfiguration(Config& config, const std::string& caPEM, const std::string& certPEM,
                         const std::string& keyPEM) {
  SetCluster(config, kName, ServerAddress(), caPEM);
  SetUser(config, kName, certPEM, keyPEM);
  SetContext(config, kName, kName, kName);
  config.Contexts.erase(kLegacyContext);
  config.Users.erase(kLegacyUser);
  config.Clusters.erase(kLegacyCluster);
  // Another cluster's choice is left alone; the legacy name has to move because its context was
  // erased above.
  if (config.CurrentContext.empty() || config.CurrentContext == kLegacyContext) config.CurrentContext = kName;
}

}  // namespace norvak::kubernetes::kubernetesconfig
