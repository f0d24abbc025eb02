// The VM end of a forwarding link, for the forwarding tests: runs the engine peer of a
// session and serves an echo service for forwarded dials.
//
//   socketforward_peer ECHO_SOCKET
//       dials the host's Hyper-V socket of port 1999 (NORVAK_VM_DIR) once and serves the
//       offered table as it is; the echo service is at ECHO_SOCKET. Ends when its standard
//       input ends.
//   socketforward_peer --guest-root GUEST_ROOT
//       dials the same socket again after every link that ends, moves the guest sockets of
//       each offered table below GUEST_ROOT (the real ones live in /run/host-services) and
//       prints the table as a "table: <json>" line on standard output; the echo service is at
//       GUEST_ROOT/echo.sock. Ends when its standard input ends.
//   socketforward_peer -d DISTRO -e /usr/bin/netferry --pid-file=/run/netferry.pid guest
//       stands in for the WSL command running netferry: the link is its standard input and
//       output, the guest root is NORVAK_GUEST_ROOT, WSL_UTF8=1 must be set; prints the
//       table on standard error. Ends with the link.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "base/task.h"
#include "common/pkg/hvsock/hvsock.h"
#include "common/pkg/socket/socket.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/session.h"

using namespace norvak;
namespace sf = norvak::socketforward;

