/*
 * Asks a registry about extension images and turns its answers into tags, digests, platforms,
 * labels, layer sizes and creation times. A client call parses its reference, opens the repository
 * and, except when listing tags, fetches the manifest or index behind it; for one platform's
 * details it goes on to that platform's manifest and then its configuration blob. Calls share only
 * the options given at construction, and a failed step ends the call with its error. The free
 * functions do no network work: they decode JSON, add up sizes, and parse, order and print
 * versions.
 */
#include "common/cmd/addonward/admin/images.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "common/pkg/extensions/remote/remote.h"
#include "engineclient/reference/reference.h"

namespace norvak::addonward::admin {

namespace ref = engineclient::reference;
namespace rr = ::norvak::registry::remote;
namespace mp = extensions::marketplace;

namespace {

struct LayerRecord {
  // Optional, so that DecodeLayerSizes can refuse a missing size and still accept a declared 0.
  std::optional<int64_t> size;
};
struct ManifestRecord {
  // A manifest without the field is refused, while an empty list passes and gives no sizes.
  std::optional<std::vector<LayerRecord>> layers;
};
struct ConfigRecord {
  base::timefield::Time created;
};
BOOST_DESCRIBE_STRUCT(LayerRecord, (), (size))
BOOST_DESCRIBE_STRUCT(ManifestRecord, (), (layers))
BOOST_DESCRIBE_STRUCT(ConfigRecord, (), (created))

constexpr const char* kOS = "linux";
// The order counts: FetchLabels reads the first entry, and FetchPlatforms reports the error of the
// earliest one.
const std::vector<std::string> kArchitectures = {"amd64", "arm64"};

class client final : public RegistryClient {
 public:
  explicit client(rr::Options o) : o_(std::move(o)) {}

  base::Result<std::vector<std::string>> FetchTags(const base::Context& ctx, const std::string& repository) override {
    auto r = ref::ParseNormalizedNamed(repository);
    if (!r.ok()) return r.error();
    auto repo = open(ctx, *r);
    if (!repo.ok()) return repo.error();
    return rr::ListTags(ctx, **repo);
  }

  base::Result<std::string> FetchManifestListDigest(const base::Context& ctx, const std::string& repository,
                                                    const std::string& tag) override {
    auto top = topLevel(ctx, repository, tag);
    if (!top.ok()) return top.error();
    return top->content.Digest;
  }

  base::Result<std::vector<mp::Platform>> FetchPlatforms(const base::Context& ctx, const std::string& repository,
                                                         const std::string& tag) override {
    auto top = topLevel(ctx, repository, tag);
    if (!top.ok()) return top.error();
    std::mutex mu;
    std::vector<mp::Platform> out;
    // One slot per architecture lets each task write its own element without the lock; only `out`
    // is shared between them.
    std::vector<base::Error> errors(kArchitectures.size());
    {
      // The threads join when this vector goes out of scope, so `errors` and `out` are complete
      // before they are read below.
      std::vector<std::jthread> tasks;
      for (size_t i = 0; i < kArchitectures.size(); ++i) {
        tasks.emplace_back([&, i] {
          auto config = platformConfig(ctx, *top, kOS, kArchitectures[i]);
          if (!config.ok()) {
            errors[i] = config.error();
            return;
          }
          std::lock_guard lock(mu);
          // Only the fact that the configuration could be fetched is used here. Size stays -1 and
          // Created empty; Image reads both for a single platform.
          out.push_back({.OS = kOS, .Arch = kArchitectures[i], .Size = -1, .Created = {}});
        });
      }
    }
    // Checked in list order, not in order of completion: if both architectures fail, the amd64
    // error is returned.
    for (const auto& err : errors) {
      if (err) return err;
    }
    // Tasks append as they finish, so sorting is what gives callers a fixed order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return std::tie(a.Arch, a.OS) < std::tie(b.Arch, b.OS); });
    return out;
  }

