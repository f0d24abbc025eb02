/*
 * Connects the VM to the host over one stream and multiplexes forwarded sockets on it.
 * Initialisation picks the stream's source, descriptors handed over on a Unix socket or a URL from
 * the kernel command line, creates the session and opens three listeners on the link. The task it
 * returns starts the debug, performance and control services on the event loop, then runs the
 * session on its own thread, again after a pause whenever the multiplexer stopped. Services borrow
 * the session and listeners by reference, so the task returns only when each has called its
 * finish.
 */
#include "osmason/pkg/init/socketforwarder/socketforwarder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <tuple>
#include <vector>

#include "base/channel.h"
#include "base/format.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/task.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/logger/writer.h"
#include "common/pkg/socketforward/libproxy/multiplexer.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/virtual.h"
#include "osmason/pkg/common/socket/socket.h"
#include "osmason/pkg/socketforward/socketforward.h"
#include "platform/conn.h"
#include "platform/netconn/accept_loop.h"

namespace norvak::osmason::init::socketforwarder {
namespace {

namespace sfwd = ::norvak::socketforward;
namespace gsocket = common::socket;

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("socketforwarder");
  return l;
}

constexpr std::string_view kResponseHead = "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n";
// 17 bytes of status line, 19 of header and 2 of blank line, line ends included.
static_assert(kResponseHead.size() == 38);

// A stream that reads one handed-over descriptor and writes the other.
class receivedFDConn : public netconn::Conn {
 public:
  // Takes ownership of both descriptors, one FdConn for each, so they have to be two distinct
  // ones.
  receivedFDConn(int r, int w)
      : r_(std::make_unique<netconn::FdConn>(r, addr(), addr())),
        w_(std::make_unique<netconn::FdConn>(w, addr(), addr())) {}
  static netconn::Addr addr() { return {"receivedfd", "receivedfd"}; }
  base::Result<size_t> Read(void* buf, size_t n) override { return r_->Read(buf, n); }
  base::Result<size_t> Write(const void* buf, size_t n) override { return w_->Write(buf, n); }
  // Closes both sides even if the first fails, and reports the errors together.
  base::Error Close() override {
    auto werr = w_->Close();
    auto rerr = r_->Close();
    return base::Join({werr, rerr});
  }
  // Closing the write descriptor is the half-close here: the peer sees the end of the data while
  // reading goes on through the other one.
  base::Error CloseWrite() override { return w_->Close(); }
  netconn::Addr LocalAddr() const override { return addr(); }
  netconn::Addr RemoteAddr() const override { return addr(); }
  // Deadlines are accepted without effect, so a caller cannot use them to interrupt a blocked read
  // or write.
  base::Error SetDeadline(base::Time) override { return {}; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }

 private:
  std::unique_ptr<netconn::FdConn> r_, w_;
};

// Compares device and inode, as two descriptor numbers can stand for one open socket. If either
// cannot be examined, or they are not sockets, the answer is no and the caller keeps them as a
// pair.
bool sameSocket(int a, int b) {
  struct stat sa{}, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && S_ISSOCK(sa.st_mode) && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Turns a listener for hand-overs into one for streams: the connection accepted inside merely
// carries the descriptors and is closed once they have been received, and what Accept returns is
// built from those.
class receiveFDsListener : public netconn::Listener {
 public:
  explicit receiveFDsListener(std::unique_ptr<netconn::Listener> l) : l_(std::move(l)) {}
  base::Result<std::unique_ptr<netconn::Conn>> Accept(const base::Context& ctx) override {
    auto c = l_->Accept(ctx);
    if (!c.ok()) return c.error();
    // Descriptors travel as ancillary data of a Unix socket, so the raw descriptor is needed, not
    // just the stream interface.
    auto* fdc = dynamic_cast<netconn::FdConn*>(c->get());
    if (!fdc) {
      (*c)->Close().IgnoreError();
      return base::Error::New("hand-over connection is no socket");
    }
    std::vector<uint8_t> buf(1024);
    auto got = gsocket::ReceiveFileDescriptors(fdc->Fd(), buf);
    (*c)->Close().IgnoreError();
    if (!got.ok()) return got.error();
    const std::string msg(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->n));
    // The received descriptors close with `got` on every failure below.
    if (msg != "socketforward") return base::Errorf("expected socketforward message, got %s", msg);
    if (got->files.size() != 2) return base::Errorf("expected 2 fds, got %d", got->files.size());
    // Both ends of one socket (the host's stream handed through as standard input and output)
    // are that socket's own connection: a multiplexer over it splices channels to and from
    // their sockets, where over two separate descriptors it copies every frame.
    if (sameSocket(got->files[0].fd(), got->files[1].fd())) {
      // `got` closes its own descriptors when it goes, so the connection needs a duplicate. One is
      // enough, since the socket carries both directions.
      const int fd = ::dup(got->files[0].fd());
      if (fd < 0) return base::Errno(errno);
      return std::unique_ptr<netconn::Conn>(std::make_unique<netconn::FdConn>(fd, receivedFDConn::addr(), receivedFDConn::addr()));
    }
    int r = ::dup(got->files[0].fd());
    int w = ::dup(got->files[1].fd());
    if (r < 0 || w < 0) {
      // Saved first, because close may overwrite errno. Whichever duplicate succeeded is closed,
      // so a failure leaks none.
      int e = errno;
      if (r >= 0) ::close(r);
      if (w >= 0) ::close(w);
      return base::Errno(e);
    }
    return std::unique_ptr<netconn::Conn>(std::make_unique<receivedFDConn>(r, w));
  }
  base::Error Close() override { return l_->Close(); }
  netconn::Addr Addr() const override { return l_->Addr(); }

 private:
  std::unique_ptr<netconn::Listener> l_;
};

// Collects the state dump in memory, so that it is complete before the first byte goes to the
// connection.
class bufferWriter : public logger::Writer {
 public:
  base::Partial<size_t> Write(std::string_view p) override {
    out.append(p);
    return {p.size(), {}};
  }
  std::string out;
};

}  // namespace

std::unique_ptr<netconn::Listener> NewReceiveFDsListener(std::unique_ptr<netconn::Listener> unix) {
  return std::make_unique<receiveFDsListener>(std::move(unix));
}

// The last match wins: with two tunnelry.connect= words the second URL is returned. A URL that
// does not parse ends the search with its error, even if a good one follows; no match is a success
// without a value.
base::Result<std::optional<base::URL>> parseSocketforward(std::string_view cmdline) {
  std::optional<base::URL> found;
  constexpr std::string_view kKey = "tunnelry.connect=";
  size_t start = 0;
  // An end at the last character sets start to size + 1, which stops the loop. For "a b", size 3,
  // the words begin at 0 and 2, and then start is 4. An empty text takes one pass with an empty
  // word.
  while (start <= cmdline.size()) {
    size_t end = cmdline.find(' ', start);
    if (end == std::string_view::npos) end = cmdline.size();
    std::string_view tok = cmdline.substr(start, end - start);
    if (tok.starts_with(kKey)) {
      // Words are split at spaces alone, so the newline that ends /proc/cmdline is still attached
      // to the last one; trimming keeps it out of the URL.
      std::string_view rest = tok.substr(kKey.size());
      while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
      while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
      auto u = base::ParseURL(rest);
      if (!u.ok()) return u.error();
      found = *u;
    }
    start = end + 1;
  }
  return found;
}

// Waits for both halves before returning, so that a restart never overlaps the previous pass. The
// session's error goes before that of the dial queue.
base::Error runMultiplexingLoopOnce(const base::Context& ctx, SocketForward& sf) {
  // The session on the caller's own thread, its dial queue served from the event loop.
  base::Channel<base::Error> dials(1);
  // Room for one error lets the callback finish without a receiver, even if it comes while Run is
  // still going.
  sf.StartForwardingDials(ctx, [&dials](base::Error err) { (void)dials.TrySend(std::move(err)); });
  base::Error run_err = sf.Run(ctx);
  // Also keeps `dials` alive: the callback refers to this local channel and must have fired before
  // it is destroyed.
  base::Error dials_err = dials.Recv().value_or(base::Error{});
  return run_err ? run_err : dials_err;
}

