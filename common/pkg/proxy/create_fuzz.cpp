// Container, pod, service and volume create bodies (of both APIs) as clients send them, through the mount and port
// rewriters: any input is either refused or forwarded as JSON the engine can read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/pkg/proxy/jsonedit.h"
#include "common/pkg/proxy/mounts.h"
#include "common/pkg/proxy/ports_rewriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::proxy;
  static auto chain = std::vector<std::shared_ptr<MountRewriter>>{
      NewEngineSocketRewriter([] { return Settings{}; }, "/run/host-services/norvak.proxy.sock", ""),
      NewWCOWMountValidator({"c:\\data", "/"})};
  static auto rewriters = std::vector<std::shared_ptr<RequestRewriter>>{
      NewContainerCreateRewriter({.MountRewriters = chain, .PortsRewriter = NewPortsRewriter()}),
      NewServiceCreateRewriter(chain, nullptr), NewVolumeCreateRewriter(chain, nullptr),
      NewLibpodCreateRewriter(chain, nullptr), NewLibpodVolumeCreateRewriter(chain, nullptr)};
  const std::string body(reinterpret_cast<const char*>(data), size);
  // The engine reads the first value of a body and leaves the rest.
  const bool valid = jsonedit::Value::ParseFirst(body).ok();
  for (const auto& rw : rewriters) {
    Request r;
    r.Method = "POST";
    r.ContentLength = static_cast<int64_t>(body.size());
    r.Body = norvak::httpclient::StringBody(body);
    if (rw->RequestRewrite(r)) continue;
    auto out = norvak::httpclient::ReadAll(*r.Body);
    if (!out.ok() || static_cast<int64_t>(out->size()) != r.ContentLength) abort();
    // A value stays one; anything else goes on exactly as it came.
    if (valid ? !jsonedit::Value::ParseFirst(*out).ok() : *out != body) abort();
  }
  return 0;
}
