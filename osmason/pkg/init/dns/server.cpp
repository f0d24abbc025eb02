#include "osmason/pkg/init/dns/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::init::dns {

namespace {

constexpr base::Duration kQueryTimeout = std::chrono::seconds(10);
// Tasks reading the UDP socket and accepting TCP connections: a slow upstream answer
// holds one of them, the others go on serving.
constexpr int kServingTasks = 8;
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

template <typename Fn>
base::Error RunTasks(const base::Context& ctx, const char* name, Fn fn) {
  base::TaskGroup group(ctx);
  for (int i = 0; i < kServingTasks; ++i) group.Go(name, fn);
  ctx.Wait();
  group.Stop();
  return {};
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

base::Error ServeUDP(const base::Context& ctx, int fd, const ServeMux& mux) {
  return RunTasks(ctx, "dns udp", [fd, &mux](const base::Context& ctx) {
    std::vector<uint8_t> buf(MaxMsgSize);
    // A busy server reads the next query at once: the wait, and the look at the context
    // that comes with it, are paid only when the socket has nothing queued.
    while (!ctx.IsDone()) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        // Another task took it, or an error queued for an old peer.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && !WaitReadable(ctx, fd)) break;
        continue;
      }
      auto req = Unpack({buf.data(), static_cast<size_t>(n)});
      if (!req.ok() || req->response) continue;
      UDPWriter w(fd, from, len);
      mux.Serve(w, *req, false);
    }
  });
}

base::Error ServeTCP(const base::Context& ctx, int fd, const ServeMux& mux) {
  // Several tasks wait on one listener: the ones that lose the race must not block in accept.
  if (int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    return base::NewPathError("fcntl", "", base::Errno(errno));
  }
  return RunTasks(ctx, "dns tcp", [fd, &mux](const base::Context& ctx) {
    while (WaitReadable(ctx, fd)) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ServeConn(ctx, c, mux);
      ::close(c);
    }
  });
}

}  // namespace norvak::osmason::init::dns
