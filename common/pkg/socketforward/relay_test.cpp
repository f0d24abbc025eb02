// A relay of TCP connections over two multiplexers linked by a socket, as a published port
// takes it: client → host relay → channel → VM relay → server. The relays splice, so these
// cases check what the copies through user memory used to guarantee: every byte in order,
// half-closes passed on, no channel held back by another's slow reader.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/loop.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "platform/netconn/conn.h"
#include "common/pkg/socketforward/handedchannel.h"
#include "common/pkg/socketforward/libproxy/multiplexer.h"
#include "common/pkg/socketforward/libproxy/transport.h"
#include "common/pkg/socketforward/link_testing.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/relay_testing.h"
#include "common/pkg/socketforward/session.h"
#include "common/pkg/socketforward/virtual.h"

namespace norvak::socketforward {
namespace {

using libproxy::PeerType;

using relaytest::Conn;
using relaytest::Pattern;
using relaytest::ReadToEnd;
using relaytest::Relay;
using relaytest::TCPPair;
using relaytest::WriteAll;

bool Await(const std::function<bool()>& ok) {
  for (int i = 0; i < 500; i++) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ok();
}

// The host's relay parks its way from the channel to the socket, the VM's its way from the
// socket to the channel: one stream covers both. Idle, neither holds a worker; woken, each
// carries bytes, passes its half-close on, or ends with the context.
// A channel handed to a listener that takes channels is read where it arrives: its readiness
// holds from the hand-over until a read finds nothing, comes back with the next bytes or the
// end, and stays while bytes are left unread. A listener that takes none, or no listener, leaves
// the channel with the forwarder; a closed one refuses it.
TEST_F(Relay, AHandedOverChannelIsReadWithoutWaitingAndSaysWhenToLookAgain) {
  auto vl = NewVirtualListeners();
  auto l = vl->Listen("svc");
  auto plain = vl->Listen("plain");
  ASSERT_TRUE(l.ok() && plain.ok());
  (*l)->TakeChannels();
  auto open = [&](const std::string& name) -> std::pair<std::unique_ptr<netconn::Conn>, std::shared_ptr<netconn::Conn>> {
    libproxy::Destination d{.Proto = libproxy::ProtoUnix, .Path = name};
    auto ch = vm_->Dial(d);
    auto accepted = host_->Accept(base::Context::Background());
    if (!ch.ok() || !accepted.ok()) return {};
    return {std::move(*ch), std::shared_ptr<netconn::Conn>(std::move(accepted->conn))};
  };
  {
    auto [vm, host] = open("plain");
    ASSERT_TRUE(host);
    EXPECT_FALSE(vl->HandOver("plain", host).has_value());
    EXPECT_FALSE(vl->HandOver("nobody", host).has_value());
  }

  auto [vm, host] = open("svc");
  ASSERT_TRUE(host);
  std::optional<base::Error> handed;
  std::thread give([&, host = host] { handed = vl->HandOver("svc", host); });
  auto accepted = (*l)->Accept(base::Context::Background());
  give.join();
  ASSERT_TRUE(accepted.ok());
  ASSERT_TRUE(handed.has_value());
  EXPECT_FALSE(*handed) << handed->Message();
  auto* p = dynamic_cast<netconn::PollableConn*>(accepted->get());
  ASSERT_NE(p, nullptr);
  auto readable = [&](int ms) {
    pollfd f{p->PollFd(), POLLIN, 0};
    return ::poll(&f, 1, ms) == 1;
  };
  char buf[16];
  auto now = [&](size_t n) -> std::string {
    auto r = p->ReadNow(buf, n);
    if (!r.ok()) return r.error() == netconn::ErrNotReady ? "not ready" : r.error().Message();
    return std::string(buf, *r);
  };
  EXPECT_TRUE(readable(0)) << "what came before the hand-over must be looked for";
  EXPECT_EQ(now(sizeof buf), "not ready");
  EXPECT_FALSE(readable(0));

  ASSERT_TRUE(vm->Write("hello", 5).ok());
  EXPECT_TRUE(readable(10000));
  EXPECT_EQ(now(2), "he");
  EXPECT_TRUE(readable(0)) << "bytes left unread";
  EXPECT_EQ(now(sizeof buf), "llo");
  EXPECT_EQ(now(sizeof buf), "not ready");
  EXPECT_FALSE(readable(0));

  ASSERT_TRUE((*accepted)->Write("back", 4).ok());
  char back[4];
  size_t got = 0;
  while (got < 4) {
    auto r = vm->Read(back + got, 4 - got);
    ASSERT_TRUE(r.ok());
    got += *r;
  }
  EXPECT_EQ(std::string(back, 4), "back");

  ASSERT_FALSE(vm->CloseWrite());
  EXPECT_TRUE(readable(10000));
  EXPECT_EQ(now(sizeof buf), "EOF");

  auto [vm2, host2] = open("svc");
  ASSERT_TRUE(host2);
  std::optional<base::Error> refused;
  std::thread queued([&, host2 = host2] { refused = vl->HandOver("svc", host2); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*l)->Close().IgnoreError();
  queued.join();
  // Refused while queued, or left with the forwarder once the name is free.
  EXPECT_TRUE(!refused.has_value() || *refused) << "a closed listener took a channel";
  (*accepted)->Close().IgnoreError();
}

// A handed-over channel read as the virtual network reads its link: a look at the readiness,
// then reads without waiting until one finds nothing, while the peer sends small frames as fast
// as it can. The readiness must come back for every byte: a change announced late, for bytes a
// read had already taken, once used up the reader's wish to be told and left the next bytes
// unannounced, and the link stalled with a window's worth unread.
TEST_F(Relay, AHandedOverChannelReadWithoutWaitingIsToldOfEveryByte) {
  auto vl = NewVirtualListeners();
  auto l = vl->Listen("busy");
  ASSERT_TRUE(l.ok());
  (*l)->TakeChannels();
  auto ch = vm_->Dial(libproxy::Destination{.Proto = libproxy::ProtoUnix, .Path = "busy"});
  auto arrived = host_->Accept(base::Context::Background());
  ASSERT_TRUE(ch.ok() && arrived.ok());
  std::shared_ptr<netconn::Conn> host(std::move(arrived->conn));
  std::thread give([&] { vl->HandOver("busy", host).value_or(base::Error{}).IgnoreError(); });
  auto accepted = (*l)->Accept(base::Context::Background());
  give.join();
  ASSERT_TRUE(accepted.ok());
  auto* p = dynamic_cast<netconn::PollableConn*>(accepted->get());
  ASSERT_NE(p, nullptr);

  constexpr size_t kFrame = 60;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  std::atomic<size_t> sent{0};
  std::thread writer([&, vm = ch->get()] {
    const std::string frame(kFrame, 'f');
    while (std::chrono::steady_clock::now() < until) {
      if (!vm->Write(frame.data(), frame.size()).ok()) return;
      sent += frame.size();
    }
    vm->CloseWrite().IgnoreError();
  });
  size_t got = 0;
  bool ended = false;
  std::string stall;
  char buf[kFrame];
  while (!ended && stall.empty()) {
    pollfd f{p->PollFd(), POLLIN, 0};
    if (::poll(&f, 1, 5000) != 1) {
      stall = base::Sprintf("no readiness for 5 s with %d of %d bytes read", got, sent.load());
      break;
    }
    for (int reads = 0; reads < 64; reads++) {
      auto r = p->ReadNow(buf, sizeof buf);
      if (!r.ok()) {
        ended = r.error() == base::ErrEOF;
        if (r.error() != netconn::ErrNotReady && !ended) stall = r.error().Message();
        break;
      }
      got += *r;
    }
  }
  if (!stall.empty()) (*accepted)->Close().IgnoreError();  // ends a writer waiting for credit
  writer.join();
  EXPECT_EQ(stall, "");
  EXPECT_EQ(got, sent.load());
  (*accepted)->Close().IgnoreError();
}

// A channel whose bytes and change notices the test gives by hand, in the order it chooses.
class ScriptedChannel : public libproxy::MultiplexedConn {
 public:
  base::Result<size_t> ReadReady(void* buf, size_t n, bool* idle) override {
    std::lock_guard l(m_);
    *idle = held_.empty();
    const size_t k = std::min(n, held_.size());
    held_.copy(static_cast<char*>(buf), k);
    held_.erase(0, k);
    return k;
  }
  void OnChange(std::function<void(uint32_t)> fn) override {
    std::lock_guard l(m_);
    change_ = std::move(fn);
  }
  void Arrive(const std::string& bytes) {
    std::lock_guard l(m_);
    held_ += bytes;
  }
  // The notice the multiplexer gives after it has stored bytes: possibly late, when a read
  // has already taken them.
  void Notify() {
    std::function<void(uint32_t)> fn;
    {
      std::lock_guard l(m_);
      fn = change_;
    }
    if (fn) fn(0);
  }

  base::Result<size_t> Read(void*, size_t) override { return netconn::ErrUnsupported; }
  base::Result<size_t> Write(const void*, size_t n) override { return n; }
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  base::Error CloseRead() override { return {}; }
  netconn::Addr LocalAddr() const override { return {"channel", "scripted"}; }
  netconn::Addr RemoteAddr() const override { return {"channel", "scripted"}; }
  base::Error SetDeadline(base::Time) override { return {}; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }
  base::Error SetReadBuffer(size_t) override { return {}; }
  base::Error SetWriteBuffer(size_t) override { return {}; }
  size_t Buffered() override { return 0; }

 private:
  std::mutex m_;
  std::string held_;
  std::function<void(uint32_t)> change_;
};

// A handed-over channel whose readiness step first lets a given change land.
class InterruptedDrain : public HandedChannel {
 public:
  InterruptedDrain(std::shared_ptr<ScriptedChannel> ch, std::function<void()> at)
      : HandedChannel(ch, *ch, ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK)), at_(std::move(at)) {}

 protected:
  void Drain() override {
    if (at_) std::exchange(at_, nullptr)();
    HandedChannel::Drain();
  }

 private:
  std::function<void()> at_;
};

bool ReadableNow(int fd) {
  pollfd f{fd, POLLIN, 0};
  return ::poll(&f, 1, 0) == 1;
}

// The race the test above can only hope for, forced: the notice of bytes that a read has
// already taken arrives while the reader, having found nothing more, gets ready to wait. It
// must not use up the reader's wish to hear of the next bytes.
TEST(HandedChannel, ANoticeOfBytesAlreadyReadLeavesTheNextBytesAnnounced) {
  auto ch = std::make_shared<ScriptedChannel>();
  InterruptedDrain handed(ch, [&] { ch->Notify(); });
  char buf[16];
  ch->Arrive("first");
  auto r = handed.ReadNow(buf, sizeof buf);  // the multiplexer's notice of these bytes comes late
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, *r), "first");
  r = handed.ReadNow(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), netconn::ErrNotReady);  // the late notice landed at the drain of this look
  EXPECT_FALSE(ReadableNow(handed.PollFd()));

  ch->Arrive("second");
  ch->Notify();
  ASSERT_TRUE(ReadableNow(handed.PollFd())) << "the next bytes came unannounced";
  r = handed.ReadNow(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, *r), "second");
}

