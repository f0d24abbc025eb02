#include "common/cmd/corehost/internal/handlers/dashboard/dashboard.h"

#include "base/json.h"
#include "base/json_any.h"
#include "base/time.h"
#include "base/url.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/pkg/backend/dashboard/dashboard.h"

namespace norvak::corehost::handlers::dashboard {
namespace {

using JSON = base::json::Any;

std::string underscored(std::string id) {
  for (char& ch : id) {
    if (ch == '/') ch = '_';
  }
  return id;
}

// Binds the body's url and runs the operation with it.
ipc::HandlerFunc withURL(std::function<base::Error(ipc::Session&, const std::string&)> op) {
  return WithBody<backend::dashboard::Request>(
      [op = std::move(op)](ipc::Session& s, const backend::dashboard::Request& request) { return op(s, request.Url); });
}

}  // namespace

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  auto route = [](std::string path, ipc::HandlerFunc f) {
    return ipc::Route{Method::POST, std::move(path), std::move(f), {AllowHost}};
  };
  return {
      route("/dashboard/dev-envs",
            withURL([this](ipc::Session& s, const std::string& url) { return OpenDevEnvironments(s.RequestContext(), url); })),
      route("/dashboard/norvak-project/open/:projectId",
            [this](ipc::Session& s) {
              return s.Error(OpenNorvakProject(s.RequestContext(), s.Param("projectId"), s.QueryParam("editRunCommandId"),
                                               s.QueryParam("createRunCommand") == "true"));
            }),
      route("/dashboard/norvak-project/clone",
            [this](ipc::Session& s) { return s.Error(CloneNorvakProject(s.RequestContext(), s.QueryParam("repo"))); }),
      route("/dashboard/extension-tab", withURL([this](ipc::Session& s, const std::string& url) {
              return OpenExtensionTab(s.RequestContext(), s.QueryParam("extensionId"), url);
            })),
      route("/dashboard/marketplace", withURL([this](ipc::Session& s, const std::string& url) {
              return OpenExtensionsMarketplace(s.RequestContext(), url);
            })),
      route("/dashboard/open", [this](ipc::Session& s) { return s.Error(OpenDashboard(s.RequestContext())); }),
      route("/dashboard/build/history", [this](ipc::Session& s) { return s.Error(OpenBuildHistory(s.RequestContext())); }),
      route("/dashboard/build/:builder/:node/:ref",
            [this](ipc::Session& s) {
              return s.Error(OpenBuild(s.RequestContext(), s.Param("builder"), s.Param("node"), s.Param("ref")));
            }),
      route("/dashboard/build-cloud/:account/:builder",
            [this](ipc::Session& s) {
              return s.Error(OpenBuildCloud(s.RequestContext(), s.Param("account"), s.Param("builder")));
            }),
      route("/dashboard/apps/:project",
            [this](ipc::Session& s) { return s.Error(OpenProject(s.RequestContext(), s.Param("project"))); }),
      route("/dashboard/norvak-compose/:project/:page",
            [this](ipc::Session& s) {
              return s.Error(OpenComposeConfigurationPage(s.RequestContext(), s.Param("project"), s.Param("page")));
            }),
      route("/dashboard/norvak-compose/:project",
            [this](ipc::Session& s) { return s.Error(OpenComposeConfiguration(s.RequestContext(), s.Param("project"))); }),
      // The query's "digest" carries the tag and its "tag" the digest, as the client sends them.
      route("/dashboard/norvak-hub",
            [this](ipc::Session& s) {
              return s.Error(OpenNorvakHub(s.RequestContext(), s.QueryParam("entityName"), s.QueryParam("entityType"),
                                           s.QueryParam("digest"), s.QueryParam("tag"), s.QueryParam("autoRun")));
            }),
      route("/dashboard/dev-cloud",
            [this](ipc::Session& s) {
              auto create = base::ParseBool(s.QueryParam("createEngine"));
              if (!create.ok()) return s.Error(create.error());
              return s.Error(OpenDevCloud(s.RequestContext(), *create));
            }),
  };
}

base::Error Handler::OpenDashboard(const base::Context&) { return electron("dashboard", {"--reason=electron-handlers"}); }

base::Error Handler::OpenBuildHistory(const base::Context&) { return electron("build-history", {}); }

