/*
 * Builds backend clients that differ only in how they dial. A client from New makes a single
 * attempt per dial, while one from NewAwaitingPublish goes through DialPublished, which tries once
 * and then waits for the socket. Both constructors end in NewWithDial, which settles the socket
 * path and hands the dial function to the IPC client.
 */
#include "osmason/pkg/common/backendclient/backendclient.h"

#include "common/pkg/ipc/client.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/waitdial/waitdial.h"
#include "osmason/pkg/common/vmpaths/vmpaths.h"
#include "platform/conn.h"

namespace norvak::osmason::common::backendclient {

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l(logger::ProcessLogger());
  return l;
}

std::unique_ptr<backend::Client> NewWithDial(const std::string& component, const std::string& socket,
                                             ipc::DialFunc dial) {
  // An empty socket selects the VM-mode backend path; a non-empty one is used as given.
  std::string path = socket.empty() ? vmpaths::BackendSocket(vmpaths::ModeVM, "") : socket;
  return std::make_unique<backend::Client>(ipc::NewClient(component, path, "BackendAPI")->WithDial(std::move(dial)));
}

}  // namespace

std::unique_ptr<backend::Client> New(const std::string& component, const std::string& socket) {
  return NewWithDial(component, socket, [](const base::Context& c, const std::string& a) { return platform::DialUnix(c, a); });
}

std::unique_ptr<backend::Client> NewAwaitingPublish(const std::string& component, const std::string& socket) {
  return NewWithDial(component, socket, DialPublished);
}

base::Result<std::unique_ptr<netconn::FdConn>> DialPublished(const base::Context& ctx, const std::string& path) {
  auto dial = [&path](const base::Context& c) { return platform::DialUnix(c, path); };
  // When the socket already listens, this first try succeeds and nothing is logged. Whatever error
  // it gives is dropped, and the wait starts over with the same ctx.
  auto c = dial(ctx);
  if (c.ok()) return c;
  return waitdial::WaitAndDial(
      ctx, path, dial,
      {.waiting = [&path] { log().Infof("%s: does not exist yet, waiting for it to be created", path); },
       .connected = [&path](base::Duration d) { log().Infof("%s: connected after %s", path, d); }});
}

}  // namespace norvak::osmason::common::backendclient
