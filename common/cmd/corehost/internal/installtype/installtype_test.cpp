/*
 * Runs getInstallationType against a registry kept in a temporary folder, named through
 * NORVAK_REGISTRY_DIR, and checks both the returned type and the log lines left behind. Each case
 * gets its own folder, so a value written for one case cannot reach the next. The captured log is
 * shared by the cases and is therefore emptied just before the call under test.
 */
#include "common/cmd/corehost/internal/installtype/installtype.h"

#include <gtest/gtest.h>

#include "base/regex.h"
#include "common/pkg/logger/logger_testing.h"
#include "platform/env_testing.h"
#include "platform/registry.h"

namespace norvak::corehost::installtype {
namespace {

constexpr const char* kMsiKey = R"(SOFTWARE\Norvak Inc.\Norvak Desktop)";
constexpr const char* kUninstallKey = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Norvak Desktop)";

TEST(InstallationType, ReadsTheKeyOfTheInstallerFlavour) {
  struct Case {
    std::string name;
    std::string flavour;
    const char* key;  // where the value is written; nullptr: nothing written
    const char* value;  // nullptr: the key exists without the value
    std::string want;
    bool failureLogged;
  } cases[] = {
      {"exe installer", "exe", kUninstallKey, "exe", "exe", false},
      {"store install", "exe", kUninstallKey, "msstore", "msstore", false},
      {"msi installer", "msi", kMsiKey, "msi", "msi", false},
      {"upper-case text was not written by an installer", "msi", kMsiKey, "MSI", "undefined", false},
      {"unknown text", "exe", kUninstallKey, "zip", "undefined", false},
      {"the other flavour's key is not read", "msi", kUninstallKey, "exe", "undefined", false},
      {"missing key", "exe", nullptr, nullptr, "undefined", false},
      {"key without the value", "exe", kUninstallKey, nullptr, "undefined", true},
  };
  auto& captured = logger::testing::CapturedLog::Get();
  for (const auto& c : cases) {
    platform::testing::TempDir dir;
    platform::testing::ScopedEnv env;
    env.Set("NORVAK_REGISTRY_DIR", dir.path());
    if (c.key) {
      // A case with a key but no value writes another name, so the key exists while InstallType is
      // missing. That reaches the logged failure instead of the silent missing-key path.
      const char* name = c.value ? "InstallType" : "InstallLocation";
      ASSERT_FALSE(platform::SetStringValue(platform::RegistryRoot::LocalMachine, c.key, name, c.value ? c.value : "C:/x"));
    }
    (void)captured.Take();
    EXPECT_EQ(getInstallationType(c.flavour), c.want) << c.name;
    auto lines = captured.Take();
    // The timing line always; the failure line only where the value could not be read.
    ASSERT_EQ(lines.size(), c.failureLogged ? 2u : 1u) << c.name;
    if (c.failureLogged) {
      EXPECT_EQ(lines[0], "failed to get InstallType value") << c.name;
    }
    EXPECT_TRUE(base::Regexp::MustCompile(R"(^Installation source '[a-z]+' found in \d+\.\d{6}s$)").MatchString(lines.back()))
        << c.name << ": " << lines.back();
    // The pattern above accepts any lower-case word between the quotes, so the exact type needs
    // this separate check.
    EXPECT_NE(lines.back().find("'" + c.want + "'"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace norvak::corehost::installtype
