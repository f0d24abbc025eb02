/*
 * Checks the WMI queries against rows kept as JSON files in a temporary directory, and the WQL
 * parser and matcher directly. The fixture points NORVAK_WMI_DIR at that directory; a test writes
 * rows with row() and then asks info, so rows added between two calls are expected to show up in
 * the second. Process queries need no rows: they are tried on a child the test starts and on the
 * test program itself, which ties them to a host with /proc.
 */
#include "common/pkg/windows/wmi/wmi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "common/pkg/windows/wmi/wql.h"
#include "platform/env_testing.h"

namespace norvak::windows::wmi {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class WmiTest : public ::testing::Test {
 protected:
  // info is built with the fixture's members, before this runs, so the directory has to be looked
  // up no earlier than the first query.
  void SetUp() override { env.Set("NORVAK_WMI_DIR", dir.path()); }
  // Writes json unchecked, which lets a test plant a malformed row. The temporary stream closes at
  // the end of the statement, so the file is complete before the next query.
  void row(const std::string& cls, const std::string& file, const std::string& json) {
    fs::create_directories(dir.Join(cls));
    std::ofstream(dir.Join(cls + "/" + file + ".json")) << json;
  }
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  std::shared_ptr<WmiInfo> info = NewWmiInfo(NewWmiManager());
};

TEST_F(WmiTest, FeaturesServicesAndAdapters) {
  row("Win32_OptionalFeature", "vmp", R"({"Name": "VirtualMachinePlatform", "InstallState": 2})");
  row("Win32_OptionalFeature", "hv", R"({"Name": "Microsoft-Hyper-V", "InstallState": 1})");
  row("Win32_OptionalFeature", "hvall", R"({"Name": "Microsoft-Hyper-V-All", "InstallState": 1})");
  row("Win32_Service", "wardhold", R"({"Name": "wardhold", "State": "Running", "StartMode": "Auto"})");
  // InstallState 2 is expected to read as not enabled, and a feature without a row as false, not
  // as an error.
  EXPECT_FALSE(*info->IsOptionalFeatureEnabled("VirtualMachinePlatform"));
  EXPECT_FALSE(*info->IsOptionalFeatureEnabled("Containers"));
  EXPECT_TRUE(*info->IsOptionalFeatureEnabled("Microsoft-Hyper-V"));

  auto [features, err] = info->GetOptionalFeature("Microsoft-Hyper-V*");
  ASSERT_FALSE(err);
  ASSERT_EQ(features.size(), 2u);
  EXPECT_EQ(features[1].Name, "Microsoft-Hyper-V-All");
  // Without an asterisk the pattern is an equality.
  auto [exact, exactErr] = info->GetOptionalFeature("Microsoft-Hyper-V");
  ASSERT_FALSE(exactErr);
  EXPECT_EQ(exact.size(), 1u);

  auto svc = info->GetWin32Service("wardhold");
  ASSERT_TRUE(svc.ok());
  EXPECT_EQ(svc->State, "Running");
  // A missing service is expected to be a success with empty fields, not an error.
  auto none = info->GetWin32Service("absent");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Name, "");
  EXPECT_EQ(none->State, "");
  // A quote in a value cannot widen the query.
  EXPECT_EQ(info->GetWin32Service("x' OR Name LIKE '%")->Name, "");

  // No rows means an empty list; of the two rows added next, only the one with IPEnabled true is
  // expected back.
  EXPECT_TRUE(info->GetWin32NetworkAdapterConfiguration()->empty());
  row("Win32_NetworkAdapterConfiguration", "a", R"({"IPEnabled": false, "IPAddress": ["10.0.0.1"]})");
  row("Win32_NetworkAdapterConfiguration", "b",
      R"({"IPEnabled": true, "IPAddress": ["192.168.1.5", "fe80::1"], "DefaultIPGateway": ["192.168.1.1"], "IPConnectionMetric": 25})");
  auto adapters = info->GetWin32NetworkAdapterConfiguration();
  ASSERT_TRUE(adapters.ok());
  ASSERT_EQ(adapters->size(), 1u);
  EXPECT_EQ((*adapters)[0].IPAddress, (std::vector<std::string>{"192.168.1.5", "fe80::1"}));
  EXPECT_EQ((*adapters)[0].IPConnectionMetric, 25u);
}

