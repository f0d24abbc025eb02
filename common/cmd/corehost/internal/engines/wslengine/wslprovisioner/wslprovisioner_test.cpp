#include "common/cmd/corehost/internal/engines/wslengine/wslprovisioner/wslprovisioner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_any.h"
#include "base/process.h"
#include "common/pkg/windows/vhdx/vhdx.h"
#include "platform/registry.h"
#include "standins/wsl/wsl_testing.h"

namespace norvak::corehost::engines::wslengine::wslprovisioner {
namespace {

namespace fs = std::filesystem;
namespace wsldistro = windows::wsl::wsldistro;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint64_t kMiB = 1048576;

// A file that cannot be opened reads as empty text, so a check for "" also holds when the file
// does not exist.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Paths : WslPaths {
  // The version matches the one SetUp writes into the image. It can be changed between two starts
  // to ask for a new system distribution.
  std::string bootstrapTar, dataTar, version = "v1";
  std::string BootstrapTarPath() override { return bootstrapTar; }
  std::string DataTarPath() override { return dataTar; }
  std::string KindlingVersion() override { return version; }
};

// Records what the provisioner asked of kindling and storewell.
struct RecordingStarter : Starter {
  // One entry for each call, holding its extra arguments. An empty entry is a start without a data
  // disk, which differs from no start at all.
  std::vector<std::vector<std::string>> bootstraps;
  std::vector<std::string> keptAlive;
  base::Error bootstrap(const base::Context&, TaskGroup&, std::vector<std::string> extraArgs) override {
    bootstraps.push_back(std::move(extraArgs));
    return {};
  }
  base::Error keepalive(const base::Context&, const std::string& distro, TaskGroup&, base::Duration) override {
    keptAlive.push_back(distro);
    return {};
  }
};

struct Flags : features::Query {
  std::map<std::string, bool> on;
  // Looking up an unknown name inserts false, so a flag that a test does not set counts as off.
  bool IsEnabled(const base::Context&, const features::FeatureName& name) override { return on[name]; }
};

struct Tracker : MigrationTracker {
  std::vector<EventMonodistroMigration> events;
  void TrackEvent(const EventMonodistroMigration& e) override { events.push_back(e); }
};

// The stand-in's operations, with the listing replaced.
struct ScriptedList : wsldistro::wslDistro {
  std::function<base::Result<DistroMap>()> list;
  ScriptedList() : wslDistro(windows::wsl::wslexec::NewWSLExec()) {}
  base::Result<DistroMap> ListDistros(const base::Context&) override { return list(); }
};

class ProvisionerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system image carries its version and a storewell that accepts "unmount".
    ASSERT_FALSE(norvak::wsl::testing::MakeImage(dir_, dir_ + "/unused.tar"));
    // Written after MakeImage, which creates the image directory, and before the archive is
    // packed. The line break at the end makes the version check depend on its trimming.
    std::ofstream(dir_ + "/image/etc/kindling_version") << "v1\n";
    // Legacy mode runs this inside a newly imported data distribution and fails the start when it
    // fails, so the image needs a program here that succeeds.
    std::ofstream(dir_ + "/image/storewell") << "#!/bin/sh\nexit 0\n";
    // The owner needs the execute permission for the script to run as a command.
    fs::permissions(dir_ + "/image/storewell", fs::perms::owner_all);
    base::Command tar("tar", {"-C", dir_ + "/image", "-cf", dir_ + "/image.tar", "."});
    ASSERT_FALSE(tar.Run());
    paths_->bootstrapTar = paths_->dataTar = dir_ + "/image.tar";
    settings_.CustomWslDistroDir = dir_ + "/distros";
    // A negative threshold turns compaction off, so a test that wants it has to set its own value.
    settings_.WslDiskCompactionThresholdGb = -1;
  }

  std::shared_ptr<shimWslProvisioner> Provisioner(std::shared_ptr<features::Query> flags) {
    return std::make_shared<shimWslProvisioner>(wsl_, paths_, starter_, std::move(flags), tracker_);
  }
  std::vector<std::string> Registered() {
    std::vector<std::string> names;
    auto listed = wsl_->ListDistros(bg_);
    for (auto& [name, d] : *listed) names.push_back(name);
    return names;
  }
  std::string Attached() { return ReadAll(dir_ + "/wsl/attached"); }
  std::string DiskPath() { return dir_ + "/distros/disk/norvak_data.vhdx"; }

  norvak::wsl::testing::ScopedStandIn standIn_{"/tmp/norvak-wslprovisioner-test-", NORVAK_WSL_PATH};
  const std::string dir_ = standIn_.dir();
  base::Context bg_ = base::Context::Background();
  std::shared_ptr<wsldistro::WSLDistro> wsl_ = wsldistro::NewWSLDistro();
  std::shared_ptr<Paths> paths_ = std::make_shared<Paths>();
  std::shared_ptr<RecordingStarter> starter_ = std::make_shared<RecordingStarter>();
  std::shared_ptr<Tracker> tracker_ = std::make_shared<Tracker>();
  EngineSettings settings_;
};

