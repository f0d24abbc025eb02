/*
 * Checks the merge, the sharing mode, the kept settings and the two writers against fake hosts.
 * Tables drive the pure functions; Metadata is driven through FakeHost, which answers at once, and
 * GatheringHost, which holds its answers until four questions are outstanding. The writer tests
 * use a per-process temporary directory as root, run WriteRunConfig before WriteDaemonJSON because
 * the second reads a file of the first, and remove the directory at the end.
 */
#include "osmason/pkg/init/metadata/metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <nlohmann/json.hpp>

namespace norvak::osmason::init::metadata {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

base::Result<int> Mtu1400() { return 1400; }

// Each case checks only the keys it is about, so a key added to the output does not disturb the
// others.
TEST(DaemonConfiguration, TheVMsKeysMergedIntoTheUsers) {
  struct Case {
    std::string name, user;
    FlatSettings s;
    bool wsl2 = false, sealcell = false;
    std::function<void(const json&)> check;
  };
  FlatSettings none;
  FlatSettings snap;
  snap.UseContainerdSnapshotter = true;
  snap.DefaultSnapshotter = "overlayfs";
  FlatSettings v6;
  v6.IpV6Only = true;
  std::vector<Case> cases = {
      {"hosts: fd:// first, then the user's", R"({"hosts":["tcp://0.0.0.0:2375","fd://",5]})", none, false, false,
       [](const json& c) { EXPECT_EQ(json({"fd://", "tcp://0.0.0.0:2375"}), c["hosts"]); }},
      {"hosts as a single text", R"({"hosts":"tcp://x"})", none, false, false,
       [](const json& c) { EXPECT_EQ(json({"fd://"}), c["hosts"]); }},
      {"defaults", "{}", none, false, false,
       [](const json& c) {
         EXPECT_EQ(false, c["userland-proxy"]);
         EXPECT_EQ("unconfined", c["seccomp-profile"]);
         EXPECT_EQ(true, c["features"]["cdi"]);
         // The input has no mtu, so the value comes from Mtu1400.
         EXPECT_EQ(1400, c["mtu"]);
         EXPECT_EQ(json({"registry.norvak.internal:5555"}), c["insecure-registries"]);
       }},
      {"the user's choices stay", R"({"userland-proxy":true,"seccomp-profile":"p.json","mtu":9000,"storage-driver":"vfs"})",
       snap, false, false,
       [](const json& c) {
         EXPECT_EQ(true, c["userland-proxy"]);
         EXPECT_EQ("p.json", c["seccomp-profile"]);
         EXPECT_EQ(9000, c["mtu"]);
         // The snapshotter setting is on in this case, yet it only adds its features flag; the
         // user's driver wins over DefaultSnapshotter.
         EXPECT_EQ("vfs", c["storage-driver"]);
         EXPECT_EQ(true, c["features"]["containerd-snapshotter"]);
       }},
      {"snapshotter default", R"({"storage-driver":null,"features":null})", snap, false, false,
       [](const json& c) { EXPECT_EQ("overlayfs", c["storage-driver"]); }},
      {"proxies are dropped", R"({"proxies":{"http-proxy":"x"}})", none, false, false,
       [](const json& c) { EXPECT_FALSE(c.contains("proxies")); }},
      {"user runtimes kept beside the added ones", R"({"runtimes":{"mine":{"path":"/x"}}})", none, true, true,
       [](const json& c) {
         // wsl2 and sealcell are both on, so two runtimes join the user's one.
         EXPECT_EQ("/x", c["runtimes"]["mine"]["path"]);
         EXPECT_EQ("nvidia-container-runtime", c["runtimes"]["nvidia"]["path"]);
         EXPECT_EQ("/usr/bin/stockade-runc", c["runtimes"]["stockade-runc"]["path"]);
         EXPECT_EQ("stockade-runc", c["default-runtime"]);
         EXPECT_EQ(false, c["builder"]["entitlements"]["network-host"]);
       }},
      {"IPv6 only keeps the user's prefix", R"({"fixed-cidr-v6":"fd00::/64","ipv6":false})", v6, false, false,
       [](const json& c) {
         // The user's false is overwritten, while the prefix is only a default and gives way.
         EXPECT_EQ(true, c["ipv6"]);
         EXPECT_EQ("fd00::/64", c["fixed-cidr-v6"]);
         EXPECT_EQ("true", c["default-network-opts"]["bridge"]["com.norvak.network.enable_ipv6"]);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = OverwriteDaemonConfiguration(c.user, c.s, {{"fd://"}, c.wsl2, c.sealcell, Mtu1400});
    ASSERT_TRUE(out.ok()) << out.error().Message();
    c.check(json::parse(*out));
  }
  // The MTU query matters only because the input has no mtu. The exact text pins the order of the
  // two wraps.
  auto no_eth0 = OverwriteDaemonConfiguration("{}", none, {{"fd://"}, false, false, [] {
                                                 return base::Result<int>(base::Error::New("Link not found"));
                                               }});
  EXPECT_EQ("adding MTU: getting eth0 link: Link not found", no_eth0.error().Message());
  // features may be missing or null but no other type, and the whole document has to be an object.
  EXPECT_FALSE(OverwriteDaemonConfiguration(R"({"features":3})", none, {{"fd://"}, false, false, Mtu1400}).ok());
  EXPECT_FALSE(OverwriteDaemonConfiguration("[]", none, {{"fd://"}, false, false, Mtu1400}).ok());
}

// Switches left out of a row are false. The rows with two switches show precedence: Windows
// containers win over the WSL engine, and WslEnableGrpcfuse turns wsl2builtin into grpcfuse. The
// framework without its VirtioFS switch gives hostfold.
TEST(FileSharing, ModeByHostAndSettings) {
  struct {
    std::string os;
    FlatSettings s;
    std::string mode;
  } cases[] = {
      {"linux", {}, "virtiofs"},
      {"windows", {.WslEngineEnabled = true}, "wsl2builtin"},
      {"windows", {.WslEngineEnabled = true, .WslEnableGrpcfuse = true}, "grpcfuse"},
      {"windows", {.UseWindowsContainers = true, .WslEngineEnabled = true}, "windowsNorvakd"},
      {"darwin", {.UseLibkrun = true}, "virtiofs"},
      {"darwin", {.UseVirtualizationFramework = true}, "hostfold"},
      {"darwin", {.UseGrpcfuse = true}, "grpcfuse"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.mode, *FileSharingMode(c.os, c.s)) << c.os;
  EXPECT_EQ("unknown hostOS: plan9", FileSharingMode("plan9", {}).error().Message());
}

// A host whose backend fails until told otherwise, and counts what it is asked.
class FakeHost : public Host {
 public:
  bool up = false;
  // Keys left out keep the defaults of FlatSettings, such as WslEngineEnabled = false.
  std::string flat = R"({"networkType":"gvisor","tunnelryCIDR":"192.168.65.0/24","containerIsolation":true,"filesharingDirectories":["/Users","/tmp"]})";
  int asked = 0;
  base::Result<std::string> FlatSettingsJSON(const base::Context&) override {
    asked++;
    if (!up) return base::Error::New("backend not reachable");
    return flat;
  }
  base::Result<HostInfo> SystemInfo(const base::Context&) override { return HostInfo{"windows", "10"}; }
  base::Result<TelemetryConfig> Telemetry(const base::Context&) override { return TelemetryConfig{true, ""}; }
  base::Result<std::string> DaemonJSON(const base::Context&) override { return std::string(R"({"debug":true})"); }
};

// asked ends at 2, one for the failure and one for the success. The last GetSettings is served
// from the kept value, so the changed body never shows.
TEST(Settings, AFailedFetchIsAskedAgainAndASuccessfulOneKept) {
  auto host = std::make_shared<FakeHost>();
  Metadata m(host, "", Mtu1400);
  auto bg = base::Context::Background();
  EXPECT_FALSE(m.GetSettings(bg).ok());
  host->up = true;
  auto s = m.GetSettings(bg);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ("gvisor", s->NetworkType);
  EXPECT_EQ((std::vector<std::string>{"/Users", "/tmp"}), s->FilesharingDirectories);
  host->flat = R"({"networkType":"changed"})";
  EXPECT_EQ("gvisor", m.GetSettings(bg)->NetworkType);  // kept for the VM's life
  EXPECT_EQ(2, host->asked);
}

TEST(RunConfig, FilesForTheRestOfTheVM) {
  // The process id keeps test processes that run at the same time out of each other's directories.
  auto root = fs::temp_directory_path() / ("metadata-" + std::to_string(::getpid()));
  auto host = std::make_shared<FakeHost>();
  host->up = true;
  Metadata m(host, root.string(), Mtu1400);
  auto bg = base::Context::Background();
  ASSERT_TRUE(m.WriteRunConfig(bg, true).ok());
  // The merge takes containerIsolation from the sealcell/enabled file just written; the
  // default-runtime check below depends on that.
  ASSERT_TRUE(m.WriteDaemonJSON(bg, true).ok());
  // A file that cannot be opened reads as empty text, so a missing one shows up as a failed
  // comparison.
  auto read = [&](const std::string& p) {
    std::ifstream in(root / p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ("gvisor", read("run/config/net/type"));
  EXPECT_EQ("192.168.65.7", read("run/config/net/services"));
  EXPECT_EQ("192.168.65.254", read("run/config/net/host"));
  EXPECT_EQ("# DNS requests are forwarded to the host. DHCP DNS options are ignored.\nnameserver 192.168.65.7\n",
            read("run/resolvconf/resolv.conf"));
  // The host is windows, with neither Windows containers nor the WSL engine set, so the last
  // choice remains. The wsl2 argument plays no part in it.
  EXPECT_EQ("grpcfuse", read("run/config/filesharing/mode"));
  EXPECT_FALSE(fs::exists(root / "run/config/userId"));  // empty user id: no file
  EXPECT_EQ("true", read("run/config/sealcell/enabled"));
  auto cfg = json::parse(read("run/config/norvak/daemon.json"));
  EXPECT_EQ("stockade-runc", cfg["default-runtime"]);  // isolation read from the run configuration
  struct stat st {};
  ASSERT_EQ(0, ::stat((root / "run/config/norvak/daemon.json").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  fs::remove_all(root);
}

// A host that answers the VM's first four questions (the run configuration's three and the
// user's engine configuration) only while all four are outstanding at once, as a slow link to
// the host makes them wait. A failing one fails what needs it.
class GatheringHost : public FakeHost {
 public:
  // Empty matches no route, so no answer fails.
  std::string failing;  // the route whose answer is an error
  base::Result<std::string> FlatSettingsJSON(const base::Context& ctx) override {
    if (auto err = gather(ctx, "/app/settings/flat")) return err;
    return flat;
  }
  base::Result<HostInfo> SystemInfo(const base::Context& ctx) override {
    if (auto err = gather(ctx, "/system/info")) return err;
    return HostInfo{"windows", "10"};
  }
  base::Result<TelemetryConfig> Telemetry(const base::Context& ctx) override {
    if (auto err = gather(ctx, "/telemetry")) return err;
    return TelemetryConfig{true, ""};
  }
  base::Result<std::string> DaemonJSON(const base::Context& ctx) override {
    if (auto err = gather(ctx, "/engine/daemon.json")) return err;
    return std::string(R"({"debug":true})");
  }

 private:
  // Counts the caller in, then waits until four have arrived. waiting_ never goes down, so a fifth
  // question, such as a repeated request for daemon.json, passes at once.
  base::Error gather(const base::Context&, const std::string& route) {
    std::unique_lock lock(m_);
    waiting_++;
    // The fourth arrival wakes the three that wait; its own wait finds the condition true already.
    cv_.notify_all();
    // Bounded: a VM that asks one question after the other gets an error, not a hang.
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= 4; })) {
      return base::Errorf("%s asked alone", route);
    }
    // Tested after the wait, so the failing route still counts as one of the four and does not
    // hold up the others.
    if (route == failing) return base::Errorf("%s failed", route);
    return {};
  }
  // Guards waiting_. wait_for releases it while waiting, which lets the next caller in to be
  // counted.
  std::mutex m_;
  std::condition_variable cv_;
  int waiting_ = 0;
};

// Proves that the requests overlap: asked one after the other, the first would time out and its
// error would not match the expected text.
TEST(RunConfig, TheHostsAnswersAreAskedForAtOnce) {
  struct Case {
    std::string failing;
    // Where runConfig is set, daemonJSON is not compared, as the second write is not tried.
    std::string runConfig, daemonJSON;  // the errors of the two writes, in their order
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"/app/settings/flat", "/app/settings/flat failed", ""},
      {"/system/info", "/system/info failed", ""},
      {"/telemetry", "/telemetry failed", ""},
      // The engine's file fails alone, once the run configuration is written.
      {"/engine/daemon.json", "", "fetching daemon.json from the host: /engine/daemon.json failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    auto root = fs::temp_directory_path() / ("metadata-gather-" + std::to_string(::getpid()));
    // New for each case, so that neither the count of arrivals nor kept answers carry over.
    auto host = std::make_shared<GatheringHost>();
    host->failing = c.failing;
    Metadata m(host, root.string(), Mtu1400);
    auto bg = base::Context::Background();
    base::Error err = m.WriteRunConfig(bg, true);
    EXPECT_EQ(c.runConfig, err ? err.Message() : "");
    // The answers are checked before the first write, so an error leaves no net/type behind.
    EXPECT_EQ(!err, fs::exists(root / "run/config/net/type"));
    if (!err) {
      // When /engine/daemon.json fails, WriteRunConfig drops that error and nothing is kept, so
      // this call asks again and reports the failure with its own prefix.
      base::Error daemonErr = m.WriteDaemonJSON(bg, true);
      EXPECT_EQ(c.daemonJSON, daemonErr ? daemonErr.Message() : "");
      EXPECT_EQ(!daemonErr, fs::exists(root / "run/config/norvak/daemon.json"));
    }
    // Every case uses the same directory name; a leftover net/type would spoil the next existence
    // check.
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace norvak::osmason::init::metadata
