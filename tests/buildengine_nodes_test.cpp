// Build engine nodes reached the ways a builder reaches them: inside a container of the engine
// through the command line's "exec -i", on a host over SSH, and the engine's own API, which
// serves no node; and a build as a user's goes to a node: its graph marshalled and sent, its
// progress read back and shown in every mode of the display.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "buildengine/client/client.h"
#include "buildengine/client/client_testing.h"
#include "buildengine/client/graph/exec.h"
#include "buildengine/client/graph/fileop.h"
#include "buildengine/client/solve.h"
#include "buildengine/client/solvestatus.h"
#include "buildengine/util/progress/progressui/progressui_testing.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"
#include "tests/free_port.h"

namespace norvak::buildengine {
namespace {

namespace fs = std::filesystem;

// A node with one worker and the scripted progress of one build.
constexpr const char* kState = R"({"info": {"package": "craftmill", "version": "v-node"},
  "workers": [{"ID": "w0"}],
  "status": {"build-1": {"responses": [
    {"vertexes": [{"digest": "sha256:aa", "name": "[1/2] FROM scratch", "started": "2026-01-01T00:00:00Z",
                   "completed": "2026-01-01T00:00:00.200Z", "cached": true}]},
    {"vertexes": [{"digest": "sha256:bb", "name": "[2/2] RUN cat /out/hello", "started": "2026-01-01T00:00:00.300Z"}],
     "logs": [{"vertex": "sha256:bb", "timestamp": "2026-01-01T00:00:00.500Z", "stream": 1, "msg": "aGkK"}]},
    {"vertexes": [{"digest": "sha256:bb", "name": "[2/2] RUN cat /out/hello", "started": "2026-01-01T00:00:00.300Z",
                   "completed": "2026-01-01T00:00:01Z"}]}]}}})";

// The stand-in node on a Unix socket of dir, recording its calls in dir's "calls.jsonl"; stopped
// with the object.
class Node {
 public:
  explicit Node(const std::string& dir) : sock_(dir + "/craftmilld.sock") {
    std::ofstream(dir + "/state.json") << kState;
    cmd_ = std::make_unique<base::Command>(
        CRAFTMILLD_PATH, std::vector<std::string>{"--state", dir + "/state.json", "--addr", "unix://" + sock_,
                                                  "--ready", dir + "/ready", "--record", dir + "/calls.jsonl"});
    if (cmd_->Start()) return;
    for (int i = 0; i < 500 && !fs::exists(dir + "/ready"); ++i) ::usleep(10'000);
  }
  ~Node() {
    cmd_->Signal(SIGTERM).IgnoreError();  // it may have gone already
    cmd_->Wait().IgnoreError();           // stopped by the signal
  }
  const std::string& socket() const { return sock_; }

 private:
  std::string sock_;
  std::unique_ptr<base::Command> cmd_;
};

void expectNode(const std::string& address) {
  auto c = client::New(base::Context::Background(), address);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  if (auto err = (*c)->Wait(ctx)) FAIL() << err.Message();
  auto info = (*c)->Info(ctx);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->CraftmillVersion.Version, "v-node");
  auto workers = (*c)->ListWorkers(ctx);
  ASSERT_TRUE(workers.ok()) << workers.error().Message();
  ASSERT_EQ(workers->size(), 1u);
  EXPECT_EQ((*workers)[0].ID, "w0");
  cancel();
  ASSERT_FALSE((*c)->Close());
}

// A folder of programs put first on PATH for the helpers' commands.
std::string programsDir(const std::string& dir) {
  const std::string bin = dir + "/bin";
  fs::create_directories(bin);
  return bin;
}

class stringWriter final : public util::progress::progressui::Writer {
 public:
  void Write(std::string_view data) override { out += data; }
  std::string out;
};

// What a display in mode writes of the records; on a terminal of 80 by 24, every byte it wrote.
std::string shown(const std::vector<std::shared_ptr<const client::SolveStatus>>& records, const std::string& mode) {
  namespace ui = util::progress::progressui;
  std::optional<ui::testing::PseudoTerminal> pty;
  std::shared_ptr<ui::Writer> out = std::make_shared<stringWriter>();
  if (mode == "tty") out = pty.emplace(80, 24).Output();
  auto d = ui::NewDisplay(out, mode);
  if (!d.ok()) {
    ADD_FAILURE() << mode << ": " << d.error().Message();
    return "";
  }
  ui::StatusQueue ch(records.size());
  for (const auto& r : records) EXPECT_FALSE(ch.Send(r));
  ch.Close();
  EXPECT_TRUE(d->UpdateFrom(base::Context::Background(), ch).ok());
  return pty ? pty->Captured() : static_cast<stringWriter&>(*out).out;
}

