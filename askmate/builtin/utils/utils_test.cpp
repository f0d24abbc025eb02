/*
 * Runs the developer tools for real and compares the text and error mark of their results with
 * what is expected. The filesystem cases work in temporary directories, one as the root and
 * another for what must stay out of reach. The command cases start a shell and git, and the fetch
 * cases talk to a small HTTP server started by the test. In the write, read and list test the
 * steps build on each other, so moving one changes the counts and sizes expected later.
 */
#include "askmate/builtin/utils/utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/pkg/httpclient/httptest/server.h"
#include "platform/env_testing.h"

namespace norvak::askmate::builtin::utils {
namespace {

namespace fs = std::filesystem;
const auto kCtx = base::Context::Background();
using mcp::Any;

// Reads the first content item; at(0) throws when there is none, which fails the test instead of
// reading past the end.
std::string text(const mcp::CallToolResult& r) { return r.Content.at(0).at("text").get<std::string>(); }

TEST(FormatFileSizeTest, Units) {
  // The values around 1024 and 1048576 pin where the unit changes. The unit is chosen before
  // rounding, so 1048575, one byte short of the next unit, is 1023.999 KB and prints as "1024.0
  // KB".
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(formatFileSize(n), want) << n;
}

TEST(CommandTextTest, CleaningUsageAndBaseCommand) {
  // Only the first command of the line is kept: a pipe or "&&" and what follows it go, and so do
  // the spaces around the command.
  EXPECT_EQ(cleanCommandString("norvak ps -a | grep web"), "norvak ps -a");
  EXPECT_EQ(cleanCommandString("  make && make test "), "make");
  EXPECT_TRUE(isLikelyUsageError("Error: unknown flag: --x", "exit status 1"));
  EXPECT_TRUE(isLikelyUsageError("", "exit status 127"));
  EXPECT_TRUE(isLikelyUsageError("", "exit status 2"));
  EXPECT_FALSE(isLikelyUsageError("", "exit status 1"));
  // Guards against a plain search for "exit status 2", which would also find it in "exit status
  // 20".
  EXPECT_FALSE(isLikelyUsageError("", "exit status 20"));
  EXPECT_EQ(extractBaseCommand("git status --short"), "git status");
  EXPECT_EQ(extractBaseCommand("ls -la"), "ls");
  EXPECT_EQ(extractBaseCommand("   "), "");
}

class FilesystemTest : public ::testing::Test {
 protected:
  // The arguments are taken by value, so the operation and path can be added without touching the
  // caller's map; they replace entries of the same name.
  mcp::CallToolResult fsop(const std::string& op, const std::string& path, Arguments more = {}) {
    more["operation"] = op;
    more["path"] = path;
    return RunFilesystem(kCtx, more, root_.path());
  }
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(root_.Join(rel)).parent_path());
    std::ofstream(root_.Join(rel)) << content;
  }
  platform::testing::TempDir root_;
  // Not below root_, so it can hold files that no operation may reach.
  platform::testing::TempDir outside_;
};

