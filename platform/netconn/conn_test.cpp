#include "platform/netconn/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "platform/netconn/sigpipe.h"

namespace norvak::netconn {
namespace {

struct Pair {
  std::unique_ptr<FdConn> a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = std::make_unique<FdConn>(fds[0], Addr{"unix", "a"}, Addr{"unix", "b"});
    b = std::make_unique<FdConn>(fds[1], Addr{"unix", "b"}, Addr{"unix", "a"});
  }
};

TEST(FdConn, HalfCloseGivesEndOfStreamAndKeepsTheOtherWay) {
  Pair p;
  ASSERT_TRUE(p.a->Write("hi", 2).ok());
  ASSERT_FALSE(p.a->CloseWrite());
  char buf[8];
  auto n = p.b->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hi");
  EXPECT_EQ(p.b->Read(buf, sizeof buf).error(), base::ErrEOF);
  ASSERT_TRUE(p.b->Write("yo", 2).ok());
  n = p.a->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "yo");
}

// A released descriptor is the caller's alone: the conn neither uses nor closes it again, while
// one released after Close is still the conn's to close.
TEST(FdConn, ReleaseHandsTheDescriptorOverOnce) {
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) >= 0; };
  Pair p;
  const int fd = p.a->Fd();
  EXPECT_EQ(p.a->Release(), fd);
  EXPECT_EQ(p.a->Release(), -1);
  char buf[4];
  EXPECT_EQ(p.a->Write("x", 1).error(), base::ErrClosed);
  EXPECT_EQ(p.a->Read(buf, sizeof buf).error(), base::ErrClosed);
  EXPECT_EQ(p.a->Close(), base::ErrClosed);
  p.a.reset();
  ASSERT_TRUE(is_open(fd));
  ASSERT_EQ(::send(fd, "y", 1, MSG_NOSIGNAL), 1);
  auto n = p.b->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "y");
  ::close(fd);

  // Closed first, with its descriptor kept for others' watches: nothing is handed over, and
  // the descriptor goes with the conn.
  Pair kept;
  kept.a->KeepDescriptor();
  const int kept_fd = kept.a->Fd();
  ASSERT_FALSE(kept.a->Close());
  EXPECT_EQ(kept.a->Release(), -1);
  EXPECT_TRUE(is_open(kept_fd));
  kept.a.reset();
  EXPECT_FALSE(is_open(kept_fd));
}

TEST(FdConn, DeadlinesTimeOutAndClear) {
  Pair p;
  char buf[4];
  p.a->SetReadDeadline(base::Now() - std::chrono::seconds(1)).IgnoreError();
  auto n = p.a->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(IsTimeout(n.error()));
  EXPECT_EQ(n.error().Message(), "i/o timeout");
  // A deadline that passes while the read waits ends it too.
  p.a->SetReadDeadline(base::Now() + std::chrono::milliseconds(20)).IgnoreError();
  EXPECT_TRUE(IsTimeout(p.a->Read(buf, sizeof buf).error()));
  // The zero time lets reads wait again.
  p.a->SetReadDeadline(base::Time{}).IgnoreError();
  std::thread w([&] { p.b->Write("z", 1).IgnoreError(); });
  n = p.a->Read(buf, sizeof buf);
  w.join();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
}

TEST(FdConn, CloseWakesAWaitingReadAndPeerSeesTheEnd) {
  Pair p;
  base::Error read_err;
  std::thread r([&] {
    char buf[4];
    read_err = p.a->Read(buf, sizeof buf).error();
  });
  // Setting a deadline while the read waits must not end it; only Close does.
  p.a->SetReadDeadline(base::Time{}).IgnoreError();
  ASSERT_FALSE(p.a->Close());
  r.join();
  EXPECT_EQ(read_err, base::ErrClosed);
  EXPECT_EQ(p.a->Close(), base::ErrClosed);
  char buf[4];
  EXPECT_EQ(p.b->Read(buf, sizeof buf).error(), base::ErrEOF);
}

