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

  // A name that is a path of the VM's view of the drives is no volume: the host folder it names
  // is neither emptied nor filled.
  const std::string victim = drives() + "/c/Users/me/victim";
  fs::create_directories(victim);
  std::ofstream(victim + "/keep") << "mine\n";
  for (const std::string route : {"/volume/empty?volume=%2Fmnt%2Fhost%2Fc%2FUsers%2Fme%2Fvictim",
                                  "/volume/import/file?volume=%2Fmnt%2Fhost%2Fc%2FUsers%2Fme%2Fvictim&source=C:%5Cx.tar",
                                  "/volume/empty?volume=..%2F..%2Frun%2Fdesktop%2Fmnt%2Fhost%2Fc%2FUsers%2Fme%2Fvictim"}) {
    auto [answer, answerErr] = postBackend(route);
    EXPECT_TRUE(base::Contains(answer, "invalid volume name") && base::HasSuffix(answer, "\n400")) << route << ": " << answer;
  }
  EXPECT_EQ(readFile(victim + "/keep"), "mine\n");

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

  // An import fills a volume the engine has; a name it lacks is refused before any helper runs.
  auto [missing, err4] =
      postBackend("/volume/import/file?volume=restored&source=C:%5CUsers%5Cme%5Cbackups%5Cdata.tar.zst");
  EXPECT_TRUE(base::Contains(missing, "no such volume: restored") && base::HasSuffix(missing, "\n500")) << missing;
  podman({"volume", "create", "restored"});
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

// The desktop's volume browser: its pipe reaches the service in the VM, which sees the
// engine's own volume folders; a link a container planted that leads out of the volume is
// listed but not followed. The development environments' agent counts in the same folders.
TEST_F(ProductE2ETest, TheVolumeBrowserAndDevEnvPipesReachTheVolumesInTheVM) {
  startProduct();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  podman({"run", "--rm", "-v", "browsed:/v", kImage, "sh", "-c",
          "mkdir /v/dir && echo hello > /v/dir/a.txt && echo gone > /v/old.txt && ln -s /etc/hostname /v/out"});
  auto onPipe = [&](const std::string& pipe, std::vector<std::string> args) {
    // The pipe is a proxy: this header routes a request to the VM's service behind it.
    std::vector<std::string> all = {"-sS", "--max-time", "30", "-w", "\n%{http_code}", "-H",
                                    "X-NorvakDesktop-Host: vm.norvak.internal", "--unix-socket", dir_ + "/pipes/" + pipe};
    all.insert(all.end(), args.begin(), args.end());
    base::Command c("curl", all);
    return c.Output().first;
  };
  auto vc = [&](std::vector<std::string> args) { return onPipe("norvakVolumeContents", std::move(args)); };
  std::string list = vc({"http://localhost/volume-contents?volume=browsed&directory=/"});
  EXPECT_TRUE(base::Contains(list, R"({"name":"dir","type":"directory","size":0.005859375,"mode":"drwx)")) << list << "\n" << output();
  EXPECT_TRUE(base::Contains(list, R"({"name":"out","type":"file",)")) << list;
  EXPECT_TRUE(base::Contains(vc({"http://localhost/volumes"}), R"("name":"browsed")"));
  EXPECT_EQ(vc({"http://localhost/volume-file-content?volumeId=browsed&targetPath=dir/a.txt"}),
            "{\"contents\":\"hello\\n\"}\n\n200");
  std::string out = vc({"http://localhost/volume-file-content?volumeId=browsed&targetPath=out"});
  EXPECT_TRUE(base::HasSuffix(out, "\n400")) << out;
  EXPECT_EQ(vc({"-H", "Content-Type: application/json", "--data-binary",
                R"({"volumeId":"browsed","targetPath":"dir/a.txt","contents":"edited"})",
                "http://localhost/volume-file-content"}),
            "\"edited\"\n\n200");
  const std::string zip = dir_ + "/browsed.zip";
  EXPECT_EQ(vc({"-o", zip, "http://localhost/save-content?volume=browsed&name=dir"}), "\n200");
  base::Command tested("unzip", {"-t", zip});
  auto [unzipped, unzipErr] = tested.Output();
  EXPECT_FALSE(unzipErr) << unzipped;
  EXPECT_TRUE(base::Contains(unzipped, "testing: a.txt")) << unzipped;
  EXPECT_EQ(vc({"-X", "DELETE", "http://localhost/volume-contents?volume=browsed&name=old.txt"}), "\n200");
  EXPECT_EQ(podman({"run", "--rm", "-v", "browsed:/v", kImage, "sh", "-c", "cat /v/dir/a.txt; ls /v"}),
            "editeddir\nout\n");

  // The development environments' counters: the agent in the VM searches the volume of an
  // environment named "demo" that was cloned an hour ago; ".git" does not count.
  podman({"run", "--rm", "-v", "volume-demo:/v", kImage, "sh", "-c",
          "mkdir -p /v/src /v/.git && echo a > /v/a.txt && echo b > /v/src/b.txt && echo h > /v/.git/HEAD"});
  const std::string cloned = base::FormatRFC3339(base::Now() - std::chrono::hours(1));
  std::string counters = onPipe("norvakDevEnvVolumes", {"--data-binary",
                             R"([{"name":"demo","origin":"single","CloningDate":")" + cloned +
                                 R"("},{"name":"demo","origin":"localsingle","repository":"/"}])",
                             "http://localhost/metrics"});
  EXPECT_EQ(counters,
            R"({"devenvs_modified":1,"devenvs_total_modified_files":4,"devenvs_compose_modified":0,)"
            R"("devenvs_compose_total_modified_files":0,"devenvs_local_modified":0,"devenvs_local_total_modified_files":0,)"
            R"("devenvs_local_compose_modified":0,"devenvs_local_compose_total_modified_files":0})"
            "\n\n200")
      << output();
  stopProduct();
}

}  // namespace
}  // namespace norvak::producttest
