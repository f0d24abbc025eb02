/*
 * Builds the cloud driver from a builder's config and describes the client to the service. New
 * reads the driver options, checks the hosts they name and the form of the builder name, and gives
 * the driver a token source that logs in only when it is called. The header list is drawn from the
 * environment, the host and a few options, then shared by the drivers of one factory. A static
 * initializer registers the factory at load time.
 */
#include <arpa/inet.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "buildplugin/driver/cloud/cloud.h"
#include "buildplugin/driver/norvak/norvak.h"

extern char** environ;

namespace norvak::buildplugin::driver::cloud {
namespace {

// Works as an allowlist for getEnvironment: a variable not named here stays out of the environment
// header, so adding a name sends its value to the service.
const std::set<std::string, std::less<>> ciEnvironmentVariables = {
    "GITHUB_ACTION",     "GITHUB_ACTOR",      "GITHUB_BASE_REF",   "GITHUB_EVENT_NAME", "GITHUB_JOB",
    "GITHUB_REF",        "GITHUB_RUN_ID",     "GITHUB_RUN_NUMBER", "GITHUB_RUN_ATTEMPT", "GITHUB_WORKFLOW",
    "GITHUB_SHA",        "GITHUB_HEAD_REF",   "GITHUB_REPOSITORY", "RUNNER_NAME",       "RUNNER_OS",
    "CI_PIPELINE_ID",    "CI_PIPELINE_NAME",  "CI_PIPELINE_URL",   "CI_MERGE_REQUEST_PROJECT_URL",
    "CI_MERGE_REQUEST_IID"};

std::vector<std::string> processEnviron() {
  std::vector<std::string> out;
  // environ itself can be null, for instance after clearenv, hence the first test.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Plain gRPC and unverified certificates carry the bearer token only where nobody else can
// listen: on this machine.
bool isLoopbackAddress(std::string_view address) {
  auto u = base::ParseURL(address);
  if (!u.ok()) return false;
  const std::string host = u->Hostname();
  if (host == "localhost") return true;
  in_addr v4{};
  // inet_pton fills in network byte order, so ntohl must come before the shift that leaves the
  // first octet. The whole 127/8 block passes, not just its first host.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

class factory final : public driver::Factory {
 public:
  std::string Name() const override { return std::string(kDriverName); }
  std::string Usage() const override { return std::string(kDriverName); }
  int Priority(const base::Context&, const std::string&, const APIClient&, const Headers&) override { return 1000; }
  bool AllowsInstances() const override { return true; }

  base::Result<std::unique_ptr<driver::Driver>> New(const base::Context&, const InitConfig& cfg) override {
    if (!cfg.Files.empty()) return base::Error::New("setting config file is not supported for cloud driver");
    if (!cfg.CraftmilldFlags.empty()) return base::Error::New("setting craftmill flags is not supported for cloud driver");
    // The first call to get here fixes the headers; later calls reuse that list whatever their own
    // options hold. call_once also keeps concurrent calls from building it twice.
    std::call_once(once_, [&] { headers_ = std::make_shared<const std::vector<std::string>>(makeHeaders(processEnviron(), cfg)); });

    auto d = std::make_unique<Driver>(shared_from_this(), cfg);
    d->builder = cfg.EndpointAddr.starts_with("cloud://") ? cfg.EndpointAddr.substr(8) : cfg.EndpointAddr;
    d->address = std::string(kDefaultAddress);
    d->headers = headers_;
    std::string authHost(kDefaultAuthHost);
    std::string authEntry(kDefaultAuthEntry);
    for (const auto& [k, v] : cfg.DriverOpts) {
      if (k == "org" || k == "builder") {
        d->builder = v;
      } else if (k == "default-load") {
        auto b = base::ParseBool(v);
        if (!b.ok()) return b.error();
        d->defaultLoad = *b;
      } else if (k == "forward-hosts" || k == "internal.hub.host" || k.starts_with("qev.")) {
        // Metadata only, or read by the instance list.
      } else if (k == "internal.address") {
        if (auto err = verifyDomain(v)) return err;
        d->address = v;
      } else if (k == "internal.auth.host") {
        if (auto err = verifyDomain(v)) return err;
        authHost = v;
      } else if (k == "internal.auth.entry") {
        if (auto err = verifyDomain(v)) return err;
        authEntry = v;
      } else if (k == "internal.tls.cacert") {
        d->tls.caCert = v;
      } else if (k == "internal.tls.insecure") {
        auto b = base::ParseBool(v);
        if (!b.ok()) return base::Wrap(b.error(), base::Sprintf("invalid value for %s", k));
        d->tls.insecure = *b;
      } else if (k == "internal.tls.servername") {
        d->tls.serverName = v;
      } else {
        return base::Errorf("invalid driver option %s for cloud driver", k);
      }
    }
    // Checked after the loop because the address and the insecure flag can arrive in either order.
    if (d->tls.insecure && !isLoopbackAddress(d->address)) {
      return base::Errorf("internal.tls.insecure is only allowed for a loopback address, not %s", d->address);
    }
    if (d->builder.empty()) return base::Error::New("builder name missing");
    // acme/app splits into two parts; acme gives one and a/b/c gives three, and both are refused.
    if (base::Split(d->builder, "/").size() != 2) {
      return base::Error::New("builder should be in the format: <account>/<builder>");
    }
    // The lambda holds its own copies of the hosts and the builder, since New's locals are gone by
    // the time a token is asked for.
    d->tokens = std::make_shared<tokenSource>([authEntry, authHost, builder = d->builder](const base::Context& ctx) {
      return login(ctx, authEntry, authHost, builder);
    });
    return std::unique_ptr<driver::Driver>(std::move(d));
  }

 private:
  std::once_flag once_;
  std::shared_ptr<const std::vector<std::string>> headers_;
};

}  // namespace

std::string getMillctlVersion() {
  // No release of the library is recorded in this build: the placeholder it leaves.
  return "v0.0.0+unknown";
}

// The first match wins: isCadenza, then local when the exact entry CI=true is absent, then the
// service markers. CI=true with GITLAB_CI=true gives gitlab, while GITHUB_ACTIONS=true without
// CI=true gives local.
std::string getUserContext(const std::vector<std::string>& env, const InitConfig& cfg) {
  if (driver::norvak::isCadenza(cfg)) return "run-cloud";
  auto has = [&](std::string_view entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  if (!has("CI=true")) return "local";
  static constexpr std::pair<std::string_view, std::string_view> services[] = {
      {"GITHUB_ACTIONS=true", "github"}, {"GITLAB_CI=true", "gitlab"}, {"CIRCLECI=true", "circleci"},
      {"TRAVIS=true", "travis"},         {"DRONE=true", "drone"}};
  for (const auto& [marker, name] : services) {
    if (has(marker)) return std::string(name);
  }
  // The value of JENKINS_HOME varies between installs, so only the name is matched.
  for (const auto& e : env) {
    if (e.starts_with("JENKINS_HOME=")) return "jenkins";
  }
  return "ci";
}

std::string getHostInfo() {
  base::Values v;
  // sysconf returns -1 on failure, which the lower bound turns into 1.
  v["num_cpu"] = {std::to_string(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)))};
  struct sysinfo si{};
  if (sysinfo(&si) == 0) {
    // totalram counts units of mem_unit bytes. Widening first keeps the product from overflowing
    // where unsigned long has 32 bits.
    v["memory_bytes"] = {std::to_string(static_cast<uint64_t>(si.totalram) * si.mem_unit)};
  } else {
    v["memory_error"] = {base::Errno(errno).Message()};
  }
  return base::EncodeValues(v);
}

std::string getEnvironment(const std::vector<std::string>& env) {
  base::Values v;
  for (const auto& e : env) {
    // Cuts at the first equals sign, so GITHUB_REF=a=b keeps a=b as its value.
    const auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = e.substr(0, eq);
    if (ciEnvironmentVariables.contains(name)) v[name] = {e.substr(eq + 1)};
  }
  return base::EncodeValues(v);
}

// A host without a dot, such as localhost, passes without a look at the list. Any other must equal
// an allowed domain or end in one right after a dot, so a longer name that merely shares the last
// letters is refused.
base::Error verifyDomain(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u.ok()) return base::Wrap(u.error(), "could not parse url");
  const std::string host = u->Hostname();
  if (host.find('.') == std::string::npos) return {};
  for (std::string_view domain : kAllowedDomains) {
    if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                           host[host.size() - domain.size() - 1] == '.')) {
      return {};
    }
  }
  return base::Errorf("invalid domain %s", host);
}

// The result is flat, each name followed by its value, so additions must come in pairs. The prefix
// goes before the whole key: option qev.a is sent as x-qev-qev.a.
std::vector<std::string> makeHeaders(const std::vector<std::string>& env, const InitConfig& cfg) {
  std::vector<std::string> out = {"millctl-version", getMillctlVersion(), "user-context", getUserContext(env, cfg),
                                  "user-platform",   "windows/amd64",     "host-info",    getHostInfo(),
                                  "environment",     getEnvironment(env)};
  for (const auto& [k, v] : cfg.DriverOpts) {
    if (k == "forward-hosts" || k.starts_with("qev.")) {
      out.push_back(base::ToLower("X-Qev-" + k));
      out.push_back(v);
    }
  }
  return out;
}

void Init() { RegisterOnce<factory>(); }

namespace {
// Every program that links the driver has it registered before its first lookup.
const bool registered = (Init(), true);
}  // namespace

}  // namespace norvak::buildplugin::driver::cloud
