#include "worktable/pkg/manager/manager.h"

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <filesystem>

#include "base/strings.h"
#include "base/task.h"
#include "base/time.h"
#include "buildplugin/store/store.h"
#include "common/pkg/logger/logger.h"
#include "worktable/pkg/analytics/analytics.h"
#include "worktable/pkg/linguist/linguist.h"
#include "worktable/pkg/manager/helpers.h"
#include "worktable/pkg/manager/manager_internal.h"
#include "worktable/pkg/manager/migrate.h"
#include "worktable/pkg/norvak/norvak.h"
#include "worktable/pkg/urlparser/urlparser.h"

namespace norvak::worktable::manager {

namespace ct = engineclient::api::types::container;
namespace fs = std::filesystem;

logger::ComponentLogger& managerLog() {
  static logger::ComponentLogger l = logger::Component("manager");
  return l;
}

Opt WithEvents(events::Broker* b) {
  return [b](Parts& p) -> base::Error {
    p.events = b;
    return {};
  };
}
Opt WithStore(store::Store* s) {
  return [s](Parts& p) -> base::Error {
    p.store = s;
    return {};
  };
}
Opt WithDevEnvService(storeevents::Service* s) {
  return [s](Parts& p) -> base::Error {
    p.devEnvService = s;
    return {};
  };
}
Opt WithRunner(asyncjobs::Runner* r) {
  return [r](Parts& p) -> base::Error {
    p.runner = r;
    return {};
  };
}
Opt WithClient(engineclient::client::ClientPtr c) {
  return [c = std::move(c)](Parts& p) -> base::Error {
    p.client = c;
    return {};
  };
}

Opt WithVersion(std::string v) {
  return [v = std::move(v)](Parts& p) -> base::Error {
    p.version = v;
    return {};
  };
}

base::Result<std::unique_ptr<Manager>> New(std::vector<Opt> opts) {
  Parts parts;
  for (auto& opt : opts) {
    if (base::Error err = opt(parts)) return err;
  }
  if (!parts.store || !parts.devEnvService || !parts.runner) {
    return base::Error::New("the manager needs the store, the status service and the job runner");
  }
  if (!parts.client) {
    auto client = norvak::NewNorvakClient();
    if (!client) return client.error();
    parts.client = *client;
  }
  return std::unique_ptr<Manager>(new manager(std::move(parts)));
}

base::Error manager::UpdateEnvStatus(const std::string& id, const std::string& status, const std::string& reason) {
  return p_.devEnvService->UpdateEnvStatus(devenvs::ID{id}, status, reason);
}

base::Result<devenvs::DevEnv> manager::get(const std::string& id) { return p_.store->GetByID(devenvs::ID{id}); }

base::Result<devenvs::DevEnv> manager::Create(const base::Context& ctx, const CreateRequest& req) {
  if (!req.Image.empty()) return base::Error::New("image environments are not supported by this version of dev envs");
  devenvs::DevEnv env;
  urlparser::ParsedURL parsed;
  const std::string random = buildplugin::store::GetRandomName(0);
  if (!req.URL.empty()) {
    parsed = urlparser::ParseURL(req.URL, random);
    env = devenvs::NewEnv(req.Name.empty() ? parsed.Name : req.Name, devenvs::kSourceGit);
    env.Repository = parsed.RepoURL;
    env.SubDirectory = parsed.SubDir;
    env.HostDir = req.Path;
  } else {
    std::string name = req.Name;
    if (name.empty()) name = fs::path(req.Path).filename().string() + "-" + random;
    env = devenvs::NewEnv(name, devenvs::kSourceFS);
    env.HostDir = req.Path;
  }
  env.State.Status = kStatusCreating;
  env.WorkingDir = (fs::path(p_.store->Path()) / env.Name).string();
  if (base::Error err = p_.store->Add(env)) return err;
  if (base::Error err = UpdateEnvStatus(env.ID.value, kStatusCreating, "initializing " + env.Name)) return err;
  analytics::SetDevEnv(ctx, env);
  if (base::Error err = p_.runner->StartAsync(ctx, env, "create",
                                              [this, env, req, parsed](const base::Context& jctx,
                                                                       progress::Logger& logger) {
                                                return createJob(jctx, logger, env, req, parsed);
                                              })) {
    return err;
  }
  return env;
}

void manager::trackAction(const base::Context& ctx, const std::string& action, const base::Error& err) {
  analytics::DevEnvsEvent e;
  e.Action = action;
  e.ErrorHash = analytics::ErrorMessageHash(err);
  analytics::Track(ctx, e);
}

base::Error manager::createJob(const base::Context& ctx, progress::Logger& logger, devenvs::DevEnv env,
                               const CreateRequest& req, const urlparser::ParsedURL& parsed) {
  base::Error err = createSteps(ctx, logger, env, req, parsed);
  trackAction(ctx, "create", err);
  return err;
}

base::Error manager::createSteps(const base::Context& ctx, progress::Logger& logger, devenvs::DevEnv& env,
                                 const CreateRequest& req, const urlparser::ParsedURL& parsed) {
  engineclient::api::types::volume::CreateOptions volume;
  volume.Name = "volume-" + env.Name;
  if (auto created = p_.client->VolumeCreate(ctx, volume); !created) return created.error();
  // What the later steps need of the engine before the code is there comes while the code is
  // cloned: the language tool; the helper image's pull that the first copy between the volume
  // and the host makes; for a clone kept in the volume alone, the container that copy and the
  // look for the project's file run in.
  const bool readerWanted = !env.Repository.empty() && env.HostDir.empty();
  if (!env.Repository.empty()) {
    auto repo = env.RepositoryWorkingDir();
    if (!repo) return repo.error();
    std::error_code ec;
    fs::create_directories(*repo, ec);
    if (ec) return base::Errorf("mkdir %s: %s", *repo, ec.message());
    ::chmod(repo->c_str(), 0755);
  }
  base::Error helperPulled;
  std::string reader;
  base::Task toolReady("language tool", [&] { linguist::EnsureTool(ctx, logger); });
  base::Task prepared("helper container", [&] {
    helperPulled = pullImage(ctx, std::string(devenvs::kGitHelperImage));
    if (helperPulled || !readerWanted) return;
    if (auto started = startReader(ctx, *p_.client, env)) {
      reader = *started;
    } else {
      // The copy then has a container of its own, as without the reader.
      managerLog().Warnf("starting the helper container: %v", started.error());
    }
  });
  // Both helper containers go on every way out, each on a task of its own once it is done
  // with: their removal is the engine's kill and clean-up, on no step's way.
  base::Task cloneRemoval, readerRemoval;
  auto removeReaderSoon = [&] {
    if (reader.empty() || readerRemoval.Joinable()) return;
    readerRemoval = base::Task("remove helper container", [client = p_.client, id = reader] { removeReader(*client, id); });
  };
  auto helpersGone = [&] {
    prepared.Join();
    removeReaderSoon();
    readerRemoval.Join();
    cloneRemoval.Join();
  };
  struct atEnd {
    std::function<void()> run;
    ~atEnd() { run(); }
  } goneAtEnd{helpersGone};

  // Found beside the copy to the host when nothing writes the volume after the clone.
  std::optional<std::string> language;
  std::optional<base::Result<bool>> hasProject;
  // The detection of a project that needs no generated description is wanted only by the
  // usage event: it goes on beside the build and start, and ends before the job does. It fills
  // a copy of the event, which the start's own usage event reads meanwhile.
  const base::Context detectCtx = analytics::Propagate(ctx, ctx);
  base::Task detect;
  auto detected = [&] {
    detect.Join();
    if (auto found = analytics::CurrentEvent(detectCtx), event = analytics::CurrentEvent(ctx); found && event) {
      if (*found != *event) (*event)->DetectedLanguage = (*found)->DetectedLanguage;
    }
  };
  bool copiedToHost = false;
  if (!env.Repository.empty()) {
    if (base::Error err = UpdateEnvStatus(env.ID.value, kStatusCreating, "cloning " + env.Repository)) return err;
    // With the reader there, the files are given to their user by its copy's command: one
    // command in the clone container fewer on the way.
    bool ownerLeft = false;
    std::function<bool()> leaveOwner;
    if (readerWanted) {
      leaveOwner = [&] {
        prepared.Join();
        return ownerLeft = !reader.empty();
      };
    }
    base::Error cloned =
        Clone(ctx, logger, env.Repository, env.Labels, env.SourceMount(), parsed, &cloneRemoval, leaveOwner);
    prepared.Join();
    if (cloned) return cloned;
    if (env.HostDir.empty()) {
      // Three commands that only read the volume, each waiting mostly on the engine: side by
      // side they cost the time of the slowest.
      UpdateEnvStatus(env.ID.value, kStatusCreating, "detecting language").IgnoreError();  // a step shown, not needed
      toolReady.Join();
      detect = base::Task("detect language", [&] { language = detectLanguage(detectCtx, env, logger, true); });
      base::Error err;
      if (!reader.empty()) {
        base::Task look("look for project", [&] {
          hasProject.emplace(
              fileExistsIn(ctx, p_.client, reader, DotNorvakMigrator::projectFolder(env) + "/compose-dev.yaml"));
        });
        err = syncVolumeIn(ctx, p_.client, reader, true, ownerLeft);
        look.Join();
        removeReaderSoon();
      } else {
        base::Task look("look for project", [&] {
          hasProject.emplace(DotNorvakMigrator(*p_.client, *p_.devEnvService, *p_.store, "", "").HasProject(ctx, env));
        });
        err = syncVolume(ctx, *p_.client, true, env, &helperPulled);
      }
      if (err) return err;
      copiedToHost = true;
      // Without a project of its own the description is generated for the language found.
      if (!hasProject->ok() || !**hasProject) detected();
    } else if (base::Error err = syncVolume(ctx, *p_.client, true, env, &helperPulled)) {
      return err;
    }
  }
  prepared.Join();
  toolReady.Join();
  if (!env.HostDir.empty()) {
    if (base::Error err = UpdateEnvStatus(env.ID.value, kStatusCreating, "populating volume from " + env.HostDir)) {
      return err;
    }
    // The pull made at the job's start serves this copy too.
    if (base::Error err = syncVolume(ctx, *p_.client, false, env, &helperPulled)) return err;
  }
  if (!detect.Joinable() && !language) {
    UpdateEnvStatus(env.ID.value, kStatusCreating, "detecting language").IgnoreError();  // a step shown, not needed
    language = detectLanguage(ctx, env, logger, true);
  }
  bool migrated = true;
  if (hasProject) {
    migrated = !hasProject->ok() || !**hasProject;
    // The helper containers are gone before the migration writes the volume.
    if (migrated) helpersGone();
    // A detection still running is not read: the migration of a project of its own needs none.
    const std::string found = detect.Joinable() ? "" : language.value_or("");
    DotNorvakMigrator migrator(*p_.client, *p_.devEnvService, *p_.store, req.BaseImage, found);
    if (base::Error err = migrator.Migrate(ctx, logger, env, *hasProject)) return err;
  } else {
    helpersGone();
    DotNorvakMigrator migrator(*p_.client, *p_.devEnvService, *p_.store, req.BaseImage, *language);
    if (base::Error err = migrator.Migrate(ctx, logger, env)) return err;
  }
  // A project of its own leaves the volume as it was copied to the host.
  if (base::Error err = prepareComposeStack(ctx, logger, env, copiedToHost && !migrated)) return err;
  if (base::Error err = startStep(ctx, logger, "", env)) return err;
  detected();
  helpersGone();
  if (base::Error err = p_.store->UpdateFunc(env.ID, [](devenvs::DevEnv& stored) -> base::Error {
        stored.CloningDate = devenvs::LocalRFC3339Now();
        return {};
      })) {
    return err;
  }
  if (req.OpenIDE) {
    if (base::Error err = afterCreateOpenIDE(ctx, env)) return err;
  }
  return UpdateEnvStatus(env.ID.value, kStatusRunning, "running");
}

std::string manager::detectLanguage(const base::Context& ctx, const devenvs::DevEnv& env, progress::Logger& logger,
                                    bool toolReady) {
  if (!toolReady) linguist::EnsureTool(ctx, logger);
  auto detected = linguist::DetectLanguage(ctx, env.VolumeName(), logger);
  return detected ? *detected : "";  // no language: the generated project takes the default image
}

base::Result<std::vector<devenvs::DevEnv>> manager::List(const base::Context&) { return p_.store->List(); }

base::Result<std::string> manager::LookupIDByName(const base::Context&, const std::string& name) {
  auto env = p_.store->GetByName(name);
  if (!env) return env.error();
  return env->ID.value;
}

base::Result<Summaries> manager::containers(const base::Context& ctx, const devenvs::DevEnv& env) {
  ct::ListOptions opts;
  opts.All = true;
  opts.Filters.Add("label", std::string(kNameLabel) + "=" + env.Name);
  return p_.client->ContainerList(ctx, opts);
}

base::Result<Summaries> manager::ContainersList(const base::Context& ctx, const std::string& id) {
  auto env = get(id);
  if (!env) return env.error();
  return containers(ctx, *env);
}

base::Error countLocalModifiedFiles(const devenvs::DevEnv& env, Metrics& m) {
  if (env.HostDir.empty()) return {};
  auto cloned = base::ParseRFC3339(env.CloningDate);
  if (!cloned) return base::Errorf("invalid clone date: %v", cloned.error());
  const auto since = *cloned;
  int64_t counted = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(env.HostDir, fs::directory_options::none, ec);
  if (ec) return base::Errorf("walking filesystem: %s", ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      managerLog().WithFields({{"path", it->path().string()}, {"error", ec.message()}})
          .Debug("skipping file for local modified file metrics");
      ec.clear();
      continue;
    }
    const std::string name = it->path().filename().string();
    std::error_code kind;
    if (it->is_directory(kind) && (name == ".git" || name == "node_modules" || name == "target")) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      managerLog().WithFields({{"path", it->path().string()}, {"error", std::string(std::strerror(errno))}})
          .Debug("skipping file for local modified file metrics");
      continue;
    }
    const auto modified = base::FromUnixNano(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    if (modified > since) ++counted;
  }
  m.LocalComposeDevEnvsTotalModifiedFiles += counted;
  if (counted > 0) ++m.LocalComposeDevEnvsModified;
  return {};
}

base::Result<Metrics> manager::GetMetrics(const base::Context& ctx) {
  Metrics m;
  auto envs = p_.store->List();
  if (!envs) {
    managerLog().Warnf("Error reading store to get metrics : %v", envs.error());
    return envs.error();
  }
  for (const auto& env : *envs) {
    int64_t count = 0;
    if (auto list = containers(ctx, env)) {
      count = static_cast<int64_t>(list->size());
    } else {
      managerLog().Warnf("could not gather containers for %s : %v", env.Name, list.error());
    }
    if (env.Source == devenvs::kSourceFS) {
      if (base::Error err = countLocalModifiedFiles(env, m)) {
        managerLog().Debugf("error computing local modified file metrics: %v", err);
      }
      ++m.LocalComposeDevenvs;
      m.LocalComposeDevContainers += count;
    } else if (env.Source == devenvs::kSourceGit) {
      ++m.ComposeDevenvs;
      m.ComposeDevContainers += count;
    }
  }
  return m;
}

}  // namespace norvak::worktable::manager
