/*
 * Runs the pause service against a cgroup tree of plain files in a temporary directory, where
 * freezing shows as a 1 or 0 in cgroup.freeze. The fixture builds the tree, runs the service in a
 * task and posts to it with curl over a Unix socket; a test reads the files once the 200 is back.
 * One test starts the service on the event loop instead. The last two use neither tree nor socket:
 * they drive the request queue and the own-cgroup lookup directly. A service has to end before its
 * tree is removed, which sets the order of the teardown.
 */
#include "osmason/pkg/init/procd/procd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/loop.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/services/services.h"

namespace norvak::osmason::init::procd {
namespace {

namespace fs = std::filesystem;

// Gives the first line without its newline. A missing or empty file gives an empty string, so a
// comparison with "0" or "1" then fails instead of passing by accident.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}
// Replaces the whole content. The stream is a temporary, so the file is flushed and closed when
// the statement ends and the next reader sees the text.
void Put(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

// A cgroup v2 tree of plain files; the service's own cgroup is "svc".
class ProcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs in parallel processes, and tests within one
    // process, out of each other's tree.
    root_ = fs::temp_directory_path() / ("procd-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    cg_ = root_ / "cgroup";
    Put(cg_ / "cgroup.controllers", "");
    Put(cg_ / "cgroup.procs", "");
    for (auto d : {"a", "a/b", "svc", "gone", "procd-paused"}) Put(cg_ / d / "cgroup.freeze", "0");
    fs::remove(cg_ / "gone" / "cgroup.freeze");  // a cgroup without a freezer file
    Put(cg_ / "procd-paused/cgroup.procs", "");
    // This line makes "svc" the service's own cgroup; it has to match the directory created above.
    Put(root_ / "proc/self/cgroup", "0::/svc\n");
  }
  // The order matters: the cancel lets the task end, the join waits for it, and then nothing uses
  // the tree that is deleted. cancel_ is empty in tests that never call Start, hence the check;
  // after a test that stopped the service itself, both steps run a second time.
  void TearDown() override {
    if (cancel_) cancel_();
    run_.Join();
    fs::remove_all(root_);
  }
  // Without an argument the service gets the default tree. The socket is listening before the task
  // starts, so a request sent right away finds it there.
  void Start(const fs::path& cgroupFS = {}) {
    const std::string cg = (cgroupFS.empty() ? cg_ : cgroupFS).string();
    sock_ = (root_ / "procd.sock").string();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    auto l = services::ListenUnix(ctx, sock_);
    ASSERT_TRUE(l.ok());
    listener_ = std::move(*l);
    // The task copies the context but reaches listener_, root_ and run_err_ through `this`, so the
    // fixture must outlive it; TearDown's join sees to that.
    run_ = base::Task("procd", [this, cg, ctx = ctx] {
      Procd p(Config{false, nullptr, cg, (root_ / "proc").string(), ""});
      run_err_ = p.Run(ctx, *listener_);
    });
  }
  // POSTs with curl; returns the status code.
  std::string Post(const std::string& path) {
    // The body is thrown away and -w prints the status code as the whole output, so callers
    // compare with "200". The time limit turns a request that is never answered into a failed
    // comparison.
    base::Command curl("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60", "--unix-socket", sock_, "-X", "POST",
                                "--retry-connrefused", "--retry", "50", "--retry-delay", "0", "http://procd" + path});
    auto [out, err] = curl.Output();
    return out;
  }

