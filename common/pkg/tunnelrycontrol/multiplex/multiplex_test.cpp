#include "common/pkg/tunnelrycontrol/multiplex/multiplex.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/socket/socket.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/virtual.h"

namespace norvak::tunnelrycontrol::multiplex {
namespace {

using socketforward::libproxy::ProtoTCP;
using socketforward::libproxy::ProtoUDP;

// A socket of the type bound to a port the kernel picks on the loopback address; *port gets it.
int BoundToLoopback(int type, uint16_t* port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback socket of the type that echoes what it gets until closed; a Unix stream socket
// at unix_path when one is given.
class Echo {
 public:
  explicit Echo(int type, std::string unix_path = "") : type_(type), path_(std::move(unix_path)) {
    if (!path_.empty()) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un u{};
      u.sun_family = AF_UNIX;
      std::snprintf(u.sun_path, sizeof u.sun_path, "%s", path_.c_str());
      ::unlink(path_.c_str());
      ::bind(fd_, reinterpret_cast<sockaddr*>(&u), sizeof(u));
    } else {
      fd_ = BoundToLoopback(type, &port);
    }
    if (type == SOCK_STREAM) ::listen(fd_, 16);
    task_ = base::Task("echo", [this] { run(); });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    task_.Join();
    ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  uint16_t port = 0;

 private:
  void run() {
    std::vector<char> buf(70000);
    if (type_ == SOCK_DGRAM) {
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof(from);
        auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;
        ::sendto(fd_, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
    // Each connection echoed on a thread of its own, so that streams run side by side.
    std::vector<std::thread> conns;
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      conns.emplace_back([c] {
        std::vector<char> b(70000);
        for (;;) {
          auto n = ::read(c, b.data(), b.size());
          if (n <= 0) break;
          for (ssize_t at = 0; at < n;) {
            auto w = ::write(c, b.data() + at, n - at);
            if (w <= 0) break;
            at += w;
          }
        }
        ::close(c);
      });
    }
    for (auto& t : conns) t.join();
  }
  int type_;
  std::string path_;
  int fd_;
  base::Task task_;
};

// A loopback TCP server that sends `stream` to the one connection it accepts, then closes it.
class Source {
 public:
  explicit Source(const std::string& stream) : stream_(stream) {
    fd_ = BoundToLoopback(SOCK_STREAM, &port);
    ::listen(fd_, 1);
    task_ = base::Task("source", [this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      for (size_t at = 0; at < stream_.size();) {
        const ssize_t n = ::write(c, stream_.data() + at, stream_.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(c);
    });
  }
  ~Source() {
    ::shutdown(fd_, SHUT_RDWR);
    task_.Join();
    ::close(fd_);
  }
  uint16_t port = 0;

 private:
  const std::string& stream_;
  int fd_;
  base::Task task_;
};

Destination to(uint8_t proto, uint16_t port) {
  return Destination{.Proto = proto, .IP = {127, 0, 0, 1}, .Port = port};
}

// Reads until n bytes arrived or the stream ends.
std::string readN(socketforward::libproxy::MultiplexedConn& c, size_t n) {
  std::string out;
  std::vector<char> buf(70000);
  while (out.size() < n) {
    auto r = c.Read(buf.data(), buf.size());
    if (!r.ok()) break;
    out.append(buf.data(), *r);
  }
  return out;
}

class DataConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() / ("tunnelry-mux-" + std::to_string(::getpid()) + ".sock")).string();
    auto l = socket::ListenUnix("unix://" + path_);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    listener_ = std::move(*l);
    host_tasks_.Go("host", [this](const base::Context& ctx) { host_.ListenOnListener(ctx, *listener_, "tunnelry-data"); });
  }
  void TearDown() override {
    vm_tasks_.reset();
    host_tasks_.Stop();
    std::filesystem::remove(path_);
  }
  void startVM() {
    vm_tasks_ = std::make_unique<base::TaskGroup>();
    vm_tasks_->Go("vm", [this](const base::Context& ctx) { vm_.Connect(ctx, path_).IgnoreError(); });
  }

  std::string path_;
  std::unique_ptr<netconn::Listener> listener_;
  Forwarder host_{nullptr};
  Forwarder vm_{nullptr};
  base::TaskGroup host_tasks_;
  std::unique_ptr<base::TaskGroup> vm_tasks_;
};

// A dial made while no data connection is up waits for the next one, also after the VM end
// went away and came back.
TEST_F(DataConnection, DialWaitsForTheDataConnection) {
  Echo echo(SOCK_STREAM);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto dial = std::async(std::launch::async, [&] { return host_.Dial(base::Context::Background(), to(ProtoTCP, echo.port)); });
    EXPECT_EQ(dial.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    startVM();
    auto ch = dial.get();
    ASSERT_TRUE(ch.ok()) << ch.error().Message();
    ASSERT_TRUE((*ch)->Write("hello", 5).ok());
    EXPECT_EQ(readN(**ch, 5), "hello");
    (*ch)->Close().IgnoreError();  // done with it
    vm_tasks_.reset();
    // The host forgets the multiplexer once the link is gone.
    while (host_.Connected()) std::this_thread::yield();
  }
}

// Threads of the process but the event loop's own while they idle.
size_t threadsBesideTheLoop() {
  return testmain::ThreadsBesideTheLoop().size();
}

// A data connection holds no thread but the task that each end serves it on, which reads the
// link: the channels, to a port or a Unix socket, are accepted and relayed from the event loop,
// and one served and ended leaves nothing.
TEST_F(DataConnection, AnIdleDataConnectionHoldsNoThreadButEachEndsOwnTask) {
  Echo echo(SOCK_STREAM);
  Echo unix_echo(SOCK_STREAM, path_ + ".echo");
  const Destination dests[] = {to(ProtoTCP, echo.port),
                               {.Proto = socketforward::libproxy::ProtoUnix, .Path = path_ + ".echo"}};
  const size_t before = threadsBesideTheLoop();  // the host's task is there already
  startVM();
  auto held = [&] { return threadsBesideTheLoop() <= before + 1; };  // the VM end's task
  ASSERT_TRUE(testmain::WaitUntil([&] { return host_.Connected(); }));
  EXPECT_TRUE(testmain::WaitUntil(held)) << base::Join(testmain::ThreadsBesideTheLoop(), ", ") << "; " << before << " before";
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(dests[i % 2].String());
    auto ch = host_.Dial(base::Context::Background(), dests[i % 2]);
    ASSERT_TRUE(ch.ok()) << ch.error().Message();
    ASSERT_TRUE((*ch)->Write("hello", 5).ok());
    EXPECT_EQ(readN(**ch, 5), "hello");
    EXPECT_TRUE(testmain::ThreadsNamed({"tunnelry"}).empty());
    (*ch)->Close().IgnoreError();
  }
  EXPECT_TRUE(testmain::WaitUntil(held)) << base::Join(testmain::ThreadsBesideTheLoop(), ", ") << "; " << before << " before";
  EXPECT_TRUE(testmain::ThreadsNamed({"tunnelry"}).empty());
}

// The VM end dials again soon after its data connection ended, not only once its own
// context ends: a host that stopped serving and came back gets a link again.
TEST_F(DataConnection, TheVMReconnectsOnceItsDataConnectionEnded) {
  Echo echo(SOCK_STREAM);
  startVM();
  auto first = host_.Dial(base::Context::Background(), to(ProtoTCP, echo.port));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  (*first)->Close().IgnoreError();
  host_tasks_.Stop();  // closes the data connection being served
  while (host_.Connected()) std::this_thread::yield();
  base::TaskGroup host_again;
  host_again.Go("host again", [this](const base::Context& ctx) { host_.ListenOnListener(ctx, *listener_, "tunnelry-data"); });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto again = host_.Dial(ctx, to(ProtoTCP, echo.port));
  cancel();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  ASSERT_TRUE((*again)->Write("hello", 5).ok());
  EXPECT_EQ(readN(**again, 5), "hello");
  (*again)->Close().IgnoreError();
  vm_tasks_.reset();
}

// A dial waiting for the data connection gives up when its caller does, so withdrawing a
// port while the VM is away never hangs on its clients.
TEST_F(DataConnection, WaitingDialEndsWithItsContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto dial = std::async(std::launch::async, [&, c = ctx] { return host_.Dial(c, to(ProtoTCP, 1)); });
  EXPECT_EQ(dial.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  auto ch = dial.get();
  ASSERT_FALSE(ch.ok());
  EXPECT_TRUE(base::Is(ch.error(), base::ErrCanceled)) << ch.error().Message();
}

TEST_F(DataConnection, ChannelsThatCannotBeServedEndEmpty) {
  startVM();
  int closed_port = 0;
  {
    Echo gone(SOCK_STREAM);
    closed_port = gone.port;
  }
  const Destination cases[] = {
      to(ProtoTCP, static_cast<uint16_t>(closed_port)),
      {.Proto = 0, .IP = {127, 0, 0, 1}, .Port = 1},
      {.Proto = 4, .IP = {127, 0, 0, 1}, .Port = 1},
  };
  for (const auto& d : cases) {
    SCOPED_TRACE(d.String());
    auto ch = host_.Dial(base::Context::Background(), d);
    ASSERT_TRUE(ch.ok()) << ch.error().Message();
    char b[16];
    auto r = (*ch)->Read(b, sizeof(b));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error().Message();
  }
}

TEST_F(DataConnection, LargestDatagramPassesWhole) {
  startVM();
  Echo echo(SOCK_DGRAM);
  auto ch = host_.Dial(base::Context::Background(), to(ProtoUDP, echo.port));
  ASSERT_TRUE(ch.ok());
  for (size_t size : {size_t{1}, forwarder::kUDPBufferSize}) {
    std::string d(size, 'x');
    d.front() = 'a';
    d.back() = 'z';
    ASSERT_TRUE((*ch)->Write(d.data(), d.size()).ok());
    std::vector<char> buf(70000);
    auto r = (*ch)->Read(buf.data(), buf.size());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(std::string(buf.data(), *r), d);
  }
}

// A burst larger than one batch of the engine end's sends, written as one frame of records,
// reaches the destination and comes back one datagram each, in order.
TEST_F(DataConnection, DatagramBurstsPassInOrderBothWays) {
  startVM();
  Echo echo(SOCK_DGRAM);
  auto ch = host_.Dial(base::Context::Background(), to(ProtoUDP, echo.port));
  ASSERT_TRUE(ch.ok());
  auto* udp = dynamic_cast<socketforward::libproxy::UDPEncapsulator*>(ch->get());
  ASSERT_NE(udp, nullptr);
  // Few and small enough for the default socket buffers of the echo and the engine end.
  std::vector<std::string> sent;
  std::string records;
  for (int i = 0; i < 100; i++) {
    sent.push_back(std::to_string(i) + std::string(static_cast<size_t>(i % 30), 'x'));
    char head[socketforward::libproxy::kPlainDatagramHead];
    socketforward::libproxy::PutPlainDatagramHead(head, sent.back().size());
    records.append(head, sizeof head).append(sent.back());
  }
  ASSERT_TRUE(udp->WriteRecords(records.data(), records.size(), true).ok());
  std::vector<char> buf(70000);
  for (size_t i = 0; i < sent.size(); i++) {
    auto r = udp->Read(buf.data(), buf.size());
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().Message();
    ASSERT_EQ(std::string(buf.data(), *r), sent[i]) << i;
  }
}

// The product's data connection travels in a channel of the socket forwarder's multiplexer,
// relayed through a socket pair at each end: the VM's end by the data connection's handler
// itself; the host's either so too, or (the parameter set) as corehost's forwarder relays a
// service's channel, to a virtual listener's pair, both ways parked.
class NestedDataConnection : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    namespace libproxy = socketforward::libproxy;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Each end's link is a socket's connection, as corehost's and init's are: channels splice.
    auto end = [](int fd) {
      return libproxy::NewConnTransport(std::make_shared<netconn::FdConn>(fd, netconn::Addr{"unix", "link"}, netconn::Addr{"unix", "link"}));
    };
    {
      base::Task vmEnd("vm end", [&] { outerVM_ = libproxy::NewMultiplexer("vm", end(sv[1]), PeerType::Engine); });
      outerHost_ = libproxy::NewMultiplexer("host", end(sv[0]), PeerType::Host);
    }
    ASSERT_TRUE(outerHost_.ok() && outerVM_.ok());
    tasks_.Go("outer host", [m = *outerHost_](const base::Context& ctx) { m->Run(ctx); });
    tasks_.Go("outer vm", [m = *outerVM_](const base::Context& ctx) { m->Run(ctx); });
    if (GetParam()) {
      static int made = 0;
      const std::string name = "nested-data-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
      auto l = socketforward::Listen(name, socketforward::kSocketPair);
      ASSERT_TRUE(l.ok()) << l.error().Message();
      data_ = *l;
      tasks_.Go("host data", [this](const base::Context& ctx) { host_.ListenOnListener(ctx, *data_, "tunnelry-data"); });
      tasks_.Go("outer accept", [name, m = *outerHost_](const base::Context& ctx) {
        auto a = m->Accept(ctx);
        if (!a.ok()) return;
        std::shared_ptr<netconn::Conn> ch = std::move(a->conn);
        auto local = socketforward::DialLocal(name);
        if (!local.ok()) return ch->Close().IgnoreError();
        socketforward::ProxyStreams streams;
        streams.Start(ctx, ch, std::shared_ptr<netconn::Conn>(std::move(*local)));
        streams.Wait();
      });
    } else {
      tasks_.Go("host data", [this, m = *outerHost_](const base::Context& ctx) {
        auto a = m->Accept(ctx);
        if (a.ok()) host_.handleDataConn(ctx, std::shared_ptr<netconn::Conn>(std::move(a->conn)), PeerType::Host);
      });
    }
    tasks_.Go("vm data", [this, m = *outerVM_](const base::Context& ctx) {
      vm_.ConnectWith(ctx, "outer channel", [m](const base::Context&) -> base::Result<std::shared_ptr<netconn::Conn>> {
          auto c = m->Dial(Destination{.Proto = socketforward::libproxy::ProtoUnix, .Path = "tunnelry-data"});
          if (!c.ok()) return c.error();
          return std::shared_ptr<netconn::Conn>(std::move(*c));
        }).IgnoreError();
    });
  }
  void TearDown() override {
    if (outerHost_.ok()) (*outerHost_)->Close().IgnoreError();
    while (host_.Connected()) std::this_thread::yield();
    tasks_.Stop();
    if (data_) data_->Close().IgnoreError();
  }

