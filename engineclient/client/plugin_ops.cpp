// Plug-in calls: the simple ones, and install and upgrade with the privileges they ask the caller
// to accept first.
#include <optional>
#include <string>

#include "base/format.h"
#include "base/task.h"
#include "common/pkg/httpclient/pipe.h"
#include "engineclient/client/swarm_request.h"
#include "engineclient/reference/reference.h"

namespace norvak::engineclient::client {

namespace plugin = api::types::plugin;

namespace {

constexpr std::string_view kPlugin = "plugin";
constexpr std::string_view kPlugins = "/plugins/";
// The header of a pull answer naming the plug-in the engine installed.
constexpr std::string_view kPluginNameHeader = "Norvak-Plugin-Name";

// The plug-in's path, and the query that asks for force ("1") only when wanted.
base::Result<std::pair<std::string, Query>> forcedTarget(const Client& c, std::string_view name, bool force) {
  auto path = c.trimmedPath(kPlugin, kPlugins, name);
  if (!path.ok()) return path.error();
  Query query;
  if (force) query["force"] = {"1"};
  return std::pair{std::move(*path), std::move(query)};
}

base::Error validateRemote(std::string_view remote) {
  auto ref = reference::ParseNormalizedNamed(remote);
  if (!ref.ok()) return base::Errorf("invalid remote reference: %w", ref.error());
  return {};
}

// The privileges the plug-in at `query`'s remote asks for, once the caller accepted them (absent
// when the engine answered null).
base::Result<std::optional<plugin::PluginPrivileges>> checkPluginPermissions(
    Client& c, const base::Context& ctx, const Query& query, const plugin::PluginInstallOptions& options) {
  RequestResult r = withCredentialRetry(ctx, options.RegistryAuth, options.PrivilegeFunc, [&](const std::string& auth) {
    return c.get(ctx, "/plugins/privileges", query, authHeaders(auth));
  });
  if (r.err) {
    ensureReaderClosed(r.resp);
    return r.err;
  }
  std::optional<plugin::PluginPrivileges> privileges;
  base::Error err = decodeBody(r.resp, privileges);
  ensureReaderClosed(r.resp);
  if (err) return err;
  if (!options.AcceptAllPermissions && options.AcceptPermissionsFunc && privileges && privileges->Len() > 0) {
    auto accepted = options.AcceptPermissionsFunc(ctx, *privileges);
    if (!accepted.ok()) return accepted.error();
    if (!*accepted) return base::Errorf("permission denied while installing plugin %s", options.RemoteRef);
  }
  return privileges;
}

// Copies the pull's progress to the caller, then sets the arguments and enables the plug-in; the
// caller sees the first failure as the stream's read error.
void finishInstall(Client& c, const base::Context& ctx, const httpclient::ResponsePtr& resp,
                   const std::shared_ptr<httpclient::PipeWriter>& out, const std::string& name,
                   const plugin::PluginInstallOptions& options) {
  char buf[32 * 1024];
  for (;;) {
    auto n = resp->Body->Read(buf, sizeof(buf));
    if (!n.ok()) {
      if (n.error() == base::ErrEOF) break;
      ensureReaderClosed(resp);
      out->CloseWithError(n.error());
      return;
    }
    if (auto w = out->Write({buf, *n}); !w.ok()) {
      ensureReaderClosed(resp);
      out->CloseWithError(w.error());
      return;
    }
  }
  ensureReaderClosed(resp);
  if (!options.Args.empty()) {
    if (base::Error err = c.PluginSet(ctx, name, options.Args)) {
      out->CloseWithError(err);
      return;
    }
  }
  if (options.Disabled) {
    out->Close();
    return;
  }
  out->CloseWithError(c.PluginEnable(ctx, name, {.Timeout = 0}));
}

}  // namespace

base::Result<plugin::PluginsListResponse> Client::PluginList(const base::Context& ctx,
                                                                      const types::filters::Args& filter) {
  auto query = types::filters::getFiltersQuery(filter, ClientVersion());
  if (!query.ok()) return query.error();
  return decodeResult<plugin::PluginsListResponse>(get(ctx, "/plugins", *query, {}));
}

base::Partial<RecordWithRaw<std::optional<plugin::Plugin>>> Client::PluginInspectWithRaw(
    const base::Context& ctx, std::string_view name) {
  auto path = inspectPath(kPlugin, kPlugins, name);
  if (!path.ok()) return {{}, path.error()};
  auto [got, err] = decodeWithRaw<plugin::Plugin>(get(ctx, *path + "/json", {}, {}));
  // No record when nothing came back to decode.
  if (err && got.raw.empty()) return {{std::nullopt, std::move(got.raw)}, err};
  return {{std::move(got.record), std::move(got.raw)}, err};
}

base::Error Client::PluginEnable(const base::Context& ctx, std::string_view name,
                                 const plugin::PluginEnableOptions& options) {
  auto path = trimmedPath(kPlugin, kPlugins, name);
  if (!path.ok()) return path.error();
  Query query;
  query["timeout"] = {std::to_string(options.Timeout)};
  return sendAndRelease(post(ctx, *path + "/enable", query, nullptr, {}));
}

base::Error Client::PluginDisable(const base::Context& ctx, std::string_view name,
                                  const plugin::PluginDisableOptions& options) {
  auto target = forcedTarget(*this, name, options.Force);
  if (!target.ok()) return target.error();
  return sendAndRelease(post(ctx, target->first + "/disable", target->second, nullptr, {}));
}

base::Error Client::PluginRemove(const base::Context& ctx, std::string_view name,
                                 const plugin::PluginRemoveOptions& options) {
  auto target = forcedTarget(*this, name, options.Force);
  if (!target.ok()) return target.error();
  return sendAndRelease(delete_(ctx, target->first, target->second, {}));
}

base::Error Client::PluginSet(const base::Context& ctx, std::string_view name,
                              const std::optional<std::vector<std::string>>& args) {
  auto path = trimmedPath(kPlugin, kPlugins, name);
  if (!path.ok()) return path.error();
  return sendAndRelease(post(ctx, *path + "/set", {}, args, {}));
}

base::Error Client::PluginCreate(const base::Context& ctx, httpclient::Body createContext,
                                 const plugin::PluginCreateOptions& options) {
  Headers headers;
  headers.Set("Content-Type", "application/x-tar");
  Query query;
  query["name"] = {options.RepoName};
  return sendAndRelease(postRaw(ctx, "/plugins/create", query, std::move(createContext), headers));
}

base::Result<httpclient::Body> Client::PluginPush(const base::Context& ctx, std::string_view name,
                                                  std::string_view registryAuth) {
  auto path = trimmedPath(kPlugin, kPlugins, name);
  if (!path.ok()) return path.error();
  return streamBody(post(ctx, *path + "/push", {}, nullptr, authHeaders(std::string(registryAuth))));
}

base::Result<httpclient::Body> Client::PluginInstall(const base::Context& ctx, std::string_view name,
                                                     const plugin::PluginInstallOptions& options) {
  if (base::Error err = validateRemote(options.RemoteRef)) return err;
  Query query;
  query["remote"] = {options.RemoteRef};
  auto privileges = checkPluginPermissions(*this, ctx, query, options);
  if (!privileges.ok()) return privileges.error();
  query["name"] = {std::string(name)};
  RequestResult r = post(ctx, "/plugins/pull", query, *privileges, authHeaders(options.RegistryAuth));
  if (r.err) {
    ensureReaderClosed(r.resp);
    return r.err;
  }
  std::string installed = r.resp->Header.Get(kPluginNameHeader);
  auto [reader, writer] = httpclient::Pipe();
  // The task uses the client until the stream ends; the caller keeps the client while reading.
  base::ProcessTasks().Go("plugin install", [this, ctx, resp = r.resp, writer = writer, installed,
                                             options](const base::Context& group) {
    // A caller that never reads must not hold the process at exit.
    auto stop = base::AfterFunc(group, [writer] { writer->CloseWithError(httpclient::ErrClosedPipe); });
    finishInstall(*this, ctx, resp, writer, installed, options);
    stop();
  });
  return reader;
}

base::Result<httpclient::Body> Client::PluginUpgrade(const base::Context& ctx, std::string_view name,
                                                     const plugin::PluginInstallOptions& options) {
  auto path = trimmedPath(kPlugin, kPlugins, name);
  if (!path.ok()) return path.error();
  if (base::Error err = NewVersionError(ctx, "1.26", "plugin upgrade")) return err;
  if (base::Error err = validateRemote(options.RemoteRef)) return err;
  Query query;
  query["remote"] = {options.RemoteRef};
  auto privileges = checkPluginPermissions(*this, ctx, query, options);
  if (!privileges.ok()) return privileges.error();
  return streamBody(post(ctx, *path + "/upgrade", query, *privileges, authHeaders(options.RegistryAuth)));
}

}  // namespace norvak::engineclient::client
