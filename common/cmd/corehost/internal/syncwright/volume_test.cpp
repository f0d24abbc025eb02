// A sidecar's volume gets the ownership and mode it asks for only while it is empty, as the
// engine shows the volume to its containers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engineclient/enginetest/engine.h"
#include "sync/pkg/synchronization/endpoint/local/local.h"

namespace norvak::corehost::syncwright {
namespace {

namespace fs = std::filesystem;
using sync::endpoint::local::SetVolumeOwnershipAndPermissionsIfEmpty;

TEST(SidecarVolume, OnlyAnEmptyVolumeTakesTheOwnershipAndModeThroughTheEngine) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine program on this machine";
  auto engine = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  auto image = (*engine)->ImportBusybox();
  ASSERT_TRUE(image.ok()) << image.error().Message();
  // The volumes folder as a sidecar sees it: each volume's folder under its name, here the
  // folders that the engine's volumes are bound to.
  const fs::path volumes = fs::path((*engine)->Dir()) / "volumes-seen-by-sidecar";
  fs::create_directories(volumes / "fresh");
  fs::create_directories(volumes / "used");
  for (const char* name : {"fresh", "used"}) {
    auto created = (*engine)->Run({"volume", "create", "--opt", "type=none", "--opt",
                                   "device=" + (volumes / name).string(), "--opt", "o=bind", name});
    ASSERT_TRUE(created.ok()) << created.error().Message();
  }
  // The engine fixes up an empty volume's owner when a container first mounts it; a sidecar
  // runs with its volumes mounted, so they have been mounted before the call.
  auto mounted = (*engine)->Run({"run", "--rm", "-v", "fresh:/data", "localhost/busybox:latest", "sh", "-c", "true"});
  ASSERT_TRUE(mounted.ok()) << mounted.error().Message();
  auto wrote = (*engine)->Run({"run", "--rm", "-v", "used:/data", "localhost/busybox:latest", "sh", "-c",
                               "echo kept > /data/file"});
  ASSERT_TRUE(wrote.ok()) << wrote.error().Message();
  struct stat before {};
  ASSERT_EQ(::stat((volumes / "used").c_str(), &before), 0);

  sync::filesystem::OwnershipSpecification owner{1234, 2345};
  for (const char* name : {"fresh", "used"})
    EXPECT_FALSE(SetVolumeOwnershipAndPermissionsIfEmpty(name, &owner, 0750, volumes.string())) << name;

  struct stat fresh {};
  ASSERT_EQ(::stat((volumes / "fresh").c_str(), &fresh), 0);
  EXPECT_EQ(fresh.st_uid, 1234u);
  EXPECT_EQ(fresh.st_gid, 2345u);
  EXPECT_EQ(fresh.st_mode & 07777, 0750u);
  auto seen = [&](const char* name) {
    auto out = (*engine)->Run({"run", "--rm", "-v", std::string(name) + ":/data", "localhost/busybox:latest", "busybox", "stat",
                               "-c", "%u %g %a", "/data"});
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().Message());
    return out.ok() ? *out : "";
  };
  EXPECT_EQ(seen("fresh"), "1234 2345 750\n");
  EXPECT_EQ(seen("used"), std::to_string(before.st_uid) + " " + std::to_string(before.st_gid) + " " +
                              [&] {
                                char b[8];
                                std::snprintf(b, sizeof b, "%o", before.st_mode & 07777);
                                return std::string(b);
                              }() + "\n")
      << "a volume with contents was changed";
  auto kept = (*engine)->Run({"run", "--rm", "-v", "used:/data", "localhost/busybox:latest", "busybox", "cat", "/data/file"});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, "kept\n");
}

TEST(SidecarVolume, MissingFoldersAreReportedByStep) {
  const fs::path top = fs::temp_directory_path() / ("sidecar-volumes-" + std::to_string(getpid()));
  fs::remove_all(top);
  fs::create_directories(top / "volumes");
  struct Case {
    std::string volumes, name, prefix;
  } cases[] = {
      {(top / "absent").string(), "v", "unable to open volumes directory: "},
      {(top / "volumes").string(), "absent", "unable to open volume root: "},
      {(top / "volumes").string(), "../volumes", "unable to open volume root: "},
  };
  for (const auto& c : cases) {
    auto err = SetVolumeOwnershipAndPermissionsIfEmpty(c.name, nullptr, 0700, c.volumes);
    EXPECT_TRUE(err.Message().starts_with(c.prefix)) << c.name << ": " << err.Message();
  }
  fs::remove_all(top);
}

}  // namespace
}  // namespace norvak::corehost::syncwright
