/*
 * Runs the connect guard against a fake loader, whose journal records each kernel step in order
 * and whose reader is fed ring buffer records by hand. The tests compare the journal, the captured
 * log and the number of ready calls, so they pin the order of set-up and tear-down as well as the
 * outcome. A test changes env to swap the loader or the kernel before it calls Run.
 */
#include "osmason/pkg/init/vsock/vsock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/pkg/logger/logger_testing.h"
#include "platform/ebpf/ebpf_testing.h"

namespace norvak::osmason::init::vsock {
namespace {

using ::testing::ElementsAre;
namespace pt = platform::ebpf::testing;
namespace kernel = platform::kernel;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class VsockTest : public ::testing::Test {
 protected:
  VsockTest() {
    loader.objects["lsm_socket_connect"] = {{"socket_connect"}, {"allowed_pids", "events"}};
    env.loader = &loader;
    env.kernel = machine.get();
    // Four different bytes make the byte order of the map key visible: 0x01020304 is 16909060 in
    // the log and 04 03 02 01 in the journal.
    env.allowedPid = 0x01020304;
    // Drops what was logged before, so that Logged() returns this test's lines alone.
    logger::testing::CapturedLog::Get().Take();
  }
  std::vector<std::string> Logged() { return logger::testing::CapturedLog::Get().Take(logger::Level::Info); }

  pt::FakeLoader loader;
  std::unique_ptr<kernel::Kernel> machine = kernel::NewMachine(kernel::RealSyscalls());
  Env env;
  int ready = 0;
  std::function<void()> signal = [this] { ++ready; };
};

TEST_F(VsockTest, GuardsAndLogsEachConnectToTheHost) {
  auto& r = *loader.reader;
  // Eight bytes: the pid, low byte first, then the verdict. The explicit length keeps the zero
  // bytes, at which a plain literal would end.
  r.Feed(Bytes(std::string("\x04\x03\x02\x01\x01\x00\x00\x00", 8)));
  r.Feed(Bytes(std::string("\x09\x00\x00\x00\x00\x00\x00\x00", 8)));
  // Without a length the string ends at its first zero byte, so this record is one byte long and
  // too short to parse.
  r.Feed(Bytes("\x09\x00"));
  r.Feed(base::Error::New("ring broken"));
  // This ends Run without an error, while the broken read before it is only logged.
  r.Feed(platform::ebpf::ErrClosed);
  EXPECT_FALSE(vsock::Run(base::Context::Background(), signal, env));
  EXPECT_EQ(ready, 1);
  EXPECT_THAT(Logged(), ElementsAre("AF_VSOCK LSM started", "allowed 16909060", "denied 9",
                                    "error parsing ringbuf: unexpected EOF", "reading from reader: ring broken",
                                    "ringbuf closed, exiting..."));
  // The pid is in the map before the program attaches, so the guard is never in force without its
  // allowed process.
  EXPECT_THAT(loader.journal->Lines(),
              ElementsAre("parse lsm_socket_connect", "load", "update allowed_pids 04 03 02 01 = 01",
                          "lsm socket_connect", "reader events", "close reader", "close link lsm socket_connect",
                          "close program socket_connect", "close map allowed_pids", "close map events"));
}

TEST_F(VsockTest, FailuresLeaveTheReadinessOpen) {
  struct {
    std::string name;
    base::Error pt::FakeLoader::*member;
    std::string err;
    int ready;
  } cases[] = {
      {"load", &pt::FakeLoader::loadErr, "loading objects: boom", 0},
      {"map update", &pt::FakeLoader::updateErr, "setting allowed pid: boom", 0},
      {"attach", &pt::FakeLoader::attachErr, "attaching LSM: boom", 0},
      // The guard is in force before the reader opens.
      {"reader", &pt::FakeLoader::readerErr, "opening ringbuf reader: boom", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pt::FakeLoader l;
    l.objects = loader.objects;
    l.*c.member = base::Error::New("boom");
    env.loader = &l;
    ready = 0;
    EXPECT_EQ(vsock::Run(base::Context::Background(), signal, env).Message(), c.err);
    EXPECT_EQ(ready, c.ready);
    auto lines = l.journal->Lines();
    // A link that was attached must be closed again. The attach case counts one more, because the
    // journal holds the attempt although no link came of it.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "lsm socket_connect"),
              std::count(lines.begin(), lines.end(), "close link lsm socket_connect") + (c.name == "attach"));
  }
}

TEST_F(VsockTest, TheLocalVMRefusesTheGuard) {
  auto local = kernel::NewLocal(kernel::RealSyscalls());
  // The refusal comes at the attach step: the program and maps are closed, and no reader is
  // opened.
  env.kernel = local.get();
  EXPECT_FALSE(vsock::Run(base::Context::Background(), signal, env));
  EXPECT_EQ(ready, 0);
  EXPECT_THAT(loader.journal->Lines(),
              ElementsAre("parse lsm_socket_connect", "load", "update allowed_pids 04 03 02 01 = 01",
                          "close program socket_connect", "close map allowed_pids", "close map events"));
  EXPECT_THAT(Logged(), ElementsAre(testing::StartsWith(
                            "AF_VSOCK LSM not attached: attaching lsm/socket_connect: an LSM program would decide")));
}

}  // namespace
}  // namespace norvak::osmason::init::vsock
