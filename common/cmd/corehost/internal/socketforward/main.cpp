// The VM end of the socket forwarder's link, for tests. It runs the engine peer of a
// forwarding session with the guest sockets of the offered table moved below a guest root
// (the real ones live in /run/host-services), prints each table it is offered, and serves
// an echo service at GUEST_ROOT/echo.sock for forwarded dials.
//
//   socketforwarder_peer GUEST_ROOT
//       dials the host's Hyper-V socket of port 1999 (NORVAK_VM_DIR), again after every
//       link that ends; prints "table: <json>" lines on standard output; ends when its
//       standard input ends.
//   socketforwarder_peer -d DISTRO -e /usr/bin/netferry --pid-file=/run/netferry.pid guest
//       stands in for the WSL command running netferry: the link is its standard input and
//       output, the guest root is NORVAK_GUEST_ROOT, WSL_UTF8=1 must be set; prints the
//       table on standard error; ends with the link.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "common/pkg/hvsock/hvsock.h"
#include "common/pkg/socket/socket.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/session.h"

using namespace norvak;
namespace sf = norvak::socketforward;

namespace {

// The session's own negotiation is served the table already read from the host, with its
// paths moved, and its key goes nowhere; after that the stream passes through. The end of
// the stream ends the link.
class replayConn : public netconn::Conn {
 public:
  replayConn(std::shared_ptr<netconn::Conn> c, std::string prefix, base::CancelFunc on_end)
      : c_(std::move(c)), prefix_(std::move(prefix)), on_end_(std::move(on_end)) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    if (pos_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - pos_);
      std::memcpy(buf, prefix_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    auto r = c_->Read(buf, n);
    if (!r.ok()) on_end_();
    return r;
  }
  base::Result<size_t> Write(const void* buf, size_t n) override {
    if (key_left_ > 0) {
      size_t k = std::min(n, key_left_);
      key_left_ -= k;
      if (k == n) return n;
      auto r = c_->Write(static_cast<const char*>(buf) + k, n - k);
      if (!r.ok()) return r;
      return n;
    }
    return c_->Write(buf, n);
  }
  base::Error Close() override { return c_->Close(); }
  base::Error CloseWrite() override { return c_->CloseWrite(); }
  netconn::Addr LocalAddr() const override { return c_->LocalAddr(); }
  netconn::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return c_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<netconn::Conn> c_;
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
  sf::HostSockets table;
  if (auto err = sf::Read(table, *stream)) {
    std::fprintf(stderr, "negotiation: %s\n", err.Message().c_str());
    stream->Close();
    return;
  }
  std::fprintf(report, "table: %s\n", base::json::Marshal(table)->c_str());
  std::fflush(report);
  for (auto& [name, entry] : table) entry.Guest = root + entry.Guest;
  auto [link, end] = base::WithCancel(ctx);
  sf::GlobalOpts opts;
  opts.RWC = std::make_shared<replayConn>(stream, framed(table), end);
  opts.Addr = "rwc://";
  opts.PeerType = sf::PeerType::Engine;
  auto session = sf::SocketForward::New(opts);
  // Channels outlive their multiplexer until closed: a dead link must end them, as a
  // restarting VM would.
  std::thread closer([link = link, session] {
    link.Wait();
    session->CloseAllConnections();
  });
  (void)session->Run(link);
  end();
  closer.join();
  stream->Close();
}

std::thread serveEcho(const base::Context& ctx, netconn::Listener& l) {
  return std::thread([ctx, &l] {
    base::WaitGroup conns;
    while (true) {
      auto c = l.Accept(ctx);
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
  });
}

bool isNetferry(const std::vector<std::string>& args) {
  return args.size() == 6 && args[0] == "-d" && args[2] == "-e" && args[3] == "/usr/bin/netferry" &&
         args[4] == "--pid-file=/run/netferry.pid" && args[5] == "guest";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool stdio = isNetferry(args);
  std::string root;
  if (stdio) {
    const char* r = std::getenv("NORVAK_GUEST_ROOT");
    const char* utf8 = std::getenv("WSL_UTF8");
    if (!r || !utf8 || std::string(utf8) != "1") {
      std::fprintf(stderr, "needs NORVAK_GUEST_ROOT and WSL_UTF8=1\n");
      return 2;
    }
    root = r;
  } else if (args.size() == 1) {
    root = args[0];
  } else {
    std::fprintf(stderr, "usage: socketforwarder_peer GUEST_ROOT\n");
    return 2;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto echo = socket::ListenUnix("unix://" + root + "/echo.sock");
  if (!echo.ok()) {
    std::fprintf(stderr, "echo: %s\n", echo.error().Message().c_str());
    return 1;
  }
  std::thread echoer = serveEcho(ctx, **echo);

  if (stdio) {
    auto link = std::make_shared<netconn::FdConn>(::dup(0), netconn::Addr{"stdio", ""}, netconn::Addr{"stdio", ""});
    runLink(ctx, link, root, stderr);
  } else {
    std::mutex m;
    std::shared_ptr<netconn::Conn> current;
    std::thread links([&, ctx = ctx] {
      while (!ctx.IsDone()) {
        auto c = hvsock::Dial({hvsock::GUIDParent, hvsock::PortGUID(1999)});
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
    });
    char b;
    while (::read(0, &b, 1) > 0) {
    }
    {
      std::lock_guard lock(m);
      cancel();
      if (current) current->Close();
    }
    links.join();
  }
  cancel();
  (*echo)->Close();
  echoer.join();
  return 0;
}
