/*
 * Serves the feature flags over IPC: any caller may read them, while overrides and the change
 * stream are for the host. An update is compared with the manager's current map, so only flags
 * that exist and differ reach SetDevOverrides. The map is then listed again for the reply.
 */
#include "common/cmd/corehost/internal/handlers/features/features.h"

#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::handlers::features {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("features");
  return l;
}

}  // namespace

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  using Map = std::map<FeatureName, Feature>;
  return {
      {Method::GET, "/features", [this](ipc::Session& s) { return Answer(s, GetFeatures(s.RequestContext())); },
       {AllowAny}},
      {Method::POST, "/features",
       WithBody<Map>([this](ipc::Session& s, const Map& body) { return UpdateFeatures(s.RequestContext(), body); }),
       {AllowHost}},
      {Method::GET, "/features/events", [this](ipc::Session& s) { return manager->StreamFeatures(s); }, {AllowHost}},
  };
}

base::Result<std::map<FeatureName, Feature>> Handler::GetFeatures(const base::Context& ctx) {
  return manager->List(ctx);
}

base::Result<std::map<FeatureName, Feature>> Handler::UpdateFeatures(const base::Context& ctx,
                                                                     const std::map<FeatureName, Feature>& features) {
  auto current = manager->List(ctx);
  std::map<FeatureName, Feature> changes;
  for (const auto& [name, f] : features) {
    auto it = current.find(name);
    // An unknown name is dropped without an error, and a record equal to the current one is left
    // out so that it does not become an override.
    if (it != current.end() && !(it->second == f)) changes[name] = f;
  }
  log().Infof("received %d feature changes", changes.size());
  if (!changes.empty()) {
    if (auto err = manager->SetDevOverrides(ctx, changes)) return err;
  }
  // Listed again because current was taken before the overrides were set.
  return manager->List(ctx);
}

}  // namespace norvak::corehost::handlers::features
