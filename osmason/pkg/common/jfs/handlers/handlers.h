// The secrets service's API: secrets and access policies listed, set and deleted through
// the manager, each secret's file kept beside its record. No route answers a value.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/ipc/server.h"
#include "osmason/pkg/common/jfs/fuse/jfs.h"
#include "osmason/pkg/common/jfs/manager/manager.h"

namespace norvak::osmason::common::jfs::handlers {

using backend::secrets::Policy;
using backend::secrets::Secret;
using backend::secrets::StoredSecret;

// Maps a lookup's error to the answer the route gives for it.
using apiError = std::function<base::Error(base::Error)>;

class Handler : public ipc::Handler {
 public:
  Handler(std::shared_ptr<fuse::JFS> fs, std::shared_ptr<manager::Manager> m) : fs_(std::move(fs)), m_(std::move(m)) {}
  std::vector<ipc::Route> Routes() override;

  base::Result<StoredSecret> GetJfsSecret(const base::Context& ctx, const std::string& name, const apiError& mapErr);
  base::Error DeleteJfsSecret(const base::Context& ctx, const std::string& name);
  base::Result<std::vector<StoredSecret>> ListJfsSecrets(const base::Context& ctx);
  // The policies are checked before the file is written: a refused secret leaves both the
  // file and the record as they were.
  base::Error SetJfsSecret(const base::Context& ctx, const Secret& secret);
  base::Result<Policy> GetJfsPolicy(const base::Context& ctx, const std::string& name, const apiError& mapErr);
  base::Error DeleteJfsPolicy(const base::Context& ctx, const std::string& name);
  base::Result<std::vector<Policy>> ListJfsPolicies(const base::Context& ctx);
  base::Error SetJfsPolicy(const base::Context& ctx, const Policy& policy);

 private:
  std::shared_ptr<fuse::JFS> fs_;
  std::shared_ptr<manager::Manager> m_;
};

// The "jfs" server with the handler's routes; requests on "/secrets", whose bodies carry
// values, are not logged.
std::unique_ptr<ipc::Server> NewIpcServer(Handler& handler);

}  // namespace norvak::osmason::common::jfs::handlers
