// The route cases of command-line contexts, the cloud and remote engines, and containers.
#include <gtest/gtest.h>

#include "common/pkg/backend/cadenza/cadenza.h"
#include "common/pkg/backend/client_testing.h"

namespace norvak::backend {

std::vector<Case> CloudRouteCases() {
  return {
      // command-line contexts
      Get("GetCurrentCLIContext", "GET", "/clicontext", R"({"isCurrent":true,"name":"desktop-linux","type":"Desktop"})",
          &Client::GetCurrentCLIContext, clicontext::CliContext{true, "desktop-linux", "Desktop"}),
      {"UseCLIContext", "POST", "/clicontext/remote", "/clicontext/remote", "",
       R"({"isCurrent":true,"name":"remote","type":"Other"})",
       [](Client& c, const base::Context& ctx) {
         EXPECT_EQ(Value(c.UseCLIContext(ctx, "remote")), (clicontext::CliContext{true, "remote", "Other"}));
       }},
      // cloud and remote engines
      Send("CloudConnect", "POST", "/cloud/connect", R"({"accountName":"acme"})", &Client::CloudConnect,
           cloud::CloudConnectRequest{"acme"}),
      Get("CloudStatus", "GET", "/cloud/status", R"({"engineStatus":"ESReady","status":"CSEnabled"})",
          &Client::CloudStatus, cloud::CloudStatusResponse{"", "", "ESReady", "", "CSEnabled"}),
      Get("GetCloudAccounts", "GET", "/cloud/accounts", R"({"orgs":[{"orgname":"acme"}],"user":{}})",
          &Client::GetCloudAccounts, cloud::CloudAccounts{{{"", "", "", "acme"}}, {}}),
      Get("GetCloudDaemonInfo", "GET", "/cloud/daemon/info", R"({"pid":42,"version":"1.2"})",
          &Client::GetCloudDaemonInfo, cloud::CloudDaemonInfo{0, "", "", 42, "1.2"}),
      {"CreateCloudEngine", "POST", "/cadenza/engines", "/cadenza/engines",
       R"({"name":"e1","spec":{"configSpec":{"hardwareConfig":{"cpuResource":{"limit":"","request":""},)"
       R"("gpuResource":{"limit":"","request":""},"memoryResource":{"limit":"","request":""}}},)"
       R"("engineName":"e1","organization":"acme","user":"me"}})",
       R"({"metadata":{"name":"e1"},"spec":{"engineName":"e1"},"status":{"cluster":{},"status":"Ready"}})",
       [](Client& c, const base::Context& ctx) {
         cadenza::CreateCloudEngineRequest r;
         r.Name = "e1";
         r.Spec.EngineName = "e1";
         r.Spec.Organization = "acme";
         r.Spec.User = "me";
         auto e = Value(c.CreateCloudEngine(ctx, r));
         EXPECT_EQ(e.Spec.EngineName, "e1");
         EXPECT_EQ(e.Status.Status, "Ready");
         EXPECT_EQ(e.Metadata.at("name"), "e1");
       }},
      {"CreateCloudEngineShare", "POST", "/cadenza/engines/e1/shares", "/cadenza/engines/e1/shares",
       R"({"port":"8080"})", R"({"spec":{"engineName":"e1","port":"8080"},"status":{"routeNamespace":"n","url":"u"}})",
       [](Client& c, const base::Context& ctx) {
         EXPECT_EQ(Value(c.CreateCloudEngineShare(ctx, "e1", {"8080"})).Status.Url, "u");
       }},
      Send("CreateFileSync", "POST", "/cadenza/file-syncs", R"({"engineName":"e1","syncPath":"C:\\src"})",
           &Client::CreateFileSync, cadenza::FileSyncSpec{"", "e1", "C:\\src"}),
      Get("DaemonInfo", "GET", "/cadenza/daemon/info", R"({"local":true,"namespace":"ns"})", &Client::DaemonInfo,
          cadenza::DaemonInfo{0, "", true, "", "ns", 0, ""}),
      {"GetCloudEngineShare", "GET", "/cadenza/engines/e1/shares/8080", "/cadenza/engines/e1/shares/8080", "",
       R"({"spec":{"engineName":"e1","port":"8080"},"status":{"routeNamespace":"","url":""}})",
       [](Client& c, const base::Context& ctx) {
         EXPECT_EQ(Value(c.GetCloudEngineShare(ctx, "e1", "8080")).Spec.Port, "8080");
       }},
      {"ListCloudEngineShares", "GET", "/cadenza/engines/e1/shares", "/cadenza/engines/e1/shares", "",
       R"({"items":[{"spec":{"engineName":"e1","port":"80"},"status":{"routeNamespace":"","url":""}}]})",
       [](Client& c, const base::Context& ctx) {
         EXPECT_EQ(Value(c.ListCloudEngineShares(ctx, "e1")).Items.size(), 1u);
       }},
      {"ListCloudEngines", "GET", "/cadenza/engines", "/cadenza/engines", "", R"({"items":null})",
       [](Client& c, const base::Context& ctx) { EXPECT_TRUE(Value(c.ListCloudEngines(ctx)).Items.empty()); }},
      {"ListFileSyncs", "GET", "/cadenza/file-syncs",
       "/cadenza/file-syncs?engineId=i&engineName=n&previousStateIndex=7", "",
       R"([{"engineName":"n","fileSyncs":[{"identifier":"s1","alpha":{"path":"C:\\src","protocol":"local",)"
       R"("connected":true},"beta":{"path":"/s","protocol":"x","connected":false},"paused":false,"status":"ok",)"
       R"("version":1,"creationTime":"","creatingVersion":""}],"stateIndex":8}])",
       [](Client& c, const base::Context& ctx) {
         auto r = Value(c.ListFileSyncs(ctx, "i", "n", 7));
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0].StateIndex, 8);
         ASSERT_EQ(r[0].FileSyncs.size(), 1u);
         EXPECT_EQ(r[0].FileSyncs[0].Alpha.Path, "C:\\src");
       }},
      {"ListFileSyncs without query", "GET", "/cadenza/file-syncs", "/cadenza/file-syncs", "", "",
       // The route answers as in the case above; only the query differs.
       [](Client& c, const base::Context& ctx) { EXPECT_EQ(Value(c.ListFileSyncs(ctx, "", "", 0)).size(), 1u); }},
      {"ListOrganizations", "GET", "/cadenza/orgs", "/cadenza/orgs", "",
       R"({"items":[{"spec":{"name":"acme","uuid":"u1"}}]})",
       [](Client& c, const base::Context& ctx) {
         auto orgs = Value(c.ListOrganizations(ctx));
         ASSERT_EQ(orgs.Items.size(), 1u);
         EXPECT_EQ(orgs.Items[0].Spec, (cadenza::OrganizationSpec{"acme", "u1"}));
       }},
      // containers, Compose and the Kubernetes conversion
      {"ComposeBulkAction", "POST", "/compose/bulk/stop", "/compose/bulk/stop",
       R"([{"projectDirectory":"C:\\app","projectName":"app"}])", R"([{"code":409,"id":"app","message":"busy"}])",
       [](Client& c, const base::Context& ctx) {
         auto r = Value(c.ComposeBulkAction(ctx, "stop", {{"", {}, "C:\\app", "app", ""}}));
         EXPECT_EQ(r, (std::vector<compose::Result>{{409, "app", "busy"}}));
       }},
      {"ContainersBulkAction", "POST", "/containers/bulk/remove", "/containers/bulk/remove", R"(["c1","c2"])", "[]",
       [](Client& c, const base::Context& ctx) {
         EXPECT_TRUE(Value(c.ContainersBulkAction(ctx, "remove", {"c1", "c2"})).empty());
       }},
      Send("TranslumeConvert", "POST", "/translume/convert",
           R"({"files":["compose.yaml"],"projectName":"app","projectDirectory":"C:\\app"})", &Client::TranslumeConvert,
           translume::Project{"", {"compose.yaml"}, "app", "C:\\app", ""}),
      Send("TranslumeDeploy", "POST", "/translume/deploy",
           R"({"projectName":"app","projectDirectory":"C:\\app","wslDistro":"Ubuntu"})", &Client::TranslumeDeploy,
           translume::Project{"", {}, "app", "C:\\app", "Ubuntu"}),
      Get("GetTranslumeConfig", "GET", "/translume/config", R"({"enabled":true})", &Client::GetTranslumeConfig,
          translume::Config{false, true})
  };
}

}  // namespace norvak::backend
