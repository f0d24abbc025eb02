// For tests: the privileged service's signing routes served in-process on a pipe of their own,
// with the key in a folder that the user's side never reads.
#pragma once

#include <gtest/gtest.h>

#include "base/task.h"
#include "common/cmd/corehost/internal/signature/signature.h"
#include "common/pkg/ipc/server.h"
#include "platform/pipe.h"
#include "platform/env_testing.h"
#include "standins/wardhold/signing.h"

namespace norvak::corehost::signature::testing {

class SigningService {
 public:
  SigningService() {
    env_.Set("NORVAK_PIPE_DIR", dir_.Join("pipes"));
    wardhold::RegisterSigningRoutes(server_, dir_.Join("service-keys"));
    auto l = platform::ListenPipe(kPipe);
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    task_ = base::Task("wardhold", [this, ctx = ctx] { server_.Run(ctx, *listener_).IgnoreError(); });
  }
  ~SigningService() {
    cancel_();
    task_.Join();
  }
  std::shared_ptr<Signer> NewSigner() { return NewServiceSigner(kPipe); }
  std::string KeyFile() const { return dir_.Join("service-keys/cloud-signing.key"); }

 private:
  static constexpr const char* kPipe = "\\\\.\\pipe\\wardhold-signing-test";
  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  ipc::Server server_{"wardhold", "wardhold"};
  std::unique_ptr<netconn::SocketListener> listener_;
  base::CancelFunc cancel_;
  base::Task task_;
};

}  // namespace norvak::corehost::signature::testing
