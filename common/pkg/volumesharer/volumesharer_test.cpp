/*
 * Runs grpcfuseClient against a host file server started in the same process, with a recorder in
 * place of the backend's directory locks. A test chooses settings with Set, calls the sharer and
 * reads the effect in two places: Registered(), which asks the file server over a connection of
 * its own, and locks_->Take(). The sharers from New() and the server's path controller read the
 * same settings, so one Set changes both sides.
 */
#include "common/pkg/volumesharer/volumesharer.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/strings.h"
#include "common/pkg/grpcfuse/fileserver/fileserver.h"
#include "common/pkg/grpcfuse/pb/volume.grpc.pb.h"
#include "common/pkg/grpcfuse/platform/platform.h"
#include "common/pkg/grpcfuse/volume/volume_testing.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"
#include "platform/winfs/winfs.h"

namespace norvak::volumesharer {
namespace {

class RecordingLocks : public DirectoryLocker {
 public:
  base::Error LockDirectory(const base::Context&, const backend::locks::DirectoryLock& l) override {
    std::lock_guard g(m);
    log.push_back("lock " + l.ContainerId + " " + l.Path);
    return {};
  }
  base::Error UnlockDirectories(const base::Context&, const std::string& id) override {
    std::lock_guard g(m);
    log.push_back("unlock " + id);
    return {};
  }
  std::vector<std::string> Take() {
    std::lock_guard g(m);
    // Empties the log while returning it, so each check sees only the calls made since the one
    // before.
    return std::exchange(log, {});
  }
  std::mutex m;
  std::vector<std::string> log;
};

// The host file server with its bind registry on the pipe norvakVolume of a pipe folder of
// the test's own, over a drives folder where C:\Users\me is shared.
class Sharer : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::testing::Reset();
    paths::Init(paths::ModeHost);
    // Has to be set before the server starts, since the pipe it opens lies in this folder.
    env_.Set("NORVAK_PIPE_DIR", dir_.path() + "/pipes");
    std::filesystem::create_directories(dir_.path() + "/pipes");
    std::filesystem::permissions(dir_.path() + "/pipes", std::filesystem::perms::owner_all);
    // node_modules must exist because only existing directories are locked. "application" begins
    // like "app" without lying inside it, and "outside" is not below the shared folder.
    for (const char* d : {"Users/me/app/node_modules", "Users/me/application", "outside"})
      std::filesystem::create_directories(drives() + "/c/" + d);
    platform::winfs::SetDrivesRoot(drives());
    // The VM's event service, which each registration's first cache invalidation reaches.
    grpc::ServerBuilder b;
    b.AddListeningPort("unix:" + dir_.path() + "/event.sock", grpc::InsecureServerCredentials());
    b.RegisterService(&events_);
    // Started before the file server, which is given its address below.
    events_server_ = b.BuildAndStart();
    ASSERT_TRUE(events_server_);
    grpcfuse::fileserver::Options o;
    o.eventAddress = "unix:" + dir_.path() + "/event.sock";
    o.volumePipe = R"(\\.\pipe\norvakVolume)";
    o.paths = std::make_shared<pathcontroller::DesktopPathController>(
        std::vector<std::string>{}, [this] { return settings(); },
        [](std::string_view p) { return grpcfuse::platform::CanonicalizePath(p); });
    auto started = grpcfuse::fileserver::Start(base::Context::Background(), o);
    ASSERT_TRUE(started.ok()) << started.error().Message();
    server_ = std::move(*started);
  }
  void TearDown() override {
    // Stopped before the event service it reports to. The null checks matter because TearDown also
    // runs after an ASSERT in SetUp has failed.
    if (server_) server_->Stop();
    if (events_server_) events_server_->Shutdown();
    paths::testing::Reset();
  }