TEST_F(Relay, AnIdleRelayHoldsNoWorkerAndWakesForBytesHalfClosesAndCancellation) {
  enum End { kHalfClose, kCancel };
  for (const End end : {kHalfClose, kCancel}) {
    SCOPED_TRACE(end == kHalfClose ? "half-close" : "cancellation");
    Ends e = Open();
    // A first exchange each way, so that every way has run and parked again.
    for (auto [from, to] : {std::pair{e.client, e.server}, std::pair{e.server, e.client}}) {
      ASSERT_TRUE(WriteAll(from, "hello"));
      char got[5];
      ASSERT_EQ(::recv(to, got, sizeof got, MSG_WAITALL), 5);
    }
    EXPECT_TRUE(Await([] { return testmain::ThreadsNamed({"proxy-to"}).empty(); }))
        << base::Join(testmain::ThreadsNamed({"proxy-to"}), ", ");
    if (end == kCancel) {
      tasks_.Stop();  // ends the relays' contexts
      EXPECT_EQ(ReadToEnd(e.client), "");
      EXPECT_EQ(ReadToEnd(e.server), "");
    } else {
      const std::string up = Pattern(3 << 20, 5), down = Pattern(300001, 6);
      base::Task server("server", [&] {
        EXPECT_TRUE(ReadToEnd(e.server) == up);
        EXPECT_TRUE(WriteAll(e.server, down));
        ::shutdown(e.server, SHUT_WR);
      });
      ASSERT_TRUE(WriteAll(e.client, up));
      ::shutdown(e.client, SHUT_WR);
      EXPECT_TRUE(ReadToEnd(e.client) == down);
      server.Join();
    }
    ::close(e.client);
    ::close(e.server);
  }
}

