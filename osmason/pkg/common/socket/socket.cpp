/*
 * Opens listeners and connections by network name and receives descriptors passed over Unix
 * sockets. Listen sends each network to its own function, and the Unix variants share
 * ListenUnixFile, which clears the path before binding. For "unix+listen+fd" the listener is
 * wrapped in a FileDescriptorReceiver, whose Accept reads one message through
 * ReceiveFileDescriptors and returns the connection found in it, not the one that carried it.
 * Descriptors have a single owner throughout, so error returns close what was received.
 */
#include "osmason/pkg/common/socket/socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/atoi.h"
#include "base/format.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/socket/socket.h"
#include "osmason/pkg/common/vsock/vsock.h"
#include "platform/conn.h"

namespace norvak::osmason::common::socket {

namespace {

constexpr std::string_view kUnix = "unix://";
// Room for 16 descriptors in one message.
constexpr size_t kControlLen = 80;
// Sent back on the carrying connection once the passed descriptor has been duplicated.
constexpr uint8_t kAck = 0xFD;
// Owner and group only: a container process running as some other user must not reach the
// host's services through these sockets.
constexpr mode_t kSocketMode = 0660;

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("socket"));
  return *log;
}

std::string_view StripUnix(std::string_view a) { return a.starts_with(kUnix) ? a.substr(kUnix.size()) : a; }

// Sets the network name the listener reports and widens the pointer to the interface type.
std::unique_ptr<netconn::Listener> Named(std::unique_ptr<netconn::SocketListener> l, std::string network) {
  l->SetNetwork(std::move(network));
  return l;
}

// Declared early because it is defined further down, in a reopened unnamed namespace; within one
// source file that is the same namespace.
base::Result<std::unique_ptr<netconn::SocketListener>> ListenUnixFile(std::string_view path);

// Hands out the connection that each accepted Unix connection passes over.
class FileDescriptorReceiver : public netconn::Listener {
 public:
  // l_ refers to *owned_, which works because owned_ is declared, and so initialised, first.
  // Swapping the two members would break this.
  explicit FileDescriptorReceiver(std::unique_ptr<netconn::Listener> owned) : owned_(std::move(owned)), l_(*owned_) {}
  // Only borrows l, which must outlive the receiver; owned_ stays null.
  explicit FileDescriptorReceiver(netconn::Listener& l) : l_(l) {}
  base::Result<std::unique_ptr<netconn::Conn>> Accept(const base::Context& ctx) override;
  base::Error Close() override { return l_.Close(); }
  netconn::Addr Addr() const override { return l_.Addr(); }

 private:
  std::unique_ptr<netconn::Listener> owned_;
  netconn::Listener& l_;
};

// Handles one carrier at a time: accept it, read its single message, duplicate the descriptor,
// acknowledge, and wrap the duplicate as a connection. A carrier that passes nothing usable makes
// this call fail; it does not go on to the next one.
base::Result<std::unique_ptr<netconn::Conn>> FileDescriptorReceiver::Accept(const base::Context& ctx) {
  auto c = l_.Accept(ctx);
  if (!c.ok()) return c.error();
  // The carrying connection is closed on every way out: only the descriptor it passed stays.
  std::unique_ptr<netconn::Conn> carrier = std::move(*c);
  auto* fdc = dynamic_cast<netconn::FdConn*>(carrier.get());
  if (!fdc) return base::Error::New("receiving file descriptor: the connection is no socket");
  int ufd = fdc->Fd();
  // A peer that connects and never passes anything must not hold the listener past ctx.
  auto unblock = base::AfterFuncScoped(ctx, [ufd] { ::shutdown(ufd, SHUT_RDWR); });
  // The empty buffer means the message's data is dropped. After a shutdown by ctx the read ends
  // with no control message, which comes back as an error.
  auto got = ReceiveFileDescriptors(ufd, {});
  // Done while the carrier is still open: a later cancel would otherwise shut down whatever had
  // since been given the number ufd.
  unblock();
  if (!got.ok()) return base::Wrap(got.error(), "receiving file descriptor");
  if (got->files.size() != 1) return base::Errorf("expected 1 file descriptor, got %d", got->files.size());
  // got closes its own descriptor on return, so the connection needs a duplicate. It is
  // close-on-exec, which keeps it out of programs started later.
  int fd = ::fcntl(got->files[0].fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::Wrap(base::Errno(errno), "creating a connection from the file");
  ssize_t n;
  // MSG_NOSIGNAL turns a vanished peer into an error where SIGPIPE could end the process. A failed
  // acknowledgement is only logged, since the connection is already in hand.
  do n = ::send(ufd, &kAck, 1, MSG_NOSIGNAL); while (n < 0 && errno == EINTR);
  if (n != 1) Log().Warnf("failed to ack fd, n %d", n < 0 ? 0 : n);
  return std::unique_ptr<netconn::Conn>(
      std::make_unique<netconn::FdConn>(fd, Addr(), netconn::Addr{"unix", got->files[0].name()}));
}

}  // namespace

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close do nothing, so it cannot close a number that has been reused.
  fd_ = -1;
}

