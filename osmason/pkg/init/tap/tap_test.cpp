/*
 * Tests the VM's side of the TAP link, from the opening exchange to bulk traffic. The handshake
 * and the ways a link ends are driven over a socket pair, with a scripted host on the other end
 * sending exact bytes. The last test joins the whole task to the real virtual network: the task
 * runs inside a network namespace of its own, while the network and the web servers stay in the
 * test's namespace, so traffic between them has to cross the link. Tests that need a TAP device
 * are skipped without root and /dev/net/tun.
 */
#include "osmason/pkg/init/tap/tap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "base/task.h"
#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/usernet/network.h"
#include "osmason/pkg/init/network/rtnl.h"

#include "osmason/pkg/init/network/netns_testing.h"

namespace norvak::osmason::init::tap {
namespace {

// Two connected ends, the VM's first and the host's second. A stream keeps no message borders, so
// readers have to find the frames by their lengths.
std::pair<std::shared_ptr<netconn::FdConn>, std::shared_ptr<netconn::FdConn>> Pair() {
  int sp[2];
  EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp));
  return {std::make_shared<netconn::FdConn>(sp[0], netconn::Addr{"unix", "vm"}, netconn::Addr{"unix", "host"}),
          std::make_shared<netconn::FdConn>(sp[1], netconn::Addr{"unix", "host"}, netconn::Addr{"unix", "vm"})};
}

// Loops because a stream may give fewer bytes than asked for. A failed assertion returns from this
// helper alone; the caller carries on.
void ReadN(netconn::Conn& c, size_t n) {
  std::vector<uint8_t> b(n);
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(b.data() + got, n - got);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    got += *r;
  }
}

// The scripted host follows vsockHandshake step by step: 49 bytes in, 49 out, 41 in, 258 out. Each
// side waits for the other's full count, so a changed size on one side would leave both blocked.
TEST(Handshake, ReplyDecidesTheLink) {
  struct Case {
    std::string name;
    uint8_t status;
    std::string want;  // text form, or the error
  } cases[] = {
      {"accepted", 1, "vsock with mtu = 1500 and MAC = 5a:94:ef:e4:0c:ee"},
      {"refused", 2, "resp[0] = 2"},
  };
  for (const auto& c : cases) {
    auto [vm, host] = Pair();
    base::Task t("host", [&, host = host] {
      ReadN(*host, 49);
      std::vector<uint8_t> hello(49, 0xab);  // the VM does not look at the host's hello
      ASSERT_TRUE(host->Write(hello.data(), hello.size()).ok());
      ReadN(*host, 41);
      uint8_t reply[258];
      // The filler makes a wrong offset visible: a hardware address taken from byte 3 instead of 5
      // would begin with 77:77.
      std::memset(reply, 0x77, sizeof reply);
      reply[0] = c.status;
      // Little-endian: 1500 is 0x05dc, so the bytes are dc 05 and the VM computes 0xdc | 0x05 <<
      // 8.
      reply[1] = 1500 & 0xff;
      reply[2] = 1500 >> 8;
      const uint8_t mac[] = {0x5a, 0x94, 0xef, 0xe4, 0x0c, 0xee};
      std::memcpy(reply + 5, mac, 6);
      ASSERT_TRUE(host->Write(reply, sizeof reply).ok());
    });
    auto info = vsockHandshake(*vm);
    EXPECT_EQ(c.want, info.ok() ? info->String() : info.error().Message()) << c.name;
  }
  // A host that hangs up mid-reply.
  auto [vm, host] = Pair();
  base::Task t("host", [host = host] {
    ReadN(*host, 49);
    std::vector<uint8_t> hello(49);
    ASSERT_TRUE(host->Write(hello.data(), hello.size()).ok());
    ReadN(*host, 41);
    // With 10 of the 258 bytes read, the end of the stream counts as unexpected. Had none come,
    // ReadFull would give the plain ErrEOF instead.
    ASSERT_TRUE(host->Write(hello.data(), 10).ok());
    host->Close().IgnoreError();
  });
  auto info = vsockHandshake(*vm);
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(base::Is(info.error(), base::ErrUnexpectedEOF)) << info.error().Message();
}

bool TapAvailable() { return ::geteuid() == 0 && ::access("/dev/net/tun", R_OK | W_OK) == 0; }

void InPrivateNetwork(const std::function<void()>& fn) { network::testing::InPrivateNetwork(fn, false); }

