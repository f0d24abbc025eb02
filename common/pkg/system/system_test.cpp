/*
 * Checks the host facts of system.h on two kinds of ground: registry values that the tests plant
 * themselves, and the real processes, disk and memory of the machine. The fixture writes a
 * complete set of Windows values before each of its tests; a test then removes or changes some of
 * them and gathers again through detail::GatherSystemInfo, which keeps nothing between calls.
 * GetSystemInfo does keep its first answer for the life of the process, so only the last test
 * calls it, and a new test here should use the detail function instead. Warnings go to a log
 * shared by the whole process and are taken out before they are counted.
 */
#include "common/pkg/system/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/system/system_testing.h"
#include "platform/env_testing.h"
#include "platform/registry.h"

namespace norvak::system {
namespace {

using platform::RegistryRoot;
constexpr const char* kKey = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";

class SystemInfoTest : public ::testing::Test {
 protected:
  SystemInfoTest() {
    // Takes out warnings left by earlier tests, so that the exact counts below see only those of
    // the test at hand.
    logger::testing::CapturedLog::Get().Take(logger::Level::Warn);
    folders.env().Set("LANG", "en_US.UTF-8");
    // LC_ALL outranks LANG, so a value inherited from the developer's shell would decide the
    // locale.
    folders.env().Unset("LC_ALL");
    for (auto [name, value] : std::vector<std::pair<const char*, const char*>>{
             {"ProductName", "Windows 10 Pro"},
             {"ReleaseId", "2009"},
             {"CurrentBuild", "19045"},
             {"EditionID", "Professional"},
             {"BuildLabEx", "19041.1.amd64fre.vb_release.191206-1406"},
             {"DisplayVersion", "22H2"}}) {
      // A base::Error is true when it holds a failure, hence EXPECT_FALSE for success. The ASSERT
      // macros return from the function and cannot be used in a constructor.
      EXPECT_FALSE(platform::SetStringValue(RegistryRoot::LocalMachine, kKey, name, value));
    }
    // The code page lives under another key, so deleting kKey in a test leaves it in place.
    EXPECT_FALSE(platform::SetStringValue(RegistryRoot::LocalMachine, R"(SYSTEM\CurrentControlSet\Control\Nls\CodePage)",
                                          "ACP", "1252"));
  }
  // Reads the other known values, deletes the whole key and writes them back. A value that the
  // constructor plants but the list here lacks would vanish with the first call. A failed ASSERT
  // leaves only this function, not the test that called it.
  void Remove(const char* name) {
    // The stand-in has no value deletion: rewrite the key without it.
    auto key = platform::OpenKey(RegistryRoot::LocalMachine, kKey);
    ASSERT_TRUE(key.ok());
    std::vector<std::pair<std::string, std::string>> keep;
    for (const char* n : {"ProductName", "ReleaseId", "CurrentBuild", "EditionID", "BuildLabEx", "DisplayVersion"}) {
      // Wrapped in a string_view to compare the text; two const char pointers would compare
      // addresses.
      if (std::string_view(n) == name) continue;
      if (auto v = key->GetStringValue(n); v.ok()) keep.emplace_back(n, *v);
    }
    ASSERT_FALSE(platform::DeleteKey(RegistryRoot::LocalMachine, kKey));
    for (auto& [n, v] : keep) ASSERT_FALSE(platform::SetStringValue(RegistryRoot::LocalMachine, kKey, n, v));
  }
  // As a member it is built before the constructor body, which already sets the environment
  // through it.
  platform::testing::ScopedFolders folders;
};

TEST_F(SystemInfoTest, GathersFromRegistry) {
  auto info = detail::GatherSystemInfo();
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Name, "windows 10 pro");
  EXPECT_EQ(info->BuildNumber, "19045");
  EXPECT_EQ(info->DisplayVersion, "22H2");
  EXPECT_EQ(info->Edition, "Professional");
  EXPECT_FALSE(info->IsWindowsHome);
  // The version is made of the lower-cased product name, ReleaseId and CurrentBuild;
  // DisplayVersion has no part in it.
  EXPECT_EQ(info->Version.String(), "windows 10 pro.2009.19045");
  EXPECT_EQ(info->Language.Locale, "en-US");
  EXPECT_EQ(info->Language.ShortName, "en");
  EXPECT_EQ(info->Language.ActiveCodePage, 1252u);
  EXPECT_TRUE(logger::testing::CapturedLog::Get().Take(logger::Level::Warn).empty());
}

// A missing DisplayVersion is not an error: ReleaseId takes its place, at the price of one
// warning.
TEST_F(SystemInfoTest, DisplayVersionFallsBackToReleaseId) {
  Remove("DisplayVersion");
  auto info = detail::GatherSystemInfo();
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->DisplayVersion, "2009");
  auto warnings = logger::testing::CapturedLog::Get().Take(logger::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], testing::StartsWith("Windows version might not be up-to-date: "));
}

