// The product as a user runs it (`make run`): corehost in monitor mode starts the system's WSL
// distribution on the local VM and the engine service inside it, then serves the engine pipe
// from it. Real curl, our engine client (run, logs, attach, exec) and the engine's own remote
// client reach it there; a container's published port answers curl on the host, serving a host
// folder bound into it (changes seen both ways, also for folders made after the start); a
// SIGTERM stops the containers, the engine and the VM and leaves nothing behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/grpcfuse/pb/pathfs.grpc.pb.h"
#include "common/pkg/hvsock/hvsock.h"
#include "engineclient/client/client.h"
#include "engineclient/client/hijack.h"
#include "engineclient/stdcopy/stdcopy.h"
#include "platform/env_testing.h"
#include "tests/container_run.h"
#include "tests/free_port.h"
#include "tests/process_scan.h"
#include "tests/wsl_machine.h"

namespace norvak {
namespace {

namespace fs = std::filesystem;
namespace container = engineclient::api::types::container;
using e2e::await;
using e2e::bindAnyPort;
using e2e::freePort;
using e2e::readFile;

const base::Context kBg = base::Context::Background();
const std::string kPrefix = "/var/tmp/norvak-product-e2e-";
const std::string kImage = "localhost/busybox:latest";
constexpr const char* kRunningLine = "engine running: ";
constexpr const char* kSocketIs = " is the Unix socket ";
constexpr const char* kPage = "served from the container\n";

// What a run may leave on the machine.
struct Traces {
  std::vector<std::string> processes, mounts, sockets, cgroups;
  bool empty() const { return processes.empty() && mounts.empty() && sockets.empty() && cgroups.empty(); }
  std::string String() const {
    return "processes: " + base::Join(processes, " ") + "\nmounts: " + base::Join(mounts, "\n") +
           "\nsockets: " + base::Join(sockets, " ") + "\ncgroups: " + base::Join(cgroups, " ");
  }
};

// The two streams of a hijacked engine stream as our engine client demultiplexes them.
std::pair<std::string, std::string> demux(engineclient::client::HijackedResponse& stream) {
  std::string out, err;
  auto sink = [](std::string& s) {
    return [&s](std::string_view d) -> base::Result<size_t> {
      s.append(d);
      return d.size();
    };
  };
  (void)engineclient::stdcopy::StdCopy(sink(out), sink(err),
                                       [&](char* buf, size_t n) { return stream.Reader.Read(buf, n); });
  stream.Close();
  return {out, err};
}

// Whether the process has ended (a zombie counts: its parent has not reaped it yet).
bool gone(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

class ProductE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the local VM needs root";
    for (const char* tool : {"podman", "busybox", "curl"}) {
      if (!base::LookPath(tool).ok()) GTEST_SKIP() << "no " << tool;
    }
    distro_ = std::make_unique<corehost::engines::testing::HostRootDistro>(kPrefix);
    ASSERT_FALSE(distro_->Register());
    dir_ = distro_->Dir();
    root_ = dir_ + "/root";
    // As make run lays it out: the installed application and the host's WSL command.
    fs::create_directories(dir_ + "/app/frontend");
    // A UI program of this installation's own: closing the UI closes every process of it.
    e2e::installProgram(NORVAK_DESKTOPUI_PATH, dir_ + "/app/frontend/Norvak Desktop.exe");
    fs::create_directories(dir_ + "/app/resources");
    fs::create_symlink(NORVAK_WORKTABLE_PATH, dir_ + "/app/resources/worktable.exe");
    fs::create_symlink(NORVAK_FORGEWATCH_PATH, dir_ + "/app/resources/forgewatch.exe");
    // The images the installation ships, as links to the build's (copies across file systems).
    fs::create_directories(dir_ + "/app/resources/wsl");
    for (std::string f : {"wsl/kindling.tar", "wsl/storewell.tar", "norvak-desktop.iso", "norvak-desktop.iso.sha256",
                          "wsl/norvak-wsl-cli.iso", "wsl/norvak-wsl-cli.iso.sha256"}) {
      std::string from = std::string(NORVAK_VM_IMAGES_DIR) + "/" + fs::path(f).filename().string();
      std::error_code ec;
      fs::create_hard_link(from, dir_ + "/app/resources/" + f, ec);
      if (ec) fs::copy_file(from, dir_ + "/app/resources/" + f);
    }
    fs::create_directories(root_ + "/.local/windows/System32");
    fs::create_symlink(NORVAK_WSL_PATH, root_ + "/.local/windows/System32/wsl.exe");
    env_.Set("NORVAK_FOLDERS_ROOT", root_);
    env_.Unset("NORVAK_REGISTRY_DIR");
    base::Command winhost(NORVAK_WINHOST_PATH, {dir_ + "/app"});
    ASSERT_FALSE(winhost.Run());
  }

