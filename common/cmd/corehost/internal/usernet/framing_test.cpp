#include "common/cmd/corehost/internal/usernet/framing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/channel.h"
#include "base/loop.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "platform/conn.h"
#include "platform/env_testing.h"
#include "common/cmd/corehost/internal/usernet/capture.h"
#include "common/cmd/corehost/internal/usernet/network.h"
#include "common/cmd/corehost/internal/usernet/switch.h"
#include "common/cmd/corehost/internal/usernet/vnet_testing.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/socketforward/libproxy/multiplexer.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/virtual.h"

namespace norvak::corehost::usernet {
namespace {

std::pair<std::shared_ptr<netconn::FdConn>, std::shared_ptr<netconn::FdConn>> Pair() {
  int sp[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  return {std::make_shared<netconn::FdConn>(sp[0], netconn::Addr{"unix", "a"}, netconn::Addr{"unix", "b"}),
          std::make_shared<netconn::FdConn>(sp[1], netconn::Addr{"unix", "b"}, netconn::Addr{"unix", "a"})};
}

TEST(Framing, HeadersByProtocol) {
  struct Case {
    std::string name;
    Protocol p;
    bool stream;
    std::vector<uint8_t> header1514;
  } cases[] = {
      {"quarlen", Protocol::Quarlen, true, {0xea, 0x05}},
      {"qemu", Protocol::Qemu, true, {0x00, 0x00, 0x05, 0xea}},
      {"bess", Protocol::Bess, false, {}},
      {"vfkit", Protocol::Vfkit, false, {}},
      {"anything else", Protocol::Quarlen, true, {0xea, 0x05}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProtocolFromName(c.name), c.p) << c.name;
    EXPECT_EQ(IsStream(c.p), c.stream) << c.name;
    std::vector<uint8_t> h(HeaderSize(c.p));
    if (!h.empty()) PutLength(c.p, h.data(), 1514);
    EXPECT_EQ(h, c.header1514) << c.name;
    if (!h.empty()) {
      EXPECT_EQ(GetLength(c.p, h.data()), 1514u) << c.name;
    }
  }
}

TEST(Framing, ReaderBoundsAndErrors) {
  struct Case {
    std::string name;
    Protocol p;
    std::vector<uint8_t> stream;
    std::string want;  // error text, empty for one good frame of 14 bytes
  } cases[] = {
      {"good quarlen", Protocol::Quarlen, [] { std::vector<uint8_t> v = {14, 0}; v.resize(16, 7); return v; }(), ""},
      // An oversized length is refused before anything is allocated for it.
      {"qemu 4 GiB", Protocol::Qemu, {0xff, 0xff, 0xff, 0xff}, "frame length 4294967295 exceeds 1514"},
      {"quarlen above the MTU", Protocol::Quarlen, {0xeb, 0x05}, "frame length 1515 exceeds 1514"},
      {"closed mid-header", Protocol::Qemu, {0x00, 0x00}, "cannot read size from socket: EOF"},
      {"closed mid-frame", Protocol::Quarlen, {14, 0, 1, 2}, "cannot read packet from socket: EOF"},
  };
  for (const auto& c : cases) {
    size_t at = 0;
    FrameReader r(c.p, MaxFrame(1500), [&](void* b, size_t n) -> base::Result<size_t> {
      if (at == c.stream.size()) return base::ErrEOF;
      size_t k = std::min(n, c.stream.size() - at);
      std::memcpy(b, c.stream.data() + at, k);
      at += k;
      return k;
    });
    std::vector<uint8_t> frame;
    auto err = r.Next(frame);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(frame.size(), 14u);
    }
  }
}

// The reader of the network's event task takes what each read brought: whatever the reads' sizes,
// it takes the frames the blocking reader takes, and refuses an oversized length the same way.
TEST(Framing, AReaderThatNeverWaitsTakesTheFramesTheBlockingOneTakes) {
  for (Protocol p : {Protocol::Quarlen, Protocol::Qemu}) {
    std::vector<uint8_t> stream;
    for (size_t len : {size_t(14), size_t(1514), size_t(1), size_t(600), size_t(0), size_t(1514)}) {
      std::vector<uint8_t> h(HeaderSize(p));
      PutLength(p, h.data(), len);
      stream.insert(stream.end(), h.begin(), h.end());
      for (size_t i = 0; i < len; i++) stream.push_back(uint8_t(len + i));
    }
    std::vector<std::vector<uint8_t>> want;
    {
      size_t at = 0;
      FrameReader r(p, MaxFrame(1500), [&](void* b, size_t n) -> base::Result<size_t> {
        if (at == stream.size()) return base::ErrEOF;
        size_t k = std::min(n, stream.size() - at);
        std::memcpy(b, stream.data() + at, k);
        at += k;
        return k;
      });
      std::vector<uint8_t> f;
      while (!r.Next(f)) want.push_back(f);
    }
    ASSERT_EQ(want.size(), 6u);
    for (size_t chunk : {size_t(1), size_t(3), size_t(1515), size_t(1 << 20)}) {
      size_t at = 0;
      FrameReader r(p, MaxFrame(1500));
      std::vector<std::vector<uint8_t>> got;
      std::vector<uint8_t> f;
      for (;;) {
        auto n = r.ReadSome([&](void* b, size_t room) -> base::Result<size_t> {
          size_t k = std::min({room, chunk, stream.size() - at});
          std::memcpy(b, stream.data() + at, k);
          at += k;
          return k;
        });
        ASSERT_TRUE(n.ok());
        if (*n == 0) break;
        for (auto t = r.TakeBuffered(f); t.ok() && *t; t = r.TakeBuffered(f)) got.push_back(f);
      }
      EXPECT_EQ(got, want) << "reads of " << chunk;
      EXPECT_FALSE(r.Partial());
    }
    FrameReader big(p, MaxFrame(1500));
    std::vector<uint8_t> h(HeaderSize(p));
    PutLength(p, h.data(), 1515);
    ASSERT_TRUE(big.ReadSome([&](void* b, size_t) -> base::Result<size_t> {
      std::memcpy(b, h.data(), h.size());
      return h.size();
    }).ok());
    std::vector<uint8_t> f;
    auto t = big.TakeBuffered(f);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Message(), "frame length 1515 exceeds 1514");
  }
}

TEST(Framing, Handshake) {
  // The all-zero command gets a random unicast, locally administered MAC, new on every link.
  std::set<std::string> macs;
  for (int i = 0; i < 2; i++) {
    auto [host, vm] = Pair();
    std::thread t([h = host] { ServeHandshake(*h, 1500).IgnoreError(); });
    auto r = ClientHandshake(*vm);
    t.join();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->mtu, 1500);
    EXPECT_EQ(r->mac[0] & 1, 0);
    EXPECT_EQ(r->mac[0] & 2, 2);
    macs.insert(MACString(r->mac));
  }
  EXPECT_EQ(macs.size(), 2u);
  EXPECT_EQ(MACString(MACForUUID(kKnownUUID)), "5a:94:ef:e4:0c:ee");
  auto reply = HandshakeReply(1500, kKnownUUIDMAC);
  EXPECT_EQ(reply[0], 1);
  EXPECT_EQ(reply[1] | reply[2] << 8, 1500);
  EXPECT_EQ(reply[3] | reply[4] << 8, 1514);

