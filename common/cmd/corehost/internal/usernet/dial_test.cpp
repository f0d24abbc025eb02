// Connections corehost dials into the VM through the network: their set-up, both directions
// of their bytes however the two ends write and read, their deadlines, and the holds of a
// stopped or frozen network.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/testmain/wait.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/usernet/lab_testing.h"
#include "common/cmd/corehost/internal/usernet/network.h"
#include "common/cmd/corehost/internal/usernet/stack_bridges.h"
#include "common/cmd/corehost/internal/usernet/vnet_testing.h"
#include "common/pkg/socketforward/virtual.h"

namespace norvak::corehost::usernet {
namespace {

using testing::Exchange;
using testing::LabTest;
using testing::SocketIn;
using testing::UDPEcho;
using testing::WebServer;

// The VM on a link of its own to the network, or as corehost's VMs are linked: over a channel
// of the socket forwarder's link, which a dial's waiting reader reads itself while it waits.
class DialOverLink : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!testing::LabAvailable()) GTEST_SKIP() << "needs root and /dev/net/tun";
    network = Network::New(testing::Defaults, Network::Options{std::chrono::seconds(2)});
    if (std::string_view(GetParam()) == "forwarded") {
      auto l = vl->Listen("usernet", kForwardedLinkBuffer);
      ASSERT_TRUE(l.ok()) << l.error().Message();
      fwd = std::make_unique<testing::ForwarderLink>(vl);
      ASSERT_TRUE(fwd->host) << "the multiplexers did not link";
      std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
      network->StartTunnelryForwarded(ctx, *l, vl, [ended = ended](base::Error) { ended->store(true); });
      auto vmEnd = fwd->Dial("usernet");
      ASSERT_TRUE(vmEnd.ok()) << vmEnd.error().Message();
      lab = std::make_unique<testing::Lab>(std::shared_ptr<netconn::Conn>(std::move(*vmEnd)), "quarlen");
    } else {
      lab = std::make_unique<testing::Lab>(*network);
    }
    ASSERT_TRUE(lab->ok());
    bool ok = false;
    const std::string lease = lab->DHCP(&ok);
    ASSERT_TRUE(ok) << lease;
  }
  void TearDown() override {
    lab.reset();
    if (cancel) {
      cancel();
      EXPECT_TRUE(testmain::WaitUntil([&] { return ended->load(); })) << "the link server never finished";
    }
    fwd.reset();
    network.reset();
  }

  std::unique_ptr<Network> network;
  std::shared_ptr<socketforward::VirtualListeners> vl = socketforward::NewVirtualListeners();
  std::unique_ptr<testing::ForwarderLink> fwd;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<testing::Lab> lab;
};
INSTANTIATE_TEST_SUITE_P(Links, DialOverLink, ::testing::Values("socket", "forwarded"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(LabTest, DialsIntoTheVM) {
  WebServer web(lab->vm, "0.0.0.0", "vm");
  UDPEcho echo(lab->vm, "0.0.0.0");
  for (const auto& addr : {"192.168.65.3:" + std::to_string(web.port), "[::ffff:192.168.65.3]:" + std::to_string(web.port)}) {
    auto c = network->DialContextTCP(base::Context::Background(), addr);
    ASSERT_TRUE(c.ok()) << addr << ": " << c.error().Message();
    EXPECT_NE(Exchange(**c, "GET / HTTP/1.0\r\n\r\n").find("hello from vm"), std::string::npos) << addr;
    EXPECT_FALSE((*c)->Close());
    EXPECT_FALSE((*c)->Close());  // a second close does nothing
  }
  auto refused = network->DialContextTCP(base::Context::Background(), "192.168.65.3:1");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("connection refused"), std::string::npos) << refused.error().Message();

  auto u = network->DialUDP("192.168.65.3:" + std::to_string(echo.port));
  ASSERT_TRUE(u.ok()) << u.error().Message();
  ASSERT_TRUE((*u)->Write("ping", 4).ok());
  char buf[16];
  auto n = (*u)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "ping");
}

