// A build tool's builder on the product's engine, as forgewatch keeps it: the build engine image
// brought in through the engine pipe, a builder of the container driver created and booted
// through forgewatch's routes, its node and the context's own builder listed with what their
// engines answered, the node reached and built through by a build tool over the command line's
// exec, and the builder deleted with its container and state.
#include "standins/craftmilld/image/image_testing.h"
#include "tests/buildengine_state.h"
#include "tests/product_test.h"

namespace norvak::producttest {

void ProductE2ETest::importBuildEngineImage() {
  auto tarball = standins::craftmilld::image::testing::ImageTarball(dir_, NORVAK_CRAFTMILLD_PATH, NORVAK_MORTISE_PATH);
  ASSERT_TRUE(tarball.ok()) << tarball.error().Message();
  std::vector<std::string> import = {"import"};
  import.insert(import.end(), standins::craftmilld::image::testing::kImageChanges.begin(),
                standins::craftmilld::image::testing::kImageChanges.end());
  import.insert(import.end(), {*tarball, "tavro/craftmill:millctl-stable-1"});
  podman(import);
  fs::remove(*tarball);
}

void ProductE2ETest::buildNodeOnTheEngine() {
  // The driver's default image, which no registry here serves: the engine's own copy boots.
  importBuildEngineImage();
  // The node's state volume holds the stand-in's scripted state before the node first starts.
  const std::string node = "millctl_craftmill_product0";
  podman({"volume", "create", node + "_state"});
  podman({"run", "--rm", "--network", "none", "-v", node + "_state:/s", kImage, "sh", "-c",
          std::string("printf '%s' '") + buildengine::buildnodes::kState + "' > /s/state.json"});
  if (HasFailure()) return;

  const std::string builds = dir_ + "/pipes/norvakDesktopBuildServer";
  // forgewatch's API, on its pipe in corehost's pipe folder.
  auto forgewatch = [&](const std::string& path, const std::string& body) {
    return backend(path, body, "norvakDesktopBuildServer");
  };
  const std::string created = forgewatch(
      "/builders", R"({"name":"product","driver":"norvak-container","bootstrap":true,"craftmilldFlags":)"
                   R"(["--state","/var/lib/craftmill/state.json","--record","/var/lib/craftmill/calls.jsonl"]})");
  ASSERT_EQ(created, "product\n200") << created << "\n" << output();
  // The container driver's node asks its engine for the network entitlement its builds need.
  EXPECT_EQ(podman({"inspect", "--format", "{{json .Config.Cmd}}", node}),
            R"(["--state","/var/lib/craftmill/state.json","--record","/var/lib/craftmill/calls.jsonl",)"
            R"("--allow-insecure-entitlement=network.host"])" "\n");

  // The builders' stream lists the new builder's node running, with the version its engine
  // gave over the daemon's standard streams through the engine pipe; and the context's builder,
  // whose engine answers the build engine's upgrade through corehost's proxy with the engine's
  // own 404, so that the engine driver gives way to the container driver, whose node for the
  // context has no container: inactive.
  std::string listed;
  EXPECT_TRUE(await([&] {
    base::Command c("curl", {"-sS", "-N", "--max-time", "1", "--unix-socket", builds, "http://ipc/builders/stream"});
    listed = c.Output().first;
    return base::Contains(listed, R"("Name":"product","Driver":"norvak-container")") &&
           base::Contains(listed, R"("product0":{"Status":"running","Version":"v-node")") &&
           base::Contains(listed, R"({"Name":"desktop-linux","Driver":"norvak","Nodes":[{"Name":"desktop-linux",)"
                                  R"("Driver":"norvak-container","EndpointAddr":"desktop-linux"}])") &&
           base::Contains(listed, R"("desktop-linux":{"Status":"inactive")");
  })) << listed;
  const std::string upgrade = postEngine("/grpc", "");
  EXPECT_TRUE(upgrade.ends_with("\n404")) << upgrade;

  // A build tool reaches the node through the installation's command line, builds a user's
  // build there and shows its progress.
  const std::string bin = dir_ + "/buildtool-bin";
  fs::create_directories(bin);
  fs::create_symlink(app_ + "/resources/bin/norvak.exe", bin + "/norvak");
  base::Command check(NORVAK_BUILDENGINE_CHECK_PATH, {});
  check.Env = std::vector<std::string>{"HOME=" + root_ + "/home", "NORVAK_FOLDERS_ROOT=" + root_,
                                       "NORVAK_PIPE_DIR=" + dir_ + "/pipes", "NORVAK_BUILD_NODE=" + node,
                                       "PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin"};
  auto [checked, checkErr] = check.CombinedOutput();
  EXPECT_FALSE(checkErr) << checkErr.Message() << "\n" << checked;
  EXPECT_TRUE(base::Contains(checked, "[  PASSED  ] 1 test.")) << checked;

  // Deleted through forgewatch: the container and its state go.
  EXPECT_EQ(forgewatch("/builders/product/delete", "{}"), "\n200");
  EXPECT_EQ(podman({"ps", "--all", "--quiet", "--filter", "name=" + node}), "");
  EXPECT_EQ(podman({"volume", "ls", "--quiet", "--filter", "name=" + node}), "");
}

}  // namespace norvak::producttest