  fs::path root_, cg_;
  std::string sock_;
  base::CancelFunc cancel_;
  std::unique_ptr<netconn::SocketListener> listener_;
  base::Task run_;
  // Written by the task; read it only after run_.Join().
  base::Error run_err_;
};

TEST_F(ProcdTest, PauseFreezesEveryWorkloadCgroupButItsOwnAndUnpauseThawsThem) {
  Start();
  ASSERT_EQ("200", Post("/pause"));
  EXPECT_EQ("1", Read(cg_ / "a/cgroup.freeze"));
  EXPECT_EQ("1", Read(cg_ / "a/b/cgroup.freeze"));
  EXPECT_EQ("0", Read(cg_ / "svc/cgroup.freeze")) << "the service froze itself";
  // SetUp wrote 0 here, so the 1 comes from the service.
  EXPECT_EQ("1", Read(cg_ / "procd-paused/cgroup.freeze"));
  ASSERT_EQ("200", Post("/unpause"));
  EXPECT_EQ("0", Read(cg_ / "a/cgroup.freeze"));
  EXPECT_EQ("0", Read(cg_ / "a/b/cgroup.freeze"));
  EXPECT_EQ("1", Read(cg_ / "procd-paused/cgroup.freeze"));  // stays frozen for the service's life
}

// v1 controllers beside the unified hierarchy: the containers' cgroups that the runtime made in
// the unified tree freeze there; the v1 freezer, whose subgroup holds none of them, is left alone.
TEST_F(ProcdTest, WithMixedHierarchiesTheUnifiedTreeFreezes) {
  const fs::path mixed = root_ / "mixed";
  fs::create_directories(mixed / "freezer");
  Put(mixed / "unified/cgroup.controllers", "");
  Put(mixed / "unified/cgroup.procs", "");
  for (auto d : {"libpod_parent", "libpod_parent/libpod-1", "svc", "procd-paused"}) {
    Put(mixed / "unified" / d / "cgroup.freeze", "0");
  }
  Put(mixed / "unified/procd-paused/cgroup.procs", "");
  // Replaces the membership SetUp wrote, before the service starts. The process sits at the root
  // of the v1 freezer and in /svc of the unified tree, so the exemption of svc below has to come
  // from the "0::" line.
  Put(root_ / "proc/self/cgroup", "6:freezer:/\n0::/svc\n");
  Start(mixed);
  ASSERT_EQ("200", Post("/pause"));
  EXPECT_EQ("1", Read(mixed / "unified/libpod_parent/cgroup.freeze"));
  EXPECT_EQ("1", Read(mixed / "unified/libpod_parent/libpod-1/cgroup.freeze"));
  EXPECT_EQ("0", Read(mixed / "unified/svc/cgroup.freeze")) << "the service froze itself";
  EXPECT_FALSE(fs::exists(mixed / "freezer/norvak"));
  ASSERT_EQ("200", Post("/unpause"));
  EXPECT_EQ("0", Read(mixed / "unified/libpod_parent/libpod-1/cgroup.freeze"));
}

TEST_F(ProcdTest, StoppingLeavesTheMachineRunning) {
  Start();
  ASSERT_EQ("200", Post("/pause"));
  // Stopped while still paused: the 0 expected below can come from the service's end alone, as no
  // unpause was sent.
  cancel_();
  run_.Join();
  EXPECT_TRUE(run_err_.ok()) << run_err_.Message();
  EXPECT_EQ("0", Read(cg_ / "a/cgroup.freeze"));
}

// Served from the event loop, the service holds no thread between requests, neither for its
// server nor for its queue, and its end still thaws what a request froze.
TEST_F(ProcdTest, FromTheLoopAnIdleServiceHoldsNoThreadAndItsEndThaws) {
  using namespace std::chrono_literals;
  // Lets the loop run one callback before threads are counted, so that what it starts for its
  // first work is in the baseline and not charged to the service.
  std::promise<void> warm;
  auto timer = base::EventLoop::Process().After("warm", 1ms, [&] { warm.set_value(); });
  warm.get_future().wait();
  const size_t before = testmain::ThreadsNamed({""}).size();

  sock_ = (root_ / "procd.sock").string();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto l = services::ListenUnix(ctx, sock_);
  ASSERT_TRUE(l.ok());
  Procd p(Config{false, nullptr, cg_.string(), (root_ / "proc").string(), ""});
  std::promise<base::Error> finished;
  // Returns at once, unlike Run in the fixture's task; the end is reported through the promise.
  // The service, listener and promise are locals, so the wait on the future below must come before
  // they go.
  p.Start(ctx, **l, [&](base::Error err) { finished.set_value(err); });
  ASSERT_EQ("200", Post("/pause"));
  EXPECT_EQ("1", Read(cg_ / "a/cgroup.freeze"));
  // At most, not exactly, the earlier count: a thread in the baseline may have ended since.
  auto idle = [&] { return testmain::ThreadsNamed({""}).size() <= before; };
  EXPECT_TRUE(testmain::WaitUntil(idle, 15s)) << base::Join(testmain::ThreadsNamed({""}), ", ") << "; " << before
                                              << " threads before";
  ASSERT_EQ("200", Post("/unpause"));
  // Leaves the tree frozen again, so that the thawing after the cancel is put to the test.
  ASSERT_EQ("200", Post("/pause"));

  cancel();
  auto done = finished.get_future();
  // A bounded wait, so that a service that does not end shows as a failure rather than a hang in
  // get().
  ASSERT_EQ(std::future_status::ready, done.wait_for(20s));
  EXPECT_TRUE(done.get().ok());
  EXPECT_EQ("0", Read(cg_ / "a/cgroup.freeze"));
  EXPECT_EQ("0", Read(cg_ / "a/b/cgroup.freeze"));
  EXPECT_TRUE(testmain::WaitUntil(idle, 15s)) << base::Join(testmain::ThreadsNamed({""}), ", ");
}

TEST(Requests, WaitingRequestsMergeOrAreReplaced) {
  Requests q;
  auto bg = base::Context::Background();
  auto running = q.Add(Action::Pause, bg);
  // Taking the first pause out of the queue means that later requests cannot join it: p1 and p2
  // form a new waiting entry.
  ASSERT_TRUE(q.Take());  // being carried out
  // Two pauses wait together; an unpause replaces them before they ran.
  auto p1 = q.Add(Action::Pause, bg);
  auto p2 = q.Add(Action::Pause, bg);
  auto u = q.Add(Action::Unpause, bg);
  for (auto& p : {p1, p2}) {
    // Both have their answer as soon as the opposite action is added, without another Take;
    // TryRecv does not wait for one.
    auto r = p->TryRecv();
    ASSERT_TRUE(r);
    EXPECT_TRUE(base::Is(*r, ErrReplaced)) << r->Message();
  }
  auto u2 = q.Add(Action::Unpause, bg);
  auto next = q.Take();
  ASSERT_TRUE(next);
  EXPECT_EQ(Action::Unpause, next->action);
  // One entry carries both unpause replies in order of arrival, so carrying it out once answers
  // the two callers.
  EXPECT_EQ((std::vector<Requests::Reply>{u, u2}), next->replies);
  EXPECT_FALSE(u->TryRecv());  // answered only once carried out
  q.Stop();
  EXPECT_FALSE(q.Take());
  // After Stop a caller gets no reply handle at all, so it has to check for null before waiting on
  // one.
  EXPECT_EQ(nullptr, q.Add(Action::Pause, bg));
}

TEST(OwnCgroups, TheCgroupAndItsAncestorsBelowTheRoot) {
  Freezer v2{2, "/sys/fs/cgroup", "/sys/fs/cgroup/procd-paused"};
  // Deepest first, and without the root: /a/b gives a/b, then a. The root itself as own cgroup
  // gives an empty list.
  EXPECT_EQ((std::vector<std::string>{"/sys/fs/cgroup/a/b", "/sys/fs/cgroup/a"}),
            OwnCgroups(v2, "/sys/fs/cgroup", "0::/a/b\n"));
  EXPECT_TRUE(OwnCgroups(v2, "/sys/fs/cgroup", "0::/\n").empty());
  // In v1 the freezer's directory is a subgroup, and just what lies below it counts: of
  // /norvak/norvak-desktop/x the first two levels are left out and x remains. The freezer is found
  // in the list "cpu,freezer", and the systemd line is passed over.
  Freezer v1{1, "/sys/fs/cgroup/freezer/norvak/norvak-desktop", ""};
  EXPECT_EQ((std::vector<std::string>{"/sys/fs/cgroup/freezer/norvak/norvak-desktop/x"}),
            OwnCgroups(v1, "/sys/fs/cgroup", "4:cpu,freezer:/norvak/norvak-desktop/x\n1:name=systemd:/y\n"));
  EXPECT_TRUE(OwnCgroups(v1, "/sys/fs/cgroup", "4:freezer:/\n").empty());
}

}  // namespace
}  // namespace norvak::osmason::init::procd
