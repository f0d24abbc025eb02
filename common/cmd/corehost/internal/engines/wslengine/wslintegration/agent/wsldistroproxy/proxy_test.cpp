#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/distro_testing.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/kubeconfig.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
const base::Context kBg = base::Context::Background();
const std::string kPrefix = "/var/tmp/norvak-wsldistroproxy-proxy-test-";

// The host side's folders (the Windows home) live under one root for the whole binary,
// removed when it exits.
const std::string& hostRoot() {
  struct Root {
    Root() : path("/var/tmp/norvak-wsldistroproxy-host-" + std::to_string(getpid())) {
      fs::remove_all(path);
      fs::create_directories(path);
      paths::SetIntegrationTestsRoot(path);
      paths::Init(paths::ModeIntegrationTests);
    }
    ~Root() { fs::remove_all(path); }
    std::string path;
  };
  static const Root root;
  return root.path;
}

// A cluster CA made by openssl, as the built-in cluster keeps it.
std::string makeCA(const std::string& dir) {
  fs::create_directories(dir);
  base::Command openssl("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key", "-out",
                                    dir + "/ca.crt", "-subj", "/CN=kubernetes-ca", "-days", "30"});
  auto [out, err] = openssl.CombinedOutput();
  EXPECT_FALSE(err) << out;
  return dir;
}

TEST(PathsTest, HostMountedPathsAndModules) {
  EXPECT_EQ(GetHostMountedPath(R"(C:\Users\me\.norvak\modules)"), "c/Users/me/.norvak/modules");
  EXPECT_EQ(GetHostMountedPath(""), "");
  std::string dir = hostRoot() + "/modules-list";
  EXPECT_TRUE(listModulesToSync(dir)->empty());  // no folder: nothing to link
  for (auto m : {"a", "b", "c"}) fs::create_directories(dir + "/" + m);
  fs::create_directories(dir + "/cli-plugins-wsl");
  std::ofstream(dir + "/cli-plugins-wsl/norvak-a");
  std::ofstream(dir + "/cli-plugins-wsl/norvak-c");
  EXPECT_EQ(*listModulesToSync(dir), (std::vector<std::string>{"a", "c"}));
}

TEST(KubeconfigTest, EntriesOfTheBuiltInClusterAndACertificateKeptWhileValid) {
  std::string pki = makeCA(hostRoot() + "/pki-unit");
  auto first = updateKubeconfig("", pki, base::Now());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_THAT(*first, HasSubstr("current-context: norvak-desktop"));
  // Called again on its own output: the same certificate and key.
  auto second = updateKubeconfig(*first, pki, base::Now());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  // Another CA: a new certificate.
  std::string other = makeCA(hostRoot() + "/pki-other");
  auto third = updateKubeconfig(*first, other, base::Now());
  ASSERT_TRUE(third.ok());
  EXPECT_NE(*third, *first);
  // Near its end the certificate is issued again.
  auto late = updateKubeconfig(*first, pki, base::FromUnixNano(base::UnixNano(base::Now()) + 400LL * 24 * 3600 * 1000000000));
  ASSERT_TRUE(late.ok());
  EXPECT_NE(*late, *first);

  EXPECT_THAT(updateKubeconfig("a: [", pki, base::Now()).error().Message(),
              HasSubstr("failed to load existing kubeconfig file"));
  // A mapping as a key is written in a form that would read back without the merged entries.
  EXPECT_THAT(updateKubeconfig("{}:", pki, base::Now()).error().Message(), HasSubstr("unable to generate config file"));
  fs::remove(pki + "/ca.key");
  EXPECT_THAT(updateKubeconfig("", pki, base::Now()).error().Message(), HasSubstr("failed to load Kubernetes CA"));
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testing::UserDistro::Available(&why)) GTEST_SKIP() << why;
    hostRoot();
    distro = std::make_unique<testing::UserDistro>(kPrefix, "Debian");
    runner = NewDistroRunner(distro->name);
    proxy = NewDistroProxy(distro->name, runner, nullptr, [] { return base::Result<std::string>("C:\\resources"); });
  }
  void TearDown() override {
    proxy.reset();
    runner.reset();
    distro.reset();
    unsetenv("DEVHOME");
  }

  // Runs the proxy until it has brought the integration up.
  void start() {
    auto [c, cancel] = base::WithCancel(kBg);
    ctx = c;
    stop = cancel;
    notify = std::make_shared<base::Channel<bool>>(1);
    proxy->WithNotifyOnStarted(notify);
    task = base::Task("proxy run", [this] { result = proxy->Run(ctx); });
    auto [up, upCancel] = base::WithTimeout(kBg, std::chrono::seconds(60));
    ASSERT_TRUE(notify->Recv(up).has_value()) << "not up";
    upCancel();
  }
  base::Error finish() {
    stop();
    task.Join();
    return result;
  }
  int running(const std::string& path) {
    return static_cast<int>(base::Fields(distro->Sh(pidsOfProgramScript(path))).size());
  }

  std::unique_ptr<testing::UserDistro> distro;
  std::shared_ptr<DistroRunner> runner;
  std::shared_ptr<DistroProxy> proxy;
  base::Context ctx;
  base::CancelFunc stop;
  Signal notify;
  base::Task task;
  base::Error result;
};

