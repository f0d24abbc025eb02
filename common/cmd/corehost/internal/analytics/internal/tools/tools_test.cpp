/*
 * Checks the redaction, the command line quoting, the shell and tool lookups and the hardware
 * figures. Tables of cases drive the text functions, while the lookups run against temporary
 * folders and a scoped environment. Only the final hardware check reads the real machine.
 */
#include "common/cmd/corehost/internal/analytics/internal/tools/tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/env_testing.h"

namespace norvak::corehost::analytics::tools {
namespace {

TEST(ToolsAnalyser, CommandLinesAreRedactedToTheProgramAndItsOptions) {
  struct Case {
    std::string line, want;
  };
  for (const Case& c : std::vector<Case>{
           {R"("/home/bob/bin/pwsh.exe" -NoLogo C:\work)", "<user-directory>/pwsh.exe -NoLogo <redacted>"},
           {"cmd.exe /k echo hi", "cmd.exe /k <redacted> <redacted>"},
           {R"("C:\Program Files\Git\bin\bash.exe" --login -i secret)",
            R"("C:\Program Files\Git\bin\bash.exe" --login -i <redacted>)"},
           {"", ""}}) {
    EXPECT_EQ(redactCommandLine("/home/bob", c.line), c.want) << c.line;
  }
  // The plain prefix test: a sibling whose name starts with the home folder's matches too.
  EXPECT_EQ(redactUserPath("/home/bob", "/home/bobby/x/kubectl.exe"), "<user-directory>/kubectl.exe");
  // GetTools relies on this empty result to recognise a tool that was not found.
  EXPECT_EQ(redactUserPaths("/home/bob", {}), "");
}

TEST(ToolsAnalyser, WindowsCommandLinesSplitAndJoinAsTheRuntimeDoes) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  // In the second case three backslashes and a quote give one backslash and a literal quote. In
  // the third, two backslashes give one and the quote closes, so the space after it separates the
  // arguments.
  for (const Case& c : std::vector<Case>{{R"(a "b c" d)", {"a", "b c", "d"}},
                                         {R"(a\\\"b)", {R"(a\"b)"}},
                                         {R"("a\\" b)", {R"(a\)", "b"}},
                                         {R"("say ""hi""")", {R"(say "hi")"}},
                                         {"  x\ty  ", {"x", "y"}}}) {
    auto got = splitCommandLine(c.line);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.args) << c.line;
    // Joining need not reproduce the original line, only one that splits into the same arguments.
    auto again = splitCommandLine(joinCommandLine(c.args));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, c.args) << joinCommandLine(c.args);
  }
}

TEST(ToolsAnalyser, TheShellIsTheTerminalsDefaultProfileOrTheCommandInterpreter) {
  struct Case {
    std::string name, settings, cmd, shellName, error;
  };
  // An opening shared by the cases; each one adds its profile and closes the list and both
  // objects.
  const std::string profiles = R"({"defaultProfile":"{1}","profiles":{"list":[)";
  for (const Case& c : std::vector<Case>{
           {"a command line without a name", profiles + R"({"guid":"{1}","commandline":"cmd.exe /k echo hi"}]}})",
            "cmd.exe /k <redacted> <redacted>", "cmd", ""},
           {"a dynamic profile", profiles + R"({"guid":"{1}","name":"Ubuntu","source":"Windows.Terminal.Wsl"}]}})",
            "Windows.Terminal.Wsl", "Ubuntu", ""},
           {"members match whatever their case", R"({"DefaultProfile":"{1}","Profiles":{"List":[{"GUID":"{1}","Name":"PS","CommandLine":"pwsh.exe"}]}})",
            "pwsh.exe", "PS", ""},
           {"no matching profile", profiles + R"({"guid":"{2}","commandline":"cmd.exe"}]}})", "", "", "default profile not found"},
           {"profiles as a plain list", R"({"defaultProfile":"{1}","profiles":[{"guid":"{1}"}]})", "", "", "cannot"}}) {
    SCOPED_TRACE(c.name);
    auto got = shellFromTerminalSettings("/home/bob", c.settings);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      // "cannot" is a marker for a case where any error will do, because the decoder words that
      // message; other errors must match exactly.
      if (c.error != "cannot") {
        EXPECT_EQ(got.error().Message(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->RedactedCMD, c.cmd);
    EXPECT_EQ(got->Name, c.shellName);
  }
  // No settings file and no COMSPEC.
  platform::testing::ScopedEnv env;
  platform::testing::TempDir dir;
  // HOME must be set for the lookup to start at all. LOCALAPPDATA names a folder that was never
  // created, so the settings file cannot be opened and the fallback is taken.
  env.Set("HOME", dir.path());
  env.Set("LOCALAPPDATA", dir.Join("local"));
  env.Unset("COMSPEC");
  auto fallback = analyser().GetUserShell();
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->RedactedCMD, "cmd.exe");
  EXPECT_EQ(fallback->Name, "cmd");
  // Without a home folder nothing can be redacted, so the shell is an error and the tool list is
  // empty.
  env.Unset("HOME");
  EXPECT_FALSE(analyser().GetUserShell().ok());
  EXPECT_TRUE(analyser().GetTools().empty());
}

TEST(ToolsAnalyser, ToolsAreFoundOnTheSearchPathAndInTheirFixedPlaces) {
  platform::testing::ScopedEnv env;
  platform::testing::TempDir dir;
  const std::string home = dir.Join("home"), a = home + "/a", b = home + "/b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  std::filesystem::create_directories(home + "/.oh-my-zsh");
  // Empty files are enough, as the lookup tests only that the path exists.
  std::ofstream(a + "/kubectl.exe") << "";
  std::ofstream(b + "/kubectl.exe") << "";
  env.Set("HOME", home);
  // Folder a is listed twice and resolves to one place; b is a second place. Duplicates are
  // removed before redaction, so the two remaining entries look the same afterwards.
  env.Set("PATH", a + ";" + a + ";" + b);
  auto tools = analyser().GetTools();
  EXPECT_EQ(tools["kubectl"], "<user-directory>/kubectl.exe;<user-directory>/kubectl.exe")
      << "one place per folder, however often the search path lists it";
  EXPECT_EQ(tools["Oh My Zsh"], "<user-directory>/.oh-my-zsh");
  EXPECT_EQ(tools.count("node"), 0u);
}

TEST(HwAnalyser, MemoryIsRoundedUpInItsLargestUnitAndProcessorsArePerPackage) {
  struct Case {
    uint64_t bytes;
    std::string want;
  };
  // 16000000000 bytes are about 14.9 times 2^30, which rounds up to 15GB. One byte short of 2^30
  // stays in MB, and zero still gets the smallest unit.
  for (const Case& c : std::vector<Case>{{17179869184ull, "16GB"}, {16000000000ull, "15GB"}, {1ull << 30, "1GB"},
                                         {(1ull << 30) - 1, "1024MB"}, {1, "1KB"}, {0, "0KB"}}) {
    EXPECT_EQ(bytesToString(c.bytes), c.want) << c.bytes;
  }
  // Three logical processors in two packages. The first two share physical id 0 and fold into one
  // entry with the stated 2 cores, not a sum of 4.
  const std::string cpuinfo =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Xeon A\nphysical id\t: 0\ncpu cores\t: 2\n\n"
      "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Xeon A\nphysical id\t: 0\ncpu cores\t: 2\n\n"
      "processor\t: 2\nvendor_id\t: GenuineIntel\nmodel name\t: Xeon B\nphysical id\t: 1\ncpu cores\t: 4\n\n";
  auto p = processorsFromCpuinfo(cpuinfo);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].Product, "Xeon A");
  EXPECT_EQ(p[0].Cores, 2);
  EXPECT_EQ(p[1].Cores, 4);
  // Values differ from one machine to the next, so only their presence is checked. The cards are
  // not checked, since a host may have none.
  auto hw = hwAnalyser().Hw();
  EXPECT_FALSE(hw.Processors.empty());
  EXPECT_FALSE(hw.RAM.empty());
}

}  // namespace
}  // namespace norvak::corehost::analytics::tools