// A hash of a stream (FNV-1a), to compare what arrived with what was sent without keeping it.
constexpr uint64_t kFnvBasis = 1469598103934665603ull;
uint64_t Fnv(uint64_t h, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(p[i])) * 1099511628211ull;
  return h;
}
// Bytes that differ along the stream, so that a piece out of place changes the hash.
std::string Pattern(size_t n) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = char((i * 2654435761u) >> 13);
  return data;
}

// A stream of writes from the host over a link whose acknowledgements come late: what the
// stack has taken from the host waits for room in its segment queue and arrives whole and in
// order, the connection never reset, whether the writer's bytes went into the stack on its own
// thread or through the socket pair (a write larger than the room left goes both ways, and the
// next must not overtake what waits in the pair). Writes spaced so that each is taken alone must
// not go out as a segment each while the VM lags: a queue of tiny segments carries little.
TEST_F(LabTest, ManyWritesIntoTheVMOverASlowLinkArriveWholeInFullSegments) {
  struct Case {
    const char* name;
    size_t bytes;
    size_t write;                   // bytes per write
    std::chrono::microseconds gap;  // between writes, so that the stack takes each alone
  } cases[] = {
      {"small, back to back", 8 << 20, 200, {}},
      {"small, spaced", 8 << 20, 200, std::chrono::microseconds(20)},
      {"large, past the stack's room", 8 << 20, 100000, {}},
  };
  lab->fromVMDelayMs = 40;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    uint16_t port = 0;
    int l = SocketIn(lab->vm, SOCK_STREAM, "0.0.0.0", &port);
    ASSERT_GE(l, 0);
    std::thread vm([&] {
      int c = accept(l, nullptr, nullptr);
      if (c < 0) return;
      uint64_t count = 0, h = kFnvBasis;
      char buf[65536];
      for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) {
        h = Fnv(h, buf, size_t(n));
        count += uint64_t(n);
      }
      std::string reply = std::to_string(count) + " " + std::to_string(h) + "\n";
      (void)!write(c, reply.data(), reply.size());
      close(c);
    });
    auto c = network->DialContextTCP(base::Context::Background(), "192.168.65.3:" + std::to_string(port));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    const std::string data = Pattern(tc.bytes);
    uint64_t want = Fnv(kFnvBasis, data.data(), data.size());
    const uint64_t framesBefore = lab->framesToVM.load();
    lab->Watch(port, TcpBridge::kLaggingSegments);
    for (size_t at = 0; at < data.size();) {
      auto w = (*c)->Write(data.data() + at, std::min<size_t>(tc.write, data.size() - at));
      ASSERT_TRUE(w.ok()) << "at " << at << ": " << w.error().Message();
      at += *w;
      // Waited out on the clock: a sleep this short lasts several times longer, and the
      // writes would come too slowly to keep the VM behind.
      for (auto until = std::chrono::steady_clock::now() + tc.gap; std::chrono::steady_clock::now() < until;) {
      }
    }
    ASSERT_FALSE((*c)->CloseWrite());
    std::string got;
    char buf[256];
    for (;;) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok()) {
        EXPECT_EQ(n.error(), base::ErrEOF) << n.error().Message();
        break;
      }
      got.append(buf, *n);
    }
    vm.join();
    close(l);
    EXPECT_EQ(got, std::to_string(data.size()) + " " + std::to_string(want) + "\n");
    const uint64_t frames = lab->framesToVM.load() - framesBefore;
    if (tc.gap.count() > 0) {
      // Spaced writes go out alone, as they should, whenever the writer falls so far behind
      // that the VM catches up, which a loaded machine does at any time; so what is judged is
      // what went out while the VM lagged. The stream is long enough for the stack's window to
      // outgrow what the VM lets through, else it alone would fill the segments.
      EXPECT_EQ(lab->shortWhileBehind.load(), 0u) << "of " << frames << " frames";
      continue;
    }
    // Writes that come faster than the link takes them always find a segment to fill: full
    // segments carry 1460 bytes; the first ones, sent before the VM falls behind, and the
    // handshake are small.
    EXPECT_LT(frames, data.size() / 1200) << "bytes per frame: " << data.size() / std::max<uint64_t>(frames, 1);
  }
}

