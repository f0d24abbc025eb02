// A user's own WSL distribution with the product's integration, as the user meets it: the
// distribution's /var/run/norvak.sock answers the engine API, and containers created through it
// bind the distribution's own folders and that socket.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "cli/context/store/store.h"
#include "standins/wsl/wsl_testing.h"
#include "tests/container_run.h"
#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

constexpr const char* kUserDistro = "Ubuntu";

class ProductGuestlinkTest : public ProductE2ETest {
 protected:
  // A busybox-static distribution with the user u, registered before the product starts: the
  // first registered is WSL's default, which the product integrates unless told otherwise.
  // addToImage: more of the distribution's own files, given its root before the import.
  void registerUserDistro(const std::function<void(const std::string& root)>& addToImage = {}) {
    const std::string root = dir_ + "/user-image";
    for (auto d : {"/bin", "/usr/bin", "/etc", "/root", "/home/u/src", "/tmp", "/var/run"}) fs::create_directories(root + d);
    fs::copy_file(*base::LookPath("busybox"), root + "/bin/busybox");
    std::string applets;
    base::Command list(root + "/bin/busybox", {"--list"});
    list.Stdout = base::Stdio::Capture(&applets);
    ASSERT_FALSE(list.Run());
    for (std::string_view a : base::Fields(applets)) {
      std::error_code ec;  // the list names busybox itself
      fs::create_symlink("busybox", root + "/bin/" + std::string(a), ec);
    }
    // Debian's static busybox has no addgroup: the integration's group set-up takes these.
    for (const char* tool : {"/usr/sbin/groupadd", "/usr/sbin/usermod"}) {
      ASSERT_FALSE(wsl::testing::CopyWithLibraries(tool, root));
    }
    fs::copy_file("/etc/login.defs", root + "/etc/login.defs");
    std::ofstream(root + "/etc/passwd") << "root:x:0:0:root:/root:/bin/sh\nu:x:1000:1000:U:/home/u:/bin/sh\n";
    std::ofstream(root + "/etc/group") << "root:x:0:\nu:x:1000:\n";
    std::ofstream(root + "/etc/wsl.conf") << "[user]\ndefault = u\n";
    // The command-line tool the integration looks for on the search path (the product's tools
    // have no Linux build yet): without it the readiness check fails and the integration ends.
    std::ofstream(root + "/usr/bin/norvak") << "#!/bin/sh\nexit 0\n";
    fs::permissions(root + "/usr/bin/norvak", fs::perms(0755));
    std::ofstream(root + "/home/u/src/main.c") << "int main() { return 0; }\n";
    ASSERT_EQ(::chown((root + "/home/u").c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chown((root + "/home/u/src").c_str(), 1000, 1000), 0);
    if (addToImage) addToImage(root);
    base::Command tar("tar", {"-C", root, "-cf", dir_ + "/user.tar", "."});
    ASSERT_FALSE(tar.Run());
    base::Command import(NORVAK_WSL_PATH, {"--import", kUserDistro, dir_ + "/user-distro", dir_ + "/user.tar"});
    std::string out;
    import.Stdout = base::Stdio::Capture(&out);
    import.Stderr = base::Stdio::Capture(&out);
    ASSERT_FALSE(import.Run()) << out;
    // The guestlink this build publishes loads shared libraries (the product's own among
    // them) that a user's distribution does not hold: linked into its tree where the loader
    // looks.
    base::Command ldd("ldd", {std::string(NORVAK_VM_PROGRAMS_DIR) + "/bin/guestlink"});
    auto [libs, lddErr] = ldd.Output();
    ASSERT_FALSE(lddErr) << lddErr.Message();
    const std::string tree = dir_ + "/user-distro/rootfs";
    fs::create_directories(tree + "/lib/x86_64-linux-gnu");
    fs::create_directories(tree + "/lib64");
    for (const std::string& word : wsl::testing::LibraryPaths(libs)) {
      const bool loader = base::Contains(word, "/ld-linux");
      const std::string to = loader ? tree + "/lib64/" + fs::path(word).filename().string()
                                    : tree + "/lib/x86_64-linux-gnu/" + fs::path(word).filename().string();
      // The build's own libraries are linked (they are large); this machine's are copied, so
      // that nothing in the distribution can write to them.
      const std::string from = fs::canonical(word);
      std::error_code ec;
      if (base::HasPrefix(from, fs::canonical(NORVAK_VM_PROGRAMS_DIR).string() + "/")) fs::create_hard_link(from, to, ec);
      if (ec || !fs::exists(to)) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    }
  }

  // The product started with the distribution registered, once guestlink's socket in it answers.
  void startIntegrated() {
    registerUserDistro();
    if (HasFatalFailure()) return;
    startProduct();
    if (HasFatalFailure()) return;
    std::string ping;
    ASSERT_TRUE(await([&] { return (ping = curlUser("/_ping").first) == "OK"; }, std::chrono::minutes(2)))
        << ping << "\n" << output();
  }

  // The distribution's socket as the host reaches it: through its VM's root.
  std::string userSocket() {
    const std::string vm = readFile(dir_ + "/wsl/run/" + kUserDistro + "/vm");
    return vm.empty() ? "" : "/proc/" + vm + "/root/var/run/norvak.sock";
  }

  std::pair<std::string, base::Error> curlUser(const std::string& path) {
    base::Command c("curl", {"-sS", "--max-time", "60", "--unix-socket", userSocket(), "http://localhost" + path});
    return c.Output();
  }
};

// corehost integrates the distribution (its group, guestlink started as root from the folder
// the system distribution shares, the application's tools mounted) and guestlink's engine
// socket in it reaches the engine: "/info" names the distribution's CLI socket, and a container
// binds the user's own folder and the engine socket, both rewritten to what the VM sees.
TEST_F(ProductGuestlinkTest, TheUsersDistributionsSocketAnswersAndItsBindsAreRewritten) {
  startIntegrated();
  if (HasFatalFailure()) return;
  auto [info, infoErr] = curlUser("/info");
  ASSERT_FALSE(infoErr) << infoErr.Message() << "\n" << output();
  EXPECT_TRUE(base::Contains(info, "com.norvak.desktop.address=unix:///var/run/norvak-cli.sock")) << info;

  importBusybox();
  if (HasFatalFailure()) return;
  e2e::ContainerRun run;
  e2e::RunContainer("unix://" + userSocket(), kImage, "binds",
                    "cat /src/main.c; [ -S /var/run/norvak.sock ] && echo a socket", &run, "none",
                    {"/home/u/src:/src", "/var/run/norvak.sock:/var/run/norvak.sock"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "int main() { return 0; }\na socket\n") << run.err;
  stopProduct();
  // The user's distribution outlives the product, as on Windows; once it is gone, no process of
  // the WSL command is left waiting (the distribution's keeper carries the command line of the
  // call that started it).
  distro_->UnregisterAll();
  EXPECT_TRUE(await([&] { return e2e::processesOf(NORVAK_WSL_PATH, dir_).empty(); }))
      << e2e::processesOf(NORVAK_WSL_PATH, dir_).size() << " left";
}

// corehost's way into a user's distribution: the cross-distribution routes on the host pipe,
// through kindling's router to the distribution's guestlink.
TEST_F(ProductGuestlinkTest, TheCrossDistributionRoutesReachTheUsersDistribution) {
  startIntegrated();
  if (HasFatalFailure()) return;
  auto cross = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args = {"-sS", "--max-time", "60", "-X", method, "-w", "\n%{http_code}", "--unix-socket",
                                     dir_ + "/pipes/norvakWSLCrossDistroService"};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back("http://ipc" + path);
    base::Command c("curl", args);
    return c.Output().first;
  };
  EXPECT_TRUE(base::HasSuffix(cross("GET", "/check?distro=Ubuntu"), "\n200")) << output();
  EXPECT_TRUE(base::HasSuffix(cross("GET", "/check?distro=Nowhere"), "\n400"));

  const std::string added = cross("POST", "/add-mount", R"({"distro":"Ubuntu","source":"/home/u/src"})");
  EXPECT_TRUE(base::Contains(added, R"("rewritten_source":"/run/desktop/mnt/host/wsl/norvak-desktop-bind-mounts/Ubuntu/)"))
      << added;
  EXPECT_TRUE(base::Contains(added, R"("source_kind":"wsl2DistroFile")")) << added;

  const std::string vmRoot = "/proc/" + readFile(dir_ + "/wsl/run/" + kUserDistro + "/vm") + "/root";
  EXPECT_TRUE(base::HasSuffix(
      cross("POST", "/write", R"({"distro":"Ubuntu","path":"/etc/wsl.conf","contents":"[user]\ndefault = u\n#w\n"})"),
      "\n200"));
  EXPECT_EQ(readFile(vmRoot + "/etc/wsl.conf"), "[user]\ndefault = u\n#w\n");
  // Only the integration's own file is written.
  const std::string passwd = readFile(vmRoot + "/etc/passwd");
  const std::string refused = cross("POST", "/write", R"({"distro":"Ubuntu","path":"/etc/passwd","contents":"x"})");
  EXPECT_TRUE(base::HasSuffix(refused, "\n400")) << refused;
  EXPECT_EQ(readFile(vmRoot + "/etc/passwd"), passwd);
  stopProduct();
  distro_->UnregisterAll();
}

// guestlink records the paths it published in the distribution (mounts.data) and makes their
// binds again when it starts anew in a distribution that lost them: a container created before
// the restart still reads the user's folder. Removing the container drops the path from the file.
TEST_F(ProductGuestlinkTest, PublishedPathsAreRestoredAfterARestartAndDroppedWithTheirContainer) {
  startIntegrated();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  e2e::ContainerRun run;
  e2e::RunContainer("unix://" + userSocket(), kImage, "reader", "cat /src/main.c", &run, "none",
                    {"/home/u/src:/src"});
  ASSERT_EQ(run.out, "int main() { return 0; }\n") << run.err;
  // The file as the distribution holds it, read through its VM's root.
  const std::string data =
      "/proc/" + readFile(dir_ + "/wsl/run/" + kUserDistro + "/vm") + "/root/var/lib/norvak-desktop/mounts.data";
  std::string recorded;
  EXPECT_TRUE(await([&] { return base::Contains(recorded = readFile(data), "/home/u/src:"); }));
  // "source:name/hash of the bind's mount line"
  const size_t colon = recorded.find("/home/u/src:");
  ASSERT_NE(colon, std::string::npos) << data << ": " << recorded;
  const std::string name = recorded.substr(colon + 12, 64);
  stopProduct();
  // The distribution's binds go with it; the file stays.
  base::Command terminate(NORVAK_WSL_PATH, {"--terminate", kUserDistro});
  ASSERT_FALSE(terminate.Run());

  startProduct();
  if (HasFatalFailure()) return;
  std::string ping;
  ASSERT_TRUE(await([&] { return (ping = curlUser("/_ping").first) == "OK"; }, std::chrono::minutes(2)))
      << ping << "\n" << output();
  const std::string vm = readFile(dir_ + "/wsl/run/" + kUserDistro + "/vm");
  EXPECT_TRUE(base::Contains(readFile("/proc/" + vm + "/mountinfo"), "/norvak-desktop-bind-mounts/Ubuntu/" + name))
      << readFile("/proc/" + vm + "/mountinfo");
  EXPECT_EQ(podman({"start", "--attach", "reader"}), "int main() { return 0; }\n");

  podman({"rm", "reader"});
  std::string left;
  const std::string now = "/proc/" + vm + "/root/var/lib/norvak-desktop/mounts.data";
  EXPECT_TRUE(await([&] { return !base::Contains(left = readFile(now), "/home/u/src:"); })) << left;
  stopProduct();
  distro_->UnregisterAll();
}

// The distribution's command-line socket reaches the backend for any path, with the caller's
// method and path and the proxy's own identity, an upstream refusal passing through with its
// status and no body; the credential helper and the compose plug-in are linked into the
// distribution's search path, the helper through the mount of the installation's resources.
TEST_F(ProductGuestlinkTest, TheCommandLineSocketAndTheToolLinks) {
  startIntegrated();
  if (HasFatalFailure()) return;
  const std::string vmRoot = "/proc/" + readFile(dir_ + "/wsl/run/" + kUserDistro + "/vm") + "/root";
  auto cli = [&](const std::string& path) {
    base::Command c("curl", {"-sS", "--max-time", "60", "-w", "\n%{http_code}", "--unix-socket",
                             vmRoot + "/var/run/norvak-cli.sock", "http://localhost" + path});
    return c.Output().first;
  };
  const std::string listed = cli("/forwards/list?from=cli");
  EXPECT_TRUE(base::HasSuffix(listed, "\n200")) << listed;
  // The backend's log names the caller as the proxy's component: the identity headers arrived.
  EXPECT_TRUE(await([&] { return base::Contains(output(), "-WSLIntegrationProxy GET /forwards/list"); })) << output();
  EXPECT_EQ(cli("/no/such/route"), "\n404");

  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(vmRoot + "/usr/bin/norvak-credential-desktop.exe", ec).string(),
            "/Norvak/host/bin/norvak-credential-desktop.exe")
      << ec.message();
  EXPECT_TRUE(fs::exists(vmRoot + "/Norvak/host/wsl/kindling.tar")) << "the resources are not mounted";
  EXPECT_TRUE(base::HasSuffix(fs::read_symlink(vmRoot + "/usr/bin/norvak-compose", ec).string(),
                              "/cli-tools/usr/local/lib/norvak/cli-plugins/norvak-compose"))
      << ec.message();
  stopProduct();
  distro_->UnregisterAll();
}

namespace contextstore = cli::context::store;

// A command started in the background, ended and reaped however the test leaves.
struct Reaped {
  base::Command& c;
  ~Reaped() {
    if (c.ExitCode() < 0) ::kill(c.Pid(), SIGKILL);
    c.Wait().IgnoreError();
  }
};

// A context as a command-line tool writes it, on the host or in the distribution.
void writeContext(const std::string& folder, const std::string& name) {
  auto meta = contextstore::ParseMetadata(R"({"Metadata":{"Description":"made as )" + name + R"("}})", "meta.json",
                                          contextstore::NewConfig(nullptr, {}));
  ASSERT_TRUE(meta.ok());
  meta->Name = name;
  ASSERT_FALSE(contextstore::New(folder, contextstore::NewConfig(nullptr, {}))->CreateOrUpdate(*meta));
}

std::set<std::string> contextNames(const std::string& folder) {
  std::set<std::string> out;
  auto list = contextstore::New(folder, contextstore::NewConfig(nullptr, {}))->List();
  if (list.ok()) {
    for (auto& m : *list) out.insert(m.Name);
  }
  return out;
}

// The command-line contexts of the host's user and of the distribution's user end in one store,
// the one in the user's profile on drive C:, which the distribution sees under /mnt/c: corehost
// maps the host path through the drive and guestlink makes the distribution's store a link to
// it. What only the distribution had is copied over, what the host has is seen in the
// distribution, and the contexts a tool of the distribution writes while the store is merged
// are all kept, whether they reached the old folder or the link.
TEST_F(ProductGuestlinkTest, TheDistributionsContextsJoinTheHostUsersStoreAndNoneIsLost) {
  constexpr int kSeeds = 20;
  // The sync runs as the distribution's default user (u, as its wsl.conf says): u's store is
  // the one synchronised.
  registerUserDistro([](const std::string& root) {
    for (int i = 0; i < kSeeds; i++) writeContext(root + "/home/u/.norvak/contexts", "distro-" + std::to_string(i));
    base::Command own("chown", {"-R", "1000:1000", root + "/home/u/.norvak"});
    ASSERT_FALSE(own.Run());
  });
  if (HasFatalFailure()) return;
  const std::string home = drives() + "/c/Users/me", hostStore = home + "/.norvak/contexts";
  writeContext(hostStore, "host");
  if (HasFatalFailure()) return;
  // The user's own profile, which the drive's mount shows the distribution's user as theirs.
  base::Command own("chown", {"-R", "1000:1000", home});
  ASSERT_FALSE(own.Run());

  // A tool of the distribution writing a context after another from the moment the product
  // publishes guestlink until some writes after the store became the link (bounded either way);
  // it names each context once its file is in place.
  const std::string script =
      "s=$HOME/.norvak/contexts; w=0; "
      "while [ ! -e /mnt/wsl/norvak-desktop/guestlink ] && [ $w -lt 6000 ]; do sleep 0.05; w=$((w+1)); done; "
      "i=0; after=0; while [ $after -lt 20 ] && [ $i -lt 4000 ]; do i=$((i+1)); [ -L \"$s\" ] && after=$((after+1)); "
      "n=late-$i; h=$(printf %s $n | sha256sum | cut -c1-64); mkdir -p \"$s/meta/$h\" && "
      "printf '{\"Name\":\"%s\",\"Metadata\":{},\"Endpoints\":{}}' $n > \"$s/meta/$h/.new\" && "
      "mv \"$s/meta/$h/.new\" \"$s/meta/$h/meta.json\" && echo $n; done";
  // The distribution starts with the drives corehost sees, whoever starts it first.
  env_.Set("NORVAK_DRIVES_DIR", drives());
  std::string written;
  base::Command writer(NORVAK_WSL_PATH, {"-d", kUserDistro, "-e", "sh", "-c", script});
  writer.Stdout = base::Stdio::Capture(&written);
  ASSERT_FALSE(writer.Start());
  Reaped reap{writer};

  startProduct({"HOME=" + home});
  if (HasFatalFailure()) return;
  // The distribution as it runs now: the integration may start it again.
  auto vmRoot = [&] { return "/proc/" + readFile(dir_ + "/wsl/run/" + kUserDistro + "/vm") + "/root"; };
  std::error_code ec;
  std::string link;
  ASSERT_TRUE(await([&] { return (link = fs::read_symlink(vmRoot() + "/home/u/.norvak/contexts", ec).string()) ==
                                 "/mnt/c/Users/me/.norvak/contexts"; },
                    std::chrono::minutes(2)))
      << link << " " << ec.message() << "\n" << output();
  // The writer ends by itself (or with the distribution, which the integration restarts).
  writer.Wait().IgnoreError();
  // The link stands from the start of the merge; the copy follows it. The merge is over once
  // nothing of the old folder is left beside the link: judged in the distribution's own tree,
  // which stays where it is while the integration starts the distribution again (a merge cut
  // short by that is finished by the next sync).
  const std::string profile = dir_ + "/user-distro/rootfs/home/u/.norvak";
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(profile, ec)) {
      if (base::Contains(e.path().filename().string(), "contexts.")) out.push_back(e.path().string());
    }
    return out;
  };
  EXPECT_TRUE(await([&] { return fs::is_symlink(profile + "/contexts") && leftovers().empty(); }, std::chrono::minutes(2)))
      << base::Join(leftovers(), " ") << "\n" << output();
  const std::set<std::string> have = contextNames(hostStore);
  EXPECT_TRUE(have.count("host"));
  for (int i = 0; i < kSeeds; i++) EXPECT_TRUE(have.count("distro-" + std::to_string(i))) << i;
  const auto late = base::Fields(written);
  EXPECT_FALSE(late.empty()) << "the distribution's tool wrote nothing";
  for (std::string_view n : late) EXPECT_TRUE(have.count(std::string(n))) << n << " was written in the distribution and is gone";
  // The host's context as the distribution's tools read it: through the link.
  base::Command cat(NORVAK_WSL_PATH, {"-d", kUserDistro, "-e", "sh", "-c",
                                      "cat ~/.norvak/contexts/meta/" + contextstore::contextdirOf("host") + "/meta.json"});
  EXPECT_TRUE(base::Contains(cat.Output().first, "made as host"));
  stopProduct();
  distro_->UnregisterAll();
}

