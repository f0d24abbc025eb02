/*
 * Checks the mapping of Windows commands and queries to host commands, and the SDDL text made for
 * a listening pipe. The first test feeds a table of programs and arguments to HostCommandFor and
 * compares one flat string per row, without running the result. The second listens on a pipe in a
 * temporary folder and asks for its descriptor.
 */
#include "platform/wintools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/env_testing.h"
#include "platform/pipe.h"

namespace norvak::platform {
namespace {

TEST(HostCommandFor, Table) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;  // program and arguments joined by blanks, or the error
  };
  // The quoting rows cover both outcomes: \"b\\c is undone to "b\c, while \n and a lone single
  // quote inside the literal are refused. The Get-WinEvent row has its query in mid-script, which
  // only an entry matched anywhere can find.
  const Case cases[] = {
      {"tasklist", {"/V"}, "ps -eo pid,ppid,user,stat,etime,time,args"},
      {"IPCONFIG.EXE", {"/all"}, "ip address show"},
      {"netstat", {"-rs"}, "ss -s"},
      {"netstat", {"-abno"}, "ss -tuanp"},
      {"wsl.exe", {"-l", "-v"}, "wsl -l -v"},
      {"hnsdiag", {"list", "all"}, "hnsdiag is not present on this host"},
      {"norvak", {"context", "ls"}, "norvak context ls"},
      {"powershell", PowerShellArgs("Get-ChildItem -Recurse \"/a \\\"b\\\\c\""), "ls -laR /a \"b\\c"},
      {"powershell", PowerShellArgs("Get-ChildItem -Recurse \"/a\\n\""), "Get-ChildItem of this path is not present on this host"},
      {"powershell", PowerShellArgs("$(Get-Acl '/p/it''s').access | ConvertTo-json -Depth 1"),
       "stat -c [{\"IdentityReference\": \"%U:%G\", \"FileSystemRights\": \"%A\"}] /p/it's"},
      {"powershell", PowerShellArgs("$(Get-Acl '/p' ; rm -rf /').access | ConvertTo-json -Depth 1"),
       "Get-Acl of this path is not present on this host"},
      {"powershell", PowerShellArgs("$lst = (Get-Date).AddHours(-24); Get-WinEvent -FilterHashtable @{} |  ConvertTo-Csv"), "true"},
      {"powershell", PowerShellArgs("Get-MpComputerStatus"), "powershell Get-MpComputerStatus is not present on this host"},
      {"powershell", {"-Command", "x"}, "powershell is not present on this host"},
  };
  for (const auto& c : cases) {
    auto got = HostCommandFor(c.program, c.args);
    std::string text;
    if (got.ok()) {
      text = got->program;
      for (const auto& a : got->args) text += " " + a;
    } else {
      text = got.error().Message();
    }
    EXPECT_EQ(text, c.want) << c.program << " " << (c.args.size() > 3 ? c.args[3] : "");
  }
}

TEST(PipeSecurityDescriptor, ModeAndOwnerAsSDDL) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  // The folder must be set before the pipe is made, so that listener and client look in the same
  // place.
  env.Set("NORVAK_PIPE_DIR", dir.path() + "/pipes");
  auto l = ListenPipe("\\\\.\\pipe\\sddltest", PipeSecurity{.mode = 0660});
  ASSERT_TRUE(l.ok()) << l.error().Message();
  auto sddl = PipeSecurityDescriptor(base::Context::Background(), "\\\\.\\pipe\\sddltest");
  ASSERT_TRUE(sddl.ok()) << sddl.error().Message();
  const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
  // The last digit of 0660 leaves everyone without rights, so no WD entry is expected.
  EXPECT_EQ(sddl.value(), "O:S-1-22-1-" + uid + "G:S-1-22-2-" + gid + "D:(A;;GRGW;;;S-1-22-1-" + uid + ")(A;;GRGW;;;S-1-22-2-" + gid + ")");
  // The background context does not end, so this call returns only because a pipe without a server
  // fails with something other than EAGAIN.
  auto missing = PipeSecurityDescriptor(base::Context::Background(), "\\\\.\\pipe\\nobody");
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace norvak::platform