TEST_F(ProvisionerTest, LegacyModeDeploysBothDistributions) {
  auto flags = std::make_shared<Flags>();  // "WSL2MonoDistroP1" off
  auto p = Provisioner(flags);
  // Nothing has been started yet, so there is no delegate to send the stop to.
  EXPECT_EQ(p->TerminateNorvakWslDistros(bg_).Message(), "unexpected nil delegate on termination");

  TaskGroup group;
  ASSERT_FALSE(p->Bootstrap(bg_, settings_, group));
  EXPECT_THAT(Registered(), ElementsAre("norvak-desktop", "norvak-desktop-data"));
  EXPECT_THAT(starter_->keptAlive, ElementsAre("norvak-desktop-data"));
  // One start with no extra arguments: the outer list has one element, and that element is empty.
  EXPECT_THAT(starter_->bootstraps, ElementsAre(std::vector<std::string>{}));
  EXPECT_TRUE(fs::exists(dir_ + "/distros/data/rootfs/storewell"));
  EXPECT_FALSE(fs::exists(DiskPath()));
  EXPECT_TRUE(tracker_->events.empty());  // only the first flag: no migration

  ASSERT_FALSE(p->TerminateNorvakWslDistros(bg_));
  // Keeping data: the system distribution goes, the data distribution stays.
  ASSERT_FALSE(p->Unprovision(bg_, settings_.CustomWslDistroDir, true));
  EXPECT_THAT(Registered(), ElementsAre("norvak-desktop-data"));
  // The system distribution is already gone and there has been no data disk, so this removal also
  // shows that things already absent do not make it fail.
  ASSERT_FALSE(p->Unprovision(bg_, settings_.CustomWslDistroDir, false));
  EXPECT_TRUE(Registered().empty());
}

