// A client of one repository of a container registry (the registry HTTP API, version 2):
// tags, manifests, blobs with ranged reads, uploads and cross-repository mounts.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/url.h"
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

// What a registry's answer may hold, by what it is. A registry is a peer: each read stops at
// the most that its kind of answer needs, so a hostile or broken one costs an error, not the
// memory of the process that asked.
//
// Registries refuse to store a manifest over 4 MiB, so none larger can be served honestly.
inline constexpr size_t kMaxManifestBytes = 4 << 20;
// An error body carries a code, a message and a little detail; what lies past this is a page
// that tells nothing more, and it is cut rather than read.
inline constexpr size_t kMaxErrorBodyBytes = 64 << 10;
// A token answer holds a token, a refresh token and two numbers: a few kilobytes at most.
inline constexpr size_t kMaxTokenAnswerBytes = 1 << 20;
// A whole tag listing, every page together: 16 MiB is some 300,000 tags of the usual length,
// beyond any repository a lookup is made for.
inline constexpr size_t kMaxTagListBytes = 16 << 20;
// Pages of one listing: registries hand out at least 100 tags a page.
inline constexpr int kMaxTagPages = 1000;
// A blob read whole into memory (`Get`) is an image configuration: kilobytes, a few megabytes
// with a long history.
inline constexpr size_t kMaxInMemoryBlobBytes = 16 << 20;

// A body read to its end, failing once it holds more than `limit` bytes (it is not closed);
// `what` names it in that failure.
base::Result<std::string> ReadBounded(httpclient::ReadCloser& body, size_t limit, std::string_view what);

// The content of a blob from its reader, checked as it streams: at most `size` bytes when the
// size is known (its descriptor's; negative: unknown, then at most `limit`), no fewer than it
// says, and matching `digest`. The reader is not closed.
base::Result<std::string> ReadBlob(ReadSeekCloser& reader, const std::string& digest, int64_t size, size_t limit);

// One page of a tag listing: its tags, and the next page's URL when its "Link" names one. A
// link to another scheme or host than `current`'s is refused: the listing stays with the
// registry whose credentials it carries.
struct TagPage {
  std::vector<std::string> Tags;
  std::optional<base::URL> Next;
};
base::Result<TagPage> DecodeTagPage(std::string_view body, const std::string& link, const base::URL& current);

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
