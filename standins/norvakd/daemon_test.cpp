#include "standins/norvakd/daemon.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/strings.h"
#include "base/testmain/wait.h"

namespace norvak::standins::norvakd {
namespace {

namespace fs = std::filesystem;

TEST(MakePlan, MapsTheDaemonsCommandLineAndConfiguration) {
  const std::vector<std::string> vm_args = {"--config-file", "/run/config/norvak/daemon.json", "--containerd",
                                            "/run/containerd/containerd.sock", "--pidfile", "/run/desktop/norvak.pid",
                                            "--swarm-default-advertise-addr=192.168.65.3", "--host-gateway-ip",
                                            "192.168.65.254"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* json;
    std::string want;  // the argument vector joined by blanks, or "error: <text>"
  } cases[] = {
      {"the VM's launch, activation socket", vm_args, R"({"hosts":["fd://"],"debug":true})",
       "podman --volumepath /var/lib/norvak/volumes --log-level=debug system service --time=0"},
      {"storage folders", {"--data-root=/d", "--exec-root", "/e"}, "", "podman --root /d --runroot /e system service --time=0"},
      {"configuration's storage", {}, R"({"data-root":"/var/lib/x"})", "podman --root /var/lib/x system service --time=0"},
      {"unix address", {"-H", "unix:///tmp/e.sock"}, "", "podman --volumepath /var/lib/norvak/volumes system service --time=0 unix:///tmp/e.sock"},
      {"tcp address refused", {}, R"({"hosts":["tcp://0.0.0.0:2375"]})", "error: unsupported host \"tcp://0.0.0.0:2375\""},
      {"option hidden in a value", {"--data-root", "--log-level=trace"}, "", "error: data-root must be an absolute path"},
      {"relative storage", {}, R"({"data-root":"x"})", "error: data-root must be an absolute path"},
      {"unknown flag", {"--iptables=false"}, "", "error: unknown flag: --iptables"},
      {"missing value", {"--pidfile"}, "", "error: flag needs an argument: --pidfile"},
      {"not an object", {}, "[1]", "error: daemon.json: not a JSON object"},
      {"bad log level", {}, R"({"log-level":"loud"})", "error: unknown log level \"loud\""},
      {"an insecure registry that would end its text", {}, R"({"insecure-registries":["a\"\ninsecure = false"]})",
       "error: daemon.json: insecure registry"},
      {"insecure registries not a list", {}, R"({"insecure-registries":"a:5000"})",
       "error: daemon.json: insecure-registries must be a list"},
  };
  for (const auto& c : cases) {
    auto plan = MakePlan(c.args, c.json);
    std::string got = plan ? base::Join(plan->argv, " ") : "error: " + plan.error().Message();
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
  }
  auto vm = MakePlan(vm_args, R"({"hosts":["fd://"],"features":{"containerd-snapshotter":true}})");
  ASSERT_TRUE(vm.ok());
  EXPECT_EQ("/run/desktop/norvak.pid", vm->pidfile);
  EXPECT_EQ((std::vector<std::string>{"--containerd", "--swarm-default-advertise-addr", "--host-gateway-ip", "features"}),
            vm->ignored);
  EXPECT_EQ("/run/config/norvak/daemon.json", ConfigFile(vm_args));

  // Network definitions live with the daemon's data, on the VM's data disk by default.
  for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "network_config_dir = \"/var/lib/norvak/networks\"\n"},
           {{"--data-root", "/d"}, "network_config_dir = \"/d/networks\"\n"},
           {{"--data-root", "/a\"b\\c"}, "network_config_dir = \"/a\\\"b\\\\c/networks\"\n"}}) {
    auto plan = MakePlan(args, "");
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    EXPECT_TRUE(base::Contains(plan->containers_conf, want)) << plan->containers_conf;
  }

  auto insecure = MakePlan({}, R"({"insecure-registries":["registry.norvak.internal:5555","192.168.65.254:5000"]})");
  ASSERT_TRUE(insecure.ok()) << insecure.error().Message();
  EXPECT_TRUE(insecure->ignored.empty());
  EXPECT_EQ(RegistriesConf("# the system's\nunqualified-search-registries = [\"x.example\"]", insecure->insecure_registries),
            "# the system's\nunqualified-search-registries = [\"x.example\"]\n"
            "\n[[registry]]\nlocation = \"registry.norvak.internal:5555\"\ninsecure = true\n"
            "\n[[registry]]\nlocation = \"192.168.65.254:5000\"\ninsecure = true\n");
}

// The real service behind the stand-in, reached over a socket handed to it by activation.
TEST(Norvakd, ServesTheEngineAPIOnAnActivatedSocket) {
  if (base::LookPath("podman").ok() == false || ::getuid() != 0) GTEST_SKIP() << "needs podman and root";
  fs::path dir = fs::temp_directory_path() / ("norvakd-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string sock = (dir / "e.sock").string();
  int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
  ASSERT_EQ(0, ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  ASSERT_EQ(0, ::listen(l, 16));

  base::Command d(NORVAKD_PATH, {"--data-root", (dir / "root").string(), "--exec-root", (dir / "run").string(),
                                 "--pidfile", (dir / "pid").string()});
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "NORVAKD_STATE_DIR=" + (dir / "state").string()};
  d.Env = env;
  d.ExtraFiles = {l};
  d.ListenFds = true;
  std::string log;
  d.Stderr = base::Stdio::Capture(&log);
  ASSERT_FALSE(d.Start());
  std::string answer;
  (void)testmain::WaitUntil([&] {
    base::Command curl("curl", {"-s", "--max-time", "5", "--unix-socket", sock, "http://engine/_ping"});
    return (answer = curl.Output().first) == "OK";
  });
  EXPECT_EQ("OK", answer);
  EXPECT_TRUE(fs::exists(dir / "pid"));
  base::Command create("curl", {"-s", "--max-time", "30", "--unix-socket", sock, "-H", "Content-Type: application/json",
                                "--data-binary", R"({"Name":"kept"})", "http://engine/networks/create"});
  auto [made, createErr] = create.Output();
  EXPECT_FALSE(createErr) << made;
  EXPECT_TRUE(fs::exists(dir / "root/networks/kept.conflist")) << made;
  EXPECT_EQ(0600u, static_cast<unsigned>(fs::status(dir / "state/containers.conf").permissions()) & 0777);
  ::kill(d.Pid(), SIGTERM);
  d.Wait().IgnoreError();
  ::close(l);
  EXPECT_FALSE(RemoveEngineFolder(dir.string()));
}

}  // namespace
}  // namespace norvak::standins::norvakd
