/*
 * Tests the load's progress reading, the feature probe and the archive writer. The first two need
 * no real engine: fromReader gets fixed strings as its stream, and Features talks to a fixture
 * that answers over HTTP. The LoadImage tests share one engine and one saved busybox archive, made
 * once for the suite, and are skipped when either could not be had. Each of them builds its own
 * command-line folder whose context "podman" points at that engine.
 */
#include <gtest/gtest.h>

#include "buildplugin/util/norvakutil/norvakutil.h"
#include "buildplugin/util/norvakutil/norvakutil_testing.h"
#include "buildplugin/util/progress/progress_testing.h"
#include "engineclient/enginetest/engine.h"

namespace norvak::buildplugin::util::norvakutil {
namespace {

namespace client = buildengine::client;

const base::Context bg = base::Context::Background();

// Copies each status as it arrives, because fromReader goes on changing its own record of the
// layer between reports.
class recordingSub final : public progress::SubLogger {
 public:
  void Log(int64_t, std::string_view) override {}
  void SetStatus(std::shared_ptr<client::VertexStatus> st) override { got.push_back(*st); }
  base::Error Wrap(const std::string&, const std::function<base::Error()>& fn) override { return fn(); }
  std::vector<client::VertexStatus> got;
};

// Feeds whole streams to fromReader and compares the reports in order. In the first case layer a
// is reported at 1 of 9; the update to 5 comes within 2 seconds and is only stored. Layer b is
// reported next, and the end of the stream completes a and b in ID order, a now showing 5. The
// case relies on the stream being read in under 2 seconds.
TEST(FromReader, LayerStatusesAndErrors) {
  struct Case {
    std::string name, stream, err;
    // Per reported status: its ID and whether it is completed.
    std::vector<std::pair<std::string, bool>> reports;
    int64_t lastCurrent = -1;  // of the last report of "loading layer a", when checked
  } cases[] = {
      {"each layer once, then completed",
       R"({"status":"Loading layer","id":"a","progressDetail":{"current":1,"total":9}}
{"status":"Loading layer","id":"a","progressDetail":{"current":5,"total":9}}
{"status":"Loading layer","id":"b","progressDetail":{"current":2,"total":4}}
{"stream":"Loaded image: x\n"})",
       "",
       {{"loading layer a", false}, {"loading layer b", false}, {"loading layer a", true}, {"loading layer b", true}},
       5},
      {"an error detail wins though the stream ends well",
       R"({"status":"Loading layer","id":"a","progressDetail":{"current":1,"total":9}}
{"errorDetail":{"message":"no space left"},"error":"no space left"})",
       "no space left",
       // The error message keeps the last id and progress: the layer completes with it.
       {{"loading layer a", false}, {"loading layer a", true}},
       1},
      {"a cut-off stream gives the decoder's error", R"({"status":"Loading layer","id":"a","progressDetail":{"cur)",
       "unexpected EOF", {}},
      {"nothing at all", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recordingSub l;
    auto body = httpclient::StringBody(c.stream);
    base::Error err = fromReader(l, *body);
    EXPECT_EQ(err ? err.Message() : "", c.err);
    ASSERT_EQ(l.got.size(), c.reports.size());
    std::map<std::string, client::VertexStatus> last;
    for (size_t i = 0; i < c.reports.size(); ++i) {
      EXPECT_EQ(l.got[i].ID.substr(0, 14), c.reports[i].first.substr(0, 14));
      EXPECT_EQ(l.got[i].Completed.has_value(), c.reports[i].second) << i;
      // Started is set when a layer is first seen and stays in its record, so every later report
      // carries it too.
      EXPECT_TRUE(l.got[i].Started.has_value());
      // Later reports overwrite earlier ones, which leaves the final state of each layer for the
      // checks below.
      last[l.got[i].ID] = l.got[i];
    }
    for (const auto& [id, st] : last) EXPECT_TRUE(st.Completed) << id << ": every layer ends completed";
    if (c.lastCurrent >= 0) EXPECT_EQ(last["loading layer a"].Current, c.lastCurrent);
  }
}

// Shows that one Client keeps its first probe's result, whether that was a success or a failure.
TEST(Features, ProbedOnce) {
  auto fixture = engineclient::enginetest::FixtureEngine::Start([](const httpclient::httptest::RecordedRequest& r) {
    httpclient::httptest::Reply reply;
    if (r.Target.find("/info") != std::string::npos) {
      reply.Headers = {{"Content-Type", "application/json"}};
      reply.Body = R"({"Driver":"overlayfs","DriverStatus":[["driver-type","io.containerd.snapshotter.v1"]]})";
    } else {
      // Requests other than /info, such as the ping of the version negotiation, get a plain answer
      // that names an API version.
      reply.Headers = {{"Api-Version", "1.41"}};
      reply.Body = "OK";
    }
    return reply;
  });
  ASSERT_TRUE(fixture.ok()) << fixture.error().Message();
  testing::CliFolder f({{"snap", (*fixture)->Host()}}, "snap");
  Client c(f.cli());
  // The empty name stands for the current context, here "snap", so the probe reaches the fixture.
  EXPECT_EQ(c.Features(bg, ""), (std::map<Feature, bool>{{OCIImporter, true}}));
  // The first answer stays, whatever the name.
  EXPECT_EQ(c.Features(bg, "unix:///nonexistent.sock"), (std::map<Feature, bool>{{OCIImporter, true}}));

  // A fresh Client has its own once flag and cache. Its first probe fails on the missing socket,
  // and the later call with the good name "snap" still finds the map empty.
  Client unreachable(f.cli());
  EXPECT_TRUE(unreachable.Features(bg, "unix:///nonexistent.sock").empty());
  EXPECT_TRUE(unreachable.Features(bg, "snap").empty());
}

