/*
 * Moves models between a registry and a local store. A pull parses the reference, builds an
 * authenticated repository client, fetches the manifest and checks its config type and digest; if
 * the store lacks that digest, it gets an image whose blobs are fetched on reading, otherwise only
 * the tag is added. A push packs a GGUF file straight from disk and uploads layer, config and
 * manifest in that order. The remaining calls work on the store alone. Failures are wrapped so
 * that callers can still match them against the sentinel errors.
 */
#include "lodestow/distribution/distribution.h"

#include <sys/stat.h>

#include <chrono>

#include "base/format.h"
#include "base/task.h"
#include "base/json.h"
#include "engineclient/reference/reference.h"
#include "lodestow/gguf/model.h"
#include "registry/api/errcode/errcode.h"
#include "registry/client/auth/auth.h"
#include "registry/remote/remote.h"
#include "registry/client/client.h"
#include "registry/client/transport/transport.h"
#include "registry/manifest/ocischema/ocischema.h"
#include "registry/service/service.h"

namespace norvak::lodestow::distribution {

namespace ref = engineclient::reference;

// The Is methods below compare these by pointer, so another error with the same text does not
// match.
const base::Error ErrInvalidModelReference = base::Error::New("invalid model reference");
const base::Error ErrModelNotFound = base::Error::New("model not found");
const base::Error ErrUnauthorizedAccess = base::Error::New("unauthorized access to model");
const base::Error ErrUnsupportedModelType = base::Error::New(base::Sprintf(
    "client supports only models of type %q and older - try upgrading", types::MediaTypeModelConfig));

std::string ReferenceError::Message() const { return base::Sprintf("invalid model reference %q: %v", Reference, Err); }
// Lets a caller test for ErrInvalidModelReference while Unwrap still leads to the parser's own
// error.
bool ReferenceError::Is(const base::Error& target) const { return target.get() == ErrInvalidModelReference.get(); }

std::string PullError::Message() const {
  return base::Sprintf("failed to pull model %q: %s - %s", Reference, Code, Msg);
}
// The code text picks the sentinel. A PullError with the code "UNKNOWN" matches neither, and its
// cause is reached through Unwrap.
bool PullError::Is(const base::Error& target) const {
  if (target.get() == ErrModelNotFound.get()) return Code == "MANIFEST_UNKNOWN";
  if (target.get() == ErrUnauthorizedAccess.get()) return Code == "UNAUTHORIZED";
  return false;
}

Option WithStoreRootPath(std::string path) {
  // The path is copied into the options at each call, not moved, so one Option can be applied more
  // than once.
  return [path = std::move(path)](Options& o) { o.storeRootPath = path; };
}
Option WithLogger(logger::ComponentLogger log) {
  return [log = std::move(log)](Options& o) { o.log = log; };
}
Option WithTransport(std::shared_ptr<httpclient::RoundTripper> transport) {
  return [transport = std::move(transport)](Options& o) { o.transport = transport; };
}
Option WithUserAgent(std::string ua) {
  return [ua = std::move(ua)](Options& o) { o.userAgent = ua; };
}

std::string RegistryURL(const std::string& domain) { return registry::remote::DefaultEndpoint(domain); }

namespace {

// A config blob is a few hundred bytes; more than this is not a model's.
constexpr int64_t kMaxConfigBytes = 4 << 20;
// 4 << 20 is 4194304 bytes. PullModel tests the payload against this before it decodes the JSON.
constexpr int64_t kMaxManifestBytes = 4 << 20;

// The repository of a reference, behind the registry's own authentication.
base::Result<std::shared_ptr<registry::Repository>> repositoryFor(const Options& o, const ref::Reference& r,
                                                                  const std::vector<std::string>& actions) {
  auto base_rt = o.transport ? o.transport : httpclient::DefaultTransport();
  const std::string url = RegistryURL(r.Domain);
  auto endpoint = base::ParseURL(url);
  if (!endpoint.ok()) return endpoint.error();
  auto headers = registry::service::Headers(o.userAgent, std::nullopt);
  auto ping = registry::client::transport::NewTransport(base_rt, headers);
  // The ping goes out without credentials, to learn from the registry's reply which kinds of
  // authentication it asks for. The authorizer is built from that answer, so this has to come
  // first.
  auto challenges = registry::service::PingV2Registry(*endpoint, ping);
  if (!challenges.ok()) return challenges.error();
  auto creds = registry::remote::Keychain(r.Domain);
  // The token handler asks for rights to this one repository path and the given actions only. It
  // sends its requests through the ping transport, since one that needed a token could not fetch
  // the first one.
  auto authorizer = registry::client::auth::NewAuthorizer(
      *challenges, {registry::client::auth::NewTokenHandler(ping, creds, r.Path, actions),
                    registry::client::auth::NewBasicHandler(creds)});
  // Added only now, for the second transport, as the authorizer did not exist when the ping
  // transport was made.
  headers.push_back(authorizer);
  auto rt = registry::client::transport::NewTransport(base_rt, headers);
  registry::Named name;
  // Only the path identifies the repository; tag and digest are passed with each manifest call.
  name.Path = r.Path;
  return registry::client::NewRepository(name, url, rt);
}

// A layer known by its descriptor alone, so listing layers costs no request. It shares ownership
// of the repository and keeps its own context, and can therefore outlive the image that made it.
class remoteLayer : public partial::ImageLayer {
 public:
  remoteLayer(base::Context ctx, std::shared_ptr<registry::Repository> repo, types::BlobDescriptor d)
      : ctx_(std::move(ctx)), repo_(std::move(repo)), d_(std::move(d)) {}
  base::Result<std::string> Digest() const override { return d_.Digest; }
  // The same value as Digest, which holds because the blob is taken to be stored uncompressed: its
  // bytes are the layer's content.
  base::Result<std::string> DiffID() const override { return d_.Digest; }
  base::Result<int64_t> Size() const override { return d_.Size; }
  base::Result<std::string> MediaType() const override { return d_.MediaType; }
  base::Result<std::unique_ptr<partial::ReadCloser>> Uncompressed() const override {
    // Each call opens the blob anew, so a reader is not shared between callers.
    return repo_->Blobs(ctx_)->Open(ctx_, d_.Digest);
  }

