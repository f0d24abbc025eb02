/*
 * Turns each lifecycle operation into one request on an IPC client that the object owns.
 * Operations that carry a context go through post, except Ping, and both check the context before
 * sending. Operations without a context call the IPC client directly with a fixed duration
 * instead.
 */
#include "osmason/pkg/common/client/client.h"

#include <chrono>

#include "common/pkg/paths/paths.h"

namespace norvak::osmason::common::client {
namespace {

// Five minutes, for the three calls whose signatures take no context and so give the caller no way
// to cancel them.
constexpr base::Duration kLongCall = std::chrono::seconds(300);

class lifecycleClient : public Client {
 public:
  explicit lifecycleClient(std::unique_ptr<ipc::Client> c) : client_(std::move(c)) {}

  base::Error EnsureKubeControllers(const base::Context& ctx) override {
    return post(ctx, "/kubernetes/ensure-controllers");
  }
  base::Error InstallWasmRuntimes() override { return client_->POST("/wasm/runtimes", kLongCall, nullptr); }
  base::Error Ping(const base::Context& ctx) override {
    // Ping does not pass through post, so it needs its own check for an ended context.
    if (ctx.IsDone()) return ctx.Err();
    return client_->Ping(ctx);
  }
  base::Error PullKubernetes(const base::Context& ctx, const PullKubernetesRequest& req) override {
    return post(ctx, "/kubernetes/pull", req);
  }
  base::Error ResetKubernetes(const base::Context& ctx) override { return post(ctx, "/kubernetes/reset"); }
  base::Error ShutdownNorvak(const base::Context& ctx) override { return post(ctx, "/norvak/shutdown"); }
  base::Error StartKubernetes(const base::Context& ctx, const StartKubernetesRequest& req) override {
    return post(ctx, "/kubernetes/start", req);
  }
  base::Error StartProfile() override { return client_->POST("/profiling/start", kLongCall, nullptr); }
  base::Error StopKubernetes(const base::Context& ctx) override { return post(ctx, "/kubernetes/stop"); }
  base::Error UninstallWasmRuntimes() override { return client_->DELETE("/wasm/runtimes", kLongCall); }

 private:
  // A caller whose context has ended gets its error without a request.
  base::Error post(const base::Context& ctx, std::string_view path, const ipc::Payload& body = nullptr) {
    if (ctx.IsDone()) return ctx.Err();
    return client_->POSTWithContext(ctx, path, body);
  }

  std::unique_ptr<ipc::Client> client_;
};

}  // namespace

std::unique_ptr<Client> NewClient(const std::string& component, const std::vector<ipc::Option>& options) {
  // The literal adds one backslash and the pipe's name, so a pipeDir of \\.\pipe gives
  // \\.\pipe\norvakLifecycleServer.
  return NewClientForPath(component, paths::HostServiceSockets().pipeDir + "\\norvakLifecycleServer", options);
}

std::unique_ptr<Client> NewClientForPath(const std::string& component, const std::string& address,
                                         const std::vector<ipc::Option>& options) {
  // The address selects the pipe, while the API name is the same for each client made here; the
  // test's server is created with that name too.
  return std::make_unique<lifecycleClient>(ipc::NewClient(component, address, "VMNorvakdAPI", options));
}

}  // namespace norvak::osmason::common::client