  std::string drives() const { return dir_.path() + "/drives"; }
  base::Result<pathcontroller::Settings> settings() {
    // Returns a copy under the lock, as the file server may read the settings from its own
    // threads.
    std::lock_guard l(m_);
    return settings_;
  }
  void Set(pathcontroller::Settings s) {
    // Overwrites whatever the test passed, so C:\Users\me is the one shared folder in each test
    // that calls Set.
    s.FilesharingDirectories = {R"(C:\Users\me)"};
    std::lock_guard l(m_);
    settings_ = std::move(s);
  }
  std::shared_ptr<grpcfuseClient> New(bool devMode = false) {
    // The lambda refers to the fixture, so a sharer must not outlive its test.
    return std::make_shared<grpcfuseClient>(locks_, [this] { return settings(); }, devMode);
  }
  // What the file server holds: each container with its binds.
  std::vector<std::string> Registered() {
    // Going round the sharer lets this look into the registry while sharing is off or after a
    // switch to libkrun.
    auto pipe = platform::PipeSocketPath(R"(\\.\pipe\norvakVolume)");
    auto stub = pb::VolumeShare::NewStub(grpc::CreateChannel("unix:" + *pipe, grpc::InsecureChannelCredentials()));
    grpc::ClientContext cc;
    // Waits for a server that is still coming up instead of failing at once; the deadline below
    // keeps the wait finite.
    cc.set_wait_for_ready(true);
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    pb::ListRequest req;
    req.set_namespace_("norvak");
    pb::ListResponse resp;
    EXPECT_TRUE(stub->List(&cc, req, &resp).ok());
    std::vector<std::string> out;
    for (const auto& e : resp.entries()) {
      // One line for each container: "c1: C:\Users\me\app=/app", or just "c2:" when it has no
      // binds.
      std::string line = e.containerid() + ":";
      for (const auto& b : e.volumes()) line += " " + b.hostpath() + "=" + b.mountpath();
      out.push_back(line);
    }
    return out;
  }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  grpcfuse::volume::testing::EventRecorder events_;
  std::unique_ptr<grpc::Server> events_server_;
  std::unique_ptr<grpcfuse::fileserver::FileServer> server_;
  std::shared_ptr<RecordingLocks> locks_ = std::make_shared<RecordingLocks>();
  std::mutex m_;
  pathcontroller::Settings settings_;
};

// A bind as the container walk gives it: the host path of a VM path of a drive, else none.
Volume bind(const std::string& vm, const std::string& dst) {
  // /host_mnt/c/outside gives C:\outside, while /var/lib/data has no drive and leaves the host
  // path empty.
  auto host = volume::WinVMToHost(vm);
  return {host.ok() ? *host : "", vm, dst, ""};
}

TEST_F(Sharer, RegistersSharedHostBindsAndLocksTheFoldersOfNestedMounts) {
  Set({.UseGrpcfuse = true});
  auto s = New();
  // Emptied before Add, so that the search for the warning doesn't meet lines from the set-up.
  auto& log = logger::testing::CapturedLog::Get();
  (void)log.Take();
  const std::vector<Volume> volumes = {
      bind("/host_mnt/c/Users/me/app", "/app"),
      {"", "deps", "/app/node_modules", ""},   // a named volume inside the bind
      {"", "other", "/application", ""},      // beside it, not inside
      bind("/host_mnt/c/outside", "/out"),         // not shared
      bind("/var/lib/data", "/data"),              // the VM's own
  };
  // False means no error: Add accepts the list although one of its binds is not shared.
  EXPECT_FALSE(s->Add(base::Context::Background(), base::Now(), "c1", "/web", volumes));
  EXPECT_EQ(Registered(), (std::vector<std::string>{R"(c1: C:\Users\me\app=/app)"}));
  // A single lock for five volumes: /app/node_modules lies inside the bind at /app, but
  // /application only shares its first letters.
  EXPECT_EQ(locks_->Take(), (std::vector<std::string>{R"(lock c1 C:\Users\me\app\node_modules)"}));
  bool warned = false;
  for (const auto& line : log.Take(logger::Level::Warn)) {
    warned = warned || (base::Contains(line, "container c1 is using a volume host=C:\\outside,VM=/host_mnt/c/outside") &&
                        base::Contains(line, "which is not shared from the host"));
  }
  EXPECT_TRUE(warned);
  // The same list that Add let through is refused here, with the text for the first bind outside
  // the shared folder.
  EXPECT_EQ(s->Approve(base::Context::Background(), volumes).Message(), ErrPathNotSharedText(R"(C:\outside)"));

  // Named volumes only: registered all the same, with no binds.
  EXPECT_FALSE(s->Add(base::Context::Background(), base::Now(), "c2", "/db", {{"", "pg", "/var/lib/pg", ""}}));
  auto listed = s->List(base::Context::Background());
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_EQ(*listed, (std::vector<std::string>{"c1", "c2"}));

  EXPECT_FALSE(s->Remove(base::Context::Background(), base::Now(), "c1"));
  EXPECT_EQ(Registered(), (std::vector<std::string>{"c2:"}));
  // One unlock by container ID releases what Add locked for c1.
  EXPECT_EQ(locks_->Take(), (std::vector<std::string>{"unlock c1"}));
}

