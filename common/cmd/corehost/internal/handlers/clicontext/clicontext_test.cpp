#include "common/cmd/corehost/internal/handlers/clicontext/clicontext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/command/defaultcontext.h"
#include "cli/config/config.h"
#include "common/cmd/corehost/internal/handlers/routetest.h"

namespace norvak::corehost::handlers::clicontext {
namespace {

namespace fs = std::filesystem;
namespace store = cli::context::store;

// The product's contexts; a switch makes the engine report the given API states through the
// backend's dispatcher, as the Linux engine does when the API proxy follows a new context.
class restartingContexts : public Contexts {
 public:
  explicit restartingContexts(events::Dispatcher* d) : dispatcher(d) {}
  base::Result<store::Metadata> CurrentMeta() override { return product->CurrentMeta(); }
  base::Error Set(const base::Context& ctx, const std::string& name) override {
    base::Error err = product->Set(ctx, name);
    for (auto& [mode, state] : afterSwitch) {
      events::Event e;
      e.Mode = mode;
      e.NorvakAPI = state;
      dispatcher->PushEvent(e).IgnoreError();  // a slow listener is the dispatcher's business
    }
    return err;
  }
  std::shared_ptr<Contexts> product = ProductContexts();
  events::Dispatcher* dispatcher;  // the fixture's: it holds the handler, which holds this
  std::vector<std::pair<std::string, std::string>> afterSwitch;
};

class CliContextRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    std::string tmpl = (fs::temp_directory_path() / "norvak-clicontext-routes-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    cli::config::SetDir(dir_);
    ::unsetenv("DEVHOME");
    ::unsetenv("NORVAK_HOST");
    dispatcher->Subscribe(handler);
    if (startInSetUp) Start({handler.get()}, "clicontext-routes");
  }
  void TearDown() override {
    RouteTest::TearDown();
    fs::remove_all(dir_);
  }
  void AddContext(const std::string& name, const std::string& metadata) {
    std::string d = dir_ + "/contexts/meta/" + store::contextdirOf(name);
    fs::create_directories(d);
    // Whole, as the store writes it: a watcher never reads half a file.
    std::ofstream(d + "/.tmp-meta.json") << R"({"Name":")" << name << R"(","Metadata":)" << metadata << "}";
    fs::rename(d + "/.tmp-meta.json", d + "/meta.json");
  }
  std::string Config() {
    std::ifstream in(dir_ + "/config.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string dir_;
  bool startInSetUp = true;
  std::shared_ptr<events::Dispatcher> dispatcher = events::NewDispatcher();
  std::shared_ptr<restartingContexts> contexts = std::make_shared<restartingContexts>(dispatcher.get());
  std::shared_ptr<Handler> handler = std::make_shared<Handler>(contexts, nullptr);
};

TEST_F(CliContextRoutes, HostCallersReadTheCurrentContext) {
  CheckAccess({{"GET", "/clicontext", "", 200, 403}, {"POST", "/clicontext/default", "", 200, 403}});
  EXPECT_EQ(Curl("GET", "/clicontext").body, R"({"isCurrent":true,"name":"default","type":"Desktop"})");
  // Switching to the current context answers at once.
  EXPECT_EQ(Curl("POST", "/clicontext/default").body, R"({"isCurrent":true,"name":"default","type":"Desktop"})");
  EXPECT_FALSE(fs::exists(dir_ + "/config.json"));
}

TEST_F(CliContextRoutes, ASwitchAnswersOnceTheEngineAPIRestarted) {
  AddContext("remote", R"({"Description":"x","cadenza.norvak.com":{}})");
  contexts->afterSwitch = {{"windows", "stopped"}, {"linux", "starting"}, {"linux", "stopped"}, {"linux", "running"}};
  auto a = Curl("POST", "/clicontext/remote");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"isCurrent":true,"name":"remote","type":"Cadenza"})");
  EXPECT_EQ(Config(), "{\n\t\"auths\": {},\n\t\"currentContext\": \"remote\"\n}");
  EXPECT_EQ(Curl("GET", "/clicontext").body, R"({"isCurrent":true,"name":"remote","type":"Cadenza"})");
}

TEST_F(CliContextRoutes, ARunningBeforeTheStopDoesNotCount) {
  AddContext("mine", R"({"Description":"x"})");
  contexts->afterSwitch = {{"linux", "running"}, {"linux", "stopped"}, {"linux", "running"}};
  auto a = Curl("POST", "/clicontext/mine");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Message(), "context deadline exceeded");
  // The switch itself stays.
  EXPECT_THAT(Config(), ::testing::HasSubstr("\"currentContext\": \"mine\""));
}

