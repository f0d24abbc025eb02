#include "osmason/pkg/socketforward/socketforward.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/format.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/socketforward/hostsockets.h"
#include "common/pkg/socketforward/session.h"
#include "common/pkg/telemetry/trace.h"
#include "osmason/pkg/common/socket/socket.h"
#include "osmason/pkg/common/vsock/vsock.h"
#include "platform/conn.h"

namespace norvak::osmason::socketforward {
namespace {

namespace libproxy = ::norvak::socketforward::libproxy;
namespace gsocket = common::socket;

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("socketforward");
  return l;
}

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("socketforward", {});
  return h;
}

// The vsock port of a "connect" URL: the part after the first slash of its path, or the
// whole path when it has none.
base::Result<uint32_t> vsockPort(const std::string& path) {
  std::string text = path;
  if (auto slash = text.find('/'); slash != std::string::npos) text = text.substr(slash + 1);
  uint32_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::Errorf("cannot parse %s as AF_VSOCK port", text);
  }
  return port;
}

}  // namespace

base::Result<std::shared_ptr<netconn::Conn>> connect(const base::Context& parent, const base::URL& u,
                                                     netconn::Listener* listener,
                                                     std::shared_ptr<netconn::Conn> rwc) {
  auto [ctx, span] = telemetry::NamedSpan(parent, "socketforward_connect");
  struct EndSpan {
    telemetry::Span& s;
    ~EndSpan() { s.End(); }
  } end_span{span};
  const std::string& scheme = u.Scheme;
  if (scheme == "rwc") {
    if (!rwc) return errs().New("rwc scheme without a stream");
    return rwc;
  }
  if (scheme == "connect") {
    log().Infof("connecting to AF_VSOCK %s", u.String());
    auto port = vsockPort(u.Path);
    if (!port.ok()) return port.error();
    auto c = common::vsock::Dial(common::vsock::CIDHost, *port);
    if (!c.ok()) return c.error();
    log().Infof("connected to %s", u.String());
    return std::shared_ptr<netconn::Conn>(std::move(*c));
  }
  if (scheme == "listener") {
    if (!listener) return errs().New("listener scheme without a listener");
    auto c = gsocket::AcceptWithContext(ctx, *listener);
    if (!c.ok()) return c.error();
    return std::shared_ptr<netconn::Conn>(std::move(*c));
  }
  if (scheme == "tcp+connect") {
    log().Infof("connecting to TCP %s", u.String());
    auto c = platform::DialTCP(ctx, u.Host);
    if (!c.ok()) return c.error();
    log().Infof("connected to TCP %s", u.String());
    return std::shared_ptr<netconn::Conn>(std::move(*c));
  }
  if (scheme == "unix+connect") {
    log().Infof("connecting to AF_UNIX %s", u.String());
    auto c = gsocket::DialUnix(u.Path);
    if (!c.ok()) return c.error();
    log().Infof("connected to AF_UNIX %s", u.String());
    return std::shared_ptr<netconn::Conn>(std::move(*c));
  }
  return errs().Errorf("unexpected scheme: %q", scheme);
}

base::Result<std::shared_ptr<netconn::Listener>> ListenProxy(libproxy::PeerType, const std::string& name,
                                                             const std::string& path) {
  log().Infof("%s: publishing on %s", name, path);
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Errorf("mkdir %s: %w", dir.string(), base::Errno(ec.value()));
  }
  auto ln = gsocket::listenAFUnix(path);
  if (!ln.ok()) return base::Errorf("listening on %s: %w", path, ln.error());
  std::shared_ptr<netconn::Listener> l = std::move(*ln);
  // Container processes run under the VM's users in the socket's group; nobody else may
  // reach the host's services through it.
  if (::chmod(path.c_str(), 0660) != 0) {
    auto err = base::Errno(errno);
    l->Close().IgnoreError();
    return base::Errorf("chmod %s: %w", path, err);
  }
  return l;
}

base::Error setupOneProxy(const base::Context& ctx, libproxy::PeerType peer,
                          const std::shared_ptr<libproxy::Multiplexer>& mux, const std::string& name,
                          const std::string& path) {
  auto l = ListenProxy(peer, name, path);
  if (!l.ok()) return l.error();
  return ::norvak::socketforward::ServeProxyListener(ctx, peer, mux, name, std::move(*l));
}

}  // namespace norvak::osmason::socketforward
