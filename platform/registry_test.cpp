#include "platform/registry.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/env_testing.h"

namespace norvak::platform {
namespace {

using testing::ScopedFolders;

constexpr const char* kKey = R"(SOFTWARE\Norvak Inc.\Norvak Desktop)";

TEST(RegistryTest, WrittenValuesReadBackWithoutRegardToCase) {
  ScopedFolders folders;
  ASSERT_FALSE(SetStringValue(RegistryRoot::LocalMachine, kKey, "AppPath", "/opt/norvak"));
  ASSERT_FALSE(SetIntegerValue(RegistryRoot::LocalMachine, kKey, "UBR", 4317));
  // The same value under another spelling replaces it.
  ASSERT_FALSE(SetStringValue(RegistryRoot::LocalMachine, R"(software\norvak inc.\NORVAK DESKTOP\)", "apppath",
                              "/opt/other"));

  auto key = OpenKey(RegistryRoot::LocalMachine, R"(Software\NORVAK INC.\norvak desktop)");
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(key->GetStringValue("AppPath").value_or("?"), "/opt/other");
  EXPECT_EQ(key->GetIntegerValue("ubr").value_or(0), 4317u);
  EXPECT_EQ(key->GetStringValue("UBR").error(), ErrUnexpectedType);
  EXPECT_EQ(key->GetIntegerValue("AppPath").error(), ErrUnexpectedType);

  base::Error missing = key->GetStringValue("InstallLocation").error();
  EXPECT_EQ(missing.Message(), "The system cannot find the file specified.");
  EXPECT_TRUE(base::Is(missing, base::ErrNotExist));

  EXPECT_FALSE(key->Close());
  EXPECT_EQ(key->Close(), ErrInvalidHandle);
  EXPECT_EQ(key->GetStringValue("AppPath").error(), ErrInvalidHandle);

  // Other hives are separate files.
  EXPECT_EQ(OpenKey(RegistryRoot::CurrentUser, kKey).error(), ErrRegistryNotExist);
}

TEST(RegistryTest, ParentKeysExistAndDeleteRemovesSubKeys) {
  ScopedFolders folders;
  EXPECT_EQ(OpenKey(RegistryRoot::LocalMachine, "SOFTWARE").error(), ErrRegistryNotExist);
  ASSERT_FALSE(SetStringValue(RegistryRoot::LocalMachine, kKey, "AppPath", "/x"));
  EXPECT_TRUE(OpenKey(RegistryRoot::LocalMachine, "SOFTWARE\\Norvak Inc.").ok());
  // A key name that merely starts like another is a different key.
  EXPECT_FALSE(OpenKey(RegistryRoot::LocalMachine, "SOFTWARE\\Norvak").ok());

  ASSERT_FALSE(DeleteKey(RegistryRoot::LocalMachine, "software\\norvak inc."));
  EXPECT_EQ(OpenKey(RegistryRoot::LocalMachine, kKey).error(), ErrRegistryNotExist);
  EXPECT_EQ(DeleteKey(RegistryRoot::LocalMachine, kKey), ErrRegistryNotExist);
}

TEST(RegistryTest, FolderFollowsEnvironment) {
  ScopedFolders folders;
  EXPECT_EQ(RegistryDir(), folders.root() + "/.local/registry");
  testing::TempDir other;
  folders.env().Set("NORVAK_REGISTRY_DIR", other.path());
  ASSERT_FALSE(SetStringValue(RegistryRoot::CurrentUser, "A", "B", "C"));
  std::ifstream hive(other.Join("HKEY_CURRENT_USER.json"));
  EXPECT_TRUE(hive.good());
}

TEST(RegistryTest, DamagedHiveIsAnErrorAndIsNotOverwritten) {
  ScopedFolders folders;
  testing::TempDir dir;
  folders.env().Set("NORVAK_REGISTRY_DIR", dir.path());
  std::ofstream(dir.Join("HKEY_LOCAL_MACHINE.json")) << "[1,2";
  auto key = OpenKey(RegistryRoot::LocalMachine, kKey);
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.error().Message().find("not a hive file"), std::string::npos);
  EXPECT_TRUE(SetStringValue(RegistryRoot::LocalMachine, kKey, "AppPath", "/x"));
  std::ifstream in(dir.Join("HKEY_LOCAL_MACHINE.json"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "[1,2");
}

}  // namespace
}  // namespace norvak::platform