 private:
  base::Context ctx_;
  std::shared_ptr<registry::Repository> repo_;
  types::BlobDescriptor d_;
};

// A model in a registry: its manifest fetched, its blobs fetched when their readers open.
class remoteImage : public partial::Image {
 public:
  // raw and m must come from the same bytes: Digest and Size are taken from raw, while layers and
  // config are found through m.
  remoteImage(base::Context ctx, std::shared_ptr<registry::Repository> repo, std::string raw, types::Manifest m)
      : ctx_(std::move(ctx)), repo_(std::move(repo)), raw_(std::move(raw)), m_(std::move(m)) {}
  base::Result<std::vector<partial::LayerPtr>> Layers() const override {
    std::vector<partial::LayerPtr> out;
    for (const auto& l : m_.Layers) out.push_back(std::make_shared<remoteLayer>(ctx_, repo_, l));
    return out;
  }
  base::Result<std::string> RawConfigFile() const override {
    // Held during the fetch too, so callers arriving together cause one request and the rest get
    // the kept copy. A failed fetch is not kept, and the next call tries again.
    std::lock_guard<std::mutex> g(mu_);
    if (config_) return *config_;
    // Tests the size the manifest declares, so an oversized config is refused before any request
    // for it.
    if (m_.Config.Size > kMaxConfigBytes) return base::Errorf("config blob of %d bytes", m_.Config.Size);
    auto b = repo_->Blobs(ctx_)->Get(ctx_, m_.Config.Digest);
    if (!b.ok()) return b.error();
    config_ = *b;
    return *b;
  }
  base::Result<std::string> ConfigName() const override { return m_.Config.Digest; }
  // The length of the manifest text, not of the model's weights.
  base::Result<int64_t> Size() const override { return static_cast<int64_t>(raw_.size()); }
  // Hashed over the bytes as received. Encoding the parsed manifest again could change spacing or
  // key order and so give another digest.
  base::Result<std::string> Digest() const override { return registry::FromBytes(raw_); }
  base::Result<types::Manifest> Manifest() const override { return m_; }
  base::Result<std::string> RawManifest() const override { return raw_; }
  base::Result<std::string> MediaType() const override { return m_.MediaType; }

