// A real multiplexer against a peer that writes whatever bytes a test gives it.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <sys/ioctl.h>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/socketforward/libproxy/io_testing.h"
#include "common/pkg/socketforward/libproxy/multiplexer.h"

namespace norvak::socketforward::libproxy {
namespace {

using logger::testing::CapturedLog;
using netconn::ErrTimeout;

class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  base::Error ReadFull(void* buf, size_t n) override {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, static_cast<char*>(buf) + got, n - got);
      if (r <= 0) return got == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
      got += static_cast<size_t>(r);
    }
    return {};
  }

 private:
  int fd_;
};

std::string Encode(const Frame& f, std::string_view payload = {}) {
  std::string out;
  f.AppendTo(out);
  out.append(payload);
  return out;
}

using logger::testing::StringWriter;

// The multiplexer under test is the engine end; the raw side plays the host.
struct RawPeer {
  // with_handshake: bytes sent in the same write as the handshake.
  // With serve, the victim accepts from the event loop (RunAccepting) instead of by Accept.
  explicit RawPeer(std::string_view with_handshake = {}, ChannelServe serve = nullptr, ServeOn on = ServeOn::kPool) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    raw = fds[1];
    victim = fds[0];
    std::string hs(kMagic);
    hs.append(2, '\0');
    Send(hs.append(with_handshake));
    auto m = NewMultiplexer("victim", NewFdTransport(fds[0], fds[0]), PeerType::Engine);
    EXPECT_TRUE(m.ok());
    mux = *m;
    char theirs[kHandshakeSize];
    FdSource src(raw);
    EXPECT_TRUE(src.ReadFull(theirs, sizeof theirs).ok());
    if (serve) {
      run = base::Task("victim run", [this, serve, on] { accept_err = RunAccepting(ctx, *mux, serve, on); });
    } else {
      run = base::Task("victim run", [this] { mux->Run(ctx); });
    }
  }
  ~RawPeer() {
    cancel();
    run.Join();
    ::close(raw);
  }
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t w = ::send(raw, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (w <= 0) return;  // the victim may have hung up already
      bytes.remove_prefix(static_cast<size_t>(w));
    }
  }
  Frame ReadFrame() {
    FdSource src(raw);
    auto f = UnmarshalFrame(src);
    EXPECT_TRUE(f.ok());
    return f.ok() ? *f : Frame{};
  }
  // Opens host channel id and has the victim accept it; returns the accepted connection.
  std::shared_ptr<MultiplexedConn> OpenAccepted(uint32_t id) {
    Send(Encode(NewOpenFrame(PeerType::Host, id, Destination{.Proto = ProtoUnix, .Path = "svc"})));
    auto a = mux->Accept(ctx);
    EXPECT_TRUE(a.ok());
    EXPECT_EQ(ReadFrame().String(), "host/" + std::to_string(id) + " Window 262144");
    return a.ok() ? std::shared_ptr<MultiplexedConn>(std::move(a->conn)) : nullptr;
  }
  // True when the victim closes the link (within a generous bound, so a fault fails
  // rather than hangs).
  bool SeesEnd() {
    char buf[65536];
    for (;;) {
      pollfd p{raw, POLLIN, 0};
      if (::poll(&p, 1, 120000) <= 0) return false;
      ssize_t r = ::read(raw, buf, sizeof buf);
      if (r <= 0) return true;
    }
  }
  int CountInTrace(std::string_view line) {
    StringWriter w;
    EXPECT_TRUE(mux->DumpState(w).ok());
    int n = 0;
    for (size_t pos = 0; (pos = w.out.find(line, pos)) != std::string::npos; pos += line.size()) n++;
    return n;
  }

  int raw = -1;
  int victim = -1;  // the victim's end, owned by its transport
  std::pair<base::Context, base::CancelFunc> cc = base::WithCancel(base::Context::Background());
  base::Context ctx = cc.first;
  base::CancelFunc cancel = cc.second;
  std::shared_ptr<Multiplexer> mux;
  base::Error accept_err;  // what RunAccepting returned, once run has ended
  base::Task run;
};