  base::Result<std::map<std::string, std::string>> FetchLabels(const base::Context& ctx, const std::string& repository,
                                                               const std::string& tag) override {
    auto top = topLevel(ctx, repository, tag);
    if (!top.ok()) return top.error();
    auto config = platformConfig(ctx, *top, kOS, kArchitectures.front());
    if (!config.ok()) return config.error();
    return rr::DecodeConfigLabels(*config);
  }

  base::Result<ImageInfo> Image(const base::Context& ctx, const std::string& reference, const std::string& os,
                                const std::string& arch) override {
    auto r = ref::ParseNormalizedNamed(reference);
    if (!r.ok()) return r.error();
    auto repo = open(ctx, *r);
    if (!repo.ok()) return repo.error();
    // A digest in the reference wins over its tag.
    auto content = rr::GetManifest(ctx, **repo, r->Digest.empty() ? r->Tag : r->Digest);
    if (!content.ok()) return content.error();
    auto digest = extensions::remote::PlatformDigest(*content, os, arch);
    if (!digest.ok()) return digest.error();
    std::string manifest = content->Bytes;
    // For a plain manifest the platform's digest is the content's own, so the bytes in hand serve
    // and no second request is made.
    if (*digest != content->Digest) {
      auto m = rr::GetManifest(ctx, **repo, *digest);
      if (!m.ok()) return m.error();
      manifest = std::move(m->Bytes);
    }
    auto sizes = DecodeLayerSizes(manifest);
    if (!sizes.ok()) return sizes.error();
    auto config = configBlob(ctx, **repo, manifest);
    if (!config.ok()) return config.error();
    auto created = DecodeCreated(*config);
    if (!created.ok()) return created.error();
    return ImageInfo{std::move(*sizes), *created};
  }

 private:
  // Keeps the opened repository beside the fetched content, so that platformConfig can make its
  // further requests there. The tasks of FetchPlatforms share one Top by reference.
  struct Top {
    ref::Reference named;
    std::shared_ptr<registry::Repository> repo;
    rr::Content content;
  };

  base::Result<std::shared_ptr<registry::Repository>> open(const base::Context& ctx, const ref::Reference& r) {
    // A passed deadline ends the fetch even where every answer would come from loopback at once.
    if (auto err = ctx.Err()) return err;
    // Copied, because the keychain depends on the domain: writing it into `o_` would carry one
    // registry's credentials over to later calls for another.
    rr::Options o = o_;
    if (!o.credentials) o.credentials = rr::Keychain(r.Domain);
    return rr::Open(ctx, o, r);
  }

  // The tagged reference resolved: an index for a multi-platform image, else its manifest.
  base::Result<Top> topLevel(const base::Context& ctx, const std::string& repository, const std::string& tag) {
    auto named = ref::ParseNormalizedNamed(repository);
    if (!named.ok()) return named.error();
    // Parsing the joined text again puts the tag through the reference parser too, so one it
    // refuses fails before any request.
    auto tagged = ref::ParseNormalizedNamed(named->Name() + ":" + tag);
    if (!tagged.ok()) return tagged.error();
    auto repo = open(ctx, *tagged);
    if (!repo.ok()) return repo.error();
    auto content = rr::GetManifest(ctx, **repo, tagged->Tag);
    if (!content.ok()) return content.error();
    return Top{*tagged, *repo, std::move(*content)};
  }

  base::Result<std::string> configBlob(const base::Context& ctx, registry::Repository& repo,
                                       std::string_view manifest) {
    auto config = rr::DecodeManifestConfig(manifest);
    if (!config.ok()) return config.error();
    return rr::GetBlob(ctx, repo, *config);
  }

  base::Result<std::string> platformConfig(const base::Context& ctx, const Top& top, const std::string& os,
                                           const std::string& arch) {
    auto digest = extensions::remote::PlatformDigest(top.content, os, arch);
    if (!digest.ok()) return digest.error();
    std::string manifest = top.content.Bytes;
    if (*digest != top.content.Digest) {
      auto m = rr::GetManifest(ctx, *top.repo, *digest);
      if (!m.ok()) return m.error();
      manifest = std::move(m->Bytes);
    }
    return configBlob(ctx, *top.repo, manifest);
  }

