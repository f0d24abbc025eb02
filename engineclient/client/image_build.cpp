// Image build: the options become query parameters, the credentials a header.
#include "base/strings.h"
#include "engineclient/client/client.h"

namespace norvak::engineclient::client {
namespace {

// The addIfSet overloads leave out a field that holds its type's empty value, so the query carries
// only what the caller chose.
void addIfSet(Query& q, const char* key, const std::string& value) {
  if (!value.empty()) q[key] = {value};
}
void addIfSet(Query& q, const char* key, bool value) {
  if (value) q[key] = {"1"};
}
// Zero means unset, while a negative number is still sent: -1 becomes "-1".
void addIfSet(Query& q, const char* key, int64_t value) {
  if (value != 0) q[key] = {std::to_string(value)};
}
void addEach(Query& q, const char* key, const std::vector<std::string>& values) {
  if (!values.empty()) q[key] = values;
}
// Stores the whole value as one JSON text under a single key, where addEach gives the key a list
// of values. When encoding fails, the query stays as it was.
template <typename T>
base::Error addJSON(Query& q, const char* key, const T& value) {
  auto text = base::json::Marshal(value);
  if (!text.ok()) return text.error();
  q[key] = {std::move(*text)};
  return {};
}

// The query of a build, in the order the fields are checked; the first failure ends the build.
base::Result<Query> imageBuildOptionsToQuery(Client& c, const base::Context& ctx,
                                             const types::ImageBuildOptions& o) {
  Query q;
  addEach(q, "t", o.Tags);
  addEach(q, "securityopt", o.SecurityOpt);
  addEach(q, "extrahosts", o.ExtraHosts);
  addIfSet(q, "q", o.SuppressOutput);
  addIfSet(q, "remote", o.RemoteContext);
  addIfSet(q, "nocache", o.NoCache);
  // The switch is reversed: true sends nothing and false sends rm=0, so a caller that wants the
  // containers kept must clear Remove.
  if (!o.Remove) q["rm"] = {"0"};
  addIfSet(q, "forcerm", o.ForceRemove);
  addIfSet(q, "pull", o.PullParent);
  if (o.Squash) {
    // The version check comes before the parameter is set, and its error ends the build with no
    // query returned.
    if (auto err = c.NewVersionError(ctx, "1.25", "squash")) return err;
    q["squash"] = {"1"};
  }
  // "Default" in any case counts as unset, but another value is sent with the case it was given.
  // The network mode below is compared exactly.
  if (!o.Isolation.empty() && base::ToLower(o.Isolation) != "default") q["isolation"] = {o.Isolation};
  addIfSet(q, "cpusetcpus", o.CPUSetCPUs);
  if (!o.NetworkMode.empty() && o.NetworkMode != "default") q["networkmode"] = {o.NetworkMode};
  addIfSet(q, "cpusetmems", o.CPUSetMems);
  addIfSet(q, "cpushares", o.CPUShares);
  addIfSet(q, "cpuquota", o.CPUQuota);
  addIfSet(q, "cpuperiod", o.CPUPeriod);
  addIfSet(q, "memory", o.Memory);
  addIfSet(q, "memswap", o.MemorySwap);
  addIfSet(q, "cgroupparent", o.CgroupParent);
  addIfSet(q, "shmsize", o.ShmSize);
  addIfSet(q, "norvakfile", o.Norvakfile);
  addIfSet(q, "target", o.Target);
  if (!o.Ulimits.empty()) {
    if (auto err = addJSON(q, "ulimits", o.Ulimits)) return err;
  }
  if (!o.BuildArgs.empty()) {
    if (auto err = addJSON(q, "buildargs", o.BuildArgs)) return err;
  }
  if (!o.Labels.empty()) {
    if (auto err = addJSON(q, "labels", o.Labels)) return err;
  }
  if (!o.CacheFrom.empty()) {
    if (auto err = addJSON(q, "cachefrom", o.CacheFrom)) return err;
  }
  addIfSet(q, "session", o.SessionID);
  if (!o.Platform.empty()) {
    if (auto err = c.NewVersionError(ctx, "1.32", "platform")) return err;
    // Sent in lower case: "Linux/AMD64" becomes "linux/amd64".
    q["platform"] = {base::ToLower(o.Platform)};
  }
  addIfSet(q, "buildid", o.BuildID);
  addIfSet(q, "version", o.Version);
  // Tests whether Outputs is set, not whether it has entries, so a list that is set but empty is
  // still sent.
  if (o.Outputs) {
    if (auto err = addJSON(q, "outputs", *o.Outputs)) return err;
  }
  return q;
}

}  // namespace

base::Result<types::ImageBuildResponse> Client::ImageBuild(const base::Context& ctx, httpclient::Body buildContext,
                                                           const types::ImageBuildOptions& options) {
  // Built first, so that a rejected option ends the call before the build context is sent.
  auto query = imageBuildOptionsToQuery(*this, ctx, options);
  if (!query.ok()) return query.error();
  auto auths = base::json::Marshal(options.AuthConfigs);
  if (!auths.ok()) return auths.error();
  Headers headers;
  // Base64 turns the JSON into plain characters that fit in a header value. The header is set even
  // when there are no credentials.
  headers.Set("X-Registry-Config", base::Base64URLEncode(*auths));
  headers.Set("Content-Type", "application/x-tar");
  auto r = postRaw(ctx, "/build", *query, std::move(buildContext), headers);
  if (r.err) {
    ensureReaderClosed(r.resp);
    return r.err;
  }
  // The body is handed over open for the caller to read and close; the system name is taken from
  // the Server header.
  return types::ImageBuildResponse{r.resp->Body, getNorvakOS(r.resp->Header.Get("Server"))};
}

}  // namespace norvak::engineclient::client
