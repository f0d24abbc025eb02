// The cluster objects of one Kubernetes builder node: a Deployment whose pods run the build
// engine daemon, and a ConfigMap for each folder of the node's engine configuration files,
// mounted into the engine's container. Built in memory as the API's JSON; the driver sends them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_types.h"
#include "base/result.h"
#include "buildplugin/store/store.h"

namespace norvak::buildplugin::driver::kubernetes::manifest {

// The platforms the node's pods serve, read back from the pods by the driver.
inline constexpr const char* AnnotationPlatform = "norvak.io/platform";
inline constexpr const char* LabelApp = "app";

struct Toleration {
  std::string Key, Operator, Value, Effect;
  std::optional<int64_t> TolerationSeconds;
};

struct QemuOpt {
  bool Install = false;
  std::string Image;
};

struct DeploymentOpt {
  std::string Namespace;
  std::string Name;
  std::string Image;
  int Replicas = 1;
  std::string ServiceAccountName;
  std::string SchedulerName;
  QemuOpt Qemu;
  std::vector<std::string> CraftmillFlags;
  std::map<std::string, std::vector<uint8_t>> ConfigFiles;
  bool Rootless = false;
  std::map<std::string, std::string> NodeSelector;
  std::map<std::string, std::string> CustomAnnotations;
  std::map<std::string, std::string> CustomLabels;
  std::vector<Toleration> Tolerations;
  std::string RequestsCPU, RequestsMemory, RequestsEphemeralStorage;
  std::string LimitsCPU, LimitsMemory, LimitsEphemeralStorage;
  std::vector<store::Platform> Platforms;
};

base::Error ErrReservedAnnotationPlatform();
base::Error ErrReservedLabelApp();


// The Deployment and the ConfigMaps (in the order of their configuration groups).
struct Manifests {
  std::shared_ptr<base::json::Any> Deployment;
  std::vector<std::shared_ptr<base::json::Any>> ConfigMaps;
};
base::Result<Manifests> NewDeployment(const DeploymentOpt& opt);

// One folder of configuration files: its ConfigMap's short name, the folder ("." for the
// top) and its files by name.
struct config {
  std::string name;
  std::string path;
  std::map<std::string, std::string> files;
};
std::vector<config> splitConfigFiles(const std::map<std::string, std::vector<uint8_t>>& m);

}  // namespace norvak::buildplugin::driver::kubernetes::manifest
