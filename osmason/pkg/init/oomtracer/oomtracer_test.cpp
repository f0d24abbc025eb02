#include "osmason/pkg/init/oomtracer/oomtracer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/task.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "platform/ebpf/ebpf_testing.h"

namespace norvak::osmason::init::oomtracer {
namespace {

using ::testing::ElementsAre;
namespace pt = platform::ebpf::testing;
namespace kernel = platform::kernel;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class OOMTracerTest : public ::testing::Test {
 protected:
  OOMTracerTest() {
    loader.objects["oom_tracer"] = {{"kprobe__oom_kill_process"}, {"events"}};
    env.loader = &loader;
    env.kernel = machine.get();
    env.pageSize = 4096;
    env.increaseOOMKills = [this](const base::Context&) -> base::Result<int64_t> {
      if (++kills == 2) return base::Error::New("backend down");
      return kills.load();
    };
    logger::testing::CapturedLog::Get().Take();
  }
  std::vector<std::string> Logged() { return logger::testing::CapturedLog::Get().Take(logger::Level::Info); }

  pt::FakeLoader loader;
  std::unique_ptr<kernel::Kernel> machine = kernel::NewMachine(kernel::RealSyscalls());
  Env env;
  std::atomic<int> kills{0};
};

TEST_F(OOMTracerTest, LogsAndCountsEachKillUntilTheReaderCloses) {
  auto& r = *loader.reader;
  r.Feed(Bytes(std::string("\x39\x30\x00\x00\x00\x01\x00\x00stress-ng\0\xaa\xbb\xcc\xdd\xee\xff", 24)));
  r.Feed(Bytes(std::string("\x01\x00\x00\x00\x02\x00\x00\x00", 8) + "0123456789abcdef"));
  r.Feed(Bytes("\x01\x02\x03"));
  r.Feed(base::Error::New("ring broken"));
  r.Feed(platform::ebpf::ErrClosed);
  EXPECT_FALSE(oomtracer::Run(base::Context::Background(), env));
  EXPECT_EQ(kills, 2);
  EXPECT_THAT(Logged(), ElementsAre("oom-tracer started", "OOM Killer: 12345 (stress-ng) total-vm:1024kB",
                                    "OOM Killer: 1 (0123456789abcdef) total-vm:8kB",
                                    "tracking OOM event in backend: backend down",
                                    "parsing ringbuf event: unexpected EOF", "reading from reader: ring broken",
                                    "ringbuf closed, exiting..."));
  EXPECT_THAT(loader.journal->Lines(),
              ElementsAre("parse oom_tracer", "load", "kprobe __oom_kill_process kprobe__oom_kill_process",
                          "reader events", "close reader", "close link kprobe __oom_kill_process kprobe__oom_kill_process",
                          "close program kprobe__oom_kill_process", "close map events"));
}

TEST_F(OOMTracerTest, TheContextsEndClosesAWaitingReader) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error err = base::Error::New("not ended");
  base::Task run("oom tracer", [&, c = ctx] { err = oomtracer::Run(c, env); });
  EXPECT_TRUE(testmain::WaitUntil([&] { return loader.journal->Lines().size() >= 4; }));
  cancel();
  run.Join();
  EXPECT_FALSE(err);
  EXPECT_THAT(loader.journal->Lines(), testing::Contains("close reader"));
  EXPECT_EQ(loader.journal->Lines().back(), "close map events");
}

TEST_F(OOMTracerTest, FailuresEndTheTaskWithNothingLeftAttached) {
  struct {
    std::string name;
    base::Error pt::FakeLoader::*member;
    std::string err;
    std::vector<std::string> journal;
  } cases[] = {
      {"load", &pt::FakeLoader::loadErr, "loading objects: boom", {"parse oom_tracer", "load"}},
      {"attach",
       &pt::FakeLoader::attachErr,
       "opening tracepoint: boom",
       {"parse oom_tracer", "load", "kprobe __oom_kill_process kprobe__oom_kill_process",
        "close program kprobe__oom_kill_process", "close map events"}},
      {"reader",
       &pt::FakeLoader::readerErr,
       "opening ringbuf reader: boom",
       {"parse oom_tracer", "load", "kprobe __oom_kill_process kprobe__oom_kill_process", "reader events",
        "close link kprobe __oom_kill_process kprobe__oom_kill_process", "close program kprobe__oom_kill_process",
        "close map events"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pt::FakeLoader l;
    l.objects = loader.objects;
    l.*c.member = base::Error::New("boom");
    env.loader = &l;
    EXPECT_EQ(oomtracer::Run(base::Context::Background(), env).Message(), c.err);
    EXPECT_EQ(l.journal->Lines(), c.journal);
  }
}

TEST_F(OOMTracerTest, TheLocalVMLoadsButRefusesTheKprobe) {
  auto local = kernel::NewLocal(kernel::RealSyscalls());
  env.kernel = local.get();
  EXPECT_FALSE(oomtracer::Run(base::Context::Background(), env));
  EXPECT_THAT(loader.journal->Lines(), ElementsAre("parse oom_tracer", "load", "close program kprobe__oom_kill_process",
                                                   "close map events"));
  EXPECT_THAT(Logged(), ElementsAre("not tracing OOM kills: attaching kprobe/__oom_kill_process: a kprobe would "
                                    "observe this host's kernel: refused on the local VM"));
}

}  // namespace
}  // namespace norvak::osmason::init::oomtracer
