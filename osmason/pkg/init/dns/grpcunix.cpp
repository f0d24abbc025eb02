#include "osmason/pkg/init/dns/grpcunix.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include "base/format.h"
#include "common/pkg/grpcdns/dns.grpc.pb.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::init::dns {

namespace {

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("grpcunix"));
  return *log;
}

}  // namespace

struct GRPCUnix::Client {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<coredns::dns::DnsService::Stub> stub;
};

Dialer UnixDialer(std::string path) {
  return [path]() -> base::Result<int> {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Errno(errno);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
      ::close(fd);
      return base::Errorf("dial unix %s: path too long", path);
    }
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int e = errno;
      ::close(fd);
      return base::NewPathError("dial", path, base::Errno(e));
    }
    return fd;
  };
}

GRPCUnix::GRPCUnix(Dialer dial) : dial_(std::move(dial)) {}
GRPCUnix::~GRPCUnix() = default;

// Connections kept for later queries: the VM's server serves at most this many queries of a
// kind at once.
constexpr size_t kIdleKept = 8;

// Each query has a connection to itself while it waits: the thread that asked then reads its
// own answer. On one shared connection one waiting thread read every answer and woke each of
// the others with theirs.
std::shared_ptr<GRPCUnix::Client> GRPCUnix::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  auto fd = dial_();
  if (!fd.ok()) {
    Log().Warnf("dialling the host's DNS service: %v", fd.error());
    return nullptr;
  }
  auto c = std::make_shared<Client>();
  c->channel = grpc::CreateInsecureChannelFromFd("unix:", *fd);
  c->stub = coredns::dns::DnsService::NewStub(c->channel);
  return c;
}

void GRPCUnix::giveBack(std::shared_ptr<Client> c) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kIdleKept) idle_.push_back(std::move(c));
}

base::Result<Msg> GRPCUnix::query(const base::Context& ctx, const Msg& req) {
  auto packed = Pack(req);
  if (!packed.ok()) return packed.error();
  auto c = take();
  if (!c) return base::Error::New("host DNS service unreachable");
  coredns::dns::DnsPacket in, out;
  in.set_msg(std::move(*packed));
  grpc::ClientContext cctx;
  if (auto d = ctx.Deadline()) {
    cctx.set_deadline(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(d->time_since_epoch())));
  }
  auto status = c->stub->Query(&cctx, in, &out);
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    // A channel over one descriptor never reconnects. The idle ones went to the same host,
    // which has most likely gone too: all are dropped, and the next query dials again.
    std::vector<std::shared_ptr<Client>> broken;
    {
      std::lock_guard lock(mu_);
      broken.swap(idle_);
    }  // closed outside the lock
  } else {
    giveBack(std::move(c));
  }
  if (status.error_code() == grpc::StatusCode::NOT_FOUND) return NameErrorReply(req);
  if (!status.ok()) {
    return base::Errorf("rpc error: code = %d desc = %s", static_cast<int>(status.error_code()), status.error_message());
  }
  return Unpack({reinterpret_cast<const uint8_t*>(out.msg().data()), out.msg().size()});
}

void GRPCUnix::Reply(const base::Context& ctx, ResponseWriter& w, const Msg& req, bool udp) {
  auto reply = query(ctx, req);
  if (!reply.ok()) {
    Log().Errorf("%s: %s", String(req), reply.error());
    return;
  }
  // Every UDP client takes 512 bytes, whatever buffer it advertises.
  if (udp) Truncate(*reply, MinMsgSize);
  if (auto err = w.WriteMsg(*reply)) Log().Errorf("%s: %s", String(req), err);
}

void GRPCUnix::TCP(const base::Context& ctx, ResponseWriter& w, const Msg& req) { Reply(ctx, w, req, false); }
void GRPCUnix::UDP(const base::Context& ctx, ResponseWriter& w, const Msg& req) { Reply(ctx, w, req, true); }

}  // namespace norvak::osmason::init::dns