TEST(HostilePeerTest, ProtocolErrorsEndTheLinkAndBoundMemory) {
  struct Case {
    std::string name;
    bool accept_first;  // open and accept host/0 before the attack
    std::function<std::string()> attack;
    std::string want;
  };
  const Case cases[] = {
      {"payload past the window in one frame", true,
       [] { return Encode(NewDataFrame(PeerType::Host, 0, 262145)); },
       "data frame host/0 Data length 262145 exceeds the 262144 bytes of credit granted"},
      {"payload past the window over two frames", true,
       [] {
         return Encode(NewDataFrame(PeerType::Host, 0, 200000), std::string(200000, 'a')) +
                Encode(NewDataFrame(PeerType::Host, 0, 100000), std::string(100000, 'b'));
       },
       "data frame host/0 Data length 100000 exceeds the 62144 bytes of credit granted"},
      {"data before any grant", false,
       [] {
         return Encode(NewOpenFrame(PeerType::Host, 3, Destination{.Proto = ProtoUnix, .Path = "x"})) +
                Encode(NewDataFrame(PeerType::Host, 3, 1), "z");
       },
       "data frame host/3 Data length 1 exceeds the 0 bytes of credit granted"},
      {"oversized frame for an unknown channel", false,
       [] { return Encode(NewDataFrame(PeerType::Host, 7, 0xffffffff)); },
       "oversized data frame host/7 Data length 4294967295 for an unknown channel"},
      {"open of a live channel number", true,
       [] { return Encode(NewOpenFrame(PeerType::Host, 0, Destination{.Proto = ProtoUnix, .Path = "other"})); },
       "open of channel host/0, which is still open"},
      {"garbage after the handshake", false, [] { return std::string("GET / HTTP/1.1\r\n\r\n"); },
       "unknown command type: unknown"},
      {"dedicated connection", false,
       [] {
         std::string f = Encode(NewOpenFrame(PeerType::Host, 1, Destination{.Proto = ProtoUnix, .Path = "x"}));
         f[8] = 1;
         return f;
       },
       "dedicated connections are not implemented yet"},
      {"close of an unknown channel", false, [] { return Encode(NewCloseFrame(PeerType::Host, 9)); },
       "unknown channel id: host/9 Close"},
      {"link cut inside a field", false, [] { return std::string("\x07\x00\x02\x00\x05", 5); }, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog::Get().Take();
    RawPeer peer;
    std::shared_ptr<MultiplexedConn> accepted;
    if (c.accept_first) accepted = peer.OpenAccepted(0);
    peer.Send(c.attack());
    if (c.name == "link cut inside a field") ::shutdown(peer.raw, SHUT_WR);
    // The victim logs the failure with its state and closes the link.
    EXPECT_TRUE(peer.SeesEnd());
    peer.run.Join();
    EXPECT_EQ(CapturedLog::Get().Matching("Multiplexer main loop failed with " + c.want).size(), 1u);
    EXPECT_FALSE(CapturedLog::Get().Matching("End of state dump").empty());
    EXPECT_FALSE(peer.mux->IsRunning());
    if (accepted) {
      EXPECT_LE(accepted->Buffered(), kDefaultWindow);
      // The live channel was not replaced behind its user's back.
      EXPECT_EQ(peer.mux->ChannelCount(), 1u);
    }
  }
}

TEST(HostilePeerTest, StrayFramesAreDroppedAndTheStreamStaysInStep) {
  CapturedLog::Get().Take();
  RawPeer peer;
  std::string stray = Encode(NewDataFrame(PeerType::Host, 9, 5), "12345") +
                      Encode(NewWindowFrame(PeerType::Host, 9, 10)) + Encode(NewShutdownFrame(PeerType::Host, 9));
  std::string ignored_open = Encode(NewOpenFrame(PeerType::Host, 2, Destination{.Proto = ProtoUnix, .Path = "x"}));
  ignored_open[8] = 3;  // neither dedicated nor multiplexed
  peer.Send(stray + ignored_open);
  auto conn = peer.OpenAccepted(0);
  ASSERT_TRUE(conn);
  peer.Send(Encode(NewDataFrame(PeerType::Host, 0, 3), "abc"));
  char buf[8];
  IO r = conn->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, r.n), "abc");
  EXPECT_EQ(peer.mux->PendingAcceptCount(), 0u);
  EXPECT_EQ(CapturedLog::Get().Matching("dropping packet with unknown channel id host/9").size(), 3u);
  EXPECT_TRUE(peer.mux->IsRunning());
  // Data after the local reading side has ended is discarded, still counted against credit.
  conn->CloseRead().IgnoreError();
  peer.Send(Encode(NewDataFrame(PeerType::Host, 0, 4), "wxyz"));
  // Frames are handled in order: once the next channel is accepted, the data was seen.
  peer.OpenAccepted(1);
  EXPECT_EQ(CapturedLog::Get().Matching("discarded 4 bytes from host/0 Data length 4").size(), 1u);
  EXPECT_EQ(IO(conn->Read(buf, sizeof buf)).err, base::ErrEOF);
  EXPECT_EQ(conn->Buffered(), 0u);
}