TEST_F(ProvisionerTest, MonoModeAttachesTheDataDiskAndKeepsAnUpToDateSystem) {
  settings_.WslDiskCompactionThresholdGb = 0;  // compact at every stop
  // The missing feature query plays no part in the choice here, because the disk created below
  // already decides the mode.
  auto p = Provisioner(nullptr);
  // A disk made with the identifier many disks once shared gets its own.
  fs::create_directories(dir_ + "/distros/disk");
  ASSERT_FALSE(windows::vhdx::Create(DiskPath(), kDataDiskSize));
  windows::vhdx::Identifier shared{0x57, 0xde, 0x6a, 0xa9, 0x38, 0x48, 0xea, 0x48,
                                   0x97, 0xa9, 0xde, 0x02, 0x79, 0x0a, 0xdc, 0xb4};
  ASSERT_FALSE(windows::vhdx::SetIdentifier(bg_, DiskPath(), shared));

  TaskGroup group;
  ASSERT_FALSE(p->Bootstrap(bg_, settings_, group));
  EXPECT_THAT(Registered(), ElementsAre("norvak-desktop"));
  auto meta = windows::vhdx::Metadata(DiskPath());
  ASSERT_TRUE(meta.ok());
  // The identifier is read back from the file, so the argument given to the starter is checked
  // against what the disk really carries.
  const std::string id = windows::vhdx::IdentifierText(meta->ID);
  EXPECT_NE(id, kSharedDiskIdentifier);
  ASSERT_EQ(starter_->bootstraps.size(), 1u);
  EXPECT_THAT(starter_->bootstraps[0], ElementsAre("--data-disk", id));
  EXPECT_EQ(Attached(), DiskPath() + "\n");
  EXPECT_TRUE(starter_->keptAlive.empty());

  // Data the VM wrote and deleted: zeros that the stop gives back.
  const uint64_t empty = fs::file_size(DiskPath());
  // Writes 4 MiB of zeros at the start of the virtual disk, which makes the dynamically growing
  // file larger although it holds nothing worth keeping.
  base::Command write("qemu-io", {"-c", "write -P 0 0 4M", DiskPath()});
  ASSERT_FALSE(write.Run());
  // Without this check the size comparison after the stop could pass with no compaction at all.
  ASSERT_GT(fs::file_size(DiskPath()), empty);
  // A marker in the system distribution: it survives for as long as the distribution is kept and
  // disappears when it is imported again.
  ASSERT_FALSE(wsl_->RunCommand(bg_, {"-d", "norvak-desktop", "-e", "touch", "/root/kept"}).second);
  ASSERT_FALSE(p->TerminateNorvakWslDistros(bg_));
  EXPECT_EQ(Attached(), "");
  EXPECT_EQ(fs::file_size(DiskPath()), empty);

  // The next start keeps the system distribution whose version is the desired one, and the
  // disk, even one WSL still holds.
  ASSERT_FALSE(wsl_->MountVhdx(bg_, DiskPath()).second);
  ASSERT_FALSE(p->Bootstrap(bg_, settings_, group));
  // Reading the marker works, so the distribution was not replaced.
  EXPECT_FALSE(wsl_->RunCommand(bg_, {"-d", "norvak-desktop", "-e", "cat", "/root/kept"}).second);
  EXPECT_THAT(starter_->bootstraps[1], ElementsAre("--data-disk", id));
  ASSERT_FALSE(p->TerminateNorvakWslDistros(bg_));

  // A new desired version imports it afresh.
  paths_->version = "v2";
  // The archive still carries "v1". The start succeeds all the same, because the version is
  // compared before an import and not after it.
  ASSERT_FALSE(p->Bootstrap(bg_, settings_, group));
  // An error is expected here: the marker went with the old file system.
  EXPECT_TRUE(wsl_->RunCommand(bg_, {"-d", "norvak-desktop", "-e", "cat", "/root/kept"}).second);
  ASSERT_FALSE(p->TerminateNorvakWslDistros(bg_));

  // Removal without keeping data takes the disk too.
  ASSERT_FALSE(p->Unprovision(bg_, settings_.CustomWslDistroDir, false));
  EXPECT_TRUE(Registered().empty());
  EXPECT_FALSE(fs::exists(DiskPath()));
}

TEST_F(ProvisionerTest, AnInstallingSystemDistributionIsImportedAfresh) {
  TaskGroup group;
  auto p = Provisioner(nullptr);
  ASSERT_FALSE(p->Bootstrap(bg_, settings_, group));
  ASSERT_FALSE(wsl_->RunCommand(bg_, {"-d", "norvak-desktop", "-e", "touch", "/root/kept"}).second);
  ASSERT_FALSE(p->TerminateNorvakWslDistros(bg_));

  // WSL reports it still installing once: it is unregistered and deployed again.
  auto scripted = std::make_shared<ScriptedList>();
  // Only the first listing is altered. If the later ones said so too, the wait after the new
  // import would not end, as the background context has no deadline.
  bool first = true;
  scripted->list = [&]() -> base::Result<DistroMap> {
    auto real = scripted->wslDistro::ListDistros(bg_);
    // The capital letter also checks that the state is lowered before it is compared.
    if (real.ok() && first && real->contains("norvak-desktop")) (*real)["norvak-desktop"].State = "Installing";
    first = false;
    return real;
  };
  shimWslProvisioner again(scripted, paths_, starter_, nullptr, tracker_);
  ASSERT_FALSE(again.Bootstrap(bg_, settings_, group));
  // The installed version was the desired one, so the version check alone would have kept the
  // marker. Its loss shows that the state caused the new import.
  EXPECT_TRUE(wsl_->RunCommand(bg_, {"-d", "norvak-desktop", "-e", "cat", "/root/kept"}).second);
  ASSERT_FALSE(again.TerminateNorvakWslDistros(bg_));
}

