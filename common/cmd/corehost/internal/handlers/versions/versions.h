// The versions of the installed components, as an answer and as a stream refreshed on request
// (after a module update).
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/backend/versions/versions.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/sse.h"
#include "common/pkg/version/version.h"

namespace norvak::corehost::handlers::versions {

class Handler : public ipc::Handler {
 public:
  // Publishes the versions once, so that the stream holds them from the start.
  explicit Handler(std::shared_ptr<version::Loader> loader);
  ~Handler() override;

  std::vector<ipc::Route> Routes() override;

  base::Result<backend::versions::Versions> GetVersions(const base::Context& ctx);
  // Reads the versions again and publishes them on the stream; nothing is published on failure.
  base::Error RepublishVersions(const base::Context& ctx);

 private:
  std::shared_ptr<ipc::Events> events;
  std::shared_ptr<version::Loader> loader;
};

}  // namespace norvak::corehost::handlers::versions
