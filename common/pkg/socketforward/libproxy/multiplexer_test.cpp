#include "common/pkg/socketforward/libproxy/multiplexer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/task.h"
#include "base/testmain/wait.h"
#include "base/time.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/socketforward/libproxy/io_testing.h"

namespace norvak::socketforward::libproxy {
namespace {

using logger::testing::CapturedLog;
using netconn::ErrTimeout;
using namespace std::chrono_literals;

std::pair<int, int> SocketPair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], fds[1]};
}

Destination Unix(std::string path) { return Destination{.Proto = ProtoUnix, .Path = std::move(path)}; }

using logger::testing::StringWriter;

std::string Dump(Multiplexer& m) {
  StringWriter w;
  EXPECT_TRUE(m.DumpState(w).ok());
  return w.out;
}

// Reads exactly n bytes from a connection.
std::string ReadN(netconn::Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    IO r = c.Read(out.data() + got, n - got);
    got += r.n;
    if (r.err) break;
  }
  out.resize(got);
  return out;
}

std::string ReadAll(netconn::Conn& c) {
  std::string out;
  char buf[65536];
  for (;;) {
    IO r = c.Read(buf, sizeof buf);
    out.append(buf, r.n);
    if (r.err) {
      EXPECT_EQ(r.err, base::ErrEOF);
      return out;
    }
  }
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

// Two multiplexers over a socket pair, both running.
struct Link {
  Link() {
    auto [a, b] = SocketPair();
    base::Result<std::shared_ptr<Multiplexer>> engine_result = base::Error::New("not made");
    base::Task other("engine end", [&, b = b] { engine_result = NewMultiplexer("engine-end", NewFdTransport(b, b), PeerType::Engine); });
    auto h = NewMultiplexer("host-end", NewFdTransport(a, a), PeerType::Host);
    other.Join();
    EXPECT_TRUE(h.ok() && engine_result.ok());
    host = *h;
    engine = *engine_result;
    host_run = base::Task("host run", [this] { host->Run(ctx); });
    engine_run = base::Task("engine run", [this] { engine->Run(ctx); });
  }
  ~Link() {
    cancel();
    host_run.Join();
    engine_run.Join();
  }
  // Dials from the host and accepts on the engine end.
  std::pair<std::shared_ptr<MultiplexedConn>, std::shared_ptr<MultiplexedConn>> Pair(const Destination& d) {
    auto c = host->Dial(d);
    EXPECT_TRUE(c.ok());
    auto a = engine->Accept(ctx);
    EXPECT_TRUE(a.ok());
    EXPECT_EQ(a->destination, d);
    return {std::move(*c), std::move(a->conn)};
  }
  std::pair<base::Context, base::CancelFunc> cc = base::WithCancel(base::Context::Background());
  base::Context ctx = cc.first;
  base::CancelFunc cancel = cc.second;
  std::shared_ptr<Multiplexer> host, engine;
  base::Task host_run, engine_run;
};

TEST(MultiplexerTest, OpenAcceptDataHalfCloseAndClose) {
  Link link;
  auto [h, e] = link.Pair(Unix("/run/guest-services/x.sock"));
  ASSERT_FALSE(Put(*h, "ping").err);
  EXPECT_EQ(ReadN(*e, 4), "ping");
  // The host half-closes: the engine reads the end and can still answer.
  ASSERT_TRUE(h->CloseWrite().ok());
  ASSERT_TRUE(h->CloseWrite().ok());
  EXPECT_EQ(ReadAll(*e), "");
  ASSERT_FALSE(Put(*e, "pong").err);
  EXPECT_EQ(ReadN(*h, 4), "pong");
  EXPECT_EQ(Put(*h, "late").err, base::ErrEOF);
  EXPECT_EQ(h->LocalAddr().Network(), "channel");
  EXPECT_EQ(h->RemoteAddr().String(), "ID 0 -> Unix:/run/guest-services/x.sock shutdownSent ");

  ASSERT_TRUE(e->Close().ok());
  ASSERT_TRUE(e->Close().ok());
  EXPECT_EQ(ReadAll(*h), "");
  EXPECT_EQ(Put(*h, "x").err, base::ErrEOF);
  ASSERT_TRUE(h->Close().ok());
  // Both ends have closed: the channel leaves both tables.
  EXPECT_TRUE(testmain::WaitUntil([&] { return link.host->ChannelCount() + link.engine->ChannelCount() == 0; }));
  EXPECT_EQ(link.host->ChannelCount(), 0u);
  EXPECT_EQ(link.engine->ChannelCount(), 0u);
  std::string dump = Dump(*link.engine);
  EXPECT_NE(dump.find("open  host/0 -> Unix:/run/guest-services/x.sock\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("close host/0 -> Unix:/run/guest-services/x.sock\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("recv  host/0 Data length 4\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Active host channels:\nActive engine channels:\nEnd of state dump\n"), std::string::npos);
}

// A write that must not wait goes out whole where the credit and the link take it now, and
// otherwise sends nothing at all, so that its caller can send the bytes another way after it;
// either way the stream keeps its order, and a channel shut for writing refuses it.
TEST(MultiplexerTest, AWriteIfRoomSendsAllOrNothingAndKeepsTheStreamInOrder) {
  Link link;
  auto [h, e] = link.Pair(Unix("room"));
  // The first credit comes with the peer's first grant.
  IO sent;
  ASSERT_TRUE(testmain::WaitUntil([&] {
    sent = h->WriteIfRoom("ping", 4);
    return sent.n > 0 || sent.err;
  }));
  ASSERT_FALSE(sent.err);
  EXPECT_EQ(sent.n, 4u);
  EXPECT_EQ(ReadN(*e, 4), "ping");
  // More than the peer granted: nothing goes, not even the part the credit would take.
  const std::string big = Pattern(kDefaultWindow + 1, 3);
  sent = h->WriteIfRoom(big.data(), big.size());
  ASSERT_FALSE(sent.err);
  EXPECT_EQ(sent.n, 0u);
  base::Task writer("writer", [&, h = h] { EXPECT_FALSE(Put(*h, big).err); });
  EXPECT_EQ(ReadN(*e, big.size()), big);
  writer.Join();
  // Writes of both kinds in turn, read back in tens: each goes once, in its place.
  for (int round = 0; round < 10; round++) {
    std::string want;
    for (int i = 0; i < 10; i++) {
      const std::string piece = Pattern(1000 + i, round * 10 + i);
      IO r = i % 2 ? IO(h->WriteIfRoom(piece.data(), piece.size())) : Put(*h, piece);
      ASSERT_FALSE(r.err);
      if (r.n == 0) ASSERT_FALSE(Put(*h, piece).err);
      want += piece;
    }
    EXPECT_EQ(ReadN(*e, want.size()), want);
  }
  ASSERT_TRUE(h->CloseWrite().ok());
  EXPECT_EQ(IO(h->WriteIfRoom("late", 4)).err, base::ErrEOF);
  EXPECT_EQ(ReadAll(*e), "");
}

TEST(MultiplexerTest, NumbersAreKeptApartByOwner) {
  Link link;
  auto [h0, e0] = link.Pair(Unix("a"));
  auto [h1, e1] = link.Pair(Unix("b"));
  auto d = link.engine->Dial(Unix("c"));
  ASSERT_TRUE(d.ok());
  auto a = link.host->Accept(link.ctx);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(h1->LocalAddr().String(), "ID 1 -> Unix:b ");
  EXPECT_EQ((*d)->LocalAddr().String(), "ID 0 -> Unix:c ");
  // Engine channel 0 and host channel 0 carry their own bytes.
  ASSERT_FALSE(Put(**d, "from-engine").err);
  ASSERT_FALSE(Put(*h0, "from-host").err);
  EXPECT_EQ(ReadN(*a->conn, 11), "from-engine");
  EXPECT_EQ(ReadN(*e0, 9), "from-host");
}

TEST(MultiplexerTest, ManyChannelsAtOnce) {
  Link link;
  constexpr int kChannels = 64;
  constexpr size_t kBytes = 300000;  // more than one window
  base::Task acceptor("echo acceptor", [&] {
    std::vector<base::Task> echoes;
    for (int i = 0; i < kChannels; i++) {
      auto a = link.engine->Accept(link.ctx);
      if (!a.ok()) return;
      echoes.emplace_back("echo", [c = std::shared_ptr<MultiplexedConn>(std::move(a->conn))] {
        std::string got = ReadAll(*c);
        Put(*c, got);
        c->Close().IgnoreError();
      });
    }
  });
  std::vector<base::Task> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < kChannels; i++) {
    clients.emplace_back("client", [&, i] {
      auto c = link.host->Dial(Unix("echo"));
      if (!c.ok()) return;
      std::string want = Pattern(kBytes, i);
      base::Task writer("writer", [&] {
        Put(**c, want);
        (*c)->CloseWrite().IgnoreError();
      });
      if (ReadAll(**c) == want) good++;
      (*c)->Close().IgnoreError();
    });
  }
  clients.clear();
  acceptor.Join();
  EXPECT_EQ(good.load(), kChannels);
}

// Senders that wait for their frames are woken after the writer lets go of the link; a
// thread that goes straight on to send over another busy link must neither lose a frame
// nor be woken for the wrong one.
TEST(MultiplexerTest, ThreadsSendingOverTwoBusyLinksKeepEveryStreamWhole) {
  Link a, b;
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  constexpr size_t kBytes = 100000;
  std::atomic<int> good{0};
  auto serve = [&](Link& link) {
    return base::Task("verifier", [&] {
      std::vector<base::Task> readers;
      for (int i = 0; i < kThreads * kRounds; i++) {
        auto acc = link.engine->Accept(link.ctx);
        if (!acc.ok()) return;
        readers.emplace_back("reader", [&, c = std::shared_ptr<MultiplexedConn>(std::move(acc->conn)), path = acc->destination.Path] {
          if (ReadAll(*c) == Pattern(kBytes, std::stoi(path))) good++;
          c->Close().IgnoreError();
        });
      }
    });
  };
  base::Task serve_a = serve(a), serve_b = serve(b);
  std::vector<base::Task> senders;
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back("sender", [&, t] {
      for (int r = 0; r < kRounds; r++) {
        const int seed = t * kRounds + r;
        // Dial, half-close and close wait for their frames; the data between them is queued.
        auto ca = a.host->Dial(Unix(std::to_string(seed)));
        auto cb = b.host->Dial(Unix(std::to_string(seed)));
        if (!ca.ok() || !cb.ok()) return;
        const std::string data = Pattern(kBytes, seed);
        for (size_t off = 0; off < kBytes; off += 10000) {
          Put(**ca, data.substr(off, 10000));
          Put(**cb, data.substr(off, 10000));
        }
        (*ca)->CloseWrite().IgnoreError();
        (*cb)->CloseWrite().IgnoreError();
        (*ca)->Close().IgnoreError();
        (*cb)->Close().IgnoreError();
      }
    });
  }
  senders.clear();
  serve_a.Join();
  serve_b.Join();
  EXPECT_EQ(good.load(), 2 * kThreads * kRounds);
}

