// A clone container's world for tests and benchmarks: a test engine holding the Git helper
// image (built from standins/githelper with the relay, and sshd for the server), a server
// container offering one repository over Git's HTTP back end behind a password and over SSH,
// and the host's side: its Git credential store, known hosts and agent under a home of its own,
// NORVAK_HOST and the engine's command line "norvak" on the search path.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "engineclient/enginetest/engine.h"
#include "platform/conn.h"
#include "platform/env_testing.h"
#include "worktable/pkg/devenvs/devenvs.h"
#include "worktable/pkg/gitcredentials/gitcredentials.h"
#include "worktable/pkg/provider/provider.h"

namespace norvak::worktable::gitcredentials::testing {

namespace clonefs = std::filesystem;

inline base::Error run(const std::string& program, std::vector<std::string> args, std::string* out = nullptr) {
  base::Command cmd(program, std::move(args));
  std::string text;
  cmd.Stderr = base::Stdio::Capture(&text);
  auto [stdoutText, err] = cmd.Output();
  if (out) *out = std::string(base::TrimSpace(stdoutText));
  return err ? base::Wrap(err, program + ": " + text) : base::Error{};
}

// Members go in reverse: the engine (and the server it runs over the folder) before the folder.
struct CloneWorld {
  platform::testing::TempDir dir;
  std::unique_ptr<engineclient::enginetest::Engine> engine;
  std::string serverIP;
  std::unique_ptr<base::Command> agent;
  platform::testing::ScopedEnv env;
  ~CloneWorld() {
    if (agent) {
      (void)agent->Signal(SIGTERM);
      (void)agent->Wait();
    }
  }
  // "http://<server>/cgi-bin/git/": the repository is "repo" below it.
  std::string Base() const { return "http://" + serverIP + "/cgi-bin/git/"; }
};

// The Git helper image, laid out by rootfsScript with the relay and further programs (with
// further lines of /etc/passwd), imported into the engine. A copy is kept under
// kSavedGitHelperImage: the pull of the command line below brings it back.
inline constexpr const char* kSavedGitHelperImage = "localhost/githelper-saved:1";
inline base::Error ImportGitHelperImage(engineclient::enginetest::Engine& engine, const std::string& dir,
                                        const std::string& rootfsScript, const std::string& relay,
                                        const std::vector<std::string>& programs = {},
                                        const std::string& passwd = "") {
  const std::string root = dir + "/rootfs";
  std::vector<std::string> args{rootfsScript, root, relay};
  args.insert(args.end(), programs.begin(), programs.end());
  if (auto err = run("sh", args)) return err;
  std::ofstream(root + "/etc/passwd", std::ios::app) << passwd;
  if (auto err = run("tar", {"-C", root, "-cf", dir + "/image.tar", "."})) return err;
  clonefs::remove_all(root);
  if (auto id = engine.Run({"import", "--change", R"(CMD ["/bin/sh"])", dir + "/image.tar",
                            std::string(devenvs::kGitHelperImage)});
      !id) {
    return id.error();
  }
  clonefs::remove(dir + "/image.tar");
  return engine.Run({"tag", std::string(devenvs::kGitHelperImage), kSavedGitHelperImage}).error();
}

// worktable's engine: its API at NORVAK_HOST, its command line "norvak" in bin at the front of
// the search path. There is no registry here and nothing may reach outside this machine: a pull
// of an image the engine holds is done at once, one of the Git helper image it lost brings back
// the saved copy, any other fails; every pull of a missing image is a line of bin/pulls. With
// cli, "compose" goes to that command-line program on the engine.
inline base::Error UseEngineCommandLine(engineclient::enginetest::Engine& engine, const std::string& bin,
                                        const std::string& cli, platform::testing::ScopedEnv& env) {
  clonefs::create_directories(bin);
  if (auto err = engine.WriteCommandLine(bin + "/engine")) return err;
  const std::string helper(devenvs::kGitHelperImage);
  std::ofstream script(bin + "/norvak");
  script << "#!/bin/sh\nhere=\"$(dirname \"$0\")\"\nengine=\"$here/engine\"\n"
         << "if [ \"$1\" = pull ]; then\n"
         << "  \"$engine\" image exists \"$2\" && exit 0\n"
         << "  echo \"$2\" >> \"$here/pulls\"\n"
         << "  [ \"$2\" = '" << helper << "' ] && exec \"$engine\" tag " << kSavedGitHelperImage << " \"$2\"\n"
         << "  echo \"Error: $2: no registry on this machine\" >&2; exit 1\n"
         << "fi\n";
  if (!cli.empty()) script << "[ \"$1\" = compose ] && exec '" << cli << "' --host \"$NORVAK_HOST\" \"$@\"\n";
  script << "exec \"$engine\" \"$@\"\n";
  script.close();
  ::chmod((bin + "/norvak").c_str(), 0755);
  const char* path = std::getenv("PATH");
  env.Set("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
  env.Set("NORVAK_HOST", engine.Host());
  return {};
}

// The engine, the Git helper image (with sshd for the server), the server's repository, and the
// host's side. The variables it sets are restored when the world goes.
inline base::Error SetUpCloneWorld(CloneWorld& w, const std::string& rootfsScript, const std::string& relay,
                                   engineclient::enginetest::Options engine = {}) {
  auto started = engineclient::enginetest::Engine::Start(engine);
  if (!started) return started.error();
  w.engine = std::move(*started);
  const std::string d = w.dir.path();
  if (auto err = ImportGitHelperImage(*w.engine, d, rootfsScript, relay, {"/usr/sbin/sshd"},
                                      "sshd:x:100:65534::/run/sshd:/bin/false\ngit:x:1000:1000::/srv:/bin/sh\n")) {
    return err;
  }

  // The repository: main with a README and two folders, a branch, and a pull request's head.
  const std::string srv = d + "/srv", work = d + "/work";
  clonefs::create_directories(srv + "/www/cgi-bin");
  if (auto err = run("git", {"init", "-q", "--bare", "-b", "main", srv + "/repo"})) return err;
  if (auto err = run("git", {"init", "-q", "-b", "main", work})) return err;
  auto commit = [&](const std::string& file, const std::string& text) -> base::Error {
    clonefs::create_directories(clonefs::path(work + "/" + file).parent_path());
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
  clonefs::copy_file(d + "/userkey.pub", srv + "/authorized_keys");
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
  // The container runs before its servers listen: a clone started at once found nothing on port 80.
  for (const char* port : {"80", "22"}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
      auto c = platform::DialTCP(ctx, w.serverIP + ":" + port);
      cancel();
      if (c.ok()) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        return base::Wrap(c.error(), "the clone server's port " + std::string(port) + " never answered");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The host: its Git's store knows the password; ssh knows the server's key; the agent holds the
  // user's key.
  const std::string home = d + "/home";
  clonefs::create_directories(home + "/.ssh");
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
  // A killed run must not leave it (nor, behind a private /run, the namespace it would hold).
  w.agent->ParentDeathSignal = SIGKILL;
  if (auto err = w.agent->Start()) return err;
  for (int i = 0; i < 200 && !clonefs::exists(agentSock); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  w.env.Set("SSH_AUTH_SOCK", agentSock);
  if (auto err = run("ssh-add", {"-q", d + "/userkey"})) return err;

  return UseEngineCommandLine(*w.engine, d + "/bin", "", w.env);
}

// The world of a test suite: null when the machine has no engine, failure set when it did not
// come up.
inline CloneWorld* NewCloneWorld(std::string& failure, const std::string& rootfsScript, const std::string& relay) {
  if (!engineclient::enginetest::Available()) return nullptr;
  auto* w = new CloneWorld();
  if (base::Error err = SetUpCloneWorld(*w, rootfsScript, relay)) failure = err.Message();
  return w;
}

// One clone as an environment's is made: the clone container started with the volume, the
// relays installed, the clone run, the container removed.
// started sees the container before the clone.
inline base::Error CloneInContainer(const base::Context& ctx, engineclient::client::Client& client,
                                    const std::string& address, const std::string& volume, progress::Logger& logger,
                                    const std::vector<std::string>& labels = {std::string(devenvs::kLabel)},
                                    const std::function<void(const std::string& id)>& started = nullptr) {
  engineclient::api::types::mount::Mount source;
  source.Type = "volume";
  source.Source = volume;
  source.Target = kCodeFolder;
  auto prov = provider::New(ctx);
  auto [id, err] = prov->StartContainer(ctx, client, source, labels);
  if (err) return err;
  if (started) started(id);
  auto creds = GitCredentials::New(ctx, logger, id);
  if (!creds) {
    prov->ForceRemoveContainer(ctx, client, id);
    return creds.error();
  }
  auto parsed = urlparser::ParseURL(address, "s");
  auto [cloneCtx, cancel] = base::WithCancel(ctx);
  base::Error cloned;
  {
    auto installer = (*creds)->Installer(parsed);
    cloned = installer->Install(cloneCtx);
    if (!cloned) cloned = (*creds)->Cloner(parsed, kCodeFolder, installer.get())->Clone(cloneCtx);
    cancel();
  }
  prov->ForceRemoveContainer(ctx, client, id);
  return cloned;
}

}  // namespace norvak::worktable::gitcredentials::testing
