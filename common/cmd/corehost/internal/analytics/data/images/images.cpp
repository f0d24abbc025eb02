/*
 * Decides whether an image-usage report may be used, and builds from it a redacted settings record
 * and a registry event. A report enters at RedactImageUsage, passes the gate and quotas, and has
 * its image looked up through imageFilter, which inspects it in the engine, checks an allow-listed
 * repository against the public registry and asks the analysis service about the layers.
 * WhitelistFilter must be initialised before the first report, since only then does it get its
 * engine client. ImageUsageFilter holds its mutex throughout a report, so the lookups made through
 * it run one at a time.
 */
#include "common/cmd/corehost/internal/analytics/data/images/images.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/url.h"
#include "common/cmd/corehost/internal/analytics/data/images/allowlist.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/reference/reference.h"

namespace norvak::corehost::analytics::data::images {

struct tokenAnswer {
  std::string token;
};
BOOST_DESCRIBE_STRUCT(tokenAnswer, (), (token))

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("analytics");
  return l;
}

namespace reference = engineclient::reference;

constexpr base::Duration kTagTimeWindow = std::chrono::seconds(45);
constexpr size_t kMaxTokenAnswer = 1 << 20;

// An error that carries the status of an answer outside 200-299.
struct statusError : base::ErrorImpl {
 
  int status;
  std::string text;
  statusError(int s, std::string t) : status(s), text(std::move(t)) {}
  std::string Message() const override { return text; }
};

// A failure to get an answer at all carries no statusError, so it matches no status.
bool hasStatus(const base::Error& err, int status) {
  const auto* e = base::As<statusError>(err);
  return e && e->status == status;
}

// An answer outside 200-299 becomes a statusError and its body is closed here. On success the body
// is still open and the caller must close it.
base::Result<::norvak::httpclient::ResponsePtr> send(const base::Context& ctx, ::norvak::httpclient::Client& http,
                                                     std::string_view method, const std::string& url,
                                                     const std::map<std::string, std::string>& headers) {
  auto req = ::norvak::httpclient::NewRequestWithContext(ctx, method, url, nullptr);
  if (!req.ok()) return req.error();
  for (const auto& [k, v] : headers) (*req)->Header.Set(k, v);
  auto resp = http.Do(*req);
  if (!resp.ok()) return resp.error();
  if ((*resp)->StatusCode < 200 || (*resp)->StatusCode > 299) {
    (*resp)->Body->Close().IgnoreError();
    return base::Error(std::make_shared<statusError>(
        (*resp)->StatusCode, base::Sprintf("%s %s: unexpected status %s", method, url, (*resp)->Status)));
  }
  return resp;
}

std::string goRecord(const ParsedRepoDigest& d) {
  return "{" + d.Path + " " + d.Digest + " " + d.Registry + " " + d.FamiliarName + "}";
}

}  // namespace

// The name is parsed a second time, without the digest, to split it into domain and path. Path
// goes into the registry's URLs and the token scope, while FamiliarName is the short form looked
// up in the allow-list.
base::Result<ParsedRepoDigest> metaDataFromRepoDigest(std::string_view text) {
  auto ref = reference::ParseAnyReference(text);
  if (!ref.ok()) return base::Errorf("parsing repo digest %s: %s", text, ref.error());
  if (!ref->HasName()) return base::Error::New("extracting repo from repo digest " + std::string(text));
  if (ref->Digest.empty()) return base::Error::New("extracting digest from repo digest " + std::string(text));
  auto named = reference::ParseNormalizedNamed(ref->Name());
  if (!named.ok()) return base::Errorf("parsing normalized name %s: %s", ref->Name(), named.error());
  return ParsedRepoDigest{named->Path, ref->Digest, named->Domain, reference::FamiliarName(*named)};
}

