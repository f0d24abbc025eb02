/*
 * Runs the bind registry against a real watcher, a temporary directory tree playing the host's
 * drives and a local gRPC server that records the event messages sent. Tests add and remove binds
 * through the service's methods, change files on disk and check which watches exist and which
 * messages arrived. Add and Remove return after the recomputation, so the watch set can be checked
 * at once; file events and junction changes come later and are polled with Eventually. The last
 * test replaces the notifier and the registry with scripted ones, to choose each event exactly.
 */
#include "common/pkg/grpcfuse/volume/volume.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "common/pkg/grpcfuse/volume/volume_testing.h"
#include "platform/winfs/winfs.h"

namespace norvak::grpcfuse::volume {
namespace {

namespace fs = std::filesystem;
namespace winfs = ::norvak::platform::winfs;

using namespace testing;

// Builds the whole chain for each test: drives folder, event server, watcher, registry and its
// Serving. Serving has to run before the first Add, which waits for a recomputation.
class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/grpcfuse-volume-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // The folder c stands for drive C:, so c/share is C:\share. The pair a and ab has names of
    // which one begins the other, to show that coverage stops at a path component.
    for (const char* d : {"c/a/b", "c/ab", "c/share", "c/target"}) fs::create_directories(root_ / d);
    winfs::SetDrivesRoot(root_.string());
    const std::string sock = (root_ / "event.sock").string();
    grpc::ServerBuilder b;
    b.AddListeningPort("unix:" + sock, grpc::InsecureServerCredentials());
    b.RegisterService(&events_);
    eventServer_ = b.BuildAndStart();
    auto w = Watcher::New("unix:" + sock);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    watcher_ = *w;
    server_ = std::make_unique<Server>(watcher_);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    serving_ = server_->Serve(ctx_);
  }
  // Goes from user to used: Serving's callbacks call into the server, and the server's destructor
  // calls the watcher. The directory tree goes last, when nothing watches it.
  void TearDown() override {
    cancel_();
    serving_.reset();
    server_.reset();
    watcher_->Stop();
    eventServer_->Shutdown();
    fs::remove_all(root_);
  }

  // The assertion leaves only this helper; the test itself goes on with the failure recorded.
  void Add(const std::string& ns, const std::string& id, std::vector<std::string> paths) {
    pb::AddRequest req;
    req.set_namespace_(ns);
    req.set_containerid(id);
    for (auto& p : paths) req.add_volumes()->set_hostpath(p);
    pb::AddResponse resp;
    grpc::ServerContext ctx;
    ASSERT_TRUE(server_->Add(&ctx, &req, &resp).ok());
  }
  void Remove(const std::string& ns, const std::string& id) {
    pb::RemoveRequest req;
    req.set_namespace_(ns);
    req.set_containerid(id);
    pb::RemoveResponse resp;
    grpc::ServerContext ctx;
    ASSERT_TRUE(server_->Remove(&ctx, &req, &resp).ok());
  }
  // Sorted so that the tests can compare whole lists.
  std::vector<std::string> Watched() {
    std::vector<std::string> out;
    for (auto& w : server_->GetWatches()) out.push_back(w->Path());
    std::sort(out.begin(), out.end());
    return out;
  }
  int Invalidations(const std::string& path) {
    int n = 0;
    // The condition adds 1 for each message that reports lost events for exactly this path.
    for (const auto& m : events_.Got()) n += m.eventslost() && Joined(m) == path;
    return n;
  }
  bool Arrived(const std::string& path, pb::EventMessage::Act act) {
    for (const auto& m : events_.Got()) {
      if (!m.eventslost() && Joined(m) == path && m.action() == act) return true;
    }
    return false;
  }

  fs::path root_;
  // Declared before the server it is registered with, and so destroyed after it.
  EventRecorder events_;
  std::unique_ptr<grpc::Server> eventServer_;
  std::shared_ptr<Watcher> watcher_;
  std::unique_ptr<Server> server_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<Server::Serving> serving_;
};

TEST(PrefixesTest, Membership) {
  Prefixes p({R"(C:\a\b\)", R"(C:\a\)", R"(C:\ab\)", R"(C:\a\)"});
  EXPECT_EQ(p.get(), (std::vector<std::string>{R"(C:\a\)", R"(C:\ab\)"}));
  EXPECT_TRUE(p.contains(R"(C:\a\b\c)"));
  EXPECT_FALSE(p.contains(R"(C:\a)"));
  EXPECT_EQ(Prefixes::sub(p, Prefixes({R"(C:\a\)"})).get(), (std::vector<std::string>{R"(C:\ab\)"}));
}

