// Clones in a clone container of the Git helper image, the way an environment's repository is
// cloned: the container's Git asks the host's credential store through the credential relay,
// its ssh reaches the host's agent through the SSH relay. The repository is served from a
// container of the same engine: Git's HTTP back end behind a server asking for a password, and
// sshd for the SSH retry.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"
#include "worktable/pkg/devenvs/devenvs.h"
#include "worktable/pkg/gitcredentials/gitcredentials.h"
#include "worktable/pkg/norvak/norvak.h"
#include "worktable/pkg/provider/provider.h"

namespace norvak::worktable::gitcredentials {
namespace {

namespace fs = std::filesystem;
using engineclient::enginetest::Engine;

base::Error run(const std::string& program, std::vector<std::string> args, std::string* out = nullptr) {
  base::Command cmd(program, std::move(args));
  std::string text;
  cmd.Stderr = base::Stdio::Capture(&text);
  auto [stdoutText, err] = cmd.Output();
  if (out) *out = std::string(base::TrimSpace(stdoutText));
  return err ? base::Wrap(err, program + ": " + text) : base::Error{};
}

// Members go in reverse: the engine (and the server it runs over the folder) before the folder.
struct world {
  platform::testing::TempDir dir;
  std::unique_ptr<Engine> engine;
  std::string serverIP;
  std::unique_ptr<base::Command> agent;
  platform::testing::ScopedEnv env;
};

class CloneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!engineclient::enginetest::Available()) return;
    w_ = new world();
    if (base::Error err = setUp(*w_)) failure_ = err.Message();
  }
  static void TearDownTestSuite() {
    if (w_ && w_->agent) {
      (void)w_->agent->Signal(SIGTERM);
      (void)w_->agent->Wait();
    }
    delete w_;
    w_ = nullptr;
  }
  void SetUp() override {
    if (!w_) GTEST_SKIP() << "no engine on this machine";
    ASSERT_EQ(failure_, "");
  }

  // The engine, the Git helper image (with sshd for the server), the server's repository, and
  // the host's side: its credential store, known hosts and agent under a home of the test's own.
  static base::Error setUp(world& w) {
    auto started = Engine::Start();
    if (!started) return started.error();
    w.engine = std::move(*started);
    const std::string d = w.dir.path();
    const std::string root = d + "/rootfs";
    if (auto err = run("sh", {NORVAK_GITHELPER_ROOTFS, root, NORVAK_GITRELAY_PATH, "/usr/sbin/sshd"})) return err;
    std::ofstream(root + "/etc/passwd", std::ios::app) << "sshd:x:100:65534::/run/sshd:/bin/false\n"
                                                       << "git:x:1000:1000::/srv:/bin/sh\n";
    if (auto err = run("tar", {"-C", root, "-cf", d + "/image.tar", "."})) return err;
    fs::remove_all(root);
    if (auto id = w.engine->Run({"import", "--change", R"(CMD ["/bin/sh"])", d + "/image.tar",
                                 std::string(devenvs::kGitHelperImage)});
        !id) {
      return id.error();
    }

    // The repository: main with a README and two folders, a branch, and a pull request's head.
    const std::string srv = d + "/srv", work = d + "/work";
    fs::create_directories(srv + "/www/cgi-bin");
    if (auto err = run("git", {"init", "-q", "--bare", "-b", "main", srv + "/repo"})) return err;
    if (auto err = run("git", {"init", "-q", "-b", "main", work})) return err;
    auto commit = [&](const std::string& file, const std::string& text) -> base::Error {
      fs::create_directories(fs::path(work + "/" + file).parent_path());
      std::ofstream(work + "/" + file) << text << "\n";
      if (auto err = run("git", {"-C", work, "add", "."})) return err;
      return run("git", {"-C", work, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", file});
    };
    auto push = [&](const std::string& ref) { return run("git", {"-C", work, "push", "-q", srv + "/repo", "HEAD:" + ref}); };
    if (auto err = commit("README", "main")) return err;
    if (auto err = commit("sub/inner.txt", "inner")) return err;
    if (auto err = commit("other/outer.txt", "outer")) return err;
    if (auto err = push("refs/heads/main")) return err;
    if (auto err = run("git", {"-C", work, "checkout", "-q", "-b", "feature"})) return err;
    if (auto err = commit("README", "feature")) return err;
    if (auto err = push("refs/heads/feature")) return err;
    if (auto err = run("git", {"-C", work, "checkout", "-q", "main"})) return err;
    if (auto err = commit("pr.txt", "pull request 17")) return err;
    if (auto err = push("refs/pull/17/head")) return err;

    // Git's HTTP back end behind a password, and sshd serving the repository to the agent's key.
    std::ofstream(srv + "/www/cgi-bin/git") << "#!/bin/sh\nGIT_PROJECT_ROOT=/srv GIT_HTTP_EXPORT_ALL=1 exec git http-backend\n";
    ::chmod((srv + "/www/cgi-bin/git").c_str(), 0755);
    std::ofstream(srv + "/httpd.conf") << "/cgi-bin:me:s3cret\n";
    if (auto err = run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", srv + "/hostkey"})) return err;
    if (auto err = run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "clone-test", "-f", d + "/userkey"})) {
      return err;
    }
    fs::copy_file(d + "/userkey.pub", srv + "/authorized_keys");
    std::ofstream(srv + "/sshd_config") << "HostKey /srv/hostkey\nAuthorizedKeysFile /srv/authorized_keys\n"
                                        << "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                        << "ForceCommand git upload-pack /srv/repo\n";
    auto server = w.engine->Run({"run", "-d", "-v", srv + ":/srv", std::string(devenvs::kGitHelperImage), "sh", "-c",
                                 "printf '[safe]\\n\\tdirectory = *\\n' > /etc/gitconfig && "
                                 "mkdir -p /run/sshd && /usr/sbin/sshd -f /srv/sshd_config -E /srv/sshd.log && "
                                 "exec httpd -f -p 80 -h /srv/www -c /srv/httpd.conf"});
    if (!server) return server.error();
    auto ip = w.engine->Run({"inspect", "-f", "{{.NetworkSettings.IPAddress}}", std::string(base::TrimSpace(*server))});
    if (!ip) return ip.error();
    w.serverIP = std::string(base::TrimSpace(*ip));

    // The host: its Git's store knows the password; ssh knows the server's key; the agent holds the
    // user's key.
    const std::string home = d + "/home";
    fs::create_directories(home + "/.ssh");
    w.env.Set("HOME", home);
    w.env.Unset("XDG_CONFIG_HOME");
    std::ofstream(home + "/.gitconfig") << "[credential]\n\thelper = store\n";
    std::ofstream(home + "/.git-credentials") << "http://me:s3cret@" << w.serverIP << "\n";
    std::string keyText;
    std::getline(std::ifstream(srv + "/hostkey.pub"), keyText);
    std::ofstream(home + "/.ssh/known_hosts") << w.serverIP << " " << keyText << "\n";
    const std::string agentSock = d + "/agent.sock";
    w.agent = std::make_unique<base::Command>("ssh-agent", std::vector<std::string>{"-D", "-a", agentSock});
    w.agent->Stdout = base::Stdio::Null();
    if (auto err = w.agent->Start()) return err;
    for (int i = 0; i < 200 && !fs::exists(agentSock); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    w.env.Set("SSH_AUTH_SOCK", agentSock);
    if (auto err = run("ssh-add", {"-q", d + "/userkey"})) return err;

    // worktable's engine: its API at NORVAK_HOST, its command line "norvak" on the search path.
    // There is no registry here: a pull of an image the engine holds is done at once.
    const std::string bin = d + "/bin";
    fs::create_directories(bin);
    if (auto err = w.engine->WriteCommandLine(bin + "/engine")) return err;
    std::ofstream(bin + "/norvak") << "#!/bin/sh\nengine=\"$(dirname \"$0\")/engine\"\n"
                                   << "if [ \"$1\" = pull ] && \"$engine\" image exists \"$2\"; then exit 0; fi\n"
                                   << "exec \"$engine\" \"$@\"\n";
    ::chmod((bin + "/norvak").c_str(), 0755);
    const char* path = std::getenv("PATH");
    w.env.Set("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
    w.env.Set("NORVAK_HOST", w.engine->Host());
    return {};
  }

  // A file of the volume, or what failed.
  static std::string readVolume(const std::string& volume, const std::string& command) {
    auto out = w_->engine->Run({"run", "--rm", "-v", volume + ":/v", std::string(devenvs::kGitHelperImage), "sh", "-c",
                                command});
    return out ? std::string(base::TrimSpace(*out)) : "failed: " + out.error().Message();
  }

  static inline world* w_ = nullptr;
  static inline std::string failure_;
};

// Every form of address, cloned through the relays into the environment's volume.
TEST_F(CloneTest, EachAddressIsClonedInTheContainerWithTheHostsCredentialsAndKeys) {
  const std::string base = "http://" + w_->serverIP + "/cgi-bin/git/";
  struct {
    std::string address;
    std::string check;  // a shell command over the cloned folder at /v
    std::string want;
    bool retried;  // the HTTP clone failed and SSH succeeded
  } cases[] = {
      {base + "repo", "cat /v/README /v/sub/inner.txt /v/other/outer.txt; stat -c %u:%g /v/README /v/sub", "main\ninner\nouter\n1000:1000\n1000:1000", false},
      {base + "repo@feature", "cat /v/README; git -c safe.directory=/v -C /v branch --show-current", "feature\nfeature", false},
      {base + "repo/tree/main/sub", "cat /v/sub/inner.txt /v/README; ls /v/other 2>&1 | wc -l; git -c safe.directory=/v -C /v sparse-checkout list",
       "inner\nmain\n1\nsub", false},
      {base + "repo/pull/17", "cat /v/pr.txt; git -c safe.directory=/v -C /v branch --show-current", "pull request 17\npr-17", false},
      // No such repository over HTTP; the server's SSH side serves it.
      {base + "missing", "cat /v/README; git -c safe.directory=/v -C /v remote get-url origin", "main\nssh://git@" + w_->serverIP + "/cgi-bin/git/missing", true},
  };
  auto client = norvak::NewNorvakClient();
  ASSERT_TRUE(client.ok()) << client.error().Message();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string volume = "volume-clone" + std::to_string(n++);
    engineclient::api::types::mount::Mount source;
    source.Type = "volume";
    source.Source = volume;
    source.Target = kCodeFolder;
    auto ctx = base::Context::Background();
    auto prov = provider::New(ctx);
    auto [id, startErr] = prov->StartContainer(ctx, **client, source, {std::string(devenvs::kLabel), "env=clone"});
    ASSERT_FALSE(startErr) << startErr.Message();
    auto inspected = (*client)->ContainerInspect(ctx, id);
    ASSERT_TRUE(inspected.ok());
    EXPECT_EQ(inspected->Config->Labels->at("env"), "clone");
    ASSERT_TRUE(inspected->Mounts.has_value());
    EXPECT_EQ(inspected->Mounts->size(), 2u);  // the code and the known hosts

    progress::MemoryLogger logger;
    auto creds = GitCredentials::New(ctx, logger, id);
    ASSERT_TRUE(creds.ok()) << creds.error().Message();
    auto parsed = urlparser::ParseURL(c.address, "s");
    {
      auto [cloneCtx, cancel] = base::WithCancel(ctx);
      auto installer = (*creds)->Installer(parsed);
      base::Error installed = installer->Install(cloneCtx);
      ASSERT_FALSE(installed) << installed.Message();
      base::Error cloned = (*creds)->Cloner(parsed, kCodeFolder)->Clone(cloneCtx);
      cancel();
      EXPECT_FALSE(cloned) << cloned.Message() << "\n" << logger.lines;
    }
    EXPECT_EQ(base::Contains(logger.lines, "Failed clone with HTTP URL, retrying with SSH..."), c.retried) << logger.lines;
    EXPECT_FALSE(base::Contains(logger.lines, "s3cret")) << logger.lines;
    prov->ForceRemoveContainer(ctx, **client, id);
    EXPECT_EQ(readVolume(volume, c.check), c.want) << logger.lines;
  }
}

}  // namespace
}  // namespace norvak::worktable::gitcredentials