  // A reply of another type fails the VM's side.
  auto [host, vm] = Pair();
  std::thread t([h = host] {
    uint8_t buf[90];
    ReadFull(*h, buf, 49).IgnoreError();
    h->Write(buf, 49).IgnoreError();
    ReadFull(*h, buf, 41).IgnoreError();
    std::array<uint8_t, 258> bad{};
    bad[0] = 2;
    h->Write(bad.data(), bad.size()).IgnoreError();
  });
  auto r = ClientHandshake(*vm);
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "resp[0] = 2");
}

// A gateway device that keeps what it gets.
struct Recorder : VirtualDevice {
  std::mutex m;
  std::vector<std::vector<uint8_t>> got;
  void DeliverNetworkPacket(uint16_t, std::span<const uint8_t> f) override {
    std::lock_guard l(m);
    got.emplace_back(f.begin(), f.end());
  }
  std::string IP() const override { return "192.168.65.1"; }
  MAC LinkAddress() const override { return kGatewayMAC; }
};

std::vector<uint8_t> Frame(const MAC& dst, const MAC& src, uint16_t type, size_t len = 60) {
  std::vector<uint8_t> f(len, 0);
  std::memcpy(&f[0], dst.data(), 6);
  std::memcpy(&f[6], src.data(), 6);
  Put16(&f[12], type);
  return f;
}

