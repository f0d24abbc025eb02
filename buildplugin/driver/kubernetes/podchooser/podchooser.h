// Which pod of a Kubernetes builder node a connection goes to: one of its running pods at
// random, or the one a caller's key lands on in a consistent-hash ring over the pods' names, so
// that the same build context keeps reaching the same engine while the pods stay.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_types.h"
#include "base/result.h"
#include "common/pkg/kubernetes/client/client.h"

namespace norvak::buildplugin::driver::kubernetes::podchooser {

using norvak::kubernetes::client::Pod;

// The pods of a namespace as the chooser reads them.
struct PodClient {
  std::shared_ptr<norvak::kubernetes::client::Client> Client;
  std::string Namespace;
};

class PodChooser {
 public:
  virtual ~PodChooser() = default;
  virtual base::Result<Pod> ChoosePod(const base::Context& ctx) = 0;
};

// The Deployment's running pods (ready or not), sorted by name.
base::Result<std::vector<Pod>> ListRunningPods(const base::Context& ctx, const PodClient& pods,
                                               const base::json::Any& deployment);

class RandomPodChooser final : public PodChooser {
 public:
  // Non-negative 63-bit numbers; empty: a source seeded with the time in seconds per choice.
  std::function<int64_t()> RandSource;
  PodClient Pods;
  std::shared_ptr<const base::json::Any> Deployment;
  base::Result<Pod> ChoosePod(const base::Context& ctx) override;
};

class StickyPodChooser final : public PodChooser {
 public:
  std::string Key;
  PodClient Pods;
  std::shared_ptr<const base::json::Any> Deployment;
  base::Result<Pod> ChoosePod(const base::Context& ctx) override;
};

// The member of the ring a key lands on: the first point at or after the key's hash, wrapping
// round; empty when there are no members.
std::string RingLookup(const std::vector<std::string>& members, const std::string& key);

}  // namespace norvak::buildplugin::driver::kubernetes::podchooser
