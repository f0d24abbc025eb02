/*
 * Requests go through the real route and start real processes, but shell scripts take the place of
 * the engine's command line and of wsl. The command-line script records its folder and arguments
 * in a file per project, and the tests compare that record with what the action should have
 * produced. Settings are changed through the loader, which decides whether a project runs directly
 * or through the wsl script.
 */
#include "common/cmd/corehost/internal/handlers/compose/compose.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/cmd/corehost/internal/app/fixture_test.h"
#include "common/cmd/corehost/internal/handlers/routetest.h"

namespace norvak::corehost::handlers::compose {
namespace {

using JSON = base::json::Any;

// A folder with stand-ins for the engine's command line and for wsl: the command line writes
// its folder and arguments, one per line, to a file named after the project; wsl runs what
// follows "-e" as the distribution would.
class ComposeBulkActions : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    bin = root_ + "/bin";
    out = root_ + "/out";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(out);
    // The third argument is the project name, since the command line begins with "compose
    // --project-name". Characters other than ASCII letters, digits and newlines become underscores
    // so that the name can serve as a file name. A name that starts with "fail" is recorded first
    // and then ends with exit status 3.
    const std::string record = "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"" + out +
                               "/$(printf %s \"$3\" | tr -c 'a-zA-Z0-9\\n' _)\"\n"
                               "case \"$3\" in fail*) echo \"no such service\"; exit 3;; esac\n";
    write("norvak", record);
    // The script drops everything up to and including "-e" and runs the rest, so the shell line is
    // read by a real sh.
    write("wsl", "#!/bin/sh\nwhile [ \"$1\" != -e ]; do shift; done\nshift\nexec \"$@\"\n");
    oldPath = getenv("PATH") ? getenv("PATH") : "";
    // The folder is put in front so that both "wsl" and the bare "norvak" inside the shell line
    // resolve to the scripts.
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    factory = component::NewFactory(loader);
    handler = NewHandler(factory);
    // The direct route does not search PATH for the engine's program; it takes the path given
    // here.
    handler->norvakBinary = [this] { return base::Result<std::string>(bin + "/norvak"); };
    Start({handler.get()}, "compose-bulk");
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    RouteTest::TearDown();
  }
  void write(const std::string& name, const std::string& body) {
    std::ofstream(bin + "/" + name) << body;
    // A newly written file is not executable. The stream above has already closed, so the script
    // is complete by the time it can be run.
    chmod((bin + "/" + name).c_str(), 0755);
  }
  // The folder and arguments the command line saw for a project.
  std::vector<std::string> seen(const std::string& project) {
    // The name is changed in the same way as in the script: "it's $(touch pwned) web" is looked up
    // as it_s___touch_pwned__web. A project that never ran has no file and gives an empty list.
    std::string file;
    for (char ch : project) file += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    std::ifstream in(out + "/" + file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The distribution's key is left out when it is empty, so those requests carry no "wslDistro" at
  // all.
  static std::string projects(const std::vector<Project>& ps) {
    std::vector<JSON> all;
    for (const auto& p : ps) {
      JSON j = {{"projectDirectory", p.ProjectDirectory}, {"projectName", p.ProjectName}};
      if (!p.WslDistro.empty()) j["wslDistro"] = p.WslDistro;
      all.push_back(j);
    }
    return JSON(all).dump();
  }

  std::string bin, out, oldPath;
  std::shared_ptr<corehost::app::contentLoader> loader = std::make_shared<corehost::app::contentLoader>();
  std::shared_ptr<component::Factory> factory;
  std::shared_ptr<Handler> handler;
};

TEST_F(ComposeBulkActions, ActionsBecomeComposeCommandLines) {
  struct Case {
    std::string action;
    std::vector<std::string> args;
  } cases[] = {
      {"start", {"start"}},     {"stop", {"stop"}},       {"restart", {"restart"}},
      {"pause", {"pause"}},     {"unpause", {"unpause"}}, {"remove", {"down", "--remove-orphans"}},
  };
  // Update returns an error, so false here means that the setting was accepted.
  ASSERT_FALSE(loader->Update({{"WslEngineEnabled", JSON(false)}}, "test"));
  std::filesystem::create_directories(root_ + "/app");
  for (const auto& c : cases) {
    // A distribution without the WSL engine is ignored: the command runs on the host.
    auto a = Curl("POST", "/compose/bulk/" + c.action, projects({{"", {}, root_ + "/app", "web", "Ubuntu"}}));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "[]");
    // The expected folder is the test process's own and not root_/app, because the direct command
    // does not change folder.
    std::vector<std::string> want = {std::filesystem::current_path().string(), "compose", "--project-name", "web"};
    want.insert(want.end(), c.args.begin(), c.args.end());
    // The script overwrites its record on each run, so this sees the current action's command and
    // not the one before.
    EXPECT_EQ(seen("web"), want) << c.action;
  }
}

TEST_F(ComposeBulkActions, TheWslShellGetsNamesAndFoldersLiterally) {
  ASSERT_FALSE(loader->Update({{"WslEngineEnabled", JSON(true)}}, "test"));
  // The quote, the dollar sign and the spaces would each change the line if the folder were not
  // quoted.
  const std::string dir = root_ + "/it's a $HOME dir";
  std::filesystem::create_directories(dir);
  const std::string name = "it's $(touch pwned) web";
  auto a = Curl("POST", "/compose/bulk/remove", projects({{"", {}, dir, name, "Ubuntu"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "[]");
  // An exact match of folder and name shows that the shell neither split nor expanded them.
  EXPECT_EQ(seen(name), (std::vector<std::string>{dir, "compose", "--project-name", name, "down", "--remove-orphans"}));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  auto cmd = MakeComposeCommand("/x/norvak", true, {"start"}, {"", {}, "/p", "n", "Debian"});
  EXPECT_EQ(cmd.program, "wsl");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-d", "Debian", "-e", "sh", "-c",
                                                "cd '/p' && norvak compose --project-name 'n' start"}));
}

TEST_F(ComposeBulkActions, FailuresAreReportedPerProject) {
  // The failing project stands between two good ones, so the test also shows that a failure does
  // not stop the rest.
  auto a = Curl("POST", "/compose/bulk/start",
                projects({{"", {}, root_, "ok1", ""}, {"", {}, root_, "failing", ""}, {"", {}, root_, "ok2", ""}}));
  ASSERT_EQ(a.status, 200) << a.body;
  auto results = a.Json();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].at("id"), "failing");
  // The message joins the argument list in brackets, the exit error and the program's output,
  // whose final newline is kept.
  EXPECT_EQ(results[0].at("message"), "compose [start] exit status 3. no such service\n");
  EXPECT_FALSE(results[0].contains("code"));
  // Five lines are the folder, "compose", "--project-name", "ok2" and "start".
  EXPECT_EQ(seen("ok2").size(), 5u);
  // A missing program is each project's own failure.
  handler->norvakBinary = [] { return base::Result<std::string>(base::Error::New("no installation folder")); };
  auto client = Client();
  // The replaced function takes effect without restarting the server, because the handler reads it
  // anew for each project.
  auto via = client->ComposeBulkAction(base::Context::Background(), "stop", {{"", {}, root_, "p1", ""}});
  ASSERT_TRUE(via.ok()) << via.error().Message();
  EXPECT_EQ(*via, (std::vector<Result>{{0, "p1", "no installation folder"}}));
}

