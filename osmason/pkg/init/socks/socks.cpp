#include "osmason/pkg/init/socks/socks.h"

#include "base/format.h"
#include "base/sync.h"
#include "common/pkg/logger/logger.h"
#include "platform/netconn/conn.h"
#include "osmason/pkg/init/socks/socks5.h"
#include "platform/conn.h"

namespace norvak::osmason::init::socks {

backend::ports::PortForward Publication(int64_t port) {
  backend::ports::PortForward f;
  f.Proto = backend::ports::PortForwardProtocol("tcp");
  f.OutIp = "127.0.0.1";
  f.OutPort = port;
  f.InIp = "127.0.0.1";
  f.InPort = port;
  return f;
}

services::InitResult startSOCKS(const base::Context&, Task t) {
  return {[t](const base::Context& ctx) -> base::Error {
            if (!t.metadataReady(ctx)) return {};
            auto log = logger::Component("socks");
            auto port = t.settingsPort(ctx);
            if (!port.ok()) {
              return base::Errorf("getting port: %w", base::Errorf("getting settings: %w", port.error()));
            }
            if (*port <= 0) {
              log.Info("server is disabled");
              return {};
            }
            auto pub = Publication(*port);
            // Not cancelled with the task: the host must hear of the port whatever happens.
            if (auto err = t.expose(base::Context::Background(), pub)) return base::Errorf("exposing port: %w", err);
            base::Error result;
            std::string addr = base::Sprintf("127.0.0.1:%d", *port);
            auto l = platform::ListenTCP(addr);
            if (!l.ok()) {
              result = base::Errorf("listening on %s: %w", addr, l.error());
            } else {
              log.Infof("listening on %s", addr);
              netconn::SocketListener& listener = **l;
              Server server;
              auto err = server.Serve(ctx, listener);
              if (err && !ctx.IsDone()) result = base::Errorf("serving SOCKS requests: %w", err);
            }
            if (auto err = t.unexpose(base::Context::Background(), pub)) log.Errorf("unexposing port: %v", err);
            return result;
          },
          {}};
}

}  // namespace norvak::osmason::init::socks
