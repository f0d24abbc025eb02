/*
 * Checks how editor commands are built, run and reported, and how the host routes answer. The
 * first tests call the quoting and batch-file helpers directly. EditorPrograms puts small shell
 * scripts on the search path in place of the editors, the interpreter and wsl, so that both the
 * chosen program and a real run can be observed. SystemRoutes serves the handler on a pipe for
 * host callers and on TCP for VM callers, and replaces the editor and version lookups by assigning
 * the handler's function members.
 */
#include "common/cmd/corehost/internal/handlers/system/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/json_any.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/paths/paths.h"
#include "platform/registry.h"

namespace norvak::corehost::handlers::system {
namespace {

namespace editors = ::norvak::system::editors;

// Covers both separators, mixed letter case and folders whose own names end in a batch extension.
TEST(EditorCommand, BatchFilesAreRecognisedByTheirLastExtension) {
  struct Case {
    std::string path;
    bool batch;
  } cases[] = {
      {R"(C:\bin\code.cmd)", true}, {"code.CMD", true},       {"/x/run.bat", true},
      {R"(C:\my.cmd\code)", false}, {"/opt/a.bat/code", false}, {"code", false},
      {"code.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBatchFile(c.path), c.batch) << c.path;
}

TEST(EditorCommand, ArgumentsAreQuotedAsTheWindowsSplitterReadsThem) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {R"(C:\My Projects\app)", R"("C:\My Projects\app")"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"(a\\\"b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArg(c.in), c.out) << c.in;
}

// Editors run next to the command-line program of the installation: one recorded in the
// registry stand-in under dir.
void installCLI(const std::string& dir) {
  paths::Init(paths::ModeHost);
  setenv("NORVAK_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
  // An output stream creates a file but not its folders, so these have to exist first.
  std::filesystem::create_directories(dir + "/app/resources/bin");
  std::ofstream(dir + "/app/resources/bin/norvak.exe") << "";
  ASSERT_FALSE(platform::SetStringValue(platform::RegistryRoot::LocalMachine,
                                        R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Norvak Desktop)",
                                        "InstallLocation", dir + "/app"));
}

// A folder on the search path with stand-ins for the editor, the interpreter and wsl that print
// the arguments they were given, one per line.
class EditorPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into its argument, so this has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/norvak-editor-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    for (std::string name : {"code", "code.cmd", "interp", "wsl", "idea64"}) write(name, "printf '%s\\n' \"$@\"\n");
    write("failing", "echo broken >&2; exit 3\n");
    // Exits with a failure on purpose: openEditor returns the output only in an error, and that is
    // how the test gets to see the environment.
    write("envdump", "env >&2; exit 1\n");
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
    setenv("COMSPEC", (dir + "/interp").c_str(), 1);
    installCLI(dir);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("COMSPEC");
    unsetenv("NORVAK_REGISTRY_DIR");
    std::filesystem::remove_all(dir);
  }
  void write(const std::string& name, const std::string& body) {
    // The temporary stream is closed at the end of the statement, so the script is complete before
    // it is made executable and run.
    std::ofstream(dir + "/" + name) << "#!/bin/sh\n" << body;
    chmod((dir + "/" + name).c_str(), 0755);
  }
  std::string dir, oldPath;
};

TEST_F(EditorPrograms, TheEditorRunsWithAnArgumentVector) {
  // An empty distro means a host path. The batch cases expect the interpreter as program, and
  // their line ends in three quotes for an empty path: two for the empty argument and one closing
  // the outer pair.
  struct Case {
    std::string id, command, path, distro;
    std::string program;  // relative to the folder
    std::vector<std::string> args;
  } cases[] = {
      // Shell syntax in a path reaches a program as one plain argument.
      {"vscode", "code", "/tmp/$(touch pwned); rm -rf x", "", "code", {"/tmp/$(touch pwned); rm -rf x"}},
      {"vscode", "code", "", "", "code", {""}},
      {"vscode", "code", "/home/u/app", "Ubuntu", "wsl", {"-d", "Ubuntu", "code", "/home/u/app"}},
      {"intellij", "idea64", "/home/u/app", "Ubuntu", "idea64", {R"(\\wsl$\Ubuntu\home\u\app)"}},
      {"vscode", "code.cmd", R"(C:\My Projects\app)", "", "interp", {"/c", R"(")" + dir + R"(/code.cmd "C:\My Projects\app"")"}},
      {"vscode", "code.cmd", "", "", "interp", {"/c", R"(")" + dir + R"(/code.cmd """)"}},
  };
  for (const auto& c : cases) {
    auto run = editorCommand({c.id, "", c.command}, c.path, c.distro);
    ASSERT_TRUE(run.ok()) << c.path << ": " << run.error().Message();
    EXPECT_EQ(run->program, dir + "/" + c.program) << c.path;
    EXPECT_EQ(run->args, c.args) << c.path;
  }
  EXPECT_FALSE(openEditor(base::Context::Background(), {"vscode", "", "code"}, "/tmp/$(touch pwned)", ""));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(EditorPrograms, ABatchEditorRefusesPathsTheInterpreterWouldRead) {
  // Each path holds at least one character of the refused set; the backslashes and the blanks are
  // not what causes the refusal.
  for (std::string path : {R"(C:\a & calc)", R"(C:\a|b)", R"(C:\%PATH%)", R"(C:\a"b)", "C:\\a\nb", R"(C:\a^b)",
                           R"(C:\x>y)", R"(C:\(x))", R"(C:\wow!)"}) {
    auto run = editorCommand({"vscode", "", "code.cmd"}, path, "");
    ASSERT_FALSE(run.ok()) << path;
    // The text is checked as well, so that a failed program lookup cannot pass for a refusal.
    EXPECT_NE(run.error().Message().find("shell metacharacters"), std::string::npos) << run.error().Message();
  }
}

TEST_F(EditorPrograms, FailuresCarryTheCommandsOutput) {
  base::Error err = openEditor(base::Context::Background(), {"vscode", "", "failing"}, "/p", "");
  ASSERT_TRUE(err);
  // The script writes to stderr, so this also shows that the collected output includes stderr,
  // appended after the exit status.
  EXPECT_EQ(err.Message(), "exit status 3 - broken\n");
  // Here the program lookup fails, so nothing is run and there is no output to carry.
  err = openEditor(base::Context::Background(), {"vscode", "", "no-such-editor"}, "/p", "");
  ASSERT_TRUE(err);
}

TEST_F(EditorPrograms, TheEditorDoesNotInheritTheEngineAddressOrProxies) {
  // Set in the test's own environment, from which a child process would normally inherit them, and
  // removed again before the checks so that a failing assertion does not leave them behind.
  setenv("NORVAK_HOST", "npipe:////./pipe/elsewhere", 1);
  setenv("HTTPS_PROXY", "http://proxy:3128", 1);
  base::Error err = openEditor(base::Context::Background(), {"vscode", "", "envdump"}, "/p", "");
  unsetenv("NORVAK_HOST");
  unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(err);
  const std::string env = err.Message();
  EXPECT_EQ(env.find("NORVAK_HOST="), std::string::npos) << env;
  EXPECT_EQ(env.find("HTTPS_PROXY="), std::string::npos) << env;
  // The colon before and the newline after the folder show that it is the last entry of a longer
  // list, so it is added behind the existing search path.
  EXPECT_NE(env.find(":" + dir + "/app/resources/bin\n"), std::string::npos) << env;
  // Without the installation's command-line program no editor starts.
  std::filesystem::remove(dir + "/app/resources/bin/norvak.exe");
  // The "code" script is still on the search path, so the failure must come from the missing
  // norvak.exe.
  err = openEditor(base::Context::Background(), {"vscode", "", "code"}, "/p", "");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("does not exist"), std::string::npos) << err.Message();
}

// Serves one handler on two listeners, so a test can send the same request as a host caller and as
// a VM caller.
class SystemRoutes : public ipc::testing::IPCTest {
 protected:
  void SetUp() override {
    IPCTest::SetUp();
    installCLI(root_);
    server = MakeServer("BackendAPI", "BackendCMD");
    server->DenyAllOnRoutesWithoutMiddleware();
    server->RegisterHandlers({&handler});
    ServePipe(*server, "system-routes");
    // Port 0 lets the system pick a free port, so the real address has to be read back, and this
    // must happen before the listener is moved into Serve.
    auto tcp = platform::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(tcp.ok());
    vmAddress = (*tcp)->Address();
    Serve(*server, std::move(*tcp));
    handler.osInfo = [] {
      ::norvak::system::OsInfo info;
      info.Version.Major = "Windows 10 Pro";
      return base::Result<::norvak::system::OsInfo>(info);
    };
  }
  // curl appends a newline and the status after the body, so the text after the last newline is
  // the status and everything before it is the body. The single quotes keep the ? and % of a
  // target away from the shell.
  std::pair<int, std::string> Curl(const std::string& method, const std::string& target, bool fromVM) {
    std::string cmd = "curl -sS -o - -w '\\n%{http_code}' -X " + method;
    cmd += fromVM ? " 'http://" + vmAddress + target + "'"
                  : " --unix-socket " + SocketPath("system-routes") + " 'http://ipc" + target + "'";
    std::string out = ipc::testing::RunCommand(cmd);
    auto nl = out.rfind('\n');
    return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
  }
  Handler handler;
  ipc::Server* server = nullptr;
  std::string vmAddress;
};

TEST_F(SystemRoutes, RoutesAnswerHostAndVMCallersAsTheirAccessSays) {
  // The command is the "true" program, which exits with 0 whatever its arguments are, so the POST
  // can succeed without a real editor.
  handler.defaultEditor = [] { return base::Result<editors::Editor>(editors::Editor{"vscode", "Visual Studio Code", "true"}); };
  struct Case {
    std::string method, target;
    int host, vm;
    std::string body;
  } cases[] = {
      {"GET", "/system/editor", 200, 403, R"({"id":"vscode","name":"Visual Studio Code"})"},
      {"POST", "/system/editor?path=%2Fsrc", 200, 403, R"({"id":"vscode","name":"Visual Studio Code"})"},
      {"GET", "/system/info", 200, 200, R"({"os":"windows","osMajorVersion":"windows 10 pro"})"},
  };
  for (const auto& c : cases) {
    auto [status, body] = Curl(c.method, c.target, false);
    EXPECT_EQ(status, c.host) << c.target;
    // The answer's body ends in a newline of its own, apart from the one curl adds before the
    // status.
    EXPECT_EQ(body, c.body + "\n") << c.target;
    auto [vmStatus, vmBody] = Curl(c.method, c.target, true);
    EXPECT_EQ(vmStatus, c.vm) << c.target;
    if (c.vm == 403) {
      // The message repeats the target with its query string, still percent-encoded.
      EXPECT_NE(vmBody.find("route not allowed from VM: " + c.method + " " + c.target), std::string::npos);
    }
  }
  // The same pipe is reached through the backend client, which shows that its calls and the routes
  // agree on paths and field names.
  auto client = backend::NewClientForPath("system-test", R"(\\.\pipe\system-routes)");
  auto ctx = base::Context::Background();
  EXPECT_EQ(client->GetDefaultEditor(ctx).value().Id, "vscode");
  EXPECT_EQ(client->OpenDefaultEditor(ctx, "/src", "").value().Name, "Visual Studio Code");
  EXPECT_EQ(client->GetSystemInfo(ctx).value().OsMajorVersion, "windows 10 pro");
}

TEST_F(SystemRoutes, EditorFailuresAnswerTheirStatus) {
  // The missing editor gives 404 for both methods, while an editor that is found but fails gives
  // 500. "false" exits with 1 and prints nothing, so that message ends right after the dash and
  // blank.
  struct Case {
    base::Result<editors::Editor> editor;
    std::string method;
    int status;
    std::string message;
  } cases[] = {
      {base::Error::New("no editor found"), "GET", 404, "no editor found"},
      {base::Error::New("no editor found"), "POST", 404, "no editor found"},
      {editors::Editor{"vscode", "Visual Studio Code", "false"}, "POST", 500, "opening editor: exit status 1 - "},
  };
  for (const auto& c : cases) {
    // Each lambda holds its own copy of the case's result, so every lookup during the request gets
    // the same answer.
    handler.defaultEditor = [e = c.editor] { return e; };
    auto [status, body] = Curl(c.method, "/system/editor?path=x", false);
    EXPECT_EQ(status, c.status) << body;
    EXPECT_EQ(base::json::Any::parse(body).at("message"), c.message);
  }
}

}  // namespace
}  // namespace norvak::corehost::handlers::system
