/*
 * Runs the approver against a real engine, and in one test a registry started for it, to check
 * that its decisions hold with real layers, digests and error texts. Each test starts its own
 * engine, prepares images, fills a backend's settings and only then calls Started, which returns
 * after the initial load. The tests skip themselves where no engine service is available. The two
 * backends differ in whether the registry can answer.
 */
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/pkg/sealcell/mount-approver/approver.h"
#include "common/pkg/sealcell/mount-approver/engine.h"
#include "common/pkg/httpclient/httpclient.h"
#include "registry/client/client.h"
#include "standins/registry/registry.h"
#include "engineclient/enginetest/engine.h"
#include "engineclient/reference/reference.h"

namespace norvak::sealcell::mount_approver {
namespace {

// A backend whose registry knows no image: every local image is local-only.
class OfflineBackend : public Backend {
 public:
  Settings settings;
  base::Result<Settings> GetSettings(const base::Context&) override { return settings; }
  base::Result<std::string> GetImageDigestFromRepo(const base::Context&, const std::string& ref) override {
    return base::Errorf("no registry serves %s", ref);
  }
  base::Result<std::vector<std::string>> IntegratedDistros(const base::Context&) override {
    return std::vector<std::string>{};
  }
};

// A backend whose registry digests come from a registry of ours, asked as the backend asks:
// only for name[:tag] references.
class RegistryBackend : public OfflineBackend {
 public:
  base::Result<std::string> GetImageDigestFromRepo(const base::Context& ctx, const std::string& ref) override {
    auto r = engineclient::reference::ParseNormalizedNamed(ref);
    if (!r.ok()) return r.error();
    // Fails on a digest reference instead of echoing the digest, so a needless query by the
    // approver does not go unnoticed.
    if (!r->Digest.empty()) return base::Errorf("reference %s carries a digest", ref);
    std::string tag = r->Tag.empty() ? "latest" : r->Tag;
    registry::Named name;
    name.Path = r->Path;
    // The domain goes into the base URL and only the path into the name. Plain http matches the
    // test registry, which the engine also reaches with TLS verification off.
    auto repo = registry::client::NewRepository(name, "http://" + r->Domain, nullptr);
    if (!repo.ok()) return repo.error();
    auto d = (*repo)->Tags(ctx)->Get(ctx, tag);
    if (!d.ok()) return d.error();
    return d->Digest;
  }
};

const std::string kSocket = "/run/guest-services/norvak.container-proxy.sock";

// An image one layer above `from`, committed as `to`.
void CommitDerived(engineclient::enginetest::Engine& e, const std::string& from, const std::string& to) {
  ASSERT_TRUE(e.Run({"create", "--name", "c", from, "/bin/sh"}).ok());
  std::string file = e.Dir() + "/added";
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before cp reads it.
  std::ofstream(file) << "x";
  ASSERT_TRUE(e.Run({"cp", file, "c:/added"}).ok());
  auto committed = e.Run({"commit", "c", to});
  ASSERT_TRUE(committed.ok()) << committed.error().Message();
}

// An approver over the engine, its initial load done.
std::unique_ptr<MountApprover> Started(engineclient::enginetest::Engine& e, std::shared_ptr<Backend> backend) {
  auto cli = newNorvakClient(e.Host());
  if (!cli.ok()) return nullptr;
  auto approver = std::make_unique<MountApprover>(std::move(backend), NewEngine(*cli), false);
  if (approver->Init(base::Context::Background())) return nullptr;
  approver->WaitInitDone();
  return approver;
}

TEST(MountApproverWithEngine, RefusesWhatTheEngineLacksOrTheListOmits) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine service on this machine";
  auto engine = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  auto& e = **engine;
  ASSERT_TRUE(e.ImportBusybox("localhost/busybox:latest").ok());
  // The derived image has busybox's layers plus one, which is how the refusal can name
  // localhost/busybox:latest as its parent.
  CommitDerived(e, "localhost/busybox:latest", "localhost/derived:1");
  auto backend = std::make_shared<OfflineBackend>();
  backend->settings = {true, {"localhost/busybox:*"}, false};
  auto approver = Started(e, backend);
  ASSERT_TRUE(approver);
  {
    struct Case {
      std::string image;
      std::string error;
    } cases[] = {
        {"localhost/ghost:1", "No such image: localhost/ghost:1"},
        {"localhost/derived:1",
         "sealcell: Norvak socket mount denied for container with image \"localhost/derived:1\"; image is not in the "
         "allowed list. If you wish to allow it, add the image name to the Norvak socket image list in the Norvak "
         "Desktop admin-settings. Alternatively add its parent image (localhost/busybox:latest) to the Norvak socket "
         "image list in admin-settings and set allowDerivedImages to true."},
        // The wildcard-tag repository resolves the tag through the registry, which does not know it.
        {"localhost/busybox:latest", "sealcell: error while checking if image is allowed to mount Norvak socket: "
                                     "failed to get digest for image localhost/busybox:latest from repo: no registry "
                                     "serves localhost/busybox:latest"},
    };
    for (const auto& c : cases) {
      std::string image = c.image;
      auto err = approver->IsAllowed(image, {{kSocket}});
      EXPECT_EQ(err ? err.Message() : "", c.error);
      EXPECT_EQ(image, c.image);
      // IsAllowed may rewrite its argument, so the name is set again. With a path that is not one
      // of the guarded sockets the same image passes, even the one the engine lacks.
      image = c.image;
      EXPECT_FALSE(approver->IsAllowed(image, {{"/var/run/other.sock"}}));
    }
  }
}

// An image pulled from a registry and listed by tag is pinned to the digest the registry
// gives; an image built on it locally passes when derived images are allowed.
TEST(MountApproverWithEngine, PinsListedImagesToTheRegistryDigest) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine service on this machine";
  auto registry = standins::registry::Server::Start();
  ASSERT_TRUE(registry.ok()) << registry.error().Message();
  auto engine = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  auto& e = **engine;
  const std::string app = (*registry)->Host() + "/team/app:1";
  ASSERT_TRUE(e.ImportBusybox("localhost/busybox:latest").ok());
  auto pushed = e.Run({"push", "--tls-verify=false", "localhost/busybox:latest", app});
  ASSERT_TRUE(pushed.ok()) << pushed.error().Message();
  // Drops the local name first, so that the pull below brings the image in under the registry's
  // name and with the registry's digest.
  ASSERT_TRUE(e.Run({"rmi", "localhost/busybox:latest"}).ok());
  auto pulled = e.Run({"pull", "--tls-verify=false", app});
  ASSERT_TRUE(pulled.ok()) << pulled.error().Message();
  // Asks the registry server directly, which gives an expected value that does not pass through
  // the approver or its backend.
  std::string digest = (*registry)->ManifestDigest("team/app", "1");
  ASSERT_FALSE(digest.empty());
  CommitDerived(e, app, "localhost/derived:1");
  auto backend = std::make_shared<RegistryBackend>();
  backend->settings = {true, {app}, true};
  auto approver = Started(e, backend);
  ASSERT_TRUE(approver);
  {
    struct Case {
      std::string image;
      std::string pinned;
    } cases[] = {
        {app, (*registry)->Host() + "/team/app@" + digest},
        {(*registry)->Host() + "/team/app@" + digest, (*registry)->Host() + "/team/app@" + digest},
        {"localhost/derived:1", "localhost/derived:1"},
    };
    // The tag form loses its tag and gains the digest: /team/app:1 becomes /team/app@ and the
    // digest. The digest form is already pinned and stays as it is. The derived image is not
    // listed itself; it passes through its parent's layers and keeps its local name.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.image);
      std::string image = c.image;
      auto err = approver->IsAllowed(image, {{kSocket}});
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(image, c.pinned);
    }
  }
}

}  // namespace
}  // namespace norvak::sealcell::mount_approver