class SwitchTest : public ::testing::TestWithParam<std::string> {};

// Frames of both directions reach the capture, whatever the framing.
TEST_P(SwitchTest, CapturesBothDirectionsAndAnswersSolicitations) {
  Protocol p = ProtocolFromName(GetParam());
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, IsStream(p) ? SOCK_STREAM : SOCK_SEQPACKET, 0, sp), 0);
  auto host = std::make_shared<netconn::FdConn>(sp[0], netconn::Addr{}, netconn::Addr{});
  auto vm = std::make_shared<netconn::FdConn>(sp[1], netconn::Addr{}, netconn::Addr{});
  Switch sw(1500);
  Recorder gw;
  sw.Connect(&gw);
  sw.StartPacketCapture(1024, 100);
  base::Error runErr;
  std::thread run([&] { runErr = sw.Run(base::Context::Background(), host, GetParam()); });

  MAC vmMAC = {0x02, 1, 2, 3, 4, 5};
  // A broadcast before the VM's MAC is known is not delivered.
  sw.DeliverNetworkPacket(kEtherARP, Frame(kBroadcastMAC, kGatewayMAC, kEtherARP));
  // A router solicitation from the VM.
  auto rs = Frame(*ParseMAC("33:33:00:00:00:02"), vmMAC, kEtherIPv6, 14 + 40 + 8);
  rs[14] = 0x60;
  Put16(&rs[18], 8);
  rs[20] = 58;
  rs[54] = 133;
  std::vector<uint8_t> wire(HeaderSize(p));
  if (!wire.empty()) PutLength(p, wire.data(), rs.size());
  wire.insert(wire.end(), rs.begin(), rs.end());
  ASSERT_TRUE(vm->Write(wire.data(), wire.size()).ok());

  // The advertisement arrives first (the broadcast was dropped).
  FrameReader reader(p, 1514, [&](void* b, size_t n) { return vm->Read(b, n); });
  std::vector<uint8_t> ra(2000);
  if (IsStream(p)) {
    ASSERT_FALSE(reader.Next(ra));
  } else {
    auto n = vm->Read(ra.data(), ra.size());
    ASSERT_TRUE(n.ok());
    ra.resize(*n);
  }
  ASSERT_EQ(ra.size(), 70u);
  EXPECT_EQ(MACString({ra[0], ra[1], ra[2], ra[3], ra[4], ra[5]}), MACString(vmMAC));
  EXPECT_EQ(ra[54], 134);
  EXPECT_EQ(Get16(&ra[60]), 1000);
  IP6 src;
  std::memcpy(src.data(), &ra[22], 16);
  EXPECT_EQ(IP6String(src), "fdc4:f303:9324::1");
  // The solicitation also went on to the gateway.
  EXPECT_TRUE(testmain::WaitUntil([&] { return !gw.got.empty(); }));
  EXPECT_EQ(gw.got.size(), 1u);

  std::string pcap;
  ASSERT_FALSE(sw.Capture()->Export(pcap));
  // Header, then the solicitation (in) and the advertisement (out).
  ASSERT_EQ(pcap.size(), 24u + 16 + rs.size() + 16 + 70);
  vm->Close().IgnoreError();
  run.join();
}