// A read's wake-up is made by its first wait: a deadline or a Close that comes while the read
// (or a bare wait) is about to wait, or already waits, still ends it. Close shuts the socket
// down before it signals the wait, so a wait woken by the descriptor must still see the Close.
TEST(FdConn, ChangesThatRaceTheFirstWaitEndIt) {
  for (int i = 0; i < 600; i++) {
    Pair p;
    base::Error err;
    std::thread r([&] {
      char buf[4];
      err = i % 3 == 2 ? p.a->WaitReady(false) : p.a->Read(buf, sizeof buf).error();
    });
    if (i % 3 == 0) {
      p.a->SetReadDeadline(base::Now() - std::chrono::seconds(1)).IgnoreError();
      r.join();
      ASSERT_TRUE(IsTimeout(err)) << i << ": " << err.Message();
    } else {
      ASSERT_FALSE(p.a->Close());
      r.join();
      ASSERT_EQ(err, base::ErrClosed) << i << ": " << err.Message();
    }
  }
}

// Splicing client -> left.a | Splice(right.a <- left.b) | right.b -> server.
// A layer that makes its own calls on the descriptor (TLS) or waits on an event loop reads
// what has arrived without waiting and waits through the conn, which keeps its deadlines and
// its Close.
TEST(FdConn, ReadNowAndWaitReadyServeLayersThatWaitElsewhere) {
  Pair p;
  char buf[8];
  EXPECT_EQ(p.a->ReadNow(buf, sizeof buf).error(), ErrNotReady);
  p.a->SetReadDeadline(base::Now() + std::chrono::milliseconds(20)).IgnoreError();
  EXPECT_TRUE(IsTimeout(p.a->WaitReady(false)));
  EXPECT_TRUE(IsTimeout(p.a->ReadNow(buf, sizeof buf).error())) << "a passed deadline fails a read that does not wait";
  p.a->SetReadDeadline(base::Time{}).IgnoreError();
  ASSERT_TRUE(p.b->Write("x", 1).ok());
  EXPECT_FALSE(p.a->WaitReady(false));
  auto n = p.a->ReadNow(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "x");
  ASSERT_FALSE(p.b->CloseWrite());
  EXPECT_EQ(p.a->ReadNow(buf, sizeof buf).error(), base::ErrEOF);

  // A descriptor that is no socket (a device, a pipe), blocking or not, is read the same way.
  for (int flags : {O_CLOEXEC, O_CLOEXEC | O_NONBLOCK}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, flags), 0);
    FdConn r(fds[0], Addr{"pipe", "r"}, Addr{"pipe", "w"});
    EXPECT_EQ(r.ReadNow(buf, sizeof buf).error(), ErrNotReady) << flags;
    ASSERT_EQ(::write(fds[1], "yz", 2), 2);
    auto got = r.ReadNow(buf, sizeof buf);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(std::string(buf, *got), "yz");
    EXPECT_EQ(r.ReadNow(buf, sizeof buf).error(), ErrNotReady) << flags;
    ::close(fds[1]);
    EXPECT_EQ(r.ReadNow(buf, sizeof buf).error(), base::ErrEOF) << flags;
  }

  // A Close wakes a wait of another thread; a kept descriptor outlives the Close.
  Pair q;
  q.a->KeepDescriptor();
  const int fd = q.a->Fd();
  base::Error waited;
  std::thread waiter([&] { waited = q.a->WaitReady(false); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(q.a->Close());
  waiter.join();
  EXPECT_EQ(waited, base::ErrClosed);
  EXPECT_EQ(q.a->ReadNow(buf, sizeof buf).error(), base::ErrClosed);
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the number stays ours until the conn is destroyed";
  EXPECT_EQ(q.b->Read(buf, sizeof buf).error(), base::ErrEOF) << "the peer sees the end at Close";
}

struct Relay {
  Pair left, right;
  bool unsupported = true;
  base::Partial<int64_t> result{-1, {}};
  std::thread t;
  void Start() {
    t = std::thread([this] { result = Splice(*right.a, *left.b, &unsupported); });
  }
  ~Relay() {
    if (t.joinable()) t.join();
  }
};

std::string Random(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Splice, CarriesEveryByteInOrderPastAFullPeer) {
  // Far more than both socket buffers and the pipe, read in small pieces so that the relay
  // keeps finding its peer full and its pipe part-drained.
  const std::string data = Random(8 << 20);
  Relay relay;
  relay.Start();
  std::thread client([&] {
    EXPECT_TRUE(relay.left.a->Write(data.data(), data.size()).ok());
    EXPECT_FALSE(relay.left.a->CloseWrite());
  });
  std::string got;
  char buf[3000];
  while (true) {
    auto n = relay.right.b->Read(buf, sizeof buf);
    if (!n.ok()) {
      EXPECT_EQ(n.error(), base::ErrEOF);
      break;
    }
    got.append(buf, *n);
    if (got.size() == data.size()) break;
  }
  client.join();
  relay.t.join();
  EXPECT_FALSE(relay.unsupported);
  EXPECT_EQ(relay.result.first, static_cast<int64_t>(data.size()));
  EXPECT_FALSE(relay.result.second);
  EXPECT_TRUE(got == data) << "bytes differ or are missing: got " << got.size();
}

TEST(Splice, EndsOnDeadlineCloseAndGonePeer) {
  struct Case {
    const char* name;
    // Makes the relay stop while it waits; returns the error it must end with.
    std::function<base::Error(Relay&)> stop;
  };
  const std::vector<Case> cases = {
      {"read deadline",
       [](Relay& r) {
         r.left.b->SetReadDeadline(base::Now() + std::chrono::milliseconds(20)).IgnoreError();
         return ErrTimeout;
       }},
      {"source closed",
       [](Relay& r) {
         r.left.b->Close().IgnoreError();
         return base::ErrClosed;
       }},
      {"destination closed",
       [](Relay& r) {
         r.right.a->Close().IgnoreError();
         return base::ErrClosed;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay;
    relay.Start();
    // Some bytes through, so that the relay is past its start and waiting.
    ASSERT_TRUE(relay.left.a->Write("x", 1).ok());
    char b;
    ASSERT_TRUE(relay.right.b->Read(&b, 1).ok());
    const base::Error want = c.stop(relay);
    relay.t.join();
    EXPECT_EQ(relay.result.first, 1);
    EXPECT_EQ(relay.result.second, want) << relay.result.second.Message();
  }
}

TEST(Splice, APeerThatGoesAwayFailsTheRelayWithoutASignal) {
  Relay relay;
  relay.Start();
  ASSERT_FALSE(relay.right.b->Close());
  // Written until the relay gives up: its writes then fail with a broken pipe, which must
  // not end this process.
  std::thread client([&] {
    const std::string chunk(64 << 10, 'p');
    while (relay.left.a->Write(chunk.data(), chunk.size()).ok()) {
    }
  });
  relay.t.join();
  relay.left.b->Close().IgnoreError();
  client.join();
  EXPECT_EQ(base::ErrnoOf(relay.result.second), EPIPE) << relay.result.second.Message();
}

// Relaying both ways: left.a <-> relay(left.b, right.a) <-> right.b, on a thread of its own
// (Relay) or parked on the event loop (StartRelay); every case runs on both.
struct BothWays {
  explicit BothWays(bool parked) : parked(parked) {}
  const bool parked;
  Pair left, right;
  bool unsupported = true;
  RelayResult result;
  std::thread t;
  std::promise<RelayResult> relayed;
  void Start() {
    if (!parked) {
      t = std::thread([this] { result = ::norvak::netconn::Relay(*left.b, *right.a, &unsupported); });
      return;
    }
    unsupported = !StartRelay(*left.b, *right.a, [this](RelayResult r) { relayed.set_value(std::move(r)); });
  }
  // Waits for the relay's end.
  void Join() {
    if (t.joinable()) t.join();
    if (parked && !unsupported) result = relayed.get_future().get();
  }
  ~BothWays() {
    if (t.joinable()) t.join();
  }
};

class BothRelays : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Relay, BothRelays, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "parked" : "blocking"; });

// Writes all of `data` and half-closes while reading everything the other side sends.
std::string Exchange(FdConn& c, const std::string& data) {
  std::thread writer([&] {
    EXPECT_TRUE(c.Write(data.data(), data.size()).ok());
    EXPECT_FALSE(c.CloseWrite());
  });
  std::string got;
  char buf[3000];
  while (true) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok()) {
      EXPECT_EQ(n.error(), base::ErrEOF);
      break;
    }
    got.append(buf, *n);
  }
  writer.join();
  return got;
}

