// For the lifecycle server's tests: scratch folders, a reader of a whole stream, and the
// server's fixture with its flag files, sockets and a daemon stand-in.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/process.h"
#include "base/task.h"
#include "osmason/pkg/init/pkg/lifecycle-server/server.h"
#include "platform/conn.h"

namespace norvak::osmason::init::lifecycle::testing {

namespace fs = std::filesystem;

inline fs::path TempDir(const std::string& tag) {
  auto d = fs::temp_directory_path() / ("lifecycle-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// TempDir for a test without a fixture: removed when the test ends, also when an assertion ends
// it early.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& tag) : path_(TempDir(tag)) {}
  ~ScopedTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Reads until the peer ends the stream; true when it did (rather than failing). A peer that
// closes before it has read what this end sent ends it with a reset, which the kernel reports
// in place of the end when the close comes first: both are the stream's end.
inline bool ReadsToEnd(netconn::FdConn& c) {
  char buf[64];
  while (true) {
    auto n = c.Read(buf, sizeof(buf));
    if (!n) return base::Is(n.error(), base::ErrEOF) || base::ErrnoOf(n.error()) == ECONNRESET;
  }
}

inline int ListeningSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) return -1;
  return fd;
}

inline bool Sh(const std::vector<std::string>& args) { return !base::Command(args[0], {args.begin() + 1, args.end()}).Run(); }

// A named network namespace made with the system's tools: a veth pair whose end v0 holds
// `cidr`, and further addresses on its loopback for peers that are not on v0's network.
class NetworkNamespace {
 public:
  NetworkNamespace(std::string name, const std::string& cidr, const std::vector<std::string>& loopback = {})
      : name_(std::move(name)) {
    if (!Sh({"ip", "netns", "add", name_})) return;
    made_ = true;
    std::vector<std::vector<std::string>> steps = {{"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
                                                   {"addr", "add", cidr, "dev", "v0"},
                                                   {"link", "set", "v1", "up"},
                                                   {"link", "set", "v0", "up"},
                                                   {"link", "set", "lo", "up"}};
    for (const auto& a : loopback) steps.push_back({"addr", "add", a + "/32", "dev", "lo"});
    for (auto step : steps) {
      step.insert(step.begin(), "ip");
      if (!Sh(Exec(step))) return;
    }
    ready_ = true;
  }
  ~NetworkNamespace() {
    if (made_) Sh({"ip", "netns", "del", name_});
  }
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;
  // Whether every step worked.
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }
  // The command as run inside the namespace.
  std::vector<std::string> Exec(std::vector<std::string> cmd) const {
    cmd.insert(cmd.begin(), {"ip", "netns", "exec", name_});
    return cmd;
  }