TEST_F(ProxyTest, RunSetsUpTheDistributionAndItsCleanUpUndoesTheCredentialStore) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // ~/.norvak/config.json before the run
    std::string during, after;
  };
  std::vector<Case> cases = {
      {"no file", std::nullopt, "{\n  \"credsStore\": \"desktop.exe\"\n}\n", "{}\n"},
      {"another helper", "{\"credsStore\":\"pass\",\"auths\":{}}", "{\"credsStore\":\"pass\",\"auths\":{}}",
       "{\"credsStore\":\"pass\",\"auths\":{}}"},
      {"ours beside other keys", "{\"zeta\":1,\"credsStore\":\"desktop.exe\",\"alpha\":\"<x>\"}",
       "{\"zeta\":1,\"credsStore\":\"desktop.exe\",\"alpha\":\"<x>\"}",
       "{\n  \"alpha\": \"\\u003cx\\u003e\",\n  \"zeta\": 1\n}\n"},
      {"unreadable file left alone", "{not json", "{not json", "{not json"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    distro->Sh("rm -rf /root/.norvak");
    if (tc.before) {
      ASSERT_FALSE(runner->WslShWithStdin(kBg, "mkdir -p ~/.norvak && cat > ~/.norvak/config.json", *tc.before));
    }
    start();
    EXPECT_EQ(distro->Sh("cat /root/.norvak/config.json"), tc.during);
    if (!tc.before) {
      EXPECT_EQ(distro->Sh("stat -c %a /root/.norvak/config.json"), "600\n");
    }
    EXPECT_THAT(distro->Sh("grep '^norvak:' /etc/group"), HasSubstr(":root"));
    EXPECT_EQ(running("/mnt/wsl/norvak-desktop/guestlink"), 1);
    EXPECT_THAT(distro->Sh("for p in /proc/[0-9]*; do tr '\\0' ' ' < $p/cmdline; echo; done"),
                HasSubstr("norvak serve --address unix:///root/.norvak/run/norvak-cli-api.sock"));
    EXPECT_FALSE(finish()) << result.Message();
    EXPECT_EQ(distro->Sh("cat /root/.norvak/config.json"), tc.after);
    EXPECT_EQ(running("/mnt/wsl/norvak-desktop/guestlink"), 0);
    EXPECT_THAT(distro->Sh("for p in /proc/[0-9]*; do tr '\\0' ' ' < $p/cmdline; echo; done"),
                ::testing::Not(HasSubstr("norvak serve")));
  }
}

TEST_F(ProxyTest, AHelperThatEndsWithAnErrorEndsTheRunAfterItsCleanUp) {
  start();
  distro->Sh("touch /tmp/helper-die");
  task.Join();
  EXPECT_THAT(result.Message(), HasSubstr("wsl distro proxy in Debian distro has exited with an error"));
  EXPECT_EQ(distro->Sh("cat /root/.norvak/config.json"), "{}\n");
  stop();
  // A helper that cannot start ends the run at once.
  distro->Sh("echo fail > /etc/helper-mode");
  auto [c, cancel] = base::WithCancel(kBg);
  base::ScopedCancel release(cancel);
  EXPECT_THAT(proxy->Run(c).Message(), HasSubstr("running wsl distro proxy in Debian distro: running proxy: exit status 1"));
}