base::Error startMultiplexingLoop(const base::Context& ctx, SocketForward& sf, base::Duration delay) {
  while (true) {
    // Errors are compared by identity, not by searching the chain as base::Is would, which is what
    // tells a wrapped stop from a plain one.
    auto err = runMultiplexingLoopOnce(ctx, sf);
    // Only the multiplexer's own stop restarts; a wrapped one is another failure.
    if (!err || err.impl() != sfwd::libproxy::ErrMultiplexerNotRunning.impl()) return err;
    // If the context ends during the pause, the loop returns without an error, since that is an
    // ordinary stop.
    if (ctx.WaitFor(delay)) return {};
  }
}

void startDebugService(const base::Context& ctx, SocketForward& sf, netconn::Listener& l, Finish finish) {
  log().Infof("starting debug service");
  netconn::StartAcceptEach(
      ctx, l,
      [&sf](std::unique_ptr<netconn::Conn> c) {
        log().Infof("accepted debug connection");
        // A dump that fails is logged, and what it had written so far is still sent after the
        // head. No failure on one connection reaches finish.
        bufferWriter state;
        if (auto err = sf.DumpState(state)) log().Infof("dumping debug state: %s", err);
        if (auto w = c->Write(kResponseHead.data(), kResponseHead.size()); !w.ok()) {
          log().Infof("writing debug state: %s", w.error());
        }
        if (auto w = c->Write(state.out.data(), state.out.size()); !w.ok()) {
          log().Infof("writing debug state: %s", w.error());
        }
        c->Close().IgnoreError();
        return true;
      },
      [&l, finish = std::move(finish)](base::Error err) {
        // The listener is closed before finish is called, because the caller may release it from
        // then on.
        l.Close().IgnoreError();
        finish(std::move(err));
      });
}

void startPerformanceService(const base::Context& ctx, netconn::Listener& l, uint64_t size, Finish finish) {
  log().Infof("starting performance service");
  // Shared by both callbacks: the accept handler adds a task for each connection, and the end
  // callback stops the group.
  auto conns = std::make_shared<base::TaskGroup>(ctx);
  netconn::StartAcceptEach(
      ctx, l,
      [size, conns](std::unique_ptr<netconn::Conn> c) {
        // A task of its own keeps the long write off the event loop. Holding the connection in a
        // shared_ptr keeps the lambda copyable, which a unique_ptr would not.
        conns->Go("performance connection", [size, conn = std::shared_ptr<netconn::Conn>(std::move(c))](
                                                 const base::Context&) {
          log().Infof("accepted performance connection");
          if (auto w = conn->Write(kResponseHead.data(), kResponseHead.size()); !w.ok()) {
            log().Infof("writing HTTP response: %s", w.error());
          }
          log().Infof("writing 1GiB");
          // Zeros: the stream measures the link, and no memory of the VM may leave through it.
          static const std::vector<char> zeros(256 * 1024, 0);
          uint64_t left = size;
          while (left > 0) {
            // The last piece may be shorter: 300000 bytes go out as 262144 and 37856. The full 1
            // GiB is exactly 4096 pieces of 256 KiB.
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
            auto w = conn->Write(zeros.data(), n);
            if (!w.ok()) {
              log().Infof("writing 1GB: %s", w.error());
              break;
            }
            left -= n;
          }
          conn->Close().IgnoreError();
        });
        return true;
      },
      [&l, conns, finish = std::move(finish)](base::Error err) {
        l.Close().IgnoreError();
        // The connections' tasks are stopped before finish, which tells the caller that nothing of
        // the service runs any more.
        conns->Stop();
        finish(std::move(err));
      });
}