 private:
  base::Context ctx_;
  std::shared_ptr<registry::Repository> repo_;
  std::string raw_;
  types::Manifest m_;
  // Mutable because RawConfigFile is const yet fills the cache.
  mutable std::mutex mu_;
  mutable std::optional<std::string> config_;
};

// The media type of a manifest's config, read without requiring a model's manifest.
struct looseManifest {
  struct cfg {
    std::string MediaType;
  } Config;
};
// The tags tie the members to the JSON keys "mediaType" and "config".
BOOST_DESCRIBE_STRUCT(looseManifest::cfg, (), (MediaType))
NORVAK_TAGS(looseManifest::cfg, {"MediaType", R"(json:"mediaType")"})
BOOST_DESCRIBE_STRUCT(looseManifest, (), (Config))
NORVAK_TAGS(looseManifest, {"Config", R"(json:"config")"})

// The registry's error code in a failure: its text, or the codes of the errors it carries.
std::string codesOf(const base::Error& err) {
  std::string out = err.Message();
  // Walks down the chain of wrapped errors, as the registry's code may sit several levels below
  // the outermost one. A code may be added twice; that does no harm, since the caller only
  // searches the text.
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (const auto* list = base::As<registry::api::errcode::Errors>(e)) {
      for (const auto& item : list->List) out += " " + registry::api::errcode::CodeOf(item).String();
    }
    out += " " + registry::api::errcode::CodeOf(e).String();
  }
  return out;
}

// A stream that the blob upload reads.
class layerBody : public httpclient::ReadCloser {
 public:
  // Takes over the reader and passes calls straight through, fitting a layer's stream to the type
  // the HTTP client expects.
  explicit layerBody(std::unique_ptr<partial::ReadCloser> r) : r_(std::move(r)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_->Read(buf, n); }
  base::Error Close() override { return r_->Close(); }

 private:
  std::unique_ptr<partial::ReadCloser> r_;
};

}  // namespace

base::Result<std::shared_ptr<Client>> Client::NewClient(const std::vector<Option>& options) {
  Options o;
  // Options run in the order given, so a later one overrides an earlier one for the same field.
  for (const auto& opt : options) opt(o);
  if (o.storeRootPath.empty()) return base::Error::New("store root path is required");
  // A branch on the flag, not a read the optimiser may drop: it links the schema's parser
  // into a static program, which otherwise cannot read a model's manifest.
  if (!registry::manifest::ocischema::Registered) return base::Error::New("the OCI manifest schema is not registered");
  auto s = store::LocalStore::New(o.storeRootPath);
  if (!s.ok()) return base::Errorf("initializing store: %w", s.error());
  // Logged before the next statement moves o, and its logger with it, into the client.
  o.log.Info("Successfully initialized store");
  // Uses new because the constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<Client>(new Client(std::move(o), *s));
}

