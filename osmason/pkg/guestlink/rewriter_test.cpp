/*
 * Checks the rewriter against a fake mount manager that logs its calls, so the tests see both the
 * rewritten mount and what was asked of the manager. One rewriter serves the whole table of cases,
 * with the log cleared before each; a second one, made without a manager, covers the plain join
 * with the distribution's root.
 */
#include "osmason/pkg/guestlink/rewriter.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace norvak::osmason::guestlink {
namespace {

// Records what it is asked and publishes under "/vm".
class fakeManager : public proxy::WslMountManager {
 public:
  // The log line is written before the check, so a refused source is recorded too: "src" leaves
  // "src rprivate" and then fails.
  base::Result<std::pair<std::string, proxy::RewriteMountSourceKind>> AddMount(const std::string& source,
                                                                              const std::string& propagation) override {
    calls.push_back(source + " " + propagation);
    if (!source.starts_with("/")) return base::Errorf("%s is not an absolute path", source);
    return std::pair<std::string, proxy::RewriteMountSourceKind>{"/vm" + source, "wsl2DistroFile"};
  }
  uint64_t Mark() override { return 0; }
  base::Error Sync(uint64_t, const std::vector<engineclient::api::types::container::Summary>&,
                   const std::vector<engineclient::api::types::swarm::Service>&) override {
    return {};
  }
  std::vector<std::string> calls;
};

TEST(CrossDistroMountRewriterTest, BindsArePublishedAndTheEngineSocketIsProxied) {
  // Captured by reference, so a case can switch the isolation mode of a rewriter that already
  // exists. This works only if the rewriter asks the getter at each mount and keeps no early copy.
  bool isolation = false;
  auto settings = [&] {
    proxy::Settings s;
    s.ContainerIsolation = isolation;
    return s;
  };
  auto manager = std::make_shared<fakeManager>();
  auto rw = NewCrossDistroMountRewriter("Ubuntu", "/run/desktop/mnt/host/wsl/Ubuntu", manager, settings);
  ASSERT_TRUE(rw.ok()) << rw.error().Message();
  // Making the rewriter has already published the engine socket, once.
  ASSERT_EQ(manager->calls, (std::vector<std::string>{"/var/run/norvak.sock rprivate"}));
  manager->calls.clear();

  struct Case {
    std::string name;
    proxy::Mount in;
    bool isolation;
    // No value means that the result carries no mount, as for volumes and tmpfs.
    std::optional<std::string> wantSource;
    std::string wantKind;
    bool wantStop;
    // wantCall is the source, a space and the propagation. An empty propagation that was given
    // stays empty, so that case ends in a space, while a missing one becomes "rprivate". An empty
    // wantCall means the manager is not asked, which holds for the engine socket because it was
    // published beforehand.
    std::string wantCall, wantErr;
  };
  std::vector<Case> cases = {
      {"volume", {.Type = "volume", .Source = "data", .Target = "/d"}, false, std::nullopt, "", false, "", ""},
      {"tmpfs", {.Type = "tmpfs", .Target = "/t"}, false, std::nullopt, "", false, "", ""},
      {"engine socket", {.Type = "bind", .Source = "/var/run/norvak.sock", .Target = "/var/run/norvak.sock"}, false,
       "/vm/var/run/norvak.sock", "norvakSocketProxied", true, "", ""},
      {"engine socket, isolated", {.Type = "bind", .Source = "/var/run/norvak.sock", .Target = "/s"}, true,
       "/run/guest-services/Ubuntu.norvak.container-proxy.sock", "norvakSocketProxied", true, "", ""},
      {"home folder, no bind options", {.Type = "bind", .Source = "/home/u/src", .Target = "/src"}, false,
       "/vm/home/u/src", "wsl2DistroFile", false, "/home/u/src rprivate", ""},
      {"bind options with an empty propagation",
       {.Type = "bind", .Source = "/var/lib/norvak/x", .Target = "/x", .Propagation = ""}, false, "/vm/var/lib/norvak/x",
       "wsl2DistroFile", false, "/var/lib/norvak/x ", ""},
      {"rshared", {.Type = "bind", .Source = "/srv", .Target = "/srv", .Propagation = "rshared"}, false, "/vm/srv",
       "wsl2DistroFile", false, "/srv rshared", ""},
      {"relative", {.Type = "bind", .Source = "src", .Target = "/src"}, false, std::nullopt, "", false, "src rprivate",
       "src is not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    isolation = c.isolation;
    manager->calls.clear();
    auto got = (*rw)->RewriteMount(base::Context::Background(), c.in);
    EXPECT_EQ(manager->calls.empty() ? "" : manager->calls[0], c.wantCall);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.wantErr);
      // A failed result holds no value, so the checks below must not read it.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Mount ? std::optional(got->Mount->Source) : std::nullopt, c.wantSource);
    if (got->Mount) {
      EXPECT_EQ(got->Mount->Target, c.in.Target);
    }
    EXPECT_EQ(got->SourceKind, c.wantKind);
    EXPECT_EQ(got->Stop, c.wantStop);
  }

  // Without a manager the VM reaches the source through the distribution's root.
  auto plain = NewCrossDistroMountRewriter("Ubuntu", "/run/desktop/mnt/host/wsl/Ubuntu", nullptr, settings);
  ASSERT_TRUE(plain.ok());
  isolation = false;
  // Two leading slashes show that all of them are stripped: one left over would make the join
  // discard the distribution's root.
  auto got = (*plain)->RewriteMount(base::Context::Background(), {.Type = "bind", .Source = "//home/u", .Target = "/u"});
  ASSERT_TRUE(got.ok() && got->Mount);
  EXPECT_EQ(got->Mount->Source, "/run/desktop/mnt/host/wsl/Ubuntu/home/u");
  EXPECT_EQ(got->SourceKind, "");
}

}  // namespace
}  // namespace norvak::osmason::guestlink
