// The product's fixture, compiled once for every test of the product.
#include "tests/product_test.h"

#include <algorithm>
#include <sstream>

#include <sys/statvfs.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>

#include "base/json_any.h"
#include "common/pkg/grpcfuse/pb/pathfs.grpc.pb.h"
#include "common/pkg/grpcfuse/pb/volume.grpc.pb.h"
#include "common/pkg/hvsock/hvsock.h"
#include "engineclient/client/client.h"
#include "engineclient/client/hijack.h"
#include "engineclient/stdcopy/stdcopy.h"
#include "tests/container_run.h"

namespace norvak::producttest {

namespace container = engineclient::api::types::container;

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

std::string rawExchange(const std::string& socket, const std::string& bytes, bool half_close, std::chrono::seconds wait) {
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

ProductE2ETest::ProductE2ETest() = default;
ProductE2ETest::~ProductE2ETest() = default;

void ProductE2ETest::SetUp() {
  if (geteuid() != 0) GTEST_SKIP() << "the local VM needs root";
  for (const char* tool : {"podman", "busybox", "curl"}) {
    if (!base::LookPath(tool).ok()) GTEST_SKIP() << "no " << tool;
  }
  // A product's first seconds take about 3 GB of disk at once (the imported distribution, the
  // data disk's journal); the tests beside it may hold the rest for a while. Starting on a
  // disk too full to take it fails in ways that say nothing of the disk.
  constexpr uint64_t kDiskNeeded = 5ull << 30;
  uint64_t free = 0;
  bool roomy = await([&] {
    struct statvfs st{};
    if (::statvfs("/var/tmp", &st) != 0) return true;  // nothing to judge by: try
    free = uint64_t(st.f_bavail) * st.f_frsize;
    return free >= kDiskNeeded;
  }, std::chrono::minutes(3));
  ASSERT_TRUE(roomy) << "only " << (free >> 20) << " MiB free in /var/tmp after three minutes; a product needs "
                     << (kDiskNeeded >> 20) << " MiB";
  // The product imports the system distribution itself; the fixture only removes it at the end.
  distro_ = std::make_unique<corehost::engines::testing::HostRootDistro>(kPrefix);
  dir_ = distro_->Dir();
  root_ = dir_ + "/root";
  app_ = drives() + "/c/Program Files/Norvak Desktop";
  // As make run lays it out: the installed application and the host's WSL command.
  fs::create_directories(app_ + "/frontend");
  // A UI program of this installation's own: closing the UI closes every process of it.
  e2e::installProgram(NORVAK_DESKTOPUI_PATH, app_ + "/frontend/Norvak Desktop.exe");
  fs::create_directories(app_ + "/resources");
  fs::create_symlink(NORVAK_WORKTABLE_PATH, app_ + "/resources/worktable.exe");
  fs::create_directories(app_ + "/resources/bin");
  fs::create_symlink(NORVAK_CLI_PATH, app_ + "/resources/bin/norvak.exe");
  fs::create_symlink(NORVAK_CREDENTIAL_DESKTOP_PATH, app_ + "/resources/bin/norvak-credential-desktop.exe");
  fs::create_symlink(NORVAK_CREDENTIAL_STANDIN_PATH, app_ + "/resources/bin/norvak-credential-wincred.exe");
  fs::create_symlink(NORVAK_FORGEWATCH_PATH, app_ + "/resources/forgewatch.exe");
  fs::create_symlink(NORVAK_MEDICOR_PATH, app_ + "/resources/medicor.exe");
  fs::create_symlink(NORVAK_TRANSLUME_PATH, app_ + "/resources/bin/translume.exe");
  // The machine's plug-ins in its programs folder (the known folder ProgramFiles).
  fs::create_directories(root_ + "/.local/programs/Norvak/cli-plugins");
  fs::create_symlink(NORVAK_TRANSLUME_PATH, root_ + "/.local/programs/Norvak/cli-plugins/norvak-translume.exe");
  // The images the installation ships, as links to the build's (copies across file systems).
  fs::create_directories(app_ + "/resources/wsl");
  for (std::string f : {"wsl/kindling.tar", "wsl/storewell.tar", "norvak-desktop.iso", "norvak-desktop.iso.sha256",
                        "wsl/norvak-wsl-cli.iso", "wsl/norvak-wsl-cli.iso.sha256", "componentsVersion.json",
                        "volume-copy-helper.tar", "volume-archive-helper.tar", "kubernetes-dashboard-helper.tar",
                        "kubox-node.tar", "kubox-haproxy.tar"}) {
    std::string from = std::string(NORVAK_VM_IMAGES_DIR) + "/" + fs::path(f).filename().string();
    std::error_code ec;
    fs::create_hard_link(from, app_ + "/resources/" + f, ec);
    if (ec) fs::copy_file(from, app_ + "/resources/" + f);
  }
  fs::create_directories(root_ + "/.local/windows/System32");
  fs::create_symlink(NORVAK_WSL_PATH, root_ + "/.local/windows/System32/wsl.exe");
  env_.Set("NORVAK_FOLDERS_ROOT", root_);
  env_.Unset("NORVAK_REGISTRY_DIR");
  base::Command winhost(NORVAK_WINHOST_PATH, {app_});
  ASSERT_FALSE(winhost.Run());
}

void ProductE2ETest::TearDown() {
  for (pid_t p : e2e::processesOf(app_ + "/frontend/Norvak Desktop.exe", dir_)) ::kill(p, SIGKILL);
  if (corehost_ && corehost_->ExitCode() < 0 && corehost_->TermSignal() == 0) {
    ::kill(corehost_->Pid(), SIGKILL);
    corehost_->Wait().IgnoreError();
  }
  for (pid_t p : e2e::processesOf(NORVAK_COREHOST_PATH, dir_)) ::kill(p, SIGKILL);
  distro_.reset();  // stops the distribution's VM if it still runs
}

void ProductE2ETest::startProduct(const std::vector<std::string>& extraEnv, const std::vector<std::string>& args) {
  launchProduct(extraEnv, args);
  if (HasFatalFailure()) return;
  readVM();
}

void ProductE2ETest::launchProduct(const std::vector<std::string>& extraEnv, const std::vector<std::string>& args) {
  int out = ::open((dir_ + "/corehost.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  corehost_ = std::make_unique<base::Command>(NORVAK_COREHOST_PATH, args);
  corehost_->Env = std::vector<std::string>{
      "NORVAK_FOLDERS_ROOT=" + root_,       "NORVAK_PIPE_DIR=" + dir_ + "/pipes",
      "NORVAK_WSL_DIR=" + dir_ + "/wsl",    "NORVAK_STANDIN_RECORDS=" + dir_ + "/records",
      "NORVAK_DRIVES_DIR=" + drives(),
      // The installer puts the installation's programs on the search path.
      "PATH=" + app_ + "/resources/bin:/usr/sbin:/usr/bin:/sbin:/bin",
  };
  corehost_->Env->insert(corehost_->Env->end(), extraEnv.begin(), extraEnv.end());
  // A home of the test's own: corehost's start-up writes the command-line configuration there.
  if (std::none_of(extraEnv.begin(), extraEnv.end(), [](const std::string& e) { return e.starts_with("HOME="); })) {
    corehost_->Env->push_back("HOME=" + root_ + "/home");
  }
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
  // Generous: beside other product tests on a loaded machine a start has taken over three minutes.
  ASSERT_TRUE(await([&] { return !(socket_ = socketLine()).empty(); }, std::chrono::minutes(5))) << output();
  host_ = "unix://" + socket_;
}

void ProductE2ETest::readVM() {
  vm_ = atoi(readFile(distro_->RunDir() + "/vm").c_str());
  ASSERT_GT(vm_, 0);
  for (const std::string& d : base::Split(readFile(distro_->RunDir() + "/cgroups"), "\n")) {
    if (!d.empty()) cgroups_.push_back(d);
  }
  ASSERT_FALSE(cgroups_.empty());
}

std::pair<std::string, base::Error> ProductE2ETest::postBackend(const std::string& path) {
  base::Command c("curl", {"-sS", "-m", "120", "-X", "POST", "-w", "\n%{http_code}", "--unix-socket",
                           dir_ + "/pipes/norvakBackendApiServer", "http://ipc" + path});
  return c.Output();
}

std::string ProductE2ETest::backend(const std::string& path, const std::string& body, const std::string& pipe) {
  std::vector<std::string> args = {"-sS", "--max-time", "120", "-w", "\n%{http_code}", "--unix-socket",
                                   dir_ + "/pipes/" + pipe};
  if (!body.empty()) args.insert(args.end(), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body});
  args.push_back("http://ipc" + path);
  base::Command c("curl", args);
  return c.Output().first;
}

void ProductE2ETest::installAskmate(const std::string& home) {
  fs::create_directories(home + "/.norvak/cli-plugins");
  fs::create_symlink(NORVAK_ASKMATE_PATH, home + "/.norvak/cli-plugins/norvak-askmate.exe");
}

std::string ProductE2ETest::askmatePlugin() {
  const std::string constants = backend("/constants");
  EXPECT_TRUE(constants.ends_with("\n200")) << constants;
  auto parsed = base::json::Any::parse(bodyOf(constants), nullptr, false);
  const std::string plugin = parsed.is_object() && parsed.contains("norvakAskmateBinary") ? parsed["norvakAskmateBinary"].get<std::string>() : "";
  EXPECT_TRUE(plugin.ends_with("cli-plugins/norvak-askmate.exe")) << constants;
  return plugin;
}

std::vector<std::string> ProductE2ETest::askmateTools(const std::vector<std::string>& env,
                                                      const std::vector<std::pair<std::string, std::string>>& calls) {
  const std::string plugin = askmatePlugin();
  std::string requests = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
                         R"("capabilities":{},"clientInfo":{"name":"product-test","version":"1.0.0"}}})" "\n"
                         R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
  for (size_t i = 0; i < calls.size(); i++) {
    requests += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) + R"(,"method":"tools/call","params":{"name":")" +
                calls[i].first + R"(","arguments":)" + calls[i].second + "}}\n";
  }
  const std::string input = dir_ + "/askmate-mcp.in";
  std::ofstream(input) << requests;
  int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(in, 0);
  base::Command server(plugin, {"mcpserver"});
  server.Env = env;
  server.Stdin = base::Stdio::Fd(in);
  // The server answers each request before it reads the next and ends with its input.
  auto [out, err] = server.Output();
  ::close(in);
  EXPECT_FALSE(err) << err.Message() << "\n" << out;
  std::vector<std::string> texts(calls.size());
  std::vector<bool> answered(calls.size());
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto reply = base::json::Any::parse(line, nullptr, false);
    if (!reply.is_object() || !reply.contains("id") || !reply["id"].is_number_integer()) continue;
    const int64_t id = reply["id"].get<int64_t>();
    if (id < 1 || id > static_cast<int64_t>(calls.size())) continue;
    answered[id - 1] = true;
    const auto& content = reply["result"]["content"];
    if (content.is_array() && !content.empty() && content[0].contains("text")) texts[id - 1] = content[0]["text"].get<std::string>();
    if (reply["result"].value("isError", false)) texts[id - 1] = "error: " + texts[id - 1];
    if (reply.contains("error") && reply["error"].is_object()) texts[id - 1] = "error: " + reply["error"].value("message", "");
  }
  for (size_t i = 0; i < calls.size(); i++) EXPECT_TRUE(answered[i]) << calls[i].first << "\n" << out;
  return texts;
}