TEST_F(ProxyTest, DevelopmentModeStartsNoHelper) {
  setenv("DEVHOME", "", 1);
  start();
  EXPECT_EQ(running("/mnt/wsl/norvak-desktop/guestlink"), 0);
  EXPECT_FALSE(finish());
}

TEST_F(ProxyTest, KubeconfigIsWrittenWholeForItsOwnerAndKeepsOtherEntries) {
  std::string pki = makeCA(hostRoot() + "/pki-" + std::to_string(getpid()));
  proxy->WithPkiFolder(pki);
  ASSERT_FALSE(runner->WslShWithStdin(kBg, "mkdir -p ~/.kube && cat > ~/.kube/config",
                                      "apiVersion: v1\nkind: Config\ncurrent-context: work\n"
                                      "clusters:\n- name: work\n  cluster: {server: 'https://work:6443'}\n"
                                      "- name: norvak-for-desktop-cluster\n  cluster: {server: 'https://old:6443'}\n"
                                      "contexts:\n- name: work\n  context: {cluster: work, user: work}\n"
                                      "- name: norvak-for-desktop\n  context: {cluster: norvak-for-desktop-cluster}\n"
                                      "users:\n- name: work\n  user: {token: abc}\n"));
  ASSERT_FALSE(proxy->UpdateKubeconfig(kBg));
  std::string config = distro->Sh("cat /root/.kube/config");
  EXPECT_EQ(distro->Sh("stat -c %a /root/.kube/config"), "600\n");
  EXPECT_THAT(config, HasSubstr("https://work:6443"));
  EXPECT_THAT(config, HasSubstr("current-context: work"));
  EXPECT_THAT(config, ::testing::Not(HasSubstr("norvak-for-desktop")));
  EXPECT_THAT(config, HasSubstr("name: norvak-desktop"));
  EXPECT_EQ(distro->Sh("ls -a /root/.kube"), ".\n..\nconfig\n");  // no temporary file left

  // The client certificate is the CA's: checked by openssl.
  std::string cert = distro->Sh("sed -n 's/.*client-certificate-data: //p' /root/.kube/config");
  std::ofstream(pki + "/client.crt") << *base::Base64Decode(base::TrimSpace(cert));
  base::Command verify("openssl", {"verify", "-CAfile", pki + "/ca.crt", "-purpose", "sslclient", pki + "/client.crt"});
  auto [out, err] = verify.CombinedOutput();
  EXPECT_FALSE(err) << out;
  // A second call keeps it.
  ASSERT_FALSE(proxy->UpdateKubeconfig(kBg));
  EXPECT_EQ(distro->Sh("cat /root/.kube/config"), config);

  fs::remove(pki + "/ca.key");
  EXPECT_THAT(proxy->UpdateKubeconfig(kBg).Message(), HasSubstr("failed to load Kubernetes CA"));
  EXPECT_EQ(distro->Sh("cat /root/.kube/config"), config);
}

TEST_F(ProxyTest, ModulesPluginsAreLinkedAndStaleLinksRemoved) {
  std::string modules = paths::Home(".norvak", "modules");
  fs::remove_all(modules);
  for (auto m : {"a", "b"}) {
    fs::create_directories(modules + "/" + m);
    fs::create_directories(modules + "/cli-plugins-wsl");
    std::ofstream(modules + "/cli-plugins-wsl/norvak-" + std::string(m));
  }
  std::string wslDir = "/mnt/" + GetHostMountedPath(modules + "/cli-plugins-wsl");
  wslDir = fs::path(wslDir).lexically_normal().string();
  distro->Sh("mkdir -p /root/.norvak/cli-plugins && cd /root/.norvak/cli-plugins && ln -s " + wslDir +
             "/norvak-a norvak-a && ln -s " + wslDir + "/norvak-c norvak-c && ln -s /usr/local/bin/x norvak-x");
  ASSERT_FALSE(proxy->SyncDesktopModules(kBg));
  EXPECT_EQ(distro->Sh("cd /root/.norvak/cli-plugins && for f in *; do echo $f $(readlink $f); done"),
            "norvak-a " + wslDir + "/norvak-a\nnorvak-b " + wslDir + "/norvak-b\nnorvak-x /usr/local/bin/x\n");
  fs::remove_all(modules);
}

}  // namespace
}  // namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy
