// init in the local VM keeping a host folder and a synchronised file share in step: the
// lifecycle server's syncwright task (the conduit) provisions the share and hands out an
// agent stream, and the host drives a local endpoint and the agent's remote endpoint by hand.
#include <gtest/gtest.h>

#include "common/pkg/syncwright/filesharing/filesharing.h"
#include "osmason/cmd/init/localvm_test.h"
#include "platform/conn.h"
#include "sync/pkg/syncwright/syncwright.h"
#include "sync/pkg/synchronization/core/transition.h"
#include "sync/pkg/synchronization/endpoint/local/local.h"
#include "sync/pkg/synchronization/endpoint/remote/remote.h"

namespace initvmtest {
namespace {

namespace sync = norvak::sync;

// An agent stream: the upgrade request on the conduit's socket, answered with 101.
std::unique_ptr<sync::endpoint::remote::Connection> OpenAgent(const std::string& socket, const std::string& session) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket.c_str(), sizeof(a.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::string body = R"({"version":"0.18.0","mode":"synchronizer","sessionID":")" + session + R"("})";
  std::string request = "POST /syncwright/conduit/agent HTTP/1.1\r\nHost: conduit\r\nConnection: Upgrade\r\n"
                        "Upgrade: tcp\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head.push_back(c);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  return std::make_unique<sync::endpoint::remote::FdConnection>(fd);
}

std::vector<sync::core::Problem> Cycle(sync::endpoint::Endpoint& alpha, sync::endpoint::Endpoint& beta) {
  auto bg = norvak::base::Context::Background();
  auto a = alpha.Scan(bg, nullptr, false);
  auto b = beta.Scan(bg, nullptr, false);
  EXPECT_FALSE(a.error) << a.error.Message();
  EXPECT_FALSE(b.error) << b.error.Message();
  auto changes = sync::core::Diff("", b.snapshot.content, a.snapshot.content);
  auto deps = sync::core::TransitionDependencies(changes);
  auto staged = beta.Stage(deps.paths, deps.digests);
  EXPECT_TRUE(staged.ok()) << (staged.ok() ? "" : staged.error().Message());
  if (!staged.ok()) return {};
  if (staged->receiver) {
    EXPECT_FALSE(alpha.Supply(staged->paths, staged->signatures, *staged->receiver));
  }
  auto t = beta.Transition(bg, changes);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().Message());
  return t.ok() ? t->problems : std::vector<sync::core::Problem>{};
}

// Every entry below a folder: its relative path, kind and bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Not fs::relative: it resolves links, and the VM's tree is reached through /proc/PID/root.
    std::string rel = it->path().string().substr(root.string().size() + 1);
    out[rel] = it->is_directory() ? "dir" : "file:" + Slurp(it->path());
  }
  return out;
}

