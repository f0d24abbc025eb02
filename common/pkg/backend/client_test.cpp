/*
 * Runs the backend client against a real server on a local named pipe and compares what arrives
 * there with what each call should send. Cases() is a table of calls with the expected request and
 * a canned answer; the fixture turns it into routes whose handlers record each request before
 * answering. A test serves its routes, creates a client for the same pipe, makes its calls and
 * then takes the records. Further tests cover event readers and their reset, feature toggling,
 * quitting the application and the stream of statistics.
 */
#include "common/pkg/backend/client.h"

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/testmain/wait.h"
#include "common/pkg/httpstatus/httpstatus.h"
#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "common/pkg/ipc/sse.h"
#include "common/pkg/backend/client_testing.h"
#include "common/pkg/system/system.h"

namespace norvak::backend {
namespace {

// The sample forward that the expose and unexpose rows send and the list row expects back. A
// lambda called on the spot sets the fields by name and leaves the rest at their defaults, which a
// constant could not do with plain assignments.
const ports::PortForward kForward = [] {
  ports::PortForward f;
  f.Proto = "tcp";
  f.Mode = ports::kIPv6Only;
  f.OutIp = "::1";
  f.OutPort = 8080;
  f.InIp = "192.168.65.3";
  f.InPort = 80;
  return f;
}();
// kForward as it must appear on the wire. The handler's record is compared as text, so the members
// stand in alphabetical order, and fields left at their defaults are missing. Change both
// constants together.
constexpr std::string_view kForwardJSON =
    R"({"in_ip":"192.168.65.3","in_port":80,"mode":"IPv6-only","out_ip":"::1","out_port":8080,"proto":"tcp"})";

// Builds the whole table, first the rows written out here and then those of RecordRouteCases. The
// order of the fields is name, verb, route, expected URI, expected body, answer, call, and then
// two flags that default to false: own_context for calls that take no context, and raw for answers
// that are not JSON.
std::vector<Case> Cases() {
  // A string, because the list row joins it with other text and a string_view has no such
  // operator.
  const std::string fwd(kForwardJSON);
  // Makes a row for a method that takes only a context and returns only an error: the URI equals
  // the route, and body and answer are empty. The member pointer is captured by value, as the row
  // is called long after this function has returned.
  auto plain = [](std::string name, std::string verb, std::string path, auto method) {
    return Case{name, verb, path, path, "", "", [method](Client& c, const base::Context& ctx) {
                  NoError((c.*method)(ctx));
                }};
  };
  std::vector<Case> cases = {
      // application, settings and installation
      {"GetUserId", "GET", "/uuid", "/uuid", "", R"("u-1")",
       [](Client& c, const base::Context& ctx) { EXPECT_EQ(Value(c.GetUserId(ctx)), "u-1"); }},
      plain("QuitNorvakDesktop", "POST", "/app/quit", &Client::QuitNorvakDesktop),
      {"ReportFatalError", "POST", "/app/fatal", "/app/fatal", R"("disk \"full\"")", "",
       [](Client& c, const base::Context& ctx) { NoError(c.ReportFatalError(ctx, "disk \"full\"")); }},
      plain("ResetNorvakDesktop", "POST", "/app/reset", &Client::ResetNorvakDesktop),
      plain("UninstallNorvakDesktop", "POST", "/app/uninstall", &Client::UninstallNorvakDesktop),
      plain("CancelInstall", "POST", "/install/cancel", &Client::CancelInstall),
      plain("RepairInstall", "POST", "/install/repair", &Client::RepairInstall),
      plain("SetUserOnboarded", "POST", "/install/onboard", &Client::SetUserOnboarded),
      {"UnlockDirectories", "POST", "/locks/unlock-directories", "/locks/unlock-directories", R"("c0ffee")", "",
       [](Client& c, const base::Context& ctx) { NoError(c.UnlockDirectories(ctx, "c0ffee")); }},
      {"GetCurrentTime", "GET", "/time", "/time", "", R"("2024-05-06T07:08:09.123456789Z")",
       [](Client& c, const base::Context& ctx) {
         // The nanoseconds must survive in full: 07:08:09 on 2024-05-06 is second 1714979289,
         // followed by the nine digits 123456789 of the fraction.
         EXPECT_EQ(base::UnixNano(Value(c.GetCurrentTime(ctx))), 1714979289123456789);
       }},
      plain("RepublishVersions", "POST", "/versions/republish", &Client::RepublishVersions),
      // command-line integration
      {"GetCliCompletionsStatus", "GET", "/clicompletion/status", "/clicompletion/status", "",
       R"({"completionPath":"/c","reason":"noShell","shell":"bash","status":"failed"})",
       [](Client& c, const base::Context& ctx) {
         auto s = Value(c.GetCliCompletionsStatus(ctx));
         EXPECT_EQ(s.CompletionPath, "/c");
         // The reason is no plain string on the client's side: it decodes into a value that is
         // read through Error().
         EXPECT_EQ(s.Reason.Error(), "noShell");
         EXPECT_EQ(s.Shell, "bash");
         EXPECT_EQ(s.Status, "failed");
       }},
      plain("InstallCliCompletions", "POST", "/clicompletion/install", &Client::InstallCliCompletions),
      // engine, pause and events
      plain("DeleteDaemonConfiguration", "DELETE", "/engine/daemon.json", &Client::DeleteDaemonConfiguration),
      plain("DeleteWindowsDaemonConfiguration", "DELETE", "/engine/windows/daemon.json",
            &Client::DeleteWindowsDaemonConfiguration),
      {"GetDaemonConfiguration", "GET", "/engine/daemon.json", "/engine/daemon.json", "", R"({"debug":true})",
       [](Client& c, const base::Context& ctx) {
         // The configuration is handled as a free JSON object, so it is compared as a whole and
         // not field by field.
         EXPECT_EQ(Value(c.GetDaemonConfiguration(ctx)), (JSONObject{{"debug", true}}));
       }},
      {"GetWindowsDaemonConfiguration", "GET", "/engine/windows/daemon.json", "/engine/windows/daemon.json", "",
       R"({"experimental":false})",
       [](Client& c, const base::Context& ctx) {
         EXPECT_EQ(Value(c.GetWindowsDaemonConfiguration(ctx)), (JSONObject{{"experimental", false}}));
       }},
      plain("ResetDisk", "DELETE", "/engine/disk", &Client::ResetDisk),
      {"SetDaemonConfiguration", "POST", "/engine/daemon.json", "/engine/daemon.json", R"({"debug":true})",
       R"({"debug":true,"x":1})",
       [](Client& c, const base::Context& ctx) {
         // The answer holds one member more than the request. This shows that the result is what
         // the server returned and not a copy of the argument.
         EXPECT_EQ(Value(c.SetDaemonConfiguration(ctx, {{"debug", true}})), (JSONObject{{"debug", true}, {"x", 1}}));
       }},
      {"SetWindowsDaemonConfiguration", "POST", "/engine/windows/daemon.json", "/engine/windows/daemon.json",
       R"({"a":"b"})", R"({"a":"b"})",
       [](Client& c, const base::Context& ctx) {
         EXPECT_EQ(Value(c.SetWindowsDaemonConfiguration(ctx, {{"a", "b"}})), (JSONObject{{"a", "b"}}));
       }},
      plain("StartEngine", "POST", "/engine/start", &Client::StartEngine),
      plain("StopEngine", "POST", "/engine/stop", &Client::StopEngine),
      {"UpdateDaemonConfiguration", "POST", "/engine/daemon.json/update", "/engine/daemon.json/update",
       R"({"n":2})", R"({"n":2})",
       [](Client& c, const base::Context& ctx) {
         // Updating posts to a route of its own, ending in /update, while setting the
         // configuration posts to the plain one; only the route keeps the two apart.
         EXPECT_EQ(Value(c.UpdateDaemonConfiguration(ctx, {{"n", 2}})), (JSONObject{{"n", 2}}));
       }},
      {"UpdateWindowsDaemonConfiguration", "POST", "/engine/windows/daemon.json/update",
       "/engine/windows/daemon.json/update", R"({"n":3})", R"({"n":3})",
       [](Client& c, const base::Context& ctx) {
         EXPECT_EQ(Value(c.UpdateWindowsDaemonConfiguration(ctx, {{"n", 3}})), (JSONObject{{"n", 3}}));
       }},
      {"GetEvents", "GET", "/events", "/events", "",
       R"([{"content":"c","hasServerTimestamp":true,"source":"engine","state":"running","timestamp":7}])",
       [](Client& c, const base::Context& ctx) {
         auto events = Value(c.GetEvents(ctx));
         // Stops this lambda before events[0] is read from an empty list.
         ASSERT_EQ(events.size(), 1u);
         EXPECT_EQ(events[0].Content, "c");
         EXPECT_TRUE(events[0].HasServerTimestamp);
         EXPECT_EQ(events[0].Source, "engine");
         EXPECT_EQ(events[0].State, "running");
         EXPECT_EQ(events[0].Timestamp, 7);
       }},
      {"PushEvent", "POST", "/events", "/events",
       R"({"content":"x","hasServerTimestamp":false,"source":"vm","timestamp":0})", "",
       [](Client& c, const base::Context& ctx) {
         // State is not set and is missing from the expected body, while the false
         // hasServerTimestamp and the zero timestamp are written out.
         events::Event e;
         e.Content = "x";
         e.Source = "vm";
         NoError(c.PushEvent(ctx, e));
       }},
      plain("PauseEngine", "POST", "/pause", &Client::PauseEngine),
      plain("UnpauseEngine", "POST", "/unpause", &Client::UnpauseEngine),
      // resource saver: a POST without body still decodes its answer
      {"MakeBusy", "POST", "/idle/make-busy", "/idle/make-busy", "", "42",
       [](Client& c, const base::Context& ctx) { EXPECT_EQ(Value(c.MakeBusy(ctx)), 42); }},
      // WSL: the list calls without context and their context forms share the routes
      {"WSL2Distros", "GET", "/wsl/distros", "/wsl/distros", "", R"(["Ubuntu","Debian"])",
       [](Client& c, const base::Context&) {
         // The call takes no context, so the session id of the test's context cannot reach the
         // request. The flag true that ends this row tells the test not to expect it.
         EXPECT_EQ(Value(c.WSL2Distros()), (std::vector<std::string>{"Ubuntu", "Debian"}));
       },
       true},
      {"WSL2IntegratedDistros", "GET", "/wsl/distros/integrated", "/wsl/distros/integrated", "", R"(["Ubuntu"])",
       [](Client& c, const base::Context&) {
         EXPECT_EQ(Value(c.WSL2IntegratedDistros()), (std::vector<std::string>{"Ubuntu"}));
       },
       true},
      {"GetWslDistros", "GET", "/wsl/distros", "/wsl/distros", "", R"(["Ubuntu","Debian"])",
       [](Client& c, const base::Context& ctx) {
         // Same verb and route as the WSL2Distros row. The server registers the first row's
         // handler only, so both rows must give the same answer.
         EXPECT_EQ(Value(c.GetWslDistros(ctx)), (std::vector<std::string>{"Ubuntu", "Debian"}));
       }},
      {"GetWslIntegratedDistros", "GET", "/wsl/distros/integrated", "/wsl/distros/integrated", "", R"(["Ubuntu"])",
       [](Client& c, const base::Context& ctx) {
         EXPECT_EQ(Value(c.GetWslIntegratedDistros(ctx)), (std::vector<std::string>{"Ubuntu"}));
       }},
      // Kubernetes
      plain("PullKubernetesImages", "POST", "/kubernetes/pull", &Client::PullKubernetesImages),
      plain("ResetKubernetes", "POST", "/kubernetes/reset", &Client::ResetKubernetes),
      plain("StartKubernetes", "POST", "/kubernetes/start", &Client::StartKubernetes),
      plain("StopKubernetes", "POST", "/kubernetes/stop", &Client::StopKubernetes),
      // registry sign-in
      plain("DismissLoginError", "POST", "/registry/state/reset", &Client::DismissLoginError),
      {"GetAccessToken", "GET", "/registry/token", "/registry/token", "", R"("tok")",
       [](Client& c, const base::Context& ctx) { EXPECT_EQ(Value(c.GetAccessToken(ctx)), "tok"); }},
      {"IsLoggedIn", "GET", "/registry/is-logged-in", "/registry/is-logged-in", "", "true",
       [](Client& c, const base::Context& ctx) { EXPECT_TRUE(Value(c.IsLoggedIn(ctx))); }},
      plain("LogOut", "POST", "/registry/logout", &Client::LogOut),
      plain("NotifyCredentialsStoreUpdated", "POST", "/registry/credstore-updated",
            &Client::NotifyCredentialsStoreUpdated),
      plain("OpenBrowserForSignup", "POST", "/registry/open-signup", &Client::OpenBrowserForSignup),
      // secrets service
      {"DeleteJfsPolicy", "DELETE", "/policies/p1", "/policies/p1", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.DeleteJfsPolicy(ctx, "p1")); }},
      {"DeleteJfsSecret", "DELETE", "/secrets/s1", "/secrets/s1", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.DeleteJfsSecret(ctx, "s1")); }},
      {"GetJfsPolicy", "GET", "/policies/p1", "/policies/p1", "", R"({"images":["alpine"],"name":"p1"})",
       [](Client& c, const base::Context& ctx) {
         // The braces follow the record's own order, images before the name.
         EXPECT_EQ(Value(c.GetJfsPolicy(ctx, "p1")), (secrets::Policy{{"alpine"}, "p1"}));
       }},
      {"GetJfsSecret", "GET", "/secrets/s1", "/secrets/s1", "", R"({"name":"s1","policies":["p1"]})",
       [](Client& c, const base::Context& ctx) {
         EXPECT_EQ(Value(c.GetJfsSecret(ctx, "s1")), (secrets::StoredSecret{"s1", {"p1"}}));
       }},
      {"ListJfsPolicies", "GET", "/policies", "/policies", "", R"([{"name":"p1"}])",
       [](Client& c, const base::Context& ctx) {
         // The answer lacks "images", and the policy must then hold an empty list and not fail to
         // decode.
         EXPECT_EQ(Value(c.ListJfsPolicies(ctx)), (std::vector<secrets::Policy>{{{}, "p1"}}));
       }},
      {"ListJfsSecrets", "GET", "/secrets", "/secrets", "", R"([{"name":"s1","policies":null}])",
       [](Client& c, const base::Context& ctx) {
         // Here the list is present but null, which must also decode to an empty one.
         EXPECT_EQ(Value(c.ListJfsSecrets(ctx)), (std::vector<secrets::StoredSecret>{{"s1", {}}}));
       }},
      {"SetJfsPolicy", "POST", "/policies", "/policies", R"({"name":"p1"})", "",
       [](Client& c, const base::Context& ctx) { NoError(c.SetJfsPolicy(ctx, {{}, "p1"})); }},
      {"SetJfsSecret", "POST", "/secrets", "/secrets", R"({"name":"s1","policies":["p1"],"value":"v"})", "",
       [](Client& c, const base::Context& ctx) { NoError(c.SetJfsSecret(ctx, {"s1", {"p1"}, "v"})); }},
      // views of the user interface; queries: "always" sent even when empty, "if set" left out
      {"CloneNorvakProject", "POST", "/dashboard/norvak-project/clone", "/dashboard/norvak-project/clone?repo=", "",
       "", [](Client& c, const base::Context& ctx) { NoError(c.CloneNorvakProject(ctx, "")); }},
      {"CloneNorvakProject escapes", "POST", "/dashboard/norvak-project/clone",
       "/dashboard/norvak-project/clone?repo=a+b%26c%3D1", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.CloneNorvakProject(ctx, "a b&c=1")); }},
      {"OpenBuild", "POST", "/dashboard/build/b/n/r", "/dashboard/build/b/n/r", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.OpenBuild(ctx, "b", "n", "r")); }},
      {"OpenBuildCloud", "POST", "/dashboard/build-cloud/acct/b", "/dashboard/build-cloud/acct/b", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.OpenBuildCloud(ctx, "acct", "b")); }},
      plain("OpenBuildHistory", "POST", "/dashboard/build/history", &Client::OpenBuildHistory),
      {"OpenComposeConfiguration", "POST", "/dashboard/norvak-compose/web", "/dashboard/norvak-compose/web", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.OpenComposeConfiguration(ctx, "web")); }},
      {"OpenComposeConfigurationPage", "POST", "/dashboard/norvak-compose/web/logs",
       "/dashboard/norvak-compose/web/logs", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.OpenComposeConfigurationPage(ctx, "web", "logs")); }},
      plain("OpenDashboard", "POST", "/dashboard/open", &Client::OpenDashboard),
      {"OpenDevCloud", "POST", "/dashboard/dev-cloud", "/dashboard/dev-cloud?createEngine=false", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.OpenDevCloud(ctx, false)); }},
      {"OpenNorvakHub only entity", "POST", "/dashboard/norvak-hub", "/dashboard/norvak-hub?entityName=alpine", "",
       "", [](Client& c, const base::Context& ctx) { NoError(c.OpenNorvakHub(ctx, "alpine", "", "", "", false)); }},
      {"OpenNorvakHub all", "POST", "/dashboard/norvak-hub",
       "/dashboard/norvak-hub?entityName=alpine&entityType=image&digest=sha256%3Aab&tag=3.19&autoRun=true", "", "",
       [](Client& c, const base::Context& ctx) {
         // All parameters set: they appear in the order shown, and the colon of the digest is
         // escaped as %3A. The row before passes empty strings and false and expects nothing but
         // entityName, so empty values and a false autoRun are left out.
         NoError(c.OpenNorvakHub(ctx, "alpine", "image", "sha256:ab", "3.19", true));
       }},
      {"OpenNorvakProject", "POST", "/dashboard/norvak-project/open/p9",
       "/dashboard/norvak-project/open/p9?createRunCommand=true", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.OpenNorvakProject(ctx, "p9", "", true)); }},
      {"OpenProject", "POST", "/dashboard/apps/shop", "/dashboard/apps/shop", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.OpenProject(ctx, "shop")); }},
      // volumes
      {"CloneVolume", "POST", "/volume/clone", "/volume/clone?volume=v1&destVolume=v2", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.CloneVolume(ctx, "v1", "v2")); }},
      {"EmptyVolume", "POST", "/volume/empty", "/volume/empty?volume=v1", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.EmptyVolume(ctx, "v1")); }},
      {"ExportVolumeToFile", "POST", "/volume/export/file",
       "/volume/export/file?volume=v1&path=%2Ftmp%2Fout&fileName=v1.tar.gz", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.ExportVolumeToFile(ctx, "v1", "/tmp/out", "v1.tar.gz")); }},
      {"ExportVolumeToImage", "POST", "/volume/export/image", "/volume/export/image?volume=v1&image=img", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.ExportVolumeToImage(ctx, "v1", "img")); }},
      {"ImportVolumeFromFile", "POST", "/volume/import/file", "/volume/import/file?volume=v1", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.ImportVolumeFromFile(ctx, "v1", "")); }},
      {"ImportVolumeFromImage", "POST", "/volume/import/image", "/volume/import/image?volume=v1&source=img", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.ImportVolumeFromImage(ctx, "v1", "img")); }},
      {"RemoveVolumeBackup", "DELETE", "/volume/v1/backup", "/volume/v1/backup", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.RemoveVolumeBackup(ctx, "v1")); }},
      // file sharing
      {"MustPromptApproval", "GET", "/filesharing/must-prompt-approval", "/filesharing/must-prompt-approval", "",
       "false", [](Client& c, const base::Context& ctx) { EXPECT_FALSE(Value(c.MustPromptApproval(ctx))); }},
      {"DeleteSyncwrightFileShare", "DELETE", "/syncwright/file-shares/fs1", "/syncwright/file-shares/fs1", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.DeleteSyncwrightFileShare(ctx, "fs1")); }},
      // ports, network and HTTP proxy
      {"GetCapturedPackets", "GET", "/network/capture", "/network/capture", "", "\xd4\xc3\xb2\xa1 raw",
       [](Client& c, const base::Context& ctx) {
         // The body is handed to a callback instead of being returned. It is appended, not
         // assigned, so the check also holds when the body arrives in several pieces.
         std::string got;
         NoError(c.GetCapturedPackets(ctx, [&](std::string_view d) {
           got += d;
           // An empty error tells the client to carry on with the next piece.
           return base::Error();
         }));
         // The bytes must arrive untouched. The row ends in false, true: it uses the test's
         // context, and its answer is raw, since the handler could not parse these bytes as JSON.
         EXPECT_EQ(got, "\xd4\xc3\xb2\xa1 raw");
       },
       false, true},
      {"GetSocketForwarderState", "GET", "/socketforwarder/debug", "/socketforwarder/debug", "", "forwards: 2\n",
       [](Client& c, const base::Context& ctx) {
         std::string got;
         NoError(c.GetSocketForwarderState(ctx, [&](std::string_view d) {
           got += d;
           return base::Error();
         }));
         // Plain text takes the same way as the binary capture, line break included.
         EXPECT_EQ(got, "forwards: 2\n");
       },
       false, true},
      plain("StartPacketCapture", "POST", "/network/capture/start", &Client::StartPacketCapture),
      plain("StopPacketCapture", "POST", "/network/capture/stop", &Client::StopPacketCapture),
      {"StartLocalhostHttpProxy", "POST", "/http-proxy/localhost", "/http-proxy/localhost", "",
       R"("http://127.0.0.1:3128")",
       [](Client& c, const base::Context& ctx) {
         // The request has no body, yet the answer is a JSON string that has to be decoded; the
         // quotes belong to the JSON and not to the address.
         EXPECT_EQ(Value(c.StartLocalhostHttpProxy(ctx)), "http://127.0.0.1:3128");
       }},
      plain("StopLocalhostHttpProxy", "DELETE", "/http-proxy/localhost", &Client::StopLocalhostHttpProxy),
      {"UrlForNorvakCom", "GET", "/http-proxy/norvak-url", "/http-proxy/norvak-url", "", R"("https://x")",
       [](Client& c, const base::Context& ctx) { EXPECT_EQ(Value(c.UrlForNorvakCom(ctx)), "https://x"); }},
      {"Expose", "PUT", "/forwards/expose", "/forwards/expose", fwd, "",
       [](Client& c, const base::Context& ctx) { NoError(c.Expose(ctx, kForward)); }},
      {"ExposeVolatile", "PUT", "/forwards/expose-volatile", "/forwards/expose-volatile", fwd, "",
       [](Client& c, const base::Context& ctx) { NoError(c.ExposeVolatile(ctx, kForward)); }},
      plain("FlushVolatile", "DELETE", "/forwards/flush-volatile", &Client::FlushVolatile),
      {"ListExposed", "GET", "/forwards/list", "/forwards/list", "", "[" + fwd + R"(,{"proto":"unix","mode":1}])",
       [](Client& c, const base::Context& ctx) {
         // The second entry gives its mode as the number 1 and the first as the text "IPv6-only".
         // Both spellings must decode, here to kIPv4Only and kIPv6Only.
         ports::PortForward unix_fwd;
         unix_fwd.Proto = "unix";
         unix_fwd.Mode = ports::kIPv4Only;
         EXPECT_EQ(Value(c.ListExposed(ctx)), (std::vector<ports::PortForward>{kForward, unix_fwd}));
       }},
      // a DELETE that carries a body
      {"Unexpose", "DELETE", "/forwards/unexpose", "/forwards/unexpose", fwd, "",
       [](Client& c, const base::Context& ctx) { NoError(c.Unexpose(ctx, kForward)); }},
      plain("UnlockProxy", "POST", "/proxy/unlock", &Client::UnlockProxy),
      // diagnostics and test support
      {"StartProfile", "POST", "/profiling/start", "/profiling/start", R"("cpu.pprof")", "",
       [](Client& c, const base::Context&) { NoError(c.StartProfile("cpu.pprof")); }, true},
      {"StopProfile", "POST", "/profiling/stop", "/profiling/stop", "", "",
       [](Client& c, const base::Context&) { NoError(c.StopProfile()); }, true},
      plain("CancelDiagnostics", "POST", "/diagnostics/cancel", &Client::CancelDiagnostics),
      plain("PrepareTestCleanup", "POST", "/tests/cleanup", &Client::PrepareTestCleanup),
      // updates and modules
      plain("RefreshModules", "POST", "/modules/refresh", &Client::RefreshModules),
      plain("ResetAllModules", "POST", "/modules/reset-updates", &Client::ResetAllModules),
      plain("UpdateAllModules", "POST", "/modules/apply-updates", &Client::UpdateAllModules),
      plain("ApplyUpdate", "POST", "/update/apply", &Client::ApplyUpdate),
      {"CheckUpdate", "POST", "/update/check", "/update/check", R"({"skipCheck":true})",
       R"({"currentBuild":"1","currentVersion":"4.0","updateStatus":"updateAvailable","targetUrl":"https://u"})",
       [](Client& c, const base::Context& ctx) {
         // The first member is empty and is missing from the expected body, which holds skipCheck
         // alone.
         auto s = Value(c.CheckUpdate(ctx, {"", true}));
         EXPECT_EQ(s.UpdateStatus, update::kUpdateAvailable);
         // The text is put together from the status and the target address, so this checks both
         // fields at once.
         EXPECT_EQ(s.String(), "found update: https://u");
       }},
      plain("DownloadUpdate", "POST", "/update/download", &Client::DownloadUpdate),
      {"GetUpdateHighlights", "GET", "/update/highlights/4.1.0", "/update/highlights/4.1.0", "",
       R"({"highlights":"faster"})",
       [](Client& c, const base::Context& ctx) {
         // The version goes into the path as it is, dots included.
         EXPECT_EQ(Value(c.GetUpdateHighlights(ctx, "4.1.0")).Highlights, "faster");
       }},
      {"GetUpdateState", "GET", "/update", "/update", "", R"({"updateStatus":"upToDate"})",
       [](Client& c, const base::Context& ctx) {
         // With the status upToDate and no address, the same String() has to fall back to its
         // other wording.
         EXPECT_EQ(Value(c.GetUpdateState(ctx)).String(), "no update found");
       }},
      {"ResetUpdate", "POST", "/update/reset", "/update/reset", "", R"({"updateStatus":"osNotSupported"})",
       [](Client& c, const base::Context& ctx) {
         // Resetting answers with the new state, so the result is decoded although the request has
         // no body.
         EXPECT_EQ(Value(c.ResetUpdate(ctx)).UpdateStatus, update::kOSNotSupported);
       }},
      // usage analytics
      {"IncreaseOOMKills", "POST", "/analytics/track/oom-kills", "/analytics/track/oom-kills", "", "3",
       [](Client& c, const base::Context& ctx) { EXPECT_EQ(Value(c.IncreaseOOMKills(ctx)), 3); }},
      plain("SendCliUsage", "POST", "/usage/send-cli", &Client::SendCliUsage),
      plain("SendNorvakCliUsage", "POST", "/usage/send-norvak-cli", &Client::SendNorvakCliUsage),
      plain("SendUsage", "POST", "/usage/send", &Client::SendUsage),
      {"GetFeatures", "GET", "/features", "/features", "",
       R"({"f1":{"description":"d","enabled":true,"label":"L","name":"f1","type":"boolean"}})",
       [](Client& c, const base::Context& ctx) {
         auto all = Value(c.GetFeatures(ctx));
         // Fatal, because the lookup by operator[] below would silently add "f1" if it were
         // missing.
         ASSERT_EQ(all.size(), 1u);
         EXPECT_EQ(all["f1"], (features::Feature{"d", true, "L", "f1", "boolean", "", "", ""}));
       }},
      {"UpdateFeatures", "POST", "/features", "/features", R"({"f1":{"enabled":false,"label":"","name":"f1"}})",
       R"({"f1":{"enabled":false,"label":"","name":"f1"}})",
       [](Client& c, const base::Context& ctx) {
         // Only the name is set. The body shows which members are written even at their defaults,
         // namely enabled and label; the others are left out.
         features::Feature f;
         f.Name = "f1";
         // The map is keyed by the feature's name, both in the argument and in the answer.
         EXPECT_EQ(Value(c.UpdateFeatures(ctx, {{"f1", f}})).at("f1"), f);
       }},
      // remote engines and cloud
      plain("CloudDisconnect", "POST", "/cloud/disconnect", &Client::CloudDisconnect),
      {"DeleteCloudEngine", "DELETE", "/cadenza/engines/e1", "/cadenza/engines/e1", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.DeleteCloudEngine(ctx, "e1")); }},
      {"DeleteCloudEngineShare", "DELETE", "/cadenza/engines/e1/shares/8080", "/cadenza/engines/e1/shares/8080", "",
       "", [](Client& c, const base::Context& ctx) { NoError(c.DeleteCloudEngineShare(ctx, "e1", "8080")); }},
      {"DeleteFileSync without query", "DELETE", "/cadenza/file-syncs/src", "/cadenza/file-syncs/src", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.DeleteFileSync(ctx, "src", "", "")); }},
      {"DeleteFileSync", "DELETE", "/cadenza/file-syncs/src", "/cadenza/file-syncs/src?engineId=i&engineName=n",
       "", "", [](Client& c, const base::Context& ctx) { NoError(c.DeleteFileSync(ctx, "src", "i", "n")); }},
      {"ResumeCloudEngine", "POST", "/cadenza/engines/e1/resume", "/cadenza/engines/e1/resume", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.ResumeCloudEngine(ctx, "e1")); }},
      {"SuspendCloudEngine", "POST", "/cadenza/engines/e1/suspend", "/cadenza/engines/e1/suspend", "", "",
       [](Client& c, const base::Context& ctx) { NoError(c.SuspendCloudEngine(ctx, "e1")); }},
      // containers and images
      {"GetImageDigestFromRepo", "GET", "/images/repo-digest", "/images/repo-digest?image=alpine%3A3", "",
       R"("sha256:00")",
       [](Client& c, const base::Context& ctx) {
         // The colon in the image name must be escaped in the query, as alpine%3A3; the one in the
         // digest is plain JSON text and stays.
         EXPECT_EQ(Value(c.GetImageDigestFromRepo(ctx, "alpine:3")), "sha256:00");
       }},
  };
  // Adds the rows that send or read whole records. The returned vector is a temporary that lives
  // until the loop ends, so its rows can be moved out of it.
  for (auto& c : RecordRouteCases()) cases.push_back(std::move(c));
  return cases;
}

