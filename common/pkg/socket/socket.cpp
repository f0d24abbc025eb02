#include "common/pkg/socket/socket.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "platform/pipe.h"

namespace norvak::socket {
namespace {

constexpr std::string_view kUnix = "unix://";
constexpr std::string_view kPortSuffix = "-FACB-11E6-BD58-64006A7986D3";

bool IsUnixAddress(std::string_view address) { return address.size() > 6 && address.starts_with(kUnix); }

// The label set here is what Addr().Network() gives back, and UnblockingDial chooses its way of
// dialling by it.
std::unique_ptr<netconn::Listener> Named(std::unique_ptr<netconn::SocketListener> l, std::string network) {
  l->SetNetwork(std::move(network));
  return l;
}

base::Result<std::unique_ptr<netconn::Listener>> ListenUnixPath(const std::string& path) {
  // A socket file left behind would make the bind fail, so the path is cleared first. A path that
  // does not exist is fine; any other error ends the call.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathErrno("remove", path, errno);
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent, and there is no directory to create.
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return base::PathErrno("mkdir", parent.string(), ec.value());
  }
  // The socket file admits its owner (and root), as the pipes admit the current user.
  auto l = platform::ListenUnix(path, 0600, platform::AllowUIDs({}));
  if (!l.ok()) return l.error();
  return Named(std::move(*l), "unix");
}

}  // namespace

// Reads a signed number whose base follows from its prefix: 0x, 0o, 0b, or a plain leading 0 for
// octal. So "0x400" gives 1024 and "010" gives 8, while "08" is refused because 8 is no octal
// digit. A lone "0" stays decimal.
std::optional<int32_t> ParsePort(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2, s.remove_prefix(2);
  else if (s.size() > 1 && s[0] == '0') base = 8, s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  // from_chars does not know base prefixes, which is why they were removed above. It also stops
  // quietly at the first foreign character, so the end has to be compared: "80a" is no port.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (neg) v = -v;
  // The 64-bit value lets a number such as 4294967295 be read first and then turned down as out of
  // range.
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

namespace {

base::Result<std::unique_ptr<netconn::Conn>> DialVsockUnblock(const std::string& address) {
  // The last colon separates the VM from the service.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return base::Errorf("socket.dialVsock: unable to parse address %s: %w", address,
                        base::Error::New("missing port in address"));
  }
  auto vm = parseGUID(address.substr(0, colon));
  if (!vm.ok()) return vm.error();
  auto service = parseGUID(address.substr(colon + 1));
  if (!service.ok()) return service.error();
  // A listener bound to the wildcard reports that as its VM, but it is no destination to connect
  // to; the loopback address reaches the same machine.
  hvsock::GUID vmid = *vm == hvsock::GUIDWildcard ? hvsock::GUIDLoopback : *vm;
  auto c = hvsock::Dial({vmid, *service});
  if (!c.ok()) return c.error();
  return std::unique_ptr<netconn::Conn>(std::move(*c));
}

}  // namespace

base::Result<std::unique_ptr<netconn::Listener>> Listen(std::string_view network, std::string_view address) {
  if (network == "fd") return ListenFD(address);
  if (network == "unix") return ListenUnix(address);
  if (network == "npipe") return ListenNamedPipe(address);
  if (network == "vsock") return ListenVsock(address);
  if (network == "unix+listen+fd") return base::Error::New("ListenFileDescriptor is not supported on Windows");
  if (network == "tcp" || network == "tcp4") {
    auto l = platform::ListenTCP(address);
    if (!l.ok()) return l.error();
    return Named(std::move(*l), "tcp");
  }
  return base::Errorf("listen %s: unknown network %s", network, network);
}

// Ends in an error either way: text that is not a number gets a parse error, and a proper number
// the answer that descriptors are not supported.
base::Result<std::unique_ptr<netconn::Listener>> ListenFD(std::string_view fd) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(fd.data(), fd.data() + fd.size(), n);
  if (fd.empty() || ec != std::errc() || end != fd.data() + fd.size()) {
    return base::Errorf("cannot parse file descriptor: %s: %w", fd,
                        base::Errorf("strconv.Atoi: parsing %q: invalid syntax", fd));
  }
  return base::Errorf("cannot convert fd %v to net.Listener: %w", n, base::Error::New("not supported by windows"));
}

base::Result<std::unique_ptr<netconn::Listener>> ListenNamedPipe(std::string_view path) {
  auto l = platform::ListenPipe(path, platform::PipeSecurity{0600, {}});
  if (!l.ok()) return l.error();
  return Named(std::move(*l), "pipe");
}

// Builds a protected access list that gives administrators and the system full access and the
// current user read and write. For user id 1000 the last entry names S-1-22-1-1000.
std::string GetSecurityDescriptor() {
  std::string sd = "D:P(A;;GA;;;BA)(A;;GA;;;SY)";
  sd.append(base::Sprintf("(A;;GRGW;;;S-1-22-1-%d)", static_cast<int64_t>(::getuid())));
  return sd;
}

