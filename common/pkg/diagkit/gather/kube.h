// The built-in cluster's state, through kubectl against its context.
#pragma once

#include <string>
#include <vector>

#include "common/pkg/diagkit/gather/kinds.h"
#include "osmason/pkg/common/kubernetes/kubectl.h"

namespace norvak::diagkit::gather {

// Holds one kubectl invocation and runs nothing until Gather, which may decide to write no entry
// at all.
class kubeCtlGather : public Gatherer {
 public:
  explicit kubeCtlGather(osmason::common::kubernetes::KubeCtl k) : KubeCtl(std::move(k)) {}
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override;
  std::vector<std::string> Args() const { return KubeCtl.Args(); }

  // Shares its name with its type, so the type has to be written with its full namespace inside
  // this class.
  osmason::common::kubernetes::KubeCtl KubeCtl;
};

Gatherers desktopKube();
Gatherers KubeNamespace(const std::string& context, const std::string& ns);
Gatherers auditPod(const std::string& context, const std::string& ns, const std::string& pod);
// Blocks while kubectl runs, for up to about 30 seconds.
std::vector<std::string> kubeList(const std::vector<std::string>& args);
bool isKubeEnabled();
// May block on a probe the first time a context is seen.
bool isKubeContextBroken(const base::Context& ctx, const kubeCtlGather& g);
std::string kubeBase(const osmason::common::kubernetes::KubeCtl& k);

// Forgets the cached kubectl path and broken contexts (tests only).
void ResetKubeStateForTesting();

}  // namespace norvak::diagkit::gather
