/*
 * Runs the mmap probe task against a fake loader whose journal records each open, load, attach and
 * close in order. The fixture sets up a run that passes the metadata check with Rosetta off; each
 * test then changes the one input it is about. Exact journal comparisons show both what happened
 * and what did not, such as a link that was never closed. One test swaps in the real loader,
 * another a kernel that refuses probes.
 */
#include "osmason/pkg/init/ebpf/mmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/pkg/logger/logger_testing.h"
#include "platform/ebpf/ebpf_testing.h"

namespace norvak::osmason::init::ebpf {
namespace {

using ::testing::ElementsAre;
namespace pt = platform::ebpf::testing;
namespace kernel = platform::kernel;

class BPFmmapTest : public ::testing::Test {
 protected:
  BPFmmapTest() {
    loader.objects["mmap.o"] = {{"probe_a", "probe_b"}, {"state"}};
    task.metadataReady = [](const base::Context&) { return true; };
    // Reads the fixture's field at call time, so a test switches the setting by assigning rosetta
    // after construction.
    task.useRosetta = [this](const base::Context&) -> base::Result<bool> { return rosetta; };
    task.loader = &loader;
    task.kernel = machine.get();
    // The log capture is shared by the whole process; emptying it keeps lines of earlier tests out
    // of this one's checks.
    logger::testing::CapturedLog::Get().Take();
  }
  pt::FakeLoader loader;
  std::unique_ptr<kernel::Kernel> machine = kernel::NewMachine(kernel::RealSyscalls());
  BPFmmap task;
  base::Result<bool> rosetta = false;
};

TEST_F(BPFmmapTest, WithoutRosettaTheObjectIsNeverOpened) {
  EXPECT_FALSE(RunBPFmmap(base::Context::Background(), task));
  rosetta = base::Error::New("no settings");
  EXPECT_EQ(RunBPFmmap(base::Context::Background(), task).Message(), "getting settings: no settings");
  // The context ends before the run configuration is there.
  task.metadataReady = [](const base::Context&) { return false; };
  // With the setting on, only the metadata check can still stop the run.
  rosetta = true;
  EXPECT_FALSE(RunBPFmmap(base::Context::Background(), task));
  EXPECT_TRUE(loader.journal->Lines().empty());
}

TEST_F(BPFmmapTest, EveryProgramIsAttachedToSysMmapAndStaysAttached) {
  rosetta = true;
  EXPECT_FALSE(RunBPFmmap(base::Context::Background(), task));
  // The close lines come from the collection. The absence of a "close link" line is what shows
  // that the probes stay attached.
  EXPECT_THAT(loader.journal->Lines(), ElementsAre("open mmap.o", "load", "kprobe sys_mmap probe_a",
                                                   "kprobe sys_mmap probe_b", "close program probe_a",
                                                   "close program probe_b", "close map state"));
}

TEST_F(BPFmmapTest, AFailedAttachDetachesWhatWasAttached) {
  rosetta = true;
  // The second of two attaches fails: probe_a has a link to undo, while probe_b shows its attempt
  // but no link to close.
  loader.attachFailsAt = 2;
  EXPECT_EQ(RunBPFmmap(base::Context::Background(), task).Message(), "attach failed");
  EXPECT_THAT(loader.journal->Lines(),
              ElementsAre("open mmap.o", "load", "kprobe sys_mmap probe_a", "kprobe sys_mmap probe_b",
                          "close link kprobe sys_mmap probe_a", "close program probe_a", "close program probe_b",
                          "close map state"));
}

TEST_F(BPFmmapTest, AMissingObjectReturnsTheOpenError) {
  rosetta = true;
  // The process ID in the name keeps parallel runs of this test apart.
  auto dir = std::filesystem::temp_directory_path() / ("bpfmmap-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  task.loader = &platform::ebpf::Libbpf();
  task.object = (dir / "mmap.o").string();
  EXPECT_EQ(RunBPFmmap(base::Context::Background(), task).Message(), "open " + task.object + ": no such file or directory");
  std::filesystem::remove_all(dir);
}

TEST_F(BPFmmapTest, TheLocalVMRefusesTheProbesAndTheTaskEndsWithoutError) {
  rosetta = true;
  auto local = kernel::NewLocal(kernel::RealSyscalls());
  task.kernel = local.get();
  EXPECT_FALSE(RunBPFmmap(base::Context::Background(), task));
  // No kprobe line: the refusal comes before the attach callback runs, yet the object was already
  // loaded and has to be closed again.
  EXPECT_THAT(loader.journal->Lines(), ElementsAre("open mmap.o", "load", "close program probe_a",
                                                   "close program probe_b", "close map state"));
  EXPECT_THAT(logger::testing::CapturedLog::Get().Take(logger::Level::Info),
              testing::Contains(testing::HasSubstr(
                  "memory-mapping probes not attached: attaching kprobe/sys_mmap: a kprobe would observe this "
                  "host's kernel")));
}

}  // namespace
}  // namespace norvak::osmason::init::ebpf
