/*
 * Runs MountApprover and RefreshQueue against in-memory fakes, with no engine or registry. An
 * Approval ties a FakeBackend, a FakeEngine and a cancellable context to one approver. A test
 * fills the fakes, calls Start, which waits for the initial load, and then asks IsAllowed or reads
 * the loaded tables. That order matters, since the approver takes its settings from the fakes as
 * they stand during the load.
 */
#include "common/pkg/sealcell/mount-approver/approver.h"

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace norvak::sealcell::mount_approver {
namespace {

// Gives a digest of real length: Digest('a') is the prefix and 64 times a, 71 characters in all.
// Pass a lowercase hex digit, as a sha256 digest holds nothing else.
std::string Digest(char c) { return "sha256:" + std::string(64, c); }

const std::string kSocket = "/run/guest-services/norvak.container-proxy.sock";

class FakeBackend : public Backend {
 public:
  Settings settings;
  bool failSettings = false;
  std::map<std::string, std::string> repo;  // reference -> registry digest
  std::map<std::string, int> repoLookups;

  base::Result<Settings> GetSettings(const base::Context&) override {
    if (failSettings) return base::Error::New("backend down");
    return settings;
  }
  base::Result<std::string> GetImageDigestFromRepo(const base::Context&, const std::string& ref) override {
    repoLookups[ref]++;
    auto it = repo.find(ref);
    if (it == repo.end()) return base::Error::New("not found in registry");
    return it->second;
  }
  base::Result<std::vector<std::string>> IntegratedDistros(const base::Context&) override {
    return std::vector<std::string>{"Ubuntu"};
  }
};

class FakeEngine : public Engine {
 public:
  struct Image {
    std::vector<std::string> refs;  // every reference the engine knows it by; the first tags are its tags
    std::vector<std::string> tags;
    std::vector<std::string> repoDigests;
    std::vector<std::string> layers;
  };
  std::vector<Image> images;

  base::Result<std::vector<LocalImage>> ListImages(const base::Context&) override {
    std::vector<LocalImage> out;
    for (const auto& i : images) out.push_back({i.tags, i.repoDigests});
    return out;
  }
  // Compares refs literally, with no default tag or domain filled in: Populate's "nginx" is found,
  // "nginx:latest" is not, though ListImages reports it as a tag. Give an image each spelling a
  // test will ask for.
  base::Result<InspectedImage> InspectImage(const base::Context&, const std::string& ref) override {
    for (const auto& i : images)
      if (std::find(i.refs.begin(), i.refs.end(), ref) != i.refs.end()) return InspectedImage{i.repoDigests, i.layers};
    return base::Error::New("no such image");
  }
  base::Error WatchPulls(const base::Context& ctx, const std::function<void(const std::string&)>&) override {
    // Blocks like a stream without events until the context ends. onPull is not called, so nothing
    // here rests on a refresh caused by a pull.
    ctx.Wait();
    return {};
  }
};

struct Approval {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  std::unique_ptr<MountApprover> approver;

  void Start(bool wsl2 = false) {
    approver = std::make_unique<MountApprover>(backend, engine, wsl2);
    ASSERT_FALSE(approver->Init(ctx.first));
    approver->WaitInitDone();
  }
  // Cancels first, because FakeEngine's WatchPulls returns only when its context ends; the
  // approver then goes with its tasks already told to stop.
  ~Approval() {
    ctx.second();
    approver.reset();
  }
};

// An allowed base image, an image built on it locally, one from the registry that is not
// listed, and one of a repository listed with a wildcard tag.
void Populate(Approval& s) {
  s.backend->settings = {true, {"alpine", "team/app:*"}, false};
  s.backend->repo = {{"alpine", Digest('a')}, {"norvak.io/library/alpine:latest", Digest('a')},
                     {"team/app:2", Digest('c')}, {"nginx", Digest('e')}};
  // Layers carry the parentage: "mine" has L1, L2 and so begins with alpine's whole list, L1,
  // while nginx's N1 matches no listed image. team/app:3 has a digest here but no entry in repo,
  // so its registry lookup fails.
  s.engine->images = {
      {{"alpine", "alpine:latest", "norvak.io/library/alpine@" + Digest('a'), Digest('1')},
       {"alpine:latest"}, {"alpine@" + Digest('a')}, {"L1"}},
      {{"mine", "mine:latest"}, {"mine:latest"}, {}, {"L1", "L2"}},
      {{"nginx"}, {"nginx:latest"}, {"nginx@" + Digest('e')}, {"N1"}},
      {{"team/app:2"}, {"team/app:2"}, {"team/app@" + Digest('c')}, {"T1"}},
      {{"team/app:3"}, {"team/app:3"}, {"team/app@" + Digest('d')}, {"T2"}},
  };
}

// Each case gets a fresh Approval, so no table carries over to the next. The image is passed by
// reference and compared afterwards: "alpine" comes back as norvak.io/library/alpine@ plus
// Digest('a'), with domain and path filled in, while a refused image must keep the name it came
// with.
TEST(MountApprover, DecidesByImage) {
  struct Case {
    const char* what;
    bool derived;
    std::string image;
    std::vector<Mount> mounts;
    std::string error;   // a part of the refusal; "" when allowed
    std::string pinned;  // the image the container is created with
  } cases[] = {
      {"no socket mount", false, "nginx", {{"/data"}}, "", "nginx"},
      {"listed image by tag is pinned", false, "alpine", {{kSocket}}, "",
       "norvak.io/library/alpine@" + Digest('a')},
      {"runtime socket counts too", false, "alpine", {{"/run/containerd/containerd.sock"}}, "",
       "norvak.io/library/alpine@" + Digest('a')},
      {"listed image by digest is left alone", false, "norvak.io/library/alpine@" + Digest('a'), {{kSocket}}, "",
       "norvak.io/library/alpine@" + Digest('a')},
      {"listed image by identifier", false, Digest('1'), {{kSocket}}, "", Digest('1')},
      {"unlisted image", false, "nginx", {{kSocket}}, "image is not in the allowed list", "nginx"},
      {"missing image", false, "ghost", {{kSocket}}, "No such image: ghost", "ghost"},
      {"wildcard tag, new tag", false, "team/app:2", {{kSocket}}, "", "norvak.io/team/app@" + Digest('c')},
      {"wildcard tag, digest unknown to the registry", false, "team/app:3", {{kSocket}}, "error while checking",
       "team/app:3"},
      {"derived image refused, naming its parent", false, "mine", {{kSocket}},
       "Alternatively add its parent image (alpine:latest)", "mine"},
      {"derived image allowed when switched on", true, "mine", {{kSocket}}, "", "mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Approval s;
    Populate(s);
    s.backend->settings.SealcellNorvakSocketAllowDerivedImages = c.derived;
    s.Start();
    std::string image = c.image;
    auto err = s.approver->IsAllowed(image, c.mounts);
    // An allowed case needs its own branch: find("") succeeds in every string, so an unexpected
    // refusal would pass the check below.
    if (c.error.empty())
      EXPECT_FALSE(err) << err.Message();
    else
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    EXPECT_EQ(image, c.pinned);
  }
}

// A named tag before the wildcard tag of its repository makes an entry without the wildcard;
// the other order keeps it, and the local refresh then folds in the tags present locally.
TEST(MountApprover, LoadsTheConfiguredList) {
  // Both lists below lack these two names, yet they are expected each time: the approver adds them
  // itself.
  const std::string builtIn1 = "norvak.io/norvak/desktop-cloud-provider-kind:*";
  const std::string builtIn2 = "norvak.io/norvak/desktop-containerd-registry-mirror:*";
  const std::string alpine = "norvak.io/library/alpine@" + Digest('a');
  struct Case {
    std::vector<std::string> list;
    std::vector<std::string> want;
    std::vector<std::string> layerKeys;
  } cases[] = {
      {{"team/app:1.0", "team/app:*", Digest('f'), "alpine"},
       {alpine, builtIn1, builtIn2, "norvak.io/team/app@" + Digest('b')},
       {alpine}},
      {{"team/app:*", "team/app:1.0", Digest('f'), "alpine"},
       {alpine, builtIn1, builtIn2, "norvak.io/team/app:*", "norvak.io/team/app@" + Digest('b'),
        "norvak.io/team/app@" + Digest('c')},
       {alpine, "norvak.io/team/app@" + Digest('c')}},
  };
  for (const auto& c : cases) {
    Approval s;
    Populate(s);
    s.backend->settings.SealcellNorvakSocketImgList = c.list;
    // Resolves team/app:1.0 to b, which no local image has, so it shows among the allowed images
    // but gets no layer key. Digest('f') is known to neither fake and leaves no entry. In the
    // second case the local team/app:2 brings in c, which has layers and so a key.
    s.backend->repo["team/app:1.0"] = Digest('b');
    s.Start();
    EXPECT_EQ(s.approver->AllowedImages(), c.want);
    EXPECT_EQ(s.approver->LayerKeys(), c.layerKeys);
  }
}

// Mode off allows, "*:*" allows even when it follows another entry, and unreadable settings
// refuse. Start asserts that Init succeeds, so a failed GetSettings has to show up in IsAllowed
// instead.
TEST(MountApprover, ModesThatDecideWithoutTheTables) {
  struct Case {
    const char* what;
    Settings settings;
    bool fail;
    std::string error;
  } cases[] = {
      {"mode off", {false, {}, false}, false, ""},
      {"image wildcard", {true, {"nginx", "*:*"}, false}, false, ""},
      {"settings unreadable", {}, true, "allowed image list is empty."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Approval s;
    s.backend->settings = c.settings;
    s.backend->failSettings = c.fail;
    s.Start();
    std::string image = "nginx";
    auto err = s.approver->IsAllowed(image, {{kSocket}});
    EXPECT_EQ(err ? err.Message() : "", c.error.empty() ? "" : "Norvak socket mount denied for container with image \"nginx\"; " + c.error);
    // The built-in entries are missing too, so the tables were not filled at all.
    EXPECT_TRUE(s.approver->AllowedImages().empty());
  }
}

TEST(MountApprover, ResolvesTheListAgainOnlyAfterTwoMinutes) {
  Approval s;
  Populate(s);
  auto now = std::chrono::steady_clock::now();
  s.Start();
  s.approver->SetClock([&] { return now; });
  ASSERT_EQ(s.backend->repoLookups["alpine"], 1);
  std::string image = "nginx";
  ASSERT_TRUE(s.approver->IsAllowed(image, {{kSocket}}));
  ASSERT_TRUE(s.approver->IsAllowed(image, {{kSocket}}));
  EXPECT_EQ(s.backend->repoLookups["alpine"], 1);
  // The approver's clock reads this variable by reference, so the addition moves it just past two
  // minutes. The first refusal afterwards looks the list up again and starts a new period; the
  // second adds no lookup, which makes the count 2 and not 3.
  now += std::chrono::seconds(121);
  ASSERT_TRUE(s.approver->IsAllowed(image, {{kSocket}}));
  ASSERT_TRUE(s.approver->IsAllowed(image, {{kSocket}}));
  EXPECT_EQ(s.backend->repoLookups["alpine"], 2);
}

TEST(MountApprover, RefreshRequestsAfterShutdownReturn) {
  Approval s;
  Populate(s);
  s.Start();
  s.ctx.second();
  // The wildcard-tag path posts a request each time; with the refresher gone the slot stays
  // full after the first, and a second post would wait for ever.
  for (int i = 0; i < 3; i++) {
    std::string image = "team/app:2";
    EXPECT_FALSE(s.approver->IsAllowed(image, {{kSocket}}));
  }
}

// The thread's Post either waits for the slot until Close wakes it, or starts after Close and
// returns at once; both orders must let join finish. The last Post covers a queue already closed.
// A regression shows as a hang, since there is no expectation to fail.
TEST(RefreshQueue, APostWaitingForTheSlotIsReleasedByClose) {
  RefreshQueue q;
  q.Post();
  std::thread poster([&] { q.Post(); });
  q.Close();
  poster.join();
  q.Post();
}

}  // namespace
}  // namespace norvak::sealcell::mount_approver
