// The desktop's container file views: a running container's folder streamed live through the
// container file-system pipe, an entry deleted in it, and an image's listing asked twice.
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

TEST_F(ProductE2ETest, TheContainerFilesystemPipeStreamsAFolderDeletesInItAndListsAnImage) {
  startProduct();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  // /etc/out leads to the VM's own /etc by an absolute link: inside the container it is the
  // container's /etc.
  const std::string id = std::string(base::TrimSpace(podman(
      {"run", "-d", "--name", "browsed", kImage, "sh", "-c",
       "mkdir -p /data/keep && echo hi > /data/a.txt && ln -s /etc /data/out && exec sleep 600"})));
  ASSERT_FALSE(id.empty());
  const std::string pipe = dir_ + "/pipes/norvakContainerFilesystem";
  auto get = [&](const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-sS", "--max-time", "30", "-w", "\n%{http_code}", "--unix-socket", pipe};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://localhost" + path);
    base::Command c("curl", args);
    return c.Output().first;
  };
  // The stream's first event lists the folder; a new file comes as the next one.
  const std::string streamFile = dir_ + "/stream.out";
  auto [ctx, stop] = base::WithCancel(kBg);
  base::Command stream(ctx, "curl", {"-sS", "-N", "--max-time", "120", "-o", streamFile, "--unix-socket", pipe,
                                     "http://localhost/container/filesystem?container-id=browsed&path=../../data"});
  ASSERT_FALSE(stream.Start());
  std::string got;
  EXPECT_TRUE(await([&] { return base::Contains(got = readFile(streamFile), R"("/data/out":{"name":"out")"); }))
      << got << "\n" << output();
  EXPECT_TRUE(base::HasPrefix(got, "data: {\"/data/a.txt\":{\"name\":\"a.txt\",\"size\":3,")) << got;
  EXPECT_TRUE(base::Contains(got, R"("linkTarget":"/etc"})")) << got;
  podman({"exec", "browsed", "sh", "-c", "echo new > /data/new.txt"});
  EXPECT_TRUE(await([&] { return base::Contains(got = readFile(streamFile), "\n\ndata: {\"/data/new.txt\":{"); }))
      << got;

  EXPECT_EQ(get("/container/filesystem?container-id=browsed&path=/data/out", {"-X", "DELETE"}), "\n200");
  EXPECT_EQ(get("/container/filesystem?container-id=browsed&path=/data/a.txt", {"-X", "DELETE"}), "\n200");
  EXPECT_EQ(get("/container/filesystem?container-id=browsed&path=/nothing", {"-X", "DELETE"}), "\n200");
  EXPECT_EQ(podman({"exec", "browsed", "sh", "-c", "ls /data; ls /etc | head -1"}), "keep\nnew.txt\n" +
            podman({"exec", "browsed", "sh", "-c", "ls /etc | head -1"}));
  EXPECT_TRUE(base::Contains(get("/container/filesystem?container-id=nope&path=/"), "\n400"));

  EXPECT_EQ(get("/image/files?id=short&paths=/"), "{\"message\":\"id with a minimum of 10 characters is required\"}\n\n400");
  const std::string image = std::string(base::TrimSpace(podman({"image", "inspect", "--format", "{{.Id}}", kImage})));
  EXPECT_EQ(get("/image/files?id=" + image + "&paths=/,/etc"), "{\"cacheHit\":false,\"files\":{}}\n\n200");
  EXPECT_EQ(get("/image/files?id=" + image + "&paths=/"), "{\"cacheHit\":true,\"files\":{}}\n\n200");
  stop();
  stream.Wait().IgnoreError();
  podman({"rm", "-f", "-t", "0", "browsed"});
  stopProduct();
}

}  // namespace
}  // namespace norvak::producttest