TEST_F(ProvisionerTest, ModeChoice) {
  struct Case {
    std::string what;
    bool disk, dataDistro;
    std::optional<bool> flag;  // none: no feature query
    std::string want;          // "mono", "legacy" or the error
  };
  const DistroMap withData{{"norvak-desktop-data", {false, "norvak-desktop-data", "Stopped", 2}}};
  // The first two rows set the flag against the existing data and expect the data to win. The last
  // three have no data, so the flag decides, or the default when there is no query.
  for (const Case& c : std::vector<Case>{
           {"disk wins", true, true, false, "mono"},
           {"data distribution", false, true, true, "legacy"},
           {"flag on", false, false, true, "mono"},
           {"flag off", false, false, false, "legacy"},
           {"no query", false, false, std::nullopt, "mono"},
       }) {
    // A disk left from the previous case would decide this one.
    fs::remove_all(dir_ + "/distros");
    if (c.disk) {
      fs::create_directories(dir_ + "/distros/disk");
      // An empty file is enough, because the choice looks at whether the disk exists and not at
      // its contents.
      std::ofstream(DiskPath()) << "";
    }
    Flags flags;
    flags.on["WSL2MonoDistroP1"] = c.flag.value_or(false);
    auto got = ShouldUseMonoDistro(bg_, c.flag ? &flags : nullptr, dir_ + "/distros", c.dataDistro ? withData : DistroMap{});
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(*got ? "mono" : "legacy", c.want) << c.what;
  }
  // A plain file in the place of a directory makes stat fail with "not a directory" instead of "no
  // such file", and that must come back as an error rather than as "no disk".
  std::ofstream(dir_ + "/file") << "";
  auto bad = ShouldUseMonoDistro(bg_, nullptr, dir_ + "/file", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "looking for " + dir_ + "/file/disk/norvak_data.vhdx: stat " + dir_ +
                                       "/file/disk/norvak_data.vhdx: not a directory");
}

TEST_F(ProvisionerTest, WaitingForAStateEndsWithTheContextOrTheDistribution) {
  ScriptedList wsl;
  wsl.list = []() -> base::Result<DistroMap> { return DistroMap{{"x", {false, "x", "Installing", 2}}}; };
  // Long enough for one full pause of a second, so the wait looks at least twice in normal timing
  // and is then ended during the next pause.
  auto [ctx, cancel] = base::WithTimeout(bg_, std::chrono::milliseconds(1500));
  base::Error ended = waitForDistroState(ctx, wsl, "x", [](const std::string& s) { return s != "installing"; });
  cancel();
  EXPECT_TRUE(base::Is(ended, base::ErrDeadlineExceeded)) << ended.Message();

  // A distribution that vanishes while it is imported fails the deployment.
  wsl.list = []() -> base::Result<DistroMap> { return DistroMap{}; };
  base::Error gone = deployNorvakDistro(bg_, wsl, "vanishing", dir_ + "/image.tar", dir_ + "/installs/vanishing");
  EXPECT_EQ(gone.Message(), "waiting for \"vanishing\" to leave the installing state: distro vanishing has disappeared");

  base::Error missing = deployNorvakDistro(bg_, *wsl_, "y", dir_ + "/missing.tar", dir_ + "/installs/y");
  // The line break shows up as escaped text because the output is quoted in the message.
  EXPECT_THAT(missing.Message(), HasSubstr("importing WSL distro \"y\" output=\"The system cannot find the file specified.\\r\\n"));
}

