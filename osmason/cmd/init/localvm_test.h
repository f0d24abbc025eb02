// For the tests of init booted in the local VM: the VM's launcher around each test, the host's
// backend as the VM reaches it, and small readers of the VM's processes and control API.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <sstream>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/json_any.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/wait.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "osmason/pkg/common/client/client.h"
#include "platform/conn.h"
#include "platform/localvm/localvm.h"

namespace initvmtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvak::base::Command;

inline constexpr auto kPatience = 60s;  // bounds a failing test only
// init and the engine daemon as the VM image holds them.
inline const std::string kVMBin = std::string(norvak::platform::localvm::kVMProgramsDir) + "/bin";
inline const std::string kInit = kVMBin + "/init";

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Alive(pid_t pid) {
  std::string status = Slurp("/proc/" + std::to_string(pid) + "/status");
  return !status.empty() && status.find("State:\tZ") == std::string::npos;
}

inline std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream in(Slurp(norvak::base::Sprintf("/proc/%d/task/%d/children", pid, pid)));
  pid_t c;
  while (in >> c) out.push_back(c);
  return out;
}

inline std::pair<std::string, std::string> Curl(const std::string& socket, const std::string& method, const std::string& path) {
  Command c("curl", {"-s", "--max-time", "60", "-w", "\n%{http_code}", "--unix-socket", socket, "-X", method,
                     "http://vm" + path});
  auto out = c.Output().first;
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return {"", out};
  return {out.substr(0, nl), out.substr(nl + 1)};
}

// The host's backend as the VM reaches it (its socket in the VM folder): the settings and
// configuration the VM fetches at start, the host's time, and the events the VM pushes.
class Backend {
 public:
  // fileSharing: the settings that choose the VM's file-sharing mode (here WSL 2's own).
  explicit Backend(const std::string& socket, const std::string& extraSettings = "",
                   const std::string& fileSharing = R"("WslEngineEnabled":true,"WslEnableGrpcfuse":false)") {
    server_ = norvak::ipc::NewServer("backend", "backend");
    auto text = [](std::string body) { return [body](norvak::ipc::Session& s) { return s.String(body); }; };
    server_->GET("/app/settings/flat", text(R"({"TunnelryCIDR":"192.168.65.0/24","NetworkType":"gvisor",)" +
                                            extraSettings + fileSharing + "}"));
    for (auto [verb, path] : {std::pair<const char*, const char*>{"PUT", "/forwards/expose"}, {"DELETE", "/forwards/unexpose"}}) {
      auto record = [this, verb = std::string(verb)](norvak::ipc::Session& s) -> norvak::base::Error {
        norvak::base::json::Any f;
        if (auto err = s.Bind(f)) return err;
        std::lock_guard lock(m_);
        forwards_.push_back(verb + " " + norvak::base::json::Marshal(f).value_or(""));
        return s.OK();
      };
      if (std::string(verb) == "PUT") {
        server_->PUT(path, record);
      } else {
        server_->DELETE(path, record);
      }
    }
    // The engine's storage on the data folder: its overlay storage refuses the VM's overlay root.
    server_->GET("/engine/daemon.json", text(R"({"data-root":"/var/lib/norvak-data/engine"})"));
    server_->GET("/registry/access", [this](norvak::ipc::Session& s) {
      std::lock_guard lock(m_);
      return s.String(registryAccess_);
    });
    server_->GET("/system/info", text(R"({"Os":"windows","OsMajorVersion":"10"})"));
    server_->GET("/telemetry", text(R"({"SystemTelemetryEnabled":false,"UserId":""})"));
    server_->GET("/certificates", text(R"({"Authorities":"","Client":{}})"));
    server_->GET("/time", [](norvak::ipc::Session& s) {
      return s.String("\"" + norvak::base::FormatRFC3339Nano(norvak::base::Now()) + "\"");
    });
    server_->POST("/events", [this](norvak::ipc::Session& s) -> norvak::base::Error {
      norvak::base::json::Any ev;
      if (auto err = s.Bind(ev)) return err;
      std::lock_guard lock(m_);
      events_.push_back(norvak::base::json::Marshal(ev).value_or(""));
      return s.OK();
    });
    auto [ctx, cancel] = norvak::base::WithCancel(norvak::base::Context::Background());
    cancel_ = cancel;
    // init's own service beside it, on which init fetches the certificates.
    const std::string init = std::filesystem::path(socket).replace_filename("backend-init.sock").string();
    for (const std::string& path : {socket, init}) {
      auto l = norvak::platform::ListenUnix(path, 0600, nullptr);
      EXPECT_TRUE(l.ok()) << path;
      if (!l.ok()) return;
      auto* raw = listeners_.emplace_back(std::move(*l)).get();
      tasks_.emplace_back("backend", [this, raw, ctx = ctx] { server_->Run(ctx, *raw).IgnoreError(); });
    }
  }
  ~Backend() {
    if (cancel_) cancel_();
    tasks_.clear();
  }
  // The organisation's registry access policy that "/registry/access" answers from now on.
  void SetRegistryAccess(std::string json) {
    std::lock_guard lock(m_);
    registryAccess_ = std::move(json);
  }
  // The port forwards asked for so far: the verb and the record's JSON, one a line.
  std::string Forwards() {
    std::lock_guard lock(m_);
    std::string out;
    for (const auto& f : forwards_) out += f + "\n";
    return out;
  }
  // The events pushed so far, as JSON texts.
  std::string Events() {
    std::lock_guard lock(m_);
    std::string out;
    for (const auto& e : events_) out += e + "\n";
    return out;
  }