TEST(WindowTest, GrantsFollowWhatTheReaderConsumed) {
  RawPeer peer;
  auto conn = peer.OpenAccepted(0);
  ASSERT_TRUE(conn);
  const std::string half(131072, 'h');
  peer.Send(Encode(NewDataFrame(PeerType::Host, 0, half.size()), half));
  std::string buf(300000, '\0');
  size_t got = 0;
  while (got < half.size()) got += IO(conn->Read(buf.data(), half.size() - got)).n;
  // Exactly half the window consumed: no new grant yet.
  EXPECT_EQ(peer.CountInTrace("send  host/0 Window"), 1);
  peer.Send(Encode(NewDataFrame(PeerType::Host, 0, 1), "x"));
  EXPECT_EQ(IO(conn->Read(buf.data(), 1)).n, 1u);
  EXPECT_EQ(peer.ReadFrame().String(), "host/0 Window 393217");

  // A larger buffer takes effect at the next read's grant.
  conn->SetReadBuffer(1048576).IgnoreError();
  peer.Send(Encode(NewDataFrame(PeerType::Host, 0, 2), "yz"));
  EXPECT_EQ(IO(conn->Read(buf.data(), 1)).n, 1u);
  EXPECT_EQ(peer.ReadFrame().String(), "host/0 Window 1179650");
  // A read never spans two chunks: the rest of "yz" comes alone.
  peer.Send(Encode(NewDataFrame(PeerType::Host, 0, 2), "12"));
  IO r = conn->Read(buf.data(), 10);
  EXPECT_EQ(std::string(buf.data(), r.n), "z");
}

TEST(WindowTest, WritesTakeCreditAsItIsGranted) {
  RawPeer peer;
  auto conn = peer.OpenAccepted(0);
  ASSERT_TRUE(conn);
  const std::string big(1048576, 'w');
  IO result;
  base::Task writer("writer", [&] { result = Put(*conn, big); });
  FdSource src(peer.raw);
  uint64_t total = 0, granted = 0;
  std::string payload;
  while (total < big.size()) {
    // Until the first grant from the raw peer, nothing may be sent.
    if (granted <= total) {
      granted = total + 262144;
      peer.Send(Encode(NewWindowFrame(PeerType::Host, 0, granted)));
    }
    Frame f = peer.ReadFrame();
    ASSERT_EQ(f.Command, Command::Data) << f.String();
    payload.resize(f.data->payloadlen);
    ASSERT_TRUE(src.ReadFull(payload.data(), payload.size()).ok());
    total += payload.size();
    ASSERT_LE(total, granted);
  }
  writer.Join();
  EXPECT_EQ(result.n, big.size());
  EXPECT_FALSE(result.err);
}

// Payloads that reach a reader already waiting go straight into its buffer, the rest into
// the pipe: either way a read returns bytes of one payload only, in the order sent.
TEST(WaitingReaderTest, ReadsKeepOrderAndNeverSpanTwoPayloads) {
  struct Case {
    const char* name;
    size_t buffer;
  };
  const Case cases[] = {{"smaller than the payloads", 7}, {"as large as the largest", 5000}, {"larger", 70000}};
  const size_t sizes[] = {1, 5000, 300, 4096, 17, 4500};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawPeer peer;
    auto conn = peer.OpenAccepted(0);
    ASSERT_TRUE(conn);
    std::string sent;
    std::vector<size_t> ends;  // where each payload ends in the stream
    // Within the first grant, so the raw peer needs no window updates.
    for (int round = 0; round < 15; round++) {
      for (size_t n : sizes) {
        sent += std::string(n, static_cast<char>('a' + (ends.size() % 26)));
        ends.push_back(sent.size());
      }
    }
    std::string got;
    bool spanned = false;
    base::Task reader("reader", [&] {
      std::string buf(tc.buffer, '\0');
      while (got.size() < sent.size()) {
        IO r = conn->Read(buf.data(), buf.size());
        if (r.err) return;
        // The payload this read started in must also hold its last byte.
        const size_t first = *std::upper_bound(ends.begin(), ends.end(), got.size());
        if (got.size() + r.n > first) spanned = true;
        got.append(buf.data(), r.n);
      }
    });
    // One frame at a time, each once the reader has drained the pipe, so that many find
    // the reader waiting.
    size_t off = 0;
    for (size_t i = 0; i < ends.size(); i++) {
      const size_t n = ends[i] - off;
      peer.Send(Encode(NewDataFrame(PeerType::Host, 0, static_cast<uint32_t>(n)), std::string_view(sent).substr(off, n)));
      off = ends[i];
      while (conn->Buffered() > 0) std::this_thread::yield();
    }
    reader.Join();
    EXPECT_FALSE(spanned);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the bytes differ";
  }
}

