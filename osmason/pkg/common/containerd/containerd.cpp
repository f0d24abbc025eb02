/*
 * Talks to the container runtime over gRPC and works out which layers an image is made of. In
 * grpcClient, single-reply calls go through unary while the streamed blob read has its own loop,
 * and both get their namespace and deadline from callContext. RootFS starts at an image's target
 * descriptor and lets configOf walk from index to manifest to config, with readDocument fetching
 * and decoding each step. ChainID can then fold the resulting diff ids into one identifier. The
 * walk uses the Client interface, so another blob source can stand in for grpcClient.
 */
#include "osmason/pkg/common/containerd/containerd.h"

#include <grpcpp/grpcpp.h>
#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <optional>

#include "base/describe.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "engineclient/reference/reference.h"
#include "osmason/pkg/common/containerd/content.grpc.pb.h"
#include "osmason/pkg/common/containerd/images.grpc.pb.h"
#include "osmason/pkg/common/containerd/leases.grpc.pb.h"
#include "osmason/pkg/common/containerd/snapshots.grpc.pb.h"

namespace norvak::osmason::common::containerd {
namespace {

namespace pbimages = ::containerd::services::images::v1;
namespace pbcontent = ::containerd::services::content::v1;
namespace pbleases = ::containerd::services::leases::v1;
namespace pbsnapshots = ::containerd::services::snapshots::v1;

// The runtime's own client shows a failed call by the server's text alone.
base::Error statusError(const grpc::Status& st) {
  if (st.error_message().empty()) return base::Errorf("rpc error: code = %d", static_cast<int>(st.error_code()));
  return base::Error::New(st.error_message());
}

// Each stub keeps its own reference to the shared channel, so the class stores none. No member
// changes after construction.
class grpcClient final : public Client {
 public:
  grpcClient(std::shared_ptr<grpc::Channel> channel, std::string ns)
      : images_(pbimages::Images::NewStub(channel)),
        content_(pbcontent::Content::NewStub(channel)),
        leases_(pbleases::Leases::NewStub(channel)),
        snapshots_(pbsnapshots::Snapshots::NewStub(channel)),
        ns_(std::move(ns)) {}

  base::Result<std::vector<Image>> ListImages(const base::Context& ctx,
                                              const std::vector<std::string>& filters) override {
    pbimages::ListImagesRequest req;
    for (const auto& f : filters) req.add_filters(f);
    pbimages::ListImagesResponse rep;
    if (auto err = unary(ctx, {}, [&](grpc::ClientContext* cc) { return images_->List(cc, req, &rep); })) return err;
    std::vector<Image> out;
    for (const auto& i : rep.images()) {
      // The inner braces fill Descriptor by position: media type, digest, size. The first two are
      // both strings, so swapping them in the struct would still compile and mix them up here.
      out.push_back({i.name(), {i.target().media_type(), i.target().digest(), i.target().size()}});
    }
    return out;
  }

  // The limit is checked twice: against the size the descriptor claims, before any call, and
  // against the bytes that arrive, since the blob may hold more than was claimed.
  base::Result<std::string> ReadBlob(const base::Context& ctx, const Descriptor& desc, int64_t limit) override {
    if (desc.Size > limit) return base::Errorf("blob %s of %d bytes is larger than %d", desc.Digest, desc.Size, limit);
    pbcontent::ReadContentRequest req;
    req.set_digest(desc.Digest);
    auto cc = callContext(ctx, {});
    auto stop = base::AfterFunc(ctx, [cc] { cc->TryCancel(); });
    auto reader = content_->Read(cc.get(), req);
    std::string out;
    pbcontent::ReadContentResponse chunk;
    bool tooLarge = false;
    while (reader->Read(&chunk)) {
      // The test comes before the append, so out stays within limit: with a limit of 10 and 8
      // bytes held, a 3-byte chunk makes 11 and is dropped, while a 2-byte chunk makes 10 and is
      // kept.
      if (static_cast<int64_t>(out.size() + chunk.data().size()) > limit) {
        tooLarge = true;
        cc->TryCancel();
        break;
      }
      out += chunk.data();
    }
    grpc::Status st = reader->Finish();
    stop();
    // Looked at before the status: the cancellation above normally ends the call with a cancelled
    // status, which would hide the real reason.
    if (tooLarge) return base::Errorf("blob %s is larger than %d bytes", desc.Digest, limit);
    if (!st.ok()) return statusError(st);
    return out;
  }

