/*
 * Checks how references become names, folders and project names, and where the compose file may
 * land. The tables run New and SetHostComposeFile on a fixed root, so the expected paths are plain
 * text and no folder has to exist.
 */
#include "common/pkg/extensions/extension/extension.h"

#include <gtest/gtest.h>

namespace norvak::extensions::extension {
namespace {

TEST(ParseImage, ReferencesGiveTheirOrgRepoTagFolderAndProject) {
  struct Case {
    std::string ref, org, repo, tag, folder, project;
  };
  // A reference with no tag is expected to give an empty tag, not a default one. The "ghcr.io"
  // rows show that a dot stays in the folder name but turns into a dash in the project name.
  const Case cases[] = {
      {"alpine", "", "alpine", "", "alpine", "alpine-desktop-extension"},
      {"org/name:0.1.0", "org", "org/name", "0.1.0", "org_name", "org_name-desktop-extension"},
      {"norvak.io/library/alpine:3", "", "alpine", "3", "alpine", "alpine-desktop-extension"},
      {"ghcr.io/ns/ext:1", "ns", "ghcr.io/ns/ext", "1", "ghcr.io_ns_ext", "ghcr-io_ns_ext-desktop-extension"},
      {"org/my.ext", "org", "org/my.ext", "", "org_my.ext", "org_my-ext-desktop-extension"},
      // The namespace goes only as a whole component: these keep folders of their own.
      {"mylibrary/app", "mylibrary", "mylibrary/app", "", "mylibrary_app", "mylibrary_app-desktop-extension"},
      {"myapp", "", "myapp", "", "myapp", "myapp-desktop-extension"},
      {"ghcr.io/library/x", "ghcr.io", "ghcr.io/x", "", "ghcr.io_x", "ghcr-io_x-desktop-extension"},
  };
  for (const Case& c : cases) {
    auto e = New(c.ref, "/root");
    ASSERT_TRUE(e.ok()) << c.ref << ": " << e.error().Message();
    EXPECT_EQ(e->Image, c.ref);
    EXPECT_EQ(e->Org, c.org) << c.ref;
    EXPECT_EQ(e->Repo, c.repo) << c.ref;
    EXPECT_EQ(e->Tag, c.tag) << c.ref;
    EXPECT_EQ(e->InstallPath.DirectoryName, c.folder) << c.ref;
    EXPECT_EQ(e->InstallPath.Path, "/root/" + c.folder);
    EXPECT_EQ(e->GetComposeProjectName(), c.project) << c.ref;
  }
  EXPECT_FALSE(New("Upper/Case", "/root").ok());
  // "%zz" is no valid escape, so New fails while decoding, before the reference is parsed.
  EXPECT_FALSE(New("%zz", "/root").ok());
  auto escaped = New("org%2Fname%3A1.0", "/root");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped->Repo, "org/name");
  // Image keeps the escaped text it was given, while Repo comes from the decoded form.
  EXPECT_EQ(escaped->Image, "org%2Fname%3A1.0");
}

TEST(InstallPath, TheLayoutOfOneExtension) {
  InstallPath p = NewInstallPath("/x", "org/name");
  EXPECT_EQ(p.MetadataFile, "/x/org_name/metadata.json");
  EXPECT_EQ(p.ImageInspectFile, "/x/org_name/.extension/image-inspect.json");
  EXPECT_EQ(p.VM, "/x/org_name/vm");
  EXPECT_EQ(p.Host, "/x/org_name/host");
  EXPECT_EQ(p.UI, "/x/org_name/ui");
}

TEST(SetHostComposeFile, TheComposeFileStaysInTheVMFolder) {
  struct Case {
    std::string composefile, image, want;
    bool ok;
  };
  // The path "a/../../metadata.json" would land at "/x/o_n/metadata.json", still in the
  // extension's folder but outside vm, so it must fail. A bare "/" names the vm folder itself,
  // which is no file.
  const Case cases[] = {
      {"", "img", "/x/o_n/vm/norvak-compose.yaml", true},
      {"compose.yaml", "", "/x/o_n/vm/compose.yaml", true},
      {"/sub/compose.yaml", "", "/x/o_n/vm/sub/compose.yaml", true},
      {"../../../home/u/.bashrc", "", "", false},
      {"a/../../metadata.json", "", "", false},
      {"..", "", "", false},
      {"/", "", "", false},
  };
  for (const Case& c : cases) {
    Extension e;
    e.InstallPath = NewInstallPath("/x", "o/n");
    metadata::VmExtension vm;
    vm.Composefile = c.composefile;
    vm.Image = c.image;
    base::Error err = e.SetHostComposeFile(vm);
    EXPECT_EQ(!err, c.ok) << c.composefile << ": " << err.Message();
    // A refused name leaves ComposeFilePath unset, so the path is compared on success alone.
    if (c.ok) {
      EXPECT_EQ(e.ComposeFilePath, c.want);
    }
  }
}

}  // namespace
}  // namespace norvak::extensions::extension
