#include "common/pkg/diagkit/upload/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/format.h"
#include "common/pkg/diagkit/gather/public.h"
#include "common/pkg/httpclient/fdbody.h"
#include "platform/env.h"

namespace norvak::diagkit::upload {
namespace {

std::string setting(std::string_view name, std::string fallback) {
  std::string v = platform::Getenv(name);
  return v.empty() ? fallback : v;
}

// Anonymous requests: nothing is signed, so the bucket's policy alone admits the put.
class httpS3Client final : public S3Client {
 public:
  httpS3Client(httpclient::Client client, Settings settings) : client_(std::move(client)), s_(std::move(settings)) {}

  base::Error PutObject(const base::Context& ctx, PutObjectInput& in) override {
    const std::string url = s_.Endpoint.empty() ? "https://" + in.Bucket + "." + s_.Host + "/" + in.Key
                                                : s_.Endpoint + "/" + in.Bucket + "/" + in.Key;
    auto req = httpclient::NewRequestWithContext(ctx, "PUT", url, in.Body);
    if (!req.ok()) return req.error();
    (*req)->ContentLength = in.ContentLength;
    (*req)->Header.Set("Content-Type", "application/zip");
    if (!in.ACL.empty()) (*req)->Header.Set("x-amz-acl", in.ACL);
    auto resp = client_.Do(*req);
    if (!resp.ok()) return resp.error();
    auto body = httpclient::ReadAtMost(*(*resp)->Body, 64 << 10);
    (*resp)->Body->Close().IgnoreError();  // read whole: nothing is left to lose
    if ((*resp)->StatusCode / 100 != 2) {
      return base::Errorf("PutObject: %s: %s", (*resp)->Status, body.ok() ? *body : std::string());
    }
    return {};
  }

 private:
  httpclient::Client client_;
  Settings s_;
};

}  // namespace

Settings CurrentSettings() {
  return {setting("NORVAK_DIAGNOSTICS_BUCKET", "norvak-desktop-diagnostics"),
          setting("NORVAK_DIAGNOSTICS_S3_HOST", "s3.amazonaws.com"), platform::Getenv("NORVAK_DIAGNOSTICS_S3_ENDPOINT")};
}

base::Result<S3Uploader> NewACLAuthenticatedUploader(httpclient::Client client, const std::string& bucket,
                                                     const std::string& acl, Settings settings) {
  S3Uploader u;
  u.host = settings.Host;
  u.s3 = std::make_shared<httpS3Client>(std::move(client), std::move(settings));
  u.bucket = bucket;
  u.opts.push_back([acl](PutObjectInput& in) { in.ACL = acl; });
  return u;
}

base::Result<std::string> S3Uploader::Upload(const std::string& key, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", path, errno);
  auto body = std::make_shared<httpclient::FdBody>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::PathErrno("stat", path, errno);
  PutObjectInput in{bucket, key, body, static_cast<int64_t>(st.st_size), ""};
  for (const auto& opt : opts) opt(in);
  base::Error err = s3->PutObject(base::Context::Background(), in);
  body->Close().IgnoreError();  // the file was only read: the upload's outcome is what counts
  if (err) return base::Errorf("uploading file %q with key %q: %w", path, key, err);
  return "https://" + bucket + "." + host + "/" + key;
}

std::string ObjectKey(const gather::ID& id) { return base::Sprintf("%s/%s.zip", kKeyPrefix, id.String()); }

base::Error uploadDiagnostics(const std::string& path, const gather::ID& id) {
  auto uploader = NewACLAuthenticatedUploader(gather::HTTPClient(), CurrentSettings().Bucket, kACL);
  if (!uploader.ok()) return uploader.error();
  auto url = uploader->Upload(ObjectKey(id), path);
  if (!url.ok()) return url.error();
  std::printf("Uploaded diagnostics to: %s\n", url->c_str());
  std::fflush(stdout);
  return {};
}

}  // namespace norvak::diagkit::upload
