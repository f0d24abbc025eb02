// The backend's resyncer as a user meets it: a started container's published port answers and
// its host binds are registered with the file server; once the container stops both go; the
// engine's network is routed through the VM, also after the VM started again.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "engineclient/client/client.h"
#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

TEST_F(ProductE2ETest, TheResyncerFollowsTheEnginesContainersAndNetworks) {
  const std::string site = drives() + "/c/Users/me/site";
  fs::create_directories(site);
  std::ofstream(site + "/index.html") << "followed\n";
  fs::create_directories(root_ + "/.config/Norvak");
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "wslEnableGrpcfuse": true, "filesharingDirectories": ["C:\\Users\\me"]})";
  startProduct();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host_)});
  ASSERT_TRUE(client.ok());

  const int port = freePort();
  ASSERT_GT(port, 0);
  const std::string web = createWebServer(**client, "followed", port, {"C:\\Users\\me\\site:/www"});
  ASSERT_FALSE(web.empty());
  ASSERT_FALSE((*client)->ContainerStart(kBg, web, {}));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string got;
  EXPECT_TRUE(await([&] { return (got = curlURL(url).first) == "followed\n"; })) << got << "\n" << output();
  const std::vector<std::string> registered = {web + R"( C:\Users\me\site=/www)"};
  EXPECT_EQ(fileServerRegistrations(), registered);

  // Stopped, the container loses its port and its binds' registration: the file server no
  // longer watches a folder for a container that does not run.
  ASSERT_FALSE((*client)->ContainerStop(kBg, web, {}));
  EXPECT_TRUE(await([&] { return curlURL(url).second; })) << "still answering on " << url;
  std::vector<std::string> left;
  EXPECT_TRUE(await([&] { return (left = fileServerRegistrations()).empty(); })) << base::Join(left, "\n");
  // Started again, it has both again.
  ASSERT_FALSE((*client)->ContainerStart(kBg, web, {}));
  EXPECT_TRUE(await([&] { return curlURL(url).first == "followed\n"; })) << output();
  EXPECT_TRUE(await([&] { return (left = fileServerRegistrations()) == registered; })) << base::Join(left, "\n");

  // The engine's bridge network is routed through the VM, and routed again once a killed VM has
  // started again with a virtual network of its own.
  auto count = [&](const std::string& text) {
    const std::string out = output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
    return n;
  };
  EXPECT_TRUE(await([&] { return count("adding route 10.88.0.0/16 via") == 1; })) << output();
  killVMAndStartAgain();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(await([&] { return count("adding route 10.88.0.0/16 via") == 2; })) << output();
  // What ran before the VM went is registered no more.
  EXPECT_TRUE(await([&] { return (left = fileServerRegistrations()).empty(); })) << base::Join(left, "\n");

  podman({"rm", "-f", "-a"});
  stopProduct();
  EXPECT_EQ(readFile(site + "/index.html"), "followed\n");
}

}  // namespace
}  // namespace norvak::producttest