  void TearDown() override {
    for (pid_t p : e2e::processesOf(dir_ + "/app/frontend/Norvak Desktop.exe", dir_)) ::kill(p, SIGKILL);
    if (corehost_ && corehost_->ExitCode() < 0 && corehost_->TermSignal() == 0) {
      ::kill(corehost_->Pid(), SIGKILL);
      (void)corehost_->Wait();
    }
    for (pid_t p : e2e::processesOf(NORVAK_COREHOST_PATH, dir_)) ::kill(p, SIGKILL);
    distro_.reset();  // stops the distribution's VM if it still runs
  }

  std::string output() { return readFile(dir_ + "/corehost.out"); }
  // The host's drives: "c" is drive C:.
  std::string drives() const { return dir_ + "/drives"; }

  // Starts corehost as make run does and waits for the line that names the engine pipe.
  // extraEnv: more of corehost's environment (its children, the UI among them, inherit it).
  void startProduct(const std::vector<std::string>& extraEnv = {}) {
    int out = ::open((dir_ + "/corehost.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    corehost_ = std::make_unique<base::Command>(NORVAK_COREHOST_PATH, std::vector<std::string>{});
    corehost_->Env = std::vector<std::string>{
        "NORVAK_FOLDERS_ROOT=" + root_,       "NORVAK_PIPE_DIR=" + dir_ + "/pipes",
        "NORVAK_WSL_DIR=" + dir_ + "/wsl",    "NORVAK_STANDIN_RECORDS=" + dir_ + "/records",
        "NORVAK_DRIVES_DIR=" + drives(),
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
    };
    corehost_->Env->insert(corehost_->Env->end(), extraEnv.begin(), extraEnv.end());
    corehost_->Stdout = base::Stdio::Fd(out);
    corehost_->Stderr = base::Stdio::Fd(out);
    base::Error started = corehost_->Start();
    ::close(out);
    ASSERT_FALSE(started);
    // The whole line: log lines about the engine's state may hold the same words.
    auto socketLine = [&]() -> std::string {
      std::vector<std::string> lines = base::Split(output(), "\n");
      if (!lines.empty()) lines.pop_back();  // not ended yet
      for (const std::string& line : lines) {
        size_t at = line.find(kSocketIs);
        if (base::HasPrefix(line, kRunningLine) && at != std::string::npos) {
          return line.substr(at + std::string_view(kSocketIs).size());
        }
      }
      return "";
    };
    ASSERT_TRUE(await([&] { return !(socket_ = socketLine()).empty(); }, std::chrono::minutes(3))) << output();
    host_ = "unix://" + socket_;
    readVM();
  }

  // The distribution's VM as it runs now: its process and cgroups, which must be gone at the end.
  void readVM() {
    vm_ = atoi(readFile(distro_->RunDir() + "/vm").c_str());
    ASSERT_GT(vm_, 0);
    for (const std::string& d : base::Split(readFile(distro_->RunDir() + "/cgroups"), "\n")) {
      if (!d.empty()) cgroups_.push_back(d);
    }
    ASSERT_FALSE(cgroups_.empty());
  }

  // A POST of the backend API, as the UI sends it: the answer's body and status.
  std::pair<std::string, base::Error> postBackend(const std::string& path) {
    base::Command c("curl", {"-sS", "-X", "POST", "-w", "\n%{http_code}", "--unix-socket",
                             dir_ + "/pipes/norvakBackendApiServer", "http://ipc" + path});
    return c.Output();
  }

  // SIGTERM as a user's Ctrl-C would send; then nothing may be left.
  void stopProduct() {
    ASSERT_EQ(::kill(corehost_->Pid(), SIGTERM), 0);
    (void)corehost_->Wait();
    EXPECT_EQ(corehost_->ExitCode(), 0) << output();
    EXPECT_TRUE(await([&] { return gone(vm_); }));
    Traces left = traces();
    EXPECT_TRUE(left.empty()) << left.String();
  }

  Traces traces() {
    Traces t;
    for (pid_t p : e2e::processesOf(NORVAK_COREHOST_PATH, dir_)) t.processes.push_back(std::to_string(p));
    if (!gone(vm_)) t.processes.push_back("VM " + std::to_string(vm_));
    if (fs::exists(distro_->RunDir() + "/keeper")) t.processes.push_back("the distribution's keeper");
    for (const std::string& line : base::Split(readFile("/proc/self/mountinfo"), "\n")) {
      if (base::Contains(line, dir_)) t.mounts.push_back(line);
    }
    std::error_code ec;
    for (const std::string& folder : {dir_ + "/pipes", dir_ + "/pipes/hvsock", distro_->Options().SocketDir}) {
      for (auto& e : fs::directory_iterator(folder, ec)) {
        if (e.is_socket(ec)) t.sockets.push_back(e.path());
      }
    }
    for (const std::string& d : cgroups_) {
      if (fs::exists(d, ec)) t.cgroups.push_back(d);
    }
    return t;
  }

  // The engine's own remote client on the engine pipe; its standard output, failing the test
  // on an error.
  std::string podman(std::vector<std::string> args) {
    args.insert(args.begin(), {"--url", host_});
    base::Command cmd("podman", args);
    std::string out, err;
    cmd.Stdout = base::Stdio::Capture(&out);
    cmd.Stderr = base::Stdio::Capture(&err);
    base::Error failed = cmd.Run();
    EXPECT_FALSE(failed) << "podman " << base::Join(args, " ") << ": " << err;
    return out;
  }

  // A busybox root as an image, brought in through the engine pipe.
  void importBusybox() {
    std::string root = dir_ + "/busybox-root";
    fs::create_directories(root + "/bin");
    fs::copy_file(*base::LookPath("busybox"), root + "/bin/busybox");
    for (const char* tool : {"sh", "echo", "sleep", "httpd", "cat"}) fs::create_symlink("busybox", root + "/bin/" + tool);
    fs::create_directories(root + "/www");
    std::ofstream(root + "/www/index.html") << kPage;
    base::Command tar("tar", {"-C", root, "-cf", dir_ + "/busybox.tar", "."});
    ASSERT_FALSE(tar.Run());
    podman({"import", "--change", "CMD [\"/bin/sh\"]", dir_ + "/busybox.tar", kImage});
  }

  // A GET of the URL with curl as a user would type it, on the host.
  static std::pair<std::string, base::Error> curlURL(const std::string& url) {
    base::Command c("curl", {"-sS", "--max-time", "10", url});
    return c.Output();
  }

  // A POST of a JSON body on the engine pipe: the answer's body, a line break and its status.
  std::string postEngine(const std::string& path, const std::string& body) {
    base::Command c("curl", {"-sS", "--max-time", "120", "-X", "POST", "-H", "Content-Type: application/json",
                             "--data-binary", body, "-w", "\n%{http_code}", "--unix-socket", socket_,
                             "http://localhost" + path});
    return c.Output().first;
  }

  std::pair<std::string, base::Error> curl(const std::string& path) {
    base::Command c("curl", {"-sS", "--unix-socket", socket_, "http://localhost" + path});
    return c.Output();
  }

  // A host file as the VM's file-sharing mount reads it: through the host file server on its
  // Hyper-V socket (a Unix socket beside corehost's pipes here), as the VM's init dials it. The
  // file's bytes, or the error number the server answered.
  std::pair<std::string, int> readThroughFileServer(const std::string& name) {
    const std::string socket = dir_ + "/pipes/hvsock/" + hvsock::PortGUID(4099).String();
    auto files = ::pb::PathFS::NewStub(grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials()));
    auto call = [](auto method, const auto& req, auto* resp) {
      grpc::ClientContext c;
      c.set_wait_for_ready(true);
      c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      grpc::Status st = method(&c, req, resp);
      EXPECT_TRUE(st.ok()) << st.error_message();
      return resp->status().code();
    };
    ::pb::OpenRequest open;
    open.set_name(name);
    ::pb::OpenResponse opened;
    if (int e = call([&](auto* c, auto& r, auto* o) { return files->Open(c, r, o); }, open, &opened)) return {"", e};
    ::pb::ReadRequest read;
    read.set_filedescriptor(opened.filedescriptor());
    read.set_len(4096);
    ::pb::ReadResponse data;
    int e = call([&](auto* c, auto& r, auto* o) { return files->Read(c, r, o); }, read, &data);
    ::pb::ReleaseRequest release;
    release.set_filedescriptor(opened.filedescriptor());
    ::pb::ReleaseResponse released;
    EXPECT_EQ(call([&](auto* c, auto& r, auto* o) { return files->Release(c, r, o); }, release, &released), 0);
    return {data.data(), e};
  }

  // A web server of /www created as `-p PORT:80` (and the binds) through the engine API.
  std::string createWebServer(engineclient::client::Client& client, const std::string& name, int port,
                              std::vector<std::string> binds = {}) {
    container::Config config;
    config.Image = kImage;
    std::vector<std::string> cmd = {"httpd", "-f", "-p", "80", "-h", "/www"};
    config.Cmd = engineclient::api::types::strslice::StrSlice(cmd.begin(), cmd.end());
    config.ExposedPorts = {engineclient::nat::Port("80/tcp")};
    container::HostConfig hostConfig;
    hostConfig.PortBindings =
        engineclient::nat::PortMap{{engineclient::nat::Port("80/tcp"), {{"", std::to_string(port)}}}};
    hostConfig.Binds = std::move(binds);
    auto [created, err] = client.ContainerCreate(kBg, &config, &hostConfig, nullptr, nullptr, name);
    EXPECT_FALSE(err) << err.Message();
    return created.ID;
  }

  // A shell script run in the container through the engine API; its standard output.
  std::string execIn(engineclient::client::Client& client, const std::string& id, const std::string& script) {
    container::ExecOptions exec;
    exec.AttachStdout = exec.AttachStderr = true;
    exec.Cmd = std::vector<std::string>{"sh", "-c", script};
    auto [execID, execErr] = client.ContainerExecCreate(kBg, id, exec);
    EXPECT_FALSE(execErr) << execErr.Message();
    if (execErr) return "";
    auto attached = client.ContainerExecAttach(kBg, execID.ID, {});
    EXPECT_TRUE(attached.ok()) << attached.error().Message();
    return attached.ok() ? demux(*attached).first : "";
  }

  std::unique_ptr<corehost::engines::testing::HostRootDistro> distro_;
  platform::testing::ScopedEnv env_;
  std::string dir_, root_, socket_, host_;
  std::unique_ptr<base::Command> corehost_;
  pid_t vm_ = -1;
  std::vector<std::string> cgroups_;
};

TEST_F(ProductE2ETest, CurlAndOurEngineClientThroughTheEnginePipe) {
  startProduct();
  if (HasFatalFailure()) return;

  auto [ping, pingErr] = curl("/_ping");
  ASSERT_FALSE(pingErr) << pingErr.Message();
  EXPECT_EQ(ping, "OK");
  auto [version, versionErr] = curl("/version");
  ASSERT_FALSE(versionErr) << versionErr.Message();
  EXPECT_TRUE(base::Contains(version, "\"ApiVersion\":")) << version;

  importBusybox();
  if (HasFatalFailure()) return;
  e2e::ContainerRun run;
  e2e::RunContainer(host_, kImage, "hello", "echo hello from the engine; exit 7", &run);
  EXPECT_EQ(run.status, 7) << run.err;
  EXPECT_EQ(run.out, "hello from the engine\n");

  auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host_)});
  ASSERT_TRUE(client.ok());
  auto create = [&](const std::string& name, std::vector<std::string> cmd, bool stdin) {
    container::Config config;
    config.Image = kImage;
    config.Cmd = engineclient::api::types::strslice::StrSlice(cmd.begin(), cmd.end());
    config.OpenStdin = config.StdinOnce = config.AttachStdin = stdin;
    container::HostConfig hostConfig;
    hostConfig.NetworkMode = container::NetworkMode{"none"};
    auto [created, err] = (*client)->ContainerCreate(kBg, &config, &hostConfig, nullptr, nullptr, name);
    EXPECT_FALSE(err) << err.Message();
    return created.ID;
  };

  // Attach: a line in on standard input comes back out.
  std::string echo = create("echo", {"sh", "-c", "read x; echo got $x"}, true);
  ASSERT_FALSE(echo.empty());
  container::AttachOptions attach;
  attach.Stream = attach.Stdin = attach.Stdout = attach.Stderr = true;
  auto attached = (*client)->ContainerAttach(kBg, echo, attach);
  ASSERT_TRUE(attached.ok()) << attached.error().Message();
  ASSERT_FALSE((*client)->ContainerStart(kBg, echo, {}));
  const std::string line = "through the pipe\n";
  ASSERT_FALSE(attached->Conn->Write(line.data(), line.size()));
  EXPECT_EQ(demux(*attached).first, "got through the pipe\n");

  // Exec in a container that is still running when corehost stops.
  std::string sleeper = create("sleeper", {"sleep", "300"}, false);
  ASSERT_FALSE(sleeper.empty());
  ASSERT_FALSE((*client)->ContainerStart(kBg, sleeper, {}));
  container::ExecOptions exec;
  exec.AttachStdout = exec.AttachStderr = true;
  exec.Cmd = std::vector<std::string>{"sh", "-c", "echo from exec; echo to stderr 1>&2"};
  auto [execID, execErr] = (*client)->ContainerExecCreate(kBg, sleeper, exec);
  ASSERT_FALSE(execErr) << execErr.Message();
  auto execAttached = (*client)->ContainerExecAttach(kBg, execID.ID, {});
  ASSERT_TRUE(execAttached.ok()) << execAttached.error().Message();
  EXPECT_EQ(demux(*execAttached), std::make_pair(std::string("from exec\n"), std::string("to stderr\n")));

  stopProduct();
}

