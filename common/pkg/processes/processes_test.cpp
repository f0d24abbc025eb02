/*
 * Checks which processes count as the product's, how visitor and listing errors are reported, how
 * the wait for their end behaves, and how WMI date-times are read. Most cases feed a made-up
 * process list through the source parameter. A few start real processes under chosen names, to
 * cover the host listing and the CPU times as well.
 */
#include "common/pkg/processes/processes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/system/system_testing.h"
#include "platform/env_testing.h"

namespace norvak::processes {
namespace {

using system::HostProcess;

// Parent id 0 stands for an unknown parent. Created is the present moment and the CPU times stay
// unset, as the tests that use this helper do not look at the CPU figure.
HostProcess Proc(uint32_t pid, std::string name, std::string exe = "", uint32_t ppid = 0, std::string cmdline = "") {
  return HostProcess{.Pid = pid,
                     .ParentPid = ppid,
                     .Name = std::move(name),
                     .Executable = std::move(exe),
                     .CommandLine = std::move(cmdline),
                     .Created = base::Now()};
}

// Each call hands out a new copy of the list, so a waiting loop can ask again and see the same
// processes.
ProcessSource Fixed(std::vector<HostProcess> procs) {
  return [procs] { return base::Result<std::vector<HostProcess>>(procs); };
}

class ProcessesTest : public ::testing::Test {
 protected:
  ProcessesTest() {
    // WSL sets this variable inside its distributions; unsetting it keeps the outcome the same
    // when the tests are run from one.
    env.Unset("WSL_DISTRO_NAME");
    // Drains lines logged before this test, because some tests compare the captured log exactly.
    logger::testing::CapturedLog::Get().Take(logger::Level::Info);
  }
  platform::testing::ScopedEnv env;
};

// Process 11 counts by prefix, while 12 fails on its capital letter. Of the WSL commands, 14
// counts through its parent 10 and 15 and 16 through the distribution they name, 16 in quotes. 17
// does not count, since its parent 13 is itself only a WSL command.
TEST_F(ProcessesTest, WhichProcessesBelongToTheProduct) {
  std::vector<HostProcess> all = {
      Proc(10, "corehost.exe"),
      Proc(11, "worktable.exe.old"),
      Proc(12, "Worktable.exe"),
      Proc(13, "wsl.exe", "", 1, "wsl.exe -d Ubuntu"),                          // the user's own session
      Proc(14, "wsl.exe", "", 10, "wsl.exe -e sh"),                              // started by the backend
      Proc(15, "wsl.exe", "", 1, "wsl.exe --distribution norvak-desktop -e x"),  // the product's distribution
      Proc(16, "wsl.exe", "", 1, R"(wsl.exe -d "norvak-desktop-data")"),
      Proc(17, "wsl.exe", "", 13, "wsl.exe"),  // child of a user session
      Proc(18, "Norvak Desktop.exe"),
      Proc(19, "bash"),
  };
  std::vector<uint32_t> got;
  for (const auto& p : all) {
    if (IsNorvakProcess(p, all)) got.push_back(p.Pid);
  }
  EXPECT_THAT(got, testing::ElementsAre(10, 11, 14, 15, 16, 18));
}

TEST_F(ProcessesTest, VisitorErrorsAreJoinedAfterTheWholeWalk) {
  std::vector<uint32_t> visited;
  auto err = ListNorvakProcesses(
      [&](uint32_t pid, uint32_t, const std::string& name, const std::string&, const std::string&, double) {
        visited.push_back(pid);
        // The process in the middle succeeds, which shows that the walk goes on after a failure
        // and that only real failures are joined.
        return pid == 7 ? base::Error() : base::Error::New("fail " + name);
      },
      Fixed({Proc(5, "corehost.exe"), Proc(6, "bash"), Proc(7, "forgewatch.exe"), Proc(8, "norvak-cadenza.exe")}));
  // Process 6 is no product process, so the visitor never sees it.
  EXPECT_THAT(visited, testing::ElementsAre(5, 7, 8));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "fail corehost.exe\nfail norvak-cadenza.exe");

