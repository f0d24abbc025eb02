/*
 * Answers questions about images by parsing a reference, opening its repository and reading tags,
 * manifests or configuration from the registry. The client class takes credentials from the
 * keychain when the options bring none, while FetchLabels clears them and opens the repository
 * itself. Both resolve an index to the linux/amd64 manifest through PlatformDigest;
 * MostRecentSemverTag works on a tag list alone.
 */
#include "common/pkg/extensions/remote/remote.h"

#include <optional>

#include "base/format.h"
#include "base/semver.h"
#include "engineclient/reference/reference.h"

namespace norvak::extensions::remote {
namespace {

namespace ref = engineclient::reference;
namespace rr = ::norvak::registry::remote;

constexpr const char* kOS = "linux";
constexpr const char* kArch = "amd64";

class client final : public RemoteClient {
 public:
  explicit client(rr::Options o) : o_(std::move(o)) {}

  // Each failure, from a malformed name to a failed tag listing, becomes an empty string, so
  // callers cannot tell it from a repository without version tags.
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
    // A digest, when the reference has one, wins over its tag.
    auto content = rr::GetManifest(ctx, **repo, r->Digest.empty() ? r->Tag : r->Digest);
    if (!content.ok()) return content.error();
    // Anything but an index counts as existing whatever its platform; an index must list
    // linux/amd64, and the manifest it names must itself be present.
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
    // Works on a copy, since the keychain entry belongs to this reference's domain and must not
    // stick to later calls for other registries.
    rr::Options o = o_;
    if (!o.credentials) o.credentials = rr::Keychain(r.Domain);
    return rr::Open(ctx, o, r);
  }

  rr::Options o_;
};

}  // namespace

std::string MostRecentSemverTag(const std::vector<std::string>& tags) {
  std::optional<base::semver::Version> best;
  std::string out;
  for (const auto& t : tags) {
    auto v = base::semver::Parse(t);
    if (!v) continue;
    // Strictly greater, so the first of two equal tags stays. kAboveWords ranks "1.0.0-alpha"
    // above "1.0.0-alpha.beta" but below "1.0.0-alpha.1".
    if (!best || base::semver::Compare(*v, *best, base::semver::Shorter::kAboveWords) > 0) {
      best = std::move(v);
      out = t;
    }
  }
  return out;
}

base::Result<std::string> PlatformDigest(const rr::Content& content, const std::string& os, const std::string& arch) {
  if (rr::IsManifest(content.MediaType)) return content.Digest;
  if (!rr::IsIndex(content.MediaType)) return base::Error::New("unsupported mediatype");
  auto entries = rr::DecodeIndex(content.Bytes);
  if (!entries.ok()) return entries.error();
  std::string found;
  for (const auto& e : *entries) {
    // No break: a later match replaces an earlier one. Entries without a platform are passed over.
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
  // Passed straight to rr::Open below, not through the client's open, which would fill in the
  // keychain.
  o.credentials = nullptr;
  auto repo = rr::Open(ctx, o, *tagged);
  if (!repo.ok()) return repo.error();
  auto content = rr::GetManifest(ctx, **repo, tagged->Tag);
  if (!content.ok()) return content.error();
  auto digest = PlatformDigest(*content, kOS, kArch);
  if (!digest.ok()) return digest.error();
  std::string manifest = content->Bytes;
  // Equal digests mean a plain manifest whose bytes are already at hand; a different one names an
  // index entry that takes a second request.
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
