// The product as a user runs it (`make run`): corehost in monitor mode starts the system's WSL
// distribution on the local VM and the engine service inside it, then serves the engine pipe
// from it. Real curl, our engine client (run, logs, attach, exec) and the engine's own remote
// client reach it there; a container's published port answers curl on the host, serving a host
// folder bound into it (changes seen both ways, also for folders made after the start); a
// SIGTERM stops the containers, the engine and the VM and leaves nothing behind.
#include "tests/product_test.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engineclient/client/client.h"
#include "engineclient/client/hijack.h"
#include "standins/assistant/assistant.h"
#include "tests/container_run.h"

namespace norvak::producttest {
namespace {

namespace container = engineclient::api::types::container;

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
    auto created = (*client)->ContainerCreate(kBg, &config, &hostConfig, nullptr, nullptr, name);
    EXPECT_TRUE(created.ok()) << created.error().Message();
    return created.ok() ? created->ID : "";
  };

  // Attach: a line in on standard input comes back out.
  std::string echo = create("echo", {"sh", "-c", "read x; echo got $x"}, true);
  ASSERT_FALSE(echo.empty());
  container::AttachOptions attach;
  attach.Stream = attach.Stdin = attach.Stdout = attach.Stderr = true;
  auto attached = (*client)->ContainerAttach(kBg, echo, attach);
  ASSERT_TRUE(attached.ok()) << attached.error().Message();
  if (auto err = (*client)->ContainerStart(kBg, echo, {})) FAIL() << err.Message() << "\n" << output();
  const std::string line = "through the pipe\n";
  ASSERT_TRUE(attached->Conn->Write(line.data(), line.size()).ok());
  EXPECT_EQ(demux(*attached).first, "got through the pipe\n");

  // Exec in a container that is still running when corehost stops.
  std::string sleeper = create("sleeper", {"sleep", "300"}, false);
  ASSERT_FALSE(sleeper.empty());
  if (auto err = (*client)->ContainerStart(kBg, sleeper, {})) FAIL() << err.Message() << "\n" << output();
  container::ExecOptions exec;
  exec.AttachStdout = exec.AttachStderr = true;
  exec.Cmd = std::vector<std::string>{"sh", "-c", "echo from exec; echo to stderr 1>&2"};
  auto execID = (*client)->ContainerExecCreate(kBg, sleeper, exec);
  ASSERT_TRUE(execID.ok()) << execID.error().Message();
  auto execAttached = (*client)->ContainerExecAttach(kBg, execID->ID, {});
  ASSERT_TRUE(execAttached.ok()) << execAttached.error().Message();
  EXPECT_EQ(demux(*execAttached), std::make_pair(std::string("from exec\n"), std::string("to stderr\n")));

  stopProduct();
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
  installAskmate(root_ + "/home");
  // The assistant's service is a stand-in whose authority the user trusts; the assistant is on.
  auto service = standins::assistant::Server::Start();
  ASSERT_TRUE(service.ok()) << service.error().Message();
  ASSERT_FALSE((*service)->TrustIn(root_ + "/.local/certstores"));
  fs::create_directories(root_ + "/.config/Norvak");
  std::ofstream(root_ + "/.config/Norvak/settings-store.json") << R"({"SettingsVersion": 42, "EnableNorvakAI": true})";
  startProduct();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  EXPECT_EQ(podman({"run", "--rm", "--network", "none", kImage, "echo", "hello"}), "hello\n");
  podman({"run", "-d", "--name", "talker", "--network", "none", kImage, "sh", "-c", "echo started; sleep 300"});
  EXPECT_TRUE(await([&] { return podman({"logs", "talker"}) == "started\n"; }));
  // Its exec start answers 200 and takes the connection over; the client reads it raw.
  EXPECT_EQ(podman({"exec", "talker", "sh", "-c", "echo from exec"}), "from exec\n");
  // The installation's command-line program, as a user types it: its context names the engine
  // pipe by its npipe:// address.
  base::Command ps(app_ + "/resources/bin/norvak.exe", {"ps", "--format", "{{.Names}}"});
  ps.Env = std::vector<std::string>{"HOME=" + root_ + "/home", "NORVAK_FOLDERS_ROOT=" + root_,
                                    "NORVAK_PIPE_DIR=" + dir_ + "/pipes", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  auto [listed, psErr] = ps.CombinedOutput();
  EXPECT_FALSE(psErr) << psErr.Message();
  EXPECT_EQ(listed, "talker\n");
  // The assistant's engine tools run the same program, found by its name on the user's search
  // path, on the same engine: one lists the container, another reads its output, and the logs
  // of a container the engine does not hold fail.
  const std::string bin = dir_ + "/askmate-bin";
  fs::create_directories(bin);
  fs::create_symlink(app_ + "/resources/bin/norvak.exe", bin + "/norvak");
  const std::vector<std::string> user = {"HOME=" + root_ + "/home", "NORVAK_FOLDERS_ROOT=" + root_,
                                         "NORVAK_PIPE_DIR=" + dir_ + "/pipes", "APPDATA=" + root_ + "/AppData/Roaming",
                                         "PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin"};
  auto tools = askmateTools(user,
                            {{"list_containers", "{}"},
                             {"fetch_container_logs", R"({"container_id":"talker"})"},
                             {"fetch_container_logs", R"({"container_id":"absent"})"}});
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_TRUE(base::Contains(tools[0], "talker")) << tools[0];
  EXPECT_EQ(base::TrimSpace(tools[1]), "started") << tools[1];
  EXPECT_TRUE(tools[2].starts_with("error: Failed to execute norvak logs command: exit status ")) << tools[2];
  // The UI's questions in proxy mode, answered by the service through corehost's HTTP proxy.
  switchAssistantOn();
  if (HasFatalFailure()) return;
  std::vector<std::string> asking = user;
  asking.push_back("NORVAK_AI_BACKEND_URL=" + (*service)->URL());
  askmateConversation(asking, **service);
  askmateDeclaredServers(asking, **service);
  buildNodeOnTheEngine();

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

// The VM's root is the base image's, not this machine's; a stop and a start of the product
// import the unchanged system distribution once; a VM killed under the engine ends the run with
// the WSL recovery, and the engine starts again.
TEST_F(ProductE2ETest, TheVMsOwnRootAnImportOnceAndAKilledVM) {
  startProduct();
  if (HasFatalFailure()) return;
  const std::string registration = dir_ + "/wsl/distros/norvak-desktop/path";
  struct stat first {};
  ASSERT_EQ(::stat(registration.c_str(), &first), 0) << "the product imported no distribution";
  importBusybox();
  if (HasFatalFailure()) return;
  const std::string shadow =
      podman({"run", "--rm", "--network", "none", "-v", "/etc/shadow:/s:ro", kImage, "cat", "/s"});
  EXPECT_TRUE(base::HasPrefix(shadow, "root:*:")) << shadow;
  EXPECT_NE(shadow, readFile("/etc/shadow"));
  stopProduct();

  startProduct();
  if (HasFatalFailure()) return;
  struct stat second {};
  ASSERT_EQ(::stat(registration.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino) << "the unchanged distribution was imported again";
  EXPECT_EQ(podman({"run", "--rm", "--network", "none", kImage, "echo", "kept"}), "kept\n");

  killVMAndStartAgain();
  if (HasFatalFailure()) return;
  EXPECT_EQ(podman({"run", "--rm", "--network", "none", kImage, "echo", "again"}), "again\n");
  stopProduct();
}

}  // namespace
}  // namespace norvak::producttest
