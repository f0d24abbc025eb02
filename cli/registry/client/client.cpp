/*
 * Reads and writes image manifests, fetches manifest lists and mounts blobs through a registry's
 * HTTP interface. Reads go through iterateEndpoints, which tries the pull endpoints in turn and
 * lets a step decide whether to stop; writes use the single push endpoint chosen by
 * newDefaultRepositoryEndpoint. Both paths meet in getRepositoryForReference, which pings the
 * endpoint, sets up authorisation and may fall back from HTTPS to HTTP. What a read brings back is
 * hashed and compared with the digest that named it, where there is one, before an ImageManifest
 * is built.
 */
#include "cli/registry/client/client.h"

#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/errdefs/errdefs.h"
#include "registry/api/errcode/errcode.h"
#include "registry/api/v2/v2.h"
#include "registry/client/auth/auth.h"
#include "registry/client/client.h"
#include "registry/client/transport/transport.h"
#include "registry/service/service.h"

namespace norvak::cli::registry::client {
namespace {

namespace reg = ::norvak::registry;
namespace svc = ::norvak::registry::service;
namespace auth = ::norvak::registry::client::auth;
namespace rtransport = ::norvak::registry::client::transport;
namespace errcode = ::norvak::registry::api::errcode;
using manifest::types::ImageManifest;

// Built on first use and not destroyed at exit, so logging still works while other statics are
// torn down.
const logger::ComponentLogger& log() {
  static const base::NoDestructor<logger::ComponentLogger> l(logger::Component("registry-client"));
  return *l;
}

// One endpoint joined with the repository looked up there. BaseURL is put together on each call,
// so it follows when getRepositoryForReference changes the scheme. Empty actions stand for pull
// alone.
struct repositoryEndpoint {
  svc::RepositoryInfo info;
  svc::APIEndpoint endpoint;
  std::vector<std::string> actions;
  std::string Name() const { return info.Name.Path; }
  std::string BaseURL() const { return endpoint.URL.String(); }
};

// Marks an endpoint that answered plain HTTP to an HTTPS request.
class httpProtoError : public base::ErrorImpl {
 public:
  explicit httpProtoError(base::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  base::Error Unwrap() const override { return cause_; }

 private:
  base::Error cause_;
};

// Sends a token the caller already has, whatever the challenge's parameters say, so no token
// server is asked.
class existingTokenHandler : public auth::AuthenticationHandler {
 public:
  explicit existingTokenHandler(std::string token) : token_(std::move(token)) {}
  std::string Scheme() const override { return "bearer"; }
  base::Error AuthorizeRequest(httpclient::Request& req, const std::map<std::string, std::string>&) override {
    req.Header.Set("Authorization", "Bearer " + token_);
    return {};
  }

