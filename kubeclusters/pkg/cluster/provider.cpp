/*
 * Joins a node provider and a logger into one object and hands each cluster operation to the code
 * that carries it out. Options are stored functions: NewProvider applies provider options to the
 * new object, and Create applies creation options to a fresh ClusterOptions. Most calls by name
 * turn an empty name into the default first. CollectLogs also writes to disk itself, through two
 * helpers that set narrow modes, before the node provider adds its files.
 */
#include "kubeclusters/pkg/cluster/provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/strings.h"
#include "kubeclusters/pkg/cluster/internal/deletecluster/delete.h"
#include "kubeclusters/pkg/cluster/internal/kubeconfig/kubeconfig.h"
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provider.h"
#include "kubeclusters/pkg/cluster/internal/providers/nerdctl/provider.h"
#include "kubeclusters/pkg/cluster/internal/providers/podman/provider.h"
#include "kubeclusters/pkg/cluster/nodeutils/roles.h"
#include "kubeclusters/pkg/errors/errors.h"
#include "kubeclusters/pkg/internal/apis/config/encoding/load.h"

namespace norvak::kubeclusters::pkg::cluster {
namespace {

namespace fs = std::filesystem;
namespace config = pkg::internal::apis::config;

constexpr const char* kVersionCore = "0.24.0";
constexpr const char* kVersionPreRelease = "alpha";

std::string defaultName(const std::string& name) { return name.empty() ? DefaultName : name; }

// Node journals beside this can hold tokens: the folders are the user's alone.
base::Error makePrivateDirs(const fs::path& dir) {
  // Grows the path one part at a time: "logs/deeper" makes "logs", then "logs/deeper". Parts that
  // already exist are passed over, so a repeated collection into the same folder works.
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return base::Error::New(at.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  // EEXIST is also what mkdir reports when a plain file has the name, so only this check proves
  // that the end of the path is a folder. An empty path makes nothing above and fails here.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Error::New(dir.string() + ": not a directory");
  return {};
}

base::Error writePrivate(const fs::path& path, const std::string& content) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, so the text cannot land in
  // the file a link points to. An older file is emptied and reused.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Error::New(path.string() + ": " + std::strerror(errno));
  base::Error err;
  // The mode given to open counts only for a file it creates. This narrows one that was already
  // there, and does so before any content is written.
  if (::fchmod(fd, 0600) != 0) err = base::Error::New(path.string() + ": " + std::strerror(errno));
  // One write may take only part of the data: of 70 bytes it may take 30, and the next turn sends
  // the other 40 from offset 30. An interrupted call is repeated from the same offset, while any
  // other error ends the loop and still reaches the close.
  for (size_t off = 0; !err && off < content.size();) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = base::Error::New(path.string() + ": " + std::strerror(errno));
    else off += static_cast<size_t>(n);
  }
  ::close(fd);
  return err;
}

}  // namespace

ProviderOption ProviderWithLogger(log::Logger& logger) {
  // Only the address is kept. The flag lets NewProvider move this option ahead of those that read
  // the logger.
  return {true, [l = &logger](Provider& p) { p.logger_ = l; }};
}

ProviderOption ProviderWithNodeProvider(std::function<std::unique_ptr<internal::providers::Provider>(log::Logger&)> make) {
  // The back end is built when the option is applied, not when it is made, so it gets whichever
  // logger is set by then. A later option of this kind replaces the back end of an earlier one.
  return {false, [make = std::move(make)](Provider& p) { p.provider_ = make(*p.logger_); }};
}

ProviderOption ProviderWithNorvak() {
  return ProviderWithNodeProvider([](log::Logger& l) { return internal::providers::norvak::NewProvider(l); });
}

ProviderOption ProviderWithNerdctl(const std::string& binaryName) {
  return ProviderWithNodeProvider(
      [binaryName](log::Logger& l) { return internal::providers::nerdctl::NewProvider(l, binaryName); });
}

ProviderOption ProviderWithPodman() {
  return ProviderWithNodeProvider([](log::Logger& l) { return internal::providers::podman::NewProvider(l); });
}

CreateOption CreateWithV1Alpha4Config(const apis::config::v1alpha4::Cluster& cfg) {
  return {[cfg](internal::create::ClusterOptions& o) -> base::Error {
    // The option holds its own copy of the caller's config, and each use works on another copy, so
    // filling in defaults changes neither. Defaults go in before the conversion, which then sees a
    // completed config.
    auto in = cfg;
    apis::config::v1alpha4::SetDefaultsCluster(in);
    o.Config = config::Convertv1alpha4(in);
    return {};
  }};
}
// An option that sets one field of the creation's options.
template <typename T>
CreateOption setField(T internal::create::ClusterOptions::*field, T value) {
  // The field is chosen by a member pointer, so each one-field option below needs only to name its
  // field. When two options set the same field, the later one wins.
  return {[field, value](internal::create::ClusterOptions& o) -> base::Error {
    o.*field = value;
    return {};
  }};
}