TEST_F(VolumeTest, BindsShareWatchesAndInvalidate) {
  Add("norvak", "one", {R"(C:\a)"});
  Add("norvak", "two", {R"(C:\a)", R"(C:\a\b)"});
  EXPECT_EQ(Watched(), (std::vector<std::string>{R"(C:\a\)"}));
  EXPECT_EQ(Invalidations(R"(C:\a\)"), 1);
  Add("norvak", "three", {R"(C:\ab)"});
  EXPECT_EQ(Watched(), (std::vector<std::string>{R"(C:\a\)", R"(C:\ab\)"}));

  pb::ListRequest lr;
  pb::ListResponse all;
  grpc::ServerContext sc;
  ASSERT_TRUE(server_->List(&sc, &lr, &all).ok());
  EXPECT_EQ(all.entries_size(), 3);
  lr.set_namespace_("other");
  pb::ListResponse none;
  ASSERT_TRUE(server_->List(&sc, &lr, &none).ok());
  EXPECT_EQ(none.entries_size(), 0);

  // The second container still binds C:\a, so the watch stays. Removing a container that was never
  // added changes nothing either.
  Remove("norvak", "one");
  Remove("norvak", "never");
  EXPECT_EQ(Watched(), (std::vector<std::string>{R"(C:\a\)", R"(C:\ab\)"}));
  Remove("norvak", "two");
  EXPECT_EQ(Watched(), (std::vector<std::string>{R"(C:\ab\)"}));
  EXPECT_EQ(Invalidations(R"(C:\a\)"), 2);  // nobody keeps its caches current any longer

  // A narrower bind first, then a wider one: the wide watch replaces it without invalidating it.
  Add("norvak", "four", {R"(C:\a\b)"});
  Add("norvak", "five", {R"(C:\a)"});
  EXPECT_EQ(Watched(), (std::vector<std::string>{R"(C:\a\)", R"(C:\ab\)"}));
  EXPECT_EQ(Invalidations(R"(C:\a\b\)"), 1);
}

TEST_F(VolumeTest, HostChangesReachTheVMButNotItsOwn) {
  Add("norvak", "c", {R"(C:\share)"});
  std::ofstream(root_ / "c" / "share" / "f") << "x";
  EXPECT_TRUE(Eventually([&] { return Arrived(R"(C:\share\f)", pb::EventMessage::Created); }));
  fs::create_directories(root_ / "c" / "share" / "sub");
  // May be written before the watch on the new directory begins; the watcher then reports it from
  // its walk of that directory.
  std::ofstream(root_ / "c" / "share" / "sub" / "deep") << "x";  // watched as the tree grows
  EXPECT_TRUE(Eventually([&] { return Arrived(R"(C:\share\sub\deep)", pb::EventMessage::Created); }));
  fs::rename(root_ / "c" / "share" / "f", root_ / "c" / "share" / "g");
  EXPECT_TRUE(Eventually([&] {
    return Arrived(R"(C:\share\f)", pb::EventMessage::Removed) && Arrived(R"(C:\share\g)", pb::EventMessage::Created);
  }));
  std::ofstream(root_ / "c" / "share" / "g", std::ios::app) << "more";
  EXPECT_TRUE(Eventually([&] {
    for (const auto& m : events_.Got()) {
      // Only the first such message is judged. The file held one byte before the append, so a size
      // of zero would be wrong.
      if (Joined(m) == R"(C:\share\g)" && m.action() == pb::EventMessage::ChangeContents) return m.size() >= 1;
    }
    return false;
  }));

  // The file server writes `mine`: its events stay home, while those of a neighbour go on.
  const std::string mine = R"(C:\share\mine)";
  watcher_->BeforeStartWriting(mine);
  std::ofstream(root_ / "c" / "share" / "mine") << "vm";
  // Written after `mine` in the same directory, so its arrival shows that the earlier events have
  // been through and the absence checked below means something.
  std::ofstream(root_ / "c" / "share" / "other") << "host";
  EXPECT_TRUE(Eventually([&] { return Arrived(R"(C:\share\other)", pb::EventMessage::Created); }));
  for (const auto& m : events_.Got()) EXPECT_NE(Joined(m), mine);
  EXPECT_EQ(watcher_->GetDebugInfo().ignoreevents_size(), 1);
  watcher_->AfterEndWriting(mine);
  // A second after the write ends, host changes of the path travel again.
  EXPECT_TRUE(Eventually([&] {
    // Appends again at each poll, since a single write made while the path is still ignored would
    // be dropped for good.
    std::ofstream(root_ / "c" / "share" / "mine", std::ios::app) << "host";
    return Arrived(mine, pb::EventMessage::ChangeContents);
  }));
  EXPECT_EQ(watcher_->GetDebugInfo().ignoreevents_size(), 0);
}

