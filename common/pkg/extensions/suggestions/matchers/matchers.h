// The rules a suggestion may name: what runs in the engine (containers of an image or with an
// entry point, images of a size, containers with mounts), the resource usage of the running
// containers, whether Kubernetes is on, or always. A matcher that cannot tell answers false.
#pragma once

#include <functional>
#include <memory>

#include "common/pkg/backend/app/settings.h"
#include "common/pkg/extensions/shellout/shellout.h"
#include "common/pkg/extensions/suggestions/suggestions.h"

namespace norvak::extensions::suggestions::matchers {

struct Stats {
  double CPUPercentage = 0;
  double MEMPercentage = 0;
};

class StatsProvider {
 public:
  virtual ~StatsProvider() = default;
  virtual base::Result<Stats> GetStats(const base::Context& ctx) = 0;
};
// The sums over the running containers of one sample of the command-line tool's statistics.
std::shared_ptr<StatsProvider> NewStatsProvider(std::shared_ptr<shellout::Tool> tool);
// The sums of the tool's output lines.
base::Result<Stats> ParseStats(std::string_view output);

using SettingsGetter = std::function<base::Result<backend::app::FlatSettings>(const base::Context&)>;

std::shared_ptr<Matcher> AlwaysMatcher();
std::shared_ptr<Matcher> ImageExistsMatcher(NorvakClientFactory factory);
std::shared_ptr<Matcher> ContainerRunningMatcher(NorvakClientFactory factory);
std::shared_ptr<Matcher> ImageStatsMatcher(NorvakClientFactory factory);
std::shared_ptr<Matcher> KubernetesEnabledMatcher(SettingsGetter settings);
std::shared_ptr<Matcher> ResourceUsageMatcher(std::shared_ptr<StatsProvider> stats);
std::shared_ptr<Matcher> VolumeBoundMatcher(NorvakClientFactory factory);

}  // namespace norvak::extensions::suggestions::matchers