 private:
  std::string token_;
};

std::string endpointsText(const std::vector<svc::APIEndpoint>& eps) {
  std::vector<std::string> parts;
  for (const auto& e : eps) parts.push_back(e.URL.String());
  return "[" + base::Join(parts, " ") + "]";
}

base::Error newNotFoundError(const Reference& ref) {
  return engineclient::errdefs::NotFound(base::Error::New("no such manifest: " + ref.String()));
}

// Decides whether the search may go on to the next endpoint after a failed step. The casts examine
// the outermost error alone, so a step that wraps its error before returning it ends the search. A
// list is judged by its first entry, and an empty list allows going on.
bool continueOnError(const base::Error& err) {
  if (auto* list = dynamic_cast<const errcode::Errors*>(err.get())) {
    return list->List.empty() || continueOnError(list->List.front());
  }
  if (dynamic_cast<const errcode::Error*>(err.get()) || dynamic_cast<const errcode::CodeError*>(err.get())) {
    auto code = errcode::CodeOf(err);
    return code == errcode::ErrorCodeUnauthorized || code == reg::api::v2::ErrorCodeManifestUnknown ||
           code == reg::api::v2::ErrorCodeNameUnknown;
  }
  return dynamic_cast<const reg::client::UnexpectedHTTPResponseError*>(err.get()) != nullptr;
}

// Builds the transport in two rounds: a ping without the authorizer collects the registry's
// challenges, and the authorizer made from them joins the second transport. An endpoint that can't
// be pinged yields an error here, before a manifest is asked for.
base::Result<std::shared_ptr<httpclient::RoundTripper>> getHTTPTransport(const AuthConfig& creds,
                                                                        const svc::APIEndpoint& endpoint,
                                                                        const std::string& repo,
                                                                        const std::string& user_agent,
                                                                        std::vector<std::string> actions) {
  // The name hides the namespace for plain use, but before :: the language looks for namespaces
  // and types only, so base::Wrap below still resolves.
  auto base = std::make_shared<httpclient::Transport>();
  base->Proxy = httpclient::ProxyFromEnvironment;
  base->DialContext = svc::RestrictedDialer(endpoint.DialOnly, std::chrono::seconds(30));
  base->TLSClientConfig = endpoint.TLSConfig;
  base->DisableKeepAlives = true;
  auto modifiers = svc::Headers(user_agent, httpclient::Header{});
  auto ping_transport = rtransport::NewTransport(base, modifiers);
  auto challenges = svc::PingV2Registry(endpoint.URL, ping_transport);
  if (!challenges.ok()) return base::Wrap(challenges.error(), "error pinging v2 registry");
  rtransport::Modifier authorizer;
  // A registry token wins over other credentials, and no further handler is offered. Without one,
  // the token and basic handlers share one credential store.
  if (!creds.RegistryToken.empty()) {
    authorizer = auth::NewAuthorizer(*challenges, {std::make_shared<existingTokenHandler>(creds.RegistryToken)});
  } else {
    if (actions.empty()) actions = {"pull"};
    auto store = svc::NewStaticCredentialStore(creds);
    authorizer = auth::NewAuthorizer(
        *challenges, {auth::NewTokenHandler(ping_transport, store, repo, actions), auth::NewBasicHandler(store)});
  }
  modifiers.push_back(authorizer);
  return std::shared_ptr<httpclient::RoundTripper>(rtransport::NewTransport(base, modifiers));
}


class client : public RegistryClient {
 public:
  client(AuthConfigResolver resolver, std::string user_agent, bool insecure)
      : resolver_(std::move(resolver)), insecure_(insecure), user_agent_(std::move(user_agent)) {}

  base::Result<ImageManifest> GetManifest(const base::Context& ctx, const Reference& ref) override {
    ImageManifest result;
    auto err = iterateEndpoints(ctx, ref, [&](reg::Repository& repo) -> base::Result<bool> {
      auto m = fetchManifest(ctx, repo, ref);
      if (!m.ok()) {
        result = ImageManifest{};
        return m.error();
      }
      result = std::move(*m);
      return result.Ref.has_value();
    });
    if (err) return err;
    return result;
  }

  base::Result<std::vector<ImageManifest>> GetManifestList(const base::Context& ctx, const Reference& ref) override {
    std::vector<ImageManifest> result;
    auto err = iterateEndpoints(ctx, ref, [&](reg::Repository& repo) -> base::Result<bool> {
      auto l = fetchList(ctx, repo, ref);
      if (!l.ok()) return l.error();
      result = std::move(*l);
      // An empty list counts as nothing found, so the next endpoint is tried.
      return !result.empty();
    });
    if (err) return err;
    return result;
  }

  // Uses one push endpoint and doesn't try another after a failure. A reference with a tag passes
  // it as an option; with a digest alone the option list is empty and the manifest is put without
  // a tag.
  base::Result<std::string> PutManifest(const base::Context& ctx, const Reference& ref,
                                        const reg::Manifest& manifest) override {
    auto endpoint = newDefaultRepositoryEndpoint(ref);
    if (!endpoint.ok()) return endpoint.error();
    auto repo = getRepositoryForReference(ctx, ref, *endpoint);
    if (!repo.ok()) return repo.error();
    auto ms = (*repo)->Manifests(ctx);
    if (!ms.ok()) return ms.error();
    auto opts = manifestOptions(ref);
    if (!opts.ok()) return opts.error();
    auto digest = (*ms)->Put(ctx, manifest, opts->second);
    if (!digest.ok()) return base::Wrap(digest.error(), base::Sprintf("failed to put manifest %s", ref.String()));
    return digest;
  }