// A peer that sends a header and stalls inside the payload holds the link, but a waiting
// reader must still leave when its deadline passes or its reading side is closed.
TEST(WaitingReaderTest, StalledPayloadDoesNotHoldAWaitingReader) {
  struct Case {
    const char* name;
    std::function<void(MultiplexedConn&)> release;
    base::Error want;
  };
  const Case cases[] = {
      {"deadline", [](MultiplexedConn& c) { c.SetReadDeadline(base::Now()).IgnoreError(); }, ErrTimeout},
      {"close read", [](MultiplexedConn& c) { c.CloseRead().IgnoreError(); }, base::ErrEOF},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawPeer peer;
    auto conn = peer.OpenAccepted(0);
    ASSERT_TRUE(conn);
    std::atomic<bool> first_read{false}, returned{false};
    IO last;
    base::Task reader("reader", [&] {
      char buf[4096];
      IO r = conn->Read(buf, sizeof buf);
      first_read = r.n == 1;
      last = conn->Read(buf, sizeof buf);
      returned = true;
    });
    // The first byte puts the reader back into a wait just before the stalled frame.
    peer.Send(Encode(NewDataFrame(PeerType::Host, 0, 1), "1"));
    while (!first_read) std::this_thread::yield();
    peer.Send(Encode(NewDataFrame(PeerType::Host, 0, 3000), std::string(10, 's')));
    // Frames are handled in order: a frame behind the stalled payload would never be seen,
    // so the stall is there once the header is in the trace.
    while (peer.CountInTrace("recv  host/0 Data length 3000") == 0) std::this_thread::yield();
    tc.release(*conn);
    if (!testmain::WaitUntil([&] { return returned.load(); })) {
      ADD_FAILURE() << "the reader is held by the stalled payload";
      peer.mux->Close().IgnoreError();
      reader.Join();
      continue;
    }
    reader.Join();
    EXPECT_EQ(last.n, 0u);
    EXPECT_EQ(last.err, tc.want);
  }
}

// Threads that wait for the link read it themselves: frames for the other channels, and
// frames the loop must handle (an Open), still reach their owners whole and in order.
TEST(WaitingReaderTest, FramesForOtherChannelsKeepTheirOrderWhileAReaderWaits) {
  RawPeer peer;
  constexpr int kChannels = 3;
  std::vector<std::shared_ptr<MultiplexedConn>> conns;
  for (uint32_t id = 0; id < kChannels; id++) {
    conns.push_back(peer.OpenAccepted(id));
    ASSERT_TRUE(conns.back());
  }
  // Sizes below, at and beyond the link reader's buffer, so that frames start everywhere.
  const size_t sizes[] = {1, 4000, 4096, 10000, 3, 70000};
  std::vector<std::string> want(kChannels);
  std::string wire;
  for (size_t round = 0; round < std::size(sizes); round++) {
    for (uint32_t id = 0; id < kChannels; id++) {
      std::string part(sizes[round], static_cast<char>('a' + id * 8 + round));
      want[id] += part;
      wire += Encode(NewDataFrame(PeerType::Host, id, static_cast<uint32_t>(part.size())), part);
    }
    if (round == 2) wire += Encode(NewOpenFrame(PeerType::Host, 5, Destination{.Proto = ProtoUnix, .Path = "late"}));
  }
  std::vector<std::string> got(kChannels);
  std::vector<base::Task> readers;
  for (int id = 0; id < kChannels; id++) {
    readers.emplace_back("reader", [&, id] {
      std::string buf(65536, '\0');
      while (got[id].size() < want[id].size()) {
        IO r = conns[id]->Read(buf.data(), buf.size());
        if (r.n == 0) return;
        got[id].append(buf.data(), r.n);
      }
    });
  }
  // In pieces, so that readers find frames cut at every point.
  for (size_t off = 0; off < wire.size(); off += 7777) peer.Send(std::string_view(wire).substr(off, 7777));
  auto late = peer.mux->Accept(peer.ctx);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->destination.Path, "late");
  for (auto& r : readers) r.Join();
  for (int id = 0; id < kChannels; id++) EXPECT_TRUE(got[id] == want[id]) << "channel " << id;
}

