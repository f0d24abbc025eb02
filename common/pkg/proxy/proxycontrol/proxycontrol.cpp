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

void apply(lock::Handler& lock, const ipc::ipcstream::Event& event) {
  State state;
  if (auto err = event.BindContent(state)) {
    Log().Warnf("unknown proxy state: %v: %v", event.String(), err);
    return;
  }
  if (state.Locked) {
    lock.Lock();
  } else {
    lock.Unlock();
  }
}

// Follows the stream from the event loop: an idle proxy holds no thread for it.
base::ChannelWatch followCommands(const base::Context& ctx, std::shared_ptr<lock::Handler> lock,
                                  std::shared_ptr<backend::Client> client) {
  auto reader = client->ProxyControlCommands(ctx);
  if (!reader) return {};
  // Subscribed before the history is read, so nothing published in between is missed; a state
  // seen twice is applied twice, which changes nothing.
  auto ch = reader->NewChan();
  const auto history = reader->List();
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->Source == ipc::ipcstream::kSourceIPC) continue;
    apply(*lock, *it);
    break;
  }
  return base::ChannelWatch(
      "proxy-control commands", ctx, {ch.get()},
      [ctx, lock = std::move(lock), client = std::move(client), reader, ch]() -> base::ChannelWatch::Next {
        bool closed = false;
        if (auto event = ch->TryRecv(&closed)) {
          // The stream's own markers (connection status, the reader's end) carry no state.
          if (event->Source != ipc::ipcstream::kSourceIPC) apply(*lock, *event);
          return base::ChannelWatch::kAgain;
        }
        if (!closed && !ctx.IsDone()) return base::ChannelWatch::kWait;
        reader->CloseChan(ch);
        return base::ChannelWatch::kEnd;
      });
}

}  // namespace

ControlServer::~ControlServer() {
  if (server_) (void)served_.Recv();
  follow_.Reset();
}

std::unique_ptr<ControlServer> StartControlServer(const base::Context& ctx, std::shared_ptr<lock::Handler> lock,
                                                  std::unique_ptr<netconn::SocketListener> listener,
                                                  std::shared_ptr<backend::Client> client) {
  auto s = std::make_unique<ControlServer>();
  s->server_ = ipc::NewServer("proxyControl", "ProxyControlPKG");
  s->listener_ = std::move(listener);
  ipc::Server* server = s->server_.get();
  netconn::SocketListener* l = s->listener_.get();
  server->Start(ctx, *l, {}, [served = &s->served_](const base::Error&) { (void)served->TrySend(true); });
  s->follow_ = followCommands(ctx, std::move(lock), std::move(client));
  return s;
}

}  // namespace norvak::proxy::proxycontrol