TEST_P(BothRelays, CarriesBothWaysAtOnceAndPassesEachEnd) {
  // A short exchange stays in the relay's buffer; a long one moves on to a pipe part-way, with
  // the other direction busy meanwhile and each side read in small pieces.
  for (size_t size : {size_t{5}, size_t{8} << 20}) {
    SCOPED_TRACE(size);
    const std::string up = Random(size), down = Random(size / 2 + 1);
    BothWays relay(GetParam());
    relay.Start();
    std::string atServer;
    std::thread server([&] { atServer = Exchange(*relay.right.b, down); });
    const std::string atClient = Exchange(*relay.left.a, up);
    server.join();
    relay.Join();
    EXPECT_FALSE(relay.unsupported);
    EXPECT_TRUE(atServer == up) << "got " << atServer.size() << " of " << up.size();
    EXPECT_TRUE(atClient == down) << "got " << atClient.size() << " of " << down.size();
    EXPECT_EQ(relay.result.toB.moved, static_cast<int64_t>(up.size()));
    EXPECT_EQ(relay.result.toA.moved, static_cast<int64_t>(down.size()));
    EXPECT_FALSE(relay.result.toB.err) << relay.result.toB.err.Message();
    EXPECT_FALSE(relay.result.toA.err) << relay.result.toA.err.Message();
  }
}