  base::Result<std::shared_ptr<Multiplexer>> outerVM_ = base::Error::New("not made");
  base::Result<std::shared_ptr<Multiplexer>> outerHost_ = base::Error::New("not made");
  Forwarder host_{nullptr}, vm_{nullptr};
  Echo echo_{SOCK_STREAM};
  std::shared_ptr<netconn::Listener> data_;
  base::TaskGroup tasks_;
};

// A large stream passes whole and in order both ways, a half-close comes through, and the end
// of the outer link ends the data connection on both sides.
TEST_P(NestedDataConnection, StreamsPassWholeThroughAChannelOfAnotherMultiplexer) {
  auto ch = host_.Dial(base::Context::Background(), to(ProtoTCP, echo_.port));
  ASSERT_TRUE(ch.ok()) << ch.error().Message();
  // Larger than every window and pipe on the way, with no two neighbouring blocks alike.
  std::string sent(6 << 20, '\0');
  for (size_t i = 0; i < sent.size(); i += 4) std::memcpy(&sent[i], &i, 4);
  base::Task writer("writer", [&] {
    ASSERT_TRUE((*ch)->Write(sent.data(), sent.size()).ok());
    ASSERT_TRUE((*ch)->CloseWrite().ok());
  });
  // The echo closes once it reads the half-close: the whole stream, then the end.
  const std::string got = readN(**ch, sent.size() + 1);
  writer.Join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the stream came back changed";
  (*ch)->Close().IgnoreError();  // done with it
  (*outerHost_)->Close().IgnoreError();
  while (host_.Connected()) std::this_thread::yield();
}

// Short frames crossing a nested link are handled by the outer link's reader while the inner
// link's own reader is idle, bulk by that reader: whichever takes a frame, each channel's bytes
// come back whole and in order, and its end after them, also with another channel busy beside it.
TEST_P(NestedDataConnection, ShortAndBulkWritesKeepTheirOrderOnEachChannel) {
  const struct {
    const char* name;
    std::vector<size_t> writes;
    bool awaited;  // each write echoed before the next is made: the inner reader is idle
    int channels;
  } cases[] = {
      {"short, each awaited", {1, 37, 300, 16 << 10, 2, (16 << 10) + 1, 9}, true, 1},
      {"short and bulk back to back", {64, 200 << 10, 5, 300, 1 << 20, 10, (16 << 10) + 1, 7}, false, 1},
      {"bulk then short, each awaited", {1 << 20, 10, 7, 300 << 10, 3}, true, 1},
      {"two channels, back to back", {3, 100 << 10, 40, 1, 600 << 10, 12, 16 << 10}, false, 2},
      {"two channels, each awaited", {3, 100 << 10, 40, 1, 600 << 10, 12, 16 << 10}, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::thread> runs;
    for (int k = 0; k < c.channels; k++) {
      runs.emplace_back([&, k] {
        auto ch = host_.Dial(base::Context::Background(), to(ProtoTCP, echo_.port));
        ASSERT_TRUE(ch.ok()) << ch.error().Message();
        std::shared_ptr<socketforward::libproxy::MultiplexedConn> conn = std::move(*ch);
        std::mutex m;
        std::string got;
        std::thread reader([&] {
          std::vector<char> buf(1 << 16);
          for (;;) {
            auto r = conn->Read(buf.data(), buf.size());
            if (!r.ok()) return;
            std::lock_guard lk(m);
            got.append(buf.data(), *r);
          }
        });
        std::string sent;
        for (size_t n : c.writes) {
          // No two neighbouring blocks alike, and each channel's own.
          std::string piece(n, '\0');
          for (size_t i = 0; i < n; i++) piece[i] = static_cast<char>((sent.size() + i) * 131 + (sent.size() + i) / 251 + k * 7);
          EXPECT_TRUE(conn->Write(piece.data(), piece.size()).ok());
          sent += piece;
          if (c.awaited) {
            EXPECT_TRUE(testmain::WaitUntil([&] {
              std::lock_guard lk(m);
              return got.size() >= sent.size();
            })) << "after a write of " << n;
          }
        }
        EXPECT_TRUE(conn->CloseWrite().ok());
        reader.join();  // the echo closes once it has read the half-close
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent) << "the stream came back changed";
        conn->Close().IgnoreError();
      });
    }
    for (auto& r : runs) r.join();
  }
}

// A published port's client that stops reading: the stream's channel, relayed to the client's
// socket, holds what it granted and never more, which is more than a lone relayed stream grants
// (its grants cross both links on their way back); once the client reads again, every byte
// comes, in order, and then the end.
TEST_P(NestedDataConnection, AStreamWhoseClientStopsHoldsNoMoreThanItGrantedAndLosesNothing) {
  constexpr size_t kTotal = 48 << 20, kFirst = 1 << 20;
  std::string sent(kTotal, '\0');
  for (size_t i = 0; i < sent.size(); i += 4) std::memcpy(&sent[i], &i, 4);
  Source source(sent);
  auto ch = host_.Dial(base::Context::Background(), to(ProtoTCP, source.port));
  ASSERT_TRUE(ch.ok()) << ch.error().Message();
  std::shared_ptr<socketforward::libproxy::MultiplexedConn> conn = std::move(*ch);
  int cs[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, cs), 0);
  auto client = std::make_shared<netconn::FdConn>(cs[0], netconn::Addr{"unix", "client"}, netconn::Addr{"unix", "client"});
  base::Task relay("client relay", [&] { socketforward::ProxyStream(base::Context::Background(), *conn, *client); });
  std::string got;
  std::vector<char> buf(1 << 16);
  auto readUpTo = [&](size_t n) {
    while (got.size() < n) {
      const ssize_t r = ::read(cs[1], buf.data(), std::min(buf.size(), n - got.size()));
      if (r <= 0) return;
      got.append(buf.data(), static_cast<size_t>(r));
    }
  };
  readUpTo(kFirst);
  ASSERT_EQ(got.size(), kFirst);
  size_t most = 0;
  EXPECT_TRUE(testmain::WaitUntil([&] {
    most = std::max(most, conn->Buffered());
    return most > socketforward::libproxy::kRelayWindow;
  })) << "the stopped stream holds " << most << " bytes";
  EXPECT_LE(most, kPortStreamWindow);
  readUpTo(kTotal + 1);  // and the end
  EXPECT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == sent) << "the stream came through changed";
  ::shutdown(cs[1], SHUT_WR);  // the client's end: the relay's other way ends
  relay.Join();
  ::close(cs[1]);
}

INSTANTIATE_TEST_SUITE_P(HostEnd, NestedDataConnection, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "forwarder" : "handler"; });

TEST(ConnectionRefused, ByText) {
  struct Case {
    std::string text;
    bool refused;
  };
  for (const auto& c : {Case{"dial: connection refused", true}, Case{"connection refused", true}, Case{"refused", false},
                        Case{"dial tcp: i/o timeout", false}}) {
    EXPECT_EQ(errIsConnectionRefused(base::Error::New(c.text)), c.refused) << c.text;
  }
}

}  // namespace
}  // namespace norvak::tunnelrycontrol::multiplex