TEST(MultiplexerTest, SlowReaderThrottlesOnlyItsChannel) {
  Link link;
  auto [slow_w, slow_r] = link.Pair(Unix("slow"));
  auto [fast_w, fast_r] = link.Pair(Unix("fast"));
  const std::string big = Pattern(1 << 20, 1);
  std::atomic<bool> slow_done{false};
  base::Task slow_writer("slow writer", [&] {
    EXPECT_EQ(Put(*slow_w, big).n, big.size());
    slow_done = true;
  });
  base::Task fast_writer("fast writer", [&] {
    Put(*fast_w, big);
    fast_w->CloseWrite().IgnoreError();
  });
  EXPECT_EQ(ReadAll(*fast_r), big);
  // The slow channel holds no more than it granted.
  EXPECT_FALSE(slow_done.load());
  EXPECT_LE(slow_r->Buffered(), kDefaultWindow);
  EXPECT_EQ(ReadN(*slow_r, big.size()), big);
  slow_writer.Join();
  EXPECT_TRUE(slow_done.load());
}

// A reader that takes its first payload and then stops reading with its next one at hand
// must not hold back the frames behind it: the loop takes over.
TEST(MultiplexerTest, AReaderThatStopsWithItsNextPayloadAtHandHoldsBackNoOtherChannel) {
  Link link;
  auto [a_w, a_r] = link.Pair(Unix("a"));
  auto [b_w, b_r] = link.Pair(Unix("b"));
  const std::string first = Pattern(1000, 1), second = Pattern(1000, 2);
  std::string got_first;
  // Waiting before the bytes come, the reader holds the link when they do.
  base::Task reader("a reader", [&] { got_first = ReadN(*a_r, first.size()); });
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(Put(*a_w, first).err);
  ASSERT_FALSE(Put(*a_w, second).err);
  ASSERT_FALSE(Put(*b_w, "behind").err);
  reader.Join();
  EXPECT_EQ(got_first, first);
  ASSERT_TRUE(b_r->SetReadDeadline(base::Now() + 5s).ok());
  EXPECT_EQ(ReadN(*b_r, 6), "behind");
  EXPECT_EQ(ReadN(*a_r, second.size()), second);
}

