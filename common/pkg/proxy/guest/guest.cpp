/*
 * Steps that the engine-API routers run on a request before it goes on, or on an answer coming
 * back, plus a parser for bind strings. The build, runtime and socket steps ask their settings
 * getter anew on each call, so a switched setting applies to the next request. They treat a failed
 * read differently: the approvers refuse the request, while the runtime choice leaves the
 * container as it was asked for. The inspection step reads a whole successful answer into memory
 * and re-encodes it only if a secret mount was dropped.
 */
#include "common/pkg/proxy/guest/guest.h"

#include <set>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/proxy/mounts.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/errdefs/errdefs.h"
#include "osmason/pkg/common/backendclient/backendclient.h"

namespace norvak::proxy::guest {
namespace {

logger::ComponentLogger Log() { return logger::Component("apiproxy"); }

const std::set<std::string, std::less<>> kPropagations = {"private", "rprivate", "shared",
                                                          "rshared", "slave",    "rslave"};
const std::vector<std::string> kExemptLabels = {"com.norvak.desktop.extension", "com.norvak.devenvironments",
                                                "com.norvak.vuda-debug-tools-service.version"};
constexpr std::string_view kJfs = "/run/jfs";
constexpr std::string_view kSysContMode = "SYSBOX_SYSCONT_MODE=TRUE";

}  // namespace

// The split stops at three parts, so all text after the second colon stays together:
// "/a:/b:ro:rslave" gives source "/a", target "/b" and options "ro:rslave". An empty source is
// accepted, so ":/b" becomes a volume mount without a name; text with no colon is an error.
base::Result<engineclient::api::types::mount::Mount> parseBind(std::string_view spec) {
  engineclient::api::types::mount::Mount m;
  std::string type = spec.starts_with("/") ? "bind" : "volume";
  auto parts = base::SplitN(spec, ":", 3);
  if (parts.size() < 2)
    return base::Errorf("mount denied:\nthe source path %q\n%s", spec, std::string("doesn't contains colon"));
  m.Type = type;
  m.Source = parts[0];
  m.Target = parts[1];
  m.Consistency = "default";
  if (parts.size() == 3) {
    // Options are separated by colons only, so "ro,rshared" counts as one unknown option and sets
    // no propagation. Of several propagation words the last wins. Any other word stores the whole
    // option text, not just itself: "ro:rslave" ends with Consistency "ro:rslave" and Propagation
    // "rslave".
    for (const auto& opt : base::Split(parts[2], ":")) {
      if (kPropagations.count(opt)) {
        m.BindOptions = engineclient::api::types::mount::BindOptions{};
        m.BindOptions->Propagation = opt;
      } else {
        m.Consistency = parts[2];
      }
    }
  }
  return m;
}

base::Error BuildApprover::Approve(const Request& r) const {
  auto on = settingsGetter_(r.Ctx);
  if (!on.ok()) return engineclient::errdefs::InvalidParameter(on.error());
  if (!*on) return {};
  auto form = base::ParseQuery(r.RawQuery);
  // A query that cannot be read whole could hide either option from this check while the
  // engine, which skips bad pairs, still reads it.
  if (!form.ok()) return engineclient::errdefs::InvalidParameter(form.error());
  if (auto it = form->find("networkmode"); it != form->end() && !it->second.empty() && it->second.front() == "host")
    return engineclient::errdefs::InvalidParameter(
        base::Error::New("granting entitlement 'network-host' is not allowed by build daemon configuration"));
  // Here the key alone is enough: "securityopt=" with no value is refused too.
  if (auto it = form->find("securityopt"); it != form->end() && !it->second.empty())
    return engineclient::errdefs::InvalidParameter(
        base::Error::New("security options are not supported by build daemon on this platform"));
  return {};
}

// There is no error to return here, so an unreadable setting has the same effect as the mode being
// off: Runtime and Env stay untouched.
void runtimeRewriter::RewriteRuntime(const Request& r, container::HostConfig& hc, container::Config& cfg) {
  auto on = settingsGetter_(base::Context::Background());
  if (!on.ok() || !*on) return;
  // Without a trustedCaller_ nobody counts as trusted, and the exempt labels then have no effect.
  bool trusted = trustedCaller_ && trustedCaller_(r);
  for (const auto& key : kExemptLabels) {
    if (trusted && cfg.Labels && cfg.Labels->count(key)) {
      hc.Runtime = "runc";
      return;
    }
  }
  hc.Runtime = "sysbox-runc";
  // The variable goes at the end of Env, and the create route depends on that: it copies back only
  // the entries past the original count.
  if (hc.Privileged) {
    if (!cfg.Env) cfg.Env.emplace();
    cfg.Env->emplace_back(kSysContMode);
  }
}

void criNorvakdRuntimeRewriter::RewriteRuntime(const Request&, container::HostConfig& hc, container::Config&) {
  hc.Runtime = "runc";
}

void secretsMountRewriter::hideJfsMounts(container::InspectResponse& info) {
  // A plain text prefix, so a source such as "/run/jfsx" is hidden along with those below
  // "/run/jfs/".
  auto secret = [](const std::string& source) { return source.starts_with(kJfs); };
  if (info.Mounts) std::erase_if(*info.Mounts, [&](const auto& m) { return secret(m.Source); });
  if (info.ContainerJSONBase && info.ContainerJSONBase->HostConfig && info.ContainerJSONBase->HostConfig->Mounts)
    std::erase_if(*info.ContainerJSONBase->HostConfig->Mounts, [&](const auto& m) { return secret(m.Source); });
}

base::Result<Body> secretsMountRewriter::ResponseRewrite(const Request&, const EngineResponse& resp, Body body) {
  if (resp.StatusCode < 200 || resp.StatusCode > 299) return body;
  // Reading uses up the stream, so each return from here on has to hand out a new body.
  auto data = httpclient::ReadAll(*body);
  if (!data.ok()) {
    Log().Errorf("cannot read from body: %#v", data.error());
    return httpclient::StringBody("");
  }
  container::InspectResponse info;
  if (auto err = base::json::Unmarshal(*data, info)) {
    Log().Errorf("cannot unmarshal: %s", err);
    return EngineBytes(std::move(*data));
  }
  auto mounts = [&info] {
    size_t n = info.Mounts ? info.Mounts->size() : 0;
    if (info.ContainerJSONBase && info.ContainerJSONBase->HostConfig && info.ContainerJSONBase->HostConfig->Mounts)
      n += info.ContainerJSONBase->HostConfig->Mounts->size();
    return n;
  };
  // hideJfsMounts only erases, so an equal total over both lists means that nothing was hidden.
  const size_t before = mounts();
  hideJfsMounts(info);
  // Written anew only when a secret was hidden: the record would add what the engine left out.
  if (mounts() == before) return EngineBytes(std::move(*data));
  auto out = base::json::Marshal(info);
  if (!out.ok()) {
    Log().Errorf("Failed to re-encode json: %#v\n", out.error());
    return EngineBytes(std::move(*data));
  }
  return httpclient::StringBody(*out + "\n");
}

base::Error NorvakSocketCmdApprover::Approve(const Request& r) const {
  auto on = settingsGetter_(r.Ctx);
  if (!on.ok())
    return base::Errorf("norvak API proxy: norvak-socket approver: failed to get settings: %s", on.error().Message());
  if (*on) return sealcellApprover_->IsAllowed(r);
  return {};
}

namespace {

class jfsSecrets : public Secrets {
 public:
  // The secrets service's socket is a Unix socket of the VM, never a named pipe.
  explicit jfsSecrets(std::string socket) : client_(osmason::common::backendclient::New("JfsClient", socket)) {}
  base::Result<backend::secrets::StoredSecret> GetJfsSecret(const base::Context& ctx, const std::string& name) override {
    return client_->GetJfsSecret(ctx, name);
  }

 private:
  std::unique_ptr<backend::Client> client_;
};

}  // namespace

// Only the secret step is set in this configuration; mounts, ports and labels are left to the
// later steps of the create route.
std::shared_ptr<RequestRewriter> NewSecretRewriter(const std::string& jfsSocket) {
  CreateRewriterConfig cfg;
  cfg.SecretRewriter = std::make_shared<SecretRewriter>(std::make_shared<jfsSecrets>(jfsSocket));
  return NewContainerCreateRewriter(std::move(cfg));
}

}  // namespace norvak::proxy::guest