  // When the list cannot be had, no process is visited and the error says which step failed.
  auto broken = ListNorvakProcesses([](auto...) { return base::Error(); },
                                    [] { return base::Result<std::vector<HostProcess>>(base::Error::New("boom")); });
  EXPECT_EQ(broken.Message(), "listing running processes: boom");
}

TEST_F(ProcessesTest, TheLinuxBuildListsItsOwnNames) {
  EXPECT_THAT(NorvakProcessNames(Build::kLinux),
              testing::ElementsAre("qemu-system-x86_64", "corehost", "Norvak Desktop", "worktable", "forgewatch",
                                   "norvak-cadenza"));
  // Process 7 would count twice over in the Windows build, through its parent and its
  // distribution, yet the Linux build knows only its own name prefixes. 3 counts by prefix; 8 has
  // another architecture suffix and 9 another case.
  std::vector<uint32_t> visited;
  auto err = ListNorvakProcesses(
      [&](uint32_t pid, uint32_t, const std::string&, const std::string&, const std::string&, double) {
        visited.push_back(pid);
        return base::Error();
      },
      Fixed({Proc(1, "qemu-system-x86_64"), Proc(2, "corehost"), Proc(3, "Norvak Desktop Helper"),
             Proc(4, "worktable"), Proc(5, "forgewatch"), Proc(6, "norvak-cadenza"),
             // The WSL command is no product process of the Linux build, whoever started it.
             Proc(7, "wsl.exe", "", 2, "wsl.exe -d norvak-desktop"), Proc(8, "qemu-system-aarch64"),
             Proc(9, "Corehost"), Proc(10, "bash")}),
      Build::kLinux);
  EXPECT_FALSE(err);
  EXPECT_THAT(visited, testing::ElementsAre(1, 2, 3, 4, 5, 6));
}

TEST_F(ProcessesTest, EnsureFinishedWhenNothingRuns) {
  EXPECT_FALSE(EnsureNorvakFinished(base::Context::Background(), Fixed({Proc(3, "bash")})));
  // The exact two lines also show that no "still running" line was logged and that nothing was
  // waited for.
  EXPECT_THAT(logger::testing::CapturedLog::Get().Take(logger::Level::Info),
              testing::ElementsAre("EnsureNorvakFinished: looking for wsl.exe corehost.exe Norvak Desktop.exe "
                                   "worktable.exe forgewatch.exe norvak-cadenza.exe",
                                   "no norvak processes running"));
}

TEST_F(ProcessesTest, EnsureFinishedReportsSortedLeftoversAtContextEnd) {
  // Much shorter than the one-second pause between listings, so the deadline falls within the
  // first pause and the test ends quickly.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
  auto err = EnsureNorvakFinished(
      ctx, Fixed({Proc(7, "corehost.exe", R"(C:\b\x.exe)"), Proc(9, "worktable.exe", R"(C:\a\y.exe)")}));
  cancel();
  ASSERT_TRUE(err);
  // The entries are sorted by path, not by pid or listing order: 9 comes first because its path
  // begins C:\a.
  EXPECT_EQ(err.Message(), R"(processes still running: C:\a\y.exe (9) C:\b\x.exe (7): context deadline exceeded)");
  // The context's error must stay recognisable beneath the added text.
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
  EXPECT_THAT(logger::testing::CapturedLog::Get().Take(logger::Level::Info), testing::Contains(R"(processes still running: C:\a\y.exe (9) C:\b\x.exe (7))"));

  // A background context never ends, so this returns only because a failed listing is not tried
  // again.
  auto listingFails = EnsureNorvakFinished(
      base::Context::Background(), [] { return base::Result<std::vector<HostProcess>>(base::Error::New("boom")); });
  EXPECT_EQ(listingFails.Message(), "listing norvak processes: listing running processes: boom");
}

// The first listing shows one process and the second none, so the call pauses once, for about a
// second, and then succeeds. Two listings in all prove that it looks again and then stops.
TEST_F(ProcessesTest, EnsureFinishedWaitsForTheLastProcess) {
  int listings = 0;
  auto err = EnsureNorvakFinished(base::Context::Background(), [&] {
    ++listings;
    std::vector<HostProcess> procs;
    if (listings == 1) procs.push_back(Proc(4, "corehost.exe", "/x/corehost.exe"));
    return base::Result<std::vector<HostProcess>>(procs);
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(listings, 2);
}

TEST_F(ProcessesTest, ListsRealProductProcesses) {
  system::testutil::NamedProcess old("worktable.exe.old");
  system::testutil::NamedProcess wrongCase("Worktable.exe");
  system::testutil::NamedProcess userWSL("wsl.exe", {"-d", "Ubuntu"});
  system::testutil::NamedProcess productWSL("wsl.exe", {"-d", "norvak-desktop"});
  ASSERT_TRUE(old.ok() && wrongCase.ok() && userWSL.ok() && productWSL.ok());
  // Other programs on the host may also match the product's names; the visitor ignores every pid
  // that is not in this set.
  std::set<uint32_t> ours = {old.pid(), wrongCase.pid(), userWSL.pid(), productWSL.pid()};
  std::map<uint32_t, std::string> seen;
  auto err = ListNorvakProcesses(
      [&](uint32_t pid, uint32_t ppid, const std::string& name, const std::string& exe, const std::string& cmdline,
          double cpu) {
        if (!ours.count(pid)) return base::Error();
        // The processes are children of the test program, whose name is not a product name, so the
        // WSL commands can count only through the distribution they address.
        EXPECT_EQ(ppid, static_cast<uint32_t>(::getpid()));
        EXPECT_FALSE(exe.empty());
        EXPECT_GE(cpu, 0.0);
        seen[pid] = name + "|" + cmdline;
        return base::Error();
      });
  EXPECT_FALSE(err);
  // The process with the wrong case and the user's WSL session are missing from the expectation
  // because they must never be visited.
  EXPECT_THAT(seen, testing::UnorderedElementsAre(testing::Pair(old.pid(), "worktable.exe.old|worktable.exe.old -s --"),
                                                  testing::Pair(productWSL.pid(), "wsl.exe|wsl.exe -s -- -d norvak-desktop")));
}

// The offset is subtracted, so +060 moves noon back to 11:00 and -300 moves it on to 17:00. The
// text ending ".0000+" has 20 characters, one too few, and fails before any field is read. With
// exactly 21 characters the time parses but the offset is empty, and "0x" as seconds fails because
// both characters must be digits.
TEST(Win32DateTime, Parse) {
  struct Case {
    std::string text;
    std::string want;     // RFC 3339 in UTC, or "" for an error
    std::string errPart;  // a part of the error text
  } cases[] = {
      {"20240131120000.000000+060", "2024-01-31T11:00:00Z", ""},
      {"20240131120000.000000-300", "2024-01-31T17:00:00Z", ""},
      {"20240131123456.123456+000", "2024-01-31T12:34:56.123456Z", ""},
      {"20240131120000.000000+", "", "parsing timezone offset +: "},
      {"20240131120000.000000", "", "parsing timezone offset : strconv.Atoi: parsing \"\": invalid syntax"},
      {"20240131120000.0000+", "", "parsing DATETIME 20240131120000.0000+: parsing time "},
      {"20240131120000.000000+0x0", "", "parsing timezone offset +0x0: strconv.Atoi: parsing \"+0x0\": invalid syntax"},
      {"20241331120000.000000+000", "", "parsing DATETIME 20241331120000.000000+000: "},
      {"2024013112000x.000000+000", "", "parsing DATETIME "},
  };
  for (const auto& c : cases) {
    auto got = detail::win32DateTime(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      // Only the start of the message is compared, so a case can give just the part that shows
      // which step refused the text.
      EXPECT_THAT(got.error().Message(), testing::StartsWith(c.errPart)) << c.text;
    } else {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(base::FormatRFC3339Nano(*got), c.want);
    }
  }
}

TEST(CpuTimes, PrefersVmmem) {
  // Started before "vmmem", so the preference checked below cannot come from this process being
  // missing.
  system::testutil::NamedProcess wsl("vmmemWSL");
  {
    // The inner block ends this process before the second call, leaving only "vmmemWSL" to be
    // found.
    system::testutil::NamedProcess hyperv("vmmem");
    ASSERT_TRUE(wsl.ok() && hyperv.ok());
    auto got = CpuTimes();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Name, "vmmem");
    EXPECT_EQ(got->Pid, hyperv.pid());
    EXPECT_GE(got->Elapsed, base::Duration::zero());
    // Also guards the zone handling: on a host whose zone is not UTC, an offset left out or
    // applied with the wrong sign would push the elapsed time below zero or far beyond five
    // minutes.
    EXPECT_LT(got->Elapsed, std::chrono::minutes(5));
    // 21 characters of date and time plus a sign and three digits of offset.
    EXPECT_EQ(got->Data.size(), 25u);
  }
  auto got = CpuTimes();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Name, "vmmemWSL");
}

}  // namespace
}  // namespace norvak::processes
