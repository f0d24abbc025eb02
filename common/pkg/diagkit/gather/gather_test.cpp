#include "common/pkg/diagkit/gather/gather.h"

#include <condition_variable>

#include "base/json_any.h"
#include "base/task.h"
#include "common/pkg/diagkit/gather/gather_testing.h"

namespace norvak::diagkit::gather {
namespace {

using testing::MemoryWriter;

// Blocks until released; records how many ran at once and how many had finished when it began.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, maxRunning = 0, started = 0, finished = 0;
  bool open = false;
  std::vector<int> finishedAtStart;
};

class Blocking final : public Gatherer {
 public:
  Blocking(std::shared_ptr<Gate> g, int n) : g_(std::move(g)), n_(n) {}
  void Gather(const base::Context&, ArchiveWriter& w) override {
    {
      std::unique_lock lock(g_->mu);
      g_->finishedAtStart.push_back(g_->finished);
      g_->maxRunning = std::max(g_->maxRunning, ++g_->running);
      ++g_->started;
      g_->cv.notify_all();
      g_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return g_->open; });
      --g_->running;
      ++g_->finished;
      g_->cv.notify_all();
    }
    w.WriteString("", "g" + std::to_string(n_));
  }
  std::string String() const override { return "g" + std::to_string(n_); }

 private:
  std::shared_ptr<Gate> g_;
  int n_;
};

TEST(Runner, FourAtATimeInListOrder) {
  auto gate = std::make_shared<Gate>();
  Gatherers list;
  for (int i = 0; i < 5; ++i) list.push_back(std::make_shared<Blocking>(gate, i));
  auto w = std::make_shared<MemoryWriter>();
  base::Task run("run", [&] { list.Gather(base::Context::Background(), w); });
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->started == 4; }));
    gate->open = true;
    gate->cv.notify_all();
  }
  run.Join();
  EXPECT_EQ(gate->maxRunning, 4);
  ASSERT_EQ(gate->finishedAtStart.size(), 5u);
  EXPECT_GE(gate->finishedAtStart[4], 1);  // the fifth waited for a free worker
  EXPECT_EQ(w->Names().size(), 5u);
}

TEST(Runner, EndedContextStartsNothingAndIsLogged) {
  CaptureLog();
  auto gate = std::make_shared<Gate>();
  Gatherers list{std::make_shared<Blocking>(gate, 0)};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto w = std::make_shared<MemoryWriter>();
  list.Gather(ctx, w);
  Gatherers().Gather(base::Context::Background(), w);
  EXPECT_EQ(gate->started, 0);
  MemoryWriter logs;
  LogWrite(logs, "");
  LogWrite(logs, "diagnostics.log");
  auto entries = logs.entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "diagkit.log");
  EXPECT_EQ(entries[1].first, "diagnostics.log");
  const std::string& log = entries[1].second;
  EXPECT_NE(log.find("Gatherers stopped after"), std::string::npos) << log;
  EXPECT_NE(log.find("with: context canceled"), std::string::npos) << log;
  EXPECT_NE(log.find("Start gathering list of 0 elements"), std::string::npos) << log;
  EXPECT_NE(log.find("All 0 gatherers finished in"), std::string::npos) << log;
  EXPECT_TRUE(entries[1].second.starts_with(entries[0].second));
}

TEST(Helpers, Table) {
  EXPECT_EQ(noSlash({"kube-system", "pods/log"}), "kube-system-pods-log");
  std::map<std::string, base::json::Any> m{{"Caption", "Windows"}, {"Version", 10}};
  EXPECT_EQ(getValue(m, "Caption", "os"), "Windows");
  EXPECT_EQ(getValue(m, "Version", "os"), "");
  EXPECT_EQ(getValue(m, "Missing", "os"), "");
  auto list = appendDir({"a"}, [] { return base::Result<std::string>(base::Error::New("no such folder")); }, "App");
  EXPECT_EQ(list, std::vector<std::string>{"a"});
  list = appendDir(list, [] { return base::Result<std::string>(std::string("b")); }, "App");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(TimeText(base::FromUnixNano(1704106800500000000), true), "2024-01-01 11:00:00.5 +0000 UTC");
  EXPECT_EQ(TimeText(base::FromUnixNano(1704106800000000000), true), "2024-01-01 11:00:00 +0000 UTC");
}

}  // namespace
}  // namespace norvak::diagkit::gather
