/*
 * Picks the pod that a connection goes to. Both choosers list the Deployment's running pods anew
 * for each choice and keep nothing between calls. One takes an index from a random draw; the other
 * hashes its key onto a ring of pod names and falls back to the first when no name matches.
 */
#include "buildplugin/driver/kubernetes/podchooser/podchooser.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <random>

#include "base/json_any.h"
#include "common/pkg/logger/logger.h"
#include "base/time.h"

namespace norvak::buildplugin::driver::kubernetes::podchooser {

namespace {

// The same on every run, so that a key keeps its pod across processes.
uint32_t ringHash(const std::string& s) {
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

}  // namespace

// Finds the pods through the Deployment's own matchLabels, so custom labels narrow the search too.
// Values that are not strings are passed over.
base::Result<std::vector<Pod>> ListRunningPods(const base::Context& ctx, const PodClient& pods, const base::json::Any& deployment) {
  std::map<std::string, std::string> labels;
  const auto& match = deployment["spec"]["selector"]["matchLabels"];
  if (match.is_object()) {
    for (const auto& [k, v] : match.items()) {
      if (v.is_string()) labels[k] = v.get<std::string>();
    }
  }
  auto selector = norvak::kubernetes::client::SelectorFromLabels(labels);
  if (!selector.ok()) return selector.error();
  auto listed = pods.Client->ListPods(ctx, pods.Namespace, *selector);
  if (!listed.ok()) return listed.error();
  std::vector<Pod> running;
  for (auto& p : *listed) {
    if (p.Phase != "Running") continue;
    logger::Component("kubernetes").Debugf("pod running: %q", p.Name);
    running.push_back(std::move(p));
  }
  // A fixed order makes the index drawn by RandomPodChooser mean the same pod whenever the set of
  // pods is the same.
  std::sort(running.begin(), running.end(), [](const Pod& a, const Pod& b) { return a.Name < b.Name; });
  return running;
}

base::Result<Pod> RandomPodChooser::ChoosePod(const base::Context& ctx) {
  auto pods = ListRunningPods(ctx, Pods, *Deployment);
  if (!pods.ok()) return pods.error();
  if (pods->empty()) return base::Error::New("no running craftmill pods found");
  int64_t draw;
  if (RandSource) {
    draw = RandSource();
  } else {
    std::mt19937_64 fresh(static_cast<uint64_t>(base::Now().time_since_epoch() / std::chrono::seconds(1)));
    // Dropping one bit keeps the value within 63 bits, so it is non-negative as an int64_t.
    draw = static_cast<int64_t>(fresh() >> 1);
  }
  // A draw of 7 over 3 pods gives index 1. The empty list was refused above, so the modulus is not
  // zero.
  const size_t n = static_cast<size_t>(draw) % pods->size();
  logger::Component("kubernetes").Debugf("RandomPodChooser.ChoosePod(): len(pods)=%d, n=%d", pods->size(), n);
  return (*pods)[n];
}

// Each member has one point on the ring. With points at 10, 20 and 30, a key hashing to 25 lands
// on 30, one at 20 on 20, and one at 35 wraps to 10. Removing a member moves only the keys that
// landed on it.
std::string RingLookup(const std::vector<std::string>& members, const std::string& key) {
  if (members.empty()) return "";
  std::vector<std::pair<uint32_t, std::string>> ring;
  for (const auto& m : members) ring.emplace_back(ringHash(m), m);
  std::sort(ring.begin(), ring.end());
  const uint32_t h = ringHash(key);
  // The empty name sorts before any other, so a point whose hash equals the key's is still found.
  auto it = std::lower_bound(ring.begin(), ring.end(), std::pair<uint32_t, std::string>{h, ""});
  return it == ring.end() ? ring.front().second : it->second;
}

base::Result<Pod> StickyPodChooser::ChoosePod(const base::Context& ctx) {
  auto pods = ListRunningPods(ctx, Pods, *Deployment);
  if (!pods.ok()) return pods.error();
  std::vector<std::string> names;
  for (const auto& p : *pods) names.push_back(p.Name);
  const std::string chosen = RingLookup(names, Key);
  for (const auto& p : *pods) {
    if (p.Name == chosen) return p;
  }
  // Also reached when no pod runs: the lookup then gives an empty name, and the fallback lists
  // again and reports the error if there are still none.
  logger::Component("kubernetes").Errorf("no pod found for key %q", Key);
  RandomPodChooser fallback;
  fallback.Pods = Pods;
  fallback.Deployment = Deployment;
  return fallback.ChoosePod(ctx);
}

}  // namespace norvak::buildplugin::driver::kubernetes::podchooser