// The file goes from "one" to "two" to "two+", and each write first copies the state before it. At
// the end the file has 4 bytes and its backup 3, which is where the 4 B and the total of 7 B below
// come from.
TEST_F(FilesystemTest, WriteWithBackupThenReadListStat) {
  auto first = fsop("write", "a/b/notes.txt", {{"content", "one"}});
  ASSERT_FALSE(first.IsError) << text(first);
  const std::string target = root_.Join("a/b/notes.txt");
  EXPECT_EQ(text(first), "Successfully wrote 3 B to " + target + " (backup created at " + target + ".bak)");
  // Nothing existed before the first write, so there was nothing to copy.
  EXPECT_FALSE(fs::exists(target + ".bak"));
  auto second = fsop("write", "a/b/notes.txt", {{"content", "two"}});
  ASSERT_FALSE(second.IsError) << text(second);
  auto appended = fsop("write", "a/b/notes.txt", {{"content", "+"}, {"append", true}});
  EXPECT_TRUE(text(appended).starts_with("Successfully appended 4 B to ")) << text(appended);

  EXPECT_EQ(text(fsop("read", "a/b/notes.txt")), "two+");
  EXPECT_EQ(text(fsop("read", "a/b/notes.txt.bak")), "two");  // the state before the latest write
  // A limit of 0 KB allows no bytes, and the file has 4.
  auto tooBig = fsop("read", "a/b/notes.txt", {{"max_size_kb", 0}});
  EXPECT_TRUE(tooBig.IsError);
  EXPECT_EQ(text(tooBig), "file size exceeds maximum allowed size of 0KB");
  EXPECT_EQ(text(fsop("read", "a")), "cannot read directory: " + root_.Join("a"));

  auto list = fsop("list", "a/b");
  ASSERT_FALSE(list.IsError) << text(list);
  // Only the start is compared, because the modified time comes next. Sorting puts notes.txt
  // before notes.txt.bak, so the first row is certain.
  EXPECT_TRUE(text(list).starts_with("Found 2 items in " + root_.Join("a/b") +
                                     "\n\nName\t\tType\t\tSize\t\tModified\n----\t\t----\t\t----\t\t--------\n"
                                     "notes.txt\t\tFile\t\t4 B\t\t"))
      << text(list);
  // Neither "a" nor "b" matches the pattern, yet both are searched, and only the backup is listed.
  auto globbed = fsop("list", "a", {{"recursive", true}, {"pattern", "*.bak"}});
  EXPECT_TRUE(text(globbed).starts_with("Found 1 items in ")) << text(globbed);
  auto recursive = fsop("list", "a", {{"recursive", true}});
  EXPECT_TRUE(text(recursive).starts_with("Found 4 items in ")) << text(recursive);  // a itself, b and two files
  fs::create_directories(root_.Join("empty"));
  EXPECT_EQ(text(fsop("list", "empty")), "Found 0 items in " + root_.Join("empty") + "\n\n");
  // The listing opens its target with O_DIRECTORY, which fails on a plain file.
  EXPECT_TRUE(text(fsop("list", "a/b/notes.txt")).starts_with("failed to list files: "));

  ::chmod(target.c_str(), 0640);
  // The mode was set explicitly just before, so the permissions expected here do not depend on the
  // umask.
  auto st = fsop("stat", "a/b/notes.txt");
  EXPECT_TRUE(text(st).starts_with("Path: " + target + "\nType: File\nSize: 4 B\nPermissions: -rw-r----- (0640)\nModified: "))
      << text(st);
  auto dir = fsop("stat", "a/b");
  EXPECT_TRUE(text(dir).ends_with("Contents: 2 items (2 files, 0 directories)\nTotal size: 7 B\n")) << text(dir);
}

TEST_F(FilesystemTest, ArgumentsAndMissingPaths) {
  struct Case {
    Arguments args;
    std::string root;
    std::string want;
  };
  // The rows follow the order of the checks: operation, path, root, existence, and the operation's
  // name last. That is why "chmod" appears twice: on the missing "x" the path is reported, on "."
  // the operation. The last row is a write, which skips the existence check and so gets as far as
  // the missing content.
  const std::vector<Case> cases = {
      {{{"path", "x"}}, root_.path(), "missing argument: operation"},
      {{{"operation", 1}, {"path", "x"}}, root_.path(), "argument operation must be a string"},
      {{{"operation", "read"}}, root_.path(), "missing argument: path"},
      {{{"operation", "read"}, {"path", "x"}}, "", "rootDir is required but was not provided"},
      {{{"operation", "read"}, {"path", "x"}}, root_.path(), "path does not exist: " + root_.Join("x")},
      {{{"operation", "chmod"}, {"path", "x"}}, root_.path(), "path does not exist: " + root_.Join("x")},
      {{{"operation", "chmod"}, {"path", "."}}, root_.path(), "unsupported operation: chmod"},
      {{{"operation", "write"}, {"path", "x"}}, root_.path(), "missing argument: content"},
  };
  for (const auto& c : cases) {
    auto r = RunFilesystem(kCtx, c.args, c.root);
    EXPECT_TRUE(r.IsError) << c.want;
    EXPECT_EQ(text(r), c.want);
  }
}

