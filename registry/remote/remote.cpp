/*
 * Reads images directly from a registry and decodes the JSON it returns. Open pings the endpoint
 * for its challenges and builds a repository whose requests carry an authorizer answering them;
 * GetManifest, ListTags and GetBlob then work on that repository. The decoders are separate and
 * take plain bytes, so a caller can go from an index entry to a manifest, from its config
 * descriptor to the blob, and from there to the labels. No state is kept between calls.
 */
#include "registry/remote/remote.h"

#include "base/format.h"
#include "base/json_any.h"
#include "cli/config/config.h"
#include "registry/client/client.h"
#include "registry/client/transport/transport.h"
#include "registry/service/service.h"

namespace norvak::registry::remote {
namespace {

namespace ref = engineclient::reference;

// An image configuration is a few kilobytes; more is not one.
constexpr int64_t kMaxConfigBytes = 4 << 20;

// Parses without throwing. err is set only on failure and never cleared, so callers pass a fresh
// one and test it before touching the returned document.
base::json::Any parseObject(std::string_view bytes, base::Error& err, const char* what) {
  base::json::Any doc = base::json::Any::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) err = base::Errorf("decoding %s: not a JSON object", what);
  return doc;
}

// A missing member and one of another type look the same to the caller: both give an empty string.
std::string stringMember(const base::json::Any& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// A configuration that can't be loaded, a failed lookup and an entry with neither user name nor
// token all end as anonymous access, so no error reaches the caller. The default domain is looked
// up under the official index server's key instead of its own name.
client::auth::Store Keychain(const std::string& domain) {
  auto [file, err] = cli::config::Load("");
  if (err) return service::NewStaticCredentialStore(std::nullopt);
  const std::string key = domain == ref::DefaultDomain ? std::string(service::OfficialIndexServer) : domain;
  auto [auth, aerr] = file.GetAuthConfig(key);
  if (aerr || (auth.Username.empty() && auth.IdentityToken.empty() && auth.RegistryToken.empty())) {
    return service::NewStaticCredentialStore(std::nullopt);
  }
  return service::NewStaticCredentialStore(auth);
}

std::string DefaultEndpoint(const std::string& domain) {
  if (domain == ref::DefaultDomain) return std::string(service::OfficialV2Endpoint);
  return (service::IsInsecure(domain) ? "http://" : "https://") + domain;
}

// Compares the exact text, so pass the bare lower-case media type without parameters.
bool IsIndex(std::string_view mt) { return mt == kMediaTypeOCIIndex || mt == kMediaTypeManifestList; }
bool IsManifest(std::string_view mt) { return mt == kMediaTypeOCIManifest || mt == kMediaTypeManifest; }

// The ping has to come first, because the authorizer is built from the challenges it brings back.
// The ping and token transports are made from the header list before the authorizer joins it; only
// the repository's transport is made from the full list.
base::Result<std::shared_ptr<Repository>> Open(const base::Context&, const Options& o, const ref::Reference& r) {
  auto base_rt = o.transport ? o.transport : httpclient::DefaultTransport();
  const std::string url = o.endpoint ? o.endpoint(r.Domain) : DefaultEndpoint(r.Domain);
  auto endpoint = base::ParseURL(url);
  if (!endpoint.ok()) return endpoint.error();
  auto headers = service::Headers(o.userAgent, std::nullopt);
  auto ping = client::transport::NewTransport(base_rt, headers);
  auto challenges = service::PingV2Registry(*endpoint, ping);
  if (!challenges.ok()) return challenges.error();
  auto creds = o.credentials ? o.credentials : service::NewStaticCredentialStore(std::nullopt);
  // Without a separate token transport, token requests share the one used for the ping.
  auto tokens = o.tokenTransport ? client::transport::NewTransport(o.tokenTransport, headers) : ping;
  headers.push_back(client::auth::NewAuthorizer(
      *challenges, {client::auth::NewTokenHandler(tokens, creds, r.Path, {"pull"}), client::auth::NewBasicHandler(creds)}));
  // Only the path is set, since the registry's address is passed separately as the URL; a tag or
  // digest in the reference is left for GetManifest's argument.
  Named name;
  name.Path = r.Path;
  return client::NewRepository(name, url, client::transport::NewTransport(base_rt, headers));
}

base::Result<Content> GetManifest(const base::Context& ctx, Repository& repo, const std::string& tagOrDigest) {
  auto ms = repo.Manifests(ctx);
  if (!ms.ok()) return ms.error();
  // A tag can't contain ':' while a digest must, so "sha256:..." is asked for by digest and "1.2"
  // goes in as a tag option with an empty digest argument.
  const bool byDigest = tagOrDigest.find(':') != std::string::npos;
  std::string digest;
  std::vector<ManifestOption> options = {client::ReturnContentDigest(&digest)};
  if (!byDigest) options.push_back(WithTag(tagOrDigest));
  auto m = (*ms)->Get(ctx, byDigest ? tagOrDigest : "", options);
  if (!m.ok()) return m.error();
  auto payload = (*m)->Payload();
  if (!payload.ok()) return payload.error();
  // The registry's digest names what it resolved the tag to; the bytes' own digest is the same
  // for what it sent whole.
  if (digest.empty()) digest = FromBytes(payload->Bytes);
  // The bytes are moved last, after any digest has been computed from them.
  return Content{payload->MediaType, digest, std::move(payload->Bytes)};
}

base::Result<std::vector<std::string>> ListTags(const base::Context& ctx, Repository& repo) {
  return repo.Tags(ctx)->All(ctx);
}

base::Result<std::string> GetBlob(const base::Context& ctx, Repository& repo, const Descriptor& blob) {
  auto reader = repo.Blobs(ctx)->Open(ctx, blob.Digest);
  if (!reader.ok()) return reader.error();
  // The outcome is held until the reader is closed, so a failed read closes it too. The read is
  // given both the blob's declared size and the general in-memory limit.
  auto out = client::ReadBlob(**reader, blob.Digest, blob.Size, client::kMaxInMemoryBlobBytes);
  (*reader)->Close().IgnoreError();  // read to its end or failed: nothing is left to tell
  return out;
}

// A missing or null "manifests" gives an empty list, but a value of another type, or a single
// entry that is not an object, fails the whole decode.
base::Result<std::vector<IndexEntry>> DecodeIndex(std::string_view bytes) {
  base::Error err;
  auto doc = parseObject(bytes, err, "image index");
  if (err) return err;
  std::vector<IndexEntry> out;
  auto list = doc.find("manifests");
  if (list == doc.end() || list->is_null()) return out;
  if (!list->is_array()) return base::Error::New("decoding image index: \"manifests\" is not a list");
  for (const auto& m : *list) {
    if (!m.is_object()) return base::Error::New("decoding image index: an entry is not an object");
    IndexEntry e{stringMember(m, "mediaType"), stringMember(m, "digest"), std::nullopt};
    // A platform object lacking "os" or "architecture" still counts as present, with an empty
    // string in that place; {"os":"linux","architecture":"arm64"} gives the pair linux, arm64.
    if (auto p = m.find("platform"); p != m.end() && p->is_object()) {
      e.Platform.emplace(stringMember(*p, "os"), stringMember(*p, "architecture"));
    }
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<Descriptor> DecodeManifestConfig(std::string_view bytes) {
  base::Error err;
  auto doc = parseObject(bytes, err, "image manifest");
  if (err) return err;
  auto cfg = doc.find("config");
  if (cfg == doc.end() || !cfg->is_object()) return base::Error::New("decoding image manifest: no \"config\"");
  Descriptor d;
  d.MediaType = stringMember(*cfg, "mediaType");
  auto size = cfg->find("size");
  // The size must be a non-negative integer: 1.5, "100" and -1 are all refused.
  if (size == cfg->end() || !size->is_number_integer() || size->get<int64_t>() < 0) {
    return base::Error::New("decoding image manifest: the \"config\" has no size");
  }
  d.Size = size->get<int64_t>();
  // The limit itself is allowed: 4194304 bytes pass, 4194305 do not. This bounds the size that
  // GetBlob is later given when it is called with this descriptor.
  if (d.Size > kMaxConfigBytes) {
    return base::Errorf("image configuration of %d bytes is larger than %d", d.Size, kMaxConfigBytes);
  }
  d.Digest = stringMember(*cfg, "digest");
  // Checked here so that a missing digest, read as an empty string, or a malformed one is reported
  // as a manifest error before a blob is requested.
  if (auto bad = ref::ValidateDigest(d.Digest)) return base::Wrap(bad, "decoding image manifest");
  return d;
}

// This "config" is the member inside the image configuration, not the manifest's descriptor of the
// same name. Absent or null labels give an empty map, while one label that is not a string fails
// the decode with its key in the error.
base::Result<std::map<std::string, std::string>> DecodeConfigLabels(std::string_view bytes) {
  base::Error err;
  auto doc = parseObject(bytes, err, "image configuration");
  if (err) return err;
  std::map<std::string, std::string> out;
  auto cfg = doc.find("config");
  if (cfg == doc.end() || !cfg->is_object()) return out;
  auto labels = cfg->find("Labels");
  if (labels == cfg->end() || !labels->is_object()) return out;
  for (const auto& [k, v] : labels->items()) {
    if (!v.is_string()) return base::Errorf("decoding image configuration: label %q is not a string", k);
    out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace norvak::registry::remote
