// The image digest route: the digest a registry holds for an image name and tag, asked by the
// VM's isolation approvers and by host programs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/ipc/server.h"
#include "engineclient/client/client.h"

namespace norvak::corehost::handlers::images {

// The signed-in user's encoded registry credentials for a registry host.
class RegistryAuth {
 public:
  virtual ~RegistryAuth() = default;
  virtual base::Result<std::string> GetRegistryAuth(const base::Context& ctx, const std::string& domain) = 0;
};

// The digest on the first line of the image tools' output that starts with "Digest:".
base::Result<std::string> DigestFromOutput(std::string_view output);

using ClientFactory = std::function<base::Result<engineclient::client::ClientPtr>()>;

class Handler : public ipc::Handler {
 public:
  // newClient makes the client of the current engine; tests put their own in.
  Handler(std::shared_ptr<RegistryAuth> auth, ClientFactory newClient);

  std::vector<ipc::Route> Routes() override;

  // A reference that is no name[:tag] goes to badRequest.
  base::Result<std::string> GetImageDigestFromRepo(const base::Context& ctx, const std::string& image,
                                                   const std::function<base::Error(base::Error)>& badRequest);

 private:
  base::Result<std::string> getImageDigestUsingMillctl(const base::Context& ctx, const std::string& reference);

  std::shared_ptr<RegistryAuth> auth;
  ClientFactory newClient;
};

}  // namespace norvak::corehost::handlers::images