// The backend's idle monitor hears of the calls made on the distribution's socket: a call that
// waits on a container counts as in flight while it lasts and no longer once it has ended.
TEST_F(ProductGuestlinkTest, TheIdleMonitorCountsACallOfTheDistributionWhileItLasts) {
  startIntegrated();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  podman({"run", "-d", "--name", "sleeper", kImage, "sleep", "600"});
  base::Command wait("curl", {"-sS", "--max-time", "120", "-A", "idle-probe/1", "-X", "POST", "--unix-socket",
                              userSocket(), "http://localhost/containers/sleeper/wait"});
  std::string waited;
  wait.Stdout = base::Stdio::Capture(&waited);
  ASSERT_FALSE(wait.Start());
  Reaped reap{wait};
  auto idle = [&] {
    base::Command c("curl", {"-sS", "--max-time", "30", "--unix-socket", dir_ + "/pipes/norvakBackendApiServer",
                             "http://ipc/idle"});
    return c.Output().first;
  };
  const std::string key = "\"/containers/sleeper/wait from idle-probe/1\":1";
  std::string status;
  EXPECT_TRUE(await([&] { return base::Contains(status = idle(), key); })) << status;
  podman({"kill", "sleeper"});
  wait.Wait().IgnoreError();
  EXPECT_TRUE(base::Contains(waited, "StatusCode")) << waited;
  EXPECT_TRUE(await([&] { return !base::Contains(status = idle(), "sleeper/wait"); })) << status;
  podman({"rm", "-f", "sleeper"});
  stopProduct();
  distro_->UnregisterAll();
}

}  // namespace
}  // namespace norvak::producttest
