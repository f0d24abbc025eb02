// The options and result of an image build.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "common/pkg/httpclient/httpclient.h"
#include "engineclient/api/types/registry/registry.h"
#include "engineclient/units/units.h"

namespace norvak::engineclient::api::types {

struct ImageBuildOutput {
  std::string Type;
  std::map<std::string, std::string> Attrs;
};
BOOST_DESCRIBE_STRUCT(ImageBuildOutput, (), (Type, Attrs))

struct ImageBuildOptions {
  std::vector<std::string> Tags;
  bool SuppressOutput = false;
  std::string RemoteContext;
  bool NoCache = false;
  bool Remove = false;
  bool ForceRemove = false;
  bool PullParent = false;
  std::string Isolation;
  std::string CPUSetCPUs;
  std::string CPUSetMems;
  int64_t CPUShares = 0;
  int64_t CPUQuota = 0;
  int64_t CPUPeriod = 0;
  int64_t Memory = 0;
  int64_t MemorySwap = 0;
  std::string CgroupParent;
  std::string NetworkMode;
  int64_t ShmSize = 0;
  std::string Norvakfile;
  std::vector<units::Ulimit> Ulimits;
  // A name may have no value (null in JSON).
  std::map<std::string, std::optional<std::string>> BuildArgs;
  std::optional<std::map<std::string, registry::AuthConfig>> AuthConfigs;
  std::map<std::string, std::string> Labels;
  bool Squash = false;
  std::vector<std::string> CacheFrom;
  std::vector<std::string> SecurityOpt;
  std::vector<std::string> ExtraHosts;
  std::string Target;
  std::string SessionID;
  std::string Platform;
  std::string Version;  // builder version
  std::string BuildID;
  // Present but empty is sent as "[]"; absent sends nothing.
  std::optional<std::vector<ImageBuildOutput>> Outputs;
};

struct ImageBuildResponse {
  httpclient::Body Body;  // the caller closes it
  std::string OSType;
};

}  // namespace norvak::engineclient::api::types