// A stream from the VM to a dialled connection arrives whole and in order however its reader
// reads: into a waiting read's own buffer or through the socket pair (a read smaller than what
// came takes part, the rest goes through the pair and must not be overtaken), at a pace that
// fills the pair and holds the VM back, and with reads whose deadline passes while they wait
// (bytes already handed over are never dropped for it).
TEST_P(DialOverLink, AStreamFromTheVMReachesTheDiallerWholeHoweverItReads) {
  struct Case {
    const char* name;
    size_t read;                        // bytes per read
    std::chrono::microseconds pause;    // after each MiB read: a slow reader
    std::chrono::microseconds deadline;  // of each read, zero for none
  } cases[] = {
      {"large reads", 256 << 10, {}, {}},
      {"small reads", 100, {}, {}},
      {"a slow reader", 64 << 10, std::chrono::microseconds(20000), {}},
      {"reads whose deadline passes", 4096, {}, std::chrono::microseconds(200)},
  };
  const std::string data = Pattern(8 << 20);
  const uint64_t want = Fnv(kFnvBasis, data.data(), data.size());
  uint16_t port = 0;
  const int l = SocketIn(lab->vm, SOCK_STREAM, "0.0.0.0", &port);
  ASSERT_GE(l, 0);
  // The whole stream to each case's connection in turn, in pieces of every size, so that some
  // fit a waiting read and some do not.
  std::thread vm([&] {
    for (size_t i = 0; i < std::size(cases); i++) {
      const int c = accept(l, nullptr, nullptr);
      if (c < 0) return;
      for (size_t at = 0, k = 1; at < data.size(); k = k * 7 % 70001) {
        const ssize_t w = write(c, data.data() + at, std::min(k + 1, data.size() - at));
        if (w <= 0) break;
        at += size_t(w);
      }
      close(c);
    }
  });
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = network->DialContextTCP(base::Context::Background(), "192.168.65.3:" + std::to_string(port));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    std::vector<char> buf(tc.read);
    uint64_t h = kFnvBasis;
    size_t got = 0, nextPause = 1 << 20;
    base::Error end;
    for (;;) {
      if (tc.deadline.count()) {
        ASSERT_FALSE((*c)->SetReadDeadline(base::Now() + tc.deadline));
      }
      auto n = (*c)->Read(buf.data(), buf.size());
      if (!n.ok()) {
        if (netconn::IsTimeout(n.error())) continue;
        end = n.error();
        break;
      }
      h = Fnv(h, buf.data(), *n);
      got += *n;
      if (tc.pause.count() && got >= nextPause) {
        nextPause += 1 << 20;
        for (auto until = std::chrono::steady_clock::now() + tc.pause; std::chrono::steady_clock::now() < until;) {
        }
      }
    }
    EXPECT_EQ(end, base::ErrEOF) << end.Message();
    EXPECT_EQ(got, data.size());
    EXPECT_EQ(h, want);
    EXPECT_FALSE((*c)->Close());
  }
  vm.join();
  close(l);
}