void ProductE2ETest::stopProduct() {
  ASSERT_EQ(::kill(corehost_->Pid(), SIGTERM), 0);
  corehost_->Wait().IgnoreError();
  EXPECT_EQ(corehost_->ExitCode(), 0) << output();
  EXPECT_TRUE(await([&] { return gone(vm_); }));
  Traces left = traces();
  EXPECT_TRUE(left.empty()) << left.String() << "\n" << output();
}

void ProductE2ETest::killVMAndStartAgain() {
  ASSERT_EQ(::kill(vm_, SIGKILL), 0);
  EXPECT_TRUE(await([&] { return gone(vm_); }));
  EXPECT_TRUE(await([&] { return base::Contains(output(), "WslAbruptStop") ||
                                 base::Contains(output(), "terminated abruptly"); }))
      << output();
  auto [started, startErr] = postBackend("/engine/start");
  ASSERT_FALSE(startErr) << startErr.Message();
  ASSERT_TRUE(await([&] { return curl("/_ping").first == "OK"; }, std::chrono::minutes(2))) << output();
  readVM();
}

Traces ProductE2ETest::traces() {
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

std::string ProductE2ETest::podman(std::vector<std::string> args) {
  args.insert(args.begin(), {"--url", host_});
  // Bounded, so that a call the engine pipe never ends fails with corehost's log instead of
  // holding the test until its runner kills it with nothing said.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(4));
  base::Command cmd(ctx, "podman", args);
  std::string out, err;
  cmd.Stdout = base::Stdio::Capture(&out);
  cmd.Stderr = base::Stdio::Capture(&err);
  base::Error failed = cmd.Run();
  const bool timedOut = ctx.IsDone();
  cancel();
  if (failed) {
    // What corehost logged last says what the engine pipe made of the call.
    std::string log = output();
    if (log.size() > 6000) log = log.substr(log.size() - 6000);
    ADD_FAILURE() << "podman " << base::Join(args, " ") << (timedOut ? " (no end after 4 minutes)" : "") << ": " << err
                  << "\ncorehost's log ends:\n" << log;
  }
  return out;
}

void ProductE2ETest::importBusybox() {
  std::string root = dir_ + "/busybox-root";
  fs::create_directories(root + "/bin");
  fs::copy_file(*base::LookPath("busybox"), root + "/bin/busybox");
  for (const char* tool : {"sh", "echo", "sleep", "httpd", "cat"}) fs::create_symlink("busybox", root + "/bin/" + tool);
  fs::copy_file(NORVAK_UDPECHO_PATH, root + "/bin/udpecho");
  fs::create_directories(root + "/www");
  std::ofstream(root + "/www/index.html") << kPage;
  base::Command tar("tar", {"-C", root, "-cf", dir_ + "/busybox.tar", "."});
  ASSERT_FALSE(tar.Run());
  podman({"import", "--change", "CMD [\"/bin/sh\"]", dir_ + "/busybox.tar", kImage});
}

std::pair<std::string, base::Error> ProductE2ETest::curlURL(const std::string& url) {
  base::Command c("curl", {"-sS", "--max-time", "10", url});
  return c.Output();
}

std::string ProductE2ETest::postEngine(const std::string& path, const std::string& body) {
  base::Command c("curl", {"-sS", "--max-time", "120", "-X", "POST", "-H", "Content-Type: application/json",
                           "--data-binary", body, "-w", "\n%{http_code}", "--unix-socket", socket_,
                           "http://localhost" + path});
  return c.Output().first;
}

std::pair<std::string, base::Error> ProductE2ETest::curl(const std::string& path) {
  // Bounded: while the engine is stopped, a call waits for the VM to come back.
  base::Command c("curl", {"-sS", "--max-time", "10", "--unix-socket", socket_, "http://localhost" + path});
  return c.Output();
}

std::vector<std::string> ProductE2ETest::fileServerRegistrations() {
  auto volumes = ::pb::VolumeShare::NewStub(
      grpc::CreateChannel("unix:" + dir_ + "/pipes/norvakVolume", grpc::InsecureChannelCredentials()));
  grpc::ClientContext cc;
  cc.set_wait_for_ready(true);
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  ::pb::ListRequest req;
  req.set_namespace_("norvak");
  ::pb::ListResponse resp;
  grpc::Status st = volumes->List(&cc, req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  std::vector<std::string> registered;
  for (const auto& e : resp.entries())
    for (const auto& b : e.volumes()) registered.push_back(e.containerid() + " " + b.hostpath() + "=" + b.mountpath());
  std::sort(registered.begin(), registered.end());
  return registered;
}

std::pair<std::string, int> ProductE2ETest::readThroughFileServer(const std::string& name) {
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

std::string ProductE2ETest::execIn(engineclient::client::Client& client, const std::string& id, const std::string& script) {
  container::ExecOptions exec;
  exec.AttachStdout = exec.AttachStderr = true;
  exec.Cmd = std::vector<std::string>{"sh", "-c", script};
  auto execID = client.ContainerExecCreate(kBg, id, exec);
  EXPECT_TRUE(execID.ok()) << execID.error().Message();
  if (!execID.ok()) return "";
  auto attached = client.ContainerExecAttach(kBg, execID->ID, {});
  EXPECT_TRUE(attached.ok()) << attached.error().Message();
  return attached.ok() ? demux(*attached).first : "";
}

std::string ProductE2ETest::createWebServer(engineclient::client::Client& client, const std::string& name, int port,
                                            std::vector<std::string> binds) {
  container::Config config;
  config.Image = kImage;
  std::vector<std::string> cmd = {"httpd", "-f", "-p", "80", "-h", "/www"};
  config.Cmd = engineclient::api::types::strslice::StrSlice(cmd.begin(), cmd.end());
  config.ExposedPorts = {engineclient::nat::Port("80/tcp")};
  container::HostConfig hostConfig;
  hostConfig.PortBindings =
      engineclient::nat::PortMap{{engineclient::nat::Port("80/tcp"), {{"", std::to_string(port)}}}};
  hostConfig.Binds = std::move(binds);
  auto created = client.ContainerCreate(kBg, &config, &hostConfig, nullptr, nullptr, name);
  EXPECT_TRUE(created.ok()) << created.error().Message();
  return created.ok() ? created->ID : "";
}

}  // namespace norvak::producttest