TEST_F(VolumeTest, SyncAndDebugReport) {
  Add("norvak", "c", {R"(C:\share)"});
  std::ofstream(root_ / "c" / "share" / "f") << "x";
  struct {
    std::string path, error;
  } cases[] = {
      {R"(C:\share)", ""},
      {R"(C:\share\f)", ""},  // a file syncs through its directory
      {R"(C:\target)", R"(unable to sync on C:\target because there is no active volume)"},
  };
  for (const auto& c : cases) {
    pb::SyncRequest req;
    req.set_path(c.path);
    pb::SyncResponse resp;
    grpc::ServerContext sc;
    // The call succeeds in every case; a refused sync shows only in the response's error text.
    ASSERT_TRUE(server_->Sync(&sc, &req, &resp).ok());
    EXPECT_EQ(resp.error(), c.error) << c.path;
  }
  auto info = server_->Get();
  EXPECT_TRUE(info.eventserverpingok());
  ASSERT_EQ(info.watches_size(), 1);
  EXPECT_TRUE(info.watches(0).heartbeatok()) << info.watches(0).heartbeaterror();
  EXPECT_GT(info.numinjected(), 0);
  // The markers are gone.
  for (const auto& e : fs::directory_iterator(root_ / "c" / "share"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".grpcfuse.")) << e.path();

  // With nobody listening the ping has to fail, which shows that the report asks the server anew
  // and does not repeat the earlier answer.
  eventServer_->Shutdown();
  EXPECT_FALSE(watcher_->GetDebugInfo().eventserverpingok());
}

TEST_F(VolumeTest, ChangesBehindJunctionsAreReportedUnderBoth) {
  Add("norvak", "c", {R"(C:\share)"});
  // The result is an error that is empty on success, hence ASSERT_FALSE.
  ASSERT_FALSE(winfs::CreateJunction(R"(C:\share\j)", R"(C:\target)"));
  server_->AddJunction(R"(C:\target)", R"(C:\share\j)");
  // AddJunction only queues a recomputation and does not wait for it, so the second watch is
  // polled for.
  EXPECT_TRUE(Eventually([&] { return Watched().size() == 2; }));
  std::ofstream(root_ / "c" / "target" / "t") << "x";
  // The file is created once, under the target; the name below the junction comes from the
  // server's follow.
  EXPECT_TRUE(Eventually([&] {
    return Arrived(R"(C:\target\t)", pb::EventMessage::Created) && Arrived(R"(C:\share\j\t)", pb::EventMessage::Created);
  }));
  // Once the junction is gone it is forgotten and its target no longer watched.
  ASSERT_FALSE(winfs::RemoveDirectory(R"(C:\share\j)"));
  // The same bind again changes no entry, but it forces a recomputation and waits for it. That one
  // finds the junction missing, so the next check needs no polling.
  Add("norvak", "c", {R"(C:\share)"});
  EXPECT_EQ(Watched(), (std::vector<std::string>{R"(C:\share\)"}));
}

// A notifier whose events the test writes.
class ScriptedOSWatcher final : public OSWatcher {
 public:
  // Accepts any path and watches nothing: the only events are those a test puts in the channel.
  base::Error AddWatch(const std::string&) override { return {}; }
  base::Error RemoveWatch(const std::string&) override { return {}; }
  base::Channel<OSEvent>& Event() override { return events_; }
  bool IgnoringOwnEvents() const override { return false; }
  void Close() override { events_.Close(); }
  base::Channel<OSEvent> events_{1024};
};

// Takes the Server's place as the source of watches, so the test decides which ones an overflow
// invalidates.
class ScriptedWatches final : public WatchesGetter {
 public:
  std::vector<std::shared_ptr<Watch>> GetWatches() override { return watches; }
  std::vector<std::shared_ptr<Watch>> watches;
};