TEST(MultiplexerTest, Deadlines) {
  Link link;
  auto [h, e] = link.Pair(Unix("d"));
  // Nobody accepts: no credit, so the write waits and times out having sent nothing.
  auto c = link.host->Dial(Unix("never-accepted"));
  ASSERT_TRUE(c.ok());
  (*c)->SetWriteDeadline(base::Now() + 20ms).IgnoreError();
  IO w = Put(**c, "x");
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err, ErrTimeout);
  EXPECT_EQ(w.err.Message(), "i/o timeout");
  EXPECT_TRUE(netconn::IsTimeout(w.err));

  e->SetReadDeadline(base::Now() - 1s).IgnoreError();
  char buf[8];
  EXPECT_EQ(IO(e->Read(buf, sizeof buf)).err, ErrTimeout);
  ASSERT_FALSE(Put(*h, "abc").err);
  // A past deadline does not stop a read that finds bytes.
  IO r{};
  EXPECT_TRUE(testmain::WaitUntil([&] { return (r = e->Read(buf, sizeof buf)).n != 0; }));
  EXPECT_EQ(std::string(buf, r.n), "abc");
  // Clearing the deadline lets a read wait again; a new deadline wakes it.
  e->SetReadDeadline(base::Time{}).IgnoreError();
  base::Task later("deadline setter", [&] { e->SetReadDeadline(base::Now() - 1s).IgnoreError(); });
  EXPECT_EQ(IO(e->Read(buf, sizeof buf)).err, ErrTimeout);
}

