#include "worktable/pkg/provider/provider.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/errdefs/errdefs.h"
#include "platform/env.h"
#include "worktable/pkg/devenvs/devenvs.h"
#include "worktable/pkg/shellout/shellout.h"
#include "worktable/pkg/ssh/ssh.h"
#include "worktable/pkg/wsl/wsl.h"

namespace norvak::worktable::provider {

namespace {

namespace ct = engineclient::api::types::container;
using engineclient::api::types::mount::Mount;

logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("provider");
  return l;
}

std::string field(const std::string& kv) {
  if (kv.find_first_of(",\"") == std::string::npos) return kv;
  return "\"" + base::ReplaceAll(kv, "\"", "\"\"") + "\"";
}

std::string dropOneLineBreak(std::string s) {
  if (base::HasSuffix(s, "\n")) s.pop_back();
  if (base::HasSuffix(s, "\r")) s.pop_back();
  return s;
}

void forceRemove(const base::Context& ctx, engineclient::client::Client& client, const std::string& id) {
  ct::RemoveOptions opts;
  opts.Force = true;
  client.ContainerRemove(ctx, id, opts).IgnoreError();  // it may be gone with its automatic removal
}

class norvakAPIContainerProvider : public ContainerProvider {
 public:
  void ForceRemoveContainer(const base::Context& ctx, engineclient::client::Client& client,
                            const std::string& containerID) override {
    forceRemove(ctx, client, containerID);
  }

  base::Partial<std::string> StartContainer(const base::Context& ctx, engineclient::client::Client& client,
                                            const Mount& source, const std::vector<std::string>& labels) override {
    const std::string image(devenvs::kGitHelperImage);
    ct::Config config;
    config.Image = image;
    config.Entrypoint = engineclient::api::types::strslice::StrSlice{"sleep", "infinity"};
    config.Labels = devenvs::SliceToLabelMap(labels);
    ct::HostConfig host;
    host.AutoRemove = true;
    std::vector<Mount> mounts = {source};
    if (auto known = KnownHostsMount()) mounts.push_back(*known);
    host.Mounts = mounts;
    engineclient::api::types::Platform platform;
    platform.OS = "linux";
    // The image is pulled only when the engine lacks it: a pull through the command line is a
    // process and a round trip on the way of every clone, and the create job pulls the image
    // beside the clone all the same.
    auto created = client.ContainerCreate(ctx, &config, &host, nullptr, &platform, "");
    if (!created && engineclient::errdefs::IsNotFound(created.error())) {
      base::Command pull(ctx, "norvak", {"pull", image});
      pull.Stdout = base::Stdio::Null();
      pull.Stderr = base::Stdio::Null();
      if (base::Error err = pull.Run()) return {"", err};
      created = client.ContainerCreate(ctx, &config, &host, nullptr, &platform, "");
    }
    if (!created) return {"", created.error()};
    if (base::Error err = client.ContainerStart(ctx, created->ID, {})) return {"", err};
    return {created->ID, {}};
  }
};

class wslContainerProvider : public ContainerProvider {
 public:
  explicit wslContainerProvider(std::string shell) : defaultShell_(std::move(shell)) {}

  void ForceRemoveContainer(const base::Context& ctx, engineclient::client::Client& client,
                            const std::string& containerID) override {
    forceRemove(ctx, client, containerID);
  }

  base::Partial<std::string> StartContainer(const base::Context& ctx, engineclient::client::Client&,
                                            const Mount& source, const std::vector<std::string>& labels) override {
    auto sock = shellout::ExecWithContextInDir(ctx, "", "wsl", {defaultShell_, "--login", "-c", "printenv SSH_AUTH_SOCK"});
    if (!sock) {
      log().Warnf("unable to get env. var SSH_AUTH_SOCK: %s", sock.error());
      return {"", sock.error()};
    }
    std::vector<std::string> run = WSLRunArgs(dropOneLineBreak(*sock), source, labels, std::string(devenvs::kGitHelperImage));
    auto started = shellout::ExecWithContextInDir(ctx, "", "wsl", run);
    if (!started) {
      log().Warnf("unable to run container in WSL: %s", started.error());
      return {"", started.error()};
    }
    std::string id = dropOneLineBreak(*started);
    if (base::Error err = copyKnownHosts(ctx, id)) {
      log().Error("Unable to copy known_hosts file", err);
      return {id, err};
    }
    return {id, {}};
  }