TEST_F(VolumeTest, MessagesForEachKindOfChange) {
  auto os = std::make_unique<ScriptedOSWatcher>();
  // Ownership moves to the watcher on the next line; this pointer stays for writing events and is
  // good only while the watcher lives.
  auto* script = os.get();
  auto w = Watcher::New("unix:" + (root_ / "event.sock").string(), std::move(os));
  ASSERT_TRUE(w.ok());
  ScriptedWatches getter;
  auto watch = (*w)->WatchPath(R"(C:\share\)");
  ASSERT_TRUE(watch.ok());
  getter.watches = {*watch};
  (*watch)->Invalidate();
  // Five bytes, the size expected of the first case.
  std::ofstream(root_ / "c" / "share" / "file") << "12345";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task receive("receive", [&, ctx = ctx] { (*w)->HandleEvents(ctx, getter); });
  base::Task send("send", [&, ctx = ctx] { (*w)->ProcessEventQueueForever(ctx, getter); });

  struct {
    OSEvent ev;
    pb::EventMessage::Act act;
    // File is expected for the deleted and moved-away names too, although nothing by those names
    // is on disk, even for gone-dir. A size is expected only with ChangeContents: the last case
    // names the same five-byte file and carries 0.
    pb::EventMessage::Thing on;
    int64_t size;
  } cases[] = {
      {{FS_MODIFY, 0, R"(C:\share\file)"}, pb::EventMessage::ChangeContents, pb::EventMessage::File, 5},
      {{FS_MODIFY, 0, R"(C:\share)"}, pb::EventMessage::ChangeAttributes, pb::EventMessage::Dir, 0},
      {{FS_DELETE, 0, R"(C:\share\gone-dir)"}, pb::EventMessage::Removed, pb::EventMessage::File, 0},
      {{FS_MOVED_FROM, 7, R"(C:\share\old)"}, pb::EventMessage::Removed, pb::EventMessage::File, 0},
      {{FS_MOVED_TO, 7, R"(C:\share\file)"}, pb::EventMessage::Created, pb::EventMessage::File, 0},
  };
  for (const auto& c : cases) script->events_.Send(c.ev).IgnoreError();
  // One more than the cases, for the invalidation sent when the watch was set up.
  ASSERT_TRUE(Eventually([&] { return events_.Got().size() >= 1 + std::size(cases); }));
  auto got = events_.Got();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& m = got[i + 1];  // after the new watch's invalidation
    EXPECT_EQ(Joined(m), cases[i].ev.Name) << i;
    EXPECT_EQ(m.action(), cases[i].act) << i;
    EXPECT_EQ(m.on(), cases[i].on) << i;
    EXPECT_EQ(m.size(), cases[i].size) << i;
  }

  // An overflow drops what is queued and invalidates every watch instead.
  const size_t before = events_.Got().size();
  script->events_.Send({FS_Q_OVERFLOW, 0, ""}).IgnoreError();
  // Each poll asks for a debug report, which sends a ping to the recorder as well; hence the
  // filtering before the count.
  EXPECT_TRUE(Eventually([&] { return (*w)->GetDebugInfo().numoverflows() == 1; }));
  got = events_.Got();
  // The debug report's pings carry no path.
  got.erase(std::remove_if(got.begin(), got.end(), [](const pb::EventMessage& m) { return m.path().empty(); }), got.end());
  // No report was asked for before the overflow, so the earlier count holds no pings and exactly
  // one message, the invalidation, may be added.
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_TRUE(got.back().eventslost());
  EXPECT_EQ(Joined(got.back()), R"(C:\share\)");

  // A mask without a known change is dropped, and the next event still travels.
  script->events_.Send({0x1, 0, R"(C:\share\odd)"}).IgnoreError();
  script->events_.Send({FS_CREATE, 0, R"(C:\share\after)"}).IgnoreError();
  EXPECT_TRUE(Eventually([&] { return events_.Saw(R"(C:\share\after)"); }));
  // Both events went through one channel in order, so by the time the later one has arrived this
  // one has been dealt with and is not merely late.
  EXPECT_FALSE(events_.Saw(R"(C:\share\odd)"));
  cancel();
  // Both tasks use the watcher and the getter by reference and run until the cancelled context
  // ends them, so they are joined before the final state is read.
  receive.Join();
  send.Join();
  EXPECT_TRUE((*w)->GetDebugInfo().terminated());
  (*w)->Stop();
}

}  // namespace
}  // namespace norvak::grpcfuse::volume