base::Error Client::PullModel(const base::Context& ctx, const std::string& reference, const ProgressWriter& progress) {
  const auto& log = opts_.log;
  log.Info("Starting model pull: ", reference);
  auto r = ref::ParseNormalizedNamed(reference);
  if (!r.ok()) return base::Error(std::make_shared<ReferenceError>(reference, r.error()));
  log.Info("Checking remote registry for model: ", reference);

  // Gathers the registry steps in one function so that a failure in any of them is sorted into the
  // same error kinds below.
  auto fetched = [&]() -> base::Result<std::pair<std::shared_ptr<registry::Repository>, std::string>> {
    auto repo = repositoryFor(opts_, *r, {"pull"});
    if (!repo.ok()) return repo.error();
    auto manifests = (*repo)->Manifests(ctx);
    if (!manifests.ok()) return manifests.error();
    std::vector<registry::ManifestOption> mopts{registry::WithManifestMediaTypes(registry::ManifestMediaTypes())};
    // A digest in the reference wins and any tag is then left unused. Otherwise the key stays
    // empty and the tag selects the manifest, or the default tag if the reference has none.
    std::string key = r->Digest;
    if (key.empty()) mopts.push_back(registry::WithTag(r->Tag.empty() ? std::string(ref::DefaultTag) : r->Tag));
    auto m = (*manifests)->Get(ctx, key, mopts);
    if (!m.ok()) return m.error();
    auto payload = (*m)->Payload();
    if (!payload.ok()) return payload.error();
    if (payload->Bytes.size() > kMaxManifestBytes) return base::Error::New("manifest too large");
    return std::make_pair(*repo, payload->Bytes);
  }();
  if (!fetched.ok()) {
    const std::string codes = codesOf(fetched.error());
    // Tested first, so a failure carrying both codes is reported as missing authentication.
    if (codes.find("UNAUTHORIZED") != std::string::npos) {
      return base::Error(std::make_shared<PullError>(reference, "UNAUTHORIZED", "Authentication required for this model",
                                                     fetched.error()));
    }
    if (codes.find("MANIFEST_UNKNOWN") != std::string::npos) {
      return base::Error(std::make_shared<PullError>(reference, "MANIFEST_UNKNOWN", "Model not found", fetched.error()));
    }
    log.Error("Failed to check remote image: ", fetched.error(), " reference: ", reference);
    return base::Error(
        std::make_shared<PullError>(reference, "UNKNOWN", fetched.error().Message(), fetched.error()));
  }
  auto& [repo, raw] = *fetched;
  looseManifest loose;
  // Only the config's type is decoded at first. An image that is not a model thus ends in
  // ErrUnsupportedModelType, and not in whatever error the full model parser would give.
  if (auto err = base::json::Unmarshal(raw, loose)) return err;
  if (loose.Config.MediaType != types::MediaTypeModelConfig) {
    return base::Errorf("config type %q is unsupported: %w", loose.Config.MediaType, ErrUnsupportedModelType);
  }
  auto manifest = types::ParseManifest(raw);
  if (!manifest.ok()) return manifest.error();
  remoteImage image(ctx, repo, raw, *manifest);
  const std::string digest = registry::FromBytes(raw);
  // A reference that pins a digest must get exactly those bytes. The test runs before the store is
  // read or written, so a mismatch leaves it as it was.
  if (!r->Digest.empty() && r->Digest != digest) {
    log.Error("Failed to get remote image digest: ", "manifest does not have the digest asked for");
    return base::Errorf("getting remote image digest: %w",
                        base::Errorf("manifest has digest %s, not %s", digest, r->Digest));
  }
  log.Info("Remote model digest: ", digest);

  // Looks up the digest, not the reference: if a tag has moved to a new manifest in the registry,
  // the new model is pulled even though the old one is stored under that tag. Any read failure
  // also leads to a pull.
  auto stored = store_->Read(digest);
  if (!stored.ok()) {
    log.Info("Model not found in local store, pulling from remote: ", reference);
    if (!progress) {
      if (auto err = store_->Write(image, {reference}, nullptr)) return base::Errorf("writing image to store: %w", err);
      return {};
    }
    store::ProgressChannel ch(100);
    // Drains the channel while Write fills it. The lambda holds references to ch and progress, so
    // the task must be joined before this scope is left.
    base::Task task("pull progress", [&] {
      int64_t last = 0;
      auto at = std::chrono::steady_clock::time_point{};
      bool first = true;
      while (auto u = ch.Recv()) {
        const auto now = std::chrono::steady_clock::now();
        // An update is passed on once 500 ms have gone by or 1048576 more bytes have come in. 200
        // ms after a line at 10.00 MB, 10.50 MB is skipped but 11.00 MB is shown. The first update
        // is not held back.
        if (!first && now - at < std::chrono::milliseconds(500) && u->Complete - last < 1048576) continue;
        first = false;
        // The unit is 1048576 bytes, so 5242880 prints as 5.00 MB.
        progress(base::Sprintf("Downloaded: %.2f MB\n", static_cast<double>(u->Complete) / 1048576.0));
        last = u->Complete;
        at = now;
      }
    });
    base::Error err = store_->Write(image, {reference}, &ch);
    // Closing ends the Recv loop, which lets Join return. Both happen before err is looked at, so
    // a failed write stops the task as well.
    ch.Close();
    task.Join();
    if (err) return base::Errorf("writing image to store: %w", err);
    return {};
  }
  log.Info("Model found in local store: ", reference);
  auto path = (*stored)->GGUFPath();
  if (!path.ok()) return base::Errorf("getting gguf path: %w", path.error());
  struct stat st {};
  // The size shown is that of the file on disk, and a stored model whose file is gone ends the
  // pull with an error here.
  if (::stat(path->c_str(), &st) != 0) return base::Errorf("getting file info: %w", base::PathErrno("stat", *path, errno));
  if (progress) progress(base::Sprintf("Using cached model: %.2f MB\n", static_cast<double>(st.st_size) / 1048576.0));
  // The model may have been stored under another name, so the reference is added as a tag to the
  // digest found.
  if (auto err = store_->AddTags(digest, {reference})) return base::Errorf("tagging modle: %w", err);
  return {};
}