// A connection to a Unix socket as a hostile local client holds it: the bytes it sends, and
// whether it ends its sending side then. Returns what it read until the server closed, or
// "no close" when the server kept the connection past `wait`.
std::string rawExchange(const std::string& socket, const std::string& bytes, bool half_close,
                        std::chrono::seconds wait = std::chrono::seconds(30)) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return "no connection";
  }
  timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  for (std::string_view left = bytes; !left.empty();) {
    ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before taking it all
    left.remove_prefix(static_cast<size_t>(n));
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) got = "no close";
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

size_t entries(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// Thousands of malformed requests on the engine pipe, as a hostile local client sends them:
// each is answered at once, and the backend is left with the threads and descriptors it idled
// with; a connection that never sends a whole head is closed, on the engine pipe and on the
// backend's own.
TEST_F(ProductE2ETest, MalformedRequestsOnTheEnginePipeLeaveNothingBehind) {
  startProduct();
  if (HasFatalFailure()) return;
  ASSERT_EQ(curl("/_ping").first, "OK");
  // The backend is the monitor's child that serves the pipes.
  pid_t backend = -1;
  for (pid_t p : e2e::processesOf(NORVAK_COREHOST_PATH, dir_)) {
    if (p != corehost_->Pid()) backend = p;
  }
  ASSERT_GT(backend, 0);
  const std::string proc = "/proc/" + std::to_string(backend);
  auto threads = [&] { return entries(proc + "/task"); };
  auto descriptors = [&] { return entries(proc + "/fd"); };
  for (int i = 0; i < 20; ++i) ASSERT_EQ(curl("/_ping").first, "OK");
  const size_t idle_threads = threads(), idle_fds = descriptors();

  auto post = [](const std::string& framing, const std::string& body) {
    return "POST /_ping HTTP/1.1\r\nHost: api\r\n" + framing + "\r\n" + body;
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::vector<std::string> forms = {
      post(chunked, "ZZZ\r\n"),
      post(chunked, "1FFFFFFFFFFFFFFFF\r\nabc"),
      post(chunked, "FFFFFFFFFFFFFFFF\r\nabc"),
      post(chunked, "10\r\nabc"),
      post(chunked, "3\r\nabcXY"),
      post(chunked, "3;\"\r\nabc\r\n0\r\n\r\n"),
      post(chunked, "3\nabc\n0\n\n"),
      post("Content-Length: 100\r\n", "abc"),
      post("Content-Length: 9223372036854775808\r\n", ""),
      post("Content-Length: 18446744073709551615\r\n", ""),
      "GET /_ping HTTP/1.1\r\nHost: api\r\nX-A: " + std::string(1 << 20, 'a') + "\r\n\r\n",
  };
  constexpr int kRequests = 3600;
  constexpr int kClients = 8;
  std::atomic<int> next{0}, refused{0};
  std::mutex m;
  std::vector<std::string> unanswered;
  {
    std::vector<base::Task> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back("hostile-client", [&] {
        for (int i; (i = next++) < kRequests;) {
          std::string got = rawExchange(socket_, forms[i % forms.size()], /*half_close=*/true);
          if (got.starts_with("HTTP/1.1 400 ") || got.starts_with("HTTP/1.1 431 ")) {
            ++refused;
          } else {
            std::lock_guard l(m);
            unanswered.push_back(std::to_string(i % forms.size()) + ": " + got.substr(0, 80));
            // A pipe that stops answering fails the test now rather than after every request.
            if (unanswered.size() >= 5) next = kRequests;
          }
        }
      });
    }
  }
  EXPECT_EQ(refused, kRequests) << base::Join(unanswered, "\n");
  EXPECT_TRUE(await([&] { return threads() <= idle_threads + 10 && descriptors() <= idle_fds + 50; }))
      << "threads " << threads() << " (idle " << idle_threads << "), descriptors " << descriptors() << " (idle "
      << idle_fds << ")";
  RecordProperty("idle threads", std::to_string(idle_threads));
  RecordProperty("threads after", std::to_string(threads()));
  RecordProperty("idle descriptors", std::to_string(idle_fds));
  RecordProperty("descriptors after", std::to_string(descriptors()));
  EXPECT_EQ(curl("/_ping").first, "OK");

  // A head that never ends, and a connection that never speaks.
  EXPECT_EQ(rawExchange(socket_, "GET /_ping HTTP/1.1\r\nHost: api\r\n", false), "");
  EXPECT_EQ(rawExchange(dir_ + "/pipes/norvakBackendApiServer", "", false), "");
  stopProduct();
}

TEST_F(ProductE2ETest, TheEnginesOwnRemoteClientThroughTheEnginePipe) {
  startProduct();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  EXPECT_EQ(podman({"run", "--rm", "--network", "none", kImage, "echo", "hello"}), "hello\n");
  podman({"run", "-d", "--name", "talker", "--network", "none", kImage, "sh", "-c", "echo started; sleep 300"});
  EXPECT_TRUE(await([&] { return podman({"logs", "talker"}) == "started\n"; }));
  // Its exec start answers 200 and takes the connection over; the client reads it raw.
  EXPECT_EQ(podman({"exec", "talker", "sh", "-c", "echo from exec"}), "from exec\n");

  // The user stops the engine and starts it again through the backend API.
  auto [stopped, stopErr] = postBackend("/engine/stop");
  ASSERT_FALSE(stopErr) << stopErr.Message();
  EXPECT_TRUE(base::HasSuffix(stopped, "\n200")) << stopped;
  EXPECT_TRUE(await([&] { return curl("/_ping").first != "OK"; }));
  EXPECT_TRUE(await([&] { return gone(vm_); }));
  auto [started, startErr] = postBackend("/engine/start");
  ASSERT_FALSE(startErr) << startErr.Message();
  EXPECT_TRUE(base::HasSuffix(started, "\n200")) << started;
  ASSERT_TRUE(await([&] { return curl("/_ping").first == "OK"; }, std::chrono::minutes(2)));
  readVM();
  EXPECT_EQ(podman({"run", "--rm", "--network", "none", kImage, "echo", "again"}), "again\n");
  stopProduct();
}

TEST_F(ProductE2ETest, APublishedPortAnswersOnTheHost) {
  startProduct();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host_)});
  ASSERT_TRUE(client.ok());
  auto createWeb = [&](const std::string& name, int port) { return createWebServer(**client, name, port); };

  // A host port taken on the host refuses the start, before the engine starts anything.
  {
    auto [taken, takenPort] = bindAnyPort();
    ASSERT_GT(takenPort, 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    std::string busy = createWeb("busy", takenPort);
    base::Error refused = (*client)->ContainerStart(kBg, busy, {});
    ::close(taken);
    EXPECT_TRUE(base::Contains(refused.Message(), "Ports are not available")) << refused.Message();
    auto [inspected, inspectErr] = (*client)->ContainerInspect(kBg, busy);
    ASSERT_FALSE(inspectErr) << inspectErr.Message();
    EXPECT_FALSE(inspected.ContainerJSONBase->State->Running);
  }

  const int port = freePort();
  ASSERT_GT(port, 0);
  std::string web = createWeb("web", port);
  ASSERT_FALSE(web.empty());
  ASSERT_FALSE((*client)->ContainerStart(kBg, web, {}));

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string got;
  EXPECT_TRUE(await([&] {
    got = curlURL(url).first;
    return got == kPage;
  })) << got << "\n" << output();
  // The backend's port routes list what the product published.
  {
    base::Command list("curl", {"-sS", "--unix-socket", dir_ + "/pipes/norvakBackendApiServer",
                                "http://ipc/forwards/list"});
    auto [listed, listErr] = list.Output();
    ASSERT_FALSE(listErr) << listErr.Message();
    EXPECT_TRUE(base::Contains(listed, "\"out_port\":" + std::to_string(port))) << listed;
  }

  // A stopped container's port is closed on the host.
  ASSERT_FALSE((*client)->ContainerStop(kBg, web, {}));
  EXPECT_TRUE(await([&] { return curlURL(url).second; })) << "still answering on " << url;

  // Started again, it answers again; the product's stop then takes the port down with it.
  ASSERT_FALSE((*client)->ContainerStart(kBg, web, {}));
  EXPECT_TRUE(await([&] { return curlURL(url).first == kPage; })) << output();
  stopProduct();
  EXPECT_TRUE(curlURL(url).second) << "still answering on " << url;
}

