#include "common/pkg/extensions/remote/remote.h"

#include <algorithm>

#include "base/format.h"
#include "base/regex.h"
#include "base/strings.h"
#include "engineclient/reference/reference.h"

namespace norvak::extensions::remote {
namespace {

namespace ref = engineclient::reference;
namespace rr = ::norvak::registry::remote;

constexpr const char* kOS = "linux";
constexpr const char* kArch = "amd64";

// The pattern the Semantic Versioning 2.0.0 text publishes for a full version.
const base::Regexp& semverPattern() {
  static const base::Regexp re = base::Regexp::MustCompile(
      R"(^(?P<major>0|[1-9]\d*)\.(?P<minor>0|[1-9]\d*)\.(?P<patch>0|[1-9]\d*))"
      R"((?:-(?P<prerelease>(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+(?P<buildmetadata>[0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  return re;
}

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers without leading zeros: the longer is the larger.
int compareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

struct parts {
  std::vector<std::string> core;  // major, minor, patch
  std::vector<std::string> pre;
};

parts split(std::string_view v) {
  if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  parts p;
  std::string_view core = v;
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    core = v.substr(0, dash);
    p.pre = base::Split(v.substr(dash + 1), ".");
  }
  p.core = base::Split(core, ".");
  return p;
}

int comparePre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string* x = i < a.size() ? &a[i] : nullptr;
    const std::string* y = i < b.size() ? &b[i] : nullptr;
    if (x && y && numeric(*x) && numeric(*y)) {
      if (int c = compareNumbers(*x, *y)) return c;
      continue;
    }
    if (x && y && !numeric(*x) && !numeric(*y)) {
      if (int c = x->compare(*y)) return c < 0 ? -1 : 1;
      continue;
    }
    // Of two present fields the numeric one is lower; a missing field is lower than a numeric
    // one and higher than an alphanumeric one.
    if (x && y) return numeric(*x) ? -1 : 1;
    if (!x) return numeric(*y) ? -1 : 1;
    return numeric(*x) ? 1 : -1;
  }
  return 0;
}

class client final : public RemoteClient {
 public:
  explicit client(rr::Options o) : o_(std::move(o)) {}

  std::string GetMostRecentSemverTag(const base::Context& ctx, const std::string& repository) override {
    auto r = ref::ParseNormalizedNamed(repository);
    if (!r.ok()) return "";
    auto repo = open(ctx, *r);
    if (!repo.ok()) return "";
    auto tags = rr::ListTags(ctx, **repo);
    if (!tags.ok()) return "";
    return MostRecentSemverTag(*tags);
  }

  base::Error ImageExists(const base::Context& ctx, const std::string& reference) override {
    auto r = ref::ParseNormalizedNamed(reference);
    if (!r.ok()) return r.error();
    *r = ref::TagNameOnly(*r);
    auto repo = open(ctx, *r);
    if (!repo.ok()) return repo.error();
    auto content = rr::GetManifest(ctx, **repo, r->Digest.empty() ? r->Tag : r->Digest);
    if (!content.ok()) return content.error();
    if (!rr::IsIndex(content->MediaType)) return {};
    auto digest = PlatformDigest(*content, kOS, kArch);
    if (!digest.ok()) return digest.error();
    auto ms = (*repo)->Manifests(ctx);
    if (!ms.ok()) return ms.error();
    auto exists = (*ms)->Exists(ctx, *digest);
    if (!exists.ok()) return exists.error();
    if (!*exists) return base::Errorf("%s: no manifest %s for %s/%s", reference, *digest, kOS, kArch);
    return {};
  }

 private:
  base::Result<std::shared_ptr<registry::Repository>> open(const base::Context& ctx, const ref::Reference& r) {
    rr::Options o = o_;
    if (!o.credentials) o.credentials = rr::Keychain(r.Domain);
    return rr::Open(ctx, o, r);
  }

  rr::Options o_;
};

}  // namespace

int CompareSemver(const std::string& a, const std::string& b) {
  const parts x = split(a), y = split(b);
  for (size_t i = 0; i < 3 && i < x.core.size() && i < y.core.size(); ++i) {
    if (int c = compareNumbers(x.core[i], y.core[i])) return c;
  }
  return comparePre(x.pre, y.pre);
}

std::string MostRecentSemverTag(const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  for (const auto& t : tags) {
    if (semverPattern().MatchString(t)) kept.push_back(t);
  }
  if (kept.empty()) return "";
  return *std::max_element(kept.begin(), kept.end(),
                           [](const std::string& a, const std::string& b) { return CompareSemver(a, b) < 0; });
}

base::Result<std::string> PlatformDigest(const rr::Content& content, const std::string& os, const std::string& arch) {
  if (rr::IsManifest(content.MediaType)) return content.Digest;
  if (!rr::IsIndex(content.MediaType)) return base::Error::New("unsupported mediatype");
  auto entries = rr::DecodeIndex(content.Bytes);
  if (!entries.ok()) return entries.error();
  std::string found;
  for (const auto& e : *entries) {
    if (e.Platform && e.Platform->first == os && e.Platform->second == arch) found = e.Digest;
  }
  if (found.empty()) return base::Errorf("no digest could be found for os %s and architecture %s", os, arch);
  return found;
}

std::shared_ptr<RemoteClient> NewClient(rr::Options registry) { return std::make_shared<client>(std::move(registry)); }

base::Result<Labels> FetchLabels(const base::Context& ctx, const rr::Options& registry, const std::string& image,
                                 const std::string& tag) {
  auto named = ref::ParseNormalizedNamed(image);
  if (!named.ok()) return named.error();
  auto tagged = ref::ParseNormalizedNamed(named->Name() + ":" + tag);
  if (!tagged.ok()) return tagged.error();
  rr::Options o = registry;
  o.credentials = nullptr;
  auto repo = rr::Open(ctx, o, *tagged);
  if (!repo.ok()) return repo.error();
  auto content = rr::GetManifest(ctx, **repo, tagged->Tag);
  if (!content.ok()) return content.error();
  auto digest = PlatformDigest(*content, kOS, kArch);
  if (!digest.ok()) return digest.error();
  std::string manifest = content->Bytes;
  if (*digest != content->Digest) {
    auto m = rr::GetManifest(ctx, **repo, *digest);
    if (!m.ok()) return m.error();
    manifest = std::move(m->Bytes);
  }
  auto config = rr::DecodeManifestConfig(manifest);
  if (!config.ok()) return config.error();
  auto blob = rr::GetBlob(ctx, **repo, *config);
  if (!blob.ok()) return blob.error();
  return rr::DecodeConfigLabels(*blob);
}

}  // namespace norvak::extensions::remote
