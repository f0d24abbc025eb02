// The image tracker between an engine of canned answers whose event stream the test feeds and
// the image-analysis service's stand-in, which records what it is asked.
#include "common/cmd/corehost/internal/imagetracker/imagetracker.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/channel.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/wait.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/logger/logger_testing.h"
#include "engineclient/client/client_testing.h"
#include "standins/imageanalysis/imageanalysis.h"

namespace norvak::corehost::imagetracker {
namespace {

using engineclient::client::testing::Fixture;
using engineclient::client::testing::JSONReply;
using engineclient::client::testing::RecordedRequest;
using engineclient::client::testing::Reply;
using namespace std::chrono_literals;

// Answers true for the one flag name alone, so a tracker asking for another name would behave as
// if it were off.
class flag : public features::Query {
 public:
  // Atomic because the test sets it while the tracker reads it during its run.
  std::atomic<bool> on{false};
  bool IsEnabled(const base::Context&, const features::FeatureName& name) override {
    return on && name == features::FeatureName("TrackTrustedImages");
  }
};

// Runs a real tracker on its own task between two stubs. send puts a JSON line into feed_, the
// engine's reply to the events request passes it on as a chunk, and handle reacts as it would to
// an engine. Since send returns only after the tracker has read past the event, a test can check
// tracked(), queries() and imageLists() directly afterwards.
class ImageTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<Fixture>([this](const RecordedRequest& r) { return answer(r); });
    auto s = standins::imageanalysis::Server::Start();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    analysisServer_ = std::move(*s);
    analysisServer_->Answer(200, kAnswer);
    Options o;
    o.endpoint = analysisServer_->Endpoint();
    o.newEngineClient = [this] { return base::Result<std::shared_ptr<engineclient::client::Client>>(engine_->client); };
    // The tracker reads the clock through this, under m_, so a test can move now_ while the
    // tracker runs.
    o.now = [this] {
      std::lock_guard l(m_);
      return now_;
    };
    logger::testing::CapturedLog::Get();
    tracker_ = std::make_shared<ImageTracker>(
        [this](const analytics::data::EventTrustedImage& e) {
          std::lock_guard l(m_);
          tracked_.push_back(e);
        },
        flag_, o);
    // An error counts as true when it is set, so ASSERT_FALSE expects success here and in send.
    ASSERT_FALSE(tracker_->Initialize());
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    // Run blocks until the context is cancelled in TearDown, so it needs a task of its own; the
    // cancelled run must return no error.
    run_ = base::Task("image tracker", [this] { EXPECT_FALSE(tracker_->Run(ctx_)); });
  }
  void TearDown() override {
    // Empty if SetUp stopped at an earlier assertion. Cancelling comes first so that Run ends by
    // its context, closing the feed then ends the reply's loop, and only after that can the join
    // return.
    if (cancel_) cancel_();
    feed_->Close();
    run_.Join();
  }

  // Sends a container event, then a mark without an image, whose log line shows that the
  // tracker has handled the event before it.
  void send(const std::string& action, const std::string& image, const std::string& extra = "") {
    std::string attrs = image.empty() ? "" : base::Sprintf(R"("image":"%s")", image);
    // The comma is needed only after an image: "nginx" with an execDuration of 12 gives
    // "image":"nginx","execDuration":"12".
    if (!extra.empty()) attrs += (attrs.empty() ? "" : ",") + extra;
    ASSERT_FALSE(feed_->Send(base::Sprintf(R"({"Type":"container","Action":"%s","Actor":{"ID":"c1","Attributes":{%s}},"time":1})",
                                          action, attrs) + "\n"));
    // Counted before the mark is sent, so that the wait below sees this mark and not one from an
    // earlier send.
    const size_t before = marks();
    // Without an image, handle logs the mark and returns before it looks at the flag, so this
    // works with the flag on or off. The action is not "start", so the run count stays as it was.
    ASSERT_FALSE(feed_->Send(std::string(R"({"Type":"container","Action":"mark","Actor":{"ID":"m","Attributes":{"x":"1"}},"time":1})") + "\n"));
    ASSERT_TRUE(testmain::WaitUntil([&] { return marks() > before; }, 20s)) << "the tracker did not read on";
  }
  // The text has to equal what eventText makes of the mark; if that format changes, every send
  // fails after its 20 seconds.
  size_t marks() {
    return logger::testing::CapturedLog::Get()
        .Matching("ImageTracker: could not extract image from norvak event: map[norvakEvent:map[action:mark attributes:map[x:1]]]")
        .size();
  }
  int imageLists() {
    int n = 0;
    // The comparison adds 1 for a request that lists images and 0 for others.
    for (const auto& r : engine_->Requests()) n += r.Target.find("/images/json") != std::string::npos;
    return n;
  }
  std::vector<standins::imageanalysis::Question> queries() { return analysisServer_->Questions(); }
  std::vector<analytics::data::EventTrustedImage> tracked() {
    std::lock_guard l(m_);
    return tracked_;
  }