// Keeps a server with canned routes and the list of requests it has received. The handlers add to
// the list and the test takes from it, which is why the list is guarded by a mutex. A test calls
// ServeCases before its first request and TakeSeen after the calls it wants to check.
class BackendClientTest : public ipc::testing::IPCTest {
 protected:
  // Serves every route of `cases`, recording each request and answering with the case's answer.
  // `streams` are event streams whose queues the test feeds through ipcstream::PushEventsChan.
  void ServeCases(const std::vector<Case>& cases, const std::vector<std::string>& streams = {},
                  const std::string& pipe = "backend-test") {
    // Calling this again replaces server_, so the pointer refers to the server made last.
    // QuitAppReportsOnlyTheWaitForTheProcesses relies on this and gives each server its own pipe
    // name.
    server_ = MakeServer("backend-test-server", "backend");
    // The streams are set up before the pipe is served, so a reader that connects right away finds
    // its route.
    for (const auto& path : streams) ipc::ipcstream::PushEventsChan(*server_, path);
    std::set<std::string> registered;
    for (const auto& c : cases) {
      // Several rows may share a verb and route, such as the two for CloneNorvakProject that
      // differ only in their query. The first one registers the handler, and its answer then
      // serves the others too.
      if (!registered.insert(c.verb + " " + c.route).second) continue;
      // Copied out of the row, because the handler outlives the loop and may outlive the caller's
      // table.
      std::string answer = c.answer;
      bool raw = c.raw;
      auto handler = [this, answer, raw](ipc::Session& s) -> base::Error {
        auto& http = s.Context();
        const auto& h = http.RequestHeader();
        {
          // Handlers do not run on the test's own thread. The record is stored before the answer
          // goes out, so once a call has returned its request is in the list. The lock covers the
          // storing only and is released before answering.
          std::lock_guard lock(m_);
          seen_.push_back({http.Method(), http.RequestURI(), http.Body(), h.Get("Desktop-Session-Id"),
                           h.Get("Desktop-Component"), h.Get("Desktop-Binary"), h.Get("Desktop-Name")});
        }
        // An empty answer means success without a result. Otherwise raw text goes out as it
        // stands, and anything else is parsed first, so a malformed row shows up here.
        if (answer.empty()) return s.OK();
        if (raw) return s.String(answer);
        return s.JsonResponse(JSON::parse(answer));
      };
      // The verb is plain text in the table and picks the registration method. A verb other than
      // these four would register nothing, and its call would fail.
      if (c.verb == "GET") server_->GET(c.route, handler);
      if (c.verb == "POST") server_->POST(c.route, handler);
      if (c.verb == "PUT") server_->PUT(c.route, handler);
      if (c.verb == "DELETE") server_->DELETE(c.route, handler);
    }
    // Comes last, when the routes are complete; a client that connected earlier could meet a
    // server without them.
    ServePipe(*server_, pipe);
  }