// Each case leaves hostToTap by another way. The bytes 3c 00 announce 60 bytes and 60 follow, so
// the buffer is empty at the hang-up and the plain EOF becomes success. A lone 03 is half a
// length. 10 00 announces 16 bytes but 3 follow, which fails as a broken frame. The strings are
// given explicit sizes because they contain zero bytes.
TEST(CopyFrames, EndOfTheLink) {
  if (!TapAvailable()) GTEST_SKIP() << "needs root and /dev/net/tun";
  // What the host sends after the handshake, and how the task ends.
  struct Case {
    std::string name;
    std::string bytes;
    bool cancel;
    std::string want;
  } cases[] = {
      {"closed between frames", std::string("\x3c\x00", 2) + std::string(60, '\x01'), false, ""},
      {"closed inside a length", std::string("\x03", 1), false, "reading size from host: unexpected EOF"},
      {"closed inside a frame", std::string("\x10\x00", 2) + "abc", false, "reading frame from host: unexpected EOF"},
      {"empty frame", std::string("\x00\x00", 2), false, "unexpected frame size 0 != 0"},
      {"cancelled", "", true, ""},
  };
  for (const auto& c : cases) {
    InPrivateNetwork([&] {
      // The same configuration as startTapVsock uses; copyFrames refuses a device that gives no
      // virtio-net header.
      auto dev = water::New(water::Config{water::TAP, {"eth0", false, std::nullopt, false, true}});
      ASSERT_TRUE(dev.ok()) << dev.error().Message();
      EXPECT_EQ("eth0", (*dev)->Name());
      EXPECT_TRUE((*dev)->IsTAP());
      // No chatter of the kernel's own (IPv6 solicitations) may race the host's end.
      std::ofstream("/proc/sys/net/ipv6/conf/eth0/disable_ipv6") << "1\n";
      auto nl = network::Rtnl::Open();
      ASSERT_TRUE(nl.ok());
      // SetUp returns an error, so false is success. Linux refuses writes to a TAP device that is
      // down, which would spoil the case that delivers a whole frame.
      ASSERT_FALSE(nl->SetUp(*network::LinkIndex("eth0")));
      auto [vm, host] = Pair();
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      // The host acts on its own task because copyFrames blocks until the link ends.
      base::Task t("host", [&, host = host] {
        if (!c.bytes.empty()) {
          ASSERT_TRUE(host->Write(c.bytes.data(), c.bytes.size()).ok());
        }
        if (c.cancel) {
          // The host's end stays open here, so that the context alone has to bring copyFrames
          // back.
          cancel();
        } else {
          host->Close().IgnoreError();
        }
      });
      auto err = copyFrames(ctx, **dev, vm);
      EXPECT_EQ(c.want, err ? err.Message() : "") << c.name;
      cancel();
    });
  }
}

// A web server on the host's loopback answering every connection with a fixed body; it keeps
// the body of the last request.
class WebServer {
 public:
  explicit WebServer(std::string body = "hello from host") : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one; getsockname then reads it back for the
    // tests to use.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len));
    EXPECT_EQ(0, ::listen(fd_, 16));
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Connections are served one after another on this thread. It starts last, when the socket and
    // port are set.
    t_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown makes accept fail, and that ends the thread.
        if (c < 0) return;
        std::string req;
        char buf[64 << 10];
        size_t head = std::string::npos;
        // The search covers everything read so far, since the blank line may be split between two
        // reads.
        for (ssize_t n; head == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0;) {
          req.append(buf, static_cast<size_t>(n));
          head = req.find("\r\n\r\n");
        }
        size_t length = 0;
        // The position must lie before the blank line, so that the same text inside a body is not
        // taken for the header. 16 is the length of "Content-Length: ", and stoul stops at the
        // carriage return.
        if (size_t at = req.find("Content-Length: "); at != std::string::npos && at < head) {
          length = std::stoul(req.substr(at + 16));
        }
        // The last read may already hold the start of the body, which begins 4 bytes on, after the
        // blank line.
        std::string body = head == std::string::npos ? "" : req.substr(head + 4);
        for (ssize_t n; body.size() < length && (n = ::read(c, buf, sizeof buf)) > 0;) body.append(buf, static_cast<size_t>(n));
        {
          // Stored before the answer is written, so a client that has its answer can rely on
          // Received giving its own request's body.
          std::lock_guard l(m_);
          received_ = std::move(body);
        }
        const std::string resp = base::Sprintf("HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n", body_.size()) + body_;
        // A write may take only part of a large body, so it goes on from where the last one
        // stopped.
        for (size_t off = 0; off < resp.size();) {
          ssize_t n = ::write(c, resp.data() + off, resp.size() - off);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        ::close(c);
      }
    });
  }
  // The shutdown wakes a blocked accept, which closing the descriptor alone would not do. The
  // close comes after the join, so that the thread cannot use a descriptor number that has been
  // given out again.
  ~WebServer() {
    ::shutdown(fd_, SHUT_RDWR);
    t_.join();
    ::close(fd_);
  }
  std::string Received() {
    std::lock_guard l(m_);
    return received_;
  }
  uint16_t port = 0;

 private:
  std::string body_;
  int fd_;
  std::thread t_;
  std::mutex m_;
  std::string received_;
};

