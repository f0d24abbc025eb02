// A client of one repository of a container registry (the registry HTTP API, version 2):
// tags, manifests, blobs with ranged reads, uploads and cross-repository mounts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"
#include "registry/registry.h"

namespace norvak::registry::client {

// A failed answer outside 400-499.
class UnexpectedHTTPStatusError : public base::ErrorImpl {
 public:
  explicit UnexpectedHTTPStatusError(std::string status) : Status(std::move(status)) {}
  std::string Message() const override;
  std::string Status;
};

// A 4xx answer whose body could not be read as registry errors.
class UnexpectedHTTPResponseError : public base::ErrorImpl {
 public:
  UnexpectedHTTPResponseError(base::Error parse_err, int status, std::string body)
      : ParseErr(std::move(parse_err)), StatusCode(status), Response(std::move(body)) {}
  std::string Message() const override;
  base::Error ParseErr;
  int StatusCode;
  std::string Response;
};

extern const base::Error ErrNoErrorsInBody;

bool SuccessStatus(int status);
// The error a failed answer stands for (its body is read when that tells more).
base::Error HandleErrorResponse(const httpclient::ResponsePtr& resp);

// A manifest Get stores the digest the registry reported into *Digest (left as it is when the
// answer carries no valid one).
class ContentDigestOption : public ManifestServiceOption {
 public:
  explicit ContentDigestOption(std::string* digest) : Digest(digest) {}
  base::Error Apply(ManifestService&) const override { return {}; }
  std::string* Digest;
};
ManifestOption ReturnContentDigest(std::string* digest);

// The blob-create option that asks for a mount from another repository (name with digest).
CreateOption WithMountFrom(Named ref);

// A location resolved against a base, by RFC 3986.
base::Result<std::string> SanitizeLocation(const std::string& location, const std::string& base);

// The redirect policy of a repository's client: at most ten requests, and the first request's
// Accept and Range values kept on the next one.
base::Error CheckHTTPRedirect(httpclient::Request& req, const std::vector<httpclient::RequestPtr>& via);

// `name` is the repository's path as the registry knows it; a null round-tripper means the
// process-wide default transport.
base::Result<std::shared_ptr<Repository>> NewRepository(Named name, const std::string& base_url,
                                                        std::shared_ptr<httpclient::RoundTripper> transport);

}  // namespace norvak::registry::client