  // Returns the requests recorded so far and leaves an empty list behind, so that the next check
  // counts only what came after this one.
  std::vector<Recorded> TakeSeen() {
    std::lock_guard lock(m_);
    return std::exchange(seen_, {});
  }

  // Set by ServeCases or by the test itself. The fixture does not delete it.
  ipc::Server* server_ = nullptr;
  std::mutex m_;
  // Requests in the order of their arrival, guarded by m_.
  std::vector<Recorded> seen_;
};

// Walks through the table with one client and one server. For each row the recorded request must
// match in verb, URI and body, while the row's own lambda checks the decoded result. The headers
// are checked too: the component name given to the client, and the session id with its running
// number.
TEST_F(BackendClientTest, EveryRouteMethodSendsItsRequestAndDecodesItsAnswer) {
  const auto cases = Cases();
  ServeCases(cases);
  auto client = NewClientForPath("backend-test", R"(\\.\pipe\backend-test)");

  // Calls made while serving a request carry its session id with a running number.
  auto sid = std::make_shared<ipc::SessionID>("cafe0001", 0);
  // The context holds a shared pointer to the session id, so the calls count on one common number.
  // It starts at 0, and the first request therefore carries cafe0001-1.
  const auto ctx = base::WithValue(base::Context::Background(), ipc::SessionContextKey(), sid);
  // The number expected next. It advances only for rows that pass the context on, just like the
  // counter in the session id.
  int numbered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call(*client, ctx);
    auto seen = TakeSeen();
    // Fatal, because seen[0] is read below and because a missing or doubled request would also
    // shift the session numbers of the rows after it.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.verb);
    // The URI includes the query, whereas the route under which the handler was registered does
    // not.
    EXPECT_EQ(seen[0].uri, c.uri);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].component, "backend-test");
    // The name of the binary depends on how the tests are built, so it is only required to be
    // there.
    EXPECT_FALSE(seen[0].binary.empty());
    EXPECT_FALSE(seen[0].name.empty());
    if (c.own_context) {
      // A call without the test's context has to carry some other id; the text after << shows
      // which one if this fails.
      EXPECT_FALSE(seen[0].session_id.starts_with("cafe0001")) << seen[0].session_id;
    } else {
      // The prefix increment counts this request before comparing: the third such row expects
      // cafe0001-3.
      EXPECT_EQ(seen[0].session_id, "cafe0001-" + std::to_string(++numbered));
    }
  }
}