CreateOption CreateWithWaitForReady(base::Duration wait) { return setField(&internal::create::ClusterOptions::WaitForReady, wait); }
CreateOption CreateWithRetain(bool retain) { return setField(&internal::create::ClusterOptions::Retain, retain); }
CreateOption CreateWithKubeconfigPath(std::string path) {
  return setField(&internal::create::ClusterOptions::KubeconfigPath, std::move(path));
}
CreateOption CreateWithNodeImage(std::string image) { return setField(&internal::create::ClusterOptions::NodeImage, std::move(image)); }
CreateOption CreateWithStopBeforeSettingUpKubernetes(bool stop) {
  return setField(&internal::create::ClusterOptions::StopBeforeSettingUpKubernetes, stop);
}
CreateOption CreateWithDisplayUsage(bool display) { return setField(&internal::create::ClusterOptions::DisplayUsage, display); }
CreateOption CreateWithDisplaySalutation(bool display) {
  return setField(&internal::create::ClusterOptions::DisplaySalutation, display);
}

// The checks run in turn and stop at the first that succeeds, so their order is the order of
// preference.
base::Result<ProviderOption> DetectNodeProvider() {
  if (internal::providers::norvak::IsAvailable()) return ProviderWithNorvak();
  if (internal::providers::nerdctl::IsAvailable()) return ProviderWithNerdctl("");
  if (internal::providers::podman::IsAvailable()) return ProviderWithPodman();
  return errors::New("failed to detect any supported node provider");
}

std::unique_ptr<Provider> NewProvider(std::vector<ProviderOption> options) {
  // The constructor is private and open to this friend function, but not to std::make_unique.
  std::unique_ptr<Provider> p(new Provider());
  // Moves logger options to the front and keeps the order within each group: {Norvak, Logger} is
  // applied as {Logger, Norvak}. The stable sort matters because the last option of a group
  // decides.
  std::stable_sort(options.begin(), options.end(),
                   [](const ProviderOption& a, const ProviderOption& b) { return a.setsLogger && !b.setsLogger; });
  for (auto& o : options) o.apply(*p);
  // Programs are probed only when no option supplied a back end. If none is found, the norvak one
  // is used, so the caller gets no error here and meets the failure in a later call.
  if (!p->provider_) {
    auto detected = DetectNodeProvider();
    (detected.ok() ? *detected : ProviderWithNorvak()).apply(*p);
  }
  return p;
}

base::Error Provider::Create(const base::Context& ctx, const std::string& name, const std::vector<CreateOption>& options) {
  internal::create::ClusterOptions opts;
  // Set before the options run. They apply in the order given, and the first error returns before
  // any creation starts.
  opts.NameOverride = name;
  for (const auto& o : options) {
    if (auto err = o.apply(opts)) return err;
  }
  return internal::create::Cluster(ctx, *logger_, *provider_, opts);
}

base::Error Provider::Delete(const std::string& name, const std::string& explicitKubeconfigPath) {
  return internal::deletecluster::Cluster(*logger_, *provider_, defaultName(name), explicitKubeconfigPath);
}

base::Result<std::vector<std::string>> Provider::List() { return provider_->ListClusters(); }

base::Result<std::string> Provider::KubeConfig(const std::string& name, bool inCluster) {
  // The flag is turned round because the callee asks for the opposite: inCluster true is passed on
  // as false.
  return internal::kubeconfig::Get(*provider_, defaultName(name), !inCluster);
}

base::Error Provider::ExportKubeConfig(const std::string& name, const std::string& explicitPath, bool inCluster) {
  return internal::kubeconfig::Export(*provider_, defaultName(name), explicitPath, !inCluster);
}

base::Result<nodes::Nodes> Provider::ListNodes(const std::string& name) { return provider_->ListNodes(defaultName(name)); }

base::Result<nodes::Nodes> Provider::ListInternalNodes(const std::string& name) {
  auto all = provider_->ListNodes(name);
  if (!all.ok()) return all.error();
  return nodeutils::InternalNodes(*all);
}

// Nodes are listed before the disk is touched, so a failed listing leaves no folder behind. The
// folder must exist before the version file, and both come before the node provider's own files.
// The load balancer is not among the nodes handed over.
base::Error Provider::CollectLogs(const std::string& name, const std::string& dir) {
  auto ns = ListInternalNodes(name);
  if (!ns.ok()) return ns.error();
  if (auto err = makePrivateDirs(dir)) return errors::Wrap(err, "failed to create logs directory");
  if (auto err = writePrivate(fs::path(dir) / "kubox-version.txt", VersionLine())) {
    return errors::Wrap(err, "failed to write kubox-version.txt");
  }
  return provider_->CollectLogs(dir, *ns);
}

// The compiler's name and version are joined without a space, so a gcc whose version text is
// "13.2.0" reads "gcc13.2.0". The line carries no newline at its end.
std::string VersionLine() {
#if defined(__clang__)
  const std::string toolchain = std::string("clang") + std::string(base::TrimSpace(__clang_version__));
#else
  const std::string toolchain = std::string("gcc") + __VERSION__;
#endif
  return std::string("kubox v") + kVersionCore + "-" + kVersionPreRelease + " " + toolchain + " windows/amd64";
}

}  // namespace norvak::kubeclusters::pkg::cluster
