/*
 * Runs PullKubernetes against an in-memory engine that keeps a set of image names and a log of
 * calls, so a test can check both what is left in the engine and which requests were made. The
 * tests set the fake's failure switches, run the pull, then compare the set, the log or the error
 * text. PullProgress is also fed directly, with messages cut between chunks. The expected counts
 * follow from ImageTable's nine pairs plus the binaries image, so a new row changes them.
 */
#include "common/pkg/kubernetes/images/images.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace norvak::kubernetes::images {
namespace {

// An engine with a set of images; pulls of the references in fails answer as told.
class fakeEngine : public ImageClient {
 public:
  base::Result<bool> ImageExists(const base::Context&, const std::string& ref) override {
    // Logged before the failure switch is looked at, so a failing inspection is in the log too.
    calls.push_back("inspect " + ref);
    if (inspectFails) return base::Error::New("500 server error");
    return images.count(ref) > 0;
  }
  base::Result<httpclient::Body> ImagePull(const base::Context&, const std::string& ref, const std::string& auth) override {
    calls.push_back("pull " + ref);
    lastAuth = auth;
    // Counts down by one per request: with 1 the retry gets through, with 2 both requests of the
    // first pull fail. Refused requests are already in the log and count as pulls.
    if (refusals > 0) {
      --refusals;
      return base::Error::New("connection refused");
    }
    // The request succeeds and the failure comes as the second message of the stream. The image is
    // not added to the set.
    if (streamError.count(ref)) return httpclient::StringBody(R"({"status":"Pulling"})" "\n" R"({"errorDetail":{"message":"manifest unknown"},"error":"manifest unknown"})" "\n");
    images.insert(ref);
    // The messages are parted by "\r\n" and the last has no line end, so a passing pull needs both
    // the trimming and PullProgress::Finish.
    return httpclient::StringBody(R"({"status":"Pulling from x","id":"latest"})" "\r\n" R"({"status":"Downloaded"})");
  }
  base::Error ImageTag(const base::Context&, const std::string& src, const std::string& dst) override {
    calls.push_back("tag " + src + " " + dst);
    images.insert(dst);
    return {};
  }
  base::Error ImageRemove(const base::Context&, const std::string& ref) override {
    calls.push_back("remove " + ref);
    images.erase(ref);
    return {};
  }
  std::set<std::string> images;
  // Mirror references whose pull is accepted and then reports an error in its stream.
  std::set<std::string> streamError;
  // One text per call in call order, starting with the operation's name so that count can pick by
  // prefix.
  std::vector<std::string> calls;
  std::string lastAuth;
  int refusals = 0;
  bool inspectFails = false;
};

// Each comparison adds 0 or 1. The prefixes passed end in a space to match the whole operation
// name.
size_t count(const std::vector<std::string>& calls, const std::string& prefix) {
  size_t n = 0;
  for (const auto& c : calls) n += c.starts_with(prefix);
  return n;
}

TEST(PullKubernetes, EveryImageEndsUnderItsExpectedNameWithTheMirrorTagsGone) {
  fakeEngine engine;
  engine.refusals = 1;  // the first request is refused, its one retry goes through
  ASSERT_FALSE(PullKubernetes(base::Context::Background(), engine, std::string(R"({"username":"u"})"), "mirror.example/k8s"));
  for (const auto& [expected, mirror] : ImageTable("mirror.example/k8s")) {
    EXPECT_TRUE(engine.images.count(expected)) << expected;
    EXPECT_FALSE(engine.images.count(mirror)) << mirror;
  }
  EXPECT_TRUE(engine.images.count(BinariesImage("mirror.example/k8s")));
  // The 16 bytes of the JSON encode to 24 characters, and the two "=" at the end show that the
  // padding is kept.
  EXPECT_EQ(engine.lastAuth, "eyJ1c2VybmFtZSI6InUifQ==");

  // All present now: ten inspections, nothing pulled.
  engine.calls.clear();
  ASSERT_FALSE(PullKubernetes(base::Context::Background(), engine, std::nullopt, "mirror.example/k8s"));
  EXPECT_EQ(engine.calls.size(), 10u);
  // Together with the total above, this proves that no call other than an inspection was made.
  EXPECT_EQ(count(engine.calls, "inspect "), 10u);
}

// With "norvak" as the repository the first two mirror references equal the expected ones, so
// removing the mirror tag would lose the image.
TEST(PullKubernetes, AMirrorThatNamesTheExpectedImageKeepsIt) {
  fakeEngine engine;
  ASSERT_FALSE(PullKubernetes(base::Context::Background(), engine, std::nullopt, "norvak"));
  for (const char* kept : {"norvak/desktop-storage-provisioner:v2.0",
                           "norvak/desktop-tunnelry-controller:dc331cb22850be0cdd97c84a9cfecaf44a1afb6e"}) {
    EXPECT_TRUE(engine.images.count(kept)) << kept;
    EXPECT_EQ(count(engine.calls, "remove " + std::string(kept)), 0u) << kept;
  }
  // Nine pairs less the two that name themselves.
  EXPECT_EQ(count(engine.calls, "remove "), 7u);
}

// arrange prepares a fresh engine before the run; pulls is the number of pull requests expected,
// retries included.
struct FailureCase {
  const char* name;
  std::function<void(fakeEngine&)> arrange;
  const char* repository;
  const char* error;
  size_t pulls;
};

TEST(PullKubernetes, FailuresNameTheImageAndKeepWhatWasDoneBefore) {
  const std::string etcd = "registry.k8s.io/etcd:3.5.16-0";
  // etcd is the third row and a stream error is not retried, hence 3 pulls. When both requests are
  // refused, the run stops at the first row with 2.
  const std::vector<FailureCase> cases = {
      {"no repository", [](fakeEngine&) {}, "", "mirror images repo is required", 0},
      {"an inspection that fails", [](fakeEngine& e) { e.inspectFails = true; }, "m",
       "inspecting tag \"norvak/desktop-storage-provisioner:v2.0\": 500 server error", 0},
      {"a mirror without the image", [&](fakeEngine& e) { e.streamError.insert("m/desktop-kubernetes-etcd:3.5.16-0"); }, "m",
       "pulling tag \"registry.k8s.io/etcd:3.5.16-0\": manifest unknown", 3},
      {"both requests refused", [](fakeEngine& e) { e.refusals = 2; }, "m",
       "pulling tag \"norvak/desktop-storage-provisioner:v2.0\": connection refused", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeEngine engine;
    c.arrange(engine);
    base::Error err = PullKubernetes(base::Context::Background(), engine, std::nullopt, c.repository);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(count(engine.calls, "pull "), c.pulls);
  }
  // The images before the failing one stay re-tagged.
  fakeEngine engine;
  engine.streamError.insert("m/desktop-kubernetes-etcd:3.5.16-0");
  // The error is dropped because the table above has already checked it; here the state left
  // behind matters.
  PullKubernetes(base::Context::Background(), engine, std::nullopt, "m").IgnoreError();
  EXPECT_TRUE(engine.images.count("norvak/desktop-storage-provisioner:v2.0"));
  EXPECT_FALSE(engine.images.count("m/desktop-storage-provisioner:v2.0"));
}

TEST(PullProgress, MessagesSplitAnywhereReadTheSameAndABrokenOneFails) {
  PullProgress p;
  // The second message is cut inside its key, and its remainder arrives without a newline, so only
  // Finish completes it and brings the count to 2.
  ASSERT_FALSE(p.Feed(R"({"status":"a"})" "\n" R"({"sta)"));
  ASSERT_FALSE(p.Feed(R"(tus":"b"})"));
  ASSERT_FALSE(p.Finish());
  EXPECT_EQ(p.Messages(), 2u);
  PullProgress broken;
  // No newline has come yet, so Feed cannot judge the text; the error is due from Finish.
  ASSERT_FALSE(broken.Feed(R"({"status":)"));
  EXPECT_TRUE(broken.Finish());
}

}  // namespace
}  // namespace norvak::kubernetes::images