// With an empty table, whatever answers here is built into the server: the ping and the task
// listing. The second half asks for a route that was not registered.
TEST_F(BackendClientTest, BuiltinRoutesAndErrorsOfTheServer) {
  ServeCases({});
  auto client = NewClientForPath("backend-test", R"(\\.\pipe\backend-test)");
  const auto ctx = base::Context::Background();
  NoError(client->Ping(ctx));
  // The listing differs from run to run, so only a word that it must contain is looked for.
  EXPECT_NE(Value(client->GetTaskStacks(ctx)).find("task"), std::string::npos);

  // A route the server lacks: the status error comes back unchanged.
  auto r = client->GetUserId(ctx);
  ASSERT_FALSE(r.ok());
  // Looks for the HTTP error inside the returned one and gives null if there is none. Callers can
  // thus tell a missing route by its status code and need not read the message.
  auto* status = base::As<httpstatus::HTTPError>(r.error());
  ASSERT_NE(status, nullptr) << r.error().Message();
  EXPECT_EQ(status->Code, 404);
}

// A ping leaves no line in the log by default. Replacing the filter with an empty one makes the
// same request visible.
TEST_F(BackendClientTest, PingIsUnloggedUntilLogFilterReplacesTheDefaults) {
  ServeCases({});
  auto client = NewClientForPath("backend-test", R"(\\.\pipe\backend-test)");
  auto& log = ipc::testing::CapturedLog::Get();
  NoError(client->Ping(base::Context::Background()));
  EXPECT_TRUE(log.Matching({"C->S BackendAPI GET /ping"}).empty());
  // The given list replaces the default filters and does not add to them; an empty list therefore
  // filters nothing.
  client->LogFilter({});
  NoError(client->Ping(base::Context::Background()));
  // The log is not cleared in between, so a count of one also confirms that the first ping left no
  // line.
  EXPECT_EQ(log.Matching({"C->S BackendAPI GET /ping"}).size(), 1u);
}

