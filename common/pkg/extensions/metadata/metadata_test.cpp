/*
 * Pins the metadata rules down with tables of inputs and expected results: which host pipe is
 * chosen, which socket names are accepted, and which constraints a version meets. The last test
 * goes through a real file in a temporary directory, first valid and then broken, and writes the
 * decoded record back as JSON.
 */
#include "common/pkg/extensions/metadata/metadata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "base/json.h"

namespace norvak::extensions::metadata {
namespace {

TEST(BackendConnection, HostAndVMPaths) {
  struct Case {
    std::string socket, hostSocket, name, want;
  };
  // The first two rows show that a repository and its folder name lead to the same pipe. The
  // refused host sockets are, in turn, a foreign pipe, a longer name sharing the beginning, the
  // bare prefix, and one with backslashes after it.
  const Case cases[] = {
      {"backend.sock", "", "org_ext", R"(\\.\pipe\norvakExtensions-org_ext-backend)"},
      {"backend.sock", "", "org/ext", R"(\\.\pipe\norvakExtensions-org_ext-backend)"},
      {"b.sock", R"(\\.\pipe\norvakExtensions-org_ext-mine)", "org_ext", R"(\\.\pipe\norvakExtensions-org_ext-mine)"},
      // Any other pipe is not the extension's to take: the derived one stands.
      {"b.sock", R"(\\.\pipe\norvakLinuxEngine)", "org_ext", R"(\\.\pipe\norvakExtensions-org_ext-b)"},
      {"b.sock", R"(\\.\pipe\norvakExtensions-org_extra-x)", "org_ext", R"(\\.\pipe\norvakExtensions-org_ext-b)"},
      {"b.sock", R"(\\.\pipe\norvakExtensions-org_ext-)", "org_ext", R"(\\.\pipe\norvakExtensions-org_ext-b)"},
      {"b.sock", R"(\\.\pipe\norvakExtensions-org_ext-a\..\x)", "org_ext", R"(\\.\pipe\norvakExtensions-org_ext-b)"},
  };
  for (const Case& c : cases) {
    BackendConnection b{c.socket, c.hostSocket, ""};
    EXPECT_EQ(b.GetHostPath(c.name), c.want) << c.hostSocket;
  }
  EXPECT_EQ((BackendConnection{"backend.sock", "", ""}.GetVmPath("org_ext")),
            "/run/guest-services/org_ext/backend.sock");
}

TEST(BackendConnection, OnlyPlainFileNamesAreSockets) {
  // base::Error tests true when it holds an error, so EXPECT_FALSE means accepted. "..x" passes
  // because it has no slash and is not exactly "..".
  for (std::string ok : {"backend.sock", "a", "..x"}) EXPECT_FALSE(CheckSocketName(ok)) << ok;
  for (std::string bad : {"", ".", "..", "../norvak.sock", "a/b", "/run/norvak.sock"}) {
    EXPECT_TRUE(CheckSocketName(bad)) << bad;
  }
}

TEST(VersionSupported, ConstraintsAgainstTheSupportedVersion) {
  struct Case {
    std::string constraint, version;
    bool want, err;
  };
  // "~> 0.2" allows a higher second number, "~> 0.2.0" does not. The last two rows fail on the
  // constraint and on the version in turn.
  const Case cases[] = {
      {">= 0.2.3", "0.3.4", true, false},  {"0.3.0", "0.3.4", true, false},  {"0.4.0", "0.3.4", false, false},
      {">=0.1, <0.3", "0.3.4", false, false}, {"~> 0.3.0", "0.3.4", true, false}, {"~> 0.2", "0.3.4", true, false},
      {"~> 0.2.0", "0.3.4", false, false}, {"!= 0.3.4", "0.3.4", false, false}, {"v0.3.4", "0.3.4", true, false},
      {"nonsense", "0.3.4", false, true},  {">= 1", "x", false, true},
  };
  for (const Case& c : cases) {
    auto r = VersionSupported(c.constraint, c.version);
    ASSERT_EQ(!r.ok(), c.err) << c.constraint;
    if (r.ok()) {
      EXPECT_EQ(*r, c.want) << c.constraint;
    }
  }
}

TEST(LoadMetadata, KeysMatchWithoutCaseAndFailuresCarryTheFile) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("md-load-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "metadata.json").string();
  // The temporary stream closes at the end of the statement, so the content is written out before
  // LoadMetadata reads it.
  std::ofstream(path) << R"({"NAME":"x","vm":{"Image":"i","exposes":{"socket":"s.sock"}},"unknown":1})";
  auto md = LoadMetadata(path);
  ASSERT_TRUE(md.ok()) << md.error().Message();
  EXPECT_EQ(md->Name, "x");
  EXPECT_EQ(md->Vm.Image, "i");
  EXPECT_EQ(md->Vm.Exposes.Socket, "s.sock");
  std::ofstream(path) << "not json";
  auto bad = LoadMetadata(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("reading extension metadata: not json"), std::string::npos);
  // md still holds the first, valid read.
  auto text = MarshalMetadata(*md);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->ends_with("}\n"));
  EXPECT_NE(text->find("\n  \"name\": \"x\""), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvak::extensions::metadata