// A thread that waits on the link for its bytes or its credit leaves when its wait ends
// for any other reason.
TEST(WaitingReaderTest, AThreadWaitingOnTheLinkLeavesWhenItsChannelOrTheLinkEnds) {
  struct Case {
    const char* name;
    bool writer;  // waits for credit rather than for bytes
    std::function<void(RawPeer&, MultiplexedConn&)> end;
    base::Error want;
    const char* log;  // a line the end must leave in the log
  };
  const Case cases[] = {
      {"reader, channels closed", false, [](RawPeer& p, MultiplexedConn&) { p.mux->CloseChannels(); }, base::ErrEOF,
       nullptr},
      {"reader, reading side closed", false, [](RawPeer&, MultiplexedConn& c) { c.CloseRead().IgnoreError(); },
       base::ErrEOF, nullptr},
      {"reader, link closed", false, [](RawPeer& p, MultiplexedConn&) { p.mux->Close().IgnoreError(); }, base::ErrEOF,
       "disconnected data connection: multiplexer is offline"},
      {"reader, peer breaks the protocol", false,
       [](RawPeer& p, MultiplexedConn&) { p.Send(Encode(NewCloseFrame(PeerType::Host, 9))); }, base::ErrEOF,
       "Multiplexer main loop failed with unknown channel id: host/9 Close"},
      {"writer, peer closes", true,
       [](RawPeer& p, MultiplexedConn&) { p.Send(Encode(NewCloseFrame(PeerType::Host, 0))); }, base::ErrEOF, nullptr},
      {"writer, channels closed", true, [](RawPeer& p, MultiplexedConn&) { p.mux->CloseChannels(); }, base::ErrEOF,
       nullptr},
      {"writer, deadline", true, [](RawPeer&, MultiplexedConn& c) { c.SetWriteDeadline(base::Now()).IgnoreError(); },
       ErrTimeout, nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    CapturedLog::Get().Take();
    RawPeer peer;
    auto conn = peer.OpenAccepted(0);
    ASSERT_TRUE(conn);
    std::atomic<bool> returned{false};
    IO last;
    base::Task waiter("waiter", [&] {
      char buf[4096] = {};
      // The peer has granted no credit: a write waits as a read does.
      last = tc.writer ? conn->Write(buf, sizeof buf) : conn->Read(buf, sizeof buf);
      returned = true;
    });
    // Other frames come and go while it waits.
    peer.Send(Encode(NewDataFrame(PeerType::Host, 7, 2), "zz"));
    // Time for the waiter to settle into its wait: nothing tells when it has.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tc.end(peer, *conn);
    if (!testmain::WaitUntil([&] { return returned.load(); })) {
      ADD_FAILURE() << "the waiting thread stayed";
      peer.mux->Close().IgnoreError();
      conn->CloseRead().IgnoreError();
      peer.mux->CloseChannels();
      waiter.Join();
      continue;
    }
    waiter.Join();
    EXPECT_EQ(last.n, 0u);
    EXPECT_EQ(last.err, tc.want);
    if (tc.log) {
      peer.run.Join();
      EXPECT_EQ(CapturedLog::Get().Matching(tc.log).size(), 1u);
    }
  }
}

TEST(HostilePeerTest, PendingChannelsAreBounded) {
  CapturedLog::Get().Take();
  RawPeer peer;
  std::string opens;
  for (uint32_t id = 0; id <= kMaxPendingAccept; id++) {
    opens += Encode(NewOpenFrame(PeerType::Host, id, Destination{.Proto = ProtoUnix, .Path = "x"}));
  }
  base::Task sender("flood", [&] { peer.Send(opens); });
  EXPECT_TRUE(peer.SeesEnd());
  sender.Join();
  peer.run.Join();
  EXPECT_EQ(peer.mux->PendingAcceptCount(), kMaxPendingAccept);
  EXPECT_EQ(CapturedLog::Get().Matching("channels opened by the peer are waiting to be accepted").size(), 1u);
}

// Channels accepted from the event loop reach serve once each and in the order opened, however
// many come at once, with no thread waiting for them; while serve falls behind, the queue is
// bounded as for Accept, and what still waits when the multiplexer stops is never handed out.
TEST(AcceptFromTheLoopTest, ManyAtOnceThePendingBoundAndTheStop) {
  enum End { kPeerHangsUp, kContextEnds, kClosed, kFlood };
  struct Case {
    const char* name;
    uint32_t opens;
    bool stall;  // serve waits, with the first channel, until the multiplexer has stopped
    End end;
    size_t served, pending;
    const char* log;  // a line the end leaves in the log
  };
  const Case cases[] = {
      {"many at once, then the peer hangs up", 3000, false, kPeerHangsUp, 3000, 0,
       "disconnected data connection: multiplexer is offline"},
      {"serve behind, the context ends", 50, true, kContextEnds, 1, 49, "disconnected data connection"},
      {"serve behind, the multiplexer is closed", 50, true, kClosed, 1, 49, "disconnected data connection"},
      {"serve behind, the peer opens more than the bound", static_cast<uint32_t>(kMaxPendingAccept) + 2, true, kFlood, 1,
       kMaxPendingAccept, "channels opened by the peer are waiting to be accepted"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    CapturedLog::Get().Take();
    std::mutex mu;
    std::vector<std::string> served;
    std::vector<std::unique_ptr<MultiplexedConn>> conns;
    base::Channel<bool> release(1);
    std::atomic<bool> overlapped{false}, in_serve{false};
    RawPeer peer({}, [&](Accepted a) {
      if (in_serve.exchange(true)) overlapped = true;
      bool first;
      {
        std::lock_guard lk(mu);
        first = served.empty();
        served.push_back(a.destination.Path);
        conns.push_back(std::move(a.conn));
      }
      if (tc.stall && first) (void)release.Recv();
      in_serve = false;
    });
    auto servedCount = [&] {
      std::lock_guard lk(mu);
      return served.size();
    };
    std::string opens;
    for (uint32_t id = 0; id < tc.opens; id++) {
      opens += Encode(NewOpenFrame(PeerType::Host, id, Destination{.Proto = ProtoUnix, .Path = std::to_string(id)}));
    }
    base::Task sender("opens", [&] { peer.Send(opens); });
    if (tc.end == kFlood) {
      EXPECT_TRUE(peer.SeesEnd());
    } else {
      // Every accepted channel grants its window: read them, or the victim's writes would stall.
      for (size_t i = 0; i < tc.served; i++) {
        EXPECT_EQ(peer.ReadFrame().String(), "host/" + std::to_string(i) + " Window 262144");
      }
      EXPECT_TRUE(testmain::WaitUntil([&] { return servedCount() == tc.served && peer.mux->PendingAcceptCount() == tc.pending; }))
          << servedCount() << " served, " << peer.mux->PendingAcceptCount() << " pending";
    }
    sender.Join();
    if (!tc.stall) {
      // All taken, the accepting waits on the loop: no worker still runs it.
      EXPECT_TRUE(testmain::WaitUntil([] { return testmain::ThreadsNamed({"mux accept"}).empty(); }));
    }
    switch (tc.end) {
      case kPeerHangsUp:
        ::shutdown(peer.raw, SHUT_WR);
        break;
      case kContextEnds:
        peer.cancel();
        break;
      case kClosed:
        EXPECT_TRUE(peer.mux->Close().ok());
        break;
      case kFlood:
        break;
    }
    if (tc.stall) {
      // Stopped while serve still holds the first channel: the rest waits, and stays waiting.
      EXPECT_TRUE(testmain::WaitUntil([&] { return !peer.mux->IsRunning(); }));
      (void)release.TrySend(true);
    }
    peer.run.Join();
    EXPECT_EQ(peer.accept_err, ErrMultiplexerNotRunning) << peer.accept_err.Message();
    EXPECT_EQ(servedCount(), tc.served);
    EXPECT_EQ(peer.mux->PendingAcceptCount(), tc.pending);
    EXPECT_FALSE(overlapped) << "serve ran twice at once";
    for (size_t i = 0; i < served.size(); i++) EXPECT_EQ(served[i], std::to_string(i));
    EXPECT_FALSE(CapturedLog::Get().Matching(tc.log).empty());
    auto late = peer.mux->TryAccept();
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->error(), ErrMultiplexerNotRunning);
  }
}

// TryAccept never waits, and the ready descriptor tells when it would find a channel: readable
// while one waits, not once all are taken, and readable for good from the stop on.
TEST(AcceptFromTheLoopTest, ReadyDescriptorFollowsTheQueueAndTheStop) {
  RawPeer peer;
  auto readable = [&] {
    pollfd p{peer.mux->ReadyFd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  EXPECT_FALSE(readable());
  EXPECT_FALSE(peer.mux->TryAccept().has_value());
  for (uint32_t id = 0; id < 2; id++) {
    peer.Send(Encode(NewOpenFrame(PeerType::Host, id, Destination{.Proto = ProtoUnix, .Path = "svc"})));
  }
  ASSERT_TRUE(testmain::WaitUntil([&] { return peer.mux->PendingAcceptCount() == 2; }));
  EXPECT_TRUE(readable());
  for (uint32_t id = 0; id < 2; id++) {
    auto a = peer.mux->TryAccept();
    ASSERT_TRUE(a.has_value() && a->ok());
    EXPECT_EQ(peer.ReadFrame().String(), "host/" + std::to_string(id) + " Window 262144");
  }
  EXPECT_FALSE(readable());
  EXPECT_FALSE(peer.mux->TryAccept().has_value());
  // One more waits when the link ends: the stop is what the descriptor reports then.
  peer.Send(Encode(NewOpenFrame(PeerType::Host, 2, Destination{.Proto = ProtoUnix, .Path = "svc"})));
  ::shutdown(peer.raw, SHUT_WR);
  peer.run.Join();
  EXPECT_TRUE(readable());
  for (int i = 0; i < 2; i++) {
    auto a = peer.mux->TryAccept();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->error(), ErrMultiplexerNotRunning);
    EXPECT_TRUE(readable());
  }
}

// Served by the link's reader, channels still reach serve once each and in the order opened,
// and a peer that reads nothing holds the reader back from no frame: the grants the link cannot
// take at once are left to the pool, which writes them once the peer reads again.
TEST(AcceptFromTheLoopTest, TheReaderServesWithoutWaitingForTheLink) {
  constexpr uint32_t kOpens = 1000;
  std::mutex mu;
  std::vector<std::string> served;
  std::vector<std::unique_ptr<MultiplexedConn>> conns;
  std::atomic<bool> overlapped{false}, in_serve{false};
  std::atomic<size_t> byReader{0};
  RawPeer peer(
      {},
      [&](Accepted a) {
        if (in_serve.exchange(true)) overlapped = true;
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        if (std::string_view(name) == "victim run") byReader++;
        std::lock_guard lk(mu);
        served.push_back(a.destination.Path);
        conns.push_back(std::move(a.conn));
        in_serve = false;
      },
      ServeOn::kReader);
  // Room for a few grants only.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(peer.victim, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string opens;
  for (uint32_t id = 0; id < kOpens; id++) {
    opens += Encode(NewOpenFrame(PeerType::Host, id, Destination{.Proto = ProtoUnix, .Path = std::to_string(id)}));
  }
  base::Task sender("opens", [&] { peer.Send(opens); });
  // Every Open is read while no grant is: a reader waiting to write one would stop at the first
  // the link could not take.
  EXPECT_TRUE(testmain::WaitUntil([&] { return peer.mux->ChannelCount() == kOpens; })) << peer.mux->ChannelCount();
  for (uint32_t i = 0; i < kOpens; i++) {
    ASSERT_EQ(peer.ReadFrame().String(), "host/" + std::to_string(i) + " Window 262144");
  }
  auto servedCount = [&] {
    std::lock_guard lk(mu);
    return served.size();
  };
  sender.Join();
  EXPECT_TRUE(testmain::WaitUntil([&] { return servedCount() == kOpens; })) << servedCount();
  EXPECT_GT(byReader.load(), 0u);
  EXPECT_LT(byReader.load(), static_cast<size_t>(kOpens));
  ::shutdown(peer.raw, SHUT_WR);
  peer.run.Join();
  EXPECT_EQ(peer.accept_err, ErrMultiplexerNotRunning) << peer.accept_err.Message();
  EXPECT_FALSE(overlapped) << "serve ran twice at once";
  for (size_t i = 0; i < served.size(); i++) EXPECT_EQ(served[i], std::to_string(i));
}

}  // namespace
}  // namespace norvak::socketforward::libproxy