// Nothing outside the root is read, listed, described or written, by ".." or by a link.
TEST_F(FilesystemTest, StaysBeneathTheRoot) {
  // The content doubles as a marker: the link checks below look for this word in the reply, where
  // it would show that the file had been read.
  std::ofstream(outside_.Join("secret.txt")) << "outside";
  fs::create_symlink(outside_.Join("secret.txt"), root_.Join("link.txt"));
  // A link in the middle of a path must be stopped as well as one at its end, so there is one to a
  // directory besides the one to the file.
  fs::create_symlink(outside_.path(), root_.Join("out"));
  // This path is refused from its text alone, before anything is opened, so the whole message can
  // be compared.
  const std::string up = "../" + fs::path(outside_.path()).filename().string() + "/secret.txt";
  for (const std::string op : {"read", "stat", "list"}) {
    auto climbed = fsop(op, up);
    EXPECT_TRUE(climbed.IsError) << op;
    EXPECT_EQ(text(climbed), "path is outside the working directory: " + up);
    for (const std::string link : {"link.txt", "out/secret.txt"}) {
      auto r = fsop(op, link);
      EXPECT_TRUE(r.IsError) << op << " " << link;
      EXPECT_EQ(text(r).find("outside"), std::string::npos) << text(r);
    }
  }
  // The result of the write is shown only on failure. What counts is that the outside file keeps
  // its content and gets no backup beside it.
  auto w = fsop("write", "out/secret.txt", {{"content", "changed"}});
  std::ifstream in(outside_.Join("secret.txt"));
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "outside") << text(w);
  EXPECT_FALSE(fs::exists(outside_.Join("secret.txt.bak")));
}

TEST(CommandToolsTest, ThroughThePeers) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  // A fixed shell keeps output and exit statuses independent of the shell of whoever runs the
  // tests.
  env.Set("SHELL", "/bin/sh");
  struct Case {
    std::string name;
    mcp::CallToolResult got;
    bool isError;
    std::string want;  // the whole text, or its start when it ends with "*"
  };
  // The number among the strings must be left out. Passed on as text, it would make git create its
  // repository in a folder "3", and the check for ".git" at the end of the test would fail.
  Arguments gitArgs{{"args", Any::array({"init", 3, "-q"})}};
  // The tools all run while this list is built, from top to bottom, before the first check.
  const std::vector<Case> cases = {
      {"shell", RunCommandTool(kCtx, {{"command", "echo out; echo err >&2"}}, dir.path()), false, "out\nerr\n"},
      {"shell in root", RunCommandTool(kCtx, {{"command", "pwd"}}, dir.path()), false, dir.path() + "\n"},
      {"blank", RunCommandTool(kCtx, {{"command", "  "}}, dir.path()), true, "command cannot be empty"},
      {"no output", RunCommandTool(kCtx, {{"command", "true"}}, dir.path()), false,
       "There was no output from the tool call"},
      {"exit 127", RunCommandTool(kCtx, {{"command", "nosuchprogram arg"}}, dir.path()), true,
       "command execution failed: exit status 127\nOutput: *"},
      {"exit 1", RunCommandTool(kCtx, {{"command", "false"}}, dir.path()), true,
       "command execution failed: exit status 1\nOutput: "},
      {"git", RunGit(kCtx, gitArgs, dir.path()), false, "There was no output from the tool call"},
      {"git fails", RunGit(kCtx, {{"args", Any::array({"no-such-subcommand"})}}, dir.path()), true, "git: *"},
      {"help", RunCommandHelp(kCtx, {{"command", "git | less"}, {"help_flag", "-h"}}, dir.path()), false,
       "Help information for 'git':\n\nNote: This help output is extensive.*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.IsError, c.isError) << c.name << ": " << text(c.got);
    // A trailing "*" is for text whose end depends on the shell or git installed; the star is cut
    // off before comparing.
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(text(c.got).starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << text(c.got);
    } else {
      EXPECT_EQ(text(c.got), c.want) << c.name;
    }
  }
  // Index 4 is the "exit 127" row, so a row added above it means changing this number. Status 127
  // counts as a likely usage error and gets this hint; the "exit 1" row is compared whole and
  // shows that status 1 without output gets none.
  EXPECT_TRUE(text(cases[4].got).ends_with(
      " Consider using the command_help tool with 'nosuchprogram arg' to understand proper usage and available options."));
  EXPECT_TRUE(fs::exists(dir.Join(".git")));
}

}  // namespace
}  // namespace norvak::askmate::builtin::utils

