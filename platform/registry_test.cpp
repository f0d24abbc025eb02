#include "platform/registry.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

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

TEST(RegistryTest, BinaryValuesEmptyKeysAndValueRemoval) {
  ScopedFolders folders;
  const char* run = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run)";
  EXPECT_EQ(CreateKey(RegistryRoot::CurrentUser, run).value_or(false), true);
  EXPECT_EQ(CreateKey(RegistryRoot::CurrentUser, run).value_or(true), false);
  auto empty = OpenKey(RegistryRoot::CurrentUser, run);
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(empty->GetBinaryValue("Norvak Desktop").error(), ErrRegistryNotExist);

  const std::vector<uint8_t> bytes{0x03, 0x00, 0xff, 0x10};
  ASSERT_FALSE(SetBinaryValue(RegistryRoot::CurrentUser, run, "Norvak Desktop", bytes));
  auto key = OpenKey(RegistryRoot::CurrentUser, run);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->GetBinaryValue("norvak desktop").value_or(std::vector<uint8_t>{}), bytes);
  EXPECT_EQ(key->GetStringValue("Norvak Desktop").error(), ErrUnexpectedType);

  ASSERT_FALSE(DeleteValue(RegistryRoot::CurrentUser, run, "NORVAK DESKTOP"));
  EXPECT_EQ(DeleteValue(RegistryRoot::CurrentUser, run, "Norvak Desktop"), ErrRegistryNotExist);
  EXPECT_EQ(OpenKey(RegistryRoot::CurrentUser, run)->GetBinaryValue("Norvak Desktop").error(), ErrRegistryNotExist);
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

TEST(RegistryTest, MultiStringValuesRoundTripAndKeepTheirType) {
  ScopedFolders folders;
  using Strings = std::vector<std::string>;
  const Strings orgs{"a", "b c", "", "Ærø"};
  ASSERT_FALSE(SetStringsValue(RegistryRoot::LocalMachine, kKey, "Orgs", orgs));
  ASSERT_FALSE(SetStringsValue(RegistryRoot::LocalMachine, kKey, "None", {}));
  ASSERT_FALSE(SetStringValue(RegistryRoot::LocalMachine, kKey, "Text", "a"));
  ASSERT_FALSE(SetIntegerValue(RegistryRoot::LocalMachine, kKey, "Count", 7));

  auto key = OpenKey(RegistryRoot::LocalMachine, kKey);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(key->GetStringsValue("orgs").value_or(Strings{"?"}), orgs);
  EXPECT_EQ(key->GetStringsValue("None").value_or(Strings{"?"}), Strings{});

  enum Getter { String, Integer, List };
  struct Case {
    std::string value;
    Getter getter;
    base::Error want;
  };
  const Case cases[] = {
      {"Text", List, ErrUnexpectedType},     {"Count", List, ErrUnexpectedType},
      {"Missing", List, ErrRegistryNotExist}, {"Orgs", String, ErrUnexpectedType},
      {"Orgs", Integer, ErrUnexpectedType},  {"None", String, ErrUnexpectedType},
  };
  for (const Case& c : cases) {
    base::Error got = c.getter == String    ? key->GetStringValue(c.value).error()
                      : c.getter == Integer ? key->GetIntegerValue(c.value).error()
                                            : key->GetStringsValue(c.value).error();
    EXPECT_EQ(got, c.want) << c.value << " as getter " << c.getter << ": " << got.Message();
  }

  // A list replaced by a string is a string from then on.
  ASSERT_FALSE(SetStringValue(RegistryRoot::LocalMachine, kKey, "ORGS", "single"));
  key = OpenKey(RegistryRoot::LocalMachine, kKey);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->GetStringValue("Orgs").value_or("?"), "single");
  EXPECT_EQ(key->GetStringsValue("Orgs").error(), ErrUnexpectedType);
}

TEST(RegistryTest, DamagedHiveIsAnErrorAndIsNotOverwritten) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"not JSON", "[1,2", "not a hive file"},
      {"keys not an object", R"({"keys": []})", "not a hive file"},
      // Refused even when the bad list belongs to another key than the one read.
      {"list holding a number", R"({"keys": {"Other": {"Orgs": ["a", 1]}, "SOFTWARE": {"x": "y"}}})",
       R"(value "Orgs" of key "Other" is a list holding a non-string)"},
      {"list holding a list", R"({"keys": {"Other": {"Orgs": [["a"]]}}})", "is a list holding a non-string"},
  };
  for (const Case& c : cases) {
    ScopedFolders folders;
    testing::TempDir dir;
    folders.env().Set("NORVAK_REGISTRY_DIR", dir.path());
    std::ofstream(dir.Join("HKEY_LOCAL_MACHINE.json")) << c.content;
    auto key = OpenKey(RegistryRoot::LocalMachine, "SOFTWARE");
    ASSERT_FALSE(key.ok()) << c.name;
    EXPECT_NE(key.error().Message().find(c.error), std::string::npos) << c.name << ": " << key.error().Message();
    EXPECT_TRUE(ReadSubKeyNames(RegistryRoot::LocalMachine, "").error()) << c.name;
    EXPECT_TRUE(SetStringValue(RegistryRoot::LocalMachine, kKey, "AppPath", "/x")) << c.name;
    EXPECT_TRUE(SetStringsValue(RegistryRoot::LocalMachine, kKey, "Orgs", {"a"})) << c.name;
    std::ifstream in(dir.Join("HKEY_LOCAL_MACHINE.json"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, c.content) << c.name;
  }
}