// Waits until `reader` has been closed: a closed reader answers every wait with its
// "closed" marker. Closing wakes a waiter, but a stream marker arriving at the same moment
// may take that wake-up, so each wait is short.
void AwaitClosed(ipc::ipcstream::EventsReader& reader) {
  auto never = ipc::ipcstream::NewEvent("test", "never");
  // No event can be newer than this, so a wait for one ends through the closing of the reader or
  // through the step's timeout.
  never.Timestamp = std::numeric_limits<int64_t>::max();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  while (!ctx.IsDone()) {
    // Derived from the outer context, so a step also ends when the 20 seconds are over.
    auto [step, cancel_step] = base::WithTimeout(ctx, std::chrono::milliseconds(100));
    const bool closed = reader.WaitEventAfter(step, never).Status == ipc::ipcstream::kStatusClosed;
    // Called before the break, so that the step's timer is released on both ways out.
    cancel_step();
    if (closed) break;
  }
  cancel();
  // The loop also ends when time runs out, so the status is checked once more; a reader that is
  // still open fails the test here.
  EXPECT_EQ(reader.ConnectionStatus(), ipc::ipcstream::kStatusClosed);
}

// The client keeps one reader per stream and gives the same one to every caller until Reset closes
// it. The three getters are tested alike, and then a derived client shows that a reset of one
// client leaves the other's readers in place.
TEST_F(BackendClientTest, EventReadersAreCachedPerStreamUntilReset) {
  using Getter = std::shared_ptr<ipc::ipcstream::EventsReader> (Client::*)(const base::Context&);
  // Pairs each path with its getter. The index into this list is also the index into first below.
  const std::vector<std::pair<std::string, Getter>> streams = {
      {"/engine/state", &Client::GetEngineStateReader},
      {"/pause/state", &Client::GetPauseStateReader},
      {"/proxy-control", &Client::ProxyControlCommands},
  };
  ServeCases({}, {"/engine/state", "/pause/state", "/proxy-control"});
  auto client = NewClientForPath("backend-test", R"(\\.\pipe\backend-test)");
  client->Reset();  // nothing to close yet

  const auto bg = base::Context::Background();
  std::vector<std::shared_ptr<ipc::ipcstream::EventsReader>> first;
  for (const auto& [path, get] : streams) {
    SCOPED_TRACE(path);
    // The event's status is the path of its own stream, so a reader attached to the wrong stream
    // would show the wrong text. Send returns an error, and false means that there was none.
    ASSERT_FALSE(ipc::ipcstream::PushEventsChan(*server_, path).Send(ipc::ipcstream::NewEvent("test", path)));
    auto reader = ((*client).*get)(bg);
    ASSERT_NE(reader, nullptr);
    // Another caller with another context gets the same reader.
    auto [other, cancel_other] = base::WithCancel(bg);
    // Compares the pointers and not the contents: it must be the very same reader.
    EXPECT_EQ(((*client).*get)(other), reader);
    // The second caller's context ends before the reader is used below. The reader must go on
    // working, so it cannot depend on the context of whoever asked for it.
    cancel_other();
    // Each reader follows its own stream.
    // The pushed event reaches the server's history on its own task: the reader may be ready
    // (replayed) before it arrives, and then sees it live.
    auto [wait, cancel_wait] = base::WithTimeout(bg, std::chrono::seconds(20));
    auto last = reader->LastEvent(wait);
    // The condition asks again for the last event until the status fits, for at most 20 seconds.
    EXPECT_TRUE(testmain::WaitUntil(
        [&] { return last.Status == path || (last = reader->LastEvent(wait)).Status == path; }, std::chrono::seconds(20)));
    // Repeats the comparison for its message: on failure it prints the status that did arrive.
    EXPECT_EQ(last.Status, path);
    cancel_wait();
    first.push_back(reader);
  }

  // A derived client starts with the readers held now but keeps its own fields.
  auto derived = client->IgnoringClose();
  // The derived client hands out the reader that the original had already made, without opening
  // another stream.
  EXPECT_EQ(derived->GetEngineStateReader(bg), first[0]);

  client->Reset();
  for (size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(streams[i].first);
    // Reset closes the readers before it returns, so no waiting is needed here.
    EXPECT_EQ(first[i]->ConnectionStatus(), ipc::ipcstream::kStatusClosed);
    auto again = ((*client).*streams[i].second)(bg);
    // The old reader is still held in first, so a new one cannot happen to get its address and
    // compare equal.
    EXPECT_NE(again, first[i]);
  }
  // The derived client still holds its own pointer to the old reader, although the reset of the
  // original has closed it.
  EXPECT_EQ(derived->GetEngineStateReader(bg), first[0]);
  // The loop above opened new readers; they are closed here, before the server goes away.
  client->Reset();
  derived->Reset();
}