TEST_F(ProductE2ETest, AHostFolderBoundIntoAContainerIsSharedBothWays) {
  // The user's folder on drive C, named the way a Windows client names it.
  const std::string site = drives() + "/c/Users/me/site";
  fs::create_directories(site);
  std::ofstream(site + "/index.html") << "from the host folder\n";
  std::ofstream(drives() + "/c/Users/me/private.txt") << "not shared\n";
  fs::create_directories(root_ + "/.config/Norvak");
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "filesharingDirectories": ["C:\\Users\\me\\site"]})";
  startProduct();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host_)});
  ASSERT_TRUE(client.ok());

  const int port = freePort();
  ASSERT_GT(port, 0);
  std::string web = createWebServer(**client, "site", port, {"C:\\Users\\me\\site:/www", "C:\\Users\\me\\site:/ro:ro"});
  ASSERT_FALSE(web.empty());
  ASSERT_FALSE((*client)->ContainerStart(kBg, web, {}));
  // The engine was given the folder's path in the VM; the client is shown its own.
  auto [inspected, inspectErr] = (*client)->ContainerInspect(kBg, web);
  ASSERT_FALSE(inspectErr) << inspectErr.Message();
  ASSERT_TRUE(inspected.Mounts.has_value());
  ASSERT_EQ(inspected.Mounts->size(), 2u);
  for (const auto& m : *inspected.Mounts) EXPECT_EQ(m.Source, "C:\\Users\\me\\site") << m.Destination;

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string got;
  EXPECT_TRUE(await([&] {
    got = curlURL(url).first;
    return got == "from the host folder\n";
  })) << got << "\n" << output();

  // A change made on the host is what the container serves next.
  std::ofstream(site + "/index.html", std::ios::trunc) << "changed on the host\n";
  EXPECT_TRUE(await([&] {
    got = curlURL(url).first;
    return got == "changed on the host\n";
  })) << got;

  // The engine's start has brought the bind-mount file server up: it serves the folders the
  // user shares to the VM's file-sharing mounts, and nothing else.
  EXPECT_EQ(readThroughFileServer("c/Users/me/site/index.html"), std::make_pair(std::string("changed on the host\n"), 0));
  EXPECT_EQ(readThroughFileServer("c/Users/me/private.txt"), std::make_pair(std::string(), EPERM));

  // A file written inside lands in the host folder; the read-only bind of the same folder
  // refuses writes.
  EXPECT_EQ(execIn(**client, web, "echo written inside > /www/inside.txt; echo no > /ro/refused.txt 2>/dev/null || echo refused"),
            "refused\n");
  EXPECT_EQ(readFile(site + "/inside.txt"), "written inside\n");
  EXPECT_FALSE(fs::exists(site + "/refused.txt"));
  EXPECT_EQ(curlURL(url + "inside.txt").first, "written inside\n");

  stopProduct();
  // The product's stop takes the container down, never the user's files.
  EXPECT_EQ(readFile(site + "/index.html"), "changed on the host\n");
  EXPECT_EQ(readFile(site + "/inside.txt"), "written inside\n");
}

