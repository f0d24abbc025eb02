// The command-line context routes: the current context and its kind, and a switch that answers
// once the Linux engine's API has gone down and come back up.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "cli/context/store/store.h"
#include "common/cmd/corehost/internal/clicontext/watcher.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"
#include "common/pkg/backend/clicontext/clicontext.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/sse.h"

namespace norvak::corehost::handlers::clicontext {

using backend::clicontext::CliContext;

// What the routes use of the command-line integration.
class Contexts {
 public:
  virtual ~Contexts() = default;
  virtual base::Result<cli::context::store::Metadata> CurrentMeta() = 0;
  virtual base::Error Set(const base::Context& ctx, const std::string& name) = 0;
};
std::shared_ptr<Contexts> ProductContexts();

// One per switch in progress: the Linux engine API's "stopped" and "running" states since it
// was registered.
class norvakApiWaiter : public events::EventListener {
 public:
  base::Error HandleEvent(events::Event event) override;
  base::Error WaitUntilRunning(const base::Context& ctx);

 private:
  bool restarted();
  std::mutex lock_;
  std::vector<std::string> statuses_;
  base::Channel<bool> updates_{1};
};

class Handler : public ipc::Handler, public events::EventListener {
 public:
  // Without a watcher the context stream is not served.
  Handler(std::shared_ptr<Contexts> contexts, std::shared_ptr<corehost::clicontext::Watcher> watcher)
      : contexts_(std::move(contexts)), watcher_(std::move(watcher)) {}
  std::vector<ipc::Route> Routes() override;
  base::Error HandleEvent(events::Event event) override;

  base::Result<CliContext> GetCurrentCLIContext(const base::Context& ctx);
  base::Result<CliContext> UseCLIContext(const base::Context& ctx, const std::string& contextName);

 private:
  base::Error streamCliContexts(ipc::Session& s);
  void publishContextChanges(const base::Context& ctx, ipc::Events& stream);

  std::shared_ptr<Contexts> contexts_;
  std::shared_ptr<corehost::clicontext::Watcher> watcher_;
  std::mutex listenerLock_;
  std::vector<std::shared_ptr<norvakApiWaiter>> listeners_;
};

CliContext contextModel(const cli::context::store::Metadata& meta, bool isCurrent);

}  // namespace norvak::corehost::handlers::clicontext
