// The command-line Kubernetes client as the peer: its exec command reaches a pod through an API
// server whose exec streams are served by our connection, on the server side, with the channel
// protocol's stream types.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "buildplugin/spdystream/spdystream_exec_testing.h"
#include "buildplugin/spdystream/spdystream_testing.h"
#include "platform/env_testing.h"

namespace norvak::buildplugin::spdystream {
namespace {

constexpr const char* kKubectl = "/usr/bin/kubectl";

using exectest::ExecAPI;

TEST(KubectlExec, RunsOverOurSpdyStreams) {
  if (::access(kKubectl, X_OK) != 0) GTEST_SKIP() << "no kubectl";
  platform::testing::TempDir home;
  ExecAPI api;
  const std::string kubeconfig = home.Join("config");
  std::ofstream(kubeconfig) << "apiVersion: v1\nkind: Config\nclusters: [{name: c, cluster: {server: \"http://127.0.0.1:"
                            << api.port() << "\"}}]\nusers: [{name: u, user: {}}]\n"
                            << "contexts: [{name: x, context: {cluster: c, user: u}}]\ncurrent-context: x\n";
  struct Case {
    const char* name;
    bool websockets;
    std::vector<std::string> args;
    std::string in, want;
  } cases[] = {
      {"SPDY at once", false, {"exec", "p", "--", "hello"}, "", "hello from pod\n"},
      {"after the refused WebSocket, with standard input", true, {"exec", "-i", "p", "--", "cat"},
       "line one\nline two\n", "line one\nline two\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int upgradesBefore = api.spdyUpgrades;
    base::Command cmd(kKubectl, c.args);
    cmd.Env = std::vector<std::string>{"HOME=" + home.path(), "KUBECONFIG=" + kubeconfig, "PATH=/usr/bin:/bin"};
    if (!c.websockets) cmd.Env->push_back("KUBECTL_REMOTE_COMMAND_WEBSOCKETS=false");
    std::string out, err;
    cmd.Stdout = base::Stdio::Capture(&out);
    cmd.Stderr = base::Stdio::Capture(&err);
    auto stdinPipe = cmd.StdinPipe();
    ASSERT_TRUE(stdinPipe.ok());
    ASSERT_TRUE(cmd.Start().ok());
    EXPECT_TRUE((*stdinPipe)->Write(c.in).ok());
    EXPECT_TRUE((*stdinPipe)->Close().ok());
    base::Error waited = cmd.Wait();
    EXPECT_FALSE(waited) << waited.Message() << "\n" << err;
    EXPECT_EQ(out, c.want) << err;
    EXPECT_EQ(api.spdyUpgrades, upgradesBefore + 1);
  }
  // Clients from 1.30 on try WebSocket first and fall back on its refusal; older ones speak SPDY only.
  base::Command version(kKubectl, {"version", "--client"});
  auto [text, versionErr] = version.Output();
  ASSERT_FALSE(versionErr) << versionErr.Message();
  auto minor = text.find("v1.");
  if (minor != std::string::npos && std::atoi(text.c_str() + minor + 3) >= 30) {
    EXPECT_GE(api.websocketRefused, 1) << text;
  }
}

}  // namespace
}  // namespace norvak::buildplugin::spdystream
