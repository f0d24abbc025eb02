// A container registry on loopback for tests and for the real clients that are tested
// against it: the version 2 API's ping, paged tags, manifests by tag and digest, blobs with
// byte ranges (optionally through a redirect to a second host), monolithic, chunked and stream
// uploads, cross-repository mounts and error bodies, behind basic authentication or a token
// realm of its own that issues scoped tokens. It records every request it reads.
//
// It reads the wire with records of its own, so a field or header name that the client gets
// wrong fails against it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "common/pkg/httpclient/header.h"
#include "platform/netconn/conn.h"
#include "common/pkg/proxy/http.h"

namespace norvak::standins::registry {

struct Options {
  // "127.0.0.1:0" for a free port.
  std::string address = "127.0.0.1:0";
  // Basic authentication: user to password. Empty: none (unless token_auth).
  std::map<std::string, std::string> users;
  // Bearer tokens from the realm "/token" of this server; the realm asks for basic
  // authentication of `users` when there are any.
  bool token_auth = false;
  // Blob reads answer 307 to the same path on a second host (127.0.0.2).
  bool redirect_blobs = false;
  // The most tags a listing page holds when the client asks for no page size (0: all).
  int tag_page_size = 0;
};

struct RecordedRequest {
  std::string Host;  // the listener that read it: "main" or "blobs"
  std::string Method;
  std::string Target;
  httpclient::Header Header;
  int64_t BodyLength = 0;
};

// "sha256:" and the hex digest of the bytes, as blobs and manifests are named.
std::string Digest(std::string_view bytes);

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:port".
  const std::string& Host() const { return host_; }
  std::string URL() const { return "http://" + host_; }
  // The second host of blob redirects, "127.0.0.2:port"; empty without redirects.
  const std::string& BlobHost() const { return blob_host_; }

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  // The digest of the manifest under repository and tag or digest; empty when none.
  std::string ManifestDigest(const std::string& repo, const std::string& reference) const;
  // The blob's bytes in a repository, or none.
  std::optional<std::string> Blob(const std::string& repo, const std::string& digest) const;
  // Stores a blob in a repository directly (test set-up), returning its digest.
  std::string PutBlob(const std::string& repo, std::string bytes);
  // Stores a manifest under repository and tag (test set-up), returning its digest.
  std::string PutManifest(const std::string& repo, const std::string& tag, const std::string& media_type,
                          std::string bytes);
  // The next answers to requests whose path ends with `suffix` are this status and body
  // (a registry fault on demand); `count` answers in all.
  void Fail(std::string suffix, int status, std::string content_type, std::string body, int count = 1);
  // Whether a token of the realm is valid and grants the scope ("repository:name:pull"; a
  // remote builder's "builder:<account>/<builder>:build" grants the pull of that repository too).
  bool Admits(const std::string& token, const std::string& scope) const;
  // Stops serving and joins every task.
  void Close();

  class Impl;

 private:
  explicit Server(Options options);

  std::unique_ptr<Impl> impl_;
  std::string host_;
  std::string blob_host_;
};

}  // namespace norvak::standins::registry