// A build sent to the node at address as a user's goes: its graph marshalled and solved through
// the client, the node's record in dir checked, its progress read back and shown in every mode.
void buildThrough(const std::string& address, const platform::testing::TempDir& dir) {
  namespace graph = client::graph;
  namespace v1 = tavro::craftmill::v1;
  auto c = client::New(base::Context::Background(), address);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  ASSERT_FALSE((*c)->Wait(ctx));

  // A two-step build with the lines of its build file it was made from.
  auto file = graph::NewSourceMap(std::nullopt, "Containerfile", "Containerfile", "FROM scratch\nRUN cat /out/hello\n");
  ::pb::Range line2;
  line2.mutable_start()->set_line(2);
  line2.mutable_end()->set_line(2);
  graph::State files = graph::State().Dir("/").File(graph::Mkdir("/out", 0755).Mkfile("/out/hello", 0644, "hi\n"));
  auto run = files.WithValue(graph::keyArgs, std::vector<std::string>{"cat", "/out/hello"})
                 .Run({graph::Location(file, {line2})});
  auto def = run.Root().Marshal(ctx);
  ASSERT_TRUE(def.ok()) << def.error().Message();
  // The build goes through the client's Solve, which streams the build's progress back.
  std::vector<std::shared_ptr<const client::SolveStatus>> records;
  {
    client::SolveOpt opt;
    opt.Ref = "build-1";
    base::Channel<client::SolveStatus> ch(0);
    std::thread take([&] {
      while (auto r = ch.Recv()) records.push_back(std::make_shared<const client::SolveStatus>(std::move(*r)));
    });
    auto res = (*c)->Solve(ctx, *def, opt, &ch);
    take.join();
    ASSERT_TRUE(res.ok()) << res.error().Message();
  }
  // The node read every operation under its digest, and the source map with it, and was told
  // of the session that dialled it, whose services it reached.
  std::ifstream calls(dir.Join("calls.jsonl"));
  std::string line, solve, session, health;
  while (std::getline(calls, line)) {
    if (line.find("\"method\":\"Solve\"") != std::string::npos) solve = line;
    if (line.find("\"method\":\"Session\"") != std::string::npos) session = line;
    if (line.find("\"method\":\"SessionHealth\"") != std::string::npos) health = line;
  }
  // The node called back into the client's session over the same connection.
  EXPECT_NE(health.find("\"status\":\"SERVING\""), std::string::npos) << health;
  ASSERT_FALSE(solve.empty());
  for (const auto& [dgst, md] : (*def)->Metadata) EXPECT_NE(solve.find("\"" + dgst + "\""), std::string::npos) << dgst;
  EXPECT_NE(solve.find("\"filename\":\"Containerfile\""), std::string::npos) << solve;
  auto at = solve.find("\"Session\":\"");
  ASSERT_NE(at, std::string::npos) << solve;
  EXPECT_NE(session.find("\"x-norvak-expose-session-uuid\":\"" + solve.substr(at + 11, 25) + "\""), std::string::npos)
      << session;
  // A graph whose operation no longer matches its digest is refused.
  v1::SolveRequest req;
  req.set_ref("build-2");
  *req.mutable_definition() = (*def)->ToPB();
  req.mutable_definition()->mutable_def(0)->append("x");
  {
    auto stub = (*c)->ControlClient();
    grpc::ClientContext cc;
    v1::SolveResponse res;
    auto st = stub->Solve(&cc, req, &res);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }

  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(shown(records, "plain"),
            "#1 [1/2] FROM scratch\n#1 CACHED\n\n#2 [2/2] RUN cat /out/hello\n#2 0.200 hi\n#2 DONE 0.7s\n");
  std::string json = shown(records, "rawjson");
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 3);
  EXPECT_NE(json.find("\"data\":\"aGkK\""), std::string::npos) << json;
  std::string tty = shown(records, "tty");
  EXPECT_NE(tty.find("(2/2) FINISHED"), std::string::npos) << tty;
  EXPECT_NE(tty.find(" => CACHED [1/2] FROM scratch"), std::string::npos) << tty;
  EXPECT_TRUE(shown(records, "quiet").empty());

  // A local folder goes to the node through the session and comes back through a folder
  // export, over the same connection.
  {
    const std::string src = dir.Join("context"), out = dir.Join("exported");
    fs::create_directories(src + "/sub");
    std::ofstream(src + "/sub/a.txt") << "alpha";
    fs::create_symlink("sub/a.txt", src + "/link");
    client::SolveOpt opt;
    opt.Ref = "build-1";
    opt.LocalDirs = {{"context", src}};
    opt.Exports = {{.Type = "local", .OutputDir = out}};
    auto res = (*c)->Solve(ctx, client::testing::LocalBuild("context"), opt, nullptr);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    std::ifstream in(out + "/sub/a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "alpha");
    EXPECT_EQ(fs::read_symlink(out + "/link"), "sub/a.txt");
  }
  cancel();
  ASSERT_FALSE((*c)->Close());
}