 private:
  std::string name_;
  bool made_ = false, ready_ = false;
};

// The daemon stand-in of these tests: a process that runs until SIGTERM, while the test
// itself answers on the daemon's raw socket.
inline constexpr const char* kDaemon = "#!/bin/sh\ntrap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    dir_ = TempDir("s" + std::to_string(++n));
    fs::create_directories(dir_ / "guest");
    fs::create_directories(dir_ / "host");
    std::ofstream(dir_ / "snap") << "false";
    std::ofstream(dir_ / "iso") << "false";
    std::ofstream(dir_ / "daemon") << kDaemon;
    fs::permissions(dir_ / "daemon", fs::perms::owner_all);
    opts_.wslMarker = (dir_ / "no-wsl").string();
    opts_.snapshotterFlag = (dir_ / "snap").string();
    opts_.isolationFlag = (dir_ / "iso").string();
    opts_.guestServices = (dir_ / "guest").string();
    opts_.hostServices = (dir_ / "host").string();
    opts_.rawSocket = (dir_ / "raw.sock").string();
    opts_.engineSocket = (dir_ / "engine.sock").string();
    opts_.proxyFd = ListeningSocket((dir_ / "guest/norvak.proxy.sock").string());
    opts_.engineFd = ListeningSocket(opts_.engineSocket);
    opts_.rawFd = ListeningSocket(opts_.rawSocket);
    opts_.servicesNamespace = "no-such-namespace-here";
    opts_.requireServicesNamespace = false;
    opts_.kubernetes.root = (dir_ / "root").string();
    opts_.containerd = "/bin/sleep";  // stands for the runtime: runs until stopped
    opts_.containerdArgs = {"infinity"};
    opts_.newLogger = [](const std::string&) -> base::Result<int> { return ::dup(2); };
    opts_.conduit.dataDirectory = (dir_ / "syncwright" / "data").string();
    opts_.conduit.storage = (dir_ / "syncwright" / "file-shares").string();
    opts_.conduit.markMount = (dir_ / "syncwright" / "mark").string();
    opts_.conduit.sharesMount = opts_.conduit.storage;
    opts_.conduit.mountProgram = "true";  // this machine has no share file system
    auto daemon = std::make_shared<norvakd::Config>();
    daemon->command = [this](const base::Context&)
        -> base::Result<std::pair<std::vector<std::string>, std::vector<std::string>>> {
      return std::make_pair(std::vector<std::string>{(dir_ / "daemon").string()}, std::vector<std::string>{});
    };
    daemon->post = [this](const std::string& s, const std::string&) { states_.Send(s).IgnoreError(); };
    opts_.daemon = daemon;
  }
  // The engine's raw socket: answers every request with a fixed reply.
  void ServeRaw() {
    raw_ = base::Task("raw engine", [this] {
      while (true) {
        sockaddr_un a{};
        socklen_t len = sizeof(a);
        int c = ::accept(opts_.rawFd, reinterpret_cast<sockaddr*>(&a), &len);
        if (c < 0) return;
        char buf[4096];
        if (::read(c, buf, sizeof(buf)) > 0) {
          std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
          (void)!::write(c, reply.data(), reply.size());
        }
        ::close(c);
      }
    });
  }
  void TearDown() override {
    if (serverTask_.Joinable()) StopServer();
    ::shutdown(opts_.rawFd, SHUT_RDWR);
    if (raw_.Joinable()) raw_.Join();
    ::close(opts_.rawFd);
    fs::remove_all(dir_);
  }
  // Starts the server with opts_ on a task of its own, until StopServer.
  void StartServer() {
    auto server = Server::New(opts_);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = std::move(*server);
    auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
    cancelServer_ = cancel;
    auto run = server_->Start(ctx, cancel);
    ASSERT_TRUE(run.ok()) << run.error().Message();
    serverTask_ = base::Task("server", [run = *run, ctx = ctx] { run(ctx).IgnoreError(); });
  }
  void StopServer() {
    if (!serverTask_.Joinable()) return;
    cancelServer_(base::ErrCanceled);
    serverTask_.Join();
    server_->StopVitals().IgnoreError();  // the vitals' end is not what these tests look at
  }
  std::string Curl(const std::string& sock, std::vector<std::string> args) {
    std::vector<std::string> all = {"-s", "--max-time", std::to_string(max_time_), "--unix-socket", sock, "-w", " %{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    base::Command c("curl", all);
    return c.Output().first;
  }
  std::string Lifecycle(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args = {"-X", method, "http://lifecycle" + path};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body});
    return Curl(opts_.guestServices + "/lifecycle-server.sock", args);
  }
  std::string NextState() {
    auto [c, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    base::ScopedCancel release(cancel);
    auto s = states_.Recv(c);
    return s ? *s : "<none>";
  }

  fs::path dir_;
  Options opts_;
  // Seconds a lifecycle call may take (a cluster start pulls, resets and waits for pods).
  int max_time_ = 60;
  base::Task raw_;
  base::Channel<std::string> states_{16};
  std::unique_ptr<Server> server_;
  base::CancelCauseFunc cancelServer_;
  base::Task serverTask_;
};

}  // namespace norvak::osmason::init::lifecycle::testing
