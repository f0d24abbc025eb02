#include "osmason/pkg/init/ebpf/objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/ebpf/ebpf_testing.h"

namespace norvak::osmason::init::ebpf {
namespace {

using ::testing::ElementsAre;
namespace pt = platform::ebpf::testing;

// The embedded objects as the build made them: what init binds by name is there, with the
// hooks and map shapes the kernel side depends on. Parsing needs no kernel.
TEST(Objects, EmbeddedObjectsHoldWhatTheRecordsBind) {
  auto& loader = pe::Libbpf();
  auto oom = loadOom_tracer(loader);
  ASSERT_TRUE(oom.ok()) << oom.error().Message();
  ASSERT_EQ((*oom)->Programs().size(), 1u);
  EXPECT_EQ((*oom)->Programs()[0].Name, "kprobe__oom_kill_process");
  EXPECT_EQ((*oom)->Programs()[0].Section, "kprobe/__oom_kill_process");
  ASSERT_EQ((*oom)->Maps().size(), 1u);
  EXPECT_EQ((*oom)->Maps()[0].Name, "events");
  EXPECT_EQ((*oom)->Maps()[0].Type, uint32_t{BPF_MAP_TYPE_RINGBUF});
  EXPECT_EQ((*oom)->Maps()[0].MaxEntries, 4096u);

  auto guard = loadLsm_socket_connect(loader);
  ASSERT_TRUE(guard.ok()) << guard.error().Message();
  ASSERT_EQ((*guard)->Programs().size(), 1u);
  EXPECT_EQ((*guard)->Programs()[0].Name, "socket_connect");
  EXPECT_EQ((*guard)->Programs()[0].Section, "lsm/socket_connect");
  std::map<std::string, pe::MapSpec> maps;
  for (const auto& m : (*guard)->Maps()) maps[m.Name] = m;
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps["allowed_pids"].Type, uint32_t{BPF_MAP_TYPE_HASH});
  EXPECT_EQ(maps["allowed_pids"].MaxEntries, 32u);
  EXPECT_EQ(maps["allowed_pids"].KeySize, 4u);
  EXPECT_EQ(maps["allowed_pids"].ValueSize, 1u);
  EXPECT_EQ(maps["events"].Type, uint32_t{BPF_MAP_TYPE_RINGBUF});
  EXPECT_EQ(maps["events"].MaxEntries, 4096u);
}

// Loading runs the verifier against this kernel's BTF (the OOM tracer's task fields are
// relocated there) and changes nothing lasting: nothing is attached, and closing unloads.
// Needs root; a kernel that refuses the program type is a stated skip.
template <typename Objects>
void LoadIntoThisKernel(base::Error (*load)(pe::Loader&, Objects&), Objects& objs) {
  if (::geteuid() != 0) GTEST_SKIP() << "loading eBPF programs needs root (CAP_BPF)";
  auto err = load(pe::Libbpf(), objs);
  if (err && (base::ErrnoOf(err) == EPERM || base::ErrnoOf(err) == EACCES)) {
    GTEST_SKIP() << "this kernel refuses the program: " << err.Message();
  }
  ASSERT_FALSE(err) << err.Message();
}

TEST(Objects, OOMTracerLoadsIntoThisKernel) {
  oom_tracerObjects objs;
  LoadIntoThisKernel(loadOom_tracerObjects, objs);
  if (::testing::Test::IsSkipped()) return;
  ASSERT_TRUE(objs.KprobeOomKillProcess && objs.Events);
  // A read waiting on the real ring wakes with the closed error when the reader closes.
  auto reader = pe::Libbpf().NewRingReader(*objs.Events);
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  base::Error readErr;
  std::thread waiting([&] {
    auto r = (*reader)->Read();
    readErr = r.ok() ? base::Error::New("got a record") : r.error();
  });
  // Time for the read to settle into its wait: nothing tells when it has.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE((*reader)->Close());
  waiting.join();
  EXPECT_TRUE(base::Is(readErr, pe::ErrClosed)) << readErr.Message();
  reader->reset();
  EXPECT_FALSE(objs.Close());
}

TEST(Objects, ConnectGuardLoadsIntoThisKernel) {
  lsm_socket_connectObjects objs;
  LoadIntoThisKernel(loadLsm_socket_connectObjects, objs);
  if (::testing::Test::IsSkipped()) return;
  ASSERT_TRUE(objs.SocketConnect && objs.AllowedPids && objs.Events);
  uint32_t pid = ::getpid();
  uint8_t key[4];
  std::memcpy(key, &pid, 4);
  const uint8_t yes[1] = {1};
  EXPECT_FALSE(objs.AllowedPids->Update(key, yes));
  EXPECT_FALSE(objs.Close());
}

class FakeObjects : public ::testing::Test {
 protected:
  FakeObjects() {
    loader.objects["oom_tracer"] = {{"kprobe__oom_kill_process"}, {"events"}};
    loader.objects["lsm_socket_connect"] = {{"socket_connect"}, {"allowed_pids", "events"}};
  }
  pt::FakeLoader loader;
};

TEST_F(FakeObjects, CloseClosesProgramsThenMapsInFieldOrder) {
  lsm_socket_connectObjects objs;
  ASSERT_FALSE(loadLsm_socket_connectObjects(loader, objs));
  EXPECT_FALSE(objs.Close());
  EXPECT_THAT(loader.journal->Lines(), ElementsAre("parse lsm_socket_connect", "load", "close program socket_connect",
                                                   "close map allowed_pids", "close map events"));
}

TEST_F(FakeObjects, Failures) {
  struct {
    std::string name;
    std::function<void(pt::FakeLoader&)> arrange;
    std::string err;
  } cases[] = {
      {"parse", [](pt::FakeLoader& l) { l.parseErr = base::Error::New("bad ELF"); }, "can't load oom_tracer: bad ELF"},
      {"kernel load", [](pt::FakeLoader& l) { l.loadErr = base::Error::New("verifier says no"); }, "verifier says no"},
      {"missing map",
       [](pt::FakeLoader& l) { l.objects["oom_tracer"].second = {"other"}; }, "map events not found in the object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pt::FakeLoader l;
    l.objects["oom_tracer"] = {{"kprobe__oom_kill_process"}, {"events"}};
    c.arrange(l);
    oom_tracerObjects objs;
    EXPECT_EQ(loadOom_tracerObjects(l, objs).Message(), c.err);
    // Whatever was made is closed again.
    auto lines = l.journal->Lines();
    if (c.name == "missing map") {
      EXPECT_THAT(lines, ::testing::IsSupersetOf({"close program kprobe__oom_kill_process", "close map other"}));
    }
  }
}

}  // namespace
}  // namespace norvak::osmason::init::ebpf
