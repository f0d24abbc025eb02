#include "tests/corehost_test.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/strings.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/windows/serviceclient/serviceclient.h"
#include "platform/pipe.h"

namespace norvak {

std::unique_ptr<wardhold::testing::Service> StartServiceWithoutMachine(const std::string& root) {
  auto service = std::make_unique<wardhold::testing::Service>(
      NORVAK_WARDHOLD_PATH, root,
      std::vector<std::string>{"--pipe", R"(\\.\pipe\)" + std::string(windows::serviceclient::kPipeName), "--no-machine"});
  if (!service->Start()) return nullptr;
  return service;
}

void CorehostTest::SetUp() {
  ASSERT_FALSE(dir_.path().empty());
  root_ = dir_.path() + "/root";
  records_ = dir_.path() + "/records";
  std::filesystem::create_directories(records_);
  std::filesystem::create_directories(dir_.path() + "/app/frontend");
  // A UI program of this installation's own: closing the UI closes every process of it.
  e2e::installProgram(NORVAK_DESKTOPUI_PATH, ui());
  std::filesystem::create_directories(dir_.path() + "/app/resources");
  std::filesystem::create_symlink(NORVAK_WORKTABLE_PATH, dir_.path() + "/app/resources/worktable.exe");
  std::filesystem::create_directories(dir_.path() + "/app/resources/bin");
  std::filesystem::create_symlink(NORVAK_CLI_PATH, dir_.path() + "/app/resources/bin/norvak.exe");
  std::filesystem::create_symlink(NORVAK_FORGEWATCH_PATH, dir_.path() + "/app/resources/forgewatch.exe");
  std::filesystem::create_symlink(NORVAK_CREDBEACON_PATH, dir_.path() + "/app/resources/credbeacon.exe");
  std::filesystem::create_symlink(NORVAK_ADDONWARD_PATH, dir_.path() + "/app/resources/bin/addonward.exe");
  env_.Set("NORVAK_PIPE_DIR", dir_.path() + "/pipes");
  env_.Set("NORVAK_FOLDERS_ROOT", root_);
  env_.Unset("NORVAK_REGISTRY_DIR");
  env_.Unset("DEVHOME");
  // The client's log lines land in this test's folder too.
  env_.Set("LOCALAPPDATA", dir_.path() + "/client");
  // These runs want no engine: the settings choose the Hyper-V engine, whose service here boots
  // no machine, so the engine stays starting for as long as a test runs.
  std::filesystem::create_directories(root_ + "/.config/Norvak");
  std::ofstream(root_ + "/.config/Norvak/settings-store.json") << R"({"SettingsVersion": 42, "WslEngineEnabled": false})";
  service_ = StartServiceWithoutMachine(dir_.path() + "/service");
  ASSERT_TRUE(service_);
  // The stand-in Windows host: its version, and the installed application's UI program.
  base::Command winhost(NORVAK_WINHOST_PATH, {dir_.path() + "/app"});
  ASSERT_FALSE(winhost.Run());
}

void CorehostTest::TearDown() {
  // The UI stand-ins go first: they hold corehost's captured output open, so waiting for a
  // corehost killed after a failed check would otherwise wait for them.
  for (const std::string& program : {ui(), std::string(NORVAK_WORKTABLE_PATH), std::string(NORVAK_FORGEWATCH_PATH)}) {
    for (pid_t p : processesOf(program, records_)) ::kill(p, SIGKILL);
  }
  // Whatever else this test's programs started, also a window whose start a killed corehost
  // left half done.
  (void)await(
      [&] {
        size_t others = 0;
        for (pid_t p : e2e::processesMarked(records_)) {
          if (std::none_of(started_.begin(), started_.end(), [p](auto& c) { return c->Pid() == p; })) {
            ::kill(p, SIGKILL);
            ++others;
          }
        }
        return others == 0;
      },
      std::chrono::seconds(10));
  for (auto& p : started_) {
    if (p->Pid() > 0 && p->ExitCode() < 0 && p->TermSignal() == 0) {
      ::kill(p->Pid(), SIGKILL);
      p->Wait().IgnoreError();
    }
  }
  service_.reset();
}

std::unique_ptr<wardhold::testing::Service> CorehostTest::chooseUnreachedHyperVEngine(const std::string& more) {
  service_.reset();  // this one takes its pipe and its folder, where corehost reads its state
  std::filesystem::create_directories(root_ + "/.config/Norvak");
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "WslEngineEnabled": false, )" << more << R"("DataFolder": ")" << dir_.path()
      << R"(/hyperv-data", "DiskSizeMiB": 64})";
  auto service = std::make_unique<wardhold::testing::Service>(
      NORVAK_WARDHOLD_PATH, dir_.path() + "/service",
      std::vector<std::string>{"--pipe", R"(\\.\pipe\)" + std::string(windows::serviceclient::kPipeName)});
  EXPECT_TRUE(service->Start());
  return service;
}

