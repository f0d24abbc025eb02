// The create job's migration of an older ".norvak" description to "compose-dev.yaml", or a
// generated one-service project. Every file is touched through one-shot commands in the Git
// helper image on the environment's source, never through worktable's own file access.
#include <yaml-cpp/yaml.h>

#include "base/json.h"
#include "base/strings.h"
#include "worktable/pkg/analytics/analytics.h"
#include "worktable/pkg/manager/helpers.h"
#include "worktable/pkg/manager/manager_internal.h"
#include "worktable/pkg/manager/migrate.h"

namespace norvak::worktable::manager {

namespace ct = engineclient::api::types::container;

namespace {

struct Configuration {
  std::optional<std::string> Image;
  std::optional<std::string> Norvakfile;
};
BOOST_DESCRIBE_STRUCT(Configuration, (), (Image, Norvakfile))
NORVAK_TAGS(Configuration, {"Image", R"(json:"image,omitempty")"}, {"Norvakfile", R"(json:"norvakfile,omitempty")"})

// One service "app" that sleeps, with the engine's socket: the environment's container.
YAML::Node makeServiceConfig() {
  YAML::Node app;
  app["init"] = true;
  app["entrypoint"] = std::vector<std::string>{"sleep", "infinity"};
  YAML::Node bind;
  bind["type"] = "bind";
  bind["source"] = "/var/run/norvak.sock";
  bind["target"] = "/var/run/norvak.sock";
  app["volumes"].push_back(bind);
  return app;
}

std::string projectYAML(const YAML::Node& app) {
  YAML::Node project;
  project["services"]["app"] = app;
  YAML::Emitter out;
  out << project;
  return std::string(out.c_str()) + "\n";
}

}  // namespace

DotNorvakMigrator::DotNorvakMigrator(engineclient::client::Client& client, storeevents::Service& status,
                                     store::Store& s, std::string baseImage, std::string language)
    : client_(client), status_(status), store_(s), baseImage_(std::move(baseImage)), language_(std::move(language)) {}

std::string DotNorvakMigrator::projectFolder(const devenvs::DevEnv& env) {
  std::string folder(devenvs::kCodeFolder);
  if (!env.SubDirectory.empty()) folder += "/" + std::string(base::Trim(env.SubDirectory, "/"));
  return folder;
}

base::Result<GitHelperResult> DotNorvakMigrator::run(const base::Context& ctx, const devenvs::DevEnv& env,
                                                     std::vector<std::string> entrypoint, std::vector<std::string> vars) {
  ct::Config config;
  config.Image = std::string(devenvs::kGitHelperImage);
  config.User = "1000:1000";
  config.WorkingDir = std::string(devenvs::kCodeFolder);
  config.AttachStdout = config.AttachStderr = true;
  config.Entrypoint = engineclient::api::types::strslice::StrSlice(entrypoint.begin(), entrypoint.end());
  config.Env = std::move(vars);
  return runGitHelper(ctx, client_, env, std::move(config));
}

base::Result<bool> DotNorvakMigrator::fileExists(const base::Context& ctx, const devenvs::DevEnv& env,
                                                 const std::string& path) {
  auto got = run(ctx, env, {"test", "-f", path});
  if (!got) return got.error();
  return got->status == 0;
}

base::Result<std::string> DotNorvakMigrator::readFile(const base::Context& ctx, const devenvs::DevEnv& env,
                                                      const std::string& path) {
  auto exists = fileExists(ctx, env, path);
  if (!exists) return exists.error();
  if (!*exists) return base::ErrNotExist;
  auto got = run(ctx, env, {"cat", path});
  if (!got) return got.error();
  if (got->status != 0) return base::Errorf("reading file: exited with %d", got->status);
  return got->output;
}

base::Error DotNorvakMigrator::moveFile(const base::Context& ctx, const devenvs::DevEnv& env, const std::string& from,
                                        const std::string& to) {
  auto exists = fileExists(ctx, env, from);
  if (!exists) return base::Errorf("checking for existence of source path %q: %v", from, exists.error());
  if (!*exists) return base::ErrNotExist;
  auto got = run(ctx, env, {"mv", from, to});
  if (!got) return got.error();
  if (got->status != 0) return base::Errorf("moving file: exited with %d", got->status);
  return {};
}

base::Error DotNorvakMigrator::writeFile(const base::Context& ctx, const devenvs::DevEnv& env, const std::string& path,
                                         const std::string& content) {
  // printf rather than echo: a shell's echo takes a lone "-n" as its option and may expand the
  // backslashes of the content. The content reaches the shell only as a variable, never as
  // command text.
  auto got = run(ctx, env, {"/bin/sh", "-c", R"(printf '%s\n' "${DATA}" > "${DEST_PATH}")"},
                 {"DEST_PATH=" + path, "DATA=" + content});
  if (!got) return got.error();
  if (got->status != 0) return base::Errorf("writing file: exited with %d", got->status);
  return {};
}

base::Result<bool> DotNorvakMigrator::HasProject(const base::Context& ctx, const devenvs::DevEnv& env) {
  return fileExists(ctx, env, projectFolder(env) + "/compose-dev.yaml");
}

base::Error DotNorvakMigrator::Migrate(const base::Context& ctx, progress::Logger& logger, const devenvs::DevEnv& env) {
  return Migrate(ctx, logger, env, HasProject(ctx, env));
}

base::Error DotNorvakMigrator::Migrate(const base::Context& ctx, progress::Logger& logger, const devenvs::DevEnv& env,
                                       const base::Result<bool>& hasProject) {
  if (!hasProject) return hasProject.error();
  if (*hasProject) return {};
  if (base::Error err = migrate(ctx, logger, env)) return err;
  // The job's copy holds an older status than the one just stored: that stays.
  return store_.UpdateFunc(env.ID, [&env](devenvs::DevEnv& stored) -> base::Error {
    const devenvs::State state = stored.State;
    stored = env;
    stored.State = state;
    return {};
  });
}

base::Error DotNorvakMigrator::migrate(const base::Context& ctx, progress::Logger& logger, const devenvs::DevEnv& env) {
  if (base::Error err = status_.UpdateEnvStatus(env.ID, kStatusCreating, "running .norvak migration")) return err;
  if (base::Error err = doMigrateConfigJSON(ctx, logger, env)) return base::Errorf("migrating config.json: %v", err);
  if (base::Error err = doMigrateCompose(ctx, logger, env)) {
    return base::Errorf("migrating .norvak/norvak-compose.yaml: %v", err);
  }
  if (base::Error err = doMigrateGeneric(ctx, logger, env)) return base::Errorf("migrating generic repo: %v", err);
  maybeRemoveDotNorvakDir(ctx, env);
  return {};
}

base::Result<std::string> DotNorvakMigrator::safeMoveNorvakfile(const base::Context& ctx, const devenvs::DevEnv& env,
                                                                const std::string& name) {
  const std::string folder = projectFolder(env);
  for (const std::string& candidate : {name == "Norvakfile" ? std::string("Norvakfile.dev") : name,
                                       std::string("Norvakfile.devenv")}) {
    const std::string dest = folder + "/" + candidate;
    auto exists = fileExists(ctx, env, dest);
    if (!exists) return exists.error();
    if (*exists) continue;
    if (base::Error err = moveFile(ctx, env, folder + "/.norvak/" + name, dest)) return err;
    return dest;
  }
  return base::Errorf("no suitable path to move %q", name);
}

base::Error DotNorvakMigrator::doMigrateConfigJSON(const base::Context& ctx, progress::Logger& logger,
                                                   const devenvs::DevEnv& env) {
  const std::string folder = projectFolder(env);
  auto text = readFile(ctx, env, folder + "/.norvak/config.json");
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return logger.Log("Migration: no config.json detected");
    return text.error();
  }
  Configuration config;
  if (base::Error err = base::json::Unmarshal(*text, config)) return err;
  YAML::Node app = makeServiceConfig();
  if (config.Image) {
    app["image"] = *config.Image;
  } else if (config.Norvakfile) {
    auto moved = safeMoveNorvakfile(ctx, env, *config.Norvakfile);
    if (!moved) return base::Errorf("moving Norvakfile: %v", moved.error());
    app["build"]["context"] = ".";
    // The moved build file, under the key this product's Compose files name it with (the
    // description's own "norvakfile").
    app["build"]["norvakfile"] = moved->substr(moved->rfind('/') + 1);
  }
  if (base::Error err = writeFile(ctx, env, folder + "/compose-dev.yaml", projectYAML(app))) {
    return base::Errorf("writing Compose file: %v", err);
  }
  return {};
}

