// Talks to a registry directly, without the container engine: reads an image manifest or a
// manifest list, writes a manifest and mounts a blob across repositories. Each call resolves
// the registry's endpoints, pings them, answers their challenges and, for reads, walks them in
// order until one answers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/manifest/types/types.h"
#include "engineclient/api/types/registry/registry.h"
#include "engineclient/reference/reference.h"
#include "registry/registry.h"

namespace norvak::cli::registry::client {

using Reference = engineclient::reference::Reference;
using AuthConfig = engineclient::api::types::registry::AuthConfig;
using IndexInfo = engineclient::api::types::registry::IndexInfo;
using AuthConfigResolver = std::function<AuthConfig(const base::Context& ctx, const IndexInfo& index)>;

class RegistryClient {
 public:
  virtual ~RegistryClient() = default;
  virtual base::Result<manifest::types::ImageManifest> GetManifest(const base::Context& ctx, const Reference& ref) = 0;
  virtual base::Result<std::vector<manifest::types::ImageManifest>> GetManifestList(const base::Context& ctx,
                                                                                    const Reference& ref) = 0;
  virtual base::Error MountBlob(const base::Context& ctx, const Reference& source, const Reference& target) = 0;
  virtual base::Result<std::string> PutManifest(const base::Context& ctx, const Reference& ref,
                                                const norvak::registry::Manifest& manifest) = 0;
};

// The answer of a registry that started an upload where a mount was asked for.
class ErrBlobCreated : public base::ErrorImpl {
 public:
  ErrBlobCreated(Reference from, Reference target) : From(std::move(from)), Target(std::move(target)) {}
  std::string Message() const override;
  Reference From;
  Reference Target;
};

std::unique_ptr<RegistryClient> NewRegistryClient(AuthConfigResolver resolver, std::string user_agent,
                                                  bool insecure);

}  // namespace norvak::cli::registry::client