  base::Result<std::string> CreateLease(const base::Context& ctx, base::Duration expireAfter) override {
    uuid_t u;
    ::uuid_generate_random(u);
    char text[37];
    ::uuid_unparse_lower(u, text);
    pbleases::CreateRequest req;
    req.set_id(text);
    // The runtime's collector drops a lease past this label's time.
    (*req.mutable_labels())["containerd.io/gc.expire"] =
        base::FormatRFC3339(base::Now() + std::chrono::duration_cast<base::Duration>(expireAfter));
    pbleases::CreateResponse rep;
    if (auto err = unary(ctx, {}, [&](grpc::ClientContext* cc) { return leases_->Create(cc, req, &rep); })) return err;
    return rep.lease().id();
  }

  base::Error DeleteLease(const base::Context& ctx, const std::string& id) override {
    pbleases::DeleteRequest req;
    req.set_id(id);
    google::protobuf::Empty rep;
    return unary(ctx, {}, [&](grpc::ClientContext* cc) { return leases_->Delete(cc, req, &rep); });
  }

  // The lease travels as call metadata through unary, not in the request; an empty lease leaves
  // that header out.
  base::Result<std::vector<Mount>> View(const base::Context& ctx, const std::string& snapshotter, const std::string& key,
                                        const std::string& parent, const std::string& lease) override {
    pbsnapshots::ViewSnapshotRequest req;
    req.set_snapshotter(snapshotter);
    req.set_key(key);
    req.set_parent(parent);
    pbsnapshots::ViewSnapshotResponse rep;
    if (auto err = unary(ctx, lease, [&](grpc::ClientContext* cc) { return snapshots_->View(cc, req, &rep); })) {
      return err;
    }
    std::vector<Mount> out;
    for (const auto& m : rep.mounts()) {
      out.push_back({m.type(), m.source(), m.target(), {m.options().begin(), m.options().end()}});
    }
    return out;
  }

 private:
  // A grpc::ClientContext serves one call, so each call gets a new one. It is shared because the
  // cancel callback holds a reference too and may still be running as the call ends.
  std::shared_ptr<grpc::ClientContext> callContext(const base::Context& ctx, const std::string& lease) {
    auto cc = std::make_shared<grpc::ClientContext>();
    cc->AddMetadata("containerd-namespace", ns_);
    if (!lease.empty()) cc->AddMetadata("containerd-lease", lease);
    if (auto deadline = ctx.Deadline()) {
      cc->set_deadline(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*deadline));
    }
    return cc;
  }

  // The call is synchronous, so the request and reply that the caller's lambda captures by
  // reference outlive it. When ctx is done the callback cancels the call through cc; stop ends
  // that link once the call has returned.
  template <typename Call>
  base::Error unary(const base::Context& ctx, const std::string& lease, Call&& call) {
    auto cc = callContext(ctx, lease);
    auto stop = base::AfterFunc(ctx, [cc] { cc->TryCancel(); });
    grpc::Status st = call(cc.get());
    stop();
    if (!st.ok()) return statusError(st);
    return {};
  }