// A thread that waits for what a channel's bytes bring about reads the link itself meanwhile:
// the frames that come are handled on it (the channel's change hook runs there) until its
// condition holds; it gives the link back at its deadline, and a kick from another thread has it
// ask its condition again on a link where nothing comes.
TEST(MultiplexerTest, AWaiterReadsTheLinkUntilItsConditionHoldsItsDeadlineOrAKick) {
  Link link;
  auto [h, e] = link.Pair(Unix("lead"));
  const auto deadline = [](auto d) { return base::UnixNano(base::Now() + d); };
  // A link taken by the loop's thread at that moment is not led: the waiter tries again.
  const auto leadUntil = [&](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < limit) h->LeadLink(done, deadline(60s));
    return done();
  };

  // Every answer arrives; nearly all are handled on the waiter's own thread (the loop's thread
  // may hold the link just as one starts to wait).
  std::atomic<bool> hookHere{false};
  const auto self = std::this_thread::get_id();
  h->OnChange([&](uint32_t) {
    if (std::this_thread::get_id() == self) hookHere = true;
  });
  for (int i = 0; i < 20 && !hookHere; i++) {
    base::Task answer("answer", [&] { EXPECT_FALSE(Put(*e, "pong").err); });
    EXPECT_TRUE(leadUntil([&] { return h->Buffered() >= 4; }));
    answer.Join();
    EXPECT_EQ(ReadN(*h, 4), "pong");
  }
  EXPECT_TRUE(hookHere) << "no answer was handled on the waiting thread";
  h->OnChange({});

  // Nothing comes: the deadline ends the wait, without the condition (a lead that missed it
  // would wait for ever).
  const int64_t until = deadline(30ms);
  while (base::UnixNano(base::Now()) < until) EXPECT_FALSE(h->LeadLink([] { return false; }, until));

  // Nothing comes and no deadline: only the kick brings the waiter back to its condition.
  std::atomic<bool> flag{false};
  base::Task kicker("kicker", [&] {
    flag = true;
    h->KickLinkLeader();
  });
  EXPECT_TRUE(leadUntil([&] { return flag.load(); }));
  kicker.Join();
}

TEST(MultiplexerTest, DialAndAcceptHonourContexts) {
  Link link;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task canceller("cancel", [&, cancel = cancel] { cancel(); });
  auto a = link.host->Accept(ctx);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), base::ErrCanceled);
  canceller.Join();
  auto d = link.host->DialContext(ctx, Unix("x"));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), base::ErrCanceled);
  auto ok = link.host->DialContext(link.ctx, Unix("y"));
  ASSERT_TRUE(ok.ok());
}

