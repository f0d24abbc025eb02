// Rewriters of engine answers, so that the client sees what it asked for on the host rather than
// what was carried out in the VM: its own mount sources, its host port bindings, the product's
// name and the address of the product's CLI API. Every field they do not change is passed on as
// the engine wrote it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/backend/ports/ports.h"
#include "common/pkg/proxy/passthrough.h"
#include "common/pkg/version/version.h"

namespace norvak::proxy {

class ExposedPortLister {
 public:
  virtual ~ExposedPortLister() = default;
  virtual base::Result<std::vector<backend::ports::PortForward>> ListExposed(const base::Context& ctx) = 0;
};

// "/containers/{name}/json". lister may be null (no published ports to show).
std::shared_ptr<ResponseRewriter> NewContainerInspectRewriter(std::shared_ptr<ExposedPortLister> lister);
// "/version": the platform name becomes the product's.
std::shared_ptr<ResponseRewriter> NewVersionRewriter(version::Loader& versions);
std::shared_ptr<ResponseRewriter> NewVersionRewriterNamed(std::string platform_name);
// "/info": an engine label with the CLI API address; an empty endpoint changes nothing.
std::shared_ptr<ResponseRewriter> NewSystemInfoRewriter(std::string cli_api_endpoint);
// "/volumes/{name}": the device the client asked for.
std::shared_ptr<ResponseRewriter> NewVolumeInspectRewriter();

// The whole answer; after a read failure (logged), what was read.
std::string ReadAnswer(httpclient::ReadCloser& body);

// The product's platform name for an application version and build number.
std::string PlatformName(const std::string& app_version, const std::string& build_number, bool loaded);

}  // namespace norvak::proxy