// Once its ways have parked, a stream's short exchanges are moved by the threads that see them:
// the event loop from each socket onto the link, the link's reader from the link into each
// socket. No worker of the pool takes a burst, nor lingers after it for the next: each such
// hand-over cost an exchange a wake-up, which on a busy machine is most of its time.
TEST_F(Relay, ShortExchangesOnAParkedStreamTakeNoWorker) {
  Ends e = Open();
  // Each message in one send, as a client writes a short request: pieces would wait on the
  // test's own sockets for acknowledgements.
  auto exchange = [&](const std::string& ask, const std::string& answer) {
    char got[64];
    EXPECT_EQ(::send(e.client, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    EXPECT_EQ(::recv(e.server, got, ask.size(), MSG_WAITALL), static_cast<ssize_t>(ask.size()));
    EXPECT_EQ(std::string(got, ask.size()), ask);
    EXPECT_EQ(::send(e.server, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
    EXPECT_EQ(::recv(e.client, got, answer.size(), MSG_WAITALL), static_cast<ssize_t>(answer.size()));
    EXPECT_EQ(std::string(got, answer.size()), answer);
  };
  exchange("GET /_ping", "OK");  // each way's first run, on a worker, makes its pipe and parks
  ASSERT_TRUE(Await([] { return testmain::ThreadsNamed({"proxy-to"}).empty(); }))
      << base::Join(testmain::ThreadsNamed({"proxy-to"}), ", ");
  // The loop hands a burst to a worker when the link is busy that moment (the other way's
  // frame being written, the socket full), which a loaded machine makes happen now and then;
  // a way that took a worker for each burst would show one after every exchange. A worker
  // lingers for the next burst and keeps the way while bursts come within its wait, so each
  // exchange starts once any worker has let go: one hand-over then counts once.
  std::vector<std::string> withWorker;
  for (int i = 0; i < 50; i++) {
    exchange("GET /_ping " + std::to_string(i), "OK " + std::to_string(i));
    if (testmain::ThreadsNamed({"proxy-to"}).empty()) continue;
    withWorker.push_back(std::to_string(i));
    ASSERT_TRUE(Await([] { return testmain::ThreadsNamed({"proxy-to"}).empty(); }))
        << base::Join(testmain::ThreadsNamed({"proxy-to"}), ", ");
  }
  EXPECT_LT(withWorker.size(), 25u) << "a worker after exchanges " << base::Join(withWorker, ", ");
  // The end still passes both ways, from the loop's side as from a worker's.
  ::shutdown(e.client, SHUT_WR);
  EXPECT_EQ(ReadToEnd(e.server), "");
  ::shutdown(e.server, SHUT_WR);
  EXPECT_EQ(ReadToEnd(e.client), "");
  ::close(e.client);
  ::close(e.server);
}

// Whether any descriptor of this process still names the socket with this inode.
bool SocketStillOpen(ino_t ino) {
  const std::string want = "socket:[" + std::to_string(ino) + "]";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(entry.path(), lec).string() == want) return true;
  }
  return false;
}

// A relaying connection whose stream ends the moment a parked way asks to hear of its changes,
// before the way has set up its other watches: the way's first run then finds the stream over
// while the way is still starting. Its moves end the stream at once.
class EndsAsItIsWatched : public netconn::Conn, public netconn::SocketRelay {
 public:
  base::Result<size_t> Read(void*, size_t) override { return base::ErrEOF; }
  base::Result<size_t> Write(const void*, size_t n) override { return n; }
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  netconn::Addr LocalAddr() const override { return {"test", "relay"}; }
  netconn::Addr RemoteAddr() const override { return {"test", "relay"}; }
  base::Error SetDeadline(base::Time) override { return {}; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }

  base::Partial<int64_t> RelayFrom(int, bool* unsupported) override { return Over(unsupported); }
  base::Partial<int64_t> RelayTo(int, bool* unsupported) override { return Over(unsupported); }
  base::Partial<int64_t> RelayFromReady(int, bool* unsupported, bool*) override { return Over(unsupported); }
  base::Partial<int64_t> RelayToReady(int, bool* unsupported, bool*) override { return Over(unsupported); }
  void OnChange(std::function<void(uint32_t)> fn) override {
    if (!fn) return;
    fn(kState);
    // Long enough for a run the wake started to end the stream.
    std::unique_lock lk(m_);
    cv_.wait_for(lk, std::chrono::milliseconds(200), [&] { return moves_ > 0; });
  }

 private:
  base::Partial<int64_t> Over(bool* unsupported) {
    *unsupported = false;
    std::lock_guard lk(m_);
    moves_++;
    cv_.notify_all();
    return {};
  }
  std::mutex m_;
  std::condition_variable cv_;
  int moves_ = 0;
};

// The parked way from a socket must let go of its socket once the stream is over, however
// early the end came; its peer otherwise never sees the connection end. One stream parks that
// way alone, the others both ways: started off the pool, or on a worker, where the way into
// the stream's second connection takes its first run once the starting callback has returned
// (the relay's way or the socket's, as the relay comes first or second).
TEST(ParkedRelay, AStreamThatEndsWhileTheWayStartsLeavesNoDescriptorOfItsSocket) {
  enum Start { kOneWay, kBothWays, kBothWaysOnAWorker };
  struct Case {
    Start start;
    bool relay_first;
  };
  const Case cases[] = {{kOneWay, true}, {kBothWays, true}, {kBothWays, false}, {kBothWaysOnAWorker, true},
                        {kBothWaysOnAWorker, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.start == kOneWay ? "one way parked" : c.start == kBothWays ? "both ways parked" : "both ways, started on a worker")
                                    << (c.relay_first ? ", relay first" : ", socket first"));
    auto [relayed, far] = TCPPair();
    struct stat sb {};
    ASSERT_EQ(::fstat(relayed, &sb), 0);
    {
      std::shared_ptr<netconn::Conn> relay = std::make_shared<EndsAsItIsWatched>();
      std::shared_ptr<netconn::Conn> sock = Conn(relayed);
      auto a = c.relay_first ? relay : sock;
      auto b = c.relay_first ? sock : relay;
      if (c.start == kOneWay) {
        ProxyStream(base::Context::Background(), *a, *b);
      } else {
        ProxyStreams streams;
        if (c.start == kBothWays) {
          streams.Start(base::Context::Background(), a, b);
        } else {
          base::PoolJob("stream start", [&] { streams.Start(base::Context::Background(), a, b); }).Join();
        }
        streams.Wait();
      }
    }
    EXPECT_TRUE(Await([&] { return !SocketStillOpen(sb.st_ino); }));
    ::close(far);
  }
}

// Relays whose streams end just as they start, by their channels' close or by their own
// contexts: each relay ends and lets go of every descriptor of its socket, or the socket's peer
// never sees the connection end. Each side parks a different way; the ends sweep across the
// starts.
TEST_F(Relay, ARelayWhoseStreamEndsAsItStartsLetsGoOfItsSocket) {
  enum End { kChannelClosed, kContextEnded };
  constexpr int kAtOnce = 8;
  struct One {
    int far = -1;
    ino_t ino = 0;
    std::shared_ptr<netconn::Conn> mine, theirs;
    base::CancelFunc cancel;
    base::Task relay;
  };
  for (const End end : {kChannelClosed, kContextEnded}) {
    for (const bool vm_side : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (vm_side ? "the VM's relay, " : "the host's relay, ")
                                      << (end == kChannelClosed ? "channel closed" : "context ended"));
      for (int round = 0; round < 60; round++) {
        std::vector<One> relays(kAtOnce);
        for (One& r : relays) {
          auto [relayed, far] = TCPPair();
          struct stat sb {};
          ASSERT_EQ(::fstat(relayed, &sb), 0);
          r.far = far;
          r.ino = sb.st_ino;
          libproxy::Destination d{.Proto = libproxy::ProtoTCP, .IP = {127, 0, 0, 1}, .Port = 1};
          auto ch = host_->Dial(d);
          ASSERT_TRUE(ch.ok());
          auto accepted = vm_->Accept(base::Context::Background());
          ASSERT_TRUE(accepted.ok());
          r.mine = vm_side ? std::move(accepted->conn) : std::move(*ch);
          r.theirs = vm_side ? std::move(*ch) : std::move(accepted->conn);
          auto [ctx, cancel] = base::WithCancel(base::Context::Background());
          r.cancel = cancel;
          r.relay = base::Task("relay", [&r, vm_side, ctx = ctx, sock = std::shared_ptr<netconn::Conn>(Conn(relayed))] {
            if (vm_side) {
              ProxyStream(ctx, *r.mine, *sock);
            } else {
              ProxyStream(ctx, *sock, *r.mine);
            }
          });
        }
        auto spin = [](int us) {
          for (auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
               std::chrono::steady_clock::now() < until;) {
          }
        };
        spin(round % 100);
        for (One& r : relays) {
          if (end == kChannelClosed) {
            r.theirs->Close().IgnoreError();
            ::shutdown(r.far, SHUT_WR);
          } else {
            r.cancel();
          }
          spin(7);
        }
        for (One& r : relays) {
          r.relay.Join();
          r.cancel();
          r.theirs->Close().IgnoreError();
          ::close(r.far);
        }
        for (const One& r : relays) {
          EXPECT_TRUE(Await([&] { return !SocketStillOpen(r.ino); })) << "round " << round;
        }
      }
    }
  }
}

