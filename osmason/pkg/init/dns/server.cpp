#include "osmason/pkg/init/dns/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "base/loop.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::init::dns {

namespace {

constexpr base::Duration kQueryTimeout = std::chrono::seconds(10);
// Queries (UDP) or connections (TCP) served at once: a slow upstream answer holds one of
// them, the others go on serving.
constexpr int kServingAtOnce = 8;
// A client that says nothing for this long loses its TCP connection.
constexpr int kTCPIdleMillis = 8000;

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("dns"));
  return *log;
}

// Waits until fd is readable (true) or ctx ends (false).
bool WaitReadable(const base::Context& ctx, int fd, int timeout_ms = -1) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (fds[1].revents) return false;
    return true;
  }
}

class UDPWriter : public ResponseWriter {
 public:
  UDPWriter(int fd, const sockaddr_storage& to, socklen_t len) : fd_(fd), to_(to), len_(len) {}
  base::Error WriteMsg(const Msg& m) override {
    auto packed = Pack(m);
    if (!packed.ok()) return packed.error();
    if (::sendto(fd_, packed->data(), packed->size(), 0, reinterpret_cast<const sockaddr*>(&to_), len_) < 0) {
      return base::NewPathError("sendto", "", base::Errno(errno));
    }
    return {};
  }

 private:
  int fd_;
  sockaddr_storage to_;
  socklen_t len_;
};

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

class TCPWriter : public ResponseWriter {
 public:
  explicit TCPWriter(int fd) : fd_(fd) {}
  base::Error WriteMsg(const Msg& m) override {
    auto packed = Pack(m);
    if (!packed.ok()) return packed.error();
    std::string framed;
    framed.push_back(static_cast<char>(packed->size() >> 8));
    framed.push_back(static_cast<char>(packed->size()));
    framed += *packed;
    if (!WriteAll(fd_, framed.data(), framed.size())) return base::NewPathError("write", "", base::Errno(errno));
    return {};
  }

 private:
  int fd_;
};

// Reads exactly n bytes unless the peer goes quiet, leaves or ctx ends.
bool ReadFull(const base::Context& ctx, int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    if (!WaitReadable(ctx, fd, kTCPIdleMillis)) return false;
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void ServeConn(const base::Context& ctx, int fd, const ServeMux& mux) {
  TCPWriter w(fd);
  std::vector<uint8_t> buf;
  for (;;) {
    uint8_t len[2];
    if (!ReadFull(ctx, fd, len, 2)) return;
    buf.resize(size_t{len[0]} << 8 | len[1]);
    if (!ReadFull(ctx, fd, buf.data(), buf.size())) return;
    auto req = Unpack(buf);
    if (!req.ok()) return;  // a stream that no longer frames messages cannot be resynchronised
    mux.Serve(w, *req, true);
  }
}

// What a worker found on the socket.
enum class Took { kNothing, kDropped, kServed };

}  // namespace

struct Serving::State {
  State(const base::Context& parent, int f, const ServeMux* m, Took (*t)(State&, const std::function<void()>&))
      : fd(f), mux(m), take(t) {
    std::tie(ctx, cancel) = base::WithCancel(parent);
  }
  // Ends with Stop too: a connection being served ends then instead of at its idle time-out.
  base::Context ctx;
  base::CancelFunc cancel;
  int fd;
  const ServeMux* mux;
  // Takes what is ready without waiting, calls taken() as soon as it has it, and serves it.
  Took (*take)(State& s, const std::function<void()>& taken);
  std::mutex mu;
  int serving = 0;     // queries or connections being served
  bool armed = false;  // the watch waits for the next one
  bool stopped = false;
  base::LoopRegistration watch;
};

namespace {

// A call of the socket's watch: serves what is ready, one after another, until nothing is.
void ServeReady(Serving::State& s) {
  std::unique_lock lock(s.mu);
  s.armed = false;
  for (;;) {
    // Not watched again: the watch ends with this call.
    if (s.stopped || s.ctx.IsDone()) return;
    lock.unlock();
    bool took = false;
    Took t = s.take(s, [&] {
      took = true;
      std::lock_guard l(s.mu);
      // Another worker takes the next one while this one serves.
      if (++s.serving < kServingAtOnce && !s.armed) s.armed = s.watch.Rearm();
    });
    lock.lock();
    if (took) --s.serving;
    if (t == Took::kNothing) {
      if (!s.armed && !s.stopped && !s.ctx.IsDone()) s.armed = s.watch.Rearm();
      return;
    }
  }
}

// Takes the datagram waiting on fd, calls taken() once it has it, and unpacks it into req;
// kServed when req is a query. The room for the largest datagram lives on this frame, which
// ends before the query is served: no 64 KiB heap block is made and freed for every query,
// and none is held while an answer waits for the host.
[[gnu::noinline]] Took ReceiveQuery(int fd, sockaddr_storage& from, socklen_t& len,
                                    const std::function<void()>& taken, std::optional<Msg>& req) {
  uint8_t buf[MaxMsgSize];
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) {
    // Another worker took it; any other failure is an error queued for an old peer.
    return errno == EAGAIN || errno == EWOULDBLOCK ? Took::kNothing : Took::kDropped;
  }
  taken();
  auto m = Unpack({buf, static_cast<size_t>(n)});
  if (!m.ok() || m->response) return Took::kDropped;
  req = std::move(*m);
  return Took::kServed;
}