// A hive is read again once another writer changed it: in place (even within one tick of the
// file clock and with the same size), by a file renamed over it, or by its removal.
TEST(RegistryTest, ChangesByOtherWritersAreSeenAtTheNextRead) {
  auto write = [](const std::string& path, const char* value) {
    std::ofstream(path) << R"({"keys": {"SOFTWARE": {"v": ")" << value << R"("}}})";
  };
  auto read = [] {
    auto key = OpenKey(RegistryRoot::LocalMachine, "SOFTWARE");
    return key.ok() ? key->GetStringValue("v").value_or("?") : key.error().Message();
  };
  struct Case {
    const char* name;
    bool settle;  // the first version is old enough to be kept
    std::function<void(const std::string&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"in place at once", false, [&](const std::string& p) { write(p, "b"); }, "b"},
      {"in place later", true, [&](const std::string& p) { write(p, "b"); }, "b"},
      {"renamed over", true,
       [&](const std::string& p) {
         write(p + ".new", "b");
         std::filesystem::rename(p + ".new", p);
       },
       "b"},
      {"removed", true, [](const std::string& p) { std::filesystem::remove(p); },
       "The system cannot find the file specified."},
  };
  for (const Case& c : cases) {
    ScopedFolders folders;
    testing::TempDir dir;
    folders.env().Set("NORVAK_REGISTRY_DIR", dir.path());
    const std::string path = dir.Join("HKEY_LOCAL_MACHINE.json");
    write(path, "a");
    if (c.settle) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The second read may come from what the first one kept.
    EXPECT_EQ(read(), "a") << c.name;
    EXPECT_EQ(read(), "a") << c.name;
    c.change(path);
    EXPECT_EQ(read(), c.want) << c.name;
  }
}

TEST(RegistryKeyNotifierTest, ReportsChangesInTheKeysSubtreeOnly) {
  ScopedFolders folders;
  constexpr const char* kLxss = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Lxss)";
  const RegistryRoot hkcu = RegistryRoot::CurrentUser;
  EXPECT_EQ(RegistryKeyNotifier::Open(hkcu, kLxss).error(), ErrRegistryNotExist);
  ASSERT_FALSE(SetStringValue(hkcu, kLxss, "DefaultDistribution", "{a}"));
  auto n = RegistryKeyNotifier::Open(hkcu, kLxss);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  // Waits a moment for a change that must not be reported.
  auto quiet = [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
    auto got = (*n)->Wait(ctx);
    cancel();
    return got.ok() && !*got;
  };
  struct Case {
    std::string name;
    std::function<base::Error()> change;
    bool reported;
  };
  std::vector<Case> cases = {
      {"a sub-key's value", [&] { return SetIntegerValue(hkcu, std::string(kLxss) + R"(\{a})", "State", 1); }, true},
      {"the same value again", [&] { return SetIntegerValue(hkcu, std::string(kLxss) + R"(\{a})", "State", 1); }, false},
      {"a key beside it", [&] { return SetIntegerValue(hkcu, R"(SOFTWARE\Other)", "X", 1); }, false},
      {"another hive", [&] { return SetIntegerValue(RegistryRoot::LocalMachine, kLxss, "X", 1); }, false},
      {"a key's name in another case", [&] { return SetStringValue(hkcu, R"(software\microsoft\windows\currentversion\lxss)", "DefaultDistribution", "{b}"); }, true},
      {"a sub-key removed", [&] { return DeleteKey(hkcu, std::string(kLxss) + R"(\{a})"); }, true},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE((*n)->Arm());
    ASSERT_FALSE(tc.change());
    if (tc.reported) {
      auto got = (*n)->Wait(base::Context::Background());
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(*got);
    } else {
      EXPECT_TRUE(quiet());
    }
  }
  // A change made before the wait begins is reported too.
  ASSERT_FALSE((*n)->Arm());
  ASSERT_FALSE(SetStringValue(hkcu, kLxss, "DefaultDistribution", "{c}"));
  EXPECT_TRUE(*(*n)->Wait(base::Context::Background()));
}

}  // namespace
}  // namespace norvak::platform