TEST_F(ProductE2ETest, FoldersMadeAfterTheStartAreSharedBothWays) {
  // A fresh machine: no drives folder and no settings; the start makes drive C:.
  startProduct();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(fs::is_directory(drives() + "/c"));
  importBusybox();
  if (HasFatalFailure()) return;
  auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host_)});
  ASSERT_TRUE(client.ok());

  // The user makes the site's folder while the product runs; the second bind names a folder
  // that does not exist at all, which is made on the host.
  const std::string site = drives() + "/c/Users/me/site", fresh = drives() + "/c/Users/me/fresh";
  fs::create_directories(site);
  std::ofstream(site + "/index.html") << "made after the start\n";
  const int port = freePort();
  ASSERT_GT(port, 0);
  std::string web = createWebServer(**client, "later", port, {"C:\\Users\\me\\site:/www", "C:\\Users\\me\\fresh:/fresh"});
  ASSERT_FALSE(web.empty());
  ASSERT_FALSE((*client)->ContainerStart(kBg, web, {}));
  EXPECT_TRUE(fs::is_directory(fresh));

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string got;
  EXPECT_TRUE(await([&] {
    got = curlURL(url).first;
    return got == "made after the start\n";
  })) << got << "\n" << output();
  EXPECT_EQ(execIn(**client, web, "echo from the container > /www/inside.txt; echo into the fresh folder > /fresh/file; echo done"),
            "done\n");
  EXPECT_EQ(readFile(site + "/inside.txt"), "from the container\n");
  EXPECT_EQ(readFile(fresh + "/file"), "into the fresh folder\n");
  EXPECT_EQ(curlURL(url + "inside.txt").first, "from the container\n");

  stopProduct();
  EXPECT_EQ(readFile(site + "/inside.txt"), "from the container\n");
  EXPECT_EQ(readFile(fresh + "/file"), "into the fresh folder\n");
}

