#include "common/cmd/corehost/internal/handlers/clicontext/clicontext.h"

#include <algorithm>

#include "base/no_destructor.h"
#include "cli/command/defaultcontext.h"
#include "common/cmd/corehost/internal/clicontext/clicontext.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "base/task.h"
#include "common/pkg/ipc/sse.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::handlers::clicontext {

namespace {

namespace product = ::norvak::corehost::clicontext;

class productContexts : public Contexts {
 public:
  base::Result<cli::context::store::Metadata> CurrentMeta() override { return product::CurrentMeta(); }
  base::Error Set(const base::Context& ctx, const std::string& name) override { return product::Set(ctx, name); }
};

constexpr auto kSwitchLimit = std::chrono::seconds(2);

const logger::ComponentLogger& log() {
  static const base::NoDestructor<logger::ComponentLogger> l(logger::Component("clicontexthandler"));
  return *l;
}

}  // namespace

std::shared_ptr<Contexts> ProductContexts() { return std::make_shared<productContexts>(); }

CliContext contextModel(const cli::context::store::Metadata& meta, bool isCurrent) {
  CliContext c{isCurrent, meta.Name, "Other"};
  if (meta.Name == "default" || meta.Name == "desktop-linux" || meta.Name == "desktop-windows") {
    c.Type = "Desktop";
  } else if (auto* nc = cli::context::store::As<cli::command::NorvakContext>(meta.Metadata);
             nc && nc->AdditionalFields) {
    if (nc->AdditionalFields->contains(std::string(product::CadenzaMetadataKey))) {
      c.Type = "Cadenza";
    } else if (nc->AdditionalFields->contains(std::string(product::CloudMetadataKey))) {
      c.Type = "Cloud";
    }
  }
  return c;
}

base::Error norvakApiWaiter::HandleEvent(events::Event event) {
  if (event.Mode != "linux" || (event.NorvakAPI != "stopped" && event.NorvakAPI != "running")) return {};
  {
    std::lock_guard l(lock_);
    statuses_.push_back(event.NorvakAPI);
  }
  base::TrySelect({base::SelectCase::Send(updates_, true)});
  return {};
}

// Only the first of each state counts: "running" before any "stopped" is the old engine.
bool norvakApiWaiter::restarted() {
  std::lock_guard l(lock_);
  auto stopped = std::find(statuses_.begin(), statuses_.end(), "stopped");
  auto running = std::find(statuses_.begin(), statuses_.end(), "running");
  return stopped != statuses_.end() && running != statuses_.end() && running > stopped;
}

base::Error norvakApiWaiter::WaitUntilRunning(const base::Context& parent) {
  auto [ctx, cancel] = base::WithTimeout(parent, kSwitchLimit);
  for (;;) {
    if (!updates_.Recv(ctx)) {
      if (restarted()) return {};
      return ctx.Err();
    }
    if (restarted()) return {};
  }
}

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  return {
      {Method::GET, "/clicontext",
       [this](ipc::Session& s) { return Answer(s, GetCurrentCLIContext(s.RequestContext())); }, {AllowHost}},
      {Method::GET, "/clicontext/events", [this](ipc::Session& s) { return streamCliContexts(s); }, {AllowHost}},
      {Method::POST, "/clicontext/:contextName",
       [this](ipc::Session& s) { return Answer(s, UseCLIContext(s.RequestContext(), s.Param("contextName"))); },
       {AllowHost}},
  };
}

base::Error Handler::streamCliContexts(ipc::Session& s) {
  if (!watcher_) return s.Error(base::Error::New("cli context watcher: not available"));
  // The stream is served from the event loop once its head has left, so its publisher lives as
  // long as the stream does, not as long as this call: it ends with the request, and also when
  // the stream gave up on a failed write.
  struct Publishing {
    Publishing(Handler* h, const base::Context& parent) : stream(ipc::NewEvents()) {
      auto [ctx, stop] = base::WithCancel(parent);
      cancel = stop;
      task = base::Task("clicontext events", [h, ctx = ctx, stream = stream] { h->publishContextChanges(ctx, *stream); });
    }
    ~Publishing() {
      cancel();
      task.Join();
      stream->Stop();
    }
    std::shared_ptr<ipc::Events> stream;
    base::CancelFunc cancel;
    base::Task task;
  };
  auto publishing = std::make_shared<Publishing>(this, s.RequestContext());
  auto stream = publishing->stream;
  return stream->Stream(s, std::move(publishing));
}

void Handler::publishContextChanges(const base::Context& ctx, ipc::Events& stream) {
  std::string lastName;
  std::vector<cli::context::store::Metadata> lastList;
  for (;;) {
    auto changed = watcher_->WaitForContextListChange(ctx, lastName, lastList);
    if (!changed.ok()) {
      if (!ctx.IsDone()) log().Errorf("waiting for context changes: %v", changed.error());
      return;
    }
    std::vector<CliContext> list;
    for (auto& m : changed->contexts) list.push_back(contextModel(m, m.Name == changed->current));
    if (auto err = stream.Publish(ipc::Payload(list))) log().Errorf("publishing event: %v", err);
    lastName = std::move(changed->current);
    lastList = std::move(changed->contexts);
  }
}

base::Error Handler::HandleEvent(events::Event event) {
  std::vector<std::shared_ptr<norvakApiWaiter>> waiters;
  {
    std::lock_guard l(listenerLock_);
    waiters = listeners_;
  }
  for (auto& w : waiters) w->HandleEvent(event).IgnoreError();  // waiters never fail
  return {};
}

base::Result<CliContext> Handler::GetCurrentCLIContext(const base::Context&) {
  auto meta = contexts_->CurrentMeta();
  if (!meta.ok()) return meta.error();
  return contextModel(*meta, true);
}

base::Result<CliContext> Handler::UseCLIContext(const base::Context& ctx, const std::string& contextName) {
  auto current = contexts_->CurrentMeta();
  if (!current.ok()) return current.error();
  if (current->Name == contextName) return contextModel(*current, true);

  auto waiter = std::make_shared<norvakApiWaiter>();
  {
    std::lock_guard l(listenerLock_);
    listeners_.push_back(waiter);
  }
  struct deregister {
    Handler* h;
    std::shared_ptr<norvakApiWaiter> w;
    ~deregister() {
      std::lock_guard l(h->listenerLock_);
      std::erase(h->listeners_, w);
    }
  } done{this, waiter};

  if (auto err = contexts_->Set(ctx, contextName)) return err;
  if (auto err = waiter->WaitUntilRunning(ctx)) return err;
  auto now = contexts_->CurrentMeta();
  if (!now.ok()) return now.error();
  return contextModel(*now, true);
}

}  // namespace norvak::corehost::handlers::clicontext
