// What callers give the image operations, and the results that are streams.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/pkg/httpclient/httpclient.h"
#include "engineclient/api/types/filters/filters.h"
#include "engineclient/api/types/ocispec/ocispec.h"
#include "engineclient/api/types/registry/options.h"

namespace norvak::engineclient::api::types::image {

struct CreateOptions {
  std::string RegistryAuth;
  std::string Platform;
};

struct PullOptions {
  bool All = false;  // every tag; no tag is sent
  std::string RegistryAuth;
  registry::RequestAuthConfig PrivilegeFunc;
  std::string Platform;
};

struct PushOptions {
  bool All = false;
  std::string RegistryAuth;
  registry::RequestAuthConfig PrivilegeFunc;
  std::optional<ocispec::Platform> Platform;
};

struct ListOptions {
  bool All = false;
  filters::Args Filters;
  bool SharedSize = false;
  bool Manifests = false;
};

struct ImportSource {
  httpclient::Body Source;  // may be null
  std::string SourceName;
};

struct ImportOptions {
  std::string Tag;
  std::string Message;
  std::vector<std::string> Changes;
  std::string Platform;
};

struct RemoveOptions {
  bool Force = false;
  bool PruneChildren = false;
};

struct LoadResponse {
  httpclient::Body Body;  // the caller closes it
  bool JSON = false;      // the body is JSON progress messages
};

}  // namespace norvak::engineclient::api::types::image
