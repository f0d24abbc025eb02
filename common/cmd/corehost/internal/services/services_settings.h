// The settings records of the service supervisor. Each field reads the setting whose key is its name,
// letter case aside; the framework checks this against the schema when a view or updater is made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/describe.h"

namespace norvak::corehost::services {

// What the supervised VM services are configured from.
struct Settings {
  bool UseLibkrun = false;
  bool UseVirtualizationFrameworkRosetta = false;
  bool KernelForUDP = false;
  std::string DataFolder;
  int64_t MemoryMiB = 0;
  int64_t SwapMiB = 0;
  int64_t Cpus = 0;
  int64_t DiskSizeMiB = 0;
  bool DiskTRIM = false;
  std::string DiskStats;
  bool DeprecatedCgroupv1 = false;
  std::string TunnelryCIDR;
  std::string NetworkType;
  int64_t SocksProxyPort = 0;
  int64_t OverrideWindowsNorvakdPort = 0;
  std::string OverrideProxyExclude;
  bool ExposeNorvakAPIOnTCP2375 = false;
  bool HostNetworkingEnabled = false;
  bool IPv6Only = false;
  bool IPv4Only = false;
  bool ContainerIsolation = false;
  bool EnableInference = false;
  std::vector<std::string> FilesharingDirectories;
  std::string OverrideProxyHTTP;
  std::string OverrideProxyHTTPS;
  bool BackupData = false;
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (UseLibkrun, UseVirtualizationFrameworkRosetta, KernelForUDP, DataFolder, MemoryMiB,
                       SwapMiB, Cpus, DiskSizeMiB, DiskTRIM, DiskStats, DeprecatedCgroupv1, TunnelryCIDR,
                       NetworkType, SocksProxyPort, OverrideWindowsNorvakdPort, OverrideProxyExclude,
                       ExposeNorvakAPIOnTCP2375, HostNetworkingEnabled, IPv6Only, IPv4Only,
                       ContainerIsolation, EnableInference, FilesharingDirectories, OverrideProxyHTTP,
                       OverrideProxyHTTPS, BackupData))

}  // namespace norvak::corehost::services