// A client created with a context resets itself when that context ends. It is not finished
// afterwards: plain requests work, and asking for a reader opens a new one.
TEST_F(BackendClientTest, ClientBoundToAContextResetsItsReadersWhenTheContextEnds) {
  ServeCases({}, {"/pause/state"});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto client = NewClientWithContextPath(ctx, "backend-test", R"(\\.\pipe\backend-test)");
  const auto bg = base::Context::Background();
  // Requested with the background context, so the closing below can only come from the context
  // that the client is bound to.
  auto reader = client->GetPauseStateReader(bg);
  cancel();
  // Waits instead of checking at once, as the reset may still be under way when cancel returns.
  AwaitClosed(*reader);
  // Still usable afterwards, and the next request makes a new reader.
  NoError(client->Ping(bg));
  auto next = client->GetPauseStateReader(bg);
  // Both pointers are still held, so different addresses do mean different readers.
  EXPECT_NE(next, reader);
  client->Reset();
}

// Toggling first reads the features, then posts the one that changed and returns the value it had
// before. The table covers both directions, a toggle that changes nothing and an unknown name.
TEST_F(BackendClientTest, ToggleFeatureSendsOnlyTheChangedFeatureAndReturnsThePreviousValue) {
  const std::string all =
      R"({"f1":{"enabled":true,"label":"L","name":"f1","variant":"v"},"f2":{"enabled":false,"label":"","name":"f2"}})";
  // Only the verb, the route and the answer matter here; the calls are null because ServeCases
  // does not run them. The POST answers with {}, so the previous value can come only from the GET.
  ServeCases({{"get", "GET", "/features", "", "", all, nullptr}, {"post", "POST", "/features", "", "", "{}", nullptr}});
  auto client = NewClientForPath("backend-test", R"(\\.\pipe\backend-test)");
  struct Toggle {
    std::string name;
    bool enabled;
    bool previous;
    std::string posted;  // "" when nothing may be sent
    std::string error;
  };
  // In the first rows the posted object must hold the one feature with its other members intact,
  // such as label and variant. The answer to the GET is fixed, so a toggle does not affect the
  // rows after it and f1 counts as enabled each time.
  const std::vector<Toggle> toggles = {
      {"f1", false, true, R"({"f1":{"enabled":false,"label":"L","name":"f1","variant":"v"}})", ""},
      {"f2", true, false, R"({"f2":{"enabled":true,"label":"","name":"f2"}})", ""},
      // the current value is still sent
      {"f1", true, true, R"({"f1":{"enabled":true,"label":"L","name":"f1","variant":"v"}})", ""},
      {"nope", true, false, "", "feature nope does not exist"},
  };
  for (const auto& t : toggles) {
    SCOPED_TRACE(t.name + (t.enabled ? " on" : " off"));
    auto r = client->ToggleFeature(base::Context::Background(), t.name, t.enabled);
    // Taken once per row and before any check, so that a failing row does not leave its requests
    // to the next one.
    auto seen = TakeSeen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].method, "GET");
    if (!t.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), t.error);
      // The unknown name is noticed after the GET, and nothing may be posted for it.
      EXPECT_EQ(seen.size(), 1u);
      continue;
    }
    EXPECT_EQ(Value(r), t.previous);
    // Fatal, because the POST is read as seen[1].
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, t.posted);
  }
}

