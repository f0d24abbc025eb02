/*
 * Sends requests to the translume routes through curl and the backend client and checks which
 * programs they start, with which arguments and in which folder. SetUp points the handler's
 * lookups and PATH at shell scripts, and a test then compares the lines those scripts logged.
 * taken() empties the log as it reads, so each check covers just the requests made since the
 * previous one.
 */
#include "common/cmd/corehost/internal/handlers/translume/translume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/cmd/corehost/internal/app/fixture_test.h"
#include "common/cmd/corehost/internal/handlers/routetest.h"

namespace norvak::corehost::handlers::translume {
namespace {

using JSON = base::json::Any;

// Answers for the one name "Translume"; a handler that asked for another feature would read it as
// off and fail the configuration test.
class flags : public features::Query {
 public:
  bool IsEnabled(const base::Context&, const features::FeatureName& name) override { return on && name == "Translume"; }
  bool on = false;
};

// Stand-ins for translume, the engine's command line, wsl and kubectl: each appends its name,
// folder and arguments as one line (fields split by "|") to a shared log.
class TranslumeRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    bin = root_ + "/bin";
    log = root_ + "/log";
    // The space is deliberate: a path passed on without quoting would split in two and show up as
    // an extra field in the log.
    project = root_ + "/my app";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(project);
    // For "translume.exe convert" run in /p this logs translume.exe|/p|convert. The braces group
    // the printf calls so that one redirection appends the whole line.
    const std::string record = "{ printf '%s|%s' \"$(basename \"$0\")\" \"$(pwd)\"; for a in \"$@\"; do printf '|%s' \"$a\"; "
                               "done; echo; } >> '" + log + "'\n";
    // The call is logged before the failure check, so a failed conversion still leaves its line.
    // The closing exit 0 is needed because the test on FAIL_CONVERT yields status 1 when the
    // variable is unset.
    write("translume.exe", record + "[ -n \"$FAIL_CONVERT\" ] && { echo bad compose file; exit 2; }\nexit 0\n");
    write("translume", record);
    write("norvak", record);
    write("kubectl", record);
    // Drops everything up to and including -e and runs the rest, so "-d Ubuntu -e sh -c line"
    // becomes "sh -c line". It logs nothing itself.
    write("wsl", "while [ \"$1\" != -e ]; do shift; done\nshift\nexec \"$@\"\n");
    oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    ASSERT_FALSE(loader->Update({{"WslEngineEnabled", JSON(false)}}, "test"));
    factory = component::NewFactory(loader);
    handler = NewHandler(factory, featureFlags);
    // The lookups are replaced before Start, so no request can reach the installed programs.
    handler->binResources = [this] { return base::Result<std::string>(bin); };
    handler->kubectlBinary = [this] { return base::Result<std::string>(bin + "/kubectl"); };
    handler->norvakBinary = [this] { return base::Result<std::string>(bin + "/norvak"); };
    Start({handler.get()}, "translume-routes");
  }
  // PATH and FAIL_CONVERT belong to the whole process. They are reset here and not in the tests,
  // because this also runs after a failed ASSERT has ended a test early.
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("FAIL_CONVERT");
    RouteTest::TearDown();
  }
  void write(const std::string& name, const std::string& body) {
    std::ofstream(bin + "/" + name) << "#!/bin/sh\n" << body;
    chmod((bin + "/" + name).c_str(), 0755);
  }
  // Returns an empty list when no script has run, since the log then does not exist.
  std::vector<std::string> taken() {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::filesystem::remove(log);
    return lines;
  }
  // Empty files and wslDistro are left out of the JSON, so these requests also cover bodies
  // without those keys.
  std::string body(const std::string& name, const std::vector<std::string>& files, const std::string& distro = "") {
    JSON j = {{"projectName", name}, {"projectDirectory", project}};
    if (!files.empty()) j["files"] = files;
    if (!distro.empty()) j["wslDistro"] = distro;
    return j.dump();
  }

  std::string bin, log, project, oldPath;
  std::shared_ptr<corehost::app::contentLoader> loader = std::make_shared<corehost::app::contentLoader>();
  std::shared_ptr<component::Factory> factory;
  std::shared_ptr<flags> featureFlags = std::make_shared<flags>();
  std::shared_ptr<Handler> handler;
};

TEST_F(TranslumeRoutes, OnlyHostCallersConvertAndDeploy) {
  // The two numbers are the statuses for a host caller and a VM caller. The count below also shows
  // that refused requests start nothing: 1 line for convert and 3 for deploy, all from the host.
  CheckAccess({
      {"GET", "/translume/config", "", 200, 403},
      {"POST", "/translume/convert", body("web", {}), 200, 403},
      {"POST", "/translume/deploy", body("web", {}), 200, 403},
  });
  EXPECT_EQ(taken().size(), 4u);  // convert, then convert, stop and apply
}