TEST_F(ProvisionerTest, CompactionDecision) {
  // A sparse disk file of 40 GiB.
  const std::string disk = dir_ + "/disk.vhdx";
  std::ofstream(disk) << "";
  // Only the length is set, so the file takes up hardly any real space while its size reads as 40
  // GiB.
  fs::resize_file(disk, uint64_t{40} << 30);
  auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t now = seconds();
  struct Case {
    int64_t thresholdGb;
    uint64_t usedGb;
    int64_t age;  // seconds before the check (negative: after)
    bool want;
  };
  // With 40 GiB in the file and a threshold of 16, 20 GiB in use leaves 40 - 20 = 20, which is
  // enough, while 30 leaves 10, which is not. For 50 an unsigned subtraction would wrap round to a
  // huge number, so that row guards against compacting by mistake.
  for (const Case& c : std::vector<Case>{
           {-1, 0, 0, false},
           {0, 40, 0, true},
           {16, 20, 3, true},     // 20 GiB left over >= 16
           {16, 30, 3, false},    // 10 GiB left over
           {16, 30, 11, true},    // measured too long before
           {16, 30, -11, true},   // or after
           {16, 30, 10, false},   // exactly 10 s goes on to the sizes
           {16, 50, 0, false},    // more in use than the file holds: nothing to give back
       }) {
    monoDistroProvisioner p(wsl_, paths_, starter_, compactVhdxThreshold(bg_, nullptr, c.thresholdGb));
    // Set by hand, because provision, which normally fills it in, is not run here.
    p.diskPath = disk;
    // The check reads the clock in whole seconds itself: a case is decided within one second of
    // the clock, or its boundary ages shift by one.
    base::Result<bool> got = false;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int64_t before = seconds();
      // An age of 11 puts the measurement 11 seconds before the clock reading, and -11 puts it 11
      // seconds after.
      got = p.shouldCompactVhdx(bg_, vmStats{0, c.usedGb << 30, before - c.age});
      // The same second before and after means that the check in between read that second too.
      // Otherwise the case is tried again, up to five times.
      if (seconds() == before) break;
    }
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.thresholdGb << " GiB threshold, " << c.usedGb << " GiB used, " << c.age << " s";
  }
  monoDistroProvisioner p(wsl_, paths_, starter_, int64_t{16} << 30);
  p.diskPath = dir_ + "/missing.vhdx";
  // The measurement is fresh, so its age does not settle the answer and the check gets as far as
  // the size of the missing file.
  auto missing = p.shouldCompactVhdx(bg_, vmStats{0, 0, now});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("getting host-side disk file size: stat "));
}

TEST_F(ProvisionerTest, DiskUsageFromTheSystemDistribution) {
  ASSERT_FALSE(wsl_->ImportDistro(bg_, "norvak-desktop", dir_ + "/image.tar", dir_ + "/installs/main").second);
  // The threshold has to be above zero, because with zero or a negative one the figures are not
  // read.
  monoDistroProvisioner p(wsl_, paths_, starter_, int64_t{1} << 30);
  const std::string stats = dir_ + "/installs/main/rootfs/mnt/norvak-desktop-disk/stats.json";
  auto missing = p.readDiskStats(bg_);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("getting WSL-side disk size: "));
  fs::create_directories(fs::path(stats).parent_path());
  struct Case {
    std::string file, want;
  };
  // A missing member stays zero, as in "0 7 0", while a negative count is refused instead of
  // wrapping to a large unsigned value.
  for (const Case& c : std::vector<Case>{
           {R"({"total_bytes": 100, "used_bytes": 40, "timestamp": 1700000000})", "100 40 1700000000"},
           {R"({"used_bytes": 7})", "0 7 0"},
           {"not json", "!unmarshalling WSL-side disk size: invalid JSON"},
           {R"({"used_bytes": -1})", "!unmarshalling WSL-side disk size: cannot unmarshal -1 into used_bytes of type uint64"},
       }) {
    std::ofstream(stats) << c.file;
    auto got = p.readDiskStats(bg_);
    // Puts either outcome into one text, with "!" in front of an error, so that a single
    // comparison covers both.
    const std::string text = got.ok() ? std::to_string(got->Total) + " " + std::to_string(got->Used) + " " +
                                            std::to_string(got->Timestamp)
                                      : "!" + got.error().Message();
    EXPECT_EQ(text, c.want) << c.file;
  }
  // Compaction off or at every stop: nothing is read.
  fs::remove(stats);
  // The file is gone, so success here means that no read was attempted.
  for (int64_t threshold : {int64_t{-1}, int64_t{0}}) {
    monoDistroProvisioner off(wsl_, paths_, starter_, threshold);
    EXPECT_TRUE(off.readDiskStats(bg_).ok());
  }
}

