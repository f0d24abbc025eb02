// Options and small results of the cluster, node, task, service, secret and config operations.
// Options never travel as JSON.
#pragma once

#include <string>

#include "base/describe.h"
#include "engineclient/api/types/filters/filters.h"

namespace norvak::engineclient::api::types::swarm {

struct NodeListOptions {
  filters::Args Filters;
};

struct NodeRemoveOptions {
  bool Force = false;
};

struct TaskListOptions {
  filters::Args Filters;
};

struct SwarmUnlockKeyResponse {
  std::string UnlockKey;
  friend bool operator==(const SwarmUnlockKeyResponse&, const SwarmUnlockKeyResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(SwarmUnlockKeyResponse, (), (UnlockKey))

struct ServiceCreateOptions {
  std::string EncodedRegistryAuth;  // sent as X-Registry-Auth when not empty
  bool QueryRegistry = false;       // pin the image to the digest the registry reports
};

struct ServiceUpdateOptions {
  std::string EncodedRegistryAuth;
  std::string RegistryAuthFrom;  // passed to the engine unchanged
  std::string Rollback;          // passed to the engine unchanged
  bool QueryRegistry = false;
};

struct ServiceInspectOptions {
  bool InsertDefaults = false;
};

struct ServiceListOptions {
  filters::Args Filters;
  bool Status = false;
};

struct SecretListOptions {
  filters::Args Filters;
};

struct ConfigListOptions {
  filters::Args Filters;
};

struct SecretCreateResponse {
  std::string ID;
  friend bool operator==(const SecretCreateResponse&, const SecretCreateResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(SecretCreateResponse, (), (ID))

struct ConfigCreateResponse {
  std::string ID;
  friend bool operator==(const ConfigCreateResponse&, const ConfigCreateResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(ConfigCreateResponse, (), (ID))

}  // namespace norvak::engineclient::api::types::swarm