TEST_F(ComposeBulkActions, BadRequestsRunNothing) {
  // An empty message means that only the status is checked. "down" is refused although "remove"
  // runs it, because the route accepts action names and not compose verbs.
  struct Case {
    std::string target, body;
    int host;
    std::string message;
  } cases[] = {
      {"/compose/bulk/start", "[]", 200, ""},
      {"/compose/bulk/down", projects({{"", {}, root_, "web", ""}}), 400, R"(invalid action "down")"},
      {"/compose/bulk/start", R"([{"projectName":1}])", 400, ""},
      {"/compose/bulk/start", R"({"projectName":"web"})", 400, ""},
  };
  for (const auto& c : cases) {
    auto a = Curl("POST", c.target, c.body);
    EXPECT_EQ(a.status, c.host) << c.body << ": " << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.Message(), c.message);
    }
    // The last argument sends the request as the VM, which gets 403 even where the host gets 200
    // or 400.
    EXPECT_EQ(Curl("POST", c.target, c.body, true).status, 403);
  }
  EXPECT_EQ(Curl("POST", "/compose/bulk/start", "[]").body, "[]");
  // No record at all means that none of these requests started the command line.
  EXPECT_TRUE(std::filesystem::is_empty(out));
}

}  // namespace
}  // namespace norvak::corehost::handlers::compose