TEST(MultiplexerTest, PeerGoingAwayStopsTheMultiplexer) {
  CapturedLog::Get().Take();
  auto [a, b] = SocketPair();
  base::Result<std::shared_ptr<Multiplexer>> peer = base::Error::New("none");
  base::Task t("peer", [&, b = b] { peer = NewMultiplexer("p", NewFdTransport(b, b), PeerType::Engine); });
  auto m = NewMultiplexer("m", NewFdTransport(a, a), PeerType::Host);
  t.Join();
  ASSERT_TRUE(m.ok() && peer.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task run("run", [&, ctx = ctx] { (*m)->Run(ctx); });
  // The peer vanishes at a frame boundary (with nothing of ours left unread, which a
  // socket would report as a reset).
  (*peer)->Close().IgnoreError();
  base::Task acc("accept", [&] { EXPECT_EQ((*m)->Accept(base::Context::Background()).error(), ErrMultiplexerNotRunning); });
  run.Join();
  acc.Join();
  EXPECT_FALSE((*m)->IsRunning());
  EXPECT_EQ((*m)->Dial(Unix("y")).error().Message(), "connection refused");
  EXPECT_FALSE(CapturedLog::Get().Matching("disconnected data connection: multiplexer is offline").empty());
  EXPECT_TRUE(CapturedLog::Get().Matching("Multiplexer main loop failed").empty());
  cancel();
}

TEST(MultiplexerTest, UDPChannelsCarryDatagrams) {
  Link link;
  Destination d{.Proto = ProtoUDP, .IP = {10, 0, 0, 1}, .Port = 53};
  auto [h, e] = link.Pair(d);
  auto* hu = dynamic_cast<UDPEncapsulator*>(h.get());
  auto* eu = dynamic_cast<UDPEncapsulator*>(e.get());
  ASSERT_TRUE(hu && eu);
  ASSERT_FALSE(IO(hu->WriteToUDP("query", 5, UDPAddr{.IP = {192, 168, 1, 2}, .Port = 4000})).err);
  ASSERT_FALSE(Put(*hu, "plain").err);
  char buf[64];
  UDPAddr from;
  IO r = eu->ReadFromUDP(buf, sizeof buf, &from);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, r.n), "query");
  EXPECT_EQ(from, (UDPAddr{.IP = {192, 168, 1, 2}, .Port = 4000}));
  r = eu->ReadFromUDP(buf, sizeof buf, &from);
  EXPECT_EQ(std::string(buf, r.n), "plain");
  EXPECT_EQ(from, UDPAddr{});

  // Datagrams sent before any is read arrive in one piece each, in order: small ones that one
  // channel read brings in together, one larger than what a read takes in ahead, and one
  // larger than the reader's buffer, cut to it.
  std::vector<std::string> sent;
  for (int i = 0; i < 200; i++) sent.push_back(std::string(static_cast<size_t>(i % 50 + 1), static_cast<char>('a' + i % 26)));
  sent.insert(sent.begin() + 100, std::string(40000, 'L'));
  sent.push_back(std::string(3000, 'T'));
  sent.push_back("last");
  base::Task writer("udp writer", [&] {
    for (size_t i = 0; i < sent.size(); i++)
      ASSERT_FALSE(IO(hu->WriteToUDP(sent[i].data(), sent[i].size(), UDPAddr{.IP = {10, 0, 0, 9}, .Port = static_cast<uint16_t>(i)})).err);
  });
  std::vector<char> big(50000);
  for (size_t i = 0; i < sent.size(); i++) {
    const size_t cap = sent[i].size() == 3000 ? 1000 : big.size();
    r = eu->ReadFromUDP(big.data(), cap, &from);
    ASSERT_FALSE(r.err) << i;
    EXPECT_EQ(std::string(big.data(), r.n), sent[i].substr(0, cap)) << i;
    EXPECT_EQ(from.Port, static_cast<uint16_t>(i));
  }
  writer.Join();
  EXPECT_EQ(hu->SetReadBuffer(1).Message(), "udpEncapsulator.SetReadBuffer not supported");
  EXPECT_EQ(hu->SetWriteBuffer(1).Message(), "udpEncapsulator.SetWriteBuffer not supported");
  EXPECT_TRUE(hu->CloseWrite().ok());
  ASSERT_TRUE(hu->Close().ok());
  EXPECT_EQ(IO(hu->WriteToUDP("x", 1, UDPAddr{})).err, base::ErrEOF);
}

// Records laid down together go in one write and come out one datagram each; without the
// credit for all of them, a write that may not wait sends nothing and says so without an error.
TEST(MultiplexerTest, RecordsWrittenTogetherArriveOneDatagramEach) {
  Link link;
  auto [h, e] = link.Pair(Destination{.Proto = ProtoUDP, .IP = {10, 0, 0, 1}, .Port = 53});
  auto* hu = dynamic_cast<UDPEncapsulator*>(h.get());
  auto* eu = dynamic_cast<UDPEncapsulator*>(e.get());
  ASSERT_TRUE(hu && eu);
  auto records = [](const std::vector<std::string>& payloads) {
    std::string out;
    for (const auto& p : payloads) {
      char head[kPlainDatagramHead];
      PutPlainDatagramHead(head, p.size());
      out.append(head, sizeof head).append(p);
    }
    return out;
  };
  // The large ones take nearly all of a datagram channel's credit; the next two must wait for it.
  std::vector<std::string> first = {"a", "", std::string(300, 'b')};
  for (size_t i = 0; i < (kUDPWindow - 331) / 60010; i++) first.push_back(std::string(60000, static_cast<char>('c' + i % 20)));
  const std::vector<std::string> later = {std::string(60000, 'z'), "h"};
  const std::string one = records(first), two = records(later);
  IO w = hu->WriteRecords(one.data(), one.size(), true);  // the peer's first grant may be on its way
  ASSERT_FALSE(w.err);
  ASSERT_EQ(w.n, one.size());
  w = hu->WriteRecords(two.data(), two.size(), false);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 0u);
  base::Task writer("records", [&] {
    IO r = hu->WriteRecords(two.data(), two.size(), true);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, two.size());
  });
  std::vector<std::string> all = first;
  all.insert(all.end(), later.begin(), later.end());
  std::vector<char> buf(65507);
  for (size_t i = 0; i < all.size(); i++) {
    UDPAddr from{.IP = {1}};
    IO r = eu->ReadFromUDP(buf.data(), buf.size(), &from);
    ASSERT_FALSE(r.err) << i;
    EXPECT_EQ(std::string(buf.data(), r.n), all[i]) << i;
    EXPECT_EQ(from, UDPAddr{}) << i;
  }
  writer.Join();
  ASSERT_TRUE(hu->Close().ok());
  EXPECT_EQ(IO(hu->WriteRecords(two.data(), two.size(), false)).err, base::ErrEOF);
}