  std::unique_ptr<pbimages::Images::Stub> images_;
  std::unique_ptr<pbcontent::Content::Stub> content_;
  std::unique_ptr<pbleases::Leases::Stub> leases_;
  std::unique_ptr<pbsnapshots::Snapshots::Stub> snapshots_;
  std::string ns_;
};

// The parts of an index, a manifest and an image config that lead to the layers.
struct ociPlatform {
  std::string Architecture;
  std::string OS;
  std::string Variant;
};
BOOST_DESCRIBE_STRUCT(ociPlatform, (), (Architecture, OS, Variant))
NORVAK_TAGS(ociPlatform, {"Architecture", R"(json:"architecture")"}, {"OS", R"(json:"os")"},
            {"Variant", R"(json:"variant,omitempty")"})

struct ociDescriptor {
  std::string MediaType;
  std::string Digest;
  int64_t Size = 0;
  // Unset when the entry names no platform, which configOf must tell apart from a platform that
  // does not match.
  std::optional<ociPlatform> Platform;
};
BOOST_DESCRIBE_STRUCT(ociDescriptor, (), (MediaType, Digest, Size, Platform))
NORVAK_TAGS(ociDescriptor, {"MediaType", R"(json:"mediaType")"}, {"Digest", R"(json:"digest")"},
            {"Size", R"(json:"size")"}, {"Platform", R"(json:"platform,omitempty")"})

struct ociManifest {
  std::string MediaType;
  // Index and manifest decode into this one struct: an index fills Manifests, a manifest fills
  // Config. Optional, so that a manifest without a config is reported rather than followed with an
  // empty digest.
  std::optional<ociDescriptor> Config;
  std::vector<ociDescriptor> Manifests;
};
BOOST_DESCRIBE_STRUCT(ociManifest, (), (MediaType, Config, Manifests))
NORVAK_TAGS(ociManifest, {"MediaType", R"(json:"mediaType,omitempty")"}, {"Config", R"(json:"config")"},
            {"Manifests", R"(json:"manifests")"})

struct ociRootFS {
  std::string Type;
  std::vector<std::string> DiffIDs;
};
BOOST_DESCRIBE_STRUCT(ociRootFS, (), (Type, DiffIDs))
NORVAK_TAGS(ociRootFS, {"Type", R"(json:"type")"}, {"DiffIDs", R"(json:"diff_ids")"})

struct ociConfig {
  std::string Architecture;
  std::string OS;
  std::string Variant;
  ociRootFS RootFS;
};
BOOST_DESCRIBE_STRUCT(ociConfig, (), (Architecture, OS, Variant, RootFS))
NORVAK_TAGS(ociConfig, {"Architecture", R"(json:"architecture")"}, {"OS", R"(json:"os")"},
            {"Variant", R"(json:"variant,omitempty")"}, {"RootFS", R"(json:"rootfs")"})

// Manifests and configs are small; a larger blob under such a name is refused, not read.
constexpr int64_t kMaxDocument = 8 << 20;
// An index may name indexes; deeper nesting than this is refused.
constexpr int kMaxNesting = 8;

bool isIndex(std::string_view mediaType) {
  return mediaType == "application/vnd.oci.image.index.v1+json" ||
         mediaType == "application/vnd.norvak.distribution.manifest.list.v2+json";
}
bool isManifest(std::string_view mediaType) {
  return mediaType == "application/vnd.oci.image.manifest.v1+json" ||
         mediaType == "application/vnd.norvak.distribution.manifest.v2+json";
}

// A variant counts when both sides name one. Wanting arm64 with v8, an entry with v8 or no variant
// matches and one with v7 does not; wanting amd64 without a variant, the entry's variant makes no
// difference.
bool matches(const Platform& want, std::string_view os, std::string_view arch, std::string_view variant) {
  if (os != want.OS || arch != want.Architecture) return false;
  return variant.empty() || want.Variant.empty() || variant == want.Variant;
}

Descriptor fromOCI(const ociDescriptor& d) { return {d.MediaType, d.Digest, d.Size}; }

// The digest may come out of another document, so its form is checked before it reaches the
// client.
template <typename T>
base::Result<T> readDocument(const base::Context& ctx, Client& client, const Descriptor& desc) {
  if (auto err = engineclient::reference::ValidateDigest(desc.Digest)) return err;
  auto raw = client.ReadBlob(ctx, desc, kMaxDocument);
  if (!raw.ok()) return raw.error();
  T doc;
  if (auto err = base::json::Unmarshal(*raw, doc)) return base::Errorf("decoding %s: %w", desc.Digest, err);
  return doc;
}

// The config of the manifest desc names; a manifest reached through an index whose entry gave
// no platform must be for the platform by its config (checkPlatform).
base::Result<std::optional<ociConfig>> configOf(const base::Context& ctx, Client& client, const Descriptor& desc,
                                                const Platform& platform, bool checkPlatform, int depth) {
  // An index that names itself would recurse without end. Depths 0 to 8 are read, so such an index
  // is fetched nine times and refused at depth 9.
  if (depth > kMaxNesting) return base::Errorf("index %s nests more than %d deep", desc.Digest, kMaxNesting);
  auto doc = readDocument<ociManifest>(ctx, client, desc);
  if (!doc.ok()) return doc.error();
  // The descriptor's media type decides, not the mediaType inside the document.
  if (isManifest(desc.MediaType)) {
    if (!doc->Config) return base::Errorf("manifest %s has no config", desc.Digest);
    auto config = readDocument<ociConfig>(ctx, client, fromOCI(*doc->Config));
    if (!config.ok()) return config.error();
    if (checkPlatform && !matches(platform, config->OS, config->Architecture, config->Variant)) {
      return std::optional<ociConfig>();
    }
    return std::optional<ociConfig>(std::move(*config));
  }
  if (!isIndex(desc.MediaType)) return base::Errorf("unexpected media type %s for %s", desc.MediaType, desc.Digest);
  for (const auto& m : doc->Manifests) {
    // An entry with a platform is judged here and skipped without a fetch when it is for another.
    // One without is followed, and !m.Platform makes the config decide instead.
    if (m.Platform && !matches(platform, m.Platform->OS, m.Platform->Architecture, m.Platform->Variant)) continue;
    auto found = configOf(ctx, client, fromOCI(m), platform, !m.Platform, depth + 1);
    // An error in an entry ends the search, while an empty result moves on to the next entry; the
    // first match in index order wins.
    if (!found.ok()) return found.error();
    if (*found) return found;
  }
  return std::optional<ociConfig>();
}

}  // namespace