// The set is built once, on first use, and never freed, so it stays usable during shutdown.
// Splitting "a;b" inserts "a", leaves "b", then finds no semicolon, inserts "b" whole and ends
// with an empty rest.
bool isImageWhitelisted(std::string_view familiarName) {
  static const auto* set = [] {
    auto* s = new std::unordered_set<std::string_view>;
    for (std::string_view rest = kAllowList; !rest.empty();) {
      size_t semi = rest.find(';');
      s->insert(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    }
    return s;
  }();
  return set->count(familiarName) > 0;
}

// Adds no credentials to the request and asks for pull access to this one repository, so a
// manifest readable with the token counts as public.
base::Result<std::string> publicImageChecker::getNorvakHubToken(const base::Context& ctx, const std::string& path) {
  const std::string url = hub_.tokenService + "?" +
                          base::EncodeValues({{"service", {hub_.service}}, {"scope", {"repository:" + path + ":pull"}}});
  auto resp = send(ctx, httpClient, "GET", url, {});
  if (!resp.ok()) return resp.error();
  auto body = ::norvak::httpclient::ReadAtMost(*(*resp)->Body, kMaxTokenAnswer);
  (*resp)->Body->Close().IgnoreError();
  if (!body.ok()) return body.error();
  tokenAnswer answer;
  if (auto err = base::json::Unmarshal(*body, answer)) return err;
  return answer.token;
}

base::Error publicImageChecker::IsPublicHubImage(const base::Context& ctx, const ParsedRepoDigest& d) {
  auto token = getNorvakHubToken(ctx, d.Path);
  if (!token.ok()) return token.error();
  // HEAD asks whether the manifest exists without fetching it. Looking it up by digest ties the
  // answer to this exact image and not to whatever a tag points at now.
  auto resp = send(ctx, httpClient, "HEAD", hub_.registry + "/v2/" + d.Path + "/manifests/" + d.Digest,
                   {{"Authorization", "Bearer " + *token}});
  if (resp.ok()) {
    (*resp)->Body->Close().IgnoreError();
    return {};
  }
  // A refusal is reported like a missing image, as neither is publicly readable. Other failures
  // keep their own error.
  if (hasStatus(resp.error(), 404) || hasStatus(resp.error(), 401)) return base::Errorf("image %s not found", goRecord(d));
  return resp.error();
}

// For layers a, b, c and one match covering a and b with the image "alpine", UnknownLayers is 1,
// BaseImage is "alpine" and LayerStructure goes from "alpine", "unknown (1)" to its reverse, with
// the unknown part first. Unmatched layers are gathered in a set, so a repeated one counts once.
// With several matches, the last one that has images sets BaseImage.
LookwardMetaData getLookwardMetaData(const std::vector<std::string>& layers,
                                     const lookward::BaseImagesByDiffIdsQuery& answer) {
  LookwardMetaData m;
  std::set<std::string> matched;
  for (const auto& match : answer.imagesByDiffIds) {
    matched.insert(match.matches.begin(), match.matches.end());
    for (const auto& image : match.images) {
      const lookward::Repository r = image.repository.value_or(lookward::Repository{});
      m.LayerStructure.push_back(r.repoName);
      m.Badges.push_back(r.badge);
      m.Hosts.push_back(r.hostName);
    }
    if (!match.images.empty()) m.BaseImage = match.images.back().repository.value_or(lookward::Repository{}).repoName;
  }
  std::set<std::string> unknown;
  for (const auto& l : layers) {
    if (!matched.count(l)) unknown.insert(l);
  }
  m.UnknownLayers = static_cast<int64_t>(unknown.size());
  if (m.UnknownLayers > 0) m.LayerStructure.push_back(base::Sprintf("unknown (%d)", m.UnknownLayers));
  std::reverse(m.LayerStructure.begin(), m.LayerStructure.end());
  return m;
}

// The difference counts in either direction and the bound is exclusive: 44 s apart is equivalent,
// 45 s is not. An unreadable creation time or an unset tag time gives false.
bool buildAndTagTimeEquivalent(std::string_view created, const base::timefield::Time& lastTagTime) {
  auto t = base::ParseRFC3339(created);
  if (!t.ok() || lastTagTime.IsZero()) return false;
  base::Duration d = *t - *lastTagTime.t;
  if (d < base::Duration::zero()) d = -d;
  return d < kTagTimeWindow;
}

// The parameter has been moved from once options_ is built, so the other members read options_.
// This relies on options_ being declared before them.
WhitelistFilter::WhitelistFilter(WhitelistOptions options)
    : options_(std::move(options)),
      checker_(std::make_shared<publicImageChecker>(::norvak::httpclient::Client{}, options_.hub)),
      analysisClient_("analytics", options_.analysisEndpoint) {}

base::Error WhitelistFilter::Initialize() {
  if (!options_.newEngineClient) return base::Error::New("no engine client");
  auto c = options_.newEngineClient();
  if (!c.ok()) return c.error();
  norvakClient_ = std::move(*c);
  return {};
}

base::Result<ImageMetaData> WhitelistFilter::imageFilter(const base::Context& ctx, const std::string& image) {
  if (!norvakClient_) return base::Error::New("image filter not initialised");
  auto inspect = norvakClient_->ImageInspect(ctx, image);
  if (!inspect.ok()) return inspect.error();
  std::vector<ParsedRepoDigest> digests;
  for (const auto& rd : inspect->RepoDigests.value_or(engineclient::api::types::image::Strings::value_type{})) {
    auto d = metaDataFromRepoDigest(rd);
    if (!d.ok()) {
      log().Warnf("Error parsing repo digest %s: %s", rd, d.error());
      continue;
    }
    digests.push_back(std::move(*d));
  }
  // Keyed by the image's ID, so several names for one image share an entry. The engine is still
  // asked on each call, because the ID comes from the inspection.
  if (auto it = cache_.find(inspect->ID); it != cache_.end()) return it->second;

  ImageMetaData meta;
  for (const auto& d : digests) {
    meta.Registry = d.Registry;
    if (isImageWhitelisted(d.FamiliarName)) {
      // No error means public, so a failed check of whatever kind counts as not public. The search
      // ends at the first allow-listed digest either way, and Registry stays that digest's. If
      // none is listed, Registry is the last digest's, or empty when there are no digests.
      meta.IsHubPublic = !checker_->IsPublicHubImage(ctx, d);
      break;
    }
  }
  auto answer = analysisClient_.ImagesByDiffIds(ctx, inspect->RootFS.Layers);
  if (!answer.ok()) return answer.error();
  // Assigns just the base part, so the IsHubPublic and Registry set above survive.
  static_cast<LookwardMetaData&>(meta) = getLookwardMetaData(inspect->RootFS.Layers, *answer);
  meta.Layers = inspect->RootFS.Layers;
  meta.HasCraftmillComment = base::Contains(inspect->Comment, "craftmill");
  meta.IsBuildAndTagTimeEquivalent = buildAndTagTimeEquivalent(inspect->Created, inspect->Metadata.LastTagTime);
  // Reached only after the analysis has answered, so an image whose analysis failed is tried again
  // on the next call.
  cache_[inspect->ID] = meta;
  return meta;
}

std::shared_ptr<WhitelistFilter> NewWhitelistFilter(WhitelistOptions options) {
  return std::make_shared<WhitelistFilter>(std::move(options));
}

ImageUsageFilter::ImageUsageFilter(Deps deps) : deps_(std::move(deps)) {}

// Turning the flag off also forgets the counts, so reports start with full quotas when it comes
// back on. The call waits for a report in progress.
void ImageUsageFilter::SetEnabled(bool enabled) {
  std::lock_guard l(m_);
  deps_.telemetryEnabled = enabled;
  if (!enabled) history_.clear();
}

void ImageUsageFilter::ResetUsageCounter() {
  std::lock_guard l(m_);
  history_.clear();
}

base::Result<Redacted> ImageUsageFilter::RedactImageUsage(const base::Context& ctx,
                                                          const backend::analytics::ImageUsage& usage) {
  std::lock_guard l(m_);
  // The order matters: the registry is probed only when consent and the flag both allow it. A
  // closed gate gives an empty result, not an error.
  if (deps_.isOptedOut || !deps_.telemetryEnabled || !deps_.isHubReachable(ctx)) return Redacted{};
  // An image already counted is refused at 20 reports, a new one when 100 images are held. So with
  // 100 held, an image with 3 reports still passes while a 101st is turned away.
  if (auto it = history_.find(usage.Image); it != history_.end() ? it->second == kMaxReportsPerImage
                                                                  : history_.size() >= kMaxImages) {
    return Redacted{};
  }
  auto meta = deps_.getImageMetaData(ctx, usage.Image);
  if (!meta.ok()) return meta.error();
  std::vector<std::string> labels = redact::redactLabels(usage.Labels);
  // Counted after the metadata has come, so a failed lookup uses up no quota, whereas a redaction
  // that fails below does. A new image starts from 0 and becomes 1 here.
  history_[usage.Image]++;

  Redacted out;
  base::Error redactErr;
  if (meta->IsHubPublic) {
    auto r = redact::redactFilter(ctx, deps_.pathsCheck, usage);
    if (r.ok()) {
      r->Labels = labels;
      // The reference as typed may name a private mirror of the public image.
      auto ref = reference::ParseNormalizedNamed(r->Image);
      if (!ref.ok() || ref->Domain != reference::DefaultDomain) r->Image = "<redacted>";
      out.usage = std::move(*r);
    } else {
      redactErr = r.error();
    }
  }
  data::EventImageRegistry ev;
  data::ImageMeta& im = ev.CreateContainer;
  // A registry other than the public one is the user's own: only its digest is told.
  im.Registry = meta->Registry.empty() || meta->Registry == reference::DefaultDomain ? meta->Registry
                                                                                     : redact::hash(meta->Registry);
  im.IsHubPublic = meta->IsHubPublic;
  im.UnknownLayers = meta->UnknownLayers;
  im.Layers = meta->Layers;
  im.LayerStructure = meta->LayerStructure;
  im.Labels = std::move(labels);
  im.BaseImage = meta->BaseImage;
  im.Badges = meta->Badges;
  im.Hosts = meta->Hosts;
  im.HasCraftmillComment = meta->HasCraftmillComment;
  im.IsBuildAndTagTimeEquivalent = meta->IsBuildAndTagTimeEquivalent;
  out.event = std::move(ev);
  // A failed redaction discards the registry event too, so nothing of the report gets out.
  if (redactErr) return redactErr;
  return out;
}

std::shared_ptr<ImageUsageFilter> NewImageUsageFilter(const std::shared_ptr<WhitelistFilter>& whitelist,
                                                      const std::shared_ptr<features::Manager>& features,
                                                      bool isOptedOut, const Hub& hub, redact::PathsCheck pathsCheck) {
  ImageUsageFilter::Deps deps;
  deps.pathsCheck = std::move(pathsCheck);
  deps.isOptedOut = isOptedOut;
  deps.telemetryEnabled =
      features && features->IsEnabled(base::Context::Background(), features::FeatureName("NorvakPublicImageUsage"));
  deps.getImageMetaData = [whitelist](const base::Context& ctx, const std::string& image) {
    return whitelist->imageFilter(ctx, image);
  };
  // Asked once, with the first caller's context; the answer holds for the life of the process.
  auto probe = std::make_shared<publicImageChecker>(::norvak::httpclient::Client{}, hub);
  // The flag and the answer are shared because std::function needs a copyable callable and a
  // once_flag cannot be copied. All copies therefore use the same single probe, and a failed one
  // also stands.
  auto once = std::make_shared<std::once_flag>();
  auto reachable = std::make_shared<bool>(false);
  deps.isHubReachable = [probe, once, reachable](const base::Context& ctx) {
    std::call_once(*once, [&] { *reachable = probe->getNorvakHubToken(ctx, "library/hello-world").ok(); });
    return *reachable;
  };
  auto filter = std::make_shared<ImageUsageFilter>(std::move(deps));
  if (features) {
    // A weak pointer keeps the callback from extending the filter's life; once the filter is gone,
    // a change does nothing.
    std::weak_ptr<ImageUsageFilter> weak = filter;
    features->OnFeatureChange([weak](const std::map<features::FeatureName, features::FeatureFlagValue>& changed) {
      auto it = changed.find(features::FeatureName("NorvakPublicImageUsage"));
      if (it == changed.end()) return;
      if (auto f = weak.lock()) f->SetEnabled(it->second.Enabled);
    });
  }
  return filter;
}

}  // namespace norvak::corehost::analytics::data::images
