// A small OCI distribution server for tests: blob uploads (monolithic and chunked), blob
// and manifest reads, manifests by tag or digest, on 127.0.0.1 with a free port.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "base/task.h"
#include "common/pkg/netconn/conn.h"
#include "common/pkg/proxy/http.h"

namespace norvak::sealcell::mount_approver::testing {

class Registry {
 public:
  static base::Result<std::unique_ptr<Registry>> Start();
  ~Registry();
  // "127.0.0.1:port".
  const std::string& Host() const { return host_; }
  // The digest of the manifest stored under name and reference; empty when none.
  std::string ManifestDigest(const std::string& name, const std::string& reference);

 private:
  Registry() : server_([this](proxy::ResponseWriter& w, proxy::Request& r) { Serve(w, r); }) {}
  void Serve(proxy::ResponseWriter& w, proxy::Request& r);

  std::mutex mu_;
  std::map<std::string, std::string> blobs_;    // digest -> bytes
  std::map<std::string, std::string> uploads_;  // id -> bytes so far
  struct Manifest {
    std::string mediaType, body, digest;
  };
  std::map<std::string, Manifest> manifests_;  // name + "@" or ":" + reference
  int next_ = 0;
  proxy::Server server_;
  std::unique_ptr<netconn::Listener> listener_;
  std::string host_;
  base::Task task_;
};

}  // namespace norvak::sealcell::mount_approver::testing
