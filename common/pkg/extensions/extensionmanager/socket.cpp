/*
 * Asks the backend to forward an extension's unix socket from the VM to the host, and to stop
 * doing so. ExposeSocket and UnexposeSocket check the socket name, build the pair of paths with
 * record() and hand it to a SocketForwarder under a one-second deadline. The forwarder defined
 * here gets a new client for each call, so it keeps no state between calls.
 */
#include <cstdio>

#include "base/format.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/extensions/extensionmanager/manager.h"

namespace norvak::extensions::extensionmanager {
namespace {

// A client for each call, as each exposure makes its own.
class backendForwarder final : public SocketForwarder {
 public:
  base::Error Expose(const base::Context& ctx, const backend::ports::PortForward& f) override {
    return client()->Expose(ctx, f);
  }
  base::Error Unexpose(const base::Context& ctx, const backend::ports::PortForward& f) override {
    return client()->Unexpose(ctx, f);
  }
  base::Error List(const base::Context& ctx) override {
    // Only success or failure is passed on; the listing itself is dropped.
    auto r = client()->ListExposed(ctx);
    return r.ok() ? base::Error() : r.error();
  }

 private:
  static std::unique_ptr<backend::Client> client() { return backend::NewClient("desktop_extensions"); }
};

// Both directions build the pair here, so an unexpose names the same paths as the expose as long
// as the folder name and the metadata have not changed.
backend::ports::PortForward record(const extension::Extension& e, const metadata::ExtensionMetadata& md) {
  backend::ports::PortForward f;
  f.Proto = "unix";
  f.InPath = md.Vm.Exposes.GetVmPath(e.InstallPath.DirectoryName);
  f.OutPath = md.Vm.Exposes.GetHostPath(e.InstallPath.DirectoryName);
  return f;
}

}  // namespace

std::shared_ptr<SocketForwarder> NewBackendForwarder() { return std::make_shared<backendForwarder>(); }

base::Error ExposeSocket(SocketForwarder& fwd, const extension::Extension& e, const metadata::ExtensionMetadata& md) {
  // An extension without a VM socket counts as success, and the forwarder is not called.
  if (md.Vm.Exposes.Socket.empty()) return {};
  if (auto err = metadata::CheckSocketName(md.Vm.Exposes.Socket)) return err;
  auto f = record(e, md);
  // The text is formatted first and printed through %s, so a percent sign in a path is not read as
  // a conversion.
  std::printf("%s", base::Sprintf("forwarding VM socket %q to %q\n", f.InPath, f.OutPath).c_str());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  base::ScopedCancel done(cancel);
  if (auto err = fwd.Expose(ctx, f)) return base::Errorf("forwarding VM socket %q to %q: %w", f.InPath, f.OutPath, err);
  std::printf("%s", base::Sprintf("vm Service socket %q forwarded\n", md.Vm.Exposes.Socket).c_str());
  return {};
}

base::Error UnexposeSocket(SocketForwarder& fwd, const extension::Extension& e,
                           const metadata::ExtensionMetadata& md) {
  if (auto err = metadata::CheckSocketName(md.Vm.Exposes.Socket)) return err;
  auto f = record(e, md);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  base::ScopedCancel done(cancel);
  if (auto err = fwd.Unexpose(ctx, f)) return err;
  std::printf("%s", base::Sprintf("vm Service socket %q not forwarded anymore\n", md.Vm.Exposes.Socket).c_str());
  return {};
}

}  // namespace norvak::extensions::extensionmanager
