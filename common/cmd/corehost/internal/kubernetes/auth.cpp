// The user's credentials for the cluster's mirror, as the command line stores them.
#include <sstream>

#include "base/json.h"
#include "base/strings.h"
#include "cli/config/config.h"
#include "common/cmd/corehost/internal/kubernetes/manager_internal.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/reference/reference.h"
#include "registry/service/service.h"

namespace norvak::corehost::kubernetes {

namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("kubernetes");
  return l;
}

}  // namespace

// Turns a repository prefix into the key its credentials are stored under. The prefix is completed
// to a full image name so that the reference parser accepts it: "mirror.example:5000/k8s/" becomes
// "mirror.example:5000/k8s/anchor", whose key is "mirror.example:5000".
base::Result<std::string> authConfigKeyForMirror(const std::string& repository) {
  std::string repo = repository;
  // A slash left here would double the one in "/anchor" and put an empty component in the name.
  if (repo.ends_with("/")) repo.pop_back();
  auto named = engineclient::reference::ParseNormalizedNamed(repo + "/anchor");
  if (!named.ok()) return Errs().Wrap(named.error(), "parsing reference");
  auto info = ::norvak::registry::service::ParseRepositoryInfo(*named);
  if (!info.ok()) return Errs().Wrap(info.error(), "parsing repo info");
  return ::norvak::registry::service::GetAuthConfigKey(info->Index);
}

base::Result<AuthConfig> authConfigForMirror(const std::string& repository) {
  Log().Debugf("looking up auth config mirror=%s", repository);
  auto key = authConfigKeyForMirror(repository);
  if (!key.ok()) return Errs().Wrapf(key.error(), "determining auth for %q", repository);
  std::ostringstream warnings;
  // Problems met while loading are collected as text and logged, and the lookup still goes on with
  // the file returned.
  auto file = ::norvak::cli::config::LoadDefaultConfigFile(warnings);
  if (!warnings.str().empty()) Log().Warnf("norvak config load stderr: %s", warnings.str());
  auto [auth, err] = file.GetAuthConfig(*key);
  if (err) return Errs().Wrapf(err, "reading auth config for %q", *key);
  return auth;
}

}  // namespace norvak::corehost::kubernetes