namespace norvak::socketforward::libproxy {
namespace {

class FailingWriter : public logger::Writer {
 public:
  base::Partial<size_t> Write(std::string_view) override { return {0, base::Error::New("disk full")}; }
};

TEST(TraceTest, KeepsTheLastEventsOldestFirstAndDumpsFailSoftly) {
  RawPeer peer;
  auto first = peer.OpenAccepted(0);
  std::string windows;
  for (int i = 0; i < 600; i++) windows += Encode(NewWindowFrame(PeerType::Host, 0, i));
  // Frames are handled in order: once the data after them is read, the windows are in.
  peer.Send(windows + Encode(NewDataFrame(PeerType::Host, 0, 1), "!"));
  char c;
  ASSERT_EQ(IO(first->Read(&c, 1)).n, 1u);
  StringWriter w;
  ASSERT_TRUE(peer.mux->DumpState(w).ok());
  const std::string& d = w.out;
  const size_t begin = d.find("Event trace:\n") + 13;
  const size_t end = d.find("Active host channels:\n");
  std::vector<std::string> lines;
  for (size_t pos = begin; pos < end;) {
    size_t nl = d.find('\n', pos);
    lines.push_back(d.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "recv  host/0 Window 101");
  EXPECT_EQ(lines[498], "recv  host/0 Window 599");
  EXPECT_EQ(lines[499], "recv  host/0 Data length 1");
  EXPECT_NE(d.find("ID 0 -> Unix:svc \n"), std::string::npos);

  FailingWriter broken;
  EXPECT_EQ(peer.mux->DumpState(broken).Message(), "disk full");
  ASSERT_FALSE(Put(*first, "still works").err);
  Frame f = peer.ReadFrame();
  EXPECT_EQ(f.String(), "host/0 Data length 11");
}

// The handshake's read can bring the first frames with it: the loop handles them without
// waiting for more bytes, which may never come.
TEST(RawPeerTest, FramesThatCameWithTheHandshakeAreHandled) {
  RawPeer peer(Encode(NewOpenFrame(PeerType::Host, 0, Destination{.Proto = ProtoUnix, .Path = "early"})));
  auto [bounded, cancel] = base::WithTimeout(peer.ctx, std::chrono::seconds(10));
  auto a = peer.mux->Accept(bounded);
  cancel();
  ASSERT_TRUE(a.ok()) << "the Open that came with the handshake was not handled";
  EXPECT_EQ(peer.ReadFrame().String(), "host/0 Window 262144");
}

TEST(RawPeerTest, QueuedChannelsAreNotHandedOutAfterTheLinkEnds) {
  RawPeer peer;
  peer.Send(Encode(NewOpenFrame(PeerType::Host, 0, Destination{.Proto = ProtoUnix, .Path = "late"})));
  ::shutdown(peer.raw, SHUT_WR);
  peer.run.Join();
  EXPECT_EQ(peer.mux->PendingAcceptCount(), 1u);
  auto a = peer.mux->Accept(base::Context::Background());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), ErrMultiplexerNotRunning);
}

TEST(RawPeerTest, DialContextGivesUpOnAStalledLinkAndClosesTheLateChannel) {
  RawPeer peer;
  auto busy = peer.OpenAccepted(0);
  // The peer grants plenty and then stops reading: the writer fills the socket and the
  // transport stalls.
  peer.Send(Encode(NewWindowFrame(PeerType::Host, 0, 1ull << 40)));
  const std::string big(8 << 20, 'b');
  base::Task writer("stalled writer", [&] { Put(*busy, big); });
  // Wait until the writer is stuck in the transport (its frames are in the trace first).
  for (int i = 0; i < 20000 && peer.CountInTrace("send  host/0 Data") == 0; i++) std::this_thread::yield();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto d = peer.mux->DialContext(ctx, Destination{.Proto = ProtoUnix, .Path = "late"});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), base::ErrDeadlineExceeded);
  // Once the peer reads again, the Open is followed by the channel's Close.
  FdSource src(peer.raw);
  std::vector<std::string> engine_frames;
  std::string skip;
  while (engine_frames.size() < 2) {
    Frame f = peer.ReadFrame();
    if (f.Command == Command::Data) {
      skip.resize(f.data->payloadlen);
      ASSERT_TRUE(src.ReadFull(skip.data(), skip.size()).ok());
      continue;
    }
    if (f.Owner == PeerType::Engine && f.Command != Command::Window) engine_frames.push_back(f.String());
  }
  EXPECT_EQ(engine_frames[0], "engine/0 Open Multiplexed Unix:late");
  EXPECT_EQ(engine_frames[1], "engine/0 Close");
  cancel();
  // Ending the link fails the writer that is still stuck in the transport.
  peer.cancel();
  peer.run.Join();
  writer.Join();
}