void startControlService(const base::Context& parent, SocketForward& sf, netconn::Listener& l,
                         const std::string& private_socket, Finish finish) {
  log().Infof("starting control service");
  auto server = std::make_shared<ipc::Server>("socketforwarder", "socketforwarder");
  // Makes the handler for either direction. The body is decoded and its protocol checked before
  // the session is touched: a body that does not bind is a bad request, while a protocol other
  // than unix and a failing Expose are internal errors.
  auto change = [&sf](bool expose) {
    return [&sf, expose](ipc::Session& s) -> base::Error {
      sfwd::PortForward pf;
      if (auto err = s.Bind(pf)) return s.BadRequest(err);
      if (pf.Proto != "unix") {
        return s.InternalError(
            base::Error::New(expose ? "only unix ports can be exposed" : "only unix ports can be unexposed"));
      }
      if (expose) {
        if (auto err = sf.Expose(pf)) return s.InternalError(err);
        return s.String("expose complete");
      }
      sf.Unexpose(pf);
      return s.String("unexpose complete");
    };
  };
  server->POST("/expose", change(true));
  server->POST("/unexpose", change(false));
  server->GET("/list", [&sf](ipc::Session& s) { return s.JsonResponse(sf.List()); });

  // The server speaks over sockets; the link's connections reach it through a socket that
  // only root may open.
  auto pl = platform::ListenUnix(private_socket, 0600, nullptr);
  // Nothing has been started yet, so the listener is closed and finish called right here, before
  // this function returns.
  if (!pl.ok()) {
    l.Close().IgnoreError();
    return finish(pl.error());
  }
  std::shared_ptr<netconn::SocketListener> priv = std::move(*pl);
  // Both the server and the accepting of the link's connections wait on the event loop; the
  // end of either ends the other, and finish comes once both have ended.
  struct ending {
    base::Context ctx;
    base::CancelFunc cancel;
    std::mutex m;
    // One for the server and one for the accepting; whichever brings it to 0 does the cleaning up.
    int left = 2;
    base::Error accept_err, serve_err;
  };
  auto e = std::make_shared<ending>();
  std::tie(e->ctx, e->cancel) = base::WithCancel(parent);
  auto bridges = std::make_shared<base::TaskGroup>(e->ctx);
  // Shared, because two callbacks need the same function and its single finish, which is moved out
  // on the last call.
  auto one_ended = std::make_shared<std::function<void()>>();
  *one_ended = [e, server, priv, bridges, &l, finish = std::move(finish)]() mutable {
    base::Error out;
    {
      std::lock_guard lock(e->m);
      // The lock covers the counting and the choice of error and is released before finish runs,
      // so finish is not called with the mutex held. The accept error goes before the server's.
      if (--e->left != 0) return;
      out = e->accept_err ? e->accept_err : e->serve_err;
    }
    priv->Close().IgnoreError();
    l.Close().IgnoreError();
    // The server's own shutdown may be what calls this: it does nothing after, so it may go.
    auto last = std::move(server);
    auto done = std::move(finish);
    done(std::move(out));
  };
  server->Start(e->ctx, *priv, {}, [e, one_ended](base::Error err) {
    {
      std::lock_guard lock(e->m);
      // Stored before the count goes down, so that the last caller sees both errors.
      e->serve_err = std::move(err);
    }
    (*one_ended)();
  });
  netconn::StartAcceptEach(
      e->ctx, l,
      [bridges, private_socket](std::unique_ptr<netconn::Conn> c) {
        // Copies one link connection to and from the private socket in a task of its own. If the
        // socket cannot be reached, that connection is closed and the others go on.
        bridges->Go("control bridge", [private_socket, conn = std::shared_ptr<netconn::Conn>(std::move(c))](
                                          const base::Context& bc) {
          auto inner = platform::DialUnix(bc, private_socket);
          if (!inner.ok()) {
            conn->Close().IgnoreError();
            return;
          }
          auto ic = std::move(*inner);
          sfwd::ProxyStream(bc, *conn, *ic);
        });
        return true;
      },
      [e, bridges, one_ended](base::Error err) {
        {
          std::lock_guard lock(e->m);
          e->accept_err = std::move(err);
        }
        e->cancel();  // the server ends with the accepting
        // Bridges are stopped before this half is counted as ended, so finish does not come while
        // they are still to be stopped.
        bridges->Stop();
        (*one_ended)();
      });
}