  // Plays the engine: one route each for the image list, the inspection of sha256:abc and the
  // event stream, and 404 for the rest.
  Reply answer(const RecordedRequest& r) {
    // The query is cut off so that the paths can be matched by their ends, whatever filters the
    // tracker sends.
    const std::string path = r.Target.substr(0, r.Target.find('?'));
    if (path.ends_with("/images/json")) {
      std::lock_guard l(m_);
      return JSONReply(200, images_);
    }
    if (path.ends_with("/images/sha256:abc/json")) {
      // These two layers are what the analysis service should be asked about, in this order.
      return JSONReply(200, R"({"Id":"sha256:abc","RootFS":{"Type":"layers","Layers":["sha256:l1","sha256:l2"]}})");
    }
    if (path.ends_with("/events")) {
      Reply reply;
      // Takes its own share of the feed, so the stream's loop does not reach into the fixture.
      reply.Raw = [feed = feed_](netconn::Conn& c) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        if (!c.Write(head.data(), head.size()).ok()) return;
        while (auto line = feed->Recv()) {
          // A chunk is its length in hex, the line and a line break; a line of 26 bytes starts
          // with "1a".
          std::string chunk = base::Sprintf("%x\r\n", line->size()) + *line + "\r\n";
          if (!c.Write(chunk.data(), chunk.size()).ok()) return;
        }
      };
      return reply;
    }
    return JSONReply(404, R"({"message":"no such thing"})");
  }

  std::unique_ptr<Fixture> engine_;
  std::unique_ptr<standins::imageanalysis::Server> analysisServer_;
  std::shared_ptr<flag> flag_ = std::make_shared<flag>();
  std::shared_ptr<ImageTracker> tracker_;
  std::shared_ptr<base::Channel<std::string>> feed_ = std::make_shared<base::Channel<std::string>>(0);
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Task run_;
  // Guards now_, images_ and tracked_, which the test shares with the tracker's callbacks and the
  // engine's replies.
  std::mutex m_;
  // A fixed start makes the step of 8 hours exact. The int64_t operand makes the product, 1.7e18
  // nanoseconds, a 64-bit one; it would overflow a 32-bit int.
  base::Time now_ = base::FromUnixNano(int64_t{1700000000} * 1000000000);
  std::string images_ = R"([{"Id":"sha256:abc"}])";
  // The second repository has no host name or tags, so the tests also cover an answer with members
  // left out.
  static constexpr const char* kAnswer =
      R"({"data":{"imagesByDiffIds":[{"matches":["sha256:l1"],"images":[{"digest":"sha256:d","repository":{"badge":"norvak_official","hostName":"hub","repoName":"alpine","supportedTags":["3"],"preferredTags":[]}},{"repository":{"badge":"verified_publisher","repoName":"org/base"}}]}]}})";
  std::vector<analytics::data::EventTrustedImage> tracked_;
};

// Two starts and one exit make a count of 2: exits do not add to it.
TEST_F(ImageTrackerTest, WithTheFlagOffStartsAreCountedAndNothingIsAsked) {
  send("start", "nginx");
  send("die", "nginx", R"("execDuration":"12")");
  send("start", "busybox");
  EXPECT_EQ(imageLists(), 0);
  EXPECT_TRUE(queries().empty());
  EXPECT_TRUE(tracked().empty());
  analytics::data::DailyHeartbeat hb;
  tracker_->CollectHeartbeatData(base::Context::Background(), hb);
  EXPECT_EQ(hb.TotalContainerRuns, 2u);
  // The first collection reset the counter, so a second one with no start in between reports 0.
  tracker_->CollectHeartbeatData(base::Context::Background(), hb);
  EXPECT_EQ(hb.TotalContainerRuns, 0u);
}