  // Asks the registry to take a blob from another of its repositories instead of receiving the
  // bytes. A null error means it was mounted, which the registry client itself reports as
  // ErrBlobMounted; ErrBlobCreated means an upload was opened instead, and the blob still has to
  // be pushed.
  base::Error MountBlob(const base::Context& ctx, const Reference& source, const Reference& target) override {
    auto endpoint = newDefaultRepositoryEndpoint(target);
    if (!endpoint.ok()) return endpoint.error();
    auto repo = getRepositoryForReference(ctx, target, *endpoint);
    if (!repo.ok()) return repo.error();
    // The registry knows the source by its path there.
    Reference from = source;
    from.Domain.clear();
    auto w = (*repo)->Blobs(ctx)->Create(ctx, {reg::client::WithMountFrom(from)});
    if (!w.ok()) {
      if (base::As<reg::ErrBlobMounted>(w.error())) {
        log().Debugf("mount of blob %s succeeded", source.String());
        return {};
      }
      return base::Wrap(w.error(), base::Sprintf("failed to mount blob %s to %s", source.String(), target.String()));
    }
    (*w)->Cancel(ctx).IgnoreError();  // the caller pushes the blob itself
    log().Debugf("mount of blob %s created", source.String());
    return base::Error(std::make_shared<ErrBlobCreated>(source, target));
  }

 private:
  base::Result<repositoryEndpoint> newDefaultRepositoryEndpoint(const Reference& ref) {
    auto info = svc::ParseRepositoryInfo(ref);
    if (!info.ok()) return info.error();
    auto service = svc::NewService({}, {});
    if (!service.ok()) return service.error();
    auto eps = (*service)->LookupPushEndpoints(info->Name.Domain);
    if (!eps.ok()) return eps.error();
    if (eps->empty()) return newNotFoundError(ref);
    // The first endpoint is the default. For an index not marked secure the last http endpoint
    // takes its place: from https, http the second is chosen.
    svc::APIEndpoint chosen = eps->front();
    if (!info->Index.Secure) {
      for (const auto& e : *eps) {
        if (e.URL.Scheme == "http") chosen = e;
      }
    }
    // The copied endpoint still points to the same TLS settings, so they are cloned before
    // certificate checks are switched off. getRepositoryForReference also takes this flag as leave
    // to fall back to HTTP.
    if (insecure_) {
      chosen.TLSConfig = chosen.TLSConfig->Clone();
      chosen.TLSConfig->InsecureSkipVerify = true;
    }
    return repositoryEndpoint{*info, chosen, {"pull", "push"}};
  }

  base::Result<std::vector<svc::APIEndpoint>> allEndpoints(const Reference& ref) {
    std::vector<std::string> insecure;
    if (insecure_) {
      log().Debugf("allowing insecure registry for: %s", ref.Domain);
      insecure.push_back(ref.Domain);
    }
    auto service = svc::NewService({}, insecure);
    if (!service.ok()) return service.error();
    auto eps = (*service)->LookupPullEndpoints(ref.Domain);
    if (eps.ok()) log().Debugf("endpoints for %s: %v", ref.String(), endpointsText(*eps));
    return eps;
  }

  // ep is changed in place: after a fallback its scheme is http, and iterateEndpoints reads it
  // from there. The repository name holds the path alone, as the host is already in the base URL.
  base::Result<std::shared_ptr<reg::Repository>> getRepositoryForReference(const base::Context& ctx,
                                                                          const Reference& ref,
                                                                          repositoryEndpoint& ep) {
    reg::Named name;
    name.Path = ep.Name();
    if (name.Path.empty()) return base::Wrap(base::Error::New("repository name must have at least one component"),
                                             base::Sprintf("failed to parse repo name from %s", ref.String()));
    auto rt = transportFor(ctx, ep);
    if (!rt.ok()) {
      // This case is known by its text alone, so the wrapping in getHTTPTransport and transportFor
      // has to keep the cause's message. Other failures go straight back.
      if (rt.error().Message().find("server gave HTTP response to HTTPS client") == std::string::npos) {
        return rt.error();
      }
      if (!ep.endpoint.TLSConfig->InsecureSkipVerify) {
        return base::Error(std::make_shared<httpProtoError>(rt.error()));
      }
      // With certificate checks off, an HTTPS endpoint that speaks plain HTTP gets one more try on
      // the same host with the scheme changed.
      if (ep.endpoint.URL.Scheme == "https") {
        ep.endpoint.URL.Scheme = "http";
        rt = transportFor(ctx, ep);
        if (!rt.ok()) return rt.error();
      }
    }
    return reg::client::NewRepository(name, ep.BaseURL(), *rt);
  }