// In the gRPC FUSE mode a drive folder reaches the engine only once it is shared, whichever
// form and route names it; the user (here: declining every question) is asked about the folder
// the path reaches, and nothing is made on the host before the answer.
TEST_F(ProductE2ETest, InTheGrpcfuseModeEveryBindOfADriveFolderIsApproved) {
  fs::create_directories(drives() + "/c/Users/me/site");
  fs::create_directories(drives() + "/c/Users/me/private");
  std::ofstream(drives() + "/c/Users/me/private/secret.txt") << "not shared\n";
  fs::create_directories(root_ + "/.config/Norvak");
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "wslEnableGrpcfuse": true, "filesharingDirectories": ["C:\\Users\\me\\site"]})";
  startProduct({"NORVAK_STANDIN_MESSAGEBOX_ANSWER=No"});
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;

  const std::string image = "\"" + kImage + "\"";
  const std::string privateDir = R"(C:\Users\me\private)";
  struct Case {
    std::string path, body, refusal;
  };
  const Case cases[] = {
      {"/v1.41/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Binds":["/run/desktop/mnt/host/c/Users/me/private:/x"]}})", privateDir},
      {"/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Binds":["/mnt/host/c/Users/me/private/:/x:ro"]}})", privateDir},
      {"/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Mounts":[{"Type":"bind","Source":"/mnt/host/c/Users/me/site/../private","Target":"/x"}]}})", privateDir},
      {"/v4.0.0/libpod/containers/create", R"({"image":)" + image + R"(,"mounts":[{"destination":"/x","type":"bind","source":"/mnt/host/c/Users/me/private"}]})", privateDir},
      {"/volumes/create", R"({"Name":"v1","DriverOpts":{"type":"none","o":"bind","device":"/mnt/host/c/Users/me/private"}})", privateDir},
      {"/v4.0.0/libpod/volumes/create", R"({"Name":"v2","Options":{"o":"bind","device":"/run/desktop/mnt/host/c/Users/me/private"}})", privateDir},
      // Names as Windows reads them, and no folder made while the question is open.
      {"/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Binds":["C:\\Users\\me.\\new:/x"]}})", R"(C:\Users\me\new)"},
      {"/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Binds":["C:\\Users\\me \\new:/x"]}})", R"(C:\Users\me\new)"},
  };
  for (const auto& c : cases) {
    std::string got = postEngine(c.path, c.body);
    EXPECT_TRUE(base::HasSuffix(got, "user declined directory sharing " + c.refusal + "\n\n500")) << c.body << "\n" << got;
  }
  EXPECT_FALSE(fs::exists(drives() + "/c/Users/me/new"));
  EXPECT_FALSE(fs::exists(drives() + "/c/Users/me."));
  EXPECT_FALSE(fs::exists(drives() + "/c/Users/me "));
  // A folder that holds the drives reaches all of them.
  std::string whole = postEngine("/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Binds":["/:/host"]}})");
  EXPECT_TRUE(base::Contains(whole, "holds the host's drives")) << whole;
  // Nothing of it reached the engine.
  EXPECT_EQ(curl("/containers/json?all=1").first, "[]\n");
  EXPECT_FALSE(base::Contains(curl("/volumes").first, "\"v1\"")) << curl("/volumes").first;
  EXPECT_FALSE(base::Contains(curl("/volumes").first, "\"v2\""));
  stopProduct();
}