TEST_F(WmiTest, HypervisorAndFailures) {
  // Without a Win32_ComputerSystem row the answer is expected to be true; the row written next
  // turns it to false.
  EXPECT_TRUE(*info->IsHyperVisorEnabled());
  row("Win32_ComputerSystem", "this", R"({"HypervisorPresent": false})");
  EXPECT_FALSE(*info->IsHyperVisorEnabled());
  row("Win32_Service", "broken", "{not json");
  // The query asks for another name, yet one unreadable row is expected to fail it as a whole.
  EXPECT_THAT(info->GetWin32Service("x").error().Message(),
              HasSubstr("querying the Win32Service class over WMI: Provider failure: malformed row"));
  row("Win32_OptionalFeature", "odd", R"({"Name": "Odd", "InstallState": "one"})");
  auto [rows, err] = info->GetOptionalFeature("*");
  EXPECT_THAT(err.Message(), HasSubstr("querying the Win32OptionalFeature class over WMI: "));
}

TEST_F(WmiTest, ProcessesOfThisMachine) {
  base::Command sleeper("sleep", {"30"});
  ASSERT_FALSE(sleeper.Start());
  std::string self = fs::read_symlink("/proc/self/exe").filename();
  auto first = info->GetWin32Process({"sleep", self});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Name, "sleep");
  auto mine = info->GetWin32ProcessByPID(static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  EXPECT_EQ(mine->Name, self);
  EXPECT_GT(mine->WorkingSetSize, 0u);
  // A CIM date and time: 14 digits, a dot, 6 digits, then a sign and 3 digits, so 14 + 1 + 6 + 4 =
  // 25.
  EXPECT_EQ(mine->CreationDate.size(), 25u);
  EXPECT_EQ(info->GetWin32Process({"no-such-program"})->Name, "");
  // 0x7ffffffe is 2147483646, far above the largest process ID Linux gives out. Unlike an unknown
  // name, an unknown ID is expected to be an error.
  EXPECT_THAT(info->GetWin32ProcessByPID(0x7ffffffe).error().Message(),
              HasSubstr("querying WMI process '2147483646' : unexpected result : []"));
  EXPECT_THAT(info->GetWin32Process({}).error().Message(),
              HasSubstr("querying WMI process '[]' : unexpected result : []: Invalid query"));
  ::kill(sleeper.Pid(), SIGKILL);
  sleeper.Wait().IgnoreError();  // killed on purpose
}

TEST(WQL, ParsesTheQueriesOfThisPackage) {
  auto q = ParseWQL(R"(select Name, State from Win32_Service where Name = 'a\'b\\c' or Name LIKE 'x%')");
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ(q->properties, (std::vector<std::string>{"Name", "State"}));
  EXPECT_EQ(q->className, "Win32_Service");
  ASSERT_EQ(q->where.size(), 2u);
  EXPECT_EQ(q->where[0].value, R"(a'b\c)");
  EXPECT_TRUE(q->where[1].like);
  const base::json::Any row = {{"name", "XYZ"}, {"State", "Running"}};
  // The first condition fails and the second holds: XYZ is lower-cased to xyz, which x% matches.
  EXPECT_TRUE(Matches(*q, row));
  EXPECT_EQ(Project(*q, row).dump(), R"({"Name":"XYZ","State":"Running"})");

  // In the second text FROM is taken as the property name, so the parser then meets X where it
  // wants FROM; in the fourth, AND is left over after the conditions.
  for (const char* bad : {"SELECT Name FROM Win32_Process WHERE ", "SELECT FROM X", "SELECT a FROM X WHERE a = 'b",
                          "SELECT a FROM X WHERE a = 'b' AND c = 'd'", "DELETE a FROM X"}) {
    SCOPED_TRACE(bad);
    auto r = ParseWQL(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), HasSubstr("Invalid query"));
  }
}

TEST(WQL, LikePatterns) {
  struct Case {
    const char* pattern;
    const char* value;
    bool match;
  };
  // "M_cro%" fails on "Mcro" because _ uses up the c, leaving c against r; "%%" matches the empty
  // value because trailing % signs are skipped.
  std::vector<Case> cases = {
      {"Microsoft-Hyper-V%", "microsoft-hyper-v-all", true}, {"%V", "Microsoft-Hyper-V", true},
      {"M_cro%", "Micro", true},  {"M_cro%", "Mcro", false},  {"%a%b%c%", "xaxbxcx", true},
      {"abc", "abcd", false},     {"%%", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The pattern goes in unescaped, so a case must not hold a quote or a backslash.
    auto q = ParseWQL(std::string("SELECT Name FROM C WHERE Name LIKE '") + c.pattern + "'");
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(Matches(*q, base::json::Any{{"Name", c.value}}), c.match);
  }
}

}  // namespace
}  // namespace norvak::windows::wmi
