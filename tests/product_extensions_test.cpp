// An extension installed through the running product: its service runs as a Compose project in
// the VM's engine, its socket answers on the extension's host pipe, and an update keeps the
// project's volumes.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

TEST_F(ProductE2ETest, AnExtensionsServiceAnswersOnItsHostPipeAndAnUpdateKeepsItsVolume) {
  // A private folder stands for the marketplace: no deny list in it, so nothing is denied.
  fs::create_directories(dir_ + "/marketplace/extensions");
  startProduct({"NORVAK_MARKETPLACE_ORIGIN=file://" + dir_ + "/marketplace"});
  if (HasFatalFailure()) return;
  // The image: a busybox root with the backend, its metadata and its Compose file.
  const std::string root = dir_ + "/extension-root";
  fs::create_directories(root + "/bin");
  fs::copy_file(*base::LookPath("busybox"), root + "/bin/busybox");
  for (const char* tool : {"sh", "mkdir"}) fs::create_symlink("busybox", root + "/bin/" + tool);
  fs::copy_file(NORVAK_UNIXHTTP_PATH, root + "/bin/unixhttp");
  std::ofstream(root + "/metadata.json")
      << R"({"icon":"icon.svg","vm":{"composefile":"norvak-compose.yaml","exposes":{"socket":"backend.sock"}}})";
  std::ofstream(root + "/icon.svg") << "<svg/>";
  std::ofstream(root + "/norvak-compose.yaml")
      << "services:\n  backend:\n    image: ${DESKTOP_PLUGIN_IMAGE}\n"
         "    command: [\"/bin/unixhttp\", \"/run/guest-services/backend.sock\", \"/data/starts\"]\n"
         "    volumes:\n      - data:/data\nvolumes:\n  data: {}\n";
  base::Command tar("tar", {"-C", root, "-cf", dir_ + "/extension.tar", "."});
  ASSERT_FALSE(tar.Run());
  podman({"import", "--change", "LABEL com.norvak.desktop.extension.api.version=>=0.2.0", "--change",
          "LABEL org.opencontainers.image.title=Counter", dir_ + "/extension.tar", "localhost/counter:1"});
  podman({"tag", "localhost/counter:1", "localhost/counter:2"});

  auto pipeCurl = [&](const std::string& pipe, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args = {"-sS", "--max-time", "300", "-w", "\n%{http_code}", "--unix-socket",
                                     dir_ + "/pipes/" + pipe};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back("http://ipc" + path);
    base::Command c("curl", args);
    return c.Output().first;
  };
  // The image is in no marketplace: the user allows others.
  std::string set = pipeCurl("norvakBackendApiServer", "/app/settings", R"({"onlyMarketplaceExtensions":false})");
  ASSERT_TRUE(base::HasSuffix(set, "\n200")) << set;
  std::string installed = pipeCurl("norvakExtensionManagerAPI", "/extensions/localhost%2Fcounter%3A1/install");
  ASSERT_TRUE(base::Contains(installed, R"(Extension \"Counter\" installed successfully)")) << installed << output();
  EXPECT_FALSE(base::Contains(installed, "\"error\":true")) << installed;

  const std::string backend = "norvakExtensions-localhost_counter-backend";
  std::string answer;
  EXPECT_TRUE(await([&] { return (answer = pipeCurl(backend, "/")) == "starts=1\n\n200"; })) << answer << output();
  // The project runs in the VM's engine under the extension's labels.
  const std::string running =
      podman({"ps", "--filter", "label=com.norvak.desktop.extension", "--format", "{{.Names}} {{.Labels}}"});
  EXPECT_TRUE(base::Contains(running, "com.norvak.desktop.extension.name:Counter")) << running;
  // The user's engine pipe keeps the extension's containers out of its listing.
  base::Command ps("curl", {"-sS", "--max-time", "30", "--unix-socket", socket_, "http://localhost/v1.43/containers/json"});
  std::string listed = ps.Output().first;
  EXPECT_TRUE(base::HasPrefix(listed, "[")) << listed;
  EXPECT_FALSE(base::Contains(listed, "com.norvak.desktop.extension")) << listed;

  std::string updated = pipeCurl("norvakExtensionManagerAPI", "/extensions/localhost%2Fcounter%3A2/update");
  EXPECT_FALSE(base::Contains(updated, "\"error\":true")) << updated << output();
  // The new version's service found the count the first one left in the volume.
  EXPECT_TRUE(await([&] { return (answer = pipeCurl(backend, "/")) == "starts=2\n\n200"; })) << answer << output();

  std::string removed = pipeCurl("norvakExtensionManagerAPI", "/extensions/localhost%2Fcounter%3A2/uninstall");
  EXPECT_FALSE(base::Contains(removed, "\"error\":true")) << removed;
  EXPECT_EQ(pipeCurl("norvakExtensionManagerAPI", "/extensions?ignoreStatus=true"), "[]\n\n200");
  EXPECT_EQ(podman({"ps", "-a", "--filter", "label=com.norvak.desktop.extension", "-q"}), "");
  stopProduct();
}

}  // namespace
}  // namespace norvak::producttest
