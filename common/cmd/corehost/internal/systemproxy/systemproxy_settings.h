// The settings records of the system proxy settings. Each field reads the setting whose key is its
// name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include <cstdint>
#include <string>

#include "base/describe.h"

namespace norvak::corehost::systemproxy {

// The proxies of the host and of the containers.
struct Settings {
  std::string NetworkType;
  std::string TunnelryCIDR;
  std::string ProxyHTTPMode;
  std::string OverrideProxyHTTP;
  std::string OverrideProxyHTTPS;
  std::string OverrideProxyTCP;
  std::string OverrideProxyExclude;
  std::string OverrideProxyPAC;
  bool ProxyEnableKerberosNTLM = false;
  std::string ContainersProxyHTTPMode;
  std::string ContainersOverrideProxyHTTP;
  std::string ContainersOverrideProxyHTTPS;
  std::string ContainersOverrideProxyTCP;
  std::string ContainersOverrideProxyExclude;
  std::string ContainersOverrideProxyPAC;
  std::string ContainersOverrideProxyTransparentPorts;
  int64_t OverrideWindowsNorvakdPort = 0;
  int64_t ProxyLocalhostPort = 0;
  std::string CredentialHelper;
  bool UseWindowsContainers = false;
  bool ContainerIsolation = false;
  bool EnableInference = false;
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (NetworkType, TunnelryCIDR, ProxyHTTPMode, OverrideProxyHTTP, OverrideProxyHTTPS,
                       OverrideProxyTCP, OverrideProxyExclude, OverrideProxyPAC, ProxyEnableKerberosNTLM,
                       ContainersProxyHTTPMode, ContainersOverrideProxyHTTP, ContainersOverrideProxyHTTPS,
                       ContainersOverrideProxyTCP, ContainersOverrideProxyExclude, ContainersOverrideProxyPAC,
                       ContainersOverrideProxyTransparentPorts, OverrideWindowsNorvakdPort,
                       ProxyLocalhostPort, CredentialHelper, UseWindowsContainers, ContainerIsolation,
                       EnableInference))

}  // namespace norvak::corehost::systemproxy
