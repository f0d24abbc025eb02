/*
 * Adds and removes the application's own entries in the user's kubeconfig. Both changes load the
 * configuration through configAccess, edit it in memory and write it with saveHostConfig, which
 * gives a locked file its own error. Initialising also needs a CA that pki can already load, and
 * returns a client configuration built from the edited copy.
 */
#include "common/cmd/corehost/internal/kubernetes/manager_internal.h"
#include "common/pkg/kubernetes/kubernetesconfig/kubernetesconfig.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::kubernetes {

namespace {

namespace kc = kubernetesconfig;

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("kubernetes");
  return l;
}

}  // namespace

// A configuration that cannot be loaded counts as one without the context.
bool ConfigurationLoader::hasKubeContext() const {
  auto config = kc::LoadStartingConfig(configAccess);
  return config.ok() && config->Contexts.count(kc::kName);
}

base::Result<kc::RESTConfig> ConfigurationLoader::initializeHostConfig() const {
  Log().Infof("preparing host kubeconfig");
  auto config = kc::LoadStartingConfig(configAccess);
  if (!config.ok()) return Errs().Wrap(config.error(), "loading current kubernetes config");
  auto ca = pki->LoadCA();
  if (!ca.ok()) return Errs().Wrap(ca.error(), "loading Kubernetes CA");
  // A new client certificate is issued on each call, so the saved credentials are replaced even
  // when the entries already exist.
  auto issued = pki::IssueClientCertificate(*ca);
  if (!issued.ok()) return Errs().Wrap(issued.error(), "creating client certificate");
  kc::UpdateConfiguration(*config, pki::CertificatePEM(ca->cert.get()), issued->certPEM, issued->keyPEM);
  if (auto err = saveHostConfig(*config)) return Errs().Wrap(err, "saving kubeconfig");
  // Set after the save, so this selection affects only the copy used for the returned client
  // configuration.
  config->CurrentContext = kc::kName;
  return kc::ClientConfig(*config, kc::kName);
}

base::Error ConfigurationLoader::resetHostConfig() const {
  auto config = kc::LoadStartingConfig(configAccess);
  if (!config.ok()) return Errs().Wrap(config.error(), "loading current kubernetes config");
  // Entries are only erased below, so an equal total proves that none was removed: two of each
  // make 6, and losing one of each leaves 3.
  const size_t before = config->Contexts.size() + config->Users.size() + config->Clusters.size();
  for (const char* name : {kc::kName, kc::kLegacyContext}) config->Contexts.erase(name);
  for (const char* name : {kc::kName, kc::kLegacyUser}) config->Users.erase(name);
  for (const char* name : {kc::kName, kc::kLegacyCluster}) config->Clusters.erase(name);
  if (config->CurrentContext == kc::kName || config->CurrentContext == kc::kLegacyContext) config->CurrentContext.clear();
  // Nothing of ours there: no file is touched, not even by a lock.
  if (before == config->Contexts.size() + config->Users.size() + config->Clusters.size() &&
      config->CurrentContext == config->loadedCurrentContext) {
    return {};
  }
  if (auto err = saveHostConfig(*config)) return Errs().Wrap(err, "saving kubeconfig");
  return {};
}

base::Error ConfigurationLoader::saveHostConfig(const kc::Config& config) const {
  base::Error err = kc::ModifyConfig(configAccess, config);
  if (!err) return {};
  if (kc::IsLocked(err)) {
    Log().Warnf("kubectl config file likely locked: %v", err);
    std::vector<std::string> quoted;
    // The error alone may not show which source file is locked, so all candidates are logged.
    for (const auto& f : configAccess.Precedence()) quoted.push_back(base::Sprintf("%q", f));
    Log().Infof("config source files: %s", "[]string{" + base::Join(quoted, ", ") + "}");
    return ErrKubectlConfigLocked();
  }
  return Errs().Wrap(err, "updating host kubernetes config");
}

}  // namespace norvak::corehost::kubernetes