Platform DefaultPlatform() {
#if defined(__x86_64__)
  return {"linux", "amd64", ""};
#elif defined(__aarch64__)
  return {"linux", "arm64", "v8"};
#else
#error "no runtime platform name for this architecture"
#endif
}

base::Result<std::unique_ptr<Client>> NewClient(const std::string& address, const std::string& ns) {
  if (address.empty()) return base::Errorf("no runtime address");
  grpc::ChannelArguments args;
  auto channel = grpc::CreateCustomChannel("unix:" + address, grpc::InsecureChannelCredentials(), args);
  if (!channel) return base::Errorf("dialing %s", address);
  return std::unique_ptr<Client>(new grpcClient(std::move(channel), ns));
}

base::Result<std::vector<std::string>> RootFS(const base::Context& ctx, Client& client, const Descriptor& target,
                                              const Platform& platform) {
  // The walk starts with checkPlatform false, so a target that is itself a manifest is taken
  // without comparing platforms; the narrowing applies to index entries.
  auto config = configOf(ctx, client, target, platform, false, 0);
  if (!config.ok()) return config.error();
  if (!*config) {
    return base::Errorf("no match for platform %s/%s in manifest %s: not found", platform.OS, platform.Architecture,
                        target.Digest);
  }
  // The config is the image's own text, so each diff id is checked before it goes out. One bad id
  // fails the whole call.
  for (const auto& d : (*config)->RootFS.DiffIDs) {
    if (auto err = engineclient::reference::ValidateDigest(d)) return base::Errorf("diff id %q: %w", d, err);
  }
  return (*config)->RootFS.DiffIDs;
}

// The first id stands as its own chain, and each further one is hashed with what came before: A
// alone gives A, A and B give the sha256 of "A B", and C is then joined to that digest and hashed
// again. No ids give an empty string.
std::string ChainID(const std::vector<std::string>& diffIDs) {
  std::string chain;
  for (const auto& d : diffIDs) {
    if (chain.empty()) {
      chain = d;
      continue;
    }
    const std::string joined = chain + " " + d;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(joined.data(), joined.size(), md, &n, EVP_sha256(), nullptr);
    // SHA-256 gives n = 32 bytes, hence 64 hex digits. The prefix is part of the text hashed in
    // the next round.
    chain = "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
  }
  return chain;
}

}  // namespace norvak::osmason::common::containerd