namespace norvak::askmate::builtin::utils {
namespace {

// text and kCtx come from the unnamed namespace above; opening it again in the same source file
// continues the same one.
TEST(FetchTest, PagesStatusesAndArguments) {
  // Any target not named here gets a 404. RunFetch closes such a reply without reading it, so its
  // body does not appear in the expected message.
  auto server = httpclient::httptest::Server::Start([](const httpclient::httptest::RecordedRequest& req) {
    if (req.Target == "/page") return httpclient::httptest::Reply{200, {{"Content-Type", "text/html"}}, "<p>hi</p>"};
    if (req.Target == "/empty") return httpclient::httptest::Reply{200, {}, ""};
    if (req.Target == "/moved") return httpclient::httptest::Reply{302, {{"Location", "/page"}}, ""};
    return httpclient::httptest::Reply{404, {}, "not here"};
  });
  ASSERT_TRUE(server.ok());
  const std::string base = (*server)->URL();
  struct Case {
    Arguments args;
    bool isError;
    std::string want;
  };
  // "/moved" must end with the text of "/page", which shows that the redirect was followed. An
  // empty page gives a fixed sentence instead of an empty result.
  const std::vector<Case> cases = {
      {{{"url", base + "/page"}}, false, "<p>hi</p>"},
      {{{"url", base + "/moved"}}, false, "<p>hi</p>"},
      {{{"url", base + "/empty"}}, false, "There was no output from the tool call"},
      {{{"url", base + "/gone"}}, true, "request failed with status code: 404"},
      {{}, true, "missing argument: url"},
      {{{"url", 5}}, true, "argument url must be a string"},
  };
  for (const auto& c : cases) {
    auto r = RunFetch(kCtx, c.args);
    EXPECT_EQ(r.IsError, c.isError) << c.want;
    EXPECT_EQ(text(r), c.want);
  }
  // Nothing is expected to listen on port 1, so the request itself fails and there is no status
  // code to report. The rest of the message is not compared, as its wording may vary.
  auto refused = RunFetch(kCtx, {{"url", "http://127.0.0.1:1/"}});
  EXPECT_TRUE(refused.IsError);
  EXPECT_TRUE(text(refused).starts_with("failed to request url: ")) << text(refused);
}

TEST(FetchTest, AsksFirstForTheUsersOwnNetwork) {
  // Apart from localhost the hosts are plain addresses, so no name server is needed, and nothing
  // is fetched. Some rows sit at the edge of a range: for 172.20 the second byte gives 20 & 0xf0 =
  // 16, which is private, while 172.32 gives 32 and is not. In fd00::1 the first byte gives 0xfd &
  // 0xfe = 0xfc, a unique local address. Text that is no URL asks nothing.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8080/", true},      {"http://localhost/admin", true},
      {"http://10.1.2.3/", true},            {"http://172.20.0.1/", true},
      {"http://192.168.1.1/", true},         {"http://169.254.169.254/latest/meta-data", true},
      {"http://[::1]/", true},               {"http://[fe80::1]/", true},
      {"http://[fd00::1]/", true},           {"http://100.64.0.1/", true},
      {"http://8.8.8.8/", false},            {"https://172.32.0.1/", false},
      {"not a url", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(FetchAsksFirst(url), want) << url;
}

}  // namespace
}  // namespace norvak::askmate::builtin::utils
