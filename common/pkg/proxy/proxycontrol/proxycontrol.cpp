#include "common/pkg/proxy/proxycontrol/proxycontrol.h"

#include "base/json.h"
#include "base/no_destructor.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/logger/logger.h"

namespace norvak::proxy::proxycontrol {

namespace {

const logger::ComponentLogger& Log() {
  static base::NoDestructor<logger::ComponentLogger> log(logger::Component("apiproxy"));
  return *log;
}

void waitForCommands(const base::Context& ctx, lock::Handler& lock, backend::Client& client) {
  auto reader = client.ProxyControlCommands(ctx);
  if (!reader) return;
  ipc::ipcstream::Event last;
  while (true) {
    // A new reader replays the stream's history first, so a late start catches up.
    last = reader->WaitEventAfter(ctx, last);
    if (ctx.IsDone()) return;
    State state;
    if (auto err = last.BindContent(state)) {
      Log().Warnf("unknown proxy state: %v: %v", last.String(), err);
      continue;
    }
    if (state.Locked) {
      lock.Lock();
    } else {
      lock.Unlock();
    }
  }
}

}  // namespace

ControlServer::~ControlServer() {
  if (server_) (void)served_.Recv();
  follow_.Join();
}

std::unique_ptr<ControlServer> StartControlServer(const base::Context& ctx, std::shared_ptr<lock::Handler> lock,
                                                  std::unique_ptr<platform::Listener> listener,
                                                  std::shared_ptr<backend::Client> client) {
  auto s = std::make_unique<ControlServer>();
  s->server_ = ipc::NewServer("proxyControl", "ProxyControlPKG");
  s->listener_ = std::move(listener);
  ipc::Server* server = s->server_.get();
  platform::Listener* l = s->listener_.get();
  server->Start(ctx, *l, {}, [served = &s->served_](const base::Error&) { (void)served->TrySend(true); });
  s->follow_ = base::Task("proxy-control-commands",
                          [ctx, lock = std::move(lock), client = std::move(client)] { waitForCommands(ctx, *lock, *client); });
  return s;
}

}  // namespace norvak::proxy::proxycontrol