base::Result<std::vector<std::shared_ptr<types::Model>>> Client::ListModels() {
  opts_.log.Info("Listing available models");
  auto entries = store_->List();
  if (!entries.ok()) {
    opts_.log.Error("Failed to list models: ", entries.error());
    return base::Errorf("listing models: %w", entries.error());
  }
  std::vector<std::shared_ptr<types::Model>> out;
  for (const auto& e : *entries) {
    auto m = store_->Read(e.ID);
    if (!m.ok()) {
      // An entry that cannot be read is logged and left out, so one damaged model does not hide
      // the others and the result may be shorter than the store's list. The first tag names it in
      // the log, or its ID if it has none.
      opts_.log.Warnf("Failed to read model with tag %s: %v", e.Tags.empty() ? e.ID : e.Tags[0], m.error());
      continue;
    }
    out.push_back(*m);
  }
  opts_.log.Info("Successfully listed models, count: ", out.size());
  return out;
}

base::Result<std::shared_ptr<types::Model>> Client::GetModel(const std::string& reference) {
  opts_.log.Info("Getting model by reference: ", reference);
  auto m = store_->Read(reference);
  if (!m.ok()) {
    opts_.log.Error("Model not found: ", m.error(), " reference: ", reference);
    // Every read failure becomes this sentinel; the real cause goes to the log only.
    return ErrModelNotFound;
  }
  return std::shared_ptr<types::Model>(*m);
}

base::Error Client::DeleteModel(const std::string& reference) {
  opts_.log.Info("Deleting model: ", reference);
  if (auto err = store_->Delete(reference)) {
    opts_.log.Error("Failed to delete model: ", err, " tag: ", reference);
    return base::Errorf("deleting model: %w", err);
  }
  opts_.log.Info("Successfully deleted model: ", reference);
  return {};
}

base::Error Client::Tag(const std::string& source, const std::string& target) {
  opts_.log.Info("Tagging model, source: ", source, " target: ", target);
  // Works in the store alone, without asking a registry, and hands the store's error back
  // unwrapped.
  return store_->AddTags(source, {target});
}