// Each way at once, each with its own half-close; the sizes cross the window (256 KiB) and
// the pipes' sizes, and the smallest is one byte.
TEST_F(Relay, EveryByteArrivesInOrderBothWaysAndEachHalfCloseIsPassedOn) {
  struct Case {
    size_t up, down;
  };
  for (const Case c : {Case{1, 1}, Case{262144, 262145}, Case{24 << 20, 3 << 20}, Case{5 << 20, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.up << " bytes up, " << c.down << " down");
    Ends e = Open();
    const std::string up = Pattern(c.up, 1), down = Pattern(c.down, 2);
    std::string got_up, got_down;
    base::Task server("server", [&] {
      got_up = ReadToEnd(e.server);  // the client's half-close ends it
      EXPECT_TRUE(WriteAll(e.server, down));
      ::shutdown(e.server, SHUT_WR);
    });
    EXPECT_TRUE(WriteAll(e.client, up));
    ::shutdown(e.client, SHUT_WR);
    got_down = ReadToEnd(e.client);
    server.Join();
    EXPECT_TRUE(got_up == up) << got_up.size() << " of " << up.size() << " bytes up";
    EXPECT_TRUE(got_down == down) << got_down.size() << " of " << down.size() << " bytes down";
    ::close(e.client);
    ::close(e.server);
  }
}

// A server that reads nothing fills its channel's window and its relay's socket: the link
// must go on carrying the other channels, and the stalled stream arrives whole once read.
TEST_F(Relay, AServerThatDoesNotReadHoldsBackNoOtherChannel) {
  Ends stalled = Open();
  // Larger than what both sockets' buffers, the relays and the channel's window can hold, so
  // the stream stalls while the server sleeps. (Shrinking the server's receive buffer after
  // the connection is made would do it with less, but then the kernel's zero-window probes
  // back off for minutes and the final read waits on them, not on the relay.)
  const std::string big = Pattern(48 << 20, 3);
  base::Task writer("stalled writer", [&] {
    EXPECT_TRUE(WriteAll(stalled.client, big));
    ::shutdown(stalled.client, SHUT_WR);
  });
  for (int i = 0; i < 3; i++) {
    Ends e = Open();
    const std::string data = Pattern(4 << 20, 10 + i);
    base::Task w("writer", [&] {
      EXPECT_TRUE(WriteAll(e.client, data));
      ::shutdown(e.client, SHUT_WR);
    });
    EXPECT_TRUE(ReadToEnd(e.server) == data) << "channel " << i << " behind the stalled one";
    w.Join();
    ::close(e.client);
    ::close(e.server);
  }
  EXPECT_TRUE(ReadToEnd(stalled.server) == big);
  writer.Join();
  ::close(stalled.client);
  ::close(stalled.server);
}

// A server with a small receive buffer that reads in small pieces keeps its relay's socket
// full most of the time: each payload then goes partly straight to the socket and partly
// through the channel's buffer, and the next may go straight again. The stream must stay in
// order across those turns, on several channels at once.
TEST_F(Relay, ASlowReaderGetsEveryByteInOrderAsTheRelayTurnsBetweenSplicingAndCopying) {
  constexpr int kChannels = 3;
  std::vector<Ends> ends;
  std::vector<std::string> data;
  for (int i = 0; i < kChannels; i++) {
    ends.push_back(Open(4096));
    data.push_back(Pattern(static_cast<size_t>(6 << 20) + static_cast<size_t>(i) * 4099, 40 + i));
  }
  std::vector<base::Task> writers;
  for (int i = 0; i < kChannels; i++) {
    writers.emplace_back("writer", [&, i] {
      EXPECT_TRUE(WriteAll(ends[i].client, data[i]));
      ::shutdown(ends[i].client, SHUT_WR);
    });
  }
  std::vector<std::string> got(kChannels);
  {
    std::vector<base::Task> readers;
    for (int i = 0; i < kChannels; i++) {
      readers.emplace_back("slow reader", [&, i] { got[i] = ReadToEnd(ends[i].server, 1000 + 997 * i); });
    }
  }
  for (int i = 0; i < kChannels; i++) {
    EXPECT_EQ(got[i].size(), data[i].size()) << "channel " << i;
    EXPECT_TRUE(got[i] == data[i]) << "channel " << i << ": bytes out of order";
    ::close(ends[i].client);
    ::close(ends[i].server);
  }
  for (auto& w : writers) w.Join();
}

// A client that closes at once after its last write: what the kernel took from it is
// delivered before the end, on every channel at once.
TEST_F(Relay, AClientClosingRightAfterItsWritesLosesNothing) {
  constexpr int kChannels = 6;
  std::vector<Ends> ends;
  std::vector<std::string> data;
  for (int i = 0; i < kChannels; i++) {
    ends.push_back(Open());
    data.push_back(Pattern(static_cast<size_t>(1 + i * 1500007), 20 + i));
  }
  std::vector<base::Task> writers;
  for (int i = 0; i < kChannels; i++) {
    writers.emplace_back("writer", [&, i] {
      EXPECT_TRUE(WriteAll(ends[i].client, data[i]));
      ::close(ends[i].client);
    });
  }
  for (int i = 0; i < kChannels; i++) {
    EXPECT_TRUE(ReadToEnd(ends[i].server) == data[i]) << "channel " << i;
    ::close(ends[i].server);
  }
  for (auto& w : writers) w.Join();
}

// client <-> left.a | stream(left.b, right.a) | right.b <-> server, carried by ProxyStream on a
// thread of its own or by ProxyStreams, parked on the event loop between bursts.
struct Carried {
  Carried(bool parked, bool tcp, const base::Context& ctx) : parked(parked) {
    auto pair = [tcp]() -> std::pair<std::unique_ptr<netconn::FdConn>, std::unique_ptr<netconn::FdConn>> {
      if (tcp) {
        auto [a, b] = TCPPair();
        return {Conn(a), Conn(b)};
      }
      auto p = netconn::NewSocketPair({"unix", "a"}, {"unix", "b"});
      EXPECT_TRUE(p.ok());
      return {std::move(p->first), std::move(p->second)};
    };
    auto [client_end, near_end] = pair();
    auto [far_end, server_end] = pair();
    client = std::move(client_end);
    server = std::move(server_end);
    std::shared_ptr<netconn::Conn> near = std::move(near_end), far = std::move(far_end);
    if (parked) {
      streams.Start(ctx, near, far, [this](int64_t n) { total.set_value(n); });
    } else {
      t = std::thread([this, ctx, near, far] { total.set_value(ProxyStream(ctx, *near, *far)); });
    }
  }
  // The bytes carried both ways, once the stream has ended.
  int64_t Wait() {
    const int64_t n = total.get_future().get();
    if (t.joinable()) t.join();
    streams.Wait();
    return n;
  }
  ~Carried() {
    if (t.joinable()) t.join();
  }
  const bool parked;
  std::unique_ptr<netconn::FdConn> client, server;
  std::promise<int64_t> total;
  std::thread t;
  ProxyStreams streams;
};

// What holds a thread for a stream between sockets: the parked relay's runs, or a blocking copy.
std::vector<std::string> StreamHolders() { return testmain::ThreadsNamed({"relay", "proxy-to"}); }

// The first n bytes, or fewer at the stream's end.
std::string ReadN(netconn::Conn& c, size_t n) {
  std::string got(n, '\0');
  for (size_t at = 0; at < n;) {
    auto r = c.Read(got.data() + at, n - at);
    if (!r.ok()) return got.substr(0, at);
    at += *r;
  }
  return got;
}

// A stream between two sockets carried by ProxyStreams waits on the event loop, yet carries
// what ProxyStream carries: the same bytes, half-closes, ends and log lines.
TEST(ProxyStreams, BetweenSocketsCarriesAsProxyStreamWithoutAThreadWhileIdle) {
  auto& log = logger::testing::CapturedLog::Get();
  // A failed copy is logged at debug level.
  const logger::Level level = logger::ProcessLogger()->GetLevel();
  logger::ProcessLogger()->SetLevel(logger::Level::Debug);
  struct Restore {
    logger::Level level;
    ~Restore() { logger::ProcessLogger()->SetLevel(level); }
  } restore{level};
  struct Case {
    const char* name;
    bool tcp;
    // Plays both peers; returns the bytes the stream must report.
    std::function<int64_t(Carried&, base::CancelFunc)> run;
    const char* logged = nullptr;  // a part of the line the end logs
  };
  const std::vector<Case> cases = {
      {"request and answer", false,
       [&](Carried& s, base::CancelFunc) {
         EXPECT_TRUE(s.client->Write("ping", 4).ok());
         EXPECT_EQ(ReadN(*s.server, 4), "ping");
         // Between the request and its answer the stream waits: parked, it holds no thread.
         if (s.parked) {
           EXPECT_TRUE(testmain::WaitUntil([] { return StreamHolders().empty(); })) << StreamHolders().size();
         }
         EXPECT_TRUE(s.server->Write("pong!", 5).ok());
         EXPECT_EQ(ReadN(*s.client, 5), "pong!");
         s.client->CloseWrite().IgnoreError();
         s.server->CloseWrite().IgnoreError();
         EXPECT_EQ(ReadToEnd(s.server->Fd()), "");
         EXPECT_EQ(ReadToEnd(s.client->Fd()), "");
         return int64_t{9};
       }},
      {"64 MiB one way under a slow reader", false,
       [](Carried& s, base::CancelFunc) {
         const std::string data = Pattern(64 << 20, 7);
         std::thread writer([&] {
           EXPECT_TRUE(s.client->Write(data.data(), data.size()).ok());
           s.client->CloseWrite().IgnoreError();
         });
         // Small reads with pauses: the stream keeps finding the reader's side full.
         std::string got;
         got.reserve(data.size());
         char buf[3000];
         size_t next_pause = 0;
         while (true) {
           auto n = s.server->Read(buf, sizeof buf);
           if (!n.ok()) break;
           got.append(buf, *n);
           if (got.size() >= next_pause) {
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             next_pause += 8 << 20;
           }
         }
         writer.join();
         s.server->CloseWrite().IgnoreError();
         EXPECT_EQ(ReadToEnd(s.client->Fd()), "");
         EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes, or others";
         return static_cast<int64_t>(data.size());
       }},
      {"half-close from the client first", false,
       [](Carried& s, base::CancelFunc) {
         EXPECT_TRUE(s.client->Write("req", 3).ok());
         s.client->CloseWrite().IgnoreError();
         EXPECT_EQ(ReadToEnd(s.server->Fd()), "req");
         EXPECT_TRUE(s.server->Write("late answer", 11).ok());
         s.server->CloseWrite().IgnoreError();
         EXPECT_EQ(ReadToEnd(s.client->Fd()), "late answer");
         return int64_t{14};
       }},
      {"half-close from the server first", false,
       [](Carried& s, base::CancelFunc) {
         EXPECT_TRUE(s.server->Write("hello", 5).ok());
         s.server->CloseWrite().IgnoreError();
         EXPECT_EQ(ReadToEnd(s.client->Fd()), "hello");
         EXPECT_TRUE(s.client->Write("bye", 3).ok());
         s.client->CloseWrite().IgnoreError();
         EXPECT_EQ(ReadToEnd(s.server->Fd()), "bye");
         return int64_t{8};
       }},
      {"the server resets its connection", true,
       [&](Carried& s, base::CancelFunc) {
         EXPECT_TRUE(s.client->Write("req", 3).ok());
         EXPECT_EQ(ReadN(*s.server, 3), "req");
         const linger reset{1, 0};
         EXPECT_EQ(::setsockopt(s.server->Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
         s.server->Close().IgnoreError();
         // The reset ends the way to the client as its end of data; the client's end ends the other.
         EXPECT_EQ(ReadToEnd(s.client->Fd()), "");
         s.client->Close().IgnoreError();
         return int64_t{3};
       },
       "connection reset by peer"},
      {"the client goes away before the answer", false,
       [](Carried& s, base::CancelFunc) {
         EXPECT_TRUE(s.client->Write("req", 3).ok());
         EXPECT_EQ(ReadN(*s.server, 3), "req");
         s.client->Close().IgnoreError();
         EXPECT_EQ(ReadToEnd(s.server->Fd()), "");
         // The client's side stays hung up while the answer is awaited: a parked stream must
         // not take that for news again and again.
         if (s.parked) {
           EXPECT_TRUE(testmain::WaitUntil([] { return StreamHolders().empty(); })) << StreamHolders().size();
         }
         EXPECT_TRUE(s.server->Write("answer", 6).ok());
         return int64_t{3};
       },
       "broken pipe"},
      {"the context ends with bytes in flight", false,
       [](Carried& s, base::CancelFunc cancel) {
         std::thread writer([&] {
           const std::string chunk(1 << 20, 'x');
           while (s.client->Write(chunk.data(), chunk.size()).ok()) {
           }
         });
         EXPECT_EQ(ReadN(*s.server, 1), "x");
         cancel();
         writer.join();  // its writes fail once the stream has closed its end
         ReadToEnd(s.server->Fd());
         return int64_t{-1};  // as much as went through
       }},
  };
  for (const Case& c : cases) {
    for (const bool parked : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (parked ? ", parked" : ", on a thread"));
      log.Take();
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      Carried s(parked, c.tcp, ctx);
      const int64_t want = c.run(s, cancel);
      const int64_t got = s.Wait();
      if (want >= 0) {
        EXPECT_EQ(got, want);
      }
      if (want < 0) {
        EXPECT_GT(got, 0);
      }
      const auto lines = log.Take();
      if (c.logged) {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
          return l.find("error copying") != std::string::npos && l.find(c.logged) != std::string::npos;
        })) << ::testing::PrintToString(lines);
      } else {
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
          return l.find("error") != std::string::npos;
        })) << ::testing::PrintToString(lines);
      }
      cancel();
    }
  }
  EXPECT_TRUE(testmain::WaitUntil([] { return StreamHolders().empty(); })) << StreamHolders().size();
}