TEST_F(ProvisionerTest, LegacyDataMovesOntoTheDiskWhenEligible) {
  // A legacy installation: both distributions, the data one in <dir>/data with its disk file.
  auto legacy = std::make_shared<Flags>();
  TaskGroup group;
  auto first = Provisioner(legacy);
  ASSERT_FALSE(first->Bootstrap(bg_, settings_, group));
  ASSERT_FALSE(first->TerminateNorvakWslDistros(bg_));
  const std::string dataDisk = dir_ + "/distros/data/ext4.vhdx";
  // Put in place by hand as the file that the migration later links to the data disk's path.
  ASSERT_FALSE(windows::vhdx::Create(dataDisk, 64 * kMiB));

  // Only the first flag: no migration and no event.
  legacy->on["WSL2MonoDistroP1"] = true;
  ASSERT_FALSE(Provisioner(legacy)->Bootstrap(bg_, settings_, group));
  EXPECT_TRUE(tracker_->events.empty());
  EXPECT_FALSE(fs::exists(DiskPath()));

  legacy->on["WSL2MonoDistroMigrationP2_1_1"] = true;
  auto p = Provisioner(legacy);
  ASSERT_FALSE(p->Bootstrap(bg_, settings_, group));
  ASSERT_EQ(tracker_->events.size(), 1u);
  EXPECT_EQ(tracker_->events[0].Outcome, "success");
  // The disk is the data distribution's own file, linked; the data distribution is gone.
  struct stat a, b;
  ASSERT_EQ(stat(dataDisk.c_str(), &a), 0);
  ASSERT_EQ(stat(DiskPath().c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_THAT(Registered(), ElementsAre("norvak-desktop"));
  // Two legacy starts came before, so the start with the data disk is the third entry, index 2.
  ASSERT_EQ(starter_->bootstraps.size(), 3u);
  EXPECT_EQ(starter_->bootstraps[2][0], "--data-disk");
  ASSERT_FALSE(p->TerminateNorvakWslDistros(bg_));
}

TEST_F(ProvisionerTest, DataLocations) {
  const std::string distros = dir_ + "/distros";
  // No registry key exists yet, so this answer does not depend on one.
  EXPECT_EQ(WslDataDistributionDiskLocation("monodistribution", distros).first, "monodistro");
  // The location and the error come back together: "na" can still be used as a value while the
  // error tells why nothing better is known.
  auto [na, err] = WslDataDistributionDiskLocation("legacy", distros);
  EXPECT_EQ(na, "na");
  EXPECT_THAT(err.Message(), HasSubstr("opening registry key"));

  const std::string lxss = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Lxss\\{d}";
  using platform::RegistryRoot;
  ASSERT_FALSE(platform::SetStringValue(RegistryRoot::CurrentUser, lxss, "DistributionName", "norvak-desktop-data"));
  struct Case {
    std::string basePath, want;
  };
  // The first path is the data folder under the configured directory, the second lies outside it
  // in the same temporary directory, and the third names another drive.
  for (const Case& c : std::vector<Case>{
           {distros + "/data", "from-settings"},
           {dir_ + "/elsewhere/data", "same-volume"},
           {"D:\\wsl\\data", "different-volume"},
       }) {
    ASSERT_FALSE(platform::SetStringValue(RegistryRoot::CurrentUser, lxss, "BasePath", c.basePath));
    auto [location, lerr] = WslDataDistributionDiskLocation("legacy", distros);
    EXPECT_FALSE(lerr) << lerr.Message();
    EXPECT_EQ(location, c.want) << c.basePath;
  }
  // Moved on the same volume: not eligible for the move onto the disk.
  Flags flags;
  // Both flags are on and there is no disk yet, so the location alone decides the next two
  // answers.
  flags.on = {{"WSL2MonoDistroP1", true}, {"WSL2MonoDistroMigrationP2_1_1", true}};
  ASSERT_FALSE(platform::SetStringValue(RegistryRoot::CurrentUser, lxss, "BasePath", dir_ + "/elsewhere/data"));
  EXPECT_FALSE(*shouldMigrateToMonodistro(bg_, &flags, distros));
  ASSERT_FALSE(platform::SetStringValue(RegistryRoot::CurrentUser, lxss, "BasePath", distros + "/data"));
  EXPECT_TRUE(*shouldMigrateToMonodistro(bg_, &flags, distros));
  fs::create_directories(distros + "/disk");
  // An existing disk is an error and not a plain "no", even though the flags and the location
  // would allow the move.
  std::ofstream(DiskPath()) << "";
  EXPECT_EQ(shouldMigrateToMonodistro(bg_, &flags, distros).error().Message(), "data disk exists");
}

}  // namespace
}  // namespace norvak::corehost::engines::wslengine::wslprovisioner
