// init in the local VM starting the engine through its lifecycle server, and a container
// run through the engine's proxied socket.
#include <gtest/gtest.h>

#include "osmason/cmd/init/localvm_test.h"
#include "tests/container_run.h"

namespace initvmtest {
namespace {

// The engine daemon's processes (the engine service it becomes) inside the VM of pid1, one
// line each.
std::string EngineProcesses(pid_t pid1) {
  struct stat vm {};
  if (::stat(("/proc/" + std::to_string(pid1) + "/ns/pid").c_str(), &vm) != 0) return "";
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    struct stat ns {};
    if (::stat((e.path() / "ns" / "pid").c_str(), &ns) != 0 || ns.st_ino != vm.st_ino) continue;
    std::string cmd = Slurp(e.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find("system service") != std::string::npos) out += cmd + "\n";
  }
  return out;
}

// The engine end to end: init starts the lifecycle server through the image's start script
// once the VM is ready, the lifecycle server starts containerd and the engine daemon, the
// engine answers through its proxy, the lifecycle API (from the host, through the VM folder)
// stops it, and the power-off leaves nothing behind.
TEST_F(LocalVM, EngineThroughLifecycleServer) {
  for (const char* tool : {"containerd", "podman", "runc", "bash"}) {
    if (!norvak::base::LookPath(tool).ok()) GTEST_SKIP() << "needs " << tool;
  }
  auto backend_owner = std::make_unique<Backend>((dir_ / "sockets" / "backend.sock").string());
  Backend& backend = *backend_owner;
  WriteEngineStartScript();
  Boot({"NORVAK_ENGINE_START_SCRIPT=/var/lib/norvak-data/start-norvak"}, (dir_ / "data").string());
  if (HasFatalFailure()) return;

  // The lifecycle API from the host: its pipe carried to the VM folder's socket.
  fs::create_directories(dir_ / "pipes");
  fs::permissions(dir_ / "pipes", fs::perms::owner_all);
  fs::create_symlink(dir_ / "sockets" / "lifecycle-server.sock", dir_ / "pipes" / "norvakLifecycleServer");
  ::setenv("NORVAK_PIPE_DIR", (dir_ / "pipes").c_str(), 1);
  auto lifecycle = norvak::osmason::common::client::NewClientForPath("e2e", R"(\\.\pipe\norvakLifecycleServer)");
  auto bg = norvak::base::Context::Background();
  EXPECT_TRUE(norvak::testmain::WaitUntil([&] { return !lifecycle->Ping(bg); })) << backend.Events();

  // The engine through the VM end of the host's engine connection, from the VM folder.
  std::string proxy = (dir_ / "sockets" / "engine.sock").string();
  EXPECT_TRUE(norvak::testmain::WaitUntil([&] { return Curl(proxy, "GET", "/_ping") == std::make_pair(std::string("OK"), std::string("200")); }))
      << backend.Events();
  EXPECT_TRUE(norvak::testmain::WaitUntil([&] { return backend.Events().find(R"("norvak":"running")") != std::string::npos; }))
      << backend.Events();
  EXPECT_NE("", EngineProcesses(pid1_));
  auto [version, code] = Curl(proxy, "GET", "/version");
  EXPECT_EQ("200", code);
  EXPECT_NE(std::string::npos, version.find("ApiVersion")) << version;

  // A container through our engine client, its image brought in over the same socket.
  if (norvak::base::LookPath("busybox").ok()) {
    ImportBusybox(proxy);
    if (HasFatalFailure()) return;
    norvak::e2e::ContainerRun run;
    norvak::e2e::RunContainer("unix://" + proxy, "localhost/busybox:latest", name_, "echo hello from the VM; exit 7",
                              &run);
    EXPECT_EQ(7, run.status);
    EXPECT_EQ("hello from the VM\n", run.out);
  }

  // Stopping through the lifecycle API: the daemon is gone when the call returns; the proxy
  // stays and refuses to reach it.
  auto [sctx, scancel] = norvak::base::WithTimeout(bg, 10s);
  auto stopped = lifecycle->ShutdownNorvak(sctx);
  scancel();
  EXPECT_FALSE(stopped) << stopped.Message();
  EXPECT_EQ("", EngineProcesses(pid1_));
  EXPECT_NE(std::string::npos, backend.Events().find(R"("norvak":"stopping")")) << backend.Events();

  auto [body, ccode] = Curl(control_, "POST", "/shutdown");
  EXPECT_EQ("200", ccode);
  EXPECT_EQ("shutdown complete", body);
  auto [ctx, cancel] = norvak::base::WithTimeout(bg, kPatience);
  auto ending = vm_->Wait(ctx);
  cancel();
  ASSERT_TRUE(ending.ok()) << ending.error().Message();
  EXPECT_EQ("power-off", ending->String());
  std::vector<std::string> cgroups = vm_->CgroupDirs();
  EXPECT_FALSE(vm_->Cleanup());
  for (const auto& d : cgroups) EXPECT_FALSE(fs::exists(d)) << d;
  vm_.reset();
  EXPECT_EQ(std::string::npos, Slurp("/proc/self/mountinfo").find(name_));
  ::unsetenv("NORVAK_PIPE_DIR");
  backend_owner.reset();
  for (const auto& e : fs::directory_iterator(dir_ / "sockets")) ADD_FAILURE() << "left behind: " << e.path();
}


// A watch on a host folder: what happens to its entries.

}  // namespace
}  // namespace initvmtest
