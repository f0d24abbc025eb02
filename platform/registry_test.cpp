#include "platform/registry.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/strings.h"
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

TEST(RegistryTest, SubKeyNamesAreDirectChildrenInCaseInsensitiveOrder) {
  ScopedFolders folders;
  const std::string open = R"(SOFTWARE\Classes\Foo\shell\open)";
  for (const char* sub : {"zeta", "Beta\\deeper\\still", "alpha", "_under", "BETA", "Ærø"}) {
    ASSERT_FALSE(SetStringValue(RegistryRoot::LocalMachine, open + "\\" + sub, "", "x"));
  }
  // A sibling whose name merely starts like the key is not below it.
  ASSERT_FALSE(SetStringValue(RegistryRoot::LocalMachine, open + "er\\other", "", "x"));
  ASSERT_FALSE(SetStringValue(RegistryRoot::LocalMachine, open, "Direct", "value"));

  using Names = std::vector<std::string>;
  auto names = ReadSubKeyNames(RegistryRoot::LocalMachine, R"(software\CLASSES\foo\Shell\Open\)");
  ASSERT_TRUE(names.ok()) << names.error().Message();
  // Compared in upper case, as the real registry does: "_" sorts after the letters. The
  // two spellings of beta are one key, listed once under one of its stored spellings.
  ASSERT_EQ(names->size(), 5u);
  EXPECT_TRUE(base::EqualFold((*names)[1], "beta")) << (*names)[1];
  (*names)[1] = "beta";
  EXPECT_EQ(*names, (Names{"alpha", "beta", "zeta", "_under", "Ærø"}));

  // A key that exists only as a parent of others, a leaf, and the hive's top level.
  EXPECT_EQ(ReadSubKeyNames(RegistryRoot::LocalMachine, "software\\classes").value_or(Names{}), Names{"Foo"});
  EXPECT_EQ(ReadSubKeyNames(RegistryRoot::LocalMachine, open + "\\alpha").value_or(Names{"?"}), Names{});
  EXPECT_EQ(ReadSubKeyNames(RegistryRoot::LocalMachine, "").value_or(Names{}), Names{"SOFTWARE"});

  EXPECT_EQ(ReadSubKeyNames(RegistryRoot::LocalMachine, open + "\\missing").error(), ErrRegistryNotExist);
  EXPECT_EQ(ReadSubKeyNames(RegistryRoot::CurrentUser, open).error(), ErrRegistryNotExist);
  EXPECT_EQ(ReadSubKeyNames(RegistryRoot::CurrentUser, "").value_or(Names{"?"}), Names{});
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