TEST(BuildEngineNodes, InAContainerThroughTheCommandLinesExec) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine service here";
  auto engine = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  platform::testing::TempDir dir;
  Node node(dir.path());

  // A bare image with busybox and the engine's tool; the node's socket folder is bound in.
  const std::string rootfs = dir.Join("rootfs");
  fs::create_directories(rootfs + "/bin");
  fs::create_directories(rootfs + "/run/craftmilld");
  fs::copy_file("/bin/busybox", rootfs + "/bin/busybox");
  fs::create_symlink("busybox", rootfs + "/bin/sh");
  fs::create_symlink("busybox", rootfs + "/bin/sleep");
  fs::copy_file(MORTISE_PATH, rootfs + "/bin/mortise");
  base::Command tar("tar", {"-C", rootfs, "-cf", dir.Join("node.tar"), "."});
  ASSERT_FALSE(tar.Run());
  auto imported = (*engine)->Run({"import", dir.Join("node.tar"), "localhost/craftmilld-node:1"});
  ASSERT_TRUE(imported.ok()) << imported.error().Message();
  auto run = (*engine)->Run({"run", "-d", "--name", "builder0", "-v", dir.path() + ":/run/craftmilld",
                             "localhost/craftmilld-node:1", "/bin/sleep", "600"});
  ASSERT_TRUE(run.ok()) << run.error().Message();
  // The tool answers for the node once the node is up.
  auto workers = (*engine)->Run({"exec", "builder0", "mortise", "debug", "workers"});
  ASSERT_TRUE(workers.ok()) << workers.error().Message();

  const std::string bin = programsDir(dir.path());
  fs::create_symlink(NORVAK_CLI_PATH, bin + "/norvak");
  platform::testing::ScopedEnv env;
  env.Set("PATH", bin + ":" + std::string(::getenv("PATH")));
  env.Set("NORVAK_HOST", (*engine)->Host());
  env.Set("NORVAK_CONFIG", dir.Join("config"));
  expectNode("norvak-container://builder0");
  buildThrough("norvak-container://builder0", dir);
}

TEST(BuildEngineNodes, OnAHostOverSSH) {
  if (::access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "no sshd here";
  platform::testing::TempDir dir;
  Node node(dir.path());
  const std::string d = dir.path();
  for (const char* key : {"host", "id"}) {
    base::Command gen("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", d + "/" + key});
    ASSERT_FALSE(gen.Run());
  }
  fs::copy_file(d + "/id.pub", d + "/authorized_keys");
  ::chmod((d + "/authorized_keys").c_str(), 0600);
  const std::string bin = programsDir(d);
  fs::copy_file(MORTISE_PATH, bin + "/mortise");
  const int port = e2e::freePort();
  std::ofstream(d + "/sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << d
                                    << "/host\nAuthorizedKeysFile " << d
                                    << "/authorized_keys\nPidFile " << d
                                    << "/sshd.pid\nStrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                                       "PasswordAuthentication no\nSetEnv PATH="
                                    << bin << ":/usr/bin:/bin\n";
  // sshd separates its privileges in a folder of the system's, which only its service makes.
  const bool madeRunDir = ::mkdir("/run/sshd", 0755) == 0;
  base::Command sshd("/usr/sbin/sshd", {"-D", "-e", "-f", d + "/sshd_config"});
  std::string sshdLog;
  sshd.Stderr = base::Stdio::Capture(&sshdLog);
  ASSERT_FALSE(sshd.Start());
  // The client's own settings: this test's key, and no record of the throwaway host key.
  std::ofstream(d + "/ssh_config") << "IdentityFile " << d
                                   << "/id\nStrictHostKeyChecking no\nUserKnownHostsFile /dev/null\nLogLevel ERROR\n"
                                      "BatchMode yes\n";
  std::ofstream(bin + "/ssh") << "#!/bin/sh\nexec /usr/bin/ssh -F " << d << "/ssh_config \"$@\"\n";
  ::chmod((bin + "/ssh").c_str(), 0700);
  platform::testing::ScopedEnv env;
  env.Set("PATH", bin + ":" + std::string(::getenv("PATH")));
  for (int i = 0; i < 200 && ::access((d + "/sshd.pid").c_str(), F_OK) != 0; ++i) ::usleep(10'000);
  expectNode("ssh://root@127.0.0.1:" + std::to_string(port) + node.socket());
  if (HasFailure()) ADD_FAILURE() << sshdLog;
  sshd.Signal(SIGTERM).IgnoreError();  // the server has done its part
  sshd.Wait().IgnoreError();           // stopped by the signal
  if (madeRunDir) ::rmdir("/run/sshd");
}

// The engine API service of this machine serves no build node: its session and gRPC routes
// are unknown to it.
TEST(BuildEngineNodes, TheEngineServiceAnswersNoNodeRoutes) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine service here";
  auto engine = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  for (const char* route : {"/grpc", "/session"}) {
    base::Command curl("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "--unix-socket",
                                (*engine)->Socket(), std::string("http://d") + route});
    auto [out, err] = curl.Output();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(out, "404") << route;
  }
}

TEST(BuildEngineNodes, AGraphIsSentAndItsProgressShownAsAUsersBuildIs) {
  platform::testing::TempDir dir;
  Node node(dir.path());
  buildThrough("unix://" + node.socket(), dir);
}

}  // namespace
}  // namespace norvak::buildengine
