/*
 * Runs the image workers against a fake engine whose events and blocking the tests control. The
 * tests cover a first request and a cache hit, indexing and dropping by events, idle workers
 * giving up their threads, and the limit on pending requests. As the work happens on other
 * threads, the tests poll for a state instead of assuming an order.
 */
#include "osmason/pkg/common/container-filesystem/worker/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"

namespace norvak::osmason::common::containerfs::worker {
namespace {

using namespace std::chrono_literals;

// The engine as the workers see it: events sent by the test, images indexed on demand (one
// blocked until released, so that requests pile up behind it).
class fakeClient : public ImageClient {
 public:
  base::Channel<ImageEvent> events{16};
  base::Channel<int> release{16};
  // Atomic because the workers count up while the test's thread reads.
  std::atomic<int> gets{0};
  base::Error Events(const base::Context& ctx, const std::function<void(const ImageEvent&)>& on) override {
    while (auto e = events.Recv(ctx)) on(*e);
    return ctx.Err();
  }
  base::Result<std::shared_ptr<const Image>> Get(const std::string& id) override {
    ++gets;
    // Counted before it blocks, so a test that sees the count knows the worker is in here or about
    // to be. This wait ignores any context: a test that asks for "blocker" must send a release, or
    // the processor's destructor would wait on its join.
    if (id == "blocker") (void)release.Recv();
    datastructures::Layer l;
    datastructures::ImageFileInfo dir;
    dir.Path = "/etc";
    dir.info.Name = "etc";
    l.AddFile(dir);
    datastructures::ImageFileInfo r;
    r.Path = "/etc/" + id;
    r.info.Name = id;
    l.AddFile(r);
    std::vector<datastructures::Layer> layers;
    layers.push_back(std::move(l));
    return datastructures::NewImage(std::move(layers), {});
  }
  base::Result<std::vector<std::string>> List(const base::Context&) override { return std::vector<std::string>{}; }
};

const base::Context kBg = base::Context::Background();

TEST(ImageStorage, FirstRequestIndexesAndTheNextIsACacheHit) {
  auto client = std::make_shared<fakeClient>();
  ImageStorage s(client);
  // The two paths together list the folder and the one file in it, as the JSON below shows.
  auto first = s.GetFiles(kBg, "sha256:aaaaaaaaaa", {"/etc", ""});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_FALSE(first->CacheHit);
  EXPECT_EQ(*base::json::Marshal(*first),
            R"({"cacheHit":false,"files":{"/etc":{"name":"etc","size":0,"mode":0,"mtime":"","linkTarget":""},"/etc/sha256:aaaaaaaaaa":{"name":"sha256:aaaaaaaaaa","size":0,"mode":0,"mtime":"","linkTarget":""}}})");
  // A path that matches nothing gives an empty files object and no error, and the image itself
  // still counts as a hit.
  auto second = s.GetFiles(kBg, "sha256:aaaaaaaaaa", {"/nothing"});
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->CacheHit);
  EXPECT_EQ(*base::json::Marshal(*second), R"({"cacheHit":true,"files":{}})");
}

TEST(ImageStorage, EventsIndexInTheBackgroundAndDeletesDrop) {
  auto client = std::make_shared<fakeClient>();
  ImageStorage s(client);
  client->events.TrySend({"pull", "pulled"});
  // Indexed in the background: a request finds it there once the indexing has begun.
  EXPECT_TRUE(testmain::WaitUntil([&] {
    // The count is tested first because GetFiles would otherwise index the image itself, and the
    // event would prove nothing. A probe that comes before the image is stored answers false, and
    // a later one hits.
    return client->gets.load() > 0 && s.GetFiles(kBg, "pulled", {"/"})->CacheHit;
  })) << "the pulled image was never indexed";
  client->events.TrySend({"delete", "pulled"});
  EXPECT_TRUE(testmain::WaitUntil([&] {
    auto [ctx, cancel] = base::WithTimeout(kBg, 5s);
    base::ScopedCancel done(cancel);
    // Once the entry is gone, the probe has the image indexed anew, and that answer is not a cache
    // hit.
    return !s.GetFiles(ctx, "pulled", {"/"})->CacheHit;
  })) << "the deleted image stayed cached";
}

// Between images the workers hold no thread: they run on the pool only while an image comes.
TEST(ImageStorage, IdleWorkersHoldNoThread) {
  auto client = std::make_shared<fakeClient>();
  ImageStorage s(client);
  auto first = s.GetFiles(kBg, "requested", {"/"});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  client->events.TrySend({"pull", "pulled"});
  // One Get for the request and one for the event. The count rises at the start of Get, so the
  // worker may still be busy after this.
  EXPECT_TRUE(testmain::WaitUntil([&] { return client->gets.load() == 2; })) << "the pulled image was never indexed";
  const std::vector<std::string> workers = {"image event worker", "image request worker"};
  EXPECT_TRUE(testmain::WaitUntil([&] { return testmain::ThreadsNamed(workers).empty(); }, 15s))
      << base::Join(testmain::ThreadsNamed(workers), ", ");
  // Asked only after the worker threads are gone, when the pulled image has been stored.
  EXPECT_TRUE(s.GetFiles(kBg, "pulled", {"/"})->CacheHit);
}

// The blocker occupies the worker, so nothing leaves the stack of 10 while eleven more requests
// arrive, and exactly one is pushed out. Threads start in no fixed order, so the test counts the
// failures rather than naming the image.
TEST(RequestProcessor, OfElevenPendingRequestsTheOldestFailsWithTheLimit) {
  auto client = std::make_shared<fakeClient>();
  auto cache = std::make_shared<Cache>();
  RequestProcessor p(client, cache, 10);
  base::Task blocker("blocker", [&] { (void)p.RequestImage(kBg, "blocker"); });
  // The worker is held in Get from then on.
  ASSERT_TRUE(testmain::WaitUntil([&] { return client->gets.load() > 0; })) << "the blocker never reached the engine";
  std::vector<RequestProcessor::Answer> answers(11);
  std::vector<base::Task> waiting;
  for (int i = 0; i < 11; ++i) {
    // Each task writes only its own slot, with i captured by value, and the slots are read after
    // the joins, so no lock is needed.
    waiting.emplace_back("request", [&, i] { answers[i] = p.RequestImage(kBg, "img" + std::to_string(i)); });
  }
  // Whichever came first is at the back of the full stack when the eleventh comes.
  auto dropped = [&] {
    int n = 0;
    for (int i = 0; i < 11; ++i) {
      auto [d, found] = cache->GetData("img" + std::to_string(i));
      if (found && d->Err) ++n;
    }
    return n;
  };
  // The release must wait for the drop. Sent earlier, it would let the worker take ids off the
  // stack, and the eleventh might find room.
  EXPECT_TRUE(testmain::WaitUntil([&] { return dropped() > 0; })) << "no request was dropped";
  // One release is enough, since only the blocker's Get waits for it.
  client->release.TrySend(1);
  for (auto& t : waiting) t.Join();
  blocker.Join();
  int limited = 0;
  for (const auto& a : answers) {
    if (a.err) {
      ++limited;
      EXPECT_EQ(a.err.Message(), "request limit reached");
    } else {
      EXPECT_TRUE(a.image);
    }
  }
  EXPECT_EQ(limited, 1);
}

}  // namespace
}  // namespace norvak::osmason::common::containerfs::worker