// In the WSL 2 mode without gRPC FUSE: the backend tells the engine's real state, a settings
// change answers once stored although no lifecycle server runs in the VM, and a bind of another
// distribution's folder is refused at once when the cross-distribution service does not run.
TEST_F(ProductE2ETest, RequestsEndWhenTheVMServicesDoNotRun) {
  startProduct();
  if (HasFatalFailure()) return;
  auto backend = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-sS", "--max-time", "60", "-w", "\n%{http_code}", "--unix-socket",
                                    dir_ + "/pipes/norvakBackendApiServer"};
    all.insert(all.end(), args.begin(), args.end());
    base::Command c("curl", all);
    return c.Output().first;
  };
  std::string state;
  EXPECT_TRUE(await([&] {
    state = backend({"http://ipc/backend/state"});
    return base::Contains(state, R"("norvak":"running")") && base::Contains(state, R"("state":"running")");
  })) << state;

  const auto posted = std::chrono::steady_clock::now();
  std::string changed = backend({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                 R"({"autoStart":true})", "http://ipc/app/settings"});
  EXPECT_TRUE(base::HasSuffix(changed, "\n200")) << changed;
  EXPECT_LT(std::chrono::steady_clock::now() - posted, std::chrono::seconds(30)) << changed;
  const std::string stored = readFile(root_ + "/.config/Norvak/settings-store.json");
  EXPECT_TRUE(base::Contains(base::ReplaceAll(stored, " ", ""), R"("AutoStart":true)")) << stored;

  importBusybox();
  if (HasFatalFailure()) return;
  std::string refused = postEngine("/containers/create", R"({"Image":")" + kImage +
                                                             R"(","HostConfig":{"Binds":["\\\\wsl$\\Ubuntu\\home\\me:/x"]}})");
  EXPECT_TRUE(base::Contains(refused, "mounting /home/me of the WSL distribution Ubuntu")) << refused;
  EXPECT_TRUE(base::HasSuffix(refused, "\n500")) << refused;
  stopProduct();
}

}  // namespace
}  // namespace norvak