  base::Result<std::shared_ptr<httpclient::RoundTripper>> transportFor(const base::Context& ctx,
                                                                      const repositoryEndpoint& ep) {
    // Asked anew for each transport, and so again after a fallback. Without a resolver the
    // credentials are empty.
    AuthConfig creds = resolver_ ? resolver_(ctx, ep.info.Index) : AuthConfig{};
    auto rt = getHTTPTransport(creds, ep.endpoint, ep.Name(), user_agent_, ep.actions);
    if (!rt.ok()) return base::Wrap(rt.error(), "failed to configure transport");
    return rt;
  }

  // Calls step on one endpoint after another. True ends the search with success, false moves on,
  // and an error moves on or ends it as continueOnError decides. Errors passed over go to the
  // debug log; when the endpoints run out, the caller sees not found.
  base::Error iterateEndpoints(const base::Context& ctx, const Reference& ref,
                               const std::function<base::Result<bool>(reg::Repository&)>& step) {
    auto eps = allEndpoints(ref);
    if (!eps.ok()) return eps.error();
    auto info = svc::ParseRepositoryInfo(ref);
    if (!info.ok()) return info.error();
    // Hosts that gave a registry answer over HTTPS. A later plain endpoint on such a host is
    // skipped: with r:5000 listed first as https and then as http, manifest unknown on the first
    // leaves the second untried.
    std::set<std::string> confirmed_tls;
    for (auto& endpoint : *eps) {
      if (endpoint.URL.Scheme != "https" && confirmed_tls.count(endpoint.URL.Host)) {
        log().Debugf("skipping non-TLS endpoint %s for host/port that appears to use TLS", endpoint.URL.String());
        continue;
      }
      if (insecure_) {
        endpoint.TLSConfig = endpoint.TLSConfig->Clone();
        endpoint.TLSConfig->InsecureSkipVerify = true;
      }
      repositoryEndpoint ep{*info, endpoint, {}};
      auto repo = getRepositoryForReference(ctx, ref, ep);
      if (!repo.ok()) {
        log().Debugf("error %s with repo endpoint %s", repo.error().Message(), ep.BaseURL());
        // A plain HTTP answer to an HTTPS request rules out this endpoint alone; other failures to
        // set up the repository end the search.
        if (base::As<httpProtoError>(repo.error())) continue;
        return repo.error();
      }
      // Reads ep, not endpoint, because the scheme may have been changed while the repository was
      // set up.
      if (ep.endpoint.URL.Scheme == "http" && !insecure_) {
        log().Debugf("skipping non-tls registry endpoint: %s", ep.BaseURL());
        continue;
      }
      auto done = step(**repo);
      if (!done.ok()) {
        if (continueOnError(done.error())) {
          if (ep.endpoint.URL.Scheme == "https") confirmed_tls.insert(ep.endpoint.URL.Host);
          log().Debugf("continuing on error (%s) %s", base::detail::ShortTypeName(typeid(*done.error().get())),
                       done.error().Message());
          continue;
        }
        log().Debugf("not continuing on error (%s) %s", base::detail::ShortTypeName(typeid(*done.error().get())),
                     done.error().Message());
        return done.error();
      }
      if (*done) return {};
    }
    return newNotFoundError(ref);
  }

  // The first value is the digest to fetch by, the second the options. A tag wins over a digest;
  // the first value is then empty, and for reads validateManifestDigest later checks that the tag
  // led to the digest in the reference.
  static base::Result<std::pair<std::string, std::vector<reg::ManifestOption>>> manifestOptions(const Reference& ref) {
    if (!ref.Tag.empty()) return std::make_pair(std::string(), std::vector<reg::ManifestOption>{reg::WithTag(ref.Tag)});
    if (!ref.Digest.empty()) return std::make_pair(ref.Digest, std::vector<reg::ManifestOption>{});
    return base::Errorf("%s no tag or digest", ref.String());
  }