  rr::Options o_;
};

// Refusing empty text is what makes "1." and "1..2" fail in ParseLenientVersion.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::shared_ptr<RegistryClient> NewRegistryClient(rr::Options registry) {
  return std::make_shared<client>(std::move(registry));
}

int64_t CalculateImageSize(const ImageInfo& image) {
  int64_t total = 0;
  for (int64_t s : image.layerSizes) {
    // A registry's sizes are not to be trusted to add up.
    if (__builtin_add_overflow(total, s, &total)) return -1;
  }
  return total;
}

std::vector<base::semver::Version> FilterSemverTags(const std::vector<std::string>& tags) {
  std::vector<base::semver::Version> out;
  for (const auto& t : tags) {
    if (auto v = base::semver::Parse(t)) out.push_back(std::move(*v));
  }
  // Stable, so versions of equal precedence keep the order of the tag list.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return base::semver::Compare(a, b) > 0; });
  return out;
}

// Cuts from the outside in: one "v", the build after the first "+", then the numbers up to the
// first character that is neither digit nor dot. "v1.0beta+b.7" gives build "b.7", numbers "1.0"
// and pre-release "beta", which VersionText prints as "1.0.0-beta+b.7".
std::optional<base::semver::Version> ParseLenientVersion(std::string_view tag) {
  if (tag.starts_with('v')) tag.remove_prefix(1);
  base::semver::Version v;
  // Done before the pre-release is looked for, so a hyphen inside the build stays there.
  if (size_t plus = tag.find('+'); plus != std::string_view::npos) {
    v.build = std::string(tag.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    tag = tag.substr(0, plus);
  }
  // With digits and dots alone the search finds nothing; the minimum then takes the whole tag and
  // leaves the pre-release empty.
  const size_t end = std::min(tag.find_first_not_of("0123456789."), tag.size());
  std::string_view numbers = tag.substr(0, end), pre = tag.substr(end);
  if (pre.starts_with('-')) {
    pre.remove_prefix(1);
    if (pre.empty()) return std::nullopt;
  }
  // This refuses a port and path: "5000/org/ext" leaves "/org/ext" here, and the slash fails.
  for (char c : pre) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return std::nullopt;
  }
  v.prerelease = std::string(pre);
  std::vector<std::string> parts;
  // Empty pieces are kept: "1." splits into "1" and "", and the digit check below refuses it.
  for (size_t at = 0;;) {
    const size_t dot = numbers.find('.', at);
    parts.emplace_back(numbers.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (parts.size() > 3) return std::nullopt;
  for (auto& p : parts) {
    if (!allDigits(p)) return std::nullopt;
    // Drops leading zeros but spares the last digit: "01" becomes "1" and "00" becomes "0". The
    // part is not empty here, so size() - 1 cannot wrap.
    p.erase(0, std::min(p.find_first_not_of('0'), p.size() - 1));
  }
  v.major = parts[0];
  v.minor = parts.size() > 1 ? parts[1] : "0";
  v.patch = parts.size() > 2 ? parts[2] : "0";
  return v;
}

std::string VersionText(const base::semver::Version& v) {
  std::string out = v.major + "." + v.minor + "." + v.patch;
  if (!v.prerelease.empty()) out += "-" + v.prerelease;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

base::Result<std::vector<int64_t>> DecodeLayerSizes(std::string_view manifest) {
  ManifestRecord m;
  if (auto err = base::json::Unmarshal(manifest, m)) return err;
  if (!m.layers) return base::Errorf("the manifest lists no layers");
  std::vector<int64_t> sizes;
  for (const auto& l : *m.layers) {
    // With negative sizes refused, a -1 from CalculateImageSize on these sizes can only mean
    // overflow.
    if (!l.size || *l.size < 0) return base::Errorf("a layer of the manifest has no size");
    sizes.push_back(*l.size);
  }
  return sizes;
}

base::Result<base::timefield::Time> DecodeCreated(std::string_view config) {
  ConfigRecord c;
  if (auto err = base::json::Unmarshal(config, c)) return err;
  // A configuration without a creation time is no error; it gives the zero time.
  return c.created;
}

}  // namespace norvak::addonward::admin