using recorder = progress::testing::Recorder;

// Holds the engine and the archive as statics, since starting an engine and saving an image for
// every test would be slow.
class LoadImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Each early return leaves engine or archive null, which SetUp turns into a skip instead of a
    // failure.
    if (!engineclient::enginetest::Available()) return;
    auto e = engineclient::enginetest::Engine::Start();
    if (!e.ok()) return;
    // The raw pointer owns the engine from here on; TearDownTestSuite deletes it.
    engine = std::move(*e).release();
    if (!engine->ImportBusybox("localhost/busybox:latest").ok()) return;
    auto api = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(engine->Host()),
                                                        engineclient::client::WithAPIVersionNegotiation()});
    auto saved = (*api)->ImageSave(bg, {"localhost/busybox:latest"});
    if (!saved.ok()) return;
    auto bytes = httpclient::ReadAll(**saved);
    if (bytes.ok()) archive = new std::string(std::move(*bytes));
  }
  // Deleting null is harmless, so this also serves a setup that stopped halfway.
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
    delete archive;
    archive = nullptr;
  }
  void SetUp() override {
    if (engine == nullptr || archive == nullptr) GTEST_SKIP() << "podman's engine service is not available";
  }
  // Writes data in pieces; the first error.
  static base::Error writeAll(waitingWriter& w, std::string_view data) {
    while (!data.empty()) {
      // Pieces of 64 KiB (65536 bytes) make the archive cross the pipe in many writes, of which
      // only the first starts the load.
      auto n = w.Write(data.substr(0, 64 << 10));
      if (!n.ok()) return n.error();
      // Advances by the count the writer took, not by the size of the piece.
      data.remove_prefix(*n);
    }
    return {};
  }
  static inline engineclient::enginetest::Engine* engine = nullptr;
  static inline std::string* archive = nullptr;
};

// The whole path with an intact archive: the writes feed the load, Close waits for its result, and
// the recorder then holds the step twice, first open and then completed.
TEST_F(LoadImageTest, AnArchiveIntoTheEngine) {
  testing::CliFolder f({{"podman", engine->Host()}}, "podman");
  Client c(f.cli());
  auto rec = std::make_shared<recorder>();
  // With the empty name the engine is that of the current context, "podman".
  auto loaded = c.LoadImage(bg, "", rec);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  auto& [w, release] = *loaded;
  EXPECT_FALSE(writeAll(*w, *archive));
  base::Error err = w->Close();
  EXPECT_FALSE(err) << err.Message();
  // Called only after Close, since closing the reader earlier would cut the load off.
  release();
  const auto vertexes = rec->Vertexes();
  ASSERT_EQ(vertexes.size(), 2u);
  EXPECT_EQ(vertexes[0].Name, "importing to norvak");
  EXPECT_FALSE(vertexes[0].Completed);
  EXPECT_EQ(rec->Completed(), (std::vector<std::string>{"importing to norvak: "}));
  // The step is moved onto the local clock: it starts when the load did.
  EXPECT_LT(std::chrono::abs(base::Now() - *vertexes[1].Started), std::chrono::minutes(1));
}

// Covers the ways a load ends without an image: refused by the engine, released before the first
// write, closed unwritten, and never set up for want of a client.
TEST_F(LoadImageTest, RefusedArchiveAndRelease) {
  testing::CliFolder f({{"podman", engine->Host()}}, "podman");
  Client c(f.cli());
  {
    auto rec = std::make_shared<recorder>();
    auto loaded = c.LoadImage(bg, "podman", rec);
    ASSERT_TRUE(loaded.ok());
    auto& [w, release] = *loaded;
    // 4096 times "x" is no image archive, so the load must fail whether or not all the bytes were
    // taken.
    writeAll(*w, std::string(4096, 'x')).IgnoreError();  // the engine may refuse before it has read all
    base::Error err = w->Close();
    ASSERT_TRUE(err);
    // The load's error is recorded by now, so a late write returns it in place of the pipe's own.
    EXPECT_EQ(w->Write("more").error().Message(), err.Message());
  }
  {
    auto loaded = c.LoadImage(bg, "podman", std::make_shared<recorder>());
    ASSERT_TRUE(loaded.ok());
    auto& [w, release] = *loaded;
    // With the reader closed before anything is written, the very first write has to fail.
    release();
    auto n = w->Write(*archive);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(base::Is(n.error(), httpclient::ErrClosedPipe)) << n.error().Message();
  }
  {
    // Closed unwritten: nothing was started, nothing to wait for.
    auto loaded = c.LoadImage(bg, "podman", std::make_shared<recorder>());
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded->first->Close());
  }
  // No context has this name, so it is taken as an engine address; that does not parse, and
  // LoadImage fails before it makes a pipe.
  EXPECT_FALSE(c.LoadImage(bg, "not an address", std::make_shared<recorder>()).ok());
}

}  // namespace
}  // namespace norvak::buildplugin::util::norvakutil
