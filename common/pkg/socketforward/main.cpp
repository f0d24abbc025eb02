// The VM end of a forwarding link, for tests: dials the host's Hyper-V socket of port 1999
// (NORVAK_VM_DIR), runs the engine peer over it, and serves an echo service on the Unix
// socket given as its argument. Ends when its standard input ends.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/sync.h"
#include "common/pkg/socket/socket.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/session.h"

using namespace norvak;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: socketforward_peer ECHO_SOCKET\n");
    return 2;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto echo = socket::ListenUnix(std::string("unix://") + argv[1]);
  if (!echo.ok()) {
    std::fprintf(stderr, "echo: %s\n", echo.error().Message().c_str());
    return 1;
  }
  base::WaitGroup wg;
  wg.Add(1);
  std::thread echoer([&, l = echo->get()] {
    base::WaitGroup conns;
    while (true) {
      auto c = l->Accept(ctx);
      if (!c.ok()) break;
      conns.Add(1);
      std::thread([&conns, c = std::shared_ptr<netconn::Conn>(std::move(*c))] {
        char buf[16384];
        while (true) {
          auto n = c->Read(buf, sizeof buf);
          if (!n.ok() || !c->Write(buf, *n).ok()) break;
        }
        c->CloseWrite();
        c->Close();
        conns.Done();
      }).detach();
    }
    conns.Wait();
    wg.Done();
  });
  socketforward::GlobalOpts opts;
  opts.Addr = "connect://2/1999";
  opts.PeerType = socketforward::PeerType::Engine;
  auto sf = socketforward::SocketForward::New(opts);
  base::Error run_err;
  std::thread runner([&] { run_err = sf->Run(ctx); });
  char b;
  while (::read(0, &b, 1) > 0) {
  }
  cancel();
  (*echo)->Close();
  runner.join();
  echoer.join();
  wg.Wait();
  return 0;
}