  static base::Result<reg::ManifestPtr> getManifest(const base::Context& ctx, reg::Repository& repo,
                                                    const Reference& ref) {
    auto ms = repo.Manifests(ctx);
    if (!ms.ok()) return ms.error();
    auto opts = manifestOptions(ref);
    if (!opts.ok()) return base::Errorf("image manifest for %q does not exist", ref.String());
    return (*ms)->Get(ctx, opts->first, opts->second);
  }

  // Fills desc from the bytes received. A digest in the reference has to agree with their hash;
  // with a tag alone there is nothing to compare, and the digest is learnt here.
  static base::Error validateManifestDigest(const Reference& ref, const reg::Manifest& m,
                                            manifest::types::OCIDescriptor& desc) {
    auto payload = m.Payload();
    if (!payload.ok()) return payload.error();
    desc.MediaType = payload->MediaType;
    desc.Digest = reg::FromBytes(payload->Bytes);
    desc.Size = static_cast<int64_t>(payload->Bytes.size());
    if (!ref.Digest.empty() && ref.Digest != desc.Digest) {
      return base::Errorf("manifest verification failed for digest %s", ref.Digest);
    }
    return {};
  }

  struct configPlatform {
    std::string Architecture;
    std::string OS;
    std::string OSVersion;
    std::vector<std::string> OSFeatures;
    std::string Variant;
  };

  // Form is one of the two image manifest forms. The order matters: the manifest's own digest is
  // checked first, since the manifest names the digest the configuration is then checked against,
  // and the platform is read from the configuration only after that.
  template <typename Form>
  static base::Result<ImageManifest> pullImage(const base::Context& ctx, reg::Repository& repo, const Reference& ref,
                                               std::shared_ptr<const Form> m) {
    manifest::types::OCIDescriptor desc;
    if (auto err = validateManifestDigest(ref, *m, desc)) return err;
    const auto& config = m->Manifest.Config;
    auto blob = repo.Blobs(ctx)->Get(ctx, config.Digest);
    if (!blob.ok()) return blob.error();
    if (reg::FromBytes(*blob) != config.Digest) {
      return base::Errorf("image config verification failed for digest %s", config.Digest);
    }
    auto platform = desc.Platform.value_or(manifest::types::OCIPlatform_t{});
    if (auto err = readPlatform(*blob, platform)) return err;
    desc.Platform = platform;
    auto copy = std::make_shared<Form>(*m);
    if constexpr (std::is_same_v<Form, reg::manifest::schema2::DeserializedManifest>) {
      return manifest::types::NewImageManifest(ref, desc, copy);
    } else {
      return manifest::types::NewOCIImageManifest(ref, desc, copy);
    }
  }

  // Defined after configRecord, which has to be complete and described before it can be parsed
  // into.
  static base::Error readPlatform(const std::string& config, manifest::types::OCIPlatform_t& p);

  static base::Result<ImageManifest> fetchManifest(const base::Context& ctx, reg::Repository& repo,
                                                   const Reference& ref) {
    auto m = getManifest(ctx, repo, ref);
    if (!m.ok()) return m.error();
    if (auto s2 = std::dynamic_pointer_cast<const reg::manifest::schema2::DeserializedManifest>(*m)) {
      return pullImage(ctx, repo, ref, s2);
    }
    if (auto oci = std::dynamic_pointer_cast<const reg::manifest::ocischema::DeserializedManifest>(*m)) {
      return pullImage(ctx, repo, ref, oci);
    }
    if (std::dynamic_pointer_cast<const reg::manifest::manifestlist::DeserializedManifestList>(*m)) {
      return base::Errorf("%s is a manifest list", ref.String());
    }
    return base::Errorf("%s is not a manifest", ref.String());
  }