base::Error Handler::OpenBuild(const base::Context&, const std::string& builder, const std::string& node,
                               const std::string& ref) {
  return electron("build-details", {"--builder-id=" + builder, "--node-id=" + node, "--ref-id=" + ref});
}

base::Error Handler::OpenBuildCloud(const base::Context&, const std::string& account, const std::string& builder) {
  return electron("build-history", {"--account-name=" + account, "--cloud-builder-name=" + builder});
}

base::Error Handler::OpenProject(const base::Context&, const std::string& project) {
  return electron("compose-app", {"--id=" + project});
}

base::Error Handler::OpenComposeConfiguration(const base::Context& ctx, const std::string& project) {
  return OpenComposeConfigurationPage(ctx, project, "");
}

base::Error Handler::OpenComposeConfigurationPage(const base::Context&, const std::string& project,
                                                  const std::string& page) {
  std::vector<std::string> args = {"--id=" + project};
  if (!page.empty()) args.push_back("--page=" + page);
  return electron("compose-configuration", args);
}

base::Error Handler::OpenNorvakProject(const base::Context&, const std::string& projectId,
                                       const std::string& editRunCommandId, bool createRunCommand) {
  std::vector<std::string> args = {"--action=open", "--project-id=" + projectId};
  if (!editRunCommandId.empty()) args.push_back("--edit-run-command-id=" + editRunCommandId);
  if (createRunCommand) args.push_back("--create-run-command=true");
  return electron("norvak-project", args);
}

base::Error Handler::CloneNorvakProject(const base::Context&, const std::string& repo) {
  return electron("norvak-project", {"--action=clone", "--repo=" + repo});
}

base::Error Handler::OpenNorvakHub(const base::Context&, const std::string& entityName, const std::string& entityType,
                                   const std::string& tag, const std::string& digest, const std::string& autoRun) {
  tracker->TrackEvent("NorvakHub", JSON{{"action", "OpenNorvakHubURL"},
                                        {"name", entityName},
                                        {"type", entityType},
                                        {"tag", tag},
                                        {"digest", digest},
                                        {"run", autoRun},
                                        {"context", "Image"},
                                        {"version", "norvak-hub-v2"}});
  std::vector<std::string> args = {"--entity-name=" + entityName, "--entity-type=" + entityType};
  if (!tag.empty()) args.push_back("--tag=" + tag);
  if (!digest.empty()) args.push_back("--digest=" + digest);
  if (!autoRun.empty()) args.push_back("--auto-run=" + autoRun);
  return electron("norvak-hub", args);
}

base::Error Handler::OpenDevCloud(const base::Context&, bool createEngine) {
  return electron("dev-cloud", {std::string("--create-engine=") + (createEngine ? "true" : "false")});
}

base::Error Handler::OpenExtensionsMarketplace(const base::Context&, const std::string& url) {
  auto u = base::ParseURL(url);
  if (!u.ok()) return u.error();
  auto query = u->Query();
  const std::string extensionId = query.count("extensionId") && !query["extensionId"].empty() ? query["extensionId"][0] : "";
  tracker->TrackEvent("DesktopExtension",
                      JSON{{"name", underscored(extensionId)}, {"image", extensionId}, {"action", "OpenMarketplaceURL"}});
  return electron("dashboard/marketplace?" + u->RawQuery, {});
}

base::Error Handler::OpenExtensionTab(const base::Context&, const std::string& extensionId, const std::string& url) {
  const std::string name = underscored(extensionId);
  tracker->TrackEvent("DesktopExtension", JSON{{"name", name}, {"image", extensionId}, {"action", "OpenExtensionTabURL"}});
  auto u = base::ParseURL(url);
  if (!u.ok()) return u.error();
  std::string page = "dashboard/extensions/" + name + "?" + u->RawQuery;
  if (!u->Fragment.empty()) page += "#" + u->EscapedFragment();
  return electron(page, {});
}

base::Error Handler::OpenDevEnvironments(const base::Context&, const std::string& url) {
  auto u = base::ParseURL(url);
  if (!u.ok()) return u.error();
  return electron("dashboard/dev-envs?" + u->RawQuery, {});
}

}  // namespace norvak::corehost::handlers::dashboard
