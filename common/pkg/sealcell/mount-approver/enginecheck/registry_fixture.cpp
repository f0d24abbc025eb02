/*
 * Keeps blobs, open uploads and manifests in memory and answers registry requests for them over
 * HTTP from a background task. Start binds the port and launches the task; each request reaches
 * Serve, which reads the body and then picks the upload, blob or manifest branch from the path. A
 * chunked upload gathers bytes under an id until a PUT names their digest, when they move to the
 * blob map. Serve and ManifestDigest share the maps under one mutex, so a test can query digests
 * while the server runs.
 */
#include "common/pkg/sealcell/mount-approver/enginecheck/registry_fixture.h"

#include <openssl/sha.h>

#include <cstdio>

#include "base/url.h"
#include "common/pkg/socket/socket.h"

namespace norvak::sealcell::mount_approver::testing {
namespace {

std::string Sha256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string hex = "sha256:";
  char b[3];
  for (unsigned char c : md) {
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return hex;
}

void Answer(proxy::ResponseWriter& w, int status, const std::string& body = "") {
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (!body.empty()) (void)w.Write(body.data(), body.size());
}

// A malformed query gives the same empty string as a missing key, so Serve sees both as no digest
// given.
std::string QueryValue(const std::string& raw, const std::string& key) {
  auto q = base::ParseQuery(raw);
  if (!q.ok()) return "";
  auto it = q->find(key);
  return it == q->end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace

base::Result<std::unique_ptr<Registry>> Registry::Start() {
  std::unique_ptr<Registry> r(new Registry());
  // Port 0 lets the system choose a free port, which is why host_ is read back from the bound
  // listener.
  auto l = socket::Listen("tcp", "127.0.0.1:0");
  if (!l.ok()) return l.error();
  r->listener_ = std::move(*l);
  r->host_ = r->listener_->Addr().String();
  // The raw pointer stays valid after the return, because moving the unique_ptr does not move the
  // Registry.
  Registry* self = r.get();
  r->task_ = base::Task("registry", [self] { (void)self->server_.Serve(base::Context::Background(), *self->listener_); });
  return r;
}

Registry::~Registry() {
  // Close has to come before Join, which waits for the task that is still inside the server's
  // Serve loop.
  server_.Close();
  task_.Join();
}

std::string Registry::ManifestDigest(const std::string& name, const std::string& reference) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = manifests_.find(name + ":" + reference);
  return it == manifests_.end() ? "" : it->second.digest;
}

void Registry::Serve(proxy::ResponseWriter& w, proxy::Request& r) {
  // Read before the lock is taken, so that a slow sender does not hold up other requests.
  auto body = httpclient::ReadAll(*r.Body);
  std::string data = body.ok() ? *body : "";
  std::lock_guard<std::mutex> lock(mu_);
  const std::string& p = r.Path;
  if (p == "/v2/" || p == "/v2") return Answer(w, 200, "{}");
  if (!p.starts_with("/v2/")) return Answer(w, 404);
  // Tested before the /blobs/ branch, which would match upload paths too. In
  // /v2/team/app/blobs/uploads/7, at is 12, so name is the 8 characters team/app and id is 7.
  if (size_t at = p.find("/blobs/uploads/"); at != std::string::npos) {
    std::string name = p.substr(4, at - 4);
    std::string id = p.substr(at + 15);
    std::string digest = QueryValue(r.RawQuery, "digest");
    if (r.Method == "POST") {
      if (!digest.empty()) {
        blobs_[digest] = data;
        w.header().Set("Content-Digest", digest);
        w.header().Set("Location", "/v2/" + name + "/blobs/" + digest);
        return Answer(w, 201);
      }
      id = std::to_string(++next_);
      uploads_[id] = data;
    } else if (!uploads_.count(id)) {
      return Answer(w, 404);
    } else {
      // A PUT passes through here as well, so its body counts as the last chunk before the digest
      // is compared.
      uploads_[id] += data;
    }
    if (r.Method == "PUT") {
      if (Sha256(uploads_[id]) != digest) return Answer(w, 400, R"({"errors":[{"code":"DIGEST_INVALID"}]})");
      blobs_[digest] = uploads_[id];
      uploads_.erase(id);
      w.header().Set("Content-Digest", digest);
      w.header().Set("Location", "/v2/" + name + "/blobs/" + digest);
      return Answer(w, 201);
    }
    w.header().Set("Location", "/v2/" + name + "/blobs/uploads/" + id);
    // Range names the last byte, not the length: 5 bytes give 0-4. The empty case is separate
    // because size() - 1 would wrap around.
    w.header().Set("Range", "0-" + std::to_string(uploads_[id].empty() ? 0 : uploads_[id].size() - 1));
    return Answer(w, 202);
  }
  if (size_t at = p.find("/blobs/"); at != std::string::npos) {
    auto it = blobs_.find(p.substr(at + 7));
    if (it == blobs_.end()) return Answer(w, 404);
    w.header().Set("Content-Digest", it->first);
    w.header().Set("Content-Type", "application/octet-stream");
    // HEAD reports the stored size without the bytes; Answer with an empty body would set the
    // length to 0.
    if (r.Method == "HEAD") {
      w.header().Set("Content-Length", std::to_string(it->second.size()));
      w.WriteHeader(200);
      return;
    }
    return Answer(w, 200, it->second);
  }
  if (size_t at = p.find("/manifests/"); at != std::string::npos) {
    std::string name = p.substr(4, at - 4), ref = p.substr(at + 11);
    std::string key = name + (ref.starts_with("sha256:") ? "@" : ":") + ref;
    if (r.Method == "PUT") {
      Manifest m{r.Header.Get("Content-Type"), data, Sha256(data)};
      manifests_[key] = m;
      // Filed under the digest too, so a manifest put by tag can be read either way. Putting the
      // tag again replaces the tag entry, while the entry of the older digest stays.
      manifests_[name + "@" + m.digest] = m;
      w.header().Set("Content-Digest", m.digest);
      w.header().Set("Location", "/v2/" + name + "/manifests/" + m.digest);
      return Answer(w, 201);
    }
    auto it = manifests_.find(key);
    if (it == manifests_.end()) return Answer(w, 404, R"({"errors":[{"code":"MANIFEST_UNKNOWN"}]})");
    w.header().Set("Content-Digest", it->second.digest);
    w.header().Set("Content-Type", it->second.mediaType);
    if (r.Method == "HEAD") {
      w.header().Set("Content-Length", std::to_string(it->second.body.size()));
      w.WriteHeader(200);
      return;
    }
    return Answer(w, 200, it->second.body);
  }
  Answer(w, 404);
}

}  // namespace norvak::sealcell::mount_approver::testing
