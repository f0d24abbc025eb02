#include "cli/context/norvak/endpoint.h"

#include "base/format.h"

namespace norvak::cli::context::norvak {

base::Result<EndpointMeta> EndpointFromContext(const store::Metadata& metadata) {
  auto it = metadata.Endpoints.find(NorvakEndpoint);
  if (it == metadata.Endpoints.end()) return base::Error::New("cannot find norvak endpoint in context");
  const EndpointMeta* ep = store::As<EndpointMeta>(it->second);
  if (!ep) return base::Errorf("endpoint %q is not of type EndpointMeta", NorvakEndpoint);
  return *ep;
}

}  // namespace norvak::cli::context::norvak