TEST_F(LocalVM, HostFolderAndShareKeptInStepThroughTheAgent) {
  // The lifecycle server's tasks run beside containerd, which it starts first.
  if (!norvak::base::LookPath("containerd").ok()) GTEST_SKIP() << "needs containerd";
  auto backend = std::make_unique<Backend>((dir_ / "sockets" / "backend.sock").string());
  WriteEngineStartScript();
  Boot({"NORVAK_ENGINE_START_SCRIPT=/var/lib/norvak-data/start-norvak", "SYNCWRIGHT_NORVAK_DESKTOP_VM=1"},
       (dir_ / "data").string());
  if (HasFatalFailure()) return;
  const std::string conduit = root_ + "/run/guest-services/syncwright-conduit.sock";
  const std::string share = "fshr_" + std::string(40, 'd') + "000";
  const std::string session = "sync_" + std::string(43, 'E');
  ASSERT_TRUE(norvak::testmain::WaitUntil([&] {
    return Curl(conduit, "POST", "/syncwright/conduit/file-shares/" + share).second == "201";
  })) << backend->Events();
  // The share as containers see it, below the second selfowner mount.
  const fs::path vmRoot = fs::path(root_) / "run/syncwright-file-shares" / share / "root";
  EXPECT_TRUE(fs::is_directory(fs::path(root_) / "run/syncwright-file-shares" / share));

  const fs::path host = dir_ / "host-folder";
  fs::create_directories(host / "src" / "deep");
  std::ofstream(host / "src" / "main.c") << "int main() { return 0; }\n";
  std::ofstream(host / "src" / "deep" / "big.bin") << std::string(1 << 20, 'z');
  fs::create_directories(host / "empty");
  ::setenv("SYNCWRIGHT_DATA_DIRECTORY", (dir_ / "host-engine").c_str(), 1);
  sync::synchronization::Configuration config;
  config.set_synchronizationmode(static_cast<int32_t>(sync::core::SynchronizationMode::OneWayReplica));
  config.set_permissionsmode(static_cast<int32_t>(sync::core::PermissionsMode::Manual));
  config.set_defaultfilemode(0644);
  config.set_defaultdirectorymode(0755);
  config.set_defaultowner("id:1234");
  config.set_defaultgroup("id:2345");
  config.set_watchmode(static_cast<int32_t>(sync::synchronization::WatchMode::NoWatch));
  auto alpha = sync::endpoint::local::NewEndpoint({}, host.string(), session, sync::synchronization::Version::Version1,
                                                  config, true);
  ASSERT_TRUE(alpha.ok()) << alpha.error().Message();
  auto stream = OpenAgent(conduit, session);
  ASSERT_TRUE(stream);
  auto beta = sync::endpoint::remote::NewEndpoint({}, std::move(stream), "/run/syncwright-file-shares/" + share + "/root",
                                                  session, sync::synchronization::Version::Version1, config, false);
  ASSERT_TRUE(beta.ok()) << beta.error().Message();

  EXPECT_TRUE(Cycle(**alpha, **beta).empty());
  EXPECT_EQ(Tree(host), Tree(vmRoot));
  struct stat st {};
  ASSERT_EQ(::stat((vmRoot / "src" / "main.c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  ASSERT_EQ(::stat((vmRoot / "src" / "deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(st.st_uid, 1234u);

  // A change and a removal on the host reach the share at the next cycle.
  std::ofstream(host / "src" / "deep" / "big.bin", std::ios::app) << "tail";
  fs::remove(host / "src" / "main.c");
  EXPECT_TRUE(Cycle(**alpha, **beta).empty());
  EXPECT_EQ(Tree(host), Tree(vmRoot));
  // The storage holds the same tree the mount shows.
  EXPECT_EQ(Tree(host), Tree(fs::path(root_) / "var/lib/syncwright/file-shares" / share / "root"));

  EXPECT_FALSE((*beta)->Shutdown());
  EXPECT_FALSE((*alpha)->Shutdown());
  ::unsetenv("SYNCWRIGHT_DATA_DIRECTORY");
  auto [body, code] = Curl(control_, "POST", "/shutdown");
  EXPECT_EQ("200", code) << body;
  auto [ctx, cancel] = norvak::base::WithTimeout(norvak::base::Context::Background(), kPatience);
  auto ending = vm_->Wait(ctx);
  cancel();
  ASSERT_TRUE(ending.ok()) << ending.error().Message();
  EXPECT_FALSE(vm_->Cleanup());
  vm_.reset();
  EXPECT_EQ(std::string::npos, Slurp("/proc/self/mountinfo").find(name_));
  backend.reset();
}

// The same road through the session layer: a share created by the coordinator reaches the
// VM's copy at its first cycle, and an edit of the copy comes back to the host folder. A
// container whose bind lies inside the folder mounts the copy, and the share stays while the
// container does.
TEST_F(LocalVM, AFileShareKeepsTheHostFolderAndTheVMCopyInStep) {
  for (const char* tool : {"containerd", "podman", "runc", "busybox"}) {
    if (!norvak::base::LookPath(tool).ok()) GTEST_SKIP() << "needs " << tool;
  }
  auto backend = std::make_unique<Backend>((dir_ / "sockets" / "backend.sock").string());
  WriteEngineStartScript();
  Boot({"NORVAK_ENGINE_START_SCRIPT=/var/lib/norvak-data/start-norvak", "SYNCWRIGHT_NORVAK_DESKTOP_VM=1"},
       (dir_ / "data").string());
  if (HasFatalFailure()) return;
  const std::string conduit = root_ + "/run/guest-services/syncwright-conduit.sock";
  ASSERT_TRUE(norvak::testmain::WaitUntil([&] { return fs::exists(conduit); })) << backend->Events();
  sync::syncwright::SetSide(sync::syncwright::Side::Host);
  ::setenv("SYNCWRIGHT_DATA_DIRECTORY", (dir_ / "host-engine").c_str(), 1);
  auto dial = [conduit](const norvak::base::Context& ctx)
      -> norvak::base::Result<std::unique_ptr<norvak::netconn::Conn>> {
    auto c = norvak::platform::DialUnix(ctx, conduit);
    if (!c.ok()) return c.error();
    return norvak::httpclient::NewSocketConn(std::move(*c));
  };
  sync::synchronization::RegisterProtocolHandler(::url::SSH, norvak::syncwright::client::NewDesktopProtocolHandler(dial));
  auto manager = sync::synchronization::Manager::NewManager({});
  ASSERT_TRUE(manager.ok());
  const fs::path host = dir_ / "home" / "project";
  fs::create_directories(host / "src");
  std::ofstream(host / "src" / "main.c") << "int main() { return 0; }\n";
  namespace fsh = norvak::syncwright::filesharing;
  const std::string engine = (dir_ / "sockets" / "engine.sock").string();
  auto podman = [engine](std::vector<std::string> args) {
    args.insert(args.begin(), {"--url", "unix://" + engine});
    return Command("podman", args).Output();
  };
  // The engine's containers and the sources of their mounts, as its client reports them.
  auto containers = [podman](const norvak::base::Context&) -> norvak::base::Result<std::vector<fsh::Container>> {
    auto [ids, err] = podman({"ps", "-a", "-q", "--no-trunc"});
    if (err) return err;
    std::vector<fsh::Container> out;
    for (const auto& container : norvak::base::Split(ids, "\n")) {
      if (container.empty()) continue;
      auto [sources, inspectErr] = podman({"inspect", "--format", "{{range .Mounts}}{{.Source}}\n{{end}}", container});
      if (inspectErr) return inspectErr;
      fsh::Container c{container, "", "", {}};
      for (const auto& source : norvak::base::Split(sources, "\n"))
        if (!source.empty()) c.mountSources.push_back(source);
      out.push_back(std::move(c));
    }
    return out;
  };
  auto coordinator = fsh::Coordinator::NewCoordinator({}, std::nullopt, manager->get(), containers, dial,
                                                      fsh::Places{(dir_ / "home").string(), (dir_ / "vm").string()});
  ASSERT_TRUE(coordinator.ok()) << coordinator.error().Message();
  auto id = (*coordinator)->Create(norvak::base::Context::Background(), host.string(), {});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  const fs::path vmRoot = fs::path(root_) / "run/syncwright-file-shares" / *id / "root";
  auto synced = [&](const fs::path& p, const std::string& want) {
    return norvak::testmain::WaitUntil([&] { return fs::exists(p) && Slurp(p) == want; });
  };
  EXPECT_TRUE(synced(vmRoot / "src" / "main.c", "int main() { return 0; }\n"));
  // Found once the share has completed its first cycle (the copy fills during it).
  EXPECT_TRUE(norvak::testmain::WaitUntil([&] {
    return (*coordinator)->Find(norvak::base::Context::Background(), (host / "src").string()) ==
           "/run/syncwright-file-shares/" + *id + "/root/src";
  }));
  std::ofstream(vmRoot / "src" / "from-vm.txt") << "written in the VM";
  EXPECT_TRUE(synced(host / "src" / "from-vm.txt", "written in the VM"));

  const auto bg = norvak::base::Context::Background();
  // A folder the host removes while the copy holds what cannot be synchronised (a named pipe)
  // is a conflict the listing shows; the copy keeps the folder.
  fs::create_directories(host / "src" / "gone");
  std::ofstream(host / "src" / "gone" / "f") << "f";
  EXPECT_TRUE(synced(vmRoot / "src" / "gone" / "f", "f"));
  ASSERT_EQ(::mkfifo((vmRoot / "src" / "gone" / "pipe").c_str(), 0644), 0);
  fs::remove_all(host / "src" / "gone");
  std::vector<std::string> conflicts;
  EXPECT_TRUE(norvak::testmain::WaitUntil([&] {
    auto l = (*coordinator)->List(bg, 0);
    conflicts.clear();
    if (l.ok() && l->shares.size() == 1)
      for (const auto& c : l->shares[0].Conflicts) conflicts.push_back(c.Root);
    return !conflicts.empty();
  }));
  EXPECT_EQ(conflicts, std::vector<std::string>{"src/gone"});
  EXPECT_TRUE(fs::exists(vmRoot / "src" / "gone" / "f"));

  ASSERT_TRUE(norvak::testmain::WaitUntil(
      [&] { return Curl(engine, "GET", "/_ping") == std::make_pair(std::string("OK"), std::string("200")); }));
  ImportBusybox(engine);
  if (HasFatalFailure()) return;
  fsh::MountRewriter rewriter;
  rewriter.FileShareFind = [&](const std::string& path) { return (*coordinator)->Find(bg, path); };
  auto bind = rewriter.RewriteMount(bg, {"bind", (host / "src").string(), "/work"});
  ASSERT_TRUE(bind.ok() && bind->Mount);
  const std::string copy = "/run/syncwright-file-shares/" + *id + "/root/src";
  EXPECT_EQ(bind->Mount->Source, copy);
  const std::string container = name_ + "-share";
  auto [ran, runErr] = podman({"run", "--name", container, "--network", "none", "-v", bind->Mount->Source + ":/work",
                               "localhost/busybox:latest", "sh", "-c",
                               "cat /work/main.c; echo from the container > /work/from-container.txt"});
  EXPECT_FALSE(runErr) << ran;
  EXPECT_EQ(ran, "int main() { return 0; }\n");
  EXPECT_TRUE(synced(host / "src" / "from-container.txt", "from the container\n"));
  EXPECT_EQ(podman({"inspect", "--format", "{{range .Mounts}}{{.Source}}{{end}}", container}).first, copy + "\n");
  // Even a stopped container keeps the share: it would mount a missing copy at its next start.
  EXPECT_EQ((*coordinator)->Delete(bg, *id, false).Message(), "file share in use");
  EXPECT_TRUE(fs::exists(vmRoot / "src" / "main.c"));
  EXPECT_FALSE(podman({"rm", container}).second);
  EXPECT_FALSE((*coordinator)->Delete(bg, *id, false));
  EXPECT_FALSE(fs::exists(fs::path(root_) / "var/lib/syncwright/file-shares" / *id));
  coordinator->reset();
  (*manager)->Shutdown();
  ::unsetenv("SYNCWRIGHT_DATA_DIRECTORY");
  auto [body, code] = Curl(control_, "POST", "/shutdown");
  EXPECT_EQ("200", code) << body;
  auto [ctx, cancel] = norvak::base::WithTimeout(norvak::base::Context::Background(), kPatience);
  auto ending = vm_->Wait(ctx);
  cancel();
  ASSERT_TRUE(ending.ok()) << ending.error().Message();
  EXPECT_FALSE(vm_->Cleanup());
  vm_.reset();
  backend.reset();
}

}  // namespace
}  // namespace initvmtest