void CorehostTest::awaitEngineStarting() {
  EXPECT_TRUE(await([&] { return base::Contains(log(), "waiting for Norvak API to be ready"); }, std::chrono::seconds(60)))
      << log();
}

base::Command& CorehostTest::start(std::vector<std::string> args, std::string* out, std::vector<std::string> extraEnv) {
  auto cmd = std::make_unique<base::Command>(NORVAK_COREHOST_PATH, std::move(args));
  cmd->Env = std::vector<std::string>{
      "NORVAK_PIPE_DIR=" + dir_.path() + "/pipes",
      "NORVAK_FOLDERS_ROOT=" + root_,
      "NORVAK_STANDIN_RECORDS=" + records_,
      // Where the service stand-ins keep their state as the system's service list shows it.
      "NORVAK_WMI_DIR=" + dir_.path() + "/service/wmi",
  };
  // A test's own search path replaces the default one.
  if (std::none_of(extraEnv.begin(), extraEnv.end(), [](const std::string& e) { return e.starts_with("PATH="); })) {
    cmd->Env->push_back("PATH=/usr/bin:/bin");
  }
  cmd->Env->insert(cmd->Env->end(), extraEnv.begin(), extraEnv.end());
  // A home of the test's own: corehost's start-up writes the command-line configuration there.
  if (std::none_of(extraEnv.begin(), extraEnv.end(), [](const std::string& e) { return e.starts_with("HOME="); })) {
    cmd->Env->push_back("HOME=" + root_);
  }
  cmd->Stdout = base::Stdio::Capture(out);
  cmd->Stderr = base::Stdio::Capture(out);
  EXPECT_FALSE(cmd->Start());
  started_.push_back(std::move(cmd));
  return *started_.back();
}

void CorehostTest::ping(const char* pipe) {
  auto client = ipc::NewClient("e2e", pipe, "BackendAPI");
  ipc::PingResponse answer;
  // The client waits 8 s for a server that is not up yet; on a loaded machine corehost's
  // start-up may take longer than that before its servers listen.
  base::Error err;
  const bool up = await(
      [&] {
        err = client->GET("/ping", std::chrono::seconds(30), &answer);
        return !err;
      },
      std::chrono::seconds(60));
  if (!up) {
    // The output is still being captured; the log file tells what the start was doing.
    FAIL() << pipe << " did not answer within a minute: " << err.Message() << "\ncorehost's log ends with:\n"
           << logTail();
  }
  EXPECT_GT(answer.ServerTime, 0);
  // The backend's pipe answers "/ping" from the start's first moments; its routes, and every
  // other pipe of the backend, once the services run.
  if (std::string_view(pipe) == kBackendPipe) {
    err = client->GET("/", std::chrono::seconds(60));
    EXPECT_FALSE(err) << "the backend's routes did not answer: " << err.Message();
  }
}

int CorehostTest::terminate(base::Command& corehost) {
  ::kill(corehost.Pid(), SIGTERM);
  if (!await([&] { return testmain::ChildExited(corehost.Pid()); }, std::chrono::minutes(2))) {
    ADD_FAILURE() << "corehost still ran two minutes after SIGTERM; its log ends with:\n" << logTail();
    ::kill(corehost.Pid(), SIGKILL);
  }
  corehost.Wait().IgnoreError();
  return corehost.ExitCode();
}

std::pair<std::string, base::Error> CorehostTest::curl(const char* pipe, const std::string& path, const std::string& body) {
  auto socket = platform::PipeSocketPath(pipe);
  EXPECT_TRUE(socket.ok());
  std::vector<std::string> args = {"-sS", "-m", "120", "-w", "\n%{http_code}", "--unix-socket", *socket};
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  args.push_back("http://ipc" + path);
  base::Command c("curl", args);
  return c.Output();
}

std::string CorehostTest::stream(const char* pipe, const std::string& path, const std::string& want) {
  auto socket = platform::PipeSocketPath(pipe);
  EXPECT_TRUE(socket.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Command c(ctx, "curl", {"-sS", "-N", "-m", "60", "--unix-socket", *socket, "http://ipc" + path});
  auto out = c.StdoutPipe();
  EXPECT_TRUE(out.ok());
  if (!out.ok() || c.Start()) return std::string();
  std::string got;
  char buf[4096];
  while (!base::Contains(got, want)) {
    auto n = (*out)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    got.append(buf, *n);
  }
  cancel();
  c.Wait().IgnoreError();  // killed once the text came, or curl's own time-out
  return got;
}

void CorehostTest::trustAuthority(const std::string& pem, const std::string& name) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(ca, nullptr);
  unsigned char* der = nullptr;
  int n = i2d_X509(ca, &der);
  X509_free(ca);
  std::filesystem::create_directories(root_ + "/.local/certstores/Root");
  std::ofstream(root_ + "/.local/certstores/Root/" + name + ".cer", std::ios::binary).write(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
}

}  // namespace norvak
