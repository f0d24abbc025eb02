#include "common/cmd/corehost/internal/handlers/app/app_routes_fixture_test.h"

#include "common/cmd/corehost/internal/app/grouped.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::handlers::app::testing {

using JSON = base::json::Any;

fakeManager::fakeManager(std::shared_ptr<corehost::app::contentLoader> loader,
                         std::shared_ptr<component::Settings<Settings>> view)
    : loader(std::move(loader)), view(std::move(view)) {}
GroupedSettings fakeManager::ConvertToGroupedSettings(const Settings& s) {
  return corehost::app::convertToGroupedSettings(s, {8, 16384, false});
}
GroupedSettings fakeManager::GetGroupedSettings(const base::Context&) { return ConvertToGroupedSettings(current()); }
base::Error fakeManager::ResetWithRestart(const base::Context&) {
  resets++;
  return resetErr;
}
base::Error fakeManager::Uninstall(const base::Context&, const std::string& dataFolder) {
  uninstalledFolder = dataFolder;
  return {};
}
base::Partial<corehost::app::ApplySettingsResult> fakeManager::UpdateSettings(const base::Context&,
                                                                                     const ChangeRequest& request) {
  requests.push_back(request);
  settingsloader::Values values(request.begin(), request.end());
  base::Error err = loader->Update(values, "test");
  corehost::app::ApplySettingsResult r;
  static_cast<GroupedSettings&>(r) = ConvertToGroupedSettings(current());
  r.RestartVM = true;
  r.RestartVMReason = "cpus";
  return {r, err};
}
Settings fakeManager::current() { return view->Get(); }

void AppRoutes::SetUp() {
  IPCTest::SetUp();
  paths::Init(paths::ModeHost);
  loader = std::make_shared<corehost::app::contentLoader>();
  loader->Provide({{"overrideProxyHttp", JSON("http://alice:s3cret@proxy.example:3128")}});
  loader->Provide({{"autoStart", JSON(true)}}, /*lock=*/true);
  factory = component::NewFactory(loader);
  manager = std::make_shared<fakeManager>(loader, component::NewSettings<Settings>(factory));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  backendCancel = cancel;
  handler = NewHandler(ctx, [this](base::Error cause) { cancelled.push_back(cause); },
                       factory, manager);
  server = MakeServer("BackendAPI", "BackendCMD");
  server->DenyAllOnRoutesWithoutMiddleware();
  server->RegisterHandlers({handler.get()});
  ServePipe(*server, "app-routes");
  auto tcp = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(tcp.ok());
  vmAddress = (*tcp)->Address();
  Serve(*server, std::move(*tcp));
}

void AppRoutes::TearDown() {
  IPCTest::TearDown();
  handler.reset();
  backendCancel();
}

AppRoutes::Answer AppRoutes::Curl(const std::string& method, const std::string& path, const std::string& body,
                                  bool fromVM) {
  std::string cmd = "curl -sS -o - -w '\\n%{http_code}' -X " + method;
  if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary '" + body + "'";
  cmd += fromVM ? " http://" + vmAddress + path : " --unix-socket " + SocketPath("app-routes") + " http://ipc" + path;
  std::string out = ipc::testing::RunCommand(cmd);
  auto nl = out.rfind('\n');
  return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
}

std::unique_ptr<backend::Client> AppRoutes::Client() {
  return backend::NewClientForPath("app-routes-test", R"(\\.\pipe\app-routes)");
}

}  // namespace norvak::corehost::handlers::app::testing