base::Result<std::unique_ptr<netconn::Listener>> ListenUnix(std::string_view address) {
  return ListenUnixContext(base::Context::Background(), address);
}

// The context is looked at once, before a socket path is opened; ending it later does not close
// the listener. The pipe branch does not consult it.
base::Result<std::unique_ptr<netconn::Listener>> ListenUnixContext(const base::Context& ctx, std::string_view address) {
  if (!address.starts_with(kUnix)) return ListenNamedPipe(address);
  if (auto err = ctx.Err()) return err;
  return ListenUnixPath(std::string(address.substr(kUnix.size())));
}

// Tries a full GUID first. Otherwise the text is a port number, or hex digits followed by the port
// suffix: "400" with the suffix becomes "0x400", port 1024. A negative number wraps around in the
// cast, so -1 becomes 4294967295.
base::Result<hvsock::GUID> parseGUID(std::string_view s) {
  if (auto g = hvsock::GUIDFromString(s); g.ok()) return *g;
  std::string text(s);
  if (s.ends_with(kPortSuffix)) text = "0x" + std::string(s.substr(0, s.size() - kPortSuffix.size()));
  auto port = ParsePort(text);
  if (!port) return base::Errorf("%s is not an AF_VSOCK port number", text);
  return hvsock::PortGUID(static_cast<uint32_t>(*port));
}

base::Result<std::unique_ptr<netconn::Listener>> ListenVsock(std::string_view address) {
  auto service = parseGUID(address);
  if (!service.ok()) return service.error();
  auto l = hvsock::Listen({hvsock::GUIDWildcard, *service});
  if (!l.ok()) return l.error();
  return std::unique_ptr<netconn::Listener>(std::move(*l));
}

base::Result<std::unique_ptr<netconn::FdConn>> DialUnixContext(const base::Context& ctx, std::string_view address) {
  if (IsUnixAddress(address)) return platform::DialUnix(ctx, address.substr(kUnix.size()));
  return platform::DialPipe(ctx, address);
}

base::Result<std::unique_ptr<netconn::Conn>> DialUnixConn(const base::Context& ctx, std::string_view address) {
  auto c = DialUnixContext(ctx, address);
  if (!c.ok()) return c.error();
  return std::unique_ptr<netconn::Conn>(std::move(*c));
}

// The ten seconds bound the dial alone; cancelling afterwards releases the timer.
base::Result<std::unique_ptr<netconn::Conn>> DialUnix(std::string_view address) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto c = DialUnixConn(ctx, address);
  cancel();
  return c;
}

// Once ctx has ended, its error is the answer, even if Accept failed for another reason.
base::Result<std::unique_ptr<netconn::Conn>> AcceptWithContext(const base::Context& ctx, netconn::Listener& l) {
  auto c = l.Accept(ctx);
  // A connection that arrives as ctx ends would be served after its server has stopped.
  if (ctx.IsDone()) {
    if (c.ok()) (*c)->Close().IgnoreError();
    return ctx.Err();
  }
  return c;
}

namespace {
base::Result<std::unique_ptr<netconn::Conn>> UnblockingDial(netconn::Listener& l) {
  auto addr = l.Addr();
  const std::string& net = addr.Network();
  if (net == "tcp" || net == "udp") {
    auto c = platform::DialTCP(base::Context::Background(), addr.String());
    if (!c.ok()) return c.error();
    return std::unique_ptr<netconn::Conn>(std::move(*c));
  }
  // Unix and pipe listeners report their socket's path; it is dialled as a Unix socket.
  if ((net == "unix" || net == "pipe") && addr.String().starts_with('/')) {
    // The prefix is put back because DialUnixContext would otherwise take the path for a pipe
    // name.
    return DialUnixConn(base::Context::Background(), std::string(kUnix) + addr.String());
  }
  if (net == "pipe") return DialUnixConn(base::Context::Background(), addr.String());
  if (net == "vsock" || net == "hvsock") return DialVsockUnblock(addr.String());
  // A virtual listener is woken through its own Unblock; one without it falls through to the error
  // below.
  if (net == "socketforward") {
    if (auto* u = dynamic_cast<Unblockable*>(&l)) return u->Unblock();
  }
  return base::Errorf("socket.Dial: unknown network: %s", net);
}
}  // namespace

// The dial has to come first, as a closed listener can no longer be reached. Its failure is
// ignored so that the close happens in any case.
void UnblockAndClose(netconn::Listener& l) {
  if (auto c = UnblockingDial(l); c.ok()) (*c)->Close().IgnoreError();
  l.Close().IgnoreError();
}

}  // namespace norvak::socket
