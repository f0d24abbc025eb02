#include "common/cmd/corehost/internal/update/appcast.h"

#include <sstream>

#include "base/atoi.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/update/expr.h"
#include "common/pkg/httpstatus/httpstatus.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::update {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("updater");
  return l;
}

// The appcast lists a few releases: anything this large is not the update host speaking.
constexpr size_t kMaxAppcast = 16 << 20;

// Replaces every occurrence of `from` that starts a word (no letter or digit before it).
std::string atWordStart(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + 1)) {
    if (pos == 0 || !std::isalnum(static_cast<unsigned char>(s[pos - 1]))) s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace

const base::Error ErrOSNotSupported = base::Error::New("os not supported");
const base::Error ErrNoItems = base::Error::New("no items found in appcast");

base::Result<Appcast> ParseAppcast(std::string_view body) {
  Appcast a;
  if (auto err = base::json::Unmarshal(body, a)) return err;
  return a;
}

State ErrorState(const std::string& prefix, const base::Error& err, const Versions& v, bool inAppUpdateDisabled) {
  State s;
  if (base::Is(err, ErrOSNotSupported)) {
    s.UpdateStatus = std::string(backend::update::kOSNotSupported);
  } else {
    s.UpdateStatus = std::string(backend::update::kUpdateError);
    s.ErrorMessage = prefix + err.Message();
  }
  s.CurrentBuild = v.BuildNumber;
  s.CurrentVersion = v.AppVersion;
  s.InAppUpdateDisabled = inAppUpdateDisabled;
  return s;
}

base::Result<bool> HostSupport::IsOSSupported(const std::string& expression) const {
  if (expression.empty()) return true;
  auto sys = info();
  if (!sys.ok()) return base::Errorf("getting system info: %w", sys.error());
  auto build = base::Atoi<int64_t>(sys->BuildNumber);
  if (!build.ok()) return base::Errorf("converting build number: %w", build.error());
  std::string text = base::ReplaceAll(expression, " = ", " == ");
  text = atWordStart(text, "True", "true");
  text = atWordStart(text, "False", "false");
  auto compiled = expr::Expression::Compile(text);
  if (!compiled.ok()) return base::Errorf("creating expression %s: %w", text, compiled.error());
  std::map<std::string, expr::Value> params = {{"EditionID", sys->Edition}, {"BuildNumber", *build}};
  for (const char* name : {"Home", "HomeEval", "Core", "CoreN", "CoreSingleLanguage", "CoreCountrySpecific"}) {
    params[name] = std::string(name);
  }
  auto v = compiled->Evaluate(params);
  if (!v.ok()) return base::Errorf("evaluating expression %s: %w", text, v.error());
  auto* b = std::get_if<bool>(&*v);
  if (!b) return base::Errorf("failed to cast os supported evaluation result as bool, result is: %v", expr::String(*v));
  return *b;
}

std::string Parser::findArtifact() const {
  if (host.Name != "linux") return "exe";
  for (const auto& word : base::Fields(base::TrimSpace(host.Vendor + " " + host.VendorSuper))) {
    if (word == "debian" || word == "ubuntu") return "deb";
  }
  for (const auto& [word, type] : {std::pair{"rhel", "rhel"}, {"fedora", "rpm"}, {"arch", "zst"}}) {
    for (const auto& w : base::Fields(base::TrimSpace(host.Vendor + " " + host.VendorSuper))) {
      if (w == word) return type;
    }
  }
  return "";
}

base::Result<const Item*> Parser::status(const std::vector<Item>& items, size_t index, int64_t currentBuild) const {
  const Item& item = items[index];
  auto supported = support.IsOSSupported(item.MinOSVersion);
  if (!supported.ok()) return supported.error();
  if (!*supported) {
    if (index == 0) return ErrOSNotSupported;
    return status(items, 0, currentBuild);
  }
  auto target = base::Atoi<int64_t>(item.BuildNumber);
  if (!target.ok()) return base::Errorf("failed to parse target build number: %v", target.error());
  if (*target > currentBuild) return &item;
  return static_cast<const Item*>(nullptr);
}

base::Result<const Item*> Parser::findBestUpdate(const std::vector<Item>& items, int64_t currentBuild,
                                                 bool acceptNewest) const {
  if (items.empty()) return ErrNoItems;
  size_t candidate = items.size() >= 2 && acceptNewest ? 1 : 0;
  return status(items, candidate, currentBuild);
}

Selection Parser::Parse(const Appcast& appcast, const Versions& versions, bool acceptNewest,
                        bool inAppUpdateDisabled) const {
  auto current = base::Atoi<int64_t>(versions.BuildNumber);
  if (!current.ok()) return {ErrorState("failed to parse current build number: ", current.error(), versions, inAppUpdateDisabled), ""};
  auto chosen = findBestUpdate(appcast.Items, *current, acceptNewest);
  if (!chosen.ok()) return {ErrorState("failed to find update: ", chosen.error(), versions, inAppUpdateDisabled), ""};
  State s;
  s.CurrentBuild = versions.BuildNumber;
  s.CurrentVersion = versions.AppVersion;
  s.InAppUpdateDisabled = inAppUpdateDisabled;
  const Item* item = *chosen;
  if (!item || item->Visibility.empty()) {
    s.UpdateStatus = std::string(backend::update::kUpToDate);
    return {s, ""};
  }
  Artifact artifact;
  const std::string wanted = findArtifact();
  for (const auto& a : item->Artifacts) {
    if (a.Type == wanted) {
      artifact = a;
      break;
    }
  }
  const Delta* delta = nullptr;
  for (const auto& d : artifact.Deltas) {
    if (d.DeltaFrom == versions.BuildNumber) {
      delta = &d;
      break;
    }
  }
  s.UpdateStatus = std::string(backend::update::kUpdateAvailable);
  s.TargetBuild = item->BuildNumber;
  s.TargetVersion = item->AppVersion;
  if (!item->Highlights.empty()) s.Highlights = item->Highlights[0].Description;
  Selection out;
  if (delta) {
    s.TargetUrl = delta->URL;
    s.TargetLength = delta->Length;
    s.FallbackUrl = artifact.URL;
  } else {
    s.TargetUrl = artifact.URL;
    s.TargetLength = artifact.Length;
    out.checksum = artifact.Checksum;
  }
  out.state = std::move(s);
  return out;
}

AppcastGetter::AppcastGetter(std::shared_ptr<httpclient::RoundTripper> transport, std::string productionBase,
                             std::string stagingBase, base::Duration timeout)
    : productionBase(std::move(productionBase)), stagingBase(std::move(stagingBase)) {
  client.Transport = std::move(transport);
  client.Timeout = timeout;
}

AppcastGetter::Got AppcastGetter::Get(const base::Context& ctx, const std::string& overrideURL, bool staging) const {
  Got got{overrideURL, base::Error::New("no appcast")};
  if (got.url.empty()) {
    got.url = (staging ? stagingBase : productionBase) + "/win/main/amd64/appcast.json";
    log().Infof("using appcast URL: %s", got.url);
  }
  auto fetch = [&]() -> base::Result<std::string> {
    auto req = httpclient::NewRequestWithContext(ctx, "GET", got.url);
    if (!req.ok()) return req.error();
    (*req)->Header.Set("User-Agent", "Norvak-Desktop");
    auto resp = client.Do(*req);
    if (!resp.ok()) return resp.error();
    auto body = httpclient::ReadAtMost(*(*resp)->Body, kMaxAppcast);
    if (auto err = (*resp)->Body->Close()) log().Warnf("closing download XML body: %v", err);
    if (!body.ok()) return body.error();
    if ((*resp)->StatusCode < 200 || (*resp)->StatusCode > 299) {
      return httpstatus::NewHTTPError((*resp)->StatusCode, *body);
    }
    return body;
  };
  auto body = fetch();
  if (!body.ok()) {
    got.appcast = base::Errorf("getting appcast content: %w", body.error());
    return got;
  }
  auto a = ParseAppcast(*body);
  got.appcast = a.ok() ? base::Result<Appcast>(std::move(*a)) : base::Result<Appcast>(base::Errorf("unmarshalling appcast: %w", a.error()));
  return got;
}

}  // namespace norvak::corehost::update