// What a server that speaks first sends before its dial's bridge exists: a dialler that runs
// late on a busy machine finds far more than 64 KiB held, in the core's buffers as it hands
// them over (single, and chained), and every byte reaches the bridge in order, then the FIN.
TEST(EarlyBytesTest, KeepsMoreThanA16BitLengthCountsInOrder) {
  const std::string data = Pattern(1 << 20);
  EarlyBytes early;
  size_t at = 0;
  for (size_t k = 1; at < data.size(); k = k * 7 % 70001) {
    // The core's segments carry at most one 16-bit length each.
    const size_t n = std::min({k + 1, size_t(0xffff), data.size() - at});
    const size_t head = k % 2 ? n : n / 2;  // odd steps come as a chain of two buffers
    pbuf* p = pbuf_alloc(PBUF_RAW, uint16_t(head), PBUF_RAM);
    ASSERT_NE(p, nullptr);
    std::memcpy(p->payload, data.data() + at, head);
    if (head < n) {
      pbuf* q = pbuf_alloc(PBUF_RAW, uint16_t(n - head), PBUF_RAM);
      ASSERT_NE(q, nullptr);
      std::memcpy(q->payload, data.data() + at + head, n - head);
      pbuf_cat(p, q);
    }
    early.Take(p);
    at += n;
  }
  EXPECT_FALSE(early.fin);
  early.Take(nullptr);
  EXPECT_TRUE(early.fin);
  ASSERT_EQ(early.bytes.size(), data.size());
  EXPECT_TRUE(early.bytes == data);
}

// A read waiting for the VM's answer, and a write waiting for room while the VM takes nothing,
// end when their deadline is moved into the past (how a proxy gives up) and when the connection
// is closed under them.
TEST_P(DialOverLink, AWaitingReadOrWriteOfADialEndsForAPastDeadlineAndForClose) {
  uint16_t port = 0;
  int l = SocketIn(lab->vm, SOCK_STREAM, "0.0.0.0", &port);
  ASSERT_GE(l, 0);
  struct Case {
    bool write, byClose;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.write ? "write, " : "read, ") + (tc.byClose ? "closed" : "deadline in the past"));
    std::promise<void> done;
    std::thread vm([&, quiet = done.get_future()]() mutable {
      // Holds the connection open without a word; a writer's bytes are not taken until the end.
      int c = accept(l, nullptr, nullptr);
      if (c < 0) return;
      if (tc.write) {
        quiet.wait();
      } else {
        char b[16];
        while (read(c, b, sizeof b) > 0) {
        }
      }
      close(c);
    });
    auto c = network->DialContextTCP(base::Context::Background(), "192.168.65.3:" + std::to_string(port));
    if (!c.ok()) {
      ADD_FAILURE() << c.error().Message();
      shutdown(l, SHUT_RDWR);  // the VM's accept ends
      done.set_value();
      vm.join();
      break;
    }
    std::promise<base::Error> result;
    std::atomic<pid_t> tid{0};
    std::atomic<size_t> wrote{0};
    std::thread peer([&] {
      tid = pid_t(syscall(SYS_gettid));
      if (!tc.write) {
        char b[64];
        auto n = (*c)->Read(b, sizeof b);
        result.set_value(n.ok() ? base::Error::New("read " + std::to_string(*n) + " bytes") : n.error());
        return;
      }
      const std::string block(1 << 20, 'x');
      for (;;) {
        auto n = (*c)->Write(block.data(), block.size());
        if (!n.ok()) {
          result.set_value(n.error());
          return;
        }
        wrote += *n;
      }
    });
    // The peer asleep in its read, or in a write once the VM's window and the stack's buffer
    // are full (it cannot have ended: nothing comes, nothing is taken). Whatever happens, the
    // close below ends the peer.
    EXPECT_TRUE(testmain::WaitUntil([&] {
      if (!tid || (tc.write && wrote < (2u << 20))) return false;
      std::ifstream st("/proc/self/task/" + std::to_string(tid) + "/stat");
      std::string line((std::istreambuf_iterator<char>(st)), {});
      const size_t paren = line.rfind(')');
      return paren != std::string::npos && line.compare(paren + 1, 3, " S ") == 0;
    }));
    if (tc.byClose) {
      EXPECT_FALSE((*c)->Close());
    } else if (tc.write) {
      EXPECT_FALSE((*c)->SetWriteDeadline(base::Now() - std::chrono::seconds(1)));
    } else {
      EXPECT_FALSE((*c)->SetReadDeadline(base::Now() - std::chrono::seconds(1)));
    }
    auto f = result.get_future();
    const bool ended = f.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the peer still waits";
    if (!ended) (*c)->Close().IgnoreError();
    peer.join();
    const base::Error err = f.get();
    if (tc.byClose) {
      EXPECT_EQ(err, base::ErrClosed) << err.Message();
    } else {
      EXPECT_TRUE(netconn::IsTimeout(err)) << err.Message();
      EXPECT_FALSE((*c)->Close());
    }
    done.set_value();
    vm.join();
  }
  close(l);
}

