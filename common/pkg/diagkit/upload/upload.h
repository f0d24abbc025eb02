// The bundle upload: one anonymous put of the bundle into the support bucket, granting the
// bucket's owner full control of the new object through a canned access-control list.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/diagkit/gather/id.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::diagkit::upload {

inline constexpr const char* kACL = "bucket-owner-full-control";
inline constexpr const char* kRegion = "us-east-1";
inline constexpr const char* kKeyPrefix = "incoming/3";

// Where bundles go. The bucket and the storage service's host name are settings
// (NORVAK_DIAGNOSTICS_BUCKET, NORVAK_DIAGNOSTICS_S3_HOST); NORVAK_DIAGNOSTICS_S3_ENDPOINT
// sends the put to another server (path-style), as tests and private mirrors need.
struct Settings {
  std::string Bucket;
  std::string Host;
  std::string Endpoint;  // empty: https://<bucket>.<host>
};
Settings CurrentSettings();

struct PutObjectInput {
  std::string Bucket;
  std::string Key;
  httpclient::Body Body;
  int64_t ContentLength = 0;
  std::string ACL;
};

class S3Client {
 public:
  virtual ~S3Client() = default;
  virtual base::Error PutObject(const base::Context& ctx, PutObjectInput& in) = 0;
};

using UploadOptionFunc = std::function<void(PutObjectInput&)>;

class S3Uploader {
 public:
  // The object's URL, once stored.
  base::Result<std::string> Upload(const std::string& key, const std::string& path);

  std::shared_ptr<S3Client> s3;
  std::string bucket;
  std::string host;
  std::vector<UploadOptionFunc> opts;
};

base::Result<S3Uploader> NewACLAuthenticatedUploader(httpclient::Client client, const std::string& bucket,
                                                     const std::string& acl, Settings settings = CurrentSettings());

// The object key of a bundle: "incoming/3/<UUID>/<date>.zip".
std::string ObjectKey(const gather::ID& id);

// Uploads the bundle at path under the identifier's key and prints where it went.
base::Error uploadDiagnostics(const std::string& path, const gather::ID& id);

}  // namespace norvak::diagkit::upload