// While one sender is stuck writing to a full link, another channel's write joins the queue
// and returns at once; its frame carries the bytes as they were at the call, whatever the
// caller does with its buffer afterwards.
TEST(BusyLinkTest, ASenderBehindAStuckWriteReturnsWithItsBytesKept) {
  RawPeer peer;
  auto a = peer.OpenAccepted(0);
  auto b = peer.OpenAccepted(1);
  ASSERT_TRUE(a && b);
  peer.Send(Encode(NewWindowFrame(PeerType::Host, 0, 262144)));
  peer.Send(Encode(NewWindowFrame(PeerType::Host, 1, 262144)));
  // More than the socket holds: the writer stays inside its write until the peer reads.
  const std::string big(262144, 'A');
  IO big_result;
  base::Task writer("stuck writer", [&] { big_result = Put(*a, big); });
  // Once most of it waits unread on the peer's side, the writer is the one writing.
  for (int n = 0; n < 150000;) {
    pollfd p{peer.raw, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 120000), 1);
    ASSERT_EQ(::ioctl(peer.raw, FIONREAD, &n), 0);
    if (n < 150000) std::this_thread::yield();  // the writer is still pushing
  }
  std::string small(4096, 'b');
  auto second = std::async(std::launch::async, [&] { return Put(*b, small); });
  ASSERT_EQ(second.wait_for(std::chrono::seconds(120)), std::future_status::ready)
      << "the second sender waited for the stuck write";
  IO r = second.get();
  EXPECT_EQ(r.n, small.size());
  EXPECT_FALSE(r.err);
  small.assign(small.size(), 'X');  // the caller's buffer is its own again
  FdSource src(peer.raw);
  std::string got_a, got_b;
  while (got_a.size() < big.size() || got_b.size() < 4096) {
    Frame f = peer.ReadFrame();
    ASSERT_EQ(f.Command, Command::Data) << f.String();
    std::string payload(f.data->payloadlen, '\0');
    ASSERT_TRUE(src.ReadFull(payload.data(), payload.size()).ok());
    (f.ID == 0 ? got_a : got_b).append(payload);
  }
  writer.Join();
  EXPECT_EQ(big_result.n, big.size());
  EXPECT_TRUE(got_a == big);
  EXPECT_TRUE(got_b == std::string(4096, 'b')) << "the queued frame lost the caller's bytes";
}

}  // namespace
}  // namespace norvak::socketforward::libproxy
