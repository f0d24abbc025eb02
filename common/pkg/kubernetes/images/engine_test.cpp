// The pull against the real engine service, from the registry stand-in holding the cluster's
// mirror images.
#include "common/pkg/kubernetes/images/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "engineclient/enginetest/engine.h"
#include "standins/registry/kubernetes.h"

namespace norvak::kubernetes::images {
namespace {

namespace fs = std::filesystem;

TEST(PullKubernetesOnEngine, TheMirrorsImagesArriveUnderTheClustersNamesAndAMissingOneStopsThePull) {
  if (!engineclient::enginetest::Available() || geteuid() != 0) GTEST_SKIP() << "no engine service";
  auto registry = standins::registry::Server::Start();
  ASSERT_TRUE(registry.ok()) << registry.error().Message();
  // Not "norvak": the engine takes a local short name for any name that ends with it, and the
  // cluster's own images are "norvak/...".
  const std::string repo = (*registry)->Host() + "/k8s-mirror";
  standins::registry::KubernetesImageOptions o;
  o.repository = repo;
  o.nodePrograms = "/opt/node";
  auto digest = standins::registry::PutKubernetesImages(**registry, o);
  ASSERT_TRUE(digest.ok()) << digest.error().Message();

  // The engine speaks plain HTTP to the stand-in, as to any registry configured insecure.
  const std::string conf = fs::temp_directory_path() / ("kube-images-registries-" + std::to_string(getpid()));
  std::ofstream(conf) << "[[registry]]\nlocation = \"" << (*registry)->Host() << "\"\ninsecure = true\n";
  struct Remove {
    std::string path;
    ~Remove() {
      ::unsetenv("CONTAINERS_REGISTRIES_CONF");
      std::error_code ec;
      fs::remove(path, ec);
    }
  } removeConf{conf};
  ::setenv("CONTAINERS_REGISTRIES_CONF", conf.c_str(), 1);
  auto engine = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost((*engine)->Host())});
  ASSERT_TRUE(client.ok());
  auto images = NewEngineImageClient(*client);
  const auto ctx = base::Context::Background();

  base::Error pulled = PullKubernetes(ctx, *images, std::nullopt, repo);
  ASSERT_FALSE(pulled) << pulled.Message();
  for (const auto& [expected, mirror] : ImageTable(repo)) {
    EXPECT_EQ(images->ImageExists(ctx, expected).value_or(false), true) << expected;
    EXPECT_EQ(images->ImageExists(ctx, mirror).value_or(true), false) << mirror;
  }
  auto binaries = (*engine)->Run({"image", "inspect", "--format", "{{.Digest}}", BinariesImage(repo)});
  ASSERT_TRUE(binaries.ok());
  EXPECT_EQ(std::string(base::TrimSpace(*binaries)), *digest);

  // Present now: a second pull only looks.
  (*registry)->ClearRequests();
  ASSERT_FALSE(PullKubernetes(ctx, *images, std::nullopt, repo));
  EXPECT_TRUE((*registry)->Requests().empty());

  // A mirror that lacks one image: the pull names it and keeps the ones before.
  ASSERT_TRUE((*engine)->Run({"rmi", "-f", "registry.k8s.io/etcd:3.5.16-0"}).ok());
  (*registry)->Fail("/desktop-kubernetes-etcd/manifests/3.5.16-0", 404, "application/json",
                    R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})", 20);
  base::Error err = PullKubernetes(ctx, *images, std::nullopt, repo);
  EXPECT_TRUE(err.Message().starts_with("pulling tag \"registry.k8s.io/etcd:3.5.16-0\": ")) << err.Message();
  EXPECT_EQ(images->ImageExists(ctx, "norvak/desktop-storage-provisioner:v2.0").value_or(false), true);
  (*client)->Close().IgnoreError();
}

}  // namespace
}  // namespace norvak::kubernetes::images