// Does what can fail early, and hands back a function that does the running. An error here comes
// with no function, so there is nothing to run.
services::InitResult startSocketForward(const base::Context&, const Config& cfg) {
  for (const auto& dir : {cfg.guestServices, cfg.hostServices}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return {nullptr, base::Errorf("mkdir %s: %w", dir, base::Errno(ec.value()))};
    ::chmod(dir.c_str(), 0755);
  }
  sfwd::GlobalOpts opts;
  opts.PeerType = sfwd::libproxy::PeerType::Engine;
  if (cfg.isWSL2) {
    // The directory has to exist before this socket is created in it, which is why the loop above
    // comes first.
    auto l = gsocket::listenAFUnix(cfg.guestServices + "/" + kHandOverSocket);
    if (!l.ok()) return {nullptr, l.error()};
    opts.Listener = NewReceiveFDsListener(std::move(*l));
    opts.Addr = "listener://";
  } else {
    std::ifstream in(cfg.cmdlinePath);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return {nullptr, base::Errorf("reading %s: %w", cfg.cmdlinePath, base::Errno(errno))};
    auto u = parseSocketforward(text.str());
    if (!u.ok()) return {nullptr, u.error()};
    // Without a URL there is no stream to open, so a missing word is a failure here although
    // parseSocketforward treats it as a success.
    if (!*u) return {nullptr, base::Errorf("no tunnelry.connect= on the kernel command line")};
    opts.Addr = (*u)->String();
  }
  opts.HostSockets = sfwd::HostSockets{};
  // Container processes reach the host's services through these sockets.
  opts.PublishProxy = ::norvak::osmason::socketforward::ListenProxy;
  auto sf = SocketForward::New(std::move(opts));

  std::vector<std::shared_ptr<netconn::Listener>> ls;
  for (const char* name : {kDebugService, kPerfService, kControlService}) {
    auto l = sfwd::Listen(name);
    if (!l.ok()) {
      // Closes the listeners opened so far: if the control name fails, debug and performance are
      // released.
      for (auto& done : ls) done->Close().IgnoreError();
      return {nullptr, l.error()};
    }
    ls.push_back(*l);
  }
  const std::string private_socket = cfg.guestServices + "/socketforwarder-control.sock";
  // The captured shared pointers keep the session and the listeners alive for as long as the
  // function exists, which the references given to the services rely on.
  return {[sf, ls, private_socket](const base::Context& ctx) -> base::Error {
            // The link's three services wait on the event loop; the multiplexing loop runs on the
            // task's own thread, and the task ends once all four have.
            struct ends {
              std::mutex m;
              std::condition_variable cv;
              int left = 3;
              base::Error errs[3];
            };
            auto e = std::make_shared<ends>();
            auto ended = [e](int i) {
              // Each service writes its own slot, and the index fixes which error is reported
              // first. Notifying under the lock is harmless, as the waiter checks the count again.
              return [e, i](base::Error err) {
                std::lock_guard lock(e->m);
                e->errs[i] = std::move(err);
                if (--e->left == 0) e->cv.notify_all();
              };
            };
            startDebugService(ctx, *sf, *ls[0], ended(0));
            startPerformanceService(ctx, *ls[1], kFillerSize, ended(1));
            startControlService(ctx, *sf, *ls[2], private_socket, ended(2));
            base::Error loop_err = startMultiplexingLoop(ctx, *sf);
            std::unique_lock lock(e->m);
            // The count is tested before sleeping, so services that ended while the loop was still
            // running are not missed. Returning earlier would leave them with references to
            // objects that may be gone.
            e->cv.wait(lock, [&] { return e->left == 0; });
            // A service's error, in the order debug, performance, control, goes before the loop's
            // own.
            for (auto& err : e->errs) {
              if (err) return err;
            }
            return loop_err;
          },
          {}};
}

}  // namespace norvak::osmason::init::socketforwarder