base::Error DotNorvakMigrator::doMigrateCompose(const base::Context& ctx, progress::Logger& logger,
                                                const devenvs::DevEnv& env) {
  const std::string folder = projectFolder(env);
  const std::string old = folder + "/.norvak/norvak-compose.yaml", target = folder + "/compose-dev.yaml";
  auto oldExists = fileExists(ctx, env, old);
  if (!oldExists) return base::Errorf("checking for existence of %q: %v", old, oldExists.error());
  if (!*oldExists) return logger.Log("Migration: no .norvak/norvak-compose.yaml detected");
  auto targetExists = fileExists(ctx, env, target);
  if (!targetExists) return base::Errorf("checking for existence of %q: %v", target, targetExists.error());
  if (*targetExists) return logger.Log("Migration: compose-dev.yaml already exists in repo root");
  if (base::Error err = moveFile(ctx, env, old, target)) return base::Errorf("moving compose file: %v", err);
  return {};
}

base::Error DotNorvakMigrator::doMigrateGeneric(const base::Context& ctx, progress::Logger& logger,
                                                const devenvs::DevEnv& env) {
  const std::string target = projectFolder(env) + "/compose-dev.yaml";
  auto exists = fileExists(ctx, env, target);
  if (!exists) return base::Errorf("checking for existence of %q: %v", target, exists.error());
  if (*exists) return logger.Log("Migration: project is already configured for dev envs");
  std::string image = baseImage_;
  if (image.empty()) {
    const auto& table = devenvs::BaseImages();
    if (auto it = table.find(language_); !language_.empty() && it != table.end()) {
      image = it->second;
    } else {
      image = std::string(kDefaultBaseImage);
      base::Error logged = language_.empty()
                               ? logger.Log("Could not detect language - using default base image")
                               : logger.Log(base::Sprintf("Unsupported language %q - using default base image", language_));
      logged.IgnoreError();  // the log is the user's view only
    }
  }
  if (auto event = analytics::CurrentEvent(ctx)) {
    (*event)->BaseImage = base::HasPrefix(image, kBaseImageFamily) ? image : analytics::Hash(image);
  }
  YAML::Node app = makeServiceConfig();
  app["image"] = image;
  if (base::Error err = writeFile(ctx, env, target, projectYAML(app))) {
    return base::Errorf("writing Compose file: %v", err);
  }
  return {};
}

void DotNorvakMigrator::maybeRemoveDotNorvakDir(const base::Context& ctx, const devenvs::DevEnv& env) {
  auto got = run(ctx, env, {"rmdir", projectFolder(env) + "/.norvak"});
  if (!got) {
    managerLog().WithFields({{"env", env.Name}, {"error", got.error().Message()}}).Warn("Failed to clean up old .norvak directory");
  } else if (got->status != 0) {
    managerLog().WithFields({{"env", env.Name}, {"stdout", got->output}})
        .Debug("Could not remove old .norvak directory (might not be empty)");
  }
}

}  // namespace norvak::worktable::manager
