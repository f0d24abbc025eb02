// Secret and config calls. The two families differ only in their paths, records and minimum API
// version, so one set of steps serves both.
#include "engineclient/client/swarm_request.h"

namespace norvak::engineclient::client {

namespace swarm = api::types::swarm;

namespace {

// What tells the two families apart.
struct Family {
  // Feature() puts it before the operation's name, and ObjectPath hands it to the path builders
  // for their identifier errors.
  std::string_view kind;      // "secret" or "config": the identifier errors and feature names
  // Both slashes matter: an identifier or "create" is appended directly, and List cuts the last
  // character off to get the collection's path.
  std::string_view path;      // "/secrets/" or "/configs/"
  std::string_view min_api;   // the version every operation of the family needs
};
constexpr Family kSecrets{"secret", "/secrets/", "1.25"};
constexpr Family kConfigs{"config", "/configs/", "1.30"};

// Builds the name the version error quotes, so kSecrets with "list" gives "secret list".
std::string Feature(const Family& f, std::string_view op) {
  std::string feature(f.kind);
  feature.append(" ").append(op);
  return feature;
}

// The identifier comes first, then the version gate: an empty identifier is reported as such
// whatever the API version.
base::Result<std::string> ObjectPath(Client& c, const base::Context& ctx, const Family& f, std::string_view op,
                                     std::string_view id) {
  // The word "inspect" picks the builder as well as the feature name: inspectPath checks the
  // identifier with inspectID, trimmedPath with trimID. Passing another word from Inspect would
  // silently change which identifier errors callers see.
  auto path = op == "inspect" ? c.inspectPath(f.kind, f.path, id) : c.trimmedPath(f.kind, f.path, id);
  if (!path.ok()) return path.error();
  // The path is already built here but is returned only once the gate passes, so no caller can
  // send a request for an API version that is too old.
  if (base::Error err = c.NewVersionError(ctx, f.min_api, Feature(f, op))) return err;
  return path;
}

// There is no identifier to check, so the version gate comes first. A filter set that cannot be
// encoded ends the call before anything is sent.
template <typename T>
base::Result<std::vector<T>> List(Client& c, const base::Context& ctx, const Family& f,
                                  const types::filters::Args& filters) {
  if (base::Error err = c.NewVersionError(ctx, f.min_api, Feature(f, "list"))) return err;
  auto query = types::filters::getFiltersQuery(filters);
  if (!query.ok()) return query.error();
  // The path is copied because the family's view is constant, then loses its trailing slash:
  // "/configs/" becomes "/configs". This relies on the family's path being non-empty and ending in
  // a slash.
  std::string path(f.path);
  path.pop_back();
  return decodeResult<std::vector<T>>(c.get(ctx, path, *query, {}));
}

// Spec is deduced from the argument, while Response has to be named by the caller because it
// appears only in the return type.
template <typename Response, typename Spec>
base::Result<Response> Create(Client& c, const base::Context& ctx, const Family& f, const Spec& spec) {
  if (base::Error err = c.NewVersionError(ctx, f.min_api, Feature(f, "create"))) return err;
  // The family's path already ends in a slash, so "/secrets/" gives "/secrets/create". The spec
  // travels as the request body, with no query and no extra headers.
  return decodeResult<Response>(c.post(ctx, std::string(f.path) + "create", {}, spec, {}));
}

// On a bad identifier or an old API version the record half is empty and the error half is set.
// After that decodeWithRaw fills both halves from the answer.
template <typename T>
base::Partial<RecordWithRaw<T>> Inspect(Client& c, const base::Context& ctx, const Family& f,
                                                std::string_view id) {
  auto path = ObjectPath(c, ctx, f, "inspect", id);
  if (!path.ok()) return {{}, path.error()};
  return decodeWithRaw<T>(c.get(ctx, *path, {}, {}));
}

// The version goes into the query and the spec into the body. For a secret with the identifier
// "abc" the request is a post to "/secrets/abc/update" with a "version" parameter.
template <typename Spec>
base::Error Update(Client& c, const base::Context& ctx, const Family& f, std::string_view id,
                   const swarm::Version& version, const Spec& spec) {
  auto path = ObjectPath(c, ctx, f, "update", id);
  if (!path.ok()) return path.error();
  return sendAndRelease(c.post(ctx, *path + "/update", versionQuery(version), spec, {}));
}

// Uses the same checks as Update, and the object's own path with no suffix. The result carries no
// record, so success is simply an empty error.
base::Error Remove(Client& c, const base::Context& ctx, const Family& f, std::string_view id) {
  auto path = ObjectPath(c, ctx, f, "remove", id);
  if (!path.ok()) return path.error();
  return sendAndRelease(c.delete_(ctx, *path, {}, {}));
}

}  // namespace

// This and the other public calls below add no steps of their own: they choose the family constant
// and the record type. The two must belong together, since the templates cannot tell that a secret
// record was paired with kConfigs.
base::Result<std::vector<swarm::Secret>> Client::SecretList(const base::Context& ctx,
                                                                     const swarm::SecretListOptions& options) {
  return List<swarm::Secret>(*this, ctx, kSecrets, options.Filters);
}
base::Result<swarm::SecretCreateResponse> Client::SecretCreate(const base::Context& ctx,
                                                                       const swarm::SecretSpec& secret) {
  return Create<swarm::SecretCreateResponse>(*this, ctx, kSecrets, secret);
}
base::Partial<RecordWithRaw<swarm::Secret>> Client::SecretInspectWithRaw(const base::Context& ctx,
                                                                               std::string_view id) {
  return Inspect<swarm::Secret>(*this, ctx, kSecrets, id);
}
base::Error Client::SecretUpdate(const base::Context& ctx, std::string_view id, const swarm::Version& version,
                                 const swarm::SecretSpec& secret) {
  return Update(*this, ctx, kSecrets, id, version, secret);
}
base::Error Client::SecretRemove(const base::Context& ctx, std::string_view id) {
  return Remove(*this, ctx, kSecrets, id);
}

// Same steps as SecretList, with the gate at 1.30 instead of 1.25. A client at 1.29 can therefore
// list secrets but gets a version error here.
base::Result<std::vector<swarm::Config>> Client::ConfigList(const base::Context& ctx,
                                                                     const swarm::ConfigListOptions& options) {
  return List<swarm::Config>(*this, ctx, kConfigs, options.Filters);
}
base::Result<swarm::ConfigCreateResponse> Client::ConfigCreate(const base::Context& ctx,
                                                                       const swarm::ConfigSpec& config) {
  return Create<swarm::ConfigCreateResponse>(*this, ctx, kConfigs, config);
}
base::Partial<RecordWithRaw<swarm::Config>> Client::ConfigInspectWithRaw(const base::Context& ctx,
                                                                               std::string_view id) {
  return Inspect<swarm::Config>(*this, ctx, kConfigs, id);
}
base::Error Client::ConfigUpdate(const base::Context& ctx, std::string_view id, const swarm::Version& version,
                                 const swarm::ConfigSpec& config) {
  return Update(*this, ctx, kConfigs, id, version, config);
}
base::Error Client::ConfigRemove(const base::Context& ctx, std::string_view id) {
  return Remove(*this, ctx, kConfigs, id);
}

}  // namespace norvak::engineclient::client
