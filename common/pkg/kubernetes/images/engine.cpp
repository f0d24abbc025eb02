/*
 * Serves the ImageClient interface from a container engine, passing each call to the engine client
 * it holds. Results are reshaped only where the interface wants less than the engine reports.
 */
#include "common/pkg/kubernetes/images/engine.h"

#include "engineclient/errdefs/errdefs.h"

namespace norvak::kubernetes::images {

namespace {

namespace image = engineclient::api::types::image;

class engineImages final : public ImageClient {
 public:
  explicit engineImages(engineclient::client::ClientPtr c) : c(std::move(c)) {}

  base::Result<bool> ImageExists(const base::Context& ctx, const std::string& ref) override {
    auto got = c->ImageInspect(ctx, ref);
    if (got.ok()) return true;
    // Only the engine's not-found answer means absent; other failures stay errors, so an
    // unreachable engine is not mistaken for a missing image.
    if (engineclient::errdefs::IsNotFound(got.error())) return false;
    return got.error();
  }
  base::Result<httpclient::Body> ImagePull(const base::Context& ctx, const std::string& ref,
                                           const std::string& registryAuth) override {
    image::PullOptions o;
    o.RegistryAuth = registryAuth;
    // The engine reports progress and late failures inside the returned stream, so success here
    // does not yet mean the image has arrived.
    return c->ImagePull(ctx, ref, o);
  }
  base::Error ImageTag(const base::Context& ctx, const std::string& source, const std::string& target) override {
    return c->ImageTag(ctx, source, target);
  }
  base::Error ImageRemove(const base::Context& ctx, const std::string& ref) override {
    image::RemoveOptions o;
    o.Force = true;
    auto removed = c->ImageRemove(ctx, ref, o);
    return removed.ok() ? base::Error() : removed.error();
  }

 private:
  engineclient::client::ClientPtr c;
};

}  // namespace

std::unique_ptr<ImageClient> NewEngineImageClient(engineclient::client::ClientPtr client) {
  return std::make_unique<engineImages>(std::move(client));
}

}  // namespace norvak::kubernetes::images
