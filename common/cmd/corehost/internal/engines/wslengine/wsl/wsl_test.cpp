#include "common/cmd/corehost/internal/engines/wslengine/wsl/wsl.h"

#include <gtest/gtest.h>

namespace norvak::corehost::engines::wslengine::wsl {
namespace {

TEST(ToWSLPath, AWindowsPathBecomesItsPathUnderTheDriveLetter) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{
           {R"(C:\Program Files\P\boot.iso)", "/c/Program Files/P/boot.iso"},
           {R"(D:\data\iso)", "/d/data/iso"},
           {R"(C:\)", "/c/."},
           {R"(E:\a\.\b\..\c\\d)", "/e/a/c/d"},
           {R"(C:\..\x)", "/c/x"},
           {"c:/Users/me", "/c/Users/me"},
       }) {
    auto got = toWSLPath(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(ToWSLPath, APathWithoutADriveIsRefusedWithItsName) {
  for (const char* in : {"relative\\path", "", "C:", "C:relative", "\\\\server\\share\\x"}) {
    auto got = toWSLPath(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_NE(got.error().Message().find("getting absolute path for"), std::string::npos) << got.error().Message();
  }
}

TEST(WslPaths, KindlingPathsComeFromTheInitializedImagesAndNameTheFailingOne) {
  wslPaths p;
  auto empty = p.GetKindlingPaths();
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().Message().find("converting WSL base image path"), std::string::npos);

  Paths in;
  in.Wsl.KindlingVersion = "v1";
  in.OsmasonBoot = R"(C:\Program Files\Norvak\resources\norvak-desktop.iso)";
  p.Initialize(in);
  auto cliMissing = p.GetKindlingPaths();
  ASSERT_FALSE(cliMissing.ok());
  EXPECT_NE(cliMissing.error().Message().find("converting WSL CLI image path"), std::string::npos);

  in.WSLCLIISO = R"(C:\Program Files\Norvak\resources\wsl\norvak-wsl-cli.iso)";
  p.Initialize(in);
  auto got = p.GetKindlingPaths();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->first, "/c/Program Files/Norvak/resources/norvak-desktop.iso");
  EXPECT_EQ(got->second, "/c/Program Files/Norvak/resources/wsl/norvak-wsl-cli.iso");
  EXPECT_EQ(p.Paths().KindlingVersion, "v1");
}

}  // namespace
}  // namespace norvak::corehost::engines::wslengine::wsl