  // Fetches the list and then each image it names, all from the same repository. One entry that
  // fails or has an unknown form fails the whole call, so a partial list isn't returned.
  static base::Result<std::vector<ImageManifest>> fetchList(const base::Context& ctx, reg::Repository& repo,
                                                            const Reference& ref) {
    auto m = getManifest(ctx, repo, ref);
    if (!m.ok()) return m.error();
    auto list = std::dynamic_pointer_cast<const reg::manifest::manifestlist::DeserializedManifestList>(*m);
    if (!list) {
      auto p = (*m)->Payload();
      return base::Errorf("unsupported manifest format: %v", p.ok() ? p->Bytes : std::string("<nil>"));
    }
    manifest::types::OCIDescriptor list_desc;
    if (auto err = validateManifestDigest(ref, *list, list_desc)) return err;
    std::vector<ImageManifest> out;
    for (const auto& entry : list->ManifestList.Manifests) {
      auto ms = repo.Manifests(ctx);
      if (!ms.ok()) return ms.error();
      auto em = (*ms)->Get(ctx, entry.Digest);
      if (!em.ok()) return em.error();
      // pullImage checks the bytes against the digest in the reference it is given. With the
      // list's own digest there, an entry's bytes would not match, so each entry gets a reference
      // of its own.
      Reference entry_ref = ref;
      entry_ref.Digest = entry.Digest;
      base::Result<ImageManifest> pulled = base::Error::New("");
      if (auto s2 = std::dynamic_pointer_cast<const reg::manifest::schema2::DeserializedManifest>(*em)) {
        pulled = pullImage(ctx, repo, entry_ref, s2);
      } else if (auto oci = std::dynamic_pointer_cast<const reg::manifest::ocischema::DeserializedManifest>(*em)) {
        pulled = pullImage(ctx, repo, entry_ref, oci);
      } else {
        return base::Errorf("unsupported manifest type: %s", base::detail::ShortTypeName(typeid(**em)));
      }
      if (!pulled.ok()) return pulled.error();
      // The list's platform replaces the one pullImage read from the configuration, empty fields
      // included.
      pulled->Descriptor.Platform = manifest::types::OCIPlatform_t{entry.Platform.Architecture, entry.Platform.OS,
                                                                   entry.Platform.OSVersion, entry.Platform.OSFeatures,
                                                                   entry.Platform.Variant};
      out.push_back(std::move(*pulled));
    }
    return out;
  }

  AuthConfigResolver resolver_;
  // Switches off certificate checks and permits the HTTP fallback for the life of the client.
  bool insecure_;
  std::string user_agent_;
};

// Optional members keep a missing key apart from an empty value: readPlatform leaves the field of
// p alone for the first and overwrites it for the second. A configuration with just architecture
// and os changes those two fields.
struct configRecord {
  std::optional<std::string> Architecture;
  std::optional<std::string> OS;
  std::optional<std::string> OSVersion;
  std::optional<std::vector<std::string>> OSFeatures;
  std::optional<std::string> Variant;
};
BOOST_DESCRIBE_STRUCT(configRecord, (), (Architecture, OS, OSVersion, OSFeatures, Variant))
NORVAK_TAGS(configRecord, {"Architecture", R"(json:"architecture")"}, {"OS", R"(json:"os")"},
            {"OSVersion", R"(json:"os.version")"}, {"OSFeatures", R"(json:"os.features")"},
            {"Variant", R"(json:"variant")"})

base::Error client::readPlatform(const std::string& config, manifest::types::OCIPlatform_t& p) {
  configRecord r;
  if (auto err = base::json::Unmarshal(config, r)) return err;
  if (r.Architecture) p.Architecture = *r.Architecture;
  if (r.OS) p.OS = *r.OS;
  if (r.OSVersion) p.OSVersion = *r.OSVersion;
  if (r.OSFeatures) p.OSFeatures = *r.OSFeatures;
  if (r.Variant) p.Variant = *r.Variant;
  return {};
}

}  // namespace

std::string ErrBlobCreated::Message() const {
  return base::Sprintf("blob mounted from: %v to: %v", From.String(), Target.String());
}

// resolver may be empty; transportFor then works with empty credentials.
std::unique_ptr<RegistryClient> NewRegistryClient(AuthConfigResolver resolver, std::string user_agent,
                                                  bool insecure) {
  return std::make_unique<client>(std::move(resolver), std::move(user_agent), insecure);
}

}  // namespace norvak::cli::registry::client