// A network closed while a dial waits for its handshake ends the dial with an error: the dial
// still owns its wait when the stack aborts what it holds.
TEST_F(LabTest, ADialUnderWayEndsWhenTheNetworkCloses) {
  std::atomic<bool> started{false};
  base::Result<std::unique_ptr<netconn::Conn>> dial = base::Error::New("not dialled");
  std::thread t([&] {
    started = true;
    // No host has this address: the handshake never completes.
    dial = network->DialContextTCP(base::Context::Background(), "192.168.65.77:80");
  });
  while (!started) std::this_thread::yield();
  // Time for the dial to reach its handshake; a close before it is refused just as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  lab.reset();
  network.reset();
  t.join();
  EXPECT_FALSE(dial.ok());
}

TEST_F(LabTest, DialsWaitWhileStoppedAndFreezeAcrossRestart) {
  WebServer web(lab->vm, "0.0.0.0", "vm");
  std::string addr = "192.168.65.3:" + std::to_string(web.port);
  network->StopForwardingDials();
  std::atomic<bool> dialled{false};
  std::thread t([&] {
    auto c = network->DialContextTCP(base::Context::Background(), addr);
    dialled = c.ok();
  });
  // Time for the dial to go through if stopping had not held it: that it does not is the point.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(dialled.load());
  network->StartForwardingDials();
  t.join();
  EXPECT_TRUE(dialled.load());

  // A dial held while stopped still ends with its own context.
  network->StopForwardingDials();
  auto [gaveUpCtx, giveUp] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = giveUp] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto gaveUp = network->DialContextTCP(gaveUpCtx, addr);
  canceller.join();
  EXPECT_FALSE(gaveUp.ok());
  network->StartForwardingDials();

  // A frozen connection holds its read's result until the manager releases it, or until its
  // owner closes it (a proxy's stop cutting a request that waits for its answer).
  auto c = network->DialContextTCP(base::Context::Background(), addr);
  auto owned = network->DialContextTCP(base::Context::Background(), addr);
  ASSERT_TRUE(c.ok() && owned.ok());
  // The requests go out first: a write would be held back as well.
  ASSERT_TRUE((*c)->Write("GET / HTTP/1.0\r\n\r\n", 18).ok());
  ASSERT_TRUE((*owned)->Write("GET / HTTP/1.0\r\n\r\n", 18).ok());
  network->LeakOpenConnections();
  std::atomic<bool> returned{false}, ownedReturned{false};
  auto read = [](netconn::Conn& conn, std::atomic<bool>& done) {
    char buf[256];
    conn.Read(buf, sizeof buf).IgnoreError();
    done = true;
  };
  std::thread reader([&] { read(**c, returned); });
  std::thread ownedReader([&] { read(**owned, ownedReturned); });
  // Time for the reads to return if the freeze had not held them: that they do not is the point.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(ownedReturned.load());
  EXPECT_FALSE((*owned)->Close());
  EXPECT_TRUE(testmain::WaitUntil([&] { return ownedReturned.load(); }));
  EXPECT_FALSE(returned.load());
  network->CloseAllConnections();
  reader.join();
  ownedReader.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE((*c)->Close());  // already closed by the manager
}

}  // namespace
}  // namespace norvak::corehost::usernet
