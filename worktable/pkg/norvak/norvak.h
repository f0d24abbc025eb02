// worktable's engine clients, and commands run in a running container with their output in an
// environment's log.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "engineclient/client/client.h"
#include "worktable/pkg/progress/progress.h"

namespace norvak::worktable::norvak {

// The engine's default pipe, with forward slashes.
inline constexpr const char* kDefaultHost = "npipe:////./pipe/norvak_engine";

// The engine API revision worktable is written against.
inline constexpr std::string_view kAPIVersion = "1.44";

// An engine client of the older revision: NORVAK_HOST when set, else the engine's pipe; the
// version negotiated at the first request, never above kAPIVersion.
base::Result<engineclient::client::ClientPtr> NewNorvakClient();

class EngineClient {
 public:
  explicit EngineClient(engineclient::client::ClientPtr client) : client_(std::move(client)) {}

  [[nodiscard]] base::Error ContainerExec(const base::Context& ctx, const std::string& container,
                                          const std::vector<std::string>& cmd, const std::vector<std::string>& env,
                                          const std::string& user, progress::Logger& logger);
  // Runs cmd in the container (in workdir unless empty) with both output streams into the
  // logger; a non-zero exit fails with "exit code %d". The context's end cuts the output.
  [[nodiscard]] base::Error ContainerExecWorkdir(const base::Context& ctx, const std::string& container,
                                                 const std::vector<std::string>& cmd,
                                                 const std::vector<std::string>& env, const std::string& user,
                                                 progress::Logger& logger, const std::string& workdir);
  // ContainerExecWorkdir's command with its exit status as the answer: a non-zero exit is no
  // failure here.
  [[nodiscard]] base::Result<int64_t> ContainerExecStatus(const base::Context& ctx, const std::string& container,
                                                          const std::vector<std::string>& cmd,
                                                          const std::vector<std::string>& env, const std::string& user,
                                                          progress::Logger& logger, const std::string& workdir);

 private:
  engineclient::client::ClientPtr client_;
};

// A chunk of a command's output without the NUL bytes at its ends, which Git's progress
// output carries.
std::string_view TrimNUL(std::string_view chunk);

}  // namespace norvak::worktable::norvak
