#include "osmason/pkg/workguest/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "base/cmdline.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "osmason/pkg/workguest/vmmetrics.h"
#include "platform/filepath.h"

namespace norvak::osmason::workguest {

namespace {

logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("workguest");
  return l;
}

struct HTTPMessageBody {
  std::string Message;
};
BOOST_DESCRIBE_STRUCT(HTTPMessageBody, (), (Message))

base::Error internalError(ipc::HTTPContext& c, const base::Error& err) {
  log().Errorf("%v", err);
  auto body = base::json::Marshal(HTTPMessageBody{err.Message()});
  return c.JSON(500, body ? *body : R"({"Message":""})");
}

base::Error getMetrics(ipc::HTTPContext& c, const std::string& volumesRoot) {
  std::vector<worktable::devenvs::DevEnv> envs;
  if (base::Error err = base::json::Unmarshal(c.Body(), envs)) return internalError(c, err);
  auto body = base::json::Marshal(GetAllModifiedFiles(c.Context(), volumesRoot, envs));
  if (!body) return internalError(c, body.error());
  return c.JSON(200, *body);
}

// The path relative to the working folder, both with their links resolved.
base::Result<std::string> relative(const std::string& path) {
  std::error_code ec;
  auto dir = std::filesystem::canonical(platform::Dir(path), ec);
  if (ec) return base::PathErrno("realpath", platform::Dir(path), ec.value());
  auto cwd = std::filesystem::canonical(std::filesystem::current_path(ec), ec);
  if (ec) return base::PathErrno("getwd", ".", ec.value());
  return platform::Join(std::filesystem::path(dir).lexically_relative(cwd).string(), platform::Base(path));
}

}  // namespace

base::Result<std::string> ShortenUnixSocketPath(const std::string& path) {
  if (path.size() < kMaxUnixPath) return path;
  auto rel = relative(path);
  if (!rel) return rel.error();
  if (rel->size() < kMaxUnixPath) return *rel;
  return base::Error::New(
      base::Sprintf("absolute and relative socket path %s longer than %d characters", *rel, kMaxUnixPath - 1));
}

base::Result<std::unique_ptr<netconn::SocketListener>> ListenUnix(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathErrno("remove", path, errno);
  if (base::Error err = platform::MkdirAll(platform::Dir(path), 0755)) return err;
  auto shortened = ShortenUnixSocketPath(path);
  if (!shortened) return shortened.error();
  // Only the VM's root (its forwarder of the host's pipe) connects.
  return platform::ListenUnix(*shortened, 0600, nullptr);
}

base::Result<std::unique_ptr<netconn::SocketListener>> Listen(std::string_view network, std::string_view address) {
  if (network == "unix") return ListenUnix(std::string(address));
  if (network == "fd") {
    int fd = -1;
    auto [end, ec] = std::from_chars(address.data(), address.data() + address.size(), fd);
    if (ec != std::errc() || end != address.data() + address.size() || fd < 0) {
      return base::Error::New(base::Sprintf("invalid file descriptor %q", address));
    }
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) return base::Errno(errno);
    if (!listening) return base::Error::New(base::Sprintf("file descriptor %d is not a listening socket", fd));
    return std::make_unique<netconn::SocketListener>(fd, "fd:" + std::string(address), nullptr, "");
  }
  return platform::ListenTCP(address);
}

base::Result<std::unique_ptr<netconn::SocketListener>> ListenOn(std::string_view address) {
  size_t colon = address.find(':');
  if (colon == std::string_view::npos) return base::Error::New(base::Sprintf("invalid listener address: %v", address));
  return Listen(address.substr(0, colon), address.substr(colon + 1));
}

void Register(ipc::HTTPServer& server, std::string volumesRoot) {
  server.Add("POST", "/metrics",
             [volumesRoot = std::move(volumesRoot)](ipc::HTTPContext& c) { return getMetrics(c, volumesRoot); });
}

int Main(const std::vector<std::string>& args) {
  base::cmdline::FlagSet flags("workguest", base::cmdline::Style::Go);
  std::string socket;
  int64_t testPort = 0;
  std::string volumesRoot;
  flags.StringVar(&socket, "socket", "", "", "Unix domain socket to listen on");
  flags.IntVar(&testPort, "testPort", "", 0, "Test port to expose instead of socket");
  flags.StringVar(&volumesRoot, "volumesRoot", "", "/var/lib/norvak/volumes", "Root folder for volumes");
  if (base::Error err = flags.Parse(args)) {
    if (base::Is(err, base::cmdline::ErrHelp())) {
      std::fprintf(stderr, "Usage of workguest:\n%s", flags.GoDefaults().c_str());
      return 0;
    }
    std::fprintf(stderr, "%s\nUsage of workguest:\n%s", err.Message().c_str(), flags.GoDefaults().c_str());
    return 2;
  }
  log().Infof("Starting listening on %s\n", "unix:" + socket);
  auto listener = testPort != 0 ? platform::ListenTCP(base::Sprintf("127.0.0.1:%d", testPort)) : ListenOn("unix:" + socket);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Message().c_str());
    return 1;
  }
  ipc::HTTPServer server(base::Context::Background(), "workguest");
  Register(server, volumesRoot);
  base::Error served = server.Serve(**listener);
  std::fprintf(stderr, "%s\n", served ? served.Message().c_str() : "serving ended");
  return 1;
}

}  // namespace norvak::osmason::workguest
