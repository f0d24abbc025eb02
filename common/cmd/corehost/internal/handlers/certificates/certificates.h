// The certificates the Windows user trusts and the registry client certificates of the user's
// certificate folder, which the VM's init installs at start. Any caller gets the authorities;
// the client certificates, private keys among them, go to callers on the host and to the VM's
// init alone: every other caller gets an empty `client`.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/backend/certificates/certificates.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::certificates {

class Handler : public ipc::Handler {
 public:
  std::vector<ipc::Route> Routes() override;
  base::Result<backend::certificates::Certificates> GetCertificates(const base::Context& ctx);

 private:
  base::Result<backend::certificates::Certificates> certificates(bool withClient);
};

// A certificate folder named "host_port" (or with a space, U+F03A or U+F022 before the port:
// what Windows file names allow in place of a colon) stands for the registry "host:port".
std::string fixRegistryName(const std::string& name);
// The key of a file of the certificate folder: its relative path with slashes, the first
// component turned into a registry name.
std::string fixRegistryPath(const std::string& path);

}  // namespace norvak::corehost::handlers::certificates
