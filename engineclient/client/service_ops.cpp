// Service calls: create and update (with the task template checked and the image tagged and
// pinned), inspect, list, remove and read logs.
#include "engineclient/client/swarm_request.h"

#include "base/format.h"
#include "base/strings.h"
#include "engineclient/api/types/registry/registry.h"
#include "engineclient/api/types/versions/versions.h"
#include "engineclient/reference/reference.h"

namespace norvak::engineclient::client {

namespace swarm = api::types::swarm;
namespace versions = api::types::versions;

namespace {

// Checks that the task template's specs agree with each other and with the runtime. A template
// with neither spec passes whatever its runtime, which lets a plug-in runtime go out bare.
base::Error validateServiceSpec(const swarm::ServiceSpec& s) {
  const swarm::TaskSpec& t = s.TaskTemplate;
  if (t.ContainerSpec && t.PluginSpec) {
    return base::Error::New("must not specify both a container spec and a plugin spec in the task template");
  }
  // A plug-in spec needs its runtime named explicitly; an empty runtime counts as a mismatch. A
  // container spec is looser and also accepts an empty runtime, as the next check shows.
  if (t.PluginSpec && t.Runtime != swarm::RuntimePlugin) return base::Error::New("mismatched runtime with plugin spec");
  if (t.ContainerSpec && !t.Runtime.empty() && t.Runtime != swarm::RuntimeContainer) {
    return base::Error::New("mismatched runtime with container spec");
  }
  return {};
}

// Bind options that the API version cannot carry.
base::Error validateAPIVersion(const swarm::ContainerSpec& c, const std::string& version) {
  // The first mount that does not fit decides the error. At 1.39 a non-recursive bind is refused
  // and at 1.40 it passes; at 1.43 a forced read-only recursive bind is refused and at 1.44 it
  // passes.
  for (const auto& m : c.Mounts) {
    if (!m.BindOptions) continue;
    if (m.BindOptions->NonRecursive && versions::LessThan(version, "1.40")) {
      return base::Error::New("bind-recursive=disabled requires API v1.40 or later");
    }
    if (m.BindOptions->ReadOnlyForceRecursive && versions::LessThan(version, "1.44")) {
      return base::Error::New("bind-recursive=readonly requires API v1.44 or later");
    }
  }
  return {};
}

// Joins the parts in the order name, tag, digest, leaving out the empty ones: "web" with the tag
// "latest" and a digest gives "web:latest@sha256:...". A reference can carry both a tag and a
// digest.
std::string familiarString(const reference::Reference& ref) {
  std::string s = reference::FamiliarName(ref);
  if (!ref.Tag.empty()) s.append(":").append(ref.Tag);
  if (!ref.Digest.empty()) s.append("@").append(ref.Digest);
  return s;
}

// The reference with the default tag added, in its familiar form; unchanged when it does not parse.
std::string imageWithTagString(const std::string& image) {
  // An image that does not parse is not an error here. It stays as the caller wrote it, so an
  // empty image remains empty.
  auto ref = reference::ParseNormalizedNamed(image);
  if (!ref.ok()) return image;
  return familiarString(reference::TagNameOnly(*ref));
}

// The reference with the digest attached; unchanged when it does not parse, has a digest already or
// the digest cannot be attached.
std::string imageWithDigestString(const std::string& image, const std::string& digest) {
  auto ref = reference::ParseNormalizedNamed(image);
  // An existing digest wins over the registry's, so an image the caller has already pinned does
  // not move.
  if (!ref.ok() || !ref->Digest.empty()) return image;
  ref->Digest = digest;
  std::string pinned = familiarString(*ref);
  // The digest was assigned without any check of its form, so the joined string is parsed again.
  // If that fails, the image goes out with its tag and no digest.
  if (!reference::ParseNormalizedNamed(pinned).ok()) return image;
  return pinned;
}

// The image is named twice, so both arguments are needed. The test compares this text exactly,
// line breaks included.
std::string digestWarning(const std::string& image) {
  return base::Sprintf(
      "image %s could not be accessed on a registry to record\n"
      "its digest. Each node will access %s independently,\n"
      "possibly leading to different nodes running different\n"
      "versions of the image.\n",
      image, image);
}

// Tags the container image or the plug-in reference and, when asked, pins it to the registry's
// digest and records the image's platforms. Returns the warning when the registry query failed.
std::optional<std::string> pinImage(Client& c, const base::Context& ctx, swarm::TaskSpec& t, bool queryRegistry,
                                    const std::string& auth) {
  // Points into the caller's task template, so the assignments below change the spec that is about
  // to be sent. The container spec is looked at first; with neither spec there is nothing to tag
  // or query.
  std::string* image = nullptr;
  if (t.ContainerSpec) {
    image = &t.ContainerSpec->Image;
  } else if (t.PluginSpec) {
    image = &t.PluginSpec->Remote;
  } else {
    return std::nullopt;
  }
  *image = imageWithTagString(*image);
  // Tagging happens even without a query: "web" is sent as "web:latest" either way.
  if (!queryRegistry) return std::nullopt;
  auto answer = c.DistributionInspect(ctx, *image, auth);
  // A failed query does not stop the create or update. The image keeps its tag, no platforms are
  // recorded, and the caller passes the text on as a warning.
  if (!answer.ok()) return digestWarning(*image);
  const auto& inspect = *answer;
  *image = imageWithDigestString(*image, inspect.Descriptor.Digest);
  // An answer without platforms leaves the placement as the caller set it, rather than clearing
  // it.
  if (inspect.Platforms && !inspect.Platforms->empty()) {
    std::vector<swarm::Platform> platforms;
    for (const auto& p : *inspect.Platforms) {
      // The engine's scheduler does not tell the 32-bit arm variants apart.
      platforms.push_back({base::EqualFold(p.Architecture, "arm") ? "" : p.Architecture, p.OS});
    }
    // Placement is created only when absent, so its other settings survive. The platform list
    // itself is replaced, not extended.
    if (!t.Placement) t.Placement = swarm::Placement{};
    t.Placement->Platforms = std::move(platforms);
  }
  return std::nullopt;
}

// Below 1.30 the API version is also sent as a header; from 1.30 on it is left out. The registry
// credentials are added only when there are some, so an anonymous call has no empty header.
Headers serviceHeaders(const std::string& version, const std::string& auth) {
  Headers h;
  if (versions::LessThan(version, "1.30")) h.Set("version", version);
  if (!auth.empty()) h.Set(std::string(types::registry::AuthHeader), auth);
  return h;
}

// Adds the registry warning behind the engine's own. The warning list is optional and may be
// missing from the answer, so it is created first. The error half of the pair passes through
// unchanged.
template <typename T>
base::Partial<T> withWarning(std::pair<T, base::Error> answer, const std::optional<std::string>& warning) {
  if (warning) {
    if (!answer.first.Warnings) answer.first.Warnings.emplace();
    answer.first.Warnings->push_back(*warning);
  }
  return answer;
}

}  // namespace

base::Partial<swarm::ServiceCreateResponse> Client::ServiceCreate(
    const base::Context& ctx, swarm::ServiceSpec service, const swarm::ServiceCreateOptions& options) {
  // Comes before anything that reads ClientVersion(), which decides both the bind option checks
  // and the version header below.
  if (base::Error err = checkVersion(ctx)) return {{}, err};
  // The spec was taken by value, so the default container spec, the tag, the digest and the
  // platforms written through this reference do not reach the caller's object.
  swarm::TaskSpec& t = service.TaskTemplate;
  // A container service may be created without a container spec, so an empty one is supplied
  // before validation. The plug-in runtime is left out, because a container spec next to it would
  // fail the runtime check.
  if (!t.ContainerSpec && (t.Runtime.empty() || t.Runtime == swarm::RuntimeContainer)) {
    t.ContainerSpec = swarm::ContainerSpec{};
  }
  if (base::Error err = validateServiceSpec(service)) return {{}, err};
  if (t.ContainerSpec) {
    if (base::Error err = validateAPIVersion(*t.ContainerSpec, ClientVersion())) return {{}, err};
  }
  // Runs after validation, so a spec that is refused costs no registry query. It has to run before
  // the post, which sends the changed spec.
  auto warning = pinImage(*this, ctx, t, options.QueryRegistry, options.EncodedRegistryAuth);
  RequestResult r = post(ctx, "/services/create", {}, service,
                         serviceHeaders(ClientVersion(), options.EncodedRegistryAuth));
  // When the request failed there is no answer to decode. The result is handed on for its error,
  // and a registry warning is dropped with it.
  if (r.err) return {{}, sendAndRelease(std::move(r))};
  return withWarning(decodeAnswer<swarm::ServiceCreateResponse>(std::move(r)), warning);
}

base::Partial<swarm::ServiceUpdateResponse> Client::ServiceUpdate(
    const base::Context& ctx, std::string_view serviceID, const swarm::Version& version,
    swarm::ServiceSpec service, const swarm::ServiceUpdateOptions& options) {
  // The identifier is checked before the version, so a bad one is reported without contacting the
  // engine through checkVersion.
  auto path = trimmedPath("service", "/services/", serviceID);
  if (!path.ok()) return {{}, path.error()};
  if (base::Error err = checkVersion(ctx)) return {{}, err};
  Query query = versionQuery(version);
  // Both options are sent only when set, so the engine can tell "not given" from a value.
  if (!options.RegistryAuthFrom.empty()) query["registryAuthFrom"] = {options.RegistryAuthFrom};
  if (!options.Rollback.empty()) query["rollback"] = {options.Rollback};
  // Unlike create, a missing container spec is not filled in here; the template is validated as
  // the caller gave it.
  if (base::Error err = validateServiceSpec(service)) return {{}, err};
  auto warning = pinImage(*this, ctx, service.TaskTemplate, options.QueryRegistry, options.EncodedRegistryAuth);
  RequestResult r = post(ctx, *path + "/update", query, service,
                         serviceHeaders(ClientVersion(), options.EncodedRegistryAuth));
  if (r.err) return {{}, sendAndRelease(std::move(r))};
  return withWarning(decodeAnswer<swarm::ServiceUpdateResponse>(std::move(r)), warning);
}

base::Partial<RecordWithRaw<swarm::Service>> Client::ServiceInspectWithRaw(
    const base::Context& ctx, std::string_view serviceID, const swarm::ServiceInspectOptions& options) {
  auto path = inspectPath("service", "/services/", serviceID);
  if (!path.ok()) return {{}, path.error()};
  // Sent in both cases, as "true" or "false", so the choice does not rest on what the engine
  // assumes when it is absent.
  Query query{{"insertDefaults", {options.InsertDefaults ? "true" : "false"}}};
  return decodeWithRaw<swarm::Service>(get(ctx, *path, query, {}));
}

base::Result<std::vector<swarm::Service>> Client::ServiceList(const base::Context& ctx,
                                                                       const swarm::ServiceListOptions& options) {
  auto query = types::filters::getFiltersQuery(options.Filters);
  if (!query.ok()) return query.error();
  // Added to the query that already holds the filters. Without the option the parameter is left
  // out rather than sent as "false".
  if (options.Status) (*query)["status"] = {"true"};
  return decodeResult<std::vector<swarm::Service>>(get(ctx, "/services", *query, {}));
}

base::Error Client::ServiceRemove(const base::Context& ctx, std::string_view serviceID) {
  auto path = trimmedPath("service", "/services/", serviceID);
  if (!path.ok()) return path.error();
  return sendAndRelease(delete_(ctx, *path, {}, {}));
}

base::Result<httpclient::Body> Client::ServiceLogs(const base::Context& ctx, std::string_view serviceID,
                                                   const types::container::LogsOptions& options) {
  auto path = trimmedPath("service", "/services/", serviceID);
  if (!path.ok()) return path.error();
  auto query = swarmLogsQuery(options);
  // The "since" value is the one part of the options that can fail to convert, which is why the
  // error can name it here.
  if (!query.ok()) return base::Errorf("invalid value for %q: %w", "since", query.error());
  // The body is returned as a stream instead of being decoded, because with the follow option the
  // logs may keep coming.
  return streamBody(get(ctx, *path + "/logs", *query, {}));
}

}  // namespace norvak::engineclient::client
