// VM services run as service containers on a cloud engine: the command-line program runs the
// service's image with its standard streams carrying the socket forwarder's stream, and the
// guest-service proxy dials through that forwarder. Leftover containers of the same user and
// image are removed before each start; the run command is recorded as a child while it runs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/socketforward/session.h"

namespace norvak::corehost::services::norvakrun {

// The label by which a container-testing library lets a container reach the host's files.
inline constexpr const char* kContainerTestingLabel = "org.testcontainers.host-access=true";

// What a service container needs from the installation; tests give their own.
struct Installation {
  // The command-line program.
  std::function<base::Result<std::string>()> cliPath;
  // The build number that tags the images.
  std::function<base::Result<std::string>()> buildNumber;
  // The digest ("sha256:...") the image is pinned to.
  std::function<base::Result<std::string>(const std::string& image)> imageDigest;
  std::function<std::string()> userID;
  // Interval of waitForCLI's retries.
  base::Duration retry = std::chrono::seconds(1);
};
// The installed product's: norvak.exe, componentsVersion.json, resources/service-images.json.
Installation Installed();

class NorvakRun {
 public:
  NorvakRun(std::string image, std::vector<std::string> opts, std::vector<std::string> cmd,
            Installation installation = Installed());
  // Stops the container, if one runs.
  ~NorvakRun();

  const std::string Image;
  const std::vector<std::string> Opts;
  const std::vector<std::string> Cmd;

  // Starts the service container unless one runs.
  base::Error ensureRunning(const base::Context& ctx, const std::string& contextName);
  // Stops and removes the running container, if any.
  void ensureStopped();
  // The forwarder over the container's streams; none before the first start.
  std::shared_ptr<::norvak::socketforward::SocketForward> forwarder();

 private:
  std::mutex m;
  std::function<base::Error()> doStop;
  std::shared_ptr<::norvak::socketforward::SocketForward> s;
  Installation inst;
};

// The four recipes: statistics, diagnostics, container file system and volume contents.
std::unique_ptr<NorvakRun> StatsRecipe(Installation inst = Installed());
std::unique_ptr<NorvakRun> DiagnosticsRecipe(Installation inst = Installed());
std::unique_ptr<NorvakRun> ContainerFilesystemRecipe(Installation inst = Installed());
std::unique_ptr<NorvakRun> VolumeContentsRecipe(Installation inst = Installed());

// For a guest-service descriptor that can run remotely: the forwarder of its service container
// for the stored context, started when needed; none without a recipe.
base::Result<std::shared_ptr<::norvak::socketforward::SocketForward>> GetContainerSocketforwarder(
    const base::Context& ctx, NorvakRun* recipe, const std::string& contextName);
// Stops the descriptor's service container, if it has a recipe; the next connection starts another.
void RestartRemote(NorvakRun* recipe);

base::Error waitForCLI(const base::Context& ctx, const Installation& inst, const std::string& cli,
                       const std::string& contextName);
base::Error removeOldContainers(const base::Context& ctx, const Installation& inst, const std::string& cli,
                                const std::string& contextName, const std::string& image);

}  // namespace norvak::corehost::services::norvakrun
