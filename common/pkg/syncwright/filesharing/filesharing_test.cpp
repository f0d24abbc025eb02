/*
 * Exercises share creation, lookup, bind rewriting, deletion and policy pruning against a real
 * synchronization manager, with the peer from ConduitPeer playing the VM side. Each test calls
 * Start to build a coordinator over the fixture's manager, then creates shares and, where copied
 * content matters, waits for their first cycles before looking at storage. The manager outlives
 * the coordinator inside a test, so resetting the coordinator and calling Start again acts as a
 * restart with the existing sessions still there. Results are checked both through the
 * coordinator's answers and on disk, on the host folder and in the peer's storage.
 */
#include "common/pkg/syncwright/filesharing/filesharing.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/pkg/syncwright/client/conduit_peer_test.h"

namespace norvak::syncwright::filesharing {
namespace {

using namespace std::chrono_literals;
namespace ss = sync::synchronization;
namespace fs = std::filesystem;

// Holds the manager, the coordinator under test and the container list that the coordinator's
// lister reads. The lister captures this and copies containers_ on each call, so a test can change
// the list after Start and the next check sees it.
class Shares : public client::ConduitPeer {
 protected:
  void SetUp() override {
    ConduitPeer::SetUp();
    fs::create_directories(top_ / "home" / "src" / "app");
    fs::create_directories(top_ / "vm");
    // Shares connect to the VM over SSH-type URLs; this handler sends those connections through
    // the test's dial function and mount folder, the same ones Start passes to the coordinator.
    ss::RegisterProtocolHandler(::url::SSH, client::NewDesktopProtocolHandler(dial_, paths_.sharesMount));
    auto m = ss::Manager::NewManager({});
    ASSERT_TRUE(m.ok());
    manager_ = std::move(*m);
  }
  void TearDown() override {
    // The coordinator keeps a raw pointer to the manager, so it must be destroyed first; the peer
    // goes last because the manager's sessions talk to it.
    coordinator_.reset();
    manager_.reset();
    ConduitPeer::TearDown();
  }
  // Without an argument there is no policy, while an empty list allows nothing. The returned error
  // is true when set, so ASSERT_FALSE(Start()) means that the start succeeded.
  base::Error Start(std::optional<std::vector<std::string>> allowed = std::nullopt) {
    auto c = Coordinator::NewCoordinator({}, std::move(allowed), manager_.get(),
                                         [this](const base::Context&) { return base::Result<std::vector<Container>>(containers_); },
                                         dial_, Places{(top_ / "home").string(), (top_ / "vm").string(), paths_.sharesMount});
    if (!c.ok()) return c.error();
    coordinator_ = std::move(*c);
    return {};
  }
  // Long-polls the share listing until every share has completed a cycle.
  void WaitForCycles() {
    // The deadline turns a share that never finishes a cycle into a failed List and so a failed
    // assertion, instead of a test that hangs.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    uint64_t index = 0;
    while (true) {
      // Index 0 gets an immediate answer; passing back the last index seen makes the next call
      // wait for a change, so the loop does not spin.
      auto l = coordinator_->List(ctx, index);
      ASSERT_TRUE(l.ok()) << "waiting for first cycles: " << l.error().Message();
      index = l->stateIndex;
      bool all = true;
      // With no shares the flag stays true and the wait ends after the first listing.
      for (const auto& s : l->shares) all = all && s.SuccessfulCycles > 0;
      if (all) break;
    }
    cancel();
  }
  // The folder on the peer that belongs to one share; the synchronised content itself sits below
  // it in "root".
  std::string Storage(const std::string& id) { return paths_.storage + "/" + id; }
  std::unique_ptr<ss::Manager> manager_;
  std::unique_ptr<Coordinator> coordinator_;
  std::vector<Container> containers_;
};

TEST_F(Shares, CreateRefusesWhatItMustAndLeavesNoStorageBehind) {
  ASSERT_FALSE(Start());
  const auto home = (top_ / "home").string();
  struct Case {
    std::string path;
    std::map<std::string, std::string> labels;
    std::string want;
  };
  // Each path breaks one rule. The variants with a trailing slash or a subfolder show that the
  // rules apply to the cleaned path and to everything below a protected folder. The last case has
  // an acceptable path, so only its reserved label can cause the refusal.
  const Case cases[] = {
      {"relative/x", {}, "host path is not absolute: relative/x"},
      {home, {}, "home directory synchronization not supported"},
      {home + "/", {}, "home directory synchronization not supported"},
      {home + "/.norvak", {}, "Norvak data directory synchronization not supported"},
      {home + "/.norvak/syncwright", {}, "Norvak data directory synchronization not supported"},
      {(top_ / "vm" / "disk").string(), {}, "VM data directory synchronization not supported"},
      {home + "/src", {{std::string(kRoleLabel), "x"}}, "invalid label key: \"com.norvak.desktop.syncwright.role\" is reserved"},
  };
  for (const auto& c : cases) {
    auto r = coordinator_->Create(base::Context::Background(), c.path, c.labels);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The label case is the one whose path would otherwise be accepted, so this shows that labels
  // are checked before any storage is made.
  EXPECT_FALSE(fs::exists(Storage(client::FileShareIdentifierForHostPath(home + "/src"))));
  // ".norvakx" begins with the same text as ".norvak" but is a different folder, so the check must
  // compare whole path components and not a string prefix.
  fs::create_directories(top_ / "home" / ".norvakx");
  EXPECT_TRUE(coordinator_->Create(base::Context::Background(), home + "/.norvakx", {}).ok());
}

TEST_F(Shares, ASharedFolderIsFoundRewrittenAndDeletedOnceUnused) {
  ASSERT_FALSE(Start());
  const auto src = (top_ / "home" / "src").string();
  std::ofstream(top_ / "home" / "src" / "app" / "main.c") << "int main;";
  auto id = coordinator_->Create(base::Context::Background(), src, {{"team", "a"}});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  // The trailing slash is dropped before the comparison, so this counts as the same folder.
  EXPECT_EQ(coordinator_->Create(base::Context::Background(), src + "/", {}).error().Message(),
            "a duplicate file share already exists");
  // A share inside another share is allowed; only the same folder twice is a duplicate.
  auto inner = coordinator_->Create(base::Context::Background(), src + "/app", {});
  ASSERT_TRUE(inner.ok());
  // A share is used for rewriting only after a completed cycle, so the finds below would come back
  // empty without this wait.
  WaitForCycles();
  EXPECT_TRUE(fs::exists(Storage(*id) + "/root/app/main.c"));

  const std::string root = client::ShareRoot(*id, paths_.sharesMount);
  const std::string innerRoot = client::ShareRoot(*inner, paths_.sharesMount);
  EXPECT_EQ(coordinator_->Find(base::Context::Background(), src), root);
  // Both shares contain this path, and the innermost one wins: the answer is the inner root, not
  // the outer root plus "/app".
  EXPECT_EQ(coordinator_->Find(base::Context::Background(), src + "/app"), innerRoot);
  EXPECT_EQ(coordinator_->Find(base::Context::Background(), src + "/app/main.c"), "");  // a file
  // A path that does not exist yet still maps into the share, and the next check shows that the
  // find created it as a folder on the host.
  EXPECT_EQ(coordinator_->Find(base::Context::Background(), src + "/new/deep"), root + "/new/deep");
  EXPECT_TRUE(fs::is_directory(top_ / "home" / "src" / "new" / "deep"));
  // The home folder contains a share but lies in none, so there is nothing to point it at.
  EXPECT_EQ(coordinator_->Find(base::Context::Background(), (top_ / "home").string()), "");

  MountRewriter rewriter;
  int rewrites = 0;
  rewriter.FileShareFind = [&](const std::string& p) { return coordinator_->Find(base::Context::Background(), p); };
  rewriter.RewritePerformed = [&] { ++rewrites; };
  auto bind = rewriter.RewriteMount(base::Context::Background(), proxy::Mount{"bind", src + "/app", "/work"});
  ASSERT_TRUE(bind.ok() && bind->Mount);
  EXPECT_EQ(bind->Mount->Source, innerRoot);
  EXPECT_EQ(bind->SourceKind, "syncwrightFileShare");
  EXPECT_TRUE(bind->Stop);
  // Neither a volume nor a bind asking for consistency may be rewritten, even though both name a
  // shared source. The counter below stays at 1, so the callback fires for real rewrites alone.
  for (auto m : {proxy::Mount{"volume", src, "/w"}, proxy::Mount{"bind", src, "/w", false, "consistent"}}) {
    auto r = rewriter.RewriteMount(base::Context::Background(), m);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->Mount) << m.Type << " " << m.Consistency;
  }
  EXPECT_EQ(rewrites, 1);

  // A caller that goes away during the wait after the find ends it at once; the share stays.
  {
    auto [gone, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    EXPECT_EQ(coordinator_->Delete(gone, *inner, false).Message(), "context canceled");
    EXPECT_TRUE(fs::exists(Storage(*inner)));
    // Besides proving that the share survived, this find restarts the waiting period that the next
    // delete has to sit out.
    EXPECT_EQ(coordinator_->Find(base::Context::Background(), src + "/app"), innerRoot);
  }

  // An exited container still counts as a user, and a mount source below the share's root is
  // enough to block the delete.
  containers_ = {{"c1", "web", "exited", {innerRoot + "/x"}}};
  // The clock starts slightly after the find, so the measured wait can fall a little short of five
  // seconds; the 4500 ms bound leaves room for that.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(coordinator_->Delete(base::Context::Background(), *inner, false).Message(), "file share in use");
  // The last find was just now: the delete waited out the rest of its five seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
  containers_.clear();
  ASSERT_FALSE(coordinator_->Delete(base::Context::Background(), *inner, false));
  EXPECT_FALSE(fs::exists(Storage(*inner)));
  // The identifier is well formed but its share is gone, which gives a different error from
  // "nope", which is no identifier at all.
  EXPECT_EQ(coordinator_->Delete(base::Context::Background(), *inner, false).Message(), "file share not found");
  EXPECT_EQ(coordinator_->Delete(base::Context::Background(), "nope", false).Message(), "invalid file share identifier");
  auto l = coordinator_->List(base::Context::Background(), 0);
  ASSERT_EQ(l->shares.size(), 1u);
  // The caller's label is kept next to the identifier label that Create adds itself.
  EXPECT_EQ(l->shares[0].Labels.at("team"), "a");
  EXPECT_EQ(l->shares[0].Labels.at(std::string(kIdentifierLabel)), *id);
}

// A Windows folder is one folder whatever its letter case; a Linux one is not.
TEST_F(Shares, WindowsPathsThatDifferOnlyInLetterCaseAreOneShare) {
  ASSERT_FALSE(Start());
  const auto bg = base::Context::Background();
  auto first = coordinator_->Create(bg, "C:\\src", {});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The three spellings vary the drive letter, the whole path with a trailing separator, and the
  // kind of slash.
  for (const char* path : {"c:\\src", "C:\\SRC\\", "c:/Src"}) {
    auto again = coordinator_->Create(bg, path, {});
    ASSERT_FALSE(again.ok()) << path;
    EXPECT_EQ(again.error().Message(), "a duplicate file share already exists") << path;
  }
  // The identifier still hashes the exact text, so a stored share keeps its own.
  EXPECT_EQ(*first, client::FileShareIdentifierForHostPath("C:\\src"));
  EXPECT_NE(*first, client::FileShareIdentifierForHostPath("c:\\src"));
  EXPECT_FALSE(fs::exists(Storage(client::FileShareIdentifierForHostPath("c:\\src"))));

  // This needs a case-sensitive host file system, where "SRC" becomes a second folder beside the
  // "src" made in SetUp.
  fs::create_directories(top_ / "home" / "SRC");
  EXPECT_TRUE(coordinator_->Create(bg, (top_ / "home" / "src").string(), {}).ok());
  EXPECT_TRUE(coordinator_->Create(bg, (top_ / "home" / "SRC").string(), {}).ok());
}

TEST_F(Shares, ThePolicyPrunesSharesAtTheNextStart) {
  ASSERT_FALSE(Start());
  const auto src = (top_ / "home" / "src").string();
  fs::create_directories(top_ / "other");
  auto kept = coordinator_->Create(base::Context::Background(), src, {});
  auto pruned = coordinator_->Create(base::Context::Background(), (top_ / "other").string(), {});
  ASSERT_TRUE(kept.ok() && pruned.ok());
  // Only the coordinator goes; the manager keeps both sessions, so the next Start has something to
  // prune.
  coordinator_.reset();
  // Allowing the home folder also covers "src" below it, while "other" lies outside.
  ASSERT_FALSE(Start(std::vector<std::string>{(top_ / "home").string()}));
  auto l = coordinator_->List(base::Context::Background(), 0);
  ASSERT_EQ(l->shares.size(), 1u);
  EXPECT_EQ(l->shares[0].Alpha.Path, src);
  EXPECT_FALSE(fs::exists(Storage(*pruned)));
  EXPECT_EQ(coordinator_->Create(base::Context::Background(), (top_ / "other").string(), {}).error().Message(),
            "host path is disallowed by policy");

  // Present and empty: nothing is allowed, every share goes; absent: nothing is touched.
  coordinator_.reset();
  ASSERT_FALSE(Start(std::vector<std::string>{}));
  EXPECT_TRUE(coordinator_->List(base::Context::Background(), 0)->shares.empty());
  ASSERT_TRUE(coordinator_->Create(base::Context::Background(), src, {}).ok() == false);
  coordinator_.reset();
  ASSERT_FALSE(Start());
  // This would fail as a duplicate if the start with the empty list had left the old share in
  // place.
  ASSERT_TRUE(coordinator_->Create(base::Context::Background(), src, {}).ok());
  coordinator_.reset();
  ASSERT_FALSE(Start());
  EXPECT_EQ(coordinator_->List(base::Context::Background(), 0)->shares.size(), 1u);
}

// A share of the same folder gets the same identifier: the copy of one the policy deleted
// must not come back with it, or what the user deleted on the host meanwhile returns.
TEST_F(Shares, AShareThePolicyDeletedLeavesNoCopyForTheNextShareOfItsFolder) {
  ASSERT_FALSE(Start());
  const auto src = (top_ / "home" / "src").string();
  std::ofstream(top_ / "home" / "src" / "deleted-later") << "old";
  auto first = coordinator_->Create(base::Context::Background(), src, {});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  WaitForCycles();
  ASSERT_TRUE(fs::exists(Storage(*first) + "/root/deleted-later"));

  coordinator_.reset();
  ASSERT_FALSE(Start(std::vector<std::string>{}));
  // The file goes from the host while no share exists, so a leftover copy on the peer would be the
  // only place it could return from.
  fs::remove(top_ / "home" / "src" / "deleted-later");
  coordinator_.reset();
  ASSERT_FALSE(Start());
  auto again = coordinator_->Create(base::Context::Background(), src, {});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // The same identifier means the same storage folder, which is why an old copy there would
  // matter.
  EXPECT_EQ(*again, *first);
  WaitForCycles();
  EXPECT_FALSE(fs::exists(top_ / "home" / "src" / "deleted-later"));
  // Shows that the new share did synchronise, so the missing file above is not just the result of
  // nothing having been copied.
  EXPECT_TRUE(fs::exists(Storage(*again) + "/root/app"));
}

}  // namespace
}  // namespace norvak::syncwright::filesharing
