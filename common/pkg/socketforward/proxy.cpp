#include "common/pkg/socketforward/proxy.h"

#include <unistd.h>

#include <chrono>

#include "base/loop.h"
#include "common/pkg/logger/logger.h"

namespace norvak::socketforward {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("socketforward");
  return l;
}

bool EndsWith(const base::Error& err, std::string_view suffix) {
  return err && err.Message().ends_with(suffix);
}

// As large as a channel's window: one read can fill a whole Data frame, and a busy
// stream costs few calls per byte.
constexpr size_t kCopyBuffer = 256 * 1024;

// A descriptor's connection under any pass-through wrappers; null for anything else.
netconn::FdConn* SocketOf(Conn& c) {
  Conn* at = &c;
  while (auto* wrapper = dynamic_cast<netconn::PassThroughConn*>(at)) {
    at = wrapper->Unwrapped();
    if (!at) return nullptr;
  }
  return dynamic_cast<netconn::FdConn*>(at);
}

// Copies src to dst until src ends or an operation fails; the bytes written and the failure.
base::Partial<int64_t> Copy(Conn& dst, Conn& src) {
  netconn::FdConn* src_socket = SocketOf(src);
  netconn::FdConn* dst_socket = SocketOf(dst);
  if (src_socket && dst_socket) {
    bool unsupported = false;
    auto result = netconn::Splice(*dst_socket, *src_socket, &unsupported);
    if (!unsupported) return result;
  }
  // A channel sends a socket's bytes itself, or writes its own to a socket. It gets a
  // descriptor of its own: a Close of the connection while it works must not hand its number
  // to another file.
  const bool to_relay = src_socket != nullptr;
  if (auto* relay = dynamic_cast<netconn::SocketRelay*>(to_relay ? &dst : &src); relay && (src_socket || dst_socket)) {
    const int fd = ::dup((to_relay ? src_socket : dst_socket)->Fd());
    if (fd >= 0) {
      bool unsupported = false;
      auto result = to_relay ? relay->RelayFrom(fd, &unsupported) : relay->RelayTo(fd, &unsupported);
      ::close(fd);
      if (!unsupported) return result;
    }
  }
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  int64_t total = 0;
  while (true) {
    auto n = src.Read(buf.get(), kCopyBuffer);
    if (!n.ok()) return {total, n.error() == base::ErrEOF ? base::Error{} : n.error()};
    auto w = dst.Write(buf.get(), *n);
    if (!w.ok()) return {total, w.error()};
    total += static_cast<int64_t>(*w);
  }
}

}  // namespace

bool errIsNotConnected(const base::Error& err) { return EndsWith(err, "is not connected"); }
bool errIsBeingClosed(const base::Error& err) { return EndsWith(err, "is being closed."); }
bool errAlreadyClosed(const base::Error& err) { return EndsWith(err, "use of closed network connection"); }

int64_t ProxyStream(const base::Context& ctx, Conn& a, Conn& b) {
  auto report = [&](const base::Error& err, const base::Error& cerr) {
    if (!ctx.IsDone() && err && !errIsBeingClosed(err)) log().Debugf("error copying: %s", err);
    if (cerr && !ctx.IsDone() && !errIsNotConnected(cerr) && !errIsBeingClosed(cerr) && !errAlreadyClosed(cerr)) {
      log().Infof("error CloseWrite to: %s", cerr);
    }
  };
  auto copier = [&](Conn& dst, Conn& src) -> int64_t {
    auto [n, err] = Copy(dst, src);
    report(err, dst.CloseWrite());
    return n;
  };
  // Closing both ends both copies at once.
  auto stop = base::AfterFuncScoped(ctx, [&] {
    b.Close().IgnoreError();
    a.Close().IgnoreError();
  });
  // A stream lasts as long as its peers like: the caller's worker must not count against the
  // pool's bound meanwhile.
  base::LongWork long_work;
  int64_t to_a = 0, to_b = 0;
  bool unsupported = true;
  // Two sockets are relayed both ways on this thread: a short exchange then costs no hand-off
  // to another worker and no pipe.
  if (netconn::FdConn *as = SocketOf(a), *bs = SocketOf(b); as && bs) {
    netconn::RelayResult r = netconn::Relay(*as, *bs, &unsupported);
    if (!unsupported) {
      report(r.toB.err, r.toB.closeErr);
      report(r.toA.err, r.toA.closeErr);
      to_a = r.toA.moved;
      to_b = r.toB.moved;
    }
  }
  if (unsupported) {
    // One direction is copied here, the other on a worker of the pool, so a relay starts no
    // thread.
    base::PoolJob back("proxy-to", [&] { to_a = copier(a, b); });
    to_b = copier(b, a);
    back.Join();
  }
  (void)stop.Stop();
  b.Close().IgnoreError();
  a.Close().IgnoreError();
  return to_a + to_b;
}

namespace {

class idleConn : public netconn::PassThroughConn {
 public:
  idleConn(std::unique_ptr<Conn> conn, std::string name, std::vector<std::shared_ptr<OnUserActivity>> hooks)
      : netconn::PassThroughConn(std::move(conn)), name_(std::move(name)), hooks_(std::move(hooks)) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    Report("read/");
    return netconn::PassThroughConn::Read(buf, n);
  }
  base::Result<size_t> Write(const void* buf, size_t n) override {
    Report("write/");
    return netconn::PassThroughConn::Write(buf, n);
  }
  Conn* Unwrapped() override { return nullptr; }

 private:
  void Report(std::string_view what) {
    TimedActivity a{std::chrono::seconds(60), std::string(what) + name_};
    for (auto& h : hooks_) h->OnTimedActivity(base::Context::Background(), a).IgnoreError();
  }
  std::string name_;
  std::vector<std::shared_ptr<OnUserActivity>> hooks_;
};

}  // namespace

std::unique_ptr<Conn> NewIdleConn(std::unique_ptr<Conn> conn, std::string name,
                                  std::vector<std::shared_ptr<OnUserActivity>> hooks) {
  return std::make_unique<idleConn>(std::move(conn), std::move(name), std::move(hooks));
}

}  // namespace norvak::socketforward