// Datagrams read in place come whole and in order, however the peer's writes cut the records:
// a burst of more records than one read returns, a record whose head and payload are split
// across frames, the largest datagram, and a plain read in between that goes on where the
// datagrams read in place ended.
TEST(MultiplexerTest, DatagramsReadInPlaceComeWholeAcrossFramesAndBatches) {
  Link link;
  auto [h, e] = link.Pair(Destination{.Proto = ProtoUDP, .IP = {10, 0, 0, 1}, .Port = 53});
  auto* hu = dynamic_cast<UDPEncapsulator*>(h.get());
  auto* eu = dynamic_cast<UDPEncapsulator*>(e.get());
  ASSERT_TRUE(hu && eu);
  auto record = [](const std::string& p) {
    char head[kPlainDatagramHead];
    PutPlainDatagramHead(head, p.size());
    return std::string(head, sizeof head) + p;
  };
  std::vector<std::string> sent;
  std::string burst;
  for (int i = 0; i < 150; i++) {
    sent.push_back(Pattern(static_cast<size_t>(i % 40), i));
    burst += record(sent.back());
  }
  const std::string split = Pattern(5000, 7), largest = Pattern(65507, 9), after = "after";
  sent.push_back(split);
  sent.push_back(largest);
  sent.push_back("addressed");
  sent.push_back(after);
  base::Task writer("records", [&] {
    EXPECT_FALSE(IO(hu->WriteRecords(burst.data(), burst.size(), true)).err);
    const std::string r = record(split) + record(largest);
    // Cuts inside the first head, inside its payload, and inside the next head.
    for (auto [from, to] : {std::pair<size_t, size_t>{0, 3}, {3, 900}, {900, 5012}, {5012, r.size()}}) {
      EXPECT_FALSE(IO(hu->WriteRecords(r.data() + from, to - from, true)).err);
    }
    EXPECT_FALSE(IO(hu->WriteToUDP("addressed", 9, UDPAddr{.IP = {192, 168, 1, 2}, .Port = 4000})).err);
    EXPECT_FALSE(IO(hu->WriteRecords(record(after).data(), record(after).size(), true)).err);
  });
  std::vector<std::string> got;
  iovec d[64];
  while (got.size() < sent.size() - 1) {
    IO r = eu->ReadDatagrams(d, 64);
    ASSERT_FALSE(r.err) << got.size();
    ASSERT_GT(r.n, 0u);
    ASSERT_LE(r.n, 64u);
    for (size_t i = 0; i < r.n; i++) got.emplace_back(static_cast<const char*>(d[i].iov_base), d[i].iov_len);
    if (got.size() == sent.size() - 2) break;  // the addressed one comes next
  }
  ASSERT_EQ(got.size(), sent.size() - 2);
  char buf[64];
  UDPAddr from;
  IO r = eu->ReadFromUDP(buf, sizeof buf, &from);
  ASSERT_FALSE(r.err);
  got.emplace_back(buf, r.n);
  EXPECT_EQ(from, (UDPAddr{.IP = {192, 168, 1, 2}, .Port = 4000}));
  r = eu->ReadDatagrams(d, 64);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.n, 1u);
  got.emplace_back(static_cast<const char*>(d[0].iov_base), d[0].iov_len);
  writer.Join();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(got[i], sent[i]) << i;
  // The peer's end ends the reads; a record it cut short is an error, not a datagram.
  const std::string cut = record("never whole").substr(0, 8);
  ASSERT_FALSE(IO(hu->WriteRecords(cut.data(), cut.size(), true)).err);
  ASSERT_TRUE(hu->Close().ok());
  EXPECT_EQ(IO(eu->ReadDatagrams(d, 64)).err, base::ErrUnexpectedEOF);
}