TEST_F(CliContextRoutes, AMalformedConfigFileFailsTheSwitchAndStays) {
  std::ofstream(dir_ + "/config.json") << "{\"currentContext\": ";
  AddContext("mine", "{}");
  auto a = Curl("POST", "/clicontext/mine");
  EXPECT_EQ(a.status, 500);
  EXPECT_THAT(a.Message(), ::testing::HasSubstr("refusing to save config file"));
  EXPECT_EQ(Config(), "{\"currentContext\": ");
}

// The stream sends the whole list at once, then again after each change of it or of the current name.
class CliContextStream : public CliContextRoutes {
 protected:
  CliContextStream() { startInSetUp = false; }
};

TEST_F(CliContextStream, TheStreamFollowsTheStoreAndTheConfigFile) {
  auto w = std::make_shared<corehost::clicontext::Watcher>(dir_, std::chrono::milliseconds(20));
  ASSERT_FALSE(w->Initialize());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error runErr;
  std::thread run([&, ctx = ctx] { runErr = w->Run(ctx); });
  Handler streaming(contexts, w);
  Start({&streaming}, "clicontext-stream");
  auto stream = Stream("/clicontext/events");
  EXPECT_EQ(NextData(*stream).dump(), R"([{"isCurrent":true,"name":"default","type":"Desktop"}])");
  AddContext("cloud-ctx", R"({"cloud.norvak.com":"x"})");
  EXPECT_EQ(NextData(*stream).dump(),
            R"([{"isCurrent":false,"name":"cloud-ctx","type":"Cloud"},{"isCurrent":true,"name":"default","type":"Desktop"}])");
  std::ofstream(dir_ + "/.tmp-config.json") << R"({"currentContext":"cloud-ctx"})";
  fs::rename(dir_ + "/.tmp-config.json", dir_ + "/config.json");
  EXPECT_EQ(NextData(*stream).dump(),
            R"([{"isCurrent":true,"name":"cloud-ctx","type":"Cloud"},{"isCurrent":false,"name":"default","type":"Desktop"}])");
  stream.reset();
  // The servers end before the handler and the watcher do: a stream still being served uses both.
  for (auto& s : running_) s->Stop();
  running_.clear();
  cancel();
  run.join();
  EXPECT_FALSE(runErr);
}

TEST(ContextModelTest, KindsByNameThenByMarkerKey) {
  auto meta = [](std::string name, std::string json) {
    store::Metadata m{std::move(name), nullptr, {}};
    if (!json.empty()) {
      auto nc = std::make_shared<store::Typed<cli::command::NorvakContext>>();
      EXPECT_FALSE(nc->UnmarshalJSON(json));
      m.Metadata = nc;
    }
    return m;
  };
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"default", R"({"cloud.norvak.com":1})", "Desktop"},
      {"desktop-windows", "", "Desktop"},
      {"desktop-linux-tree", "", "Other"},
      {"c", R"({"cloud.norvak.com":1,"cadenza.norvak.com":1})", "Cadenza"},
      {"c", R"({"cloud.norvak.com":null})", "Cloud"},
      {"c", R"({"Description":"only"})", "Other"},
  };
  for (auto& [name, json, want] : cases) EXPECT_EQ(contextModel(meta(name, json), false).Type, want) << name << json;
}

}  // namespace
}  // namespace norvak::corehost::handlers::clicontext