namespace {

constexpr uint32_t kLinkPort = 1999;

// The session's own negotiation is served the table already read from the host, with its
// paths moved, and its key goes nowhere; after that the stream passes through. The end of
// the stream ends the link.
class replayConn : public netconn::PassThroughConn {
 public:
  replayConn(std::shared_ptr<netconn::Conn> c, std::string prefix, base::CancelFunc on_end)
      : netconn::PassThroughConn(std::move(c)), prefix_(std::move(prefix)), on_end_(std::move(on_end)) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    if (pos_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - pos_);
      std::memcpy(buf, prefix_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    auto r = netconn::PassThroughConn::Read(buf, n);
    if (!r.ok()) on_end_();
    return r;
  }
  base::Result<size_t> Write(const void* buf, size_t n) override {
    if (key_left_ > 0) {
      size_t k = std::min(n, key_left_);
      key_left_ -= k;
      if (k == n) return n;
      auto r = netconn::PassThroughConn::Write(static_cast<const char*>(buf) + k, n - k);
      if (!r.ok()) return r;
      return n;
    }
    return netconn::PassThroughConn::Write(buf, n);
  }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  size_t key_left_ = 4;
  base::CancelFunc on_end_;
};

std::string framed(const sf::HostSockets& table) {
  std::string doc = *base::json::Marshal(table);
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(doc.size() >> (8 * i));
  return out + doc;
}

// Reads the offered table, reports it, and runs the engine peer until the link ends.
void runLink(const base::Context& ctx, std::shared_ptr<netconn::Conn> stream, const std::string& root, FILE* report) {
  // Bounded in time as the session's own negotiation is: a host that stalls in the table
  // must not hold the link open.
  sf::GlobalOpts offered;
  offered.PeerType = sf::PeerType::Engine;
  if (auto err = sf::negotiateServices(ctx, *stream, offered)) {
    std::fprintf(stderr, "negotiation: %s\n", err.Message().c_str());
    stream->Close().IgnoreError();
    return;
  }
  sf::HostSockets table = std::move(*offered.HostSockets);
  std::fprintf(report, "table: %s\n", base::json::Marshal(table)->c_str());
  std::fflush(report);
  // A service without a socket in the VM stays without one.
  for (auto& [name, entry] : table) {
    if (!entry.Guest.empty()) entry.Guest = root + entry.Guest;
  }
  auto [link, end] = base::WithCancel(ctx);
  sf::GlobalOpts opts;
  opts.RWC = std::make_shared<replayConn>(stream, framed(table), end);
  opts.Addr = "rwc://";
  opts.PeerType = sf::PeerType::Engine;
  auto session = sf::SocketForward::New(opts);
  // Channels outlive their multiplexer until closed: a dead link must end them, as a
  // restarting VM would.
  base::Task closer("link closer", [link = link, session] {
    link.Wait();
    session->CloseAllConnections();
  });
  session->Run(link).IgnoreError();
  end();
  closer.Join();
  stream->Close().IgnoreError();
}

// The session dials the host itself; the table is served as offered. A session serves one
// link: after the link ends, however it ends, a new one dials again.
void runConnected(const base::Context& ctx) {
  while (!ctx.IsDone()) {
    sf::GlobalOpts opts;
    opts.Addr = "connect://2/" + std::to_string(kLinkPort);
    opts.PeerType = sf::PeerType::Engine;
    auto session = sf::SocketForward::New(opts);
    if (auto err = session->Run(ctx); err && !ctx.IsDone()) {
      std::fprintf(stderr, "session: %s\n", err.Message().c_str());
    }
    session->CloseAllConnections();
  }
}

// Dials the host again after every link that ends, until ctx ends; close interrupts the
// link in use.
void runRedialling(const base::Context& ctx, const std::string& root, std::mutex& m,
                   std::shared_ptr<netconn::Conn>& current) {
  while (!ctx.IsDone()) {
    auto c = hvsock::Dial({hvsock::GUIDParent, hvsock::PortGUID(kLinkPort)});
    if (!c.ok()) {
      ctx.WaitFor(std::chrono::milliseconds(10));
      continue;
    }
    std::shared_ptr<netconn::Conn> conn = std::move(*c);
    {
      std::lock_guard lock(m);
      if (ctx.IsDone()) break;
      current = conn;
    }
    runLink(ctx, conn, root, stdout);
  }
}

base::Task serveEcho(const base::Context& ctx, netconn::Listener& l) {
  return base::Task("echo", [ctx, &l] {
    base::TaskGroup conns;
    while (true) {
      auto c = l.Accept(ctx);
      if (!c.ok()) break;
      conns.Go("echo conn", [c = std::shared_ptr<netconn::Conn>(std::move(*c))](const base::Context&) {
        char buf[64 * 1024];
        while (true) {
          auto n = c->Read(buf, sizeof buf);
          if (!n.ok() || !c->Write(buf, *n).ok()) break;
        }
        c->CloseWrite().IgnoreError();
        c->Close().IgnoreError();
      });
    }
    conns.Stop();
  });
}

enum class Mode { Connected, Redialling, Netferry };

struct options {
  Mode mode;
  std::string echo;  // the echo service's socket
  std::string root;  // where the offered guest sockets are moved
};

std::optional<options> parseArgs(const std::vector<std::string>& args) {
  if (args.size() == 6 && args[0] == "-d" && args[2] == "-e" && args[3] == "/usr/bin/netferry" &&
      args[4] == "--pid-file=/run/netferry.pid" && args[5] == "guest") {
    const char* root = std::getenv("NORVAK_GUEST_ROOT");
    const char* utf8 = std::getenv("WSL_UTF8");
    if (!root || !utf8 || std::string(utf8) != "1") {
      std::fprintf(stderr, "needs NORVAK_GUEST_ROOT and WSL_UTF8=1\n");
      return std::nullopt;
    }
    return options{Mode::Netferry, std::string(root) + "/echo.sock", root};
  }
  if (args.size() == 2 && args[0] == "--guest-root") {
    return options{Mode::Redialling, args[1] + "/echo.sock", args[1]};
  }
  if (args.size() == 1 && !args[0].starts_with("-")) return options{Mode::Connected, args[0], ""};
  std::fprintf(stderr, "usage: socketforward_peer ECHO_SOCKET | --guest-root GUEST_ROOT\n");
  return std::nullopt;
}

void waitForStdinEnd() {
  char b;
  while (::read(0, &b, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<options> opts = parseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) return 2;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto echo = socket::ListenUnix("unix://" + opts->echo);
  if (!echo.ok()) {
    std::fprintf(stderr, "echo: %s\n", echo.error().Message().c_str());
    return 1;
  }
  base::Task echoer = serveEcho(ctx, **echo);

  switch (opts->mode) {
    case Mode::Netferry: {
      auto link = std::make_shared<netconn::FdConn>(::dup(0), netconn::Addr{"stdio", ""}, netconn::Addr{"stdio", ""});
      runLink(ctx, link, opts->root, stderr);
      break;
    }
    case Mode::Connected: {
      base::Task runner("session", [ctx = ctx] { runConnected(ctx); });
      waitForStdinEnd();
      cancel();
      runner.Join();
      break;
    }
    case Mode::Redialling: {
      std::mutex m;
      std::shared_ptr<netconn::Conn> current;
      base::Task links("links", [&, ctx = ctx] { runRedialling(ctx, opts->root, m, current); });
      waitForStdinEnd();
      {
        std::lock_guard lock(m);
        cancel();
        if (current) current->Close().IgnoreError();
      }
      links.Join();
      break;
    }
  }
  cancel();
  (*echo)->Close().IgnoreError();
  echoer.Join();
  return 0;
}