// The address means something different for each network: a descriptor number for "fd", a port for
// "vsock", a path for the Unix ones. Unknown names are an error.
base::Result<std::unique_ptr<netconn::Listener>> Listen(std::string_view network, std::string_view address) {
  if (network == "fd") return ListenFD(address);
  if (network == "unix") return listenAFUnix(address);
  if (network == "npipe") return base::Errorf("named pipes not supported on %s", "linux");
  if (network == "vsock") return ListenVsock(address);
  if (network == "unix+listen+fd") return ListenReceiveFileDescriptor(address);
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    auto l = platform::ListenTCP(address);
    if (!l.ok()) return l.error();
    return Named(std::move(*l), "tcp");
  }
  return base::Errorf("listen %s: unknown network %s", network, network);
}

base::Result<std::unique_ptr<netconn::Listener>> ListenFD(std::string_view text) {
  auto parsed = base::Atoi(text);
  if (!parsed.ok()) return base::Errorf("cannot parse file descriptor: %s: %w", text, parsed.error());
  const int n = *parsed;
  std::string name = base::Sprintf("fd:%v", text);
  int accepting = 0;
  socklen_t len = sizeof accepting;
  int dup = -1;
  // Cleared because getsockopt succeeds on a socket that is not listening: errno then stays 0 and
  // EINVAL is reported below. For a file that is no socket its own ENOTSOCK is kept.
  errno = 0;
  // The duplicate is made last, only for a listening socket, so a failure leaves nothing to close.
  if (::getsockopt(n, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting ||
      (dup = ::fcntl(n, F_DUPFD_CLOEXEC, 0)) < 0) {
    int e = errno != 0 ? errno : EINVAL;
    return base::Errorf("cannot turn fd %d into a listener: %w", n, base::NewPathError("file", name, base::Errno(e)));
  }
  // The inherited descriptor stays open; the listener owns its duplicate.
  auto l = std::make_unique<netconn::SocketListener>(dup, name, nullptr, "");
  return Named(std::move(l), "unix");
}

base::Result<std::unique_ptr<netconn::Listener>> ListenVsock(std::string_view port) {
  auto p = norvak::socket::ParsePort(port);
  if (!p) return base::Errorf("unable to parse %s as an AF_VSOCK port number", port);
  return vsock::Listen(vsock::CIDAny, static_cast<uint32_t>(*p));
}

base::Result<std::unique_ptr<netconn::Listener>> ListenReceiveFileDescriptor(std::string_view path) {
  auto l = ListenUnixFile(path);
  if (!l.ok()) return l.error();
  return std::unique_ptr<netconn::Listener>(std::make_unique<FileDescriptorReceiver>(Named(std::move(*l), "unix")));
}

// The caller keeps l and must keep it alive as long as the result.
std::unique_ptr<netconn::Listener> NewFileDescriptorReceiver(netconn::Listener& l) {
  return std::make_unique<FileDescriptorReceiver>(l);
}

base::Result<std::unique_ptr<netconn::Listener>> listenAFUnix(std::string_view path) {
  auto l = ListenUnixFile(path);
  if (!l.ok()) return l.error();
  return Named(std::move(*l), "unix");
}

namespace {
base::Result<std::unique_ptr<netconn::SocketListener>> ListenUnixFile(std::string_view path) {
  std::string p(path);
  // A socket file left by an earlier run would make bind fail with "address in use". Its absence
  // is the normal first start; any other failure ends the call.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return base::PathErrno("remove", p, errno);
  auto parent = std::filesystem::path(p).parent_path();
  // A bare file name such as "x.sock" has no parent to create.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return base::PathErrno("mkdir", parent.string(), ec.value());
    ::chmod(parent.c_str(), 0755);
  }
  return platform::ListenUnix(p, kSocketMode, nullptr);
}
}  // namespace

