// The one place that changes and reads secrets and access policies, and decides whether an
// image may read a secret. No operation returns a secret's value.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/json_extern.h"
#include "base/result.h"
#include "osmason/pkg/common/jfs/db/db.h"

namespace norvak::osmason::common::jfs::manager {

struct Policy {
  std::vector<std::string> Images;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(Policy, (), (Images, Name))
NORVAK_TAGS(Policy, {"Images", R"(json:"images,omitempty")"}, {"Name", R"(json:"name")"})

struct StoredSecret {
  std::string Name;
  std::vector<std::string> Policies;
};
BOOST_DESCRIBE_STRUCT(StoredSecret, (), (Name, Policies))
NORVAK_TAGS(StoredSecret, {"Name", R"(json:"name")"}, {"Policies", R"(json:"policies")"})

struct Secret {
  std::string Name;
  std::vector<std::string> Policies;
  std::string Value;
};
BOOST_DESCRIBE_STRUCT(Secret, (), (Name, Policies, Value))
NORVAK_TAGS(Secret, {"Name", R"(json:"name")"}, {"Policies", R"(json:"policies,omitempty")"},
            {"Value", R"(json:"value")"})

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

NORVAK_JSON_EXTERN(norvak::osmason::common::jfs::manager::Policy);
NORVAK_JSON_EXTERN(norvak::osmason::common::jfs::manager::StoredSecret);
NORVAK_JSON_EXTERN(norvak::osmason::common::jfs::manager::Secret);