TEST_P(BothRelays, EndsOnACloseOfEitherEndOrADeadline) {
  for (const char* stop : {"client end closed", "server end closed", "read deadline"}) {
    SCOPED_TRACE(stop);
    BothWays relay(GetParam());
    relay.Start();
    ASSERT_TRUE(relay.left.a->Write("x", 1).ok());
    char b;
    ASSERT_TRUE(relay.right.b->Read(&b, 1).ok());
    base::Error want = base::ErrClosed;
    if (std::string_view(stop) == "client end closed") {
      relay.left.b->Close().IgnoreError();
    } else if (std::string_view(stop) == "server end closed") {
      relay.right.a->Close().IgnoreError();
    } else {
      // A deadline ends its own direction only: the server's end of data ends the other.
      relay.left.b->SetReadDeadline(base::Now() + std::chrono::milliseconds(20)).IgnoreError();
      relay.right.b->CloseWrite().IgnoreError();
      want = ErrTimeout;
    }
    relay.Join();
    EXPECT_EQ(relay.result.toB.moved, 1);
    EXPECT_EQ(relay.result.toB.err, want) << relay.result.toB.err.Message();
  }
}

// A splice into a socket counts the pieces that went before it found the reader gone, yet the
// piece that found it raised SIGPIPE: the signal is left pending with no failure to drop it at,
// and the hold's end must drop it rather than let it end the process.
TEST(SigpipeHold, ASignalStillPendingAtItsEndIsDropped) {
  for (int round = 0; round < 2; ++round) {
    SigpipeHold hold;
    ASSERT_EQ(::raise(SIGPIPE), 0);
  }
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0);
}

TEST(Splice, ADescriptorThatIsNoSocketIsLeftToTheCaller) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  FdConn pipe_end(fds[0], Addr{"pipe", "r"}, Addr{"pipe", "w"});
  Pair p;
  bool unsupported = false;
  auto [n, err] = Splice(*p.a, pipe_end, &unsupported);
  ::close(fds[1]);
  EXPECT_TRUE(unsupported);
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace norvak::netconn