// Quitting sends the request and then waits for the processes to end. A refused request is logged
// and otherwise ignored, so the result depends on the wait alone: it fails only if processes are
// still running when the context's time is up.
TEST_F(BackendClientTest, QuitAppReportsOnlyTheWaitForTheProcesses) {
  struct Quit {
    std::string name;
    bool serve_quit;  // otherwise the quit request fails with 404
    bool processes_end;
    // Generous where the processes end at once, and short where the test has to wait for it to
    // expire.
    base::Duration limit;
    bool want_error;
  };
  const std::vector<Quit> quits = {
      {"quit accepted", true, true, std::chrono::seconds(30), false},
      {"quit refused", false, true, std::chrono::seconds(30), false},
      {"processes stay", true, false, std::chrono::milliseconds(1500), true},
  };
  for (const auto& q : quits) {
    SCOPED_TRACE(q.name);
    // The difference of the addresses is the row's index and gives the pipes backend-quit-0 to
    // backend-quit-2. This needs q to be a reference into the list; with a copy the subtraction
    // would be meaningless.
    const std::string pipe = "backend-quit-" + std::to_string(&q - quits.data());
    std::vector<Case> served;
    // Without this row the server has no /app/quit and answers 404, which is how the refusal is
    // produced.
    if (q.serve_quit) served.push_back({"quit", "POST", "/app/quit", "", "", "", nullptr});
    ServeCases(served, {}, pipe);
    auto client = NewClientForPath("backend-test", R"(\\.\pipe\)" + pipe);
    auto& log = ipc::testing::CapturedLog::Get();
    // The captured log is shared, so lines of earlier rows would otherwise be counted below.
    log.Clear();
    // Atomic, so that the count is right whichever thread asks for the list of processes.
    std::atomic<int> listings = 0;
    const bool end = q.processes_end;
    // Stands in for the system's process list. It refers to listings, which is fine because
    // QuitApp returns before the row ends. An empty list means that everything has ended;
    // otherwise one process stays for good.
    processes::ProcessSource source = [&listings, end]() -> base::Result<std::vector<::norvak::system::HostProcess>> {
      ++listings;
      if (end) return std::vector<::norvak::system::HostProcess>{};
      ::norvak::system::HostProcess p;
      p.Pid = 4242;
      p.Name = "corehost.exe";
      p.Executable = "corehost.exe";
      return std::vector<::norvak::system::HostProcess>{p};
    };
    // This limit is what finally ends the wait for the process that stays.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), q.limit);
    auto err = client->QuitApp(ctx, source);
    cancel();
    if (q.want_error) {
      // The timeout must still be recognisable inside the returned error, although the message has
      // been extended.
      EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Message();
      // The message names what is still running, with the process id in brackets, here 4242.
      EXPECT_NE(err.Message().find("processes still running: corehost.exe (4242)"), std::string::npos);
    } else {
      NoError(err);
      // The first listing is already empty, so one look is enough; this holds after a refused
      // request as well.
      EXPECT_EQ(listings.load(), 1);
    }
    // A refused request reaches no handler of the fixture and is therefore not recorded.
    EXPECT_EQ(TakeSeen().size(), q.serve_quit ? 1u : 0u);
    // The refusal leaves exactly one line in the log, and an accepted request leaves none.
    EXPECT_EQ(log.Matching({"error ignored while sending quit request: "}).size(), q.serve_quit ? 0u : 1u);
  }
}