TEST(MultiplexerTest, CloseChannelsEndsChannelsLocallyAndToleratesThePeersLaterClose) {
  CapturedLog::Get().Take();
  Link link;
  auto [h, e] = link.Pair(Unix("x"));
  ASSERT_FALSE(Put(*h, "keep").err);
  EXPECT_EQ(ReadN(*e, 4), "keep");
  base::Task reader("blocked reader", [&] { EXPECT_EQ(ReadAll(*e), ""); });
  link.engine->CloseChannels();
  reader.Join();
  EXPECT_EQ(Put(*e, "x").err, base::ErrEOF);
  link.engine->CloseChannels();  // twice drops nothing more
  ASSERT_TRUE(e->Close().ok());
  EXPECT_EQ(link.engine->ChannelCount(), 0u);
  // The host's Close arrives for a channel the engine end has already forgotten.
  ASSERT_TRUE(h->Close().ok());
  // The link is still in use afterwards.
  auto [h2, e2] = link.Pair(Unix("y"));
  ASSERT_FALSE(Put(*h2, "still").err);
  EXPECT_EQ(ReadN(*e2, 5), "still");
  EXPECT_TRUE(link.engine->IsRunning());
  EXPECT_TRUE(CapturedLog::Get().Matching("unknown channel id").empty());
}

TEST(MultiplexerTest, LeakedChannelsIgnoreThePeersClose) {
  Link link;
  auto [h, e] = link.Pair(Unix("x"));
  link.engine->LeakOpenConnections();
  ASSERT_FALSE(Put(*h, "before").err);
  ASSERT_TRUE(h->Close().ok());
  EXPECT_EQ(ReadN(*e, 6), "before");
  // Writes still work and a read waits (no end of stream) until its deadline.
  EXPECT_FALSE(Put(*e, "after").err);
  e->SetReadDeadline(base::Now() + 30ms).IgnoreError();
  char buf[4];
  EXPECT_EQ(IO(e->Read(buf, sizeof buf)).err, ErrTimeout);
  EXPECT_EQ(link.engine->ChannelCount(), 1u);
}

// A leaked channel never hears the peer's Close; its own Close must still end the read that a
// relay task waits in, or that task (and the shutdown that joins it) waits for ever.
TEST(MultiplexerTest, ClosingALeakedChannelEndsItsOwnRead) {
  Link link;
  auto [h, e] = link.Pair(Unix("x"));
  link.engine->LeakOpenConnections();
  std::atomic<bool> ended{false};
  IO got;
  std::thread reader([&, e = e] {
    char buf[4];
    got = e->Read(buf, sizeof buf);
    ended = true;
  });
  ASSERT_TRUE(e->Close().ok());
  const bool done = testmain::WaitUntil([&] { return ended.load(); }, std::chrono::seconds(30));
  if (!done) e->SetReadDeadline(base::Now()).IgnoreError();  // frees the reader of a regression
  reader.join();
  EXPECT_TRUE(done) << "the read went on after its channel's Close";
  EXPECT_TRUE(base::Is(got.err, base::ErrEOF)) << got.err.Message();
  // The link stays in use.
  auto [h2, e2] = link.Pair(Unix("y"));
  ASSERT_FALSE(Put(*h2, "still").err);
  EXPECT_EQ(ReadN(*e2, 5), "still");
}

TEST(MultiplexerTest, OpenChannelsSeeTheirEndWhenTheLinkEnds) {
  Link link;
  auto [kept_h, kept_e] = link.Pair(Unix("kept"));
  // Only the channels open when the owner asked are kept across the link's end.
  link.engine->LeakOpenConnections();
  auto [h, e] = link.Pair(Unix("x"));
  link.host->Close().IgnoreError();
  char buf[4];
  for (auto* c : {h.get(), e.get()}) {
    // A generous deadline only keeps a regression from hanging the test.
    c->SetReadDeadline(base::Now() + 10s).IgnoreError();
    IO r = c->Read(buf, sizeof buf);
    EXPECT_TRUE(r.err) << "the read saw data instead of the end";
    EXPECT_NE(r.err, ErrTimeout) << "the read was left waiting after the link ended";
  }
  link.engine_run.Join();
  kept_e->SetReadDeadline(base::Now() + 30ms).IgnoreError();
  EXPECT_EQ(IO(kept_e->Read(buf, sizeof buf)).err, ErrTimeout);
}

}  // namespace
}  // namespace norvak::socketforward::libproxy

