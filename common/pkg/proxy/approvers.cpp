/*
 * Decides whether pulls, builds and image loads may go on: an error refuses the request, an empty
 * one lets it pass. Pulls are put to the approver by registry host, which PullRegistry takes from
 * the query. Builds and loads fetch their settings on each request, and a failure to fetch them
 * refuses it.
 */
#include "common/pkg/proxy/approvers.h"

#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/pkg/ports/ports.h"
#include "engineclient/reference/reference.h"

namespace norvak::proxy {

namespace {

// Lets PullRewriter tell a query without an image from an image that cannot be parsed: the first
// passes, the second refuses the pull.
const base::Error kNotAPull = base::Error::New("not an image pull");

std::vector<std::string> QueryValues(const std::string& raw_query, const std::string& key) {
  auto q = base::ParseQuery(raw_query);
  if (!q.ok()) return {};
  auto it = q->find(key);
  return it == q->end() ? std::vector<std::string>{} : it->second;
}

class PullRewriter : public RequestRewriter {
 public:
  explicit PullRewriter(std::shared_ptr<PullApprover> approver) : approver_(std::move(approver)) {}
  base::Error RequestRewrite(Request& r) override {
    // A null approver lets every pull pass.
    if (!approver_) return {};
    auto registry = PullRegistry(r.RawQuery);
    if (!registry.ok()) return registry.error() == kNotAPull ? base::Error() : registry.error();
    return approver_->Approve(*registry);
  }

 private:
  std::shared_ptr<PullApprover> approver_;
};

class BuildApprover : public RequestRewriter {
 public:
  explicit BuildApprover(ApproverSettingsGetter settings) : settings_(std::move(settings)) {}
  base::Error RequestRewrite(Request& r) override {
    auto s = settings_(r.Ctx);
    if (!s.ok()) return s.error();
    // The checks below apply only under container isolation; without it networkmode=host passes.
    if (!s->ContainerIsolation) return {};
    auto mode = QueryValues(r.RawQuery, "networkmode");
    if (!mode.empty() && mode.front() == "host")
      return base::Error::New("granting entitlement 'network-host' is not allowed by build daemon configuration");
    for (const auto& opt : QueryValues(r.RawQuery, "securityopt")) {
      // Split at the first equals sign, "credentialspec=spec1" gives the key credentialspec, the
      // one key accepted, in any letter case. "seccomp=unconfined" is refused.
      auto eq = opt.find('=');
      if (eq == std::string::npos)
        return base::Error::New("invalid security option: no equals sign in supplied value " + opt);
      if (!base::EqualFold(opt.substr(0, eq), "credentialspec"))
        return base::Error::New("security option not supported by build daemon: " + opt.substr(0, eq));
    }
    return {};
  }

 private:
  ApproverSettingsGetter settings_;
};

class LoadApprover : public RequestRewriter {
 public:
  explicit LoadApprover(ApproverSettingsGetter settings) : settings_(std::move(settings)) {}
  base::Error RequestRewrite(Request& r) override {
    auto s = settings_(r.Ctx);
    if (!s.ok()) return s.error();
    if (s->BlockNorvakLoad) return base::Error::New("'norvak load' is disallowed by your organization");
    return {};
  }

 private:
  ApproverSettingsGetter settings_;
};

}  // namespace

base::Result<std::string> PullRegistry(const std::string& raw_query) {
  auto images = QueryValues(raw_query, "fromImage");
  if (images.empty() || images.front().empty()) return kNotAPull;
  const std::string& image = images.front();
  // Normalizing fills in the default registry, so "busybox" yields a domain although it names
  // none.
  auto ref = engineclient::reference::ParseNormalizedNamed(image);
  if (!ref.ok()) return base::Errorf("parsing image %s: %v", image, ref.error());
  std::string domain = ref->Domain;
  // "registry.example:5000" becomes "registry.example". If splitting fails the domain is kept
  // whole, as with "localhost".
  if (auto hp = ports::SplitHostPort(domain); hp.ok()) domain = hp->first;
  return domain;
}

std::shared_ptr<RequestRewriter> NewPullRewriter(std::shared_ptr<PullApprover> approver) {
  return std::make_shared<PullRewriter>(std::move(approver));
}
std::shared_ptr<RequestRewriter> NewBuildApprover(ApproverSettingsGetter settings) {
  return std::make_shared<BuildApprover>(std::move(settings));
}
std::shared_ptr<RequestRewriter> NewImageLoadApprover(ApproverSettingsGetter settings) {
  return std::make_shared<LoadApprover>(std::move(settings));
}

}  // namespace norvak::proxy