base::Error Client::PushModel(const base::Context& ctx, const std::string& source, const std::string& reference) {
  const auto& log = opts_.log;
  log.Info("Starting model push, source: ", source, " reference: ", reference);
  auto r = ref::ParseNormalizedNamed(reference);
  if (!r.ok()) {
    log.Error("Failed to parse reference: ", r.error(), " reference: ", reference);
    return base::Errorf("parsing reference: %w", r.error());
  }
  // source is handed to the GGUF packer as it stands and is not looked up among the stored models.
  auto model = gguf::NewModel(source);
  if (!model.ok()) {
    log.Error("Failed to create image: ", model.error());
    return base::Errorf("creating image: %w", model.error());
  }
  base::Error err = [&]() -> base::Error {
    // Pull rights are asked for as well, because each upload first checks whether the blob is
    // already there.
    auto repo = repositoryFor(opts_, *r, {"pull", "push"});
    if (!repo.ok()) return repo.error();
    auto blobs = (*repo)->Blobs(ctx);
    auto upload = [&](const types::BlobDescriptor& d, std::function<base::Result<httpclient::Body>()> open) -> base::Error {
      // A blob the registry already has is skipped before open is called, so its content is not
      // read for sending.
      if (auto have = blobs->Stat(ctx, d.Digest); have.ok()) return {};
      auto w = blobs->Create(ctx, {});
      if (!w.ok()) return w.error();
      auto body = open();
      if (!body.ok()) return body.error();
      if (auto n = (*w)->ReadFrom(*body); !n.ok()) return n.error();
      // Commit names the digest and size worked out beforehand, which lets the registry check what
      // it received.
      auto done = (*w)->Commit(ctx, registry::Descriptor{d.MediaType, d.Size, d.Digest});
      return done.ok() ? base::Error{} : done.error();
    };
    auto layer = (*model)->Layers().value()[0];
    const auto* local = dynamic_cast<const partial::Layer*>(layer.get());
    // The file is opened inside the callback, and thus only if the layer has to be sent.
    if (auto e = upload(local->Descriptor(), [&]() -> base::Result<httpclient::Body> {
          auto s = local->Compressed();
          if (!s.ok()) return s.error();
          return httpclient::Body(std::make_shared<layerBody>(std::move(*s)));
        })) {
      return e;
    }
    // The config follows the layer and takes the same route, sent from memory.
    auto raw_config = (*model)->RawConfigFile();
    if (!raw_config.ok()) return raw_config.error();
    auto manifest = (*model)->Manifest();
    if (!manifest.ok()) return manifest.error();
    if (auto e = upload(manifest->Config, [&]() -> base::Result<httpclient::Body> {
          return httpclient::StringBody(*raw_config);
        })) {
      return e;
    }
    // The manifest goes last, since it names both blobs and a registry may refuse one whose blobs
    // it does not hold.
    auto raw = (*model)->RawManifest();
    if (!raw.ok()) return raw.error();
    auto parsed = registry::UnmarshalManifest(types::MediaTypeOCIManifest, *raw);
    if (!parsed.ok()) return parsed.error();
    auto manifests = (*repo)->Manifests(ctx);
    if (!manifests.ok()) return manifests.error();
    std::vector<registry::ManifestOption> mopts;
    // A reference with a digest sends no tag; one with neither gets the default tag, as in
    // PullModel.
    if (r->Digest.empty()) mopts.push_back(registry::WithTag(r->Tag.empty() ? std::string(ref::DefaultTag) : r->Tag));
    auto put = (*manifests)->Put(ctx, *parsed->Manifest, mopts);
    return put.ok() ? base::Error{} : put.error();
  }();
  // The steps above return plain errors, so logging and wrapping happen once, here. Unlike a pull,
  // registry codes are not turned into a PullError.
  if (err) {
    log.Error("Failed to push image: ", err, " reference: ", reference);
    return base::Errorf("pushing image: %w", err);
  }
  log.Info("Successfully pushed model: ", reference);
  return {};
}

}  // namespace norvak::lodestow::distribution