// The address is returned as it was given. Nothing listens on it, so creating a client must not
// need a connection.
TEST(BackendClient, ServerPathIsTheAddressGiven) {
  EXPECT_EQ(NewClientForPath("c", "unix:///tmp/nowhere.sock")->ServerPath(), "unix:///tmp/nowhere.sock");
}

}  // namespace
}  // namespace norvak::backend

namespace norvak::backend {
namespace {

// Follows the statistics from the server's event stream to the two channels of GetVMStats: a good
// value, a bad one, another good one and then the end of the caller's context.
TEST_F(BackendClientTest, VMStatsArriveDecodedAndBadOnesAsErrors) {
  server_ = MakeServer("backend-test-server", "backend");
  auto events = ipc::NewEvents();
  server_->GET("/stats", [events](ipc::Session& s) { return events->Stream(s); });
  ServePipe(*server_, "backend-stats");
  stats::StatsSnapshot first;
  first.Disk.TotalBytes = 100;
  first.RamCpu.NumCpu = 4;
  first.RamCpu.CpuPercentage = 12.5;
  // Published before the client subscribes, so the value has to be kept for the subscriber that
  // comes later.
  ASSERT_FALSE(events->Publish(first));

  auto client = NewClientForPath("backend-test", R"(\\.\pipe\backend-stats)");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stats = client->GetVMStats(ctx);
  // Blocks until the background task of GetVMStats has decoded the payload and offers it.
  auto got = stats.snapshots->Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, first);
  // UsedBytes was never set. It must come out absent and not as 0, which would be a real size.
  EXPECT_FALSE(got->Disk.UsedBytes.has_value()) << "an unknown size stays unknown";

  // A value that is no snapshot reaches the caller as an error, and the stream goes on.
  ASSERT_FALSE(events->Publish(std::map<std::string, std::string>{{"disk", "full"}}));
  // The task waits in its send until this error is taken. Reading the next snapshot first would
  // therefore leave both sides waiting.
  auto err = stats.errors->Recv();
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->Message().empty());
  stats::StatsSnapshot second = first;
  // A different count, 8 instead of 4, so that a repeated first snapshot could not pass for the
  // second.
  second.RamCpu.NumCpu = 8;
  ASSERT_FALSE(events->Publish(second));
  got = stats.snapshots->Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->RamCpu.NumCpu, 8);

  // Once the caller's context ends both queues close, even with nobody reading them.
  cancel();
  // Recv gives nullopt once a channel is closed. These two lines would hang if the task failed to
  // close either channel after the cancellation.
  EXPECT_EQ(stats.errors->Recv(), std::nullopt);
  EXPECT_EQ(stats.snapshots->Recv(), std::nullopt);
  events->Stop();
}

}  // namespace
}  // namespace norvak::backend