// Each round takes away one value and expects an error that names it and still answers to
// ErrNotExist beneath the added prefix.
TEST_F(SystemInfoTest, RequiredValuesFail) {
  struct Case {
    const char* value;
    const char* prefix;
  } cases[] = {{"ProductName", "retrieving product name: "},
               {"ReleaseId", "retrieving ReleaseId: "},
               {"CurrentBuild", "retrieving CurrentBuild: "},
               {"EditionID", "retrieving EditionID: "},
               {"BuildLabEx", "retrieving BuildLabEx: "}};
  for (const auto& c : cases) {
    Remove(c.value);
    auto info = detail::GatherSystemInfo();
    ASSERT_FALSE(info.ok()) << c.value;
    EXPECT_THAT(info.error().Message(), testing::StartsWith(c.prefix));
    EXPECT_TRUE(base::Is(info.error(), base::ErrNotExist)) << info.error().Message();
    // Puts the value back before the next round; with two missing, the error could name the
    // earlier one. Any text will do, as only presence matters here.
    ASSERT_FALSE(platform::SetStringValue(RegistryRoot::LocalMachine, kKey, c.value, "x"));
  }
  ASSERT_FALSE(platform::DeleteKey(RegistryRoot::LocalMachine, kKey));
  EXPECT_THAT(detail::GatherSystemInfo().error().Message(), testing::StartsWith("retrieving registry key: "));
}

// The edition alone decides, by exact and case-sensitive name: "core" is not a Home edition
// although "Core" is. ProductName stays "Windows 10 Pro" throughout and has no say.
TEST_F(SystemInfoTest, HomeEditions) {
  struct Case {
    const char* edition;
    bool home;
  } cases[] = {{"Core", true}, {"HomeN", true}, {"CoreCountrySpecific", true}, {"core", false}, {"Professional", false}};
  for (const auto& c : cases) {
    ASSERT_FALSE(platform::SetStringValue(RegistryRoot::LocalMachine, kKey, "EditionID", c.edition));
    auto info = detail::GatherSystemInfo();
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->IsWindowsHome, c.home) << c.edition;
  }
}

// Zeros are dropped only from the end: with Patch "5" the Minor "0" has to stay, or "windows.0.5"
// would read as "windows.5".
TEST(Version, String) {
  struct Case {
    Version v;
    std::string want;
  } cases[] = {{{"windows", "2009", "0"}, "windows.2009"},
               {{"windows", "0", "0"}, "windows"},
               {{"windows", "0", "5"}, "windows.0.5"},
               {{"windows", "2009", "19045"}, "windows.2009.19045"}};
  for (const auto& c : cases) EXPECT_EQ(c.v.String(), c.want);
}

// The short name is the part before the hyphen, or the whole locale when there is none. Failed
// lookups give "unknown" and code page 0 with one warning each, the locale's first.
TEST(LanguageInfo, ShortNamesAndFallbacks) {
  logger::testing::CapturedLog::Get().Take(logger::Level::Warn);
  auto en = detail::MakeLanguageInfo(std::string("en-US"), uint32_t{1252});
  EXPECT_EQ(en.ShortName, "en");
  EXPECT_EQ(detail::MakeLanguageInfo(std::string("de"), uint32_t{1252}).ShortName, "de");
  auto failed = detail::MakeLanguageInfo(base::Error::New("no locale"), base::Error::New("no code page"));
  EXPECT_EQ(failed.Locale, "unknown");
  EXPECT_EQ(failed.ShortName, "unknown");
  EXPECT_EQ(failed.ActiveCodePage, 0u);
  EXPECT_THAT(logger::testing::CapturedLog::Get().Take(logger::Level::Warn), testing::ElementsAre("retrieving system locale: no locale",
                                                           "retrieving system code page: no code page"));
}

