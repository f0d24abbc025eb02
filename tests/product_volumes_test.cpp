// Volume operations as the UI asks for them, through the backend API, with the helper images
// the installation ships: nothing is pulled and no setting names an image.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

TEST_F(ProductE2ETest, AVolumeIsClonedExportedAndImportedWithTheShippedHelpers) {
  const std::string backups = drives() + "/c/Users/me/backups";
  fs::create_directories(backups);
  startProduct();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  // The test image holds busybox and a few of its names: the scripts bring in the rest.
  const std::string tools = "busybox mkdir -p /usr/bin /sbin /usr/sbin && busybox --install -s && ";
  // Contents a byte-for-byte copy must keep: modes, owners, a hidden name, a link, an empty folder.
  const std::string fill = tools +
      "mkdir -p /v/sub/empty && echo hello > /v/a.txt && echo hidden > /v/.hidden && chmod 640 /v/a.txt && "
      "chown 1234:55 /v/.hidden && ln -s a.txt /v/sub/link";
  podman({"run", "--rm", "-v", "data:/v", kImage, "sh", "-c", fill});
  const std::string list = tools + "cd /v && find . | sort | while read f; do stat -c '%n %a %u:%g %F' \"$f\"; done; cat a.txt";
  const std::string want = podman({"run", "--rm", "-v", "data:/v", kImage, "sh", "-c", list});
  ASSERT_TRUE(base::Contains(want, "./.hidden 644 1234:55 regular file")) << want;

  auto [cloned, err] = postBackend("/volume/clone?volume=data&destVolume=copy");
  EXPECT_EQ(cloned, "\n200") << output();
  EXPECT_EQ(podman({"run", "--rm", "-v", "copy:/v", kImage, "sh", "-c", list}), want);

  auto [exported, err2] = postBackend("/volume/export/file?volume=data&path=C:%5CUsers%5Cme%5Cbackups&fileName=data.tar.zst");
  EXPECT_EQ(exported, "\n200") << output();
  EXPECT_TRUE(fs::exists(backups + "/data.tar.zst")) << output();
  base::Command listed("tar", {"--zstd", "-tvf", backups + "/data.tar.zst"});
  auto [names, tarErr] = listed.Output();
  EXPECT_FALSE(tarErr) << tarErr.Message();
  EXPECT_TRUE(base::Contains(names, "./sub/link -> a.txt")) << names;

  auto [imported, err3] =
      postBackend("/volume/import/file?volume=restored&source=C:%5CUsers%5Cme%5Cbackups%5Cdata.tar.zst");
  EXPECT_EQ(imported, "\n200") << output();
  EXPECT_EQ(podman({"run", "--rm", "-v", "restored:/v", kImage, "sh", "-c", list}), want);

  // The helpers came from the installation, by the digests the build recorded.
  const std::string images = podman({"images", "--digests", "--format", "{{.Repository}}@{{.Digest}}"});
  EXPECT_TRUE(base::Contains(images, "registry.norvak.example/library/busybox@sha256:")) << images;
  EXPECT_TRUE(base::Contains(images, "registry.norvak.example/norvak/alpine-tar-zstd@sha256:")) << images;
  EXPECT_TRUE(base::Contains(output(), "Loading image registry.norvak.example/library/busybox@sha256:")) << output();
  EXPECT_FALSE(base::Contains(output(), "Pulling")) << output();
  stopProduct();
  // The user's archive stays where the export put it.
  EXPECT_TRUE(fs::exists(backups + "/data.tar.zst"));
}

}  // namespace
}  // namespace norvak::producttest