namespace norvak::socketforward::libproxy {
namespace {

// A link over a socket pair, or over two pipes as over a child's standard streams. Writes of
// many sizes put frame headers at every offset of the link reader's refills, and the frames
// of a large write take the direct path.
TEST(TransportTest, DescriptorLinksCarryWritesOfAnySizeAndCloseWakesTheReader) {
  struct Case {
    const char* name;
    bool pipes;
  };
  const Case cases[] = {{"socket pair", false}, {"pipe pair", true}};
  const size_t sizes[] = {1, 7, 4083, 4096, 4097, 65536, 300000, 13};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    int host_r, host_w, engine_r, engine_w;
    if (tc.pipes) {
      int ab[2], ba[2];
      ASSERT_EQ(pipe2(ab, O_CLOEXEC), 0);
      ASSERT_EQ(pipe2(ba, O_CLOEXEC), 0);
      host_r = ba[0], host_w = ab[1], engine_r = ab[0], engine_w = ba[1];
    } else {
      auto [a, b] = SocketPair();
      host_r = host_w = a;
      engine_r = engine_w = b;
    }
    base::Result<std::shared_ptr<Multiplexer>> e = base::Error::New("none");
    base::Task t("engine end", [&] { e = NewMultiplexer("e", NewFdTransport(engine_r, engine_w), PeerType::Engine); });
    auto h = NewMultiplexer("h", NewFdTransport(host_r, host_w), PeerType::Host);
    t.Join();
    ASSERT_TRUE(h.ok() && e.ok());
    auto ctx = base::Context::Background();
    base::Task hr("h run", [&] { (*h)->Run(ctx); });
    base::Task er("e run", [&] { (*e)->Run(ctx); });
    auto c = (*h)->Dial(Unix("over-descriptors"));
    ASSERT_TRUE(c.ok());
    auto a = (*e)->Accept(ctx);
    ASSERT_TRUE(a.ok());
    std::string data;
    for (int round = 0; round < 3; round++) {
      for (size_t n : sizes) data += Pattern(n, static_cast<int>(data.size()));
    }
    base::Task w("writer", [&] {
      size_t off = 0;
      for (int round = 0; round < 3; round++) {
        for (size_t n : sizes) {
          EXPECT_EQ(IO((*c)->Write(data.data() + off, n)).n, n);
          off += n;
        }
      }
      (*c)->CloseWrite().IgnoreError();
    });
    // A stream out of step waits for bytes that never come: the deadline turns that into
    // a failure instead of a hang.
    ASSERT_TRUE(a->conn->SetReadDeadline(base::Now() + std::chrono::seconds(60)).ok());
    const std::string got = ReadAll(*a->conn);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the bytes differ";
    // Closing one end stops both receive loops: ours at once, the peer's at end of stream.
    // A writer still waiting for credit then fails.
    ASSERT_TRUE((*h)->Close().ok());
    hr.Join();
    er.Join();
    w.Join();
    EXPECT_FALSE((*e)->IsRunning());
  }
}

// A multiplexer nested in a channel of another, as port forwarding runs them.
TEST(TransportTest, NestedLinkOverAChannel) {
  Link outer;
  auto [h, e] = outer.Pair(Unix("data-link"));
  base::Result<std::shared_ptr<Multiplexer>> inner_e = base::Error::New("none");
  base::Task t("inner engine", [&, e = e] { inner_e = NewMultiplexer("local", NewConnTransport(e), PeerType::Engine); });
  auto inner_h = NewMultiplexer("local", NewConnTransport(h), PeerType::Host);
  t.Join();
  ASSERT_TRUE(inner_h.ok() && inner_e.ok());
  base::Task hr("inner h run", [&] { (*inner_h)->Run(outer.ctx); });
  base::Task er("inner e run", [&] { (*inner_e)->Run(outer.ctx); });
  auto c = (*inner_e)->Dial(Destination{.Proto = ProtoTCP, .IP = {172, 17, 0, 2}, .Port = 8080});
  ASSERT_TRUE(c.ok());
  auto a = (*inner_h)->Accept(outer.ctx);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->destination.String(), "TCP:172.17.0.2:8080");
  const std::string data = Pattern(400000, 9);
  base::Task w("writer", [&] {
    Put(**c, data);
    (*c)->CloseWrite().IgnoreError();
  });
  EXPECT_EQ(ReadAll(*a->conn), data);
  // Closing the inner link ends both inner loops and leaves the outer link running.
  ASSERT_TRUE((*inner_h)->Close().ok());
  hr.Join();
  er.Join();
  EXPECT_TRUE(outer.host->IsRunning());
}

}  // namespace
}  // namespace norvak::socketforward::libproxy