base::Result<std::unique_ptr<netconn::Listener>> ListenAFUnixContext(const base::Context& ctx,
                                                                     std::string_view address) {
  // ctx is checked only here: cancelling it later does not close the listener.
  if (auto err = ctx.Err()) return err;
  return listenAFUnix(StripUnix(address));
}

base::Result<std::unique_ptr<netconn::Conn>> DialUnix(std::string_view address) {
  // The background context is never cancelled, so the caller cannot interrupt this dial.
  return DialUnixContext(base::Context::Background(), address);
}

base::Result<std::unique_ptr<netconn::Conn>> DialUnixContext(const base::Context& ctx, std::string_view address) {
  auto c = platform::DialUnix(ctx, StripUnix(address));
  if (!c.ok()) return c.error();
  return std::unique_ptr<netconn::Conn>(std::move(*c));
}

// Reads one message and requires exactly one control message, carrying at least one descriptor.
// The data goes to buf and its length to n. The checks come after the loop on purpose: by then
// each descriptor has an owner in r, so refusing the message leaks none.
base::Result<Received> ReceiveFileDescriptors(int fd, std::span<uint8_t> buf) {
  uint8_t one = 0;
  // On a stream socket descriptors travel with at least one byte of data, so an empty buf still
  // reads one byte, which is then dropped.
  iovec iov{buf.empty() ? &one : buf.data(), buf.empty() ? 1 : buf.size()};
  // On 64-bit Linux a 16-byte header and 16 descriptors of 4 bytes make the 80. The kernel writes
  // cmsghdr records here, hence the alignment.
  alignas(cmsghdr) char control[kControlLen];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  // The flag makes the descriptors close-on-exec as they arrive, leaving no gap in which another
  // thread's fork and exec could inherit them.
  do n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC); while (n < 0 && errno == EINTR);
  if (n < 0) return base::Wrap(base::Errno(errno), "receiving message");

  // Every descriptor that arrived is owned at once, so that each way out closes them.
  Received r;
  int messages = 0;
  bool rights = true;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    ++messages;
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
      // Carries on instead of returning, because a later control message may still hold
      // descriptors that need an owner.
      rights = false;
      continue;
    }
    // The payload length over the size of an int: a cmsg_len of 24 less the 16-byte header gives 2
    // descriptors.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int rfd;
      // Copied bytewise, as CMSG_DATA is not promised to be aligned for an int.
      std::memcpy(&rfd, CMSG_DATA(c) + i * sizeof(int), sizeof rfd);
      r.files.emplace_back(rfd, base::Sprintf("recvfd:%d", rfd));
    }
  }
  // The control data did not fit, so some of it is lost; the part that arrived is refused as well.
  if (msg.msg_flags & MSG_CTRUNC) return base::Wrap(base::Errno(EMSGSIZE), "parsing socket control message");
  // 0 is what plain data or a closed peer gives.
  if (messages != 1) return base::Errorf("expected 1 control message, found %d", messages);
  if (!rights) return base::Wrap(base::ErrInvalid, "parsing unix rights");
  if (r.files.empty()) return base::Error::New("no file descriptor");
  r.n = buf.empty() ? 0 : static_cast<size_t>(n);
  return r;
}

}  // namespace norvak::osmason::common::socket