// The start asks the service once, the first exit is answered from the cache, and the exit after
// the clock has moved asks a second time.
TEST_F(ImageTrackerTest, AnExitReportsTheBaseReposAndTheCacheHoldsThemForEightHours) {
  flag_->on = true;
  send("start", "nginx");
  ASSERT_EQ(queries().size(), 1u);
  const standins::imageanalysis::Question q = queries()[0];
  EXPECT_EQ(q.contentType, "application/json");
  EXPECT_EQ(q.feature, "runtime-trusted-image-tracking");
  ASSERT_TRUE(q.decoded) << q.body;
  EXPECT_TRUE(base::HasPrefix(q.query, "query($context:Context!$diffIds:[ID!]!){imagesByDiffIds(context: $context, diffIds: $diffIds){"));
  EXPECT_TRUE(q.variables.context.empty());
  // The layers of the image's inspection, passed on unchanged and in order.
  EXPECT_EQ(q.variables.diffIds, (std::vector<std::string>{"sha256:l1", "sha256:l2"}));
  // After the version ping and the events request.
  EXPECT_TRUE(base::Contains(engine_->Requests()[2].Target, "reference"));
  EXPECT_TRUE(tracked().empty()) << "a start only warms the cache";

  send("die", "nginx", R"("execDuration":"12")");
  ASSERT_EQ(tracked().size(), 1u);
  EXPECT_EQ(tracked()[0].Action, "die");
  EXPECT_EQ(tracked()[0].ExecDuration, "12");
  // The order of the images in the answer; Types below has to follow the same order.
  EXPECT_EQ(tracked()[0].Repos, (std::vector<std::string>{"alpine", "org/base"}));
  EXPECT_EQ(tracked()[0].Types, (std::vector<std::string>{"norvak_official", "verified_publisher"}));
  EXPECT_EQ(queries().size(), 1u) << "the cached answer was asked again";

  {
    std::lock_guard l(m_);
    // Lands exactly on the limit. The cache keeps an entry only while its age is less than 8
    // hours, so an age equal to that must count as expired.
    now_ += 8h;
  }
  send("die", "nginx");
  EXPECT_EQ(queries().size(), 2u) << "an entry of 8 hours was used";
  EXPECT_EQ(tracked().size(), 2u);
}

// An empty answer is a successful lookup, unlike the failures of the next test, so the exit still
// sends an event.
TEST_F(ImageTrackerTest, AnImageWithoutKnownBaseImagesIsReportedAsUnknown) {
  flag_->on = true;
  analysisServer_->Answer(200, R"({"data":{"imagesByDiffIds":[]}})");
  send("die", "myorg/app:1.2");
  ASSERT_EQ(tracked().size(), 1u);
  EXPECT_EQ(tracked()[0].Repos, std::vector<std::string>{"unknown"});
  EXPECT_EQ(tracked()[0].Types, std::vector<std::string>{"unknown"});
}

// Failures of one message end nothing: the next message is handled as usual.
TEST_F(ImageTrackerTest, AFailedLookupSendsNoEventAndTheTrackerReadsOn) {
  flag_->on = true;
  struct tc {
    std::string name, images, analysis, image, logged;
  };
  for (const tc& c : std::vector<tc>{
           {"two local images", R"([{"Id":"sha256:abc"},{"Id":"sha256:def"}])", "", "nginx",
            "ImageTracker: image list should return a summary: nginx:latest"},
           {"GraphQL errors", R"([{"Id":"sha256:abc"}])", R"({"errors":[{"message":"no"}],"data":null})", "busybox",
            "ImageTracker: graphql: no"},
           {"not an answer", R"([{"Id":"sha256:abc"}])", "<html>", "redis", "ImageTracker: decoding the image analysis answer"},
           {"a bare image id", R"([{"Id":"sha256:abc"}])", "", std::string(64, 'a'), "ImageTracker: parsing image: "},
           {"a one-part path", R"([{"Id":"sha256:abc"}])", "", "localhost:5000/app",
            "ImageTracker: could not split image path: localhost:5000/app"},
       }) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(m_);
      images_ = c.images;
    }
    // An empty analysis keeps the answer set before. That does no harm: the first case fails at
    // the image list and the last two at the name, before the service is asked.
    if (!c.analysis.empty()) analysisServer_->Answer(200, c.analysis);
    // Sent as an exit because a start reports nothing even when its lookup succeeds.
    send("die", c.image);
    EXPECT_TRUE(tracked().empty());
    EXPECT_FALSE(logger::testing::CapturedLog::Get().Matching(c.logged).empty());
  }
}

// Calls imageReference directly, without engine or service. The cases cover the default tag, a
// kept tag, a dropped registry, a path of three parts, a dropped digest and the two ways to fail.
TEST(ImageReferenceTest, TheReferenceIsThePathAndTagWithoutTheRegistry) {
  struct tc {
    std::string image, want, err;
  };
  for (const tc& c : std::vector<tc>{
           {"nginx", "nginx:latest", ""},
           {"myorg/app:1.2", "myorg/app:1.2", ""},
           {"registry.example.com/org/team/app", "org/team/app:latest", ""},
           {"alpine@sha256:" + std::string(64, 'b'), "alpine:latest", ""},
           {"localhost:5000/app", "", "could not split image path: localhost:5000/app"},
           {std::string(64, 'c'), "", "parsing image: "},
       }) {
    SCOPED_TRACE(c.image);
    auto got = imageReference(c.image);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      // Only the start is compared, since the parser's own message follows "parsing image: ".
      EXPECT_TRUE(base::HasPrefix(got.error().Message(), c.err)) << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace norvak::corehost::imagetracker
