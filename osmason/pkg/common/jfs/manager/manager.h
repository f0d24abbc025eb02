// The one place that changes and reads secrets and access policies, and decides whether an
// image may read a secret. No operation returns a secret's value.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "common/pkg/backend/secrets/secrets.h"
#include "osmason/pkg/common/jfs/db/db.h"

namespace norvak::osmason::common::jfs::manager {

using backend::secrets::Policy;
using backend::secrets::Secret;
using backend::secrets::StoredSecret;

// The denial of HasAccess, with the image names that were tried.
struct ErrImgAccessDenied : base::ErrorImpl {
  std::vector<std::string> images;
  explicit ErrImgAccessDenied(std::vector<std::string> i) : images(std::move(i)) {}
  std::string Message() const override;
};

class Manager {
 public:
  explicit Manager(std::shared_ptr<db::Storage> store) : store_(std::move(store)) {}
  base::Error SetPolicy(const Policy& p);
  base::Result<Policy> GetPolicy(const std::string& name);
  base::Result<std::vector<Policy>> ListPolicies();
  base::Error DeletePolicy(const std::string& name);
  base::Error SetSecret(const Secret& s);
  base::Error DeleteSecret(const std::string& name);
  base::Result<StoredSecret> GetSecret(const std::string& name);
  base::Result<std::vector<StoredSecret>> ListSecrets();
  // Empty when one of the secret's policies admits one of imageNames or every image ("*").
  base::Error HasAccess(const std::string& secretName, const std::vector<std::string>& imageNames);

 private:
  std::shared_ptr<db::Storage> store_;
  std::mutex m_;
};

}  // namespace norvak::osmason::common::jfs::manager
