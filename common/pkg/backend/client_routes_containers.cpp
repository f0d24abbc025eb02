// The backend client's routes for containers, Compose and the Kubernetes conversion.
// One file per route group, so that each compiles only the codecs of its own records.

#include "base/format.h"
#include "common/pkg/backend/client.h"

namespace norvak::backend {

// ---- containers, Compose and the Kubernetes conversion ----

base::Result<std::vector<compose::Result>> Client::ComposeBulkAction(const base::Context& ctx,
                                                                     const std::string& action,
                                                                     const std::vector<compose::Project>& projects) {
  return Fetch<std::vector<compose::Result>>(ctx, Verb::POST, base::Sprintf("/compose/bulk/%v", action), projects);
}
base::Result<std::vector<containers::Result>> Client::ContainersBulkAction(const base::Context& ctx,
                                                                           const std::string& action,
                                                                           const std::vector<std::string>& containers) {
  return Fetch<std::vector<containers::Result>>(ctx, Verb::POST, base::Sprintf("/containers/bulk/%v", action),
                                                containers);
}
base::Error Client::TranslumeConvert(const base::Context& ctx, const translume::Project& project) {
  return Call(ctx, Verb::POST, "/translume/convert", project);
}
base::Error Client::TranslumeDeploy(const base::Context& ctx, const translume::Project& project) {
  return Call(ctx, Verb::POST, "/translume/deploy", project);
}
base::Result<translume::Config> Client::GetTranslumeConfig(const base::Context& ctx) {
  return Fetch<translume::Config>(ctx, Verb::GET, "/translume/config");
}

}  // namespace norvak::backend