 private:
  base::Error copyKnownHosts(const base::Context& ctx, const std::string& id) {
    auto home = shellout::ExecWithContextInDir(ctx, "", "wsl", {"echo", "$HOME"});
    if (!home) return home.error();
    if (auto made = shellout::ExecWithContextInDir(ctx, "", "norvak", {"exec", id, "mkdir", "/root/.ssh"}); !made) {
      return made.error();
    }
    // One text for the distribution's shell: the home folder and the ID are its words.
    std::string copy = base::Join({"norvak", "cp", dropOneLineBreak(*home) + "/.ssh/known_hosts",
                                   id + ":/root/.ssh/known_hosts"},
                                  " ");
    auto copied = shellout::ExecWithContextInDir(ctx, "", "wsl", {defaultShell_, "--login", "-c", copy});
    return copied ? base::Error{} : copied.error();
  }

  std::string defaultShell_;
};

class fallbackProvider : public ContainerProvider {
 public:
  fallbackProvider(std::unique_ptr<ContainerProvider> main, std::unique_ptr<ContainerProvider> fallback)
      : main_(std::move(main)), fallback_(std::move(fallback)) {}

  void ForceRemoveContainer(const base::Context& ctx, engineclient::client::Client& client,
                            const std::string& containerID) override {
    choose(ctx).ForceRemoveContainer(ctx, client, containerID);
  }
  base::Partial<std::string> StartContainer(const base::Context& ctx, engineclient::client::Client& client,
                                            const Mount& source, const std::vector<std::string>& labels) override {
    return choose(ctx).StartContainer(ctx, client, source, labels);
  }

 private:
  ContainerProvider& choose(const base::Context& ctx) {
    auto keys = ssh::ListWSLSSHKeys(ctx);
    return keys.ok() && !keys->empty() ? *main_ : *fallback_;
  }

  std::unique_ptr<ContainerProvider> main_, fallback_;
};

}  // namespace

std::unique_ptr<ContainerProvider> NewNorvakAPIContainerProvider() {
  return std::make_unique<norvakAPIContainerProvider>();
}

std::unique_ptr<ContainerProvider> NewWSLContainerProvider(std::string defaultShell) {
  return std::make_unique<wslContainerProvider>(std::move(defaultShell));
}

std::unique_ptr<ContainerProvider> NewFallbackProvider(std::unique_ptr<ContainerProvider> main,
                                                       std::unique_ptr<ContainerProvider> fallback) {
  return std::make_unique<fallbackProvider>(std::move(main), std::move(fallback));
}

std::unique_ptr<ContainerProvider> New(const base::Context& ctx) {
  if (wsl::IsDefaultWSLDistroRunning(ctx)) {
    if (auto shell = wsl::GetDefaultDistroShell(ctx)) {
      return NewFallbackProvider(NewWSLContainerProvider(*shell), NewNorvakAPIContainerProvider());
    }
  }
  return NewNorvakAPIContainerProvider();
}

std::optional<Mount> KnownHostsMount() {
  const char* env = std::getenv("HOME");
  std::string home = env && *env ? env : "";
  if (home.empty()) {
    auto recorded = platform::CurrentUserHome();
    if (!recorded) {
      log().Warnf("Could not detect user home dir for known_hosts mount: %v", recorded.error());
      return std::nullopt;
    }
    home = *recorded;
  }
  const std::string path = home + "/.ssh/known_hosts";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    log().Warnf("Could not read %s: %v", path, base::Errno(errno));
  }
  Mount m;
  m.Type = "bind";
  m.Source = path;
  m.Target = kKnownHostsTarget;
  m.ReadOnly = true;
  return m;
}

std::string MountOption(const Mount& m) {
  std::vector<std::string> fields = {field("type=" + m.Type), field("source=" + m.Source), field("target=" + m.Target)};
  if (m.ReadOnly) fields.push_back("readonly");
  return base::Join(fields, ",");
}

std::vector<std::string> WSLRunArgs(const std::string& agentSocket, const Mount& source,
                                    const std::vector<std::string>& labels, const std::string& image) {
  std::vector<std::string> args = {"norvak", "run", "--rm", "-d", "-v",
                                   base::Sprintf("%s:%s", agentSocket, kContainerAgentSocket), "--mount",
                                   MountOption(source)};
  for (const auto& l : labels) {
    args.push_back("--label");
    args.push_back(l);
  }
  args.insert(args.end(), {"--entrypoint", "sleep", image, "infinity"});
  return args;
}

}  // namespace norvak::worktable::provider