TEST_F(TranslumeRoutes, TheConfigurationFollowsTheFlagAndTheSettings) {
  // Nothing set yet: TranslumeEnabled is unset.
  ASSERT_FALSE(loader->Update({{"AllowExperimentalFeatures", JSON(true)}}, "test"));
  // Fields that are false are left out of the answer, so {} means that both are off.
  EXPECT_EQ(Curl("GET", "/translume/config").body, "{}");
  struct Case {
    bool flag, experimental, enabled;
    std::string answer;
  } cases[] = {
      {false, false, true, "{}"},
      {true, false, true, R"({"active":true})"},
      {false, true, false, "{}"},
      {false, true, true, R"({"enabled":true})"},
      {true, true, true, R"({"active":true,"enabled":true})"},
  };
  for (const auto& c : cases) {
    featureFlags->on = c.flag;
    ASSERT_FALSE(loader->Update(
        {{"AllowExperimentalFeatures", JSON(c.experimental)}, {"TranslumeEnabled", JSON(c.enabled)}}, "test"));
    EXPECT_EQ(Curl("GET", "/translume/config").body, c.answer);
  }
  EXPECT_TRUE(Client()->GetTranslumeConfig(base::Context::Background()).value().Enabled);
}

TEST_F(TranslumeRoutes, ConvertAndDeployRunTheirCommandLines) {
  // The body names a distribution, but SetUp turned the WSL engine off, so the host form has to
  // run: the log shows translume.exe and not translume.
  ASSERT_EQ(Curl("POST", "/translume/convert", body("web", {"a.yml", "b.yml"}, "Ubuntu")).status, 200);
  EXPECT_EQ(taken(), std::vector<std::string>{"translume.exe|" + project + "|convert|--output|" + project +
                                              "/bridge|-f|a.yml|-f|b.yml"});
  auto client = Client();
  // An empty project name drops --namespace from the kubectl call, while compose still gets
  // --project-name with an empty value, seen as || in its line.
  ASSERT_FALSE(client->TranslumeDeploy(base::Context::Background(), {"", {}, "", project, ""}));
  EXPECT_EQ(taken(), (std::vector<std::string>{
                         "translume.exe|" + project + "|convert|--output|" + project + "/bridge",
                         "norvak|" + std::filesystem::current_path().string() + "|compose|--project-name||stop",
                         "kubectl|" + project + "|--context|norvak-desktop|apply|-k|" + project +
                             "/bridge/overlays/desktop|--force|--server-side=false"}));
}

TEST_F(TranslumeRoutes, TheWslFormQuotesEveryValueForTheShell) {
  ASSERT_FALSE(loader->Update({{"WslEngineEnabled", JSON(true)}}, "test"));
  ASSERT_FALSE(Client()->TranslumeConvert(base::Context::Background(),
                                          {"", {"it's $HOME.yml"}, "web", project, "Ubuntu"}));
  // The quote, the space and $HOME in the file name have to reach translume unchanged, as one
  // argument.
  EXPECT_EQ(taken(), std::vector<std::string>{"translume|" + project + "|convert|--output|" + project +
                                              "/bridge|-f|it's $HOME.yml"});
}

TEST_F(TranslumeRoutes, FailuresAnswer500AndStopTheDeployment) {
  // The handler runs in this process, so the scripts it starts inherit the variable.
  setenv("FAIL_CONVERT", "1", 1);
  auto a = Curl("POST", "/translume/deploy", body("web", {}));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Message(), "translume failed bad compose file\n - exit status 2\n");
  // The single line is the conversion's own; neither stop nor apply ran after it failed.
  EXPECT_EQ(taken().size(), 1u);
  unsetenv("FAIL_CONVERT");
  // This kubectl fails without logging, after the conversion and the stop have succeeded.
  write("kubectl", "echo 'no cluster'; exit 1\n");
  a = Curl("POST", "/translume/deploy", body("web", {}));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Message(), "kubectl " + bin + "/kubectl --context norvak-desktop --namespace web apply -k " + project +
                             "/bridge/overlays/desktop --force --server-side=false: exit status 1. no cluster\n");
  // Broken JSON, a string where a list belongs and an array in place of the object are each
  // refused with 400.
  for (std::string bad : {"{", R"({"files":"a.yml"})", "[]"}) {
    EXPECT_EQ(Curl("POST", "/translume/convert", bad).status, 400) << bad;
  }
}

TEST_F(TranslumeRoutes, DeploymentsRunOneAtATime) {
  std::vector<std::thread> callers;
  for (std::string name : {"one", "two"}) {
    // name is captured by value because the loop variable may be gone before the thread reads it.
    callers.emplace_back([this, name] { EXPECT_EQ(Curl("POST", "/translume/deploy", body(name, {})).status, 200); });
  }
  for (auto& t : callers) t.join();
  auto lines = taken();
  ASSERT_EQ(lines.size(), 6u);
  // Each deployment logs three lines, so one starts at 0 and one at 3. Had they overlapped, a line
  // such as a second translume.exe at position 1 would break the pattern.
  for (size_t i = 0; i < 6; i += 3) {
    EXPECT_TRUE(lines[i].starts_with("translume.exe|")) << lines[i];
    EXPECT_TRUE(lines[i + 1].starts_with("norvak|")) << lines[i + 1];
    EXPECT_TRUE(lines[i + 2].starts_with("kubectl|")) << lines[i + 2];
  }
}

}  // namespace
}  // namespace norvak::corehost::handlers::translume