Took TakeQuery(Serving::State& s, const std::function<void()>& taken) {
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  std::optional<Msg> req;
  if (Took t = ReceiveQuery(s.fd, from, len, taken, req); t != Took::kServed) return t;
  // The answer may wait for the host: the worker does not count against the pool's bound.
  base::LongWork long_work;
  UDPWriter w(s.fd, from, len);
  s.mux->Serve(w, *req, false);
  return Took::kServed;
}

Took TakeConn(Serving::State& s, const std::function<void()>& taken) {
  int c = ::accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Took::kNothing : Took::kDropped;
  taken();
  base::LongWork long_work;
  ServeConn(s.ctx, c, *s.mux);
  ::close(c);
  return Took::kServed;
}

void Watch(const std::shared_ptr<Serving::State>& st, const char* name) {
  Serving::State* s = st.get();
  // The first call waits for the watch to be kept: it may arm it again.
  std::lock_guard lock(s->mu);
  s->armed = true;
  s->watch = base::EventLoop::Process().WatchFdOnce(name, s->fd, base::kLoopReadable,
                                                    [s](uint32_t) { ServeReady(*s); });
}

}  // namespace

base::Error ServeMux::Handle(std::string_view zone, Handler* h) {
  auto wire = NameFromText(zone);
  if (!wire.ok()) return wire.error();
  zones_[LowerName(*wire)] = h;
  return {};
}

Handler* ServeMux::Match(const Msg& req) const {
  if (req.question.empty()) return nullptr;
  std::string name = LowerName(req.question[0].name);
  std::string_view n = name;
  if (req.question[0].type == TypeDS && !n.empty() && n[0] != 0) n = ParentName(n);
  // Walking up from the full name meets the longest zone first.
  for (;;) {
    if (auto it = zones_.find(std::string(n)); it != zones_.end()) return it->second;
    if (n.empty() || n[0] == 0) return nullptr;
    n = ParentName(n);
  }
}

void ServeMux::Serve(ResponseWriter& w, const Msg& req, bool tcp) const {
  Handler* h = Match(req);
  if (h == nullptr) {
    if (auto err = w.WriteMsg(ErrorReply(req, RcodeRefused))) Log().Warnf("writing refusal: %v", err);
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kQueryTimeout);
  if (tcp) {
    h->TCP(ctx, w, req);
  } else {
    h->UDP(ctx, w, req);
  }
  cancel();
}

Serving& Serving::operator=(Serving&& other) noexcept {
  if (this != &other) {
    Stop();
    st_ = std::move(other.st_);
  }
  return *this;
}

void Serving::Stop() {
  if (!st_) return;
  base::LoopRegistration watch;
  {
    std::lock_guard lock(st_->mu);
    st_->stopped = true;
    watch = std::move(st_->watch);
  }
  st_->cancel();
  // Waits for the workers serving.
  watch.Reset();
  st_.reset();
}

base::Result<Serving> StartUDP(const base::Context& ctx, int fd, const ServeMux& mux) {
  Serving s;
  s.st_ = std::make_shared<Serving::State>(ctx, fd, &mux, TakeQuery);
  Watch(s.st_, "dns udp");
  return s;
}

base::Result<Serving> StartTCP(const base::Context& ctx, int fd, const ServeMux& mux) {
  // Several workers may wake for one connection: the ones that lose the race must not block.
  if (int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    return base::NewPathError("fcntl", "", base::Errno(errno));
  }
  Serving s;
  s.st_ = std::make_shared<Serving::State>(ctx, fd, &mux, TakeConn);
  Watch(s.st_, "dns tcp");
  return s;
}

namespace {
template <typename Start>
base::Error ServeUntilDone(const base::Context& ctx, int fd, const ServeMux& mux, Start start) {
  auto s = start(ctx, fd, mux);
  if (!s.ok()) return s.error();
  ctx.Wait();
  s->Stop();
  return {};
}
}  // namespace

base::Error ServeUDP(const base::Context& ctx, int fd, const ServeMux& mux) {
  return ServeUntilDone(ctx, fd, mux, StartUDP);
}

base::Error ServeTCP(const base::Context& ctx, int fd, const ServeMux& mux) {
  return ServeUntilDone(ctx, fd, mux, StartTCP);
}

}  // namespace norvak::osmason::init::dns
