// The migration of an older ".norvak" description during the create job: the project folder
// of the environment's source ends up holding "compose-dev.yaml".
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "engineclient/client/client.h"
#include "worktable/pkg/devenvs/devenvs.h"
#include "worktable/pkg/manager/helpers.h"
#include "worktable/pkg/progress/progress.h"
#include "worktable/pkg/store/store.h"
#include "worktable/pkg/storeevents/storeevents.h"

namespace norvak::worktable::manager {

// The image of a generated project when the language chooses none, and the prefix of the
// system's own base images, whose names usage events may carry as they are.
inline constexpr std::string_view kDefaultBaseImage = "norvak/dev-environments-default:stable-1";
inline constexpr std::string_view kBaseImageFamily = "norvak/dev-environments-";

class DotNorvakMigrator {
 public:
  // baseImage: the create request's; empty lets the detected language choose.
  DotNorvakMigrator(engineclient::client::Client& client, storeevents::Service& status, store::Store& s,
                    std::string baseImage, std::string language);

  // Nothing when the project folder has "compose-dev.yaml"; else converts, moves or generates
  // one and stores the record.
  [[nodiscard]] base::Error Migrate(const base::Context& ctx, progress::Logger& logger, const devenvs::DevEnv& env);
  // The same, with the look for "compose-dev.yaml" already done (HasProject's answer).
  [[nodiscard]] base::Error Migrate(const base::Context& ctx, progress::Logger& logger, const devenvs::DevEnv& env,
                                    const base::Result<bool>& hasProject);
  // Whether the project folder has "compose-dev.yaml".
  base::Result<bool> HasProject(const base::Context& ctx, const devenvs::DevEnv& env);

  // The one-shot file commands, as user 1000:1000 in the code folder.
  base::Result<bool> fileExists(const base::Context& ctx, const devenvs::DevEnv& env, const std::string& path);
  // base::ErrNotExist for a missing file.
  base::Result<std::string> readFile(const base::Context& ctx, const devenvs::DevEnv& env, const std::string& path);
  [[nodiscard]] base::Error moveFile(const base::Context& ctx, const devenvs::DevEnv& env, const std::string& from,
                                     const std::string& to);
  // The content and one line feed, byte for byte.
  [[nodiscard]] base::Error writeFile(const base::Context& ctx, const devenvs::DevEnv& env, const std::string& path,
                                      const std::string& content);
  // The code folder joined with the record's sub-folder.
  static std::string projectFolder(const devenvs::DevEnv& env);

 private:
  base::Result<GitHelperResult> run(const base::Context& ctx, const devenvs::DevEnv& env,
                                    std::vector<std::string> entrypoint, std::vector<std::string> vars = {});
  base::Error migrate(const base::Context& ctx, progress::Logger& logger, const devenvs::DevEnv& env);
  base::Result<std::string> safeMoveNorvakfile(const base::Context& ctx, const devenvs::DevEnv& env,
                                               const std::string& name);
  base::Error doMigrateConfigJSON(const base::Context& ctx, progress::Logger& logger, const devenvs::DevEnv& env);
  base::Error doMigrateCompose(const base::Context& ctx, progress::Logger& logger, const devenvs::DevEnv& env);
  base::Error doMigrateGeneric(const base::Context& ctx, progress::Logger& logger, const devenvs::DevEnv& env);
  void maybeRemoveDotNorvakDir(const base::Context& ctx, const devenvs::DevEnv& env);

  engineclient::client::Client& client_;
  storeevents::Service& status_;
  store::Store& store_;
  std::string baseImage_;
  std::string language_;
};

}  // namespace norvak::worktable::manager
