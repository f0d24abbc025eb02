// Build engine nodes reached the ways a builder reaches them: inside a container of the engine
// through the command line's "exec -i", on a host over SSH, and the engine's own API, which
// serves no node; and a build as a user's goes to a node: its graph marshalled and sent, its
// progress read back and shown in every mode of the display.
#include "tests/buildengine_nodes.h"

#include "engineclient/enginetest/engine.h"
#include "tests/free_port.h"

namespace norvak::buildengine {
namespace {

namespace fs = std::filesystem;
using buildnodes::buildThrough;
using buildnodes::expectNode;
using buildnodes::Node;
using buildnodes::programsDir;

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
  buildThrough("norvak-container://builder0", dir, Node::Calls(dir));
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
    base::Command curl("curl", {"-s", "-m", "120", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "--unix-socket",
                                (*engine)->Socket(), std::string("http://d") + route});
    auto [out, err] = curl.Output();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(out, "404") << route;
  }
}

TEST(BuildEngineNodes, AGraphIsSentAndItsProgressShownAsAUsersBuildIs) {
  platform::testing::TempDir dir;
  Node node(dir.path());
  buildThrough("unix://" + node.socket(), dir, Node::Calls(dir));
}

}  // namespace
}  // namespace norvak::buildengine