// Frames the VM's side no longer takes are counted, and logged at once, then at most once each
// 10 s, by a timer: the link holds no thread for the log. A log still due when the link ends goes
// out then. A datagram link outlives its drops, so what the drops alone log is not raced by the
// end of the link (a stream link ends at its first drop).
TEST(SwitchDrops, AreLoggedAtOnceThenCoalescedWithoutAThread) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp), 0);
  auto host = std::make_shared<netconn::FdConn>(sp[0], netconn::Addr{}, netconn::Addr{});
  auto vm = std::make_shared<netconn::FdConn>(sp[1], netconn::Addr{}, netconn::Addr{});
  Switch sw(1500);
  Recorder gw;
  sw.Connect(&gw);
  auto& captured = logger::testing::CapturedLog::Get();
  captured.Take();
  std::thread run([&] { sw.Run(base::Context::Background(), host, "bess").IgnoreError(); });
  // The VM's MAC is learnt from its first frame; then it stops reading.
  MAC vmMAC = {0x02, 1, 2, 3, 4, 5};
  auto from = Frame(kGatewayMAC, vmMAC, kEtherARP);
  ASSERT_TRUE(vm->Write(from.data(), from.size()).ok());
  ASSERT_TRUE(testmain::WaitUntil([&] { return !gw.got.empty(); }));
  ASSERT_FALSE(vm->CloseRead());
  auto logged = [&] { return captured.Matching("tx dropped").size(); };
  for (uint64_t i = 1; i <= 3; i++) {
    sw.DeliverNetworkPacket(kEtherARP, Frame(vmMAC, kGatewayMAC, kEtherARP));
    EXPECT_EQ(sw.TotalPacketDrops(), i);
    EXPECT_TRUE(testmain::WaitUntil([&] { return logged() == 1; }));
  }
  // The loop's worker that ran the log keeps its name for a moment after; a thread that waited
  // for the link would keep it for good.
  EXPECT_TRUE(testmain::WaitUntil([] { return testmain::ThreadsNamed({"usernet drop"}).empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(logged(), 1u) << "a drop within 10 s of the last log was logged again";
  EXPECT_NE(captured.Matching("tx dropped 1 packets")[0].find("last error: "), std::string::npos);
  vm->Close().IgnoreError();
  run.join();
  EXPECT_EQ(logged(), 2u) << "the log still due was not sent when the link ended";
  EXPECT_EQ(captured.Matching("tx dropped 3 packets").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Framings, SwitchTest, ::testing::Values("quarlen", "qemu", "bess"));

TEST(Link, OversizedFrameEndsTheLinkWithItsReason) {
  auto network = Network::New([] { return settings{"", "192.168.65.0/24", false}; });
  auto [host, vm] = Pair();
  uint8_t header[4] = {0xff, 0xff, 0xff, 0xff};
  ASSERT_TRUE(vm->Write(header, 4).ok());
  auto err = network->HandleLink(base::Context::Background(), host, "qemu", nullptr);
  if (err && err.Message().starts_with("listening on ICMP socket")) GTEST_SKIP() << "needs raw ICMP sockets";
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rx: frame length 4294967295 exceeds 1514");
}

// Hands out the given connections, then waits until closed.
class ListOfConns : public netconn::Listener {
 public:
  explicit ListOfConns(std::vector<std::shared_ptr<netconn::FdConn>> conns) : conns_(std::move(conns)) {}
  base::Result<std::unique_ptr<netconn::Conn>> Accept(const base::Context& ctx) override {
    std::unique_lock l(m_);
    if (next_ < conns_.size()) {
      auto c = conns_[next_++];
      return std::unique_ptr<netconn::Conn>(std::make_unique<netconn::PassThroughConn>(c));
    }
    cv_.wait(l, [&] { return closed_ || ctx.IsDone(); });
    return base::ErrClosed;
  }
  base::Error Close() override {
    std::lock_guard l(m_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  netconn::Addr Addr() const override { return {"unix", "test"}; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<netconn::FdConn>> conns_;
  size_t next_ = 0;
  bool closed_ = false;
};

TEST(Link, ServeLogsEachEndedLinkAndEndsWithItsContext) {
  auto network = Network::New([] { return settings{"", "192.168.65.0/24", false}; });
  auto [host1, vm1] = Pair();
  auto [host2, vm2] = Pair();
  ListOfConns l({host1, host2});
  auto& captured = logger::testing::CapturedLog::Get();
  captured.Take();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error served = base::Error::New("still serving");
  std::thread t([&, c = ctx] { served = network->ServeQemu(c, l, nullptr); });
  // Each peer goes away; the listener takes the next one.
  vm1->Close().IgnoreError();
  vm2->Close().IgnoreError();
  std::vector<std::string> ended;
  EXPECT_TRUE(testmain::WaitUntil([&] {
    for (auto& line : captured.Take(logger::Level::Info)) {
      if (line.starts_with("usernet: serving qemu: ")) ended.push_back(line);
    }
    // Without raw ICMP sockets the first serve ends on its own and the test is skipped below.
    return ended.size() >= 2 || (!ended.empty() && ended[0].find("listening on ICMP socket") != std::string::npos);
  }));
  cancel();
  t.join();
  if (!ended.empty() && ended[0].find("listening on ICMP socket") != std::string::npos) GTEST_SKIP() << "needs raw ICMP sockets";
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_NE(ended[0].find("cannot read size from socket"), std::string::npos) << ended[0];
  EXPECT_FALSE(served) << served.Message();
}

// The link server that corehost runs: served from the event loop, it serves the links that come
// one after the other, and once its context ends it closes its pipe and says it has finished.
TEST(Link, ALoopServedLinkServerServesEachLinkAndFinishesWithItsContext) {
  auto network = Network::New([] { return settings{"", "192.168.65.0/24", false}; });
  platform::testing::TempDir dir;
  const std::string path = dir.Join("ethernet.sock");
  auto pl = platform::ListenUnix(path, 0600, nullptr);
  ASSERT_TRUE(pl.ok()) << pl.error().Message();
  auto l = std::shared_ptr<netconn::SocketListener>(std::move(*pl));
  auto& captured = logger::testing::CapturedLog::Get();
  captured.Take();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Channel<base::Error> finished(1);
  network->StartQemu(ctx, l, nullptr, [&finished](base::Error err) { (void)finished.TrySend(err); });
  std::vector<std::string> ended;
  for (int i = 0; i < 2; ++i) {
    auto vm = platform::DialUnix(base::Context::Background(), path);
    ASSERT_TRUE(vm.ok()) << vm.error().Message();
    (*vm)->Close().IgnoreError();  // the VM goes away at once
    EXPECT_TRUE(testmain::WaitUntil([&] {
      for (auto& line : captured.Take(logger::Level::Info)) {
        if (line.starts_with("usernet: serving qemu: ")) ended.push_back(line);
      }
      return ended.size() > static_cast<size_t>(i);
    })) << "link " << i << " was never served";
  }
  if (ended[0].find("listening on ICMP socket") != std::string::npos) {
    cancel();
    (void)finished.Recv();
    GTEST_SKIP() << "needs raw ICMP sockets";
  }
  EXPECT_NE(ended[1].find("cannot read size from socket"), std::string::npos) << ended[1];
  EXPECT_FALSE(finished.TryRecv()) << "finished before its context ended";
  cancel();
  auto [wait, waitCancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto err = finished.Recv(wait);
  ASSERT_TRUE(err.has_value()) << "the link server never finished";
  EXPECT_FALSE(*err) << err->Message();
  EXPECT_FALSE(platform::DialUnix(base::Context::Background(), path).ok()) << "the pipe is still open";
  waitCancel();
}

// The VM's question for the gateway's MAC, from 192.168.65.3.
std::vector<uint8_t> GatewayARPRequest() {
  const MAC vmMAC = {0x02, 0x50, 0x00, 0x00, 0x00, 0x01};
  auto arp = Frame(kBroadcastMAC, vmMAC, kEtherARP, 42);
  const uint8_t head[] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
  std::memcpy(&arp[14], head, sizeof head);
  std::memcpy(&arp[22], vmMAC.data(), 6);
  const uint8_t vmIP[4] = {192, 168, 65, 3}, gwIP[4] = {192, 168, 65, 1};
  std::memcpy(&arp[28], vmIP, 4);
  std::memcpy(&arp[38], gwIP, 4);
  return arp;
}

// 256 questions for the gateway's MAC as the VM frames them on a link; each answer is 44 bytes
// on the link.
std::vector<uint8_t> GatewayARPBurst() {
  auto arp = GatewayARPRequest();
  std::vector<uint8_t> burst;
  for (int i = 0; i < 256; i++) {
    std::vector<uint8_t> h(2);
    PutLength(Protocol::Quarlen, h.data(), arp.size());
    burst.insert(burst.end(), h.begin(), h.end());
    burst.insert(burst.end(), arp.begin(), arp.end());
  }
  return burst;
}

// A thread that asks the gateway for its MAC the number of times on the VM's end of a link, in
// bursts, until the link fails.
std::thread AskTheGateway(netconn::Conn& vm, int times) {
  return std::thread([&vm, burst = GatewayARPBurst(), times] {
    for (int i = 0; i < times; i += 256) {
      if (!vm.Write(burst.data(), burst.size()).ok()) return;
    }
  });
}

// The VM's own path as corehost serves it: a link server on the in-process listener "usernet",
// behind the socket forwarder's two multiplexers.
class ForwardedLink : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = vl->Listen("usernet", kForwardedLinkBuffer);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    fwd = std::make_unique<testing::ForwarderLink>(vl);
    ASSERT_TRUE(fwd->host) << "the multiplexers did not link";
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    network->StartTunnelryForwarded(ctx, *l, vl, [finished = finished, ended = ended](base::Error err) {
      (void)finished->TrySend(err);
      ended->store(true);
    });
    started = true;
  }
  void TearDown() override {
    if (!started) return;
    cancel();
    EXPECT_TRUE(testmain::WaitUntil([&] { return ended->load(); })) << "the link server never finished";
  }

  std::unique_ptr<Network> network = Network::New([] { return settings{"", "192.168.65.0/24", false}; });
  std::shared_ptr<socketforward::VirtualListeners> vl = socketforward::NewVirtualListeners();
  std::unique_ptr<testing::ForwarderLink> fwd;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::shared_ptr<base::Channel<base::Error>> finished = std::make_shared<base::Channel<base::Error>>(1);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  bool started = false;
};

// The VM's own path: the forwarder hands each link's channel to the in-process listener, and the
// network's event task reads its frames where they arrive. Between frames no thread waits for
// the link; the next link is taken once the one before has ended, and the server finishes with
// its context.
TEST_F(ForwardedLink, HoldsNoThreadAndTheNextIsTakenOnceItEnds) {
  auto& captured = logger::testing::CapturedLog::Get();
  captured.Take();

  auto first = fwd->Dial("usernet");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto hs = ClientHandshake(**first);
  ASSERT_TRUE(hs.ok()) << hs.error().Message();
  EXPECT_EQ(hs->mtu, kMTU);
  auto asks = [&](netconn::Conn& vm) -> std::string {
    auto arp = GatewayARPRequest();
    std::vector<uint8_t> out(2);
    PutLength(Protocol::Quarlen, out.data(), arp.size());
    out.insert(out.end(), arp.begin(), arp.end());
    if (auto w = vm.Write(out.data(), out.size()); !w.ok()) return w.error().Message();
    FrameReader reader(Protocol::Quarlen, MaxFrame(kMTU), [&vm](void* b, size_t n) { return vm.Read(b, n); });
    std::vector<uint8_t> reply;
    for (;;) {
      if (auto err = reader.Next(reply)) return err.Message();
      if (Get16(&reply[12]) == kEtherARP) break;  // a router advertisement may come first
    }
    if (reply.size() < 42 || reply[21] != 2) return "not an ARP reply";
    if (std::memcmp(&reply[22], kGatewayMAC.data(), 6) != 0) return "not the gateway's MAC";
    return "";
  };
  auto skipped = [&] {
    for (auto& line : captured.Take(logger::Level::Info)) {
      if (line.find("listening on ICMP socket") != std::string::npos) return true;
    }
    return false;
  };
  auto answer = asks(**first);
  if (!answer.empty() && skipped()) {
    cancel();
    (void)finished->Recv();
    GTEST_SKIP() << "needs raw ICMP sockets";
  }
  EXPECT_EQ(answer, "");
  EXPECT_NE(network->Current(), nullptr);
  // Neither the link nor the core holds a thread while the VM is idle.
  auto holders = [] { return testmain::ThreadsNamed({"usernet link", "usernet link end", "proxy-to", "usernet core"}); };
  EXPECT_TRUE(testmain::WaitUntil([&] { return holders().empty(); })) << base::Join(holders(), ", ");
  EXPECT_EQ(asks(**first), "") << "the link answers once idle";

  // A second VM waits while the first is linked, and is served once that link has ended.
  base::Channel<base::Result<std::unique_ptr<netconn::Conn>>> second(1);
  std::thread dial([&] { (void)second.TrySend(fwd->Dial("usernet")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(second.TryRecv()) << "a second link was taken while the first was up";
  (*first)->Close().IgnoreError();
  auto [wait, waitCancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto next = second.Recv(wait);
  dial.join();
  ASSERT_TRUE(next.has_value()) << "the second link was never taken";
  ASSERT_TRUE(next->ok()) << next->error().Message();
  ASSERT_TRUE(ClientHandshake(***next).ok());
  EXPECT_EQ(asks(***next), "");

  cancel();
  auto err = finished->Recv(wait);
  ASSERT_TRUE(err.has_value()) << "the link server never finished";
  EXPECT_FALSE(*err) << err->Message();
  char byte;
  auto eof = (**next)->Read(&byte, 1);
  EXPECT_FALSE(eof.ok()) << "the link stays open after its server finished";
  EXPECT_EQ(network->Current(), nullptr);
  waitCancel();
}

// A VM that stops reading its link while the network has answers for it: what it is sent waits
// in the link's queue and the channel's window, and the server still finishes with its context,
// its writer and its event task let go.
TEST_F(ForwardedLink, WhoseVMStopsReadingStillEndsWithItsServer) {
  auto vm = fwd->Dial("usernet");
  ASSERT_TRUE(vm.ok()) << vm.error().Message();
  ASSERT_TRUE(ClientHandshake(**vm).ok());

  // Each question earns an answer of the same size: a few megabytes of answers, never read.
  std::thread flood = AskTheGateway(**vm, 256 * 400);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  cancel();
  auto [wait, waitCancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto err = finished->Recv(wait);
  (*vm)->Close().IgnoreError();
  flood.join();
  ASSERT_TRUE(err.has_value()) << "the link server never finished";
  EXPECT_FALSE(*err) << err->Message();
  auto holders = [] { return testmain::ThreadsNamed({"usernet link", "usernet link end", "usernet link tx"}); };
  EXPECT_TRUE(testmain::WaitUntil([&] { return holders().empty(); })) << base::Join(holders(), ", ");
  waitCancel();
}

// A VM that floods the gateway with questions and starts reading the answers late: every answer
// comes. The link's reader hands the VM's frames to the core itself, so the answers pile up in the
// link's queue, past its bound, behind a writer that waits for the VM's credit, and that credit
// arrives on the reader: were the reader ever to wait for the queue, neither would move again.
// Which thread finds the queue at its bound first is a race (the core's own job also reads the
// link at times, and may wait there), so the flood is run a few times.
TEST_F(ForwardedLink, AVMThatReadsLateGetsEveryAnswer) {
  auto vm = fwd->Dial("usernet");
  ASSERT_TRUE(vm.ok()) << vm.error().Message();
  ASSERT_TRUE(ClientHandshake(**vm).ok());
  const std::vector<uint8_t> burst = GatewayARPBurst();
  // 44 bytes of answer each: 8.6 MB a flood, the VM reading from 6.7 MB on, well past the link's
  // queue and the windows.
  constexpr int kBursts = 800, kLate = 600;
  FrameReader reader(Protocol::Quarlen, MaxFrame(kMTU), [c = vm->get()](void* b, size_t n) { return c->Read(b, n); });
  std::vector<uint8_t> frame;
  for (int round = 0; round < 4 && !HasFailure(); round++) {
    SCOPED_TRACE(round);
    std::atomic<int> sent{0};
    std::thread flood([&, c = vm->get()] {
      for (int i = 0; i < kBursts && c->Write(burst.data(), burst.size()).ok(); i++) sent++;
    });
    // Or sooner, where the network stops taking questions: the core's job waits for a VM that
    // does not read at all.
    auto still = std::chrono::steady_clock::now();
    for (int seen = -1; sent.load() < kLate;) {
      if (const int now = sent.load(); now != seen) {
        seen = now;
        still = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still > std::chrono::milliseconds(300)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE((*vm)->SetReadDeadline(base::Now() + std::chrono::seconds(60)));
    int answers = 0;
    while (answers < kBursts * 256 && !reader.Next(frame)) {
      if (frame.size() >= 42 && Get16(&frame[12]) == kEtherARP && frame[21] == 2) answers++;
    }
    EXPECT_EQ(answers, kBursts * 256) << "after " << sent.load() << " bursts of questions";
    if (HasFailure()) (*vm)->Close().IgnoreError();
    flood.join();
  }
  cancel();
  (*vm)->Close().IgnoreError();
}

// The VM is answered while every worker of the event loop is busy (they may all wait for the
// network's event task): once the link's queue is full, the task writes it itself instead of
// waiting for a writer that cannot start.
TEST_F(ForwardedLink, AnswersTheVMWhileNoWorkerIsFree) {
  auto vm = fwd->Dial("usernet");
  ASSERT_TRUE(vm.ok()) << vm.error().Message();
  ASSERT_TRUE(ClientHandshake(**vm).ok());
  std::atomic<size_t> received{0};
  std::thread reader([&, c = vm->get()] {
    char buf[64 << 10];
    for (;;) {
      auto n = c->Read(buf, sizeof buf);
      if (!n.ok()) return;
      received += *n;
    }
  });

  // Every worker the pool may run, held.
  std::mutex m;
  std::condition_variable cv;
  bool hold = true;
  size_t holding = 0;
  std::vector<base::LoopRegistration> held;
  for (size_t i = 0; i < base::EventLoop::kMaxWorkers; i++) {
    held.push_back(base::EventLoop::Process().Post("held", [&] {
      std::unique_lock lk(m);
      holding++;
      cv.notify_all();
      cv.wait(lk, [&] { return !hold; });
    }));
  }
  auto release = [&] {
    std::lock_guard lk(m);
    hold = false;
    cv.notify_all();
  };
  {
    std::unique_lock lk(m);
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return holding == base::EventLoop::kMaxWorkers; });
  }

  // More than the queue holds in answers, 44 bytes each.
  std::thread flood = AskTheGateway(**vm, 1024 * 110);
  const bool answered = testmain::WaitUntil([&] { return received.load() >= (4u << 20); }, std::chrono::seconds(60));
  const size_t got = received.load();
  const bool allHeld = [&] {
    std::lock_guard lk(m);
    return holding == base::EventLoop::kMaxWorkers;
  }();
  release();
  held.clear();
  EXPECT_TRUE(allHeld) << "the pool was not full";
  EXPECT_TRUE(answered) << got << " bytes of answers while no worker was free";
  cancel();
  (*vm)->Close().IgnoreError();
  flood.join();
  reader.join();
}

TEST(Capture, Ring) {
  PacketRing ring(1024, 0);
  std::vector<uint8_t> big(1514, 1);
  for (int i = 0; i < 1030; i++) ring.Write(big);
  std::string out;
  ASSERT_FALSE(ring.Export(out));
  // 1024 records of 100 bytes: the snap length taken for 0.
  EXPECT_EQ(out.size(), 24u + 1024 * (16 + 100));
  EXPECT_EQ(uint8_t(out[24 + 8]), 100);
  EXPECT_EQ(uint8_t(out[24 + 12]) | uint8_t(out[24 + 13]) << 8, 1514);
  // Stopping keeps the frames; a new start clears them.
  ring.MarkAsStale();
  ring.Write(big);
  out.clear();
  ASSERT_FALSE(ring.Export(out));
  EXPECT_EQ(out.size(), 24u + 1024 * (16 + 100));
  ring.Init();
  out.clear();
  ASSERT_FALSE(ring.Export(out));
  EXPECT_EQ(out.size(), 24u);
}

TEST(Manager, WithoutVM) {
  auto network = Network::New([] { return settings{"", "192.168.65.0/24", false}; });
  EXPECT_EQ(network->DialContextTCP(base::Context::Background(), "192.168.65.3:80").error().Message(), "no connected VM");
  EXPECT_EQ(network->DialUDP("192.168.65.3:53").error().Message(), "no connected VM");
  EXPECT_EQ(network->StartPacketCapture().Message(), "no virtual network");
  EXPECT_FALSE(network->StopPacketCapture());
  EXPECT_EQ(network->GetCapturedPackets().error().Message(), "no virtual network");
  EXPECT_EQ(network->AddRouteViaVM(*IPAddr::Parse("172.17.0.0"), 16).Message(), "no connected VM");
  EXPECT_FALSE(network->HasRouteTo(*IPAddr::Parse("172.17.0.1")));
  // Unexposing what was never exposed succeeds quietly.
  backend::ports::PortForward f;
  f.Proto = "tcp";
  f.OutPort = 1;
  EXPECT_FALSE(network->Unexpose(base::Context::Background(), f));
  f.Proto = "sctp";
  EXPECT_EQ(network->Expose(base::Context::Background(), f).Message(), "usernet expose protocol not supported: sctp");
}

TEST(Manager, SplitIPPort) {
  struct Case {
    std::string network, address, want;
  } cases[] = {
      {"tcp", "192.168.65.3:80", "192.168.65.3 80"},
      {"udp", "[fdc4:f303:9324::3]:53", "fdc4:f303:9324::3 53"},
      {"tcp", "[::ffff:192.168.65.3]:80", "192.168.65.3 80"},
      {"tcp", "vm.internal:80", "invalid address, must be an IP"},
      {"sctp", "192.168.65.3:80", "only tcp and udp are supported"},
  };
  for (const auto& c : cases) {
    auto r = SplitIPPort(c.network, c.address);
    EXPECT_EQ(r.ok() ? r->first.String() + " " + std::to_string(r->second) : r.error().Message(), c.want) << c.address;
  }
}

}  // namespace
}  // namespace norvak::corehost::usernet