// Seeded with the size, so a size gives the same bytes on every run and a failure can be repeated.
// Only whole groups of 8 are filled: up to 7 bytes at the end stay zero.
std::string Random(size_t n) {
  std::mt19937_64 gen(n);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Output and errors come back as one text for the failure messages; ok is false when the command
// could not run or failed.
std::string RunIn(const std::string& ns, std::vector<std::string> argv, bool* ok) {
  argv.insert(argv.begin(), {"netns", "exec", ns});
  base::Command cmd("ip", argv);
  auto [out, err] = cmd.CombinedOutput();
  *ok = !err;
  return out;
}

// The task against the host's real virtual network: eth0 configured from the handshake and
// the address plan, the gateway's DHCP server and the host's sockets reached through it.
TEST(TapVsockTask, LinkToTheVirtualNetwork) {
  if (!TapAvailable()) GTEST_SKIP() << "needs root and /dev/net/tun";
  std::string ns = base::Sprintf("ntap%d", ::getpid());
  bool ok = false;
  // A failure here is not checked at once: opening the namespace's file below would fail its
  // assertion.
  base::Command("ip", {"netns", "add", ns}).Run().IgnoreError();
  struct Del {
    std::string ns;
    ~Del() { base::Command("ip", {"netns", "del", ns}).Run().IgnoreError(); }
  } del{ns};

  auto network = corehost::usernet::Network::New([] {
    return corehost::usernet::settings{"", "192.168.65.0/24", false};
  });
  auto [vm, host] = Pair();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task link("link", [&, host = host] {
    network->HandleLink(ctx, host, "quarlen", nullptr).IgnoreError();  // ends with the test
  });
  // Atomic because the task's thread sets it while this one polls. runErr is a plain value and
  // must not be read until the task is gone.
  std::atomic<bool> ready{false};
  base::Error runErr;
  std::string kernelMAC;  // the device's own, before the host gives it one
  // The task's own descriptor of the VM end; the test's is closed below.
  int vmFd = ::dup(vm->Fd());
  std::unique_ptr<base::Task> task;
  {
    // setns moves only the calling thread, so a separate one enters the namespace and the test's
    // own thread stays outside with the web servers.
    base::Task enter("enter", [&] {
      int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(target, 0);
      ASSERT_EQ(0, ::setns(target, CLONE_NEWNET));
      ::close(target);
      TapVsock t;
      // Good for one call: the connection takes over the descriptor, and the run function dials
      // once.
      t.dialUsernet = [vmFd](const base::Context&) -> base::Result<std::unique_ptr<netconn::Conn>> {
        return std::unique_ptr<netconn::Conn>(
            std::make_unique<netconn::FdConn>(vmFd, netconn::Addr{"unix", "vm"}, netconn::Addr{"unix", "host"}));
      };
      t.tunnelryCIDR = [](const base::Context&) { return base::Result<std::string>(std::string("192.168.65.0/24")); };
      t.eth0Ready = [&] { ready = true; };
      // This creates the device but exchanges nothing with the host yet, so the address read next
      // is still the kernel's own.
      auto init = startTapVsock(ctx, t);
      ASSERT_FALSE(init.err) << init.err.Message();
      std::ifstream mac("/sys/class/net/eth0/address");
      std::getline(mac, kernelMAC);
      // No run function comes back when an eth0 exists already, so this also shows that the
      // namespace had none.
      ASSERT_TRUE(init.run);
      // The run function's thread stays in the namespace: it opens the links' netlink sockets.
      task = std::make_unique<base::Task>("tap", [&, run = init.run] {
        int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ::setns(target, CLONE_NEWNET);
        ::close(target);
        runErr = run(ctx);
      });
    });
  }
  // The VM's end closes only with its last descriptor. With this one gone, the host sees the end
  // of the stream as soon as the task closes its own.
  vm->Close().IgnoreError();

  // eth0 is configured before readiness is given.
  ASSERT_TRUE(testmain::WaitUntil([&] { return ready.load(); }));
  auto addr = RunIn(ns, {"ip", "addr", "show", "eth0"}, &ok);
  EXPECT_NE(std::string::npos, addr.find("inet 192.168.65.3/24")) << addr;
  EXPECT_NE(std::string::npos, addr.find("mtu 1500")) << addr;
  // With an empty address the search below would look for just "link/ether " and fail for the
  // wrong reason.
  ASSERT_FALSE(kernelMAC.empty());
  EXPECT_EQ(std::string::npos, addr.find("link/ether " + kernelMAC)) << addr;
  EXPECT_NE(std::string::npos, addr.find("inet6 fdc4:f303:9324::3/64")) << addr;
  auto rules = RunIn(ns, {"ip", "rule"}, &ok);
  // Rules are tried from the lowest number up, so the one for the host's address, 32866, comes
  // before the catch-all, 33066.
  EXPECT_NE(std::string::npos, rules.find("32866:\tfrom all to 192.168.65.254 lookup 2")) << rules;
  EXPECT_NE(std::string::npos, rules.find("33066:\tfrom all lookup 2")) << rules;
  auto routes = RunIn(ns, {"ip", "route", "show", "table", "main"}, &ok);
  EXPECT_NE(std::string::npos, routes.find("default via 192.168.65.1 dev eth0")) << routes;

  // The gateway's DHCP server answers through the link.
  auto lease = RunIn(ns, {"udhcpc", "-i", "eth0", "-n", "-q", "-f", "-t", "5", "-T", "1", "-s", "/bin/true"}, &ok);
  EXPECT_TRUE(ok) << lease;
  EXPECT_NE(std::string::npos, lease.find("lease of 192.168.65.3 obtained")) << lease;

  // A TCP connection to the host's loopback leaves through the host's sockets.
  WebServer web;
  auto out = RunIn(ns, {"curl", "-sS", "--max-time", "30", base::Sprintf("http://192.168.65.254:%d/", web.port)}, &ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_EQ("hello from host", out);

  // Bulk both ways, every byte compared: the host's segments reach the VM's kernel joined into
  // large packets, the kernel's large packets reach the host cut into frames.
  char tmpl[] = "/tmp/tap-bulk-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  const std::string dir = tmpl;
  struct Remove {
    std::string dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{dir};
  // The odd size leaves a partial segment at the end, and different seeds make the two bodies
  // differ, so one cannot pass for the other.
  const std::string down = Random(8 << 20), up = Random((8 << 20) + 1001);
  std::ofstream(dir + "/up", std::ios::binary) << up;
  WebServer bulk(down);
  const std::string url = base::Sprintf("http://192.168.65.254:%d/", bulk.port);
  // eth0's packet counts: a joined packet counts once, as does one the kernel gives whole.
  auto packets = [&](const std::string& way) {
    bool read = false;
    const std::string n = RunIn(ns, {"cat", "/sys/class/net/eth0/statistics/" + way + "_packets"}, &read);
    return read ? std::stoull(n) : 0;
  };
  // 1460 is the MTU of 1500 less 20 bytes each of IP and TCP header. 8388608 / 1460 gives 5745, so
  // a download that arrived one segment per packet would count at least that many.
  const size_t segments = down.size() / 1460;
  uint64_t before = packets("rx");
  out = RunIn(ns, {"curl", "-sS", "--max-time", "60", "-o", dir + "/down", url}, &ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_TRUE(ReadAll(dir + "/down") == down) << "the download differs";
  EXPECT_LT(packets("rx") - before, segments) << "no segments were joined";
  before = packets("tx");
  // This count also takes in the reply, as the server answers the upload with its 8 MiB body. The
  // limit below is 5745 / 4 = 1436 packets for both, while one acknowledgement per two segments
  // would alone make about 2872.
  const uint64_t acks = packets("rx");
  // The empty Expect header stops curl from waiting for a "100 Continue", which this server does
  // not send.
  out = RunIn(ns, {"curl", "-sS", "--max-time", "60", "-H", "Expect:", "--data-binary", "@" + dir + "/up", "-o", "/dev/null", url}, &ok);
  EXPECT_TRUE(ok) << out;
  // Compared inside EXPECT_TRUE so that a mismatch prints the sizes and not megabytes of random
  // bytes.
  EXPECT_TRUE(bulk.Received() == up) << "the upload differs: " << bulk.Received().size() << " bytes of " << up.size();
  EXPECT_LT(packets("tx") - before, segments) << "the kernel gave no large packets";
  // The host's stack takes the cut frames joined again and acknowledges runs: one frame back per
  // two segments, as each would get alone, is far more.
  EXPECT_LT(packets("rx") - acks, segments / 4) << "the host acknowledged every other segment";

  // Cancelling is a normal end for copyFrames, so the task has to finish without an error. The
  // task is destroyed before runErr is read, because its thread writes that value.
  cancel();
  task.reset();
  EXPECT_FALSE(runErr) << runErr.Message();
  // The device is gone with the task.
  auto links = RunIn(ns, {"ip", "link", "show", "eth0"}, &ok);
  EXPECT_FALSE(ok) << links;
}

}  // namespace
}  // namespace norvak::osmason::init::tap
