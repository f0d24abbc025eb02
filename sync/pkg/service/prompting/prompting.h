// The prompting service: a client hosts a prompter over a stream and names it in its other
// requests; any client may put a question to a hosted prompter.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "sync/pkg/service/prompting/prompting.pb.h"
#include "sync/pkg/service/rpc/rpc.h"

namespace norvak::sync::service::prompting {

using HostRequest = ::prompting::HostRequest;
using HostResponse = ::prompting::HostResponse;
using PromptRequest = ::prompting::PromptRequest;
using PromptResponse = ::prompting::PromptResponse;

class PromptingServer {
 public:
  virtual ~PromptingServer() = default;
  virtual base::Error Host(rpc::Stream& stream) = 0;
  virtual base::Result<PromptResponse> Prompt(const base::Context& ctx, const PromptRequest& r) = 0;
};

// Answers every method with the status Unimplemented.
class UnimplementedPromptingServer : public PromptingServer {
 public:
  base::Error Host(rpc::Stream& stream) override;
  base::Result<PromptResponse> Prompt(const base::Context& ctx, const PromptRequest& r) override;
};

class Server final : public UnimplementedPromptingServer {
 public:
  base::Error Host(rpc::Stream& stream) override;
  base::Result<PromptResponse> Prompt(const base::Context& ctx, const PromptRequest& r) override;
};

void RegisterPromptingServer(rpc::Server& s, PromptingServer& server);

// Checks of the responses, for clients.
base::Error EnsureValid(const HostResponse* r, bool initial, bool allowPrompts);
base::Error EnsureValid(const PromptResponse* r);

}  // namespace norvak::sync::service::prompting
