/*
 * Relays requests from one IPC socket to the service of the distribution each one names. A route
 * decodes its input, turns the name into a socket path, looks that path up and makes one client
 * call whose result becomes the answer. runCrossDistroServer holds all this back until the
 * published ports are restored and then serves until the server ends. The failure and warning
 * times that check keeps are what requests change, and mu_ guards them.
 */
#include "osmason/pkg/kindling/crossdistro.h"

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::kindling {
namespace {

namespace crossdistro = ::norvak::windows::crossdistro;

logger::ComponentLogger log() { return logger::ComponentLogger(logger::ProcessLogger()); }

// Between two warnings about one distribution without a service.
constexpr base::Duration kWarnEvery = std::chrono::seconds(10);

}  // namespace

// The result has no "/" or ".", so it cannot lead out of the services folder: "../X" becomes
// "---x". Different names can meet, as "a.b" and "a/b" both give "a-b".
std::string sanitize(std::string_view distro) {
  std::string out = base::ToLower(distro);
  for (char& c : out) {
    if (c == '/' || c == '.') c = '-';
  }
  return out;
}

CrossDistroRouter::CrossDistroRouter(Options options) : o_(std::move(options)) {
  if (!o_.NewClient) {
    o_.NewClient = [](const std::string& socket) { return crossdistro::NewClient("cross-distro-router", socket); };
  }
}

std::string CrossDistroRouter::ServiceSocket(std::string_view sanitised) const {
  return base::Sprintf("%s/%s.sock", o_.ServicesDir, sanitised);
}

base::Result<std::string> CrossDistroRouter::lookup(const std::string& sanitised) {
  const std::string path = ServiceSocket(sanitised);
  struct stat st;
  // Only the path's existence is tested; whether a service answers there shows in the client call.
  if (stat(path.c_str(), &st) != 0) {
    return base::Wrap(base::PathErrno("stat", path, errno), "can't access specified distro mount service");
  }
  return path;
}

base::Error CrossDistroRouter::addMount(ipc::Session& s) {
  crossdistro::AddMountRequest req;
  if (auto err = s.Bind(req)) return s.BadRequest(err);
  auto socket = lookup(sanitize(req.Distro));
  if (!socket.ok()) return s.BadRequest(socket.error());
  // The service knows its distribution by the name corehost gave.
  auto resp = o_.NewClient(*socket)->AddMount(s.RequestContext(), req);
  // A failed mount becomes an internal error, while check and write pass on the service's own
  // status.
  if (!resp.ok()) return s.InternalError(resp.error());
  return s.JsonResponse(*resp);
}

base::Error CrossDistroRouter::check(ipc::Session& s) {
  const std::string name = sanitize(s.QueryParam("distro"));
  auto socket = lookup(name);
  if (!socket.ok()) {
    // corehost checks often while a distribution starts: one warning every few seconds.
    std::lock_guard lock(mu_);
    const base::Time now = o_.Now();
    // try_emplace leaves an existing entry alone, so the time in the warning counts from the first
    // failure.
    auto first = firstFailure_.try_emplace(name, now).first->second;
    auto last = lastWarning_.find(name);
    // The gap must exceed ten seconds: with one check a second, a warning at 0 is followed by one
    // at 11.
    if (last == lastWarning_.end() || now - last->second > kWarnEvery) {
      log().Warnf("distro %s mount service not running after %s (no socket %s)", name, now - first,
                  ServiceSocket(name));
      lastWarning_[name] = now;
    }
    return s.BadRequest(socket.error());
  }
  // Runs without mu_, so a slow service does not hold up other checks.
  if (auto err = o_.NewClient(*socket)->CheckDistro(s.RequestContext(), name)) return s.Error(err);
  return s.OK();
}

base::Error CrossDistroRouter::write(ipc::Session& s) {
  crossdistro::WriteFileRequest req;
  if (auto err = s.Bind(req)) return s.BadRequest(err);
  auto socket = lookup(sanitize(req.Distro));
  if (!socket.ok()) return s.BadRequest(socket.error());
  // The service's own answer: a file it refuses to write stays a bad request.
  if (auto err = o_.NewClient(*socket)->WriteFile(s.RequestContext(), req)) return s.Error(err);
  return s.OK();
}

std::unique_ptr<ipc::Server> CrossDistroRouter::StartCrossDistroServer() {
  auto server = ipc::NewServer("router", "cross-distro");
  // The handlers capture this, so the router must outlive the server.
  server->POST("/add-mount", [this](ipc::Session& s) { return addMount(s); });
  server->GET("/check", [this](ipc::Session& s) { return check(s); });
  server->POST("/write", [this](ipc::Session& s) { return write(s); });
  return server;
}

base::Error runCrossDistroServer(const base::Context& ctx, netconn::SocketListener& listener,
                                 const base::Context& portsRestored, CrossDistroRouter& router) {
  // The router never serves before the host's published ports are exposed again.
  pollfd fds[2] = {{portsRestored.DoneFd(), POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
  while (!portsRestored.IsDone() && !ctx.IsDone()) poll(fds, 2, -1);
  // Restored ports win when both contexts are done.
  if (!portsRestored.IsDone()) {
    log().Errorf("running cross distro server: %v", ctx.Err());
    return {};
  }
  auto server = router.StartCrossDistroServer();
  log().Info("kindling: starting cross-distro routing service");
  // From here on the end of ctx no longer stops the server. Its return counts as a failure even
  // without an error of its own.
  auto err = server->Run(base::Context::Background(), listener);
  return err ? err : base::Error::New("cross distro server stopped");
}

}  // namespace norvak::osmason::kindling