// A multiplexer's link over one end of a socket pair whose other end is relayed to a channel,
// as the nested data connection runs: its writer tells the relay of each write, short writes
// move on on the writer's thread and the relay's watch of the socket then waits for the end
// alone, until a bulk write hands the bytes to the watch again. Whatever the mix, every byte
// arrives in order and the end after it.
TEST_F(Relay, APairsReportedWritesArriveInOrderWhateverTheirSizes) {
  const struct {
    const char* name;
    std::vector<size_t> writes;
  } cases[] = {
      {"short only", {1, 37, 1024, 16 << 10}},
      {"short, bulk, short", {64, 200 << 10, 5, 300}},
      {"bulk, short, bulk", {1 << 20, 10, (16 << 10) + 1, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    libproxy::Destination d{.Proto = libproxy::ProtoTCP, .IP = {127, 0, 0, 1}, .Port = 1};
    auto ch = host_->Dial(d);
    ASSERT_TRUE(ch.ok());
    auto accepted = vm_->Accept(base::Context::Background());
    ASSERT_TRUE(accepted.ok());
    auto pair = netconn::NewSocketPair({"unix", "near"}, {"unix", "far"});
    ASSERT_TRUE(pair.ok());
    std::shared_ptr<netconn::Conn> near = std::move(pair->first), far = std::move(pair->second);
    std::shared_ptr<netconn::Conn> channel = std::move(*ch);
    ProxyStreams streams;
    streams.Start(base::Context::Background(), channel, far);
    auto link = libproxy::NewConnTransport(near);
    std::shared_ptr<netconn::Conn> peer = std::move(accepted->conn);
    std::mutex m;
    std::string got;
    std::thread reader([&] {
      std::vector<char> buf(1 << 16);
      for (;;) {
        auto r = peer->Read(buf.data(), buf.size());
        if (!r.ok()) return;
        std::lock_guard lk(m);
        got.append(buf.data(), *r);
      }
    });
    // Each write arrives before the next is made: a write the relay is not woken for would
    // otherwise go along with a later one, or with the end.
    std::string sent;
    for (size_t n : c.writes) {
      const std::string piece = Pattern(n, static_cast<uint32_t>(sent.size()));
      iovec v{const_cast<char*>(piece.data()), piece.size()};
      EXPECT_FALSE(link->Writev(&v, 1));
      sent += piece;
      EXPECT_TRUE(testmain::WaitUntil([&] {
        std::lock_guard lk(m);
        return got.size() == sent.size();
      })) << "after a write of " << n;
    }
    EXPECT_FALSE(near->CloseWrite());
    reader.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    peer->Close().IgnoreError();
    link->Close().IgnoreError();
    streams.Wait();
  }
}

}  // namespace
}  // namespace norvak::socketforward