// The row for B comes first, yet A wins because the order of the names counts, not that of the
// rows. B is chosen only once A has no row.
TEST(Win32Process, NamesDecideBetweenRows) {
  std::vector<Win32_Process> rows = {{.Name = "B", .ProcessID = 2}, {.Name = "A", .ProcessID = 1}};
  EXPECT_EQ(detail::SelectWin32Process({"A", "B"}, rows)->ProcessID, 1u);
  EXPECT_EQ(detail::SelectWin32Process({"A", "B"}, {rows[0]})->ProcessID, 2u);
  auto none = detail::SelectWin32Process({"A"}, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "querying WMI process '[A]' : unexpected result : []");
}

TEST(Win32Process, FindsRunningProcessByImageName) {
  // The process id keeps test runs side by side from finding each other's child.
  std::string unique = "vmmemtest-" + std::to_string(::getpid());
  testutil::NamedProcess p(unique);
  ASSERT_TRUE(p.ok());
  // The first name matches no process, so the search has to go on to the second.
  auto got = GetWin32_Process({"absent-" + unique, unique});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Name, unique);
  EXPECT_EQ(got->ProcessID, p.pid());
  EXPECT_GT(got->WorkingSetSize, 0u);
  // 14 digits of date and time, a point, 6 of microseconds and the 4 characters of "+000" make 25.
  EXPECT_EQ(got->CreationDate.size(), 25u) << got->CreationDate;
  EXPECT_THAT(got->CreationDate, testing::EndsWith("+000"));
}

TEST(HostFacts, DiskAndMemory) {
  platform::testing::TempDir dir;
  auto usage = GetDiskUsage(dir.path());
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(usage->Path, dir.path());
  EXPECT_GT(usage->Total, 0u);
  EXPECT_LE(usage->Free, usage->Total);
  auto missing = GetDiskUsage(dir.Join("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), testing::StartsWith("failed to get disk info: "));

  Memory m = MemoryInfo();
  // Also rules out the three zeros that stand for a failed lookup.
  EXPECT_GT(m.Total, 0u);
  EXPECT_LE(m.Free, m.Total);
  EXPECT_LE(m.Used, m.Total);
}

// The fraction is cut to microseconds, not rounded: .123456789 gives 123456, where rounding would
// give 123457.
TEST(WMIDateTime, Format) {
  auto t = base::ParseRFC3339("2024-01-31T12:34:56.123456789Z");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(FormatWMIDateTime(*t), "20240131123456.123456+000");
}

}  // namespace
}  // namespace norvak::system

namespace norvak::system {
namespace {

// Four threads race for the first gathering, which is set up to fail, and all must get that
// failure. This holds only while no earlier test in the process has called GetSystemInfo with the
// product name present.
TEST_F(SystemInfoTest, FirstGatheringIsFinal) {
  Remove("ProductName");
  std::vector<std::thread> callers;
  // Sized beforehand, so each thread writes its own element and no lock is needed.
  std::vector<std::string> errors(4);
  for (size_t i = 0; i < errors.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    callers.emplace_back([&, i] { errors[i] = GetSystemInfo().error().Message(); });
  }
  for (auto& t : callers) t.join();
  for (const auto& e : errors) EXPECT_THAT(e, testing::StartsWith("retrieving product name: "));
  // A fresh gathering would now get past the product name, so the unchanged error shows that the
  // first result was kept, also behind DefaultInfoGetter.
  ASSERT_FALSE(platform::SetStringValue(RegistryRoot::LocalMachine, kKey, "ProductName", "Windows 11 Home"));
  EXPECT_EQ(GetSystemInfo().error().Message(), errors[0]);
  EXPECT_EQ(DefaultInfoGetter().GetSystemInfo().error().Message(), errors[0]);
}

}  // namespace
}  // namespace norvak::system
