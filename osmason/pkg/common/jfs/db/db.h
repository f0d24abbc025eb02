// The secrets service's store: secrets and access policies in one LMDB file ("store.db"),
// each kind in a named database of its own ("Secrets", "Policies"), values in JSON.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/json_extern.h"
#include "base/result.h"

namespace norvak::osmason::common::jfs::db {

inline constexpr const char* kDir = "/var/lib/norvak/jfs";
inline constexpr const char* kFile = "store.db";
// This name and the next are part of the stored format. With a changed name NewDB would create a
// new, empty bucket, and the records under the old name would no longer be found.
inline constexpr const char* kSecretsBucket = "Secrets";
inline constexpr const char* kPoliciesBucket = "Policies";

// A stored secret: its value never prints itself (no formatter is defined for the record).
struct StoredSecret {
  std::string Value;
  // An unset list is stored as null and reads back as unset.
  std::optional<std::vector<std::string>> Policies;
};
// The tags fix the keys of the stored JSON, and their case differs: a secret without policies is
// stored as {"value":"s3cr3t","Policies":null}. Changing a tag changes what is written beside the
// records already in a store.
BOOST_DESCRIBE_STRUCT(StoredSecret, (), (Value, Policies))
NORVAK_TAGS(StoredSecret, {"Value", R"(json:"value")"}, {"Policies", R"(json:"Policies")"})

struct StoredPolicy {
  std::optional<std::vector<std::string>> Images;
};
BOOST_DESCRIBE_STRUCT(StoredPolicy, (), (Images))
NORVAK_TAGS(StoredPolicy, {"Images", R"(json:"images")"})

class SecretStorage {
 public:
  // Virtual, so that an implementation can be destroyed through a pointer to this interface.
  virtual ~SecretStorage() = default;
  virtual base::Error DeleteSecret(const std::string& name) = 0;
  virtual base::Result<StoredSecret> GetSecret(const std::string& name) = 0;
  virtual base::Result<std::map<std::string, StoredSecret>> ListSecrets() = 0;
  virtual base::Error SetSecret(const std::string& name, const StoredSecret& s) = 0;
};

// Adds the policies to the secrets. Code that needs secrets alone, such as PreloadSecrets, takes
// the SecretStorage base instead.
class Storage : public SecretStorage {
 public:
  virtual base::Error DeletePolicy(const std::string& name) = 0;
  virtual base::Result<StoredPolicy> GetPolicy(const std::string& name) = 0;
  virtual base::Result<std::map<std::string, StoredPolicy>> ListPolicies() = 0;
  virtual base::Error SetPolicy(const std::string& name, const StoredPolicy& p) = 0;
};

// Has no lock of its own: writers are serialized by LMDB, whose write transactions exclude one
// another. The unique_ptr member makes it impossible to copy, so one object owns the environment.
class Db : public Storage {
 public:
  ~Db() override;
  base::Error Close();
  base::Error DeleteSecret(const std::string& name) override;
  base::Result<StoredSecret> GetSecret(const std::string& name) override;
  base::Result<std::map<std::string, StoredSecret>> ListSecrets() override;
  base::Error SetSecret(const std::string& name, const StoredSecret& s) override;
  base::Error DeletePolicy(const std::string& name) override;
  base::Result<StoredPolicy> GetPolicy(const std::string& name) override;
  base::Result<std::map<std::string, StoredPolicy>> ListPolicies() override;
  base::Error SetPolicy(const std::string& name, const StoredPolicy& p) override;

 private:
  // NewDB is a friend because it fills in the private env_.
  friend base::Result<std::shared_ptr<Db>> NewDB(const std::string& path);
  // Defined in db.cpp, which keeps lmdb.h out of this header. The destructor is defined there too,
  // since destroying env_ needs the complete type.
  struct env;
  // In these four helpers bucket is kSecretsBucket or kPoliciesBucket, and values are the stored
  // JSON text, not yet decoded.
  base::Result<std::string> get(const char* bucket, const std::string& key);
  base::Error set(const char* bucket, const std::string& key, const std::string& value);
  base::Error del(const char* bucket, const std::string& key);
  base::Result<std::vector<std::pair<std::string, std::string>>> list(const char* bucket);
  std::unique_ptr<env> env_;
};

// Opens (creating when missing, mode 0600) the store at path, a file, and ensures both buckets.
base::Result<std::shared_ptr<Db>> NewDB(const std::string& path);

}  // namespace norvak::osmason::common::jfs::db

// Each record listed here has its NORVAK_JSON_INSTANTIATE line at the top of db.cpp; keep the two
// lists in step.
NORVAK_JSON_EXTERN(norvak::osmason::common::jfs::db::StoredSecret);
NORVAK_JSON_EXTERN(norvak::osmason::common::jfs::db::StoredPolicy);