 private:
  std::unique_ptr<norvak::ipc::Server> server_;
  std::vector<std::unique_ptr<norvak::netconn::SocketListener>> listeners_;
  norvak::base::CancelFunc cancel_;
  std::list<norvak::base::Task> tasks_;
  std::mutex m_;
  // No organisation policy: everything is allowed.
  std::string registryAccess_ = R"({"access":{"allowed":[{"key":"all","value":"0.0.0.0/0"},)"
                                R"({"key":"names","value":"."}]},"enabled":false,"times":{}})";
  std::vector<std::string> events_;
  std::vector<std::string> forwards_;
};

class LocalVM : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!norvak::base::LookPath("curl").ok() || !norvak::base::LookPath("nsenter").ok()) {
      GTEST_SKIP() << "needs util-linux and curl";
    }
    name_ = "norvak-e2e-" + std::to_string(::getpid());
    dir_ = fs::temp_directory_path() / name_;
    fs::create_directories(dir_ / "sockets");
  }

  void TearDown() override {
    // Whatever happened: the launcher thaws, kills, waits and removes what it made.
    if (ticker_ > 0) ::kill(ticker_, SIGKILL);
    if (nsenter_ && nsenter_->Pid() > 0) {
      ::kill(nsenter_->Pid(), SIGKILL);
      nsenter_->Wait().IgnoreError();  // killed on purpose
    }
    if (vm_) {
      if (!vm_->Ended()) vm_->Kill(norvak::base::Context::Background()).IgnoreError();
      vm_->Cleanup().IgnoreError();  // checked by the test on its own path
      vm_.reset();
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Boot(std::vector<std::string> env = {}, const std::string& data = "") {
    norvak::platform::localvm::Config c;
    c.Name = name_;
    c.StateDir = (dir_ / "state").string();
    c.SocketDir = (dir_ / "sockets").string();
    c.DataDir = data;
    c.ProgramsDir = NORVAK_VM_PROGRAMS_DIR;
    c.InitPath = kInit;
    c.Env = {"NORVAK_LOCAL_VM=1"};
    c.Env.insert(c.Env.end(), env.begin(), env.end());
    auto vm = norvak::platform::localvm::VM::Launch(c);
    ASSERT_TRUE(vm.ok()) << vm.error().Message();
    vm_ = std::move(*vm);
    pid1_ = vm_->Pid();
    freezer_ = vm_->FreezerDir();
    root_ = "/proc/" + std::to_string(pid1_) + "/root";
    control_ = (dir_ / "sockets" / "control-init.sock").string();
    ASSERT_TRUE(norvak::testmain::WaitUntil([&] { return Curl(control_, "GET", "/ping").second == "200"; }));
  }

  // What the VM image holds for the engine, in the data folder: the engine daemon, containerd's
  // configuration, the file-share mount helper, and the start script that runs init's program
  // again as the lifecycle server.
  void WriteEngineStartScript() {
    fs::create_directories(dir_ / "data");
    fs::copy_file(NORVAK_SOURCE_DIR "/osmason/image/mount.selfowner", dir_ / "data" / "mount.selfowner",
                  fs::copy_options::overwrite_existing);
    fs::path script = dir_ / "data" / "start-norvak";
    {
      std::ofstream out(script);
      out << "#!/bin/bash\nset -e\ninstall -m 0755 /var/lib/norvak-data/mount.selfowner /usr/sbin/mount.selfowner\n"
          << "mkdir -p /usr/local/bin /etc/containerd\n"
          << "ln -sf " << kVMBin << "/norvakd /usr/local/bin/norvakd\n"
          << "cat > /etc/containerd/containerd.toml <<EOF\n"
          << "version = 2\nroot = \"/var/lib/norvak-data/containerd\"\nstate = \"/run/containerd\"\n"
          << "disabled_plugins = [\"io.containerd.grpc.v1.cri\"]\n"
          << "[grpc]\naddress = \"/run/containerd/containerd.sock\"\nEOF\n"
          << "exec -a lifecycle-server " << kInit << "\n";
    }
    fs::permissions(script, fs::perms::owner_all);
  }

  // A busybox image, made from this machine's busybox, imported into the engine behind socket
  // as localhost/busybox:latest.
  void ImportBusybox(const std::string& socket) {
    auto busybox = norvak::base::LookPath("busybox");
    ASSERT_TRUE(busybox.ok()) << "needs busybox";
    fs::create_directories(dir_ / "busybox" / "bin");
    fs::copy_file(*busybox, dir_ / "busybox" / "bin" / "busybox", fs::copy_options::overwrite_existing);
    for (const char* tool : {"sh", "echo", "cat"})
      if (!fs::is_symlink(dir_ / "busybox" / "bin" / tool)) fs::create_symlink("busybox", dir_ / "busybox" / "bin" / tool);
    std::string tarball = (dir_ / "busybox.tar").string();
    ASSERT_FALSE(Command("tar", {"-C", (dir_ / "busybox").string(), "-cf", tarball, "."}).Run());
    Command import("podman", {"--url", "unix://" + socket, "import", "--change", "CMD [\"/bin/sh\"]", tarball,
                              "localhost/busybox:latest"});
    std::string out;
    import.Stdout = norvak::base::Stdio::Capture(&out);
    import.Stderr = norvak::base::Stdio::Capture(&out);
    ASSERT_FALSE(import.Run()) << out;
  }

  // Boots with an engine start script that starts nothing and never fails.
  void BootWithoutEngine() {
    fs::create_directories(dir_ / "data");
    {
      std::ofstream out(dir_ / "data" / "start-norvak");
      out << "#!/bin/sh\nexec sleep infinity\n";
    }
    fs::permissions(dir_ / "data" / "start-norvak", fs::perms::owner_all);
    Boot({"NORVAK_ENGINE_START_SCRIPT=/var/lib/norvak-data/start-norvak"}, (dir_ / "data").string());
  }

  std::string name_;
  fs::path dir_;
  std::string freezer_;
  std::unique_ptr<norvak::platform::localvm::VM> vm_;
  std::unique_ptr<Command> nsenter_;
  pid_t pid1_ = 0, ticker_ = 0;
  std::string root_, control_;
};

}  // namespace initvmtest