TEST_F(Sharer, DoesNothingWhileSharingIsOff) {
  // Leaves the sharing flags unset, so the calls below return before a connection is made.
  Set({});
  auto s = New();
  EXPECT_FALSE(s->Add(base::Context::Background(), base::Now(), "c1", "/web", {bind("/host_mnt/c/Users/me/app", "/app")}));
  EXPECT_FALSE(s->Remove(base::Context::Background(), base::Now(), "c1"));
  auto listed = s->List(base::Context::Background());
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(Registered().empty());
  EXPECT_TRUE(locks_->Take().empty());
}

TEST_F(Sharer, NewSharersFollowTheEngineAndItsBindMode) {
  // Only the WSL engine without grpcfuse binds goes without a sharer; with the engine off, the
  // other flag is left at its default and one sharer is expected.
  struct Case {
    pathcontroller::Settings s;
    size_t sharers;
  } cases[] = {
      {{.WslEnableGrpcfuse = false, .WslEngineEnabled = true}, 0},
      {{.WslEnableGrpcfuse = true, .WslEngineEnabled = true}, 1},
      {{.WslEngineEnabled = false}, 1},
  };
  for (const auto& c : cases) {
    auto got = NewSharers("", "NorvakApiProxyVolumeSharer", [s = c.s] { return base::Result<pathcontroller::Settings>(s); },
                          false);
    ASSERT_EQ(got.size(), c.sharers);
    for (const auto& s : got) EXPECT_EQ(s->String(), "grpcfuse");
  }
}

// Outside development builds, turning the libkrun engine on moves the registrations: the next
// call first removes every one the backend's service holds.
TEST_F(Sharer, SwitchingToLibkrunRemovesTheBackendsRegistrations) {
  Set({.UseGrpcfuse = true});
  // The same sharer is used before and after the change of settings, since the switch depends on
  // the client it already holds.
  auto s = New();
  EXPECT_FALSE(s->Add(base::Context::Background(), base::Now(), "c1", "/web", {bind("/host_mnt/c/Users/me/app", "/app")}));
  // Registered without any volume, so the clean-up has a second container to find.
  EXPECT_FALSE(s->Add(base::Context::Background(), base::Now(), "c2", "/db", {}));
  ASSERT_EQ(Registered().size(), 2u);
  (void)locks_->Take();
  Set({.UseGrpcfuse = true, .UseLibkrun = true});
  // Nothing serves the libkrun engine's registrations here: the listing waits, bounded.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  base::ScopedCancel done(cancel);
  // The listing fails, yet the clean-up before it has succeeded: it runs on a background context
  // and the 300 milliseconds don't apply to it.
  EXPECT_FALSE(s->List(ctx).ok());
  EXPECT_TRUE(Registered().empty());
  // Removing a registration during the switch also releases that container's locks, and c2 gets
  // its unlock call although it never locked a folder.
  EXPECT_EQ(locks_->Take(), (std::vector<std::string>{"unlock c1", "unlock c2"}));
}

}  // namespace
}  // namespace norvak::volumesharer
