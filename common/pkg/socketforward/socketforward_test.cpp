#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <thread>
#include <csignal>

#include "base/channel.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/socket/socket.h"
#include "common/pkg/socketforward/hostsockets.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/session.h"
#include "common/pkg/socketforward/virtual.h"
#include "platform/env_testing.h"

namespace norvak::socketforward {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<netconn::FdConn> a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = std::make_unique<netconn::FdConn>(fds[0], netconn::Addr{"unix", "a"}, netconn::Addr{"unix", "b"});
    b = std::make_unique<netconn::FdConn>(fds[1], netconn::Addr{"unix", "b"}, netconn::Addr{"unix", "a"});
  }
};

std::string ReadAll(netconn::Conn& c) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok()) return out;
    out.append(buf, *n);
  }
}

TEST(Negotiation, TablesOnTheWire) {
  struct Case {
    HostSockets table;
    std::string doc;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "{}\n"},
           {{{"x", {}}}, "{\n  \"x\": {}\n}\n"},
           {{{"b", {"b.sock", "unix:///h", true, true}}, {"a", {"a.sock", "", false, false}}},
            "{\n  \"a\": {\n    \"guest\": \"a.sock\"\n  },\n  \"b\": {\n    \"guest\": \"b.sock\",\n    \"host\": "
            "\"unix:///h\",\n    \"noopCloseWrite\": true,\n    \"failFastOnDial\": true\n  }\n}\n"},
       }) {
    Pair p;
    GlobalOpts host, engine;
    host.HostSockets = c.table;
    engine.PeerType = PeerType::Engine;
    base::Error engine_err;
    std::thread vm([&] { engine_err = negotiateServices(base::Context::Background(), *p.b, engine); });
    ASSERT_FALSE(negotiateServices(base::Context::Background(), *p.a, host));
    vm.join();
    ASSERT_FALSE(engine_err) << engine_err.Message();
    EXPECT_EQ(*engine.HostSockets, c.table);
    // The exact bytes: key, then N counting the final line feed, then the document.
    Pair q;
    std::thread h([&] { Write(c.table, *q.a).IgnoreError(); });
    ASSERT_TRUE(q.b->Write("\xed\xf2\x00\x00", 4).ok());
    char len[4];
    ASSERT_EQ(*q.b->Read(len, 4), 4u);
    EXPECT_EQ(uint32_t(uint8_t(len[0])) | uint32_t(uint8_t(len[1])) << 8, c.doc.size());
    std::string got;
    while (got.size() < c.doc.size()) {
      char buf[512];
      auto n = q.b->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      got.append(buf, *n);
    }
    h.join();
    EXPECT_EQ(got, c.doc);
  }
}

TEST(Negotiation, Failures) {
  {  // The VM end goes away before the key: nothing is written.
    Pair p;
    p.b->Close().IgnoreError();
    auto err = Write({}, *p.a);
    ASSERT_TRUE(err);
  }
  {  // A short table.
    Pair p;
    GlobalOpts engine;
    engine.PeerType = PeerType::Engine;
    std::thread h([&] {
      char key[4];
      p.a->Read(key, 4).IgnoreError();
      p.a->Write("\x10\x00\x00\x00{}", 6).IgnoreError();
      p.a->CloseWrite().IgnoreError();
    });
    auto err = negotiateServices(base::Context::Background(), *p.b, engine);
    h.join();
    EXPECT_EQ(err.Message(), "reading services from host: reading services json: unexpected EOF");
  }
  {  // A declared size past the limit is refused before any allocation.
    Pair p;
    HostSockets t;
    std::thread h([&] {
      char key[4];
      p.a->Read(key, 4).IgnoreError();
      p.a->Write("\xff\xff\xff\xff", 4).IgnoreError();
    });
    auto err = Read(t, *p.b);
    h.join();
    EXPECT_TRUE(err.Message().starts_with("reading services json: ")) << err.Message();
  }
  {  // The host waits for a VM that sends its key after the exchange's bound; the bound then
     // holds for the exchange.
    Pair p;
    GlobalOpts host, engine;
    engine.PeerType = PeerType::Engine;
    host.HostSockets = HostSockets{};
    base::Error engine_err;
    std::thread vm([&] {
      std::this_thread::sleep_for(600ms);  // the VM's forwarder starting late, not a synchronisation
      engine_err = negotiateServices(base::Context::Background(), *p.b, engine, 200ms);
    });
    EXPECT_FALSE(negotiateServices(base::Context::Background(), *p.a, host, 200ms));
    vm.join();
    EXPECT_FALSE(engine_err) << engine_err.Message();
    ASSERT_TRUE(engine.HostSockets.has_value());
  }
  {  // A host that sends the length and then stalls is given up on at the deadline.
    Pair p;
    GlobalOpts engine;
    engine.PeerType = PeerType::Engine;
    auto [stall, end_stall] = base::WithTimeout(base::Context::Background(), 20s);
    std::thread h([&, stall = stall] {
      char key[4];
      p.a->Read(key, 4).IgnoreError();
      p.a->Write("\x10\x00\x00\x00{", 5).IgnoreError();
      stall.Wait();
      p.a->Close().IgnoreError();
    });
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
    auto err = negotiateServices(ctx, *p.b, engine);
    end_stall();
    h.join();
    cancel();
    EXPECT_TRUE(netconn::IsTimeout(err)) << err.Message();
  }
}

TEST(GlobalOpts, Text) {
  GlobalOpts o;
  o.Addr = "listener://";
  o.WslDistro = "d";
  EXPECT_EQ(o.String(), "Addr=listener://, UseKernelCmdline=false, WslDistro=d");
  EXPECT_EQ(PeerTypeText(PeerType::Host), "host");
  EXPECT_EQ(PeerTypeText(PeerType::Engine), "engine");
  EXPECT_EQ(PeerTypeText(static_cast<PeerType>(7)), "unknown PeerType");
}

TEST(VirtualListeners, DialAcceptCloseAndReuse) {
  auto vl = NewVirtualListeners();
  EXPECT_EQ(vl->Dial("svc").error(), ErrConnectionRefused);
  auto l = vl->Listen("svc");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(vl->Listen("svc").error().Message(), "virtual listen address is already in use");
  EXPECT_EQ((*l)->Addr().Network(), "socketforward");
  EXPECT_EQ((*l)->Addr().String(), "svc");
  // Dials wait until accepted.
  std::unique_ptr<netconn::Conn> d1, d2;
  std::thread t1([&] { d1 = *vl->Dial("svc"); });
  auto a1 = (*l)->Accept(base::Context::Background());
  ASSERT_TRUE(a1.ok());
  std::thread t2([&] { d2 = *vl->Dial("svc"); });
  auto a2 = (*l)->Accept(base::Context::Background());
  ASSERT_TRUE(a2.ok());
  t2.join();
  t1.join();
  std::thread w([&] {
    (*a1)->Write("one", 3).IgnoreError();
    (*a1)->CloseWrite().IgnoreError();
  });
  EXPECT_EQ(ReadAll(*d1), "one");
  w.join();
  // Close refuses queued dials and later accepts; the name is free again.
  base::Error queued;
  std::thread t3([&] { queued = vl->Dial("svc").error(); });
  (*l)->Close().IgnoreError();
  t3.join();
  // Refused while queued, or refused by name once the listener is gone.
  EXPECT_TRUE(queued == base::ErrFileClosed || queued == ErrConnectionRefused);
  EXPECT_EQ((*l)->Accept(base::Context::Background()).error(), base::ErrFileClosed);
  EXPECT_EQ(vl->Dial("svc").error(), ErrConnectionRefused);
  EXPECT_TRUE(vl->Listen("svc").ok());
}

// Every kind of pair a listener may ask for carries bytes both ways and passes each end's
// half-close; a socket pair's ends are sockets, which a relay to a channel splices.
TEST(VirtualListeners, EachKindOfPairCarriesBothWays) {
  struct Case {
    const char* name;
    size_t buffer;
    bool sockets;
  };
  for (const Case& c : {Case{"unbuffered", 0, false}, Case{"buffered", 4096, false}, Case{"sockets", kSocketPair, true}}) {
    SCOPED_TRACE(c.name);
    auto vl = NewVirtualListeners();
    auto l = vl->Listen("svc", c.buffer);
    ASSERT_TRUE(l.ok());
    std::unique_ptr<netconn::Conn> dialled;
    std::thread d([&] { dialled = *vl->Dial("svc"); });
    auto accepted = (*l)->Accept(base::Context::Background());
    d.join();
    ASSERT_TRUE(accepted.ok());
    ASSERT_TRUE(dialled);
    for (netconn::Conn* end : {accepted->get(), dialled.get()}) {
      EXPECT_EQ(dynamic_cast<netconn::FdConn*>(end) != nullptr, c.sockets);
    }
    std::thread w([&] {
      (*accepted)->Write("to dialler", 10).IgnoreError();
      (*accepted)->CloseWrite().IgnoreError();
    });
    EXPECT_EQ(ReadAll(*dialled), "to dialler");
    w.join();
    std::thread back([&] {
      dialled->Write("to listener", 11).IgnoreError();
      dialled->CloseWrite().IgnoreError();
    });
    EXPECT_EQ(ReadAll(**accepted), "to listener");
    back.join();
  }
}

// The ready descriptor reads readable exactly while dials wait, so the loop can accept them in
// place of a thread; TryAccept never waits, and tells a closed listener apart from an idle one.
TEST(VirtualListeners, ReadyDescriptorTellsOfWaitingDialsAndTryAcceptNeverWaits) {
  auto vl = NewVirtualListeners();
  auto l = vl->Listen("ready");
  ASSERT_TRUE(l.ok());
  auto readable = [&](int timeout_ms) {
    pollfd p{(*l)->ReadyFd(), POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
  };
  EXPECT_FALSE(readable(0));
  EXPECT_FALSE((*l)->TryAccept().has_value());
  std::vector<std::unique_ptr<netconn::Conn>> dialled(2);
  std::vector<std::thread> dials;
  for (auto& d : dialled) dials.emplace_back([&] { d = *vl->Dial("ready"); });
  for (int accepted = 0; accepted < 2;) {
    ASSERT_TRUE(readable(30000)) << "a waiting dial left the descriptor unready";
    auto c = (*l)->TryAccept();
    if (!c) continue;  // the second dial has not queued yet
    ASSERT_TRUE(c->ok());
    ++accepted;
  }
  for (auto& t : dials) t.join();
  EXPECT_FALSE(readable(0)) << "no dial waits, yet the descriptor reads ready";
  (*l)->Close().IgnoreError();
  auto closed = (*l)->TryAccept();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->error(), base::ErrFileClosed);
}

TEST(VirtualListeners, UnblockAndCloseWakesAccept) {
  auto vl = NewVirtualListeners();
  auto l = vl->Listen("w");
  ASSERT_TRUE(l.ok());
  std::thread acc([&] { (*l)->Accept(base::Context::Background()).IgnoreError(); });
  socket::UnblockAndClose(**l);
  acc.join();
  EXPECT_EQ(vl->Dial("w").error(), ErrConnectionRefused);
}

TEST(VirtualListeners, ClosingKeepsWhatTheRegistryHeldAndLeavesANewerListener) {
  auto vl = NewVirtualListeners();
  // The caller lets go of its reference: the registry holds the last one while Close runs.
  listener* raw = nullptr;
  {
    auto l = vl->Listen("svc");
    ASSERT_TRUE(l.ok());
    raw = l->get();
  }
  EXPECT_FALSE(raw->Close());
  EXPECT_EQ(vl->Dial("svc").error(), ErrConnectionRefused);

  // A listener closed after another took its name does not take the newer one away.
  auto first = vl->Listen("svc");
  ASSERT_TRUE(first.ok());
  (*first)->Close().IgnoreError();
  auto second = vl->Listen("svc");
  ASSERT_TRUE(second.ok());
  (*first)->Close().IgnoreError();
  std::unique_ptr<netconn::Conn> dialed;
  std::thread d([&] { dialed = *vl->Dial("svc"); });
  EXPECT_TRUE((*second)->Accept(base::Context::Background()).ok());
  d.join();
}

TEST(ProxyStream, CountsBothWaysAndPassesHalfCloses) {
  Pair left, right;  // client <-> left.a | proxy(left.b, right.a) | right.b <-> server
  int64_t total = -1;
  std::thread proxy([&] { total = ProxyStream(base::Context::Background(), *left.b, *right.a); });
  std::thread server([&] {
    EXPECT_EQ(ReadAll(*right.b), "0123456789");
    right.b->Write("abcde", 5).IgnoreError();
    right.b->CloseWrite().IgnoreError();
  });
  ASSERT_TRUE(left.a->Write("0123456789", 10).ok());
  left.a->CloseWrite().IgnoreError();
  EXPECT_EQ(ReadAll(*left.a), "abcde");
  server.join();
  proxy.join();
  EXPECT_EQ(total, 15);
}

TEST(ProxyStream, EndedContextClosesBoth) {
  Pair left, right;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread proxy([&] { ProxyStream(ctx, *left.b, *right.a); });
  cancel();
  proxy.join();
  char buf[4];
  EXPECT_EQ(left.a->Read(buf, 4).error(), base::ErrEOF);
  EXPECT_EQ(right.b->Read(buf, 4).error(), base::ErrEOF);
}

struct Recorder : OnUserActivity {
  std::string name;
  std::vector<std::string>* seen;
  Recorder(std::string n, std::vector<std::string>* s) : name(std::move(n)), seen(s) {}
  base::Error OnTimedActivity(const base::Context&, const TimedActivity& a) override {
    seen->push_back(name + ":" + a.Name + ":" + std::to_string(a.Duration.count()));
    return base::Error::New("ignored");
  }
};

// Between two sockets the proxy moves bytes without reading them itself, unless a wrapper
// must see every read and write: then it copies, and the wrapper's hooks are told.
TEST(ProxyStream, CarriesALargeStreamThroughEachKindOfWrapper) {
  struct Case {
    const char* name;
    bool idle;  // wrapped in an idle connection, else in a plain pass-through
  };
  for (const Case& c : {Case{"pass-through", false}, Case{"idle", true}}) {
    SCOPED_TRACE(c.name);
    Pair left, right;
    std::vector<std::string> seen;
    std::shared_ptr<netconn::Conn> inner(std::move(left.b));
    std::unique_ptr<netconn::Conn> wrapped = std::make_unique<netconn::PassThroughConn>(inner);
    if (c.idle) wrapped = NewIdleConn(std::move(wrapped), "svc", {std::make_shared<Recorder>("h", &seen)});
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 131 + (i >> 12));
    int64_t total = -1;
    std::thread proxy([&] { total = ProxyStream(base::Context::Background(), *wrapped, *right.a); });
    std::thread client([&] {
      EXPECT_TRUE(left.a->Write(data.data(), data.size()).ok());
      left.a->CloseWrite().IgnoreError();
    });
    std::string got = ReadAll(*right.b);
    right.b->CloseWrite().IgnoreError();
    client.join();
    proxy.join();
    EXPECT_EQ(total, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
    EXPECT_EQ(!seen.empty(), c.idle);
  }
}

TEST(IdleConn, HooksInOrderBeforeEveryReadAndWrite) {
  Pair p;
  std::vector<std::string> seen;
  auto c = NewIdleConn(std::move(p.a), "svc",
                       {std::make_shared<Recorder>("h1", &seen), std::make_shared<Recorder>("h2", &seen)});
  ASSERT_TRUE(c->Write("x", 1).ok());
  char buf[2];
  ASSERT_TRUE(p.b->Read(buf, 2).ok());
  ASSERT_TRUE(p.b->Write("y", 1).ok());
  ASSERT_TRUE(c->Read(buf, 2).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"h1:write/svc:60000000000", "h2:write/svc:60000000000",
                                            "h1:read/svc:60000000000", "h2:read/svc:60000000000"}));
}

TEST(DialRemote, WaitsForAServerUntilTheContextEnds) {
  EXPECT_FALSE(RemoteDialsServed());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30ms);
  auto c = DialRemote(ctx, "/nothing.sock");
  cancel();
  EXPECT_EQ(c.error(), base::ErrDeadlineExceeded);
}

// Dials that wait for a session are registrations of the event loop: a crowd of them adds no
// thread, each ends with its own context, and one withdrawn never hears back.
TEST(DialRemote, WaitingDialsHoldNoThreadAndEachEndsWithItsContext) {
  auto threads = [] { return testmain::ThreadsNamed({""}).size(); };
  {
    // The event loop and its pool as any dial finds them.
    auto [warm, cancel] = base::WithTimeout(base::Context::Background(), 1ms);
    EXPECT_FALSE(DialRemote(warm, "/nothing.sock").ok());
    cancel();
  }
  const size_t before = threads();
  constexpr int kDials = 50;
  base::Channel<std::pair<int, base::Error>> ended(kDials);
  std::vector<base::CancelFunc> cancels;
  std::vector<PendingDial> dials;
  for (int i = 0; i < kDials; ++i) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancels.push_back(cancel);
    dials.push_back(DialRemoteLater("test remote dial", ctx, "/nothing.sock", {},
                                    [&ended, i](base::Result<std::unique_ptr<netconn::Conn>> c) {
                                      (void)ended.TrySend({i, c.ok() ? base::Error::New("connected") : c.error()});
                                    }));
  }
  std::atomic<bool> heard{false};
  auto [kept, keep] = base::WithCancel(base::Context::Background());
  PendingDial withdrawn =
      DialRemoteLater("test remote dial", kept, "/nothing.sock", {},
                      [&heard](base::Result<std::unique_ptr<netconn::Conn>>) { heard = true; });
  EXPECT_TRUE(testmain::WaitUntil([&] { return threads() <= before; }, 10s))
      << threads() << " threads, " << before << " before the dials";
  withdrawn.Reset();
  keep();
  // Each ends when its own context does, in the order they are cancelled.
  for (int i = kDials - 1; i >= 0; --i) {
    cancels[i]();
    auto e = ended.Recv();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->first, i);
    EXPECT_EQ(e->second, base::ErrCanceled) << e->second.Message();
  }
  dials.clear();
  EXPECT_FALSE(heard);
}

TEST(Session, SetUpFailures) {
  auto& log = logger::testing::CapturedLog::Get();
  struct Case {
    std::string addr;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"nothing", "setting up mux: setting up mux options: missing scheme in: \"nothing\""},
           {"%zz://x", "setting up mux: setting up mux options: parsing '%zz://x': "},
       }) {
    GlobalOpts o;
    o.Addr = c.addr;
    auto sf = SocketForward::New(o);
    auto err = sf->Run(base::Context::Background());
    EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    // Every later use gets the set-up's error.
    EXPECT_EQ("setting up mux: " + sf->DialRemote(base::Context::Background(), "x").error().Message(), err.Message());
  }
  // An unknown scheme is retried until the context ends.
  GlobalOpts o;
  o.Addr = "bogus://x";
  auto sf = SocketForward::New(o);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 250ms);
  EXPECT_EQ(sf->Run(ctx), base::ErrDeadlineExceeded);
  cancel();
  EXPECT_FALSE(log.Matching("cannot set up multiplexer, will retry in 100ms: ").empty());
}

// Writes into a string: the host's side of a link, written by hand.
class StringSink : public libproxy::ByteSink {
 public:
  base::Error WriteAll(const void* buf, size_t n) override {
    out.append(static_cast<const char*>(buf), n);
    return {};
  }
  std::string out;
};

TEST(Session, EngineSessionEndsWithItsMultiplexer) {
  // However the link ends, a clean end of stream or a host that breaks the protocol, the
  // VM's session must end so that its owner dials again; its published sockets must not
  // keep it waiting.
  for (bool protocol_error : {false, true}) {
    SCOPED_TRACE(protocol_error ? "protocol error" : "end of stream");
    platform::testing::TempDir dir;
    Pair p;
    GlobalOpts o;
    o.RWC = std::move(p.b);
    o.Addr = "rwc://";
    o.PeerType = PeerType::Engine;
    auto sf = SocketForward::New(o);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Channel<base::Error> ended(1);
    base::Task run("session", [&, ctx = ctx] { ended.Send(sf->Run(ctx)).IgnoreError(); });
    struct StopFirst {
      base::CancelFunc cancel;
      ~StopFirst() { cancel(); }
    } stop_first{cancel};

    ASSERT_FALSE(Write(HostSockets{{"svc", {dir.Join("svc.sock"), "", false, false}}}, *p.a));
    StringSink link;
    ASSERT_FALSE(libproxy::WriteHandshake(link, {}));
    ASSERT_TRUE(p.a->Write(link.out.data(), link.out.size()).ok());
    // The session is running once its service's socket is published.
    ASSERT_TRUE(testmain::WaitUntil([&] { return std::filesystem::exists(dir.Join("svc.sock")); }));
    if (protocol_error) {
      // A Close of a channel that was never opened.
      link.out.clear();
      libproxy::NewCloseFrame(PeerType::Host, 7).AppendTo(link.out);
      ASSERT_TRUE(p.a->Write(link.out.data(), link.out.size()).ok());
    } else {
      ASSERT_FALSE(p.a->CloseWrite());
    }
    auto [wait, stop] = base::WithTimeout(base::Context::Background(), 20s);
    auto err = ended.Recv(wait);
    stop();
    cancel();
    ASSERT_TRUE(err.has_value()) << "the session outlived its multiplexer";
    EXPECT_FALSE(*err) << err->Message();
  }
}

TEST(Session, EnginePublishesThroughItsOwnersPublisher) {
  // The VM publishes its services with its own publisher (its sockets admit the VM's
  // users); the session hands every service of the table to it.
  Pair p;
  GlobalOpts o;
  o.RWC = std::move(p.b);
  o.Addr = "rwc://";
  o.PeerType = PeerType::Engine;
  base::Channel<std::pair<std::string, std::string>> published(4);
  o.PublishProxy = [&](PeerType peer, const std::string& name,
                       const std::string& path) -> base::Result<std::shared_ptr<netconn::Listener>> {
    EXPECT_EQ(peer, PeerType::Engine);
    published.Send({name, path}).IgnoreError();
    return base::Error::New("published nowhere");
  };
  auto sf = SocketForward::New(o);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task run("session", [&, ctx = ctx] { sf->Run(ctx).IgnoreError(); });
  ASSERT_FALSE(Write(HostSockets{{"svc", {"/guest/svc.sock", "", false, false}}}, *p.a));
  StringSink link;
  ASSERT_FALSE(libproxy::WriteHandshake(link, {}));
  ASSERT_TRUE(p.a->Write(link.out.data(), link.out.size()).ok());
  auto [wait, stop] = base::WithTimeout(base::Context::Background(), 20s);
  auto got = published.Recv(wait);
  stop();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "svc");
  EXPECT_EQ(got->second, "/guest/svc.sock");
  cancel();
  p.a->Close().IgnoreError();
}

TEST(Session, StateBeforeRunAndExposures) {
  auto sf = SocketForward::New({});
  struct Buf : logger::Writer {
    std::string s;
    base::Partial<size_t> Write(std::string_view p) override {
      s.append(p);
      return {p.size(), {}};
    }
  } buf;
  ASSERT_FALSE(sf->DumpState(buf));
  EXPECT_EQ(buf.s, "no multiplexer\n");
  PortForward pf;
  pf.OutPath = "out";
  pf.InPath = "/in";
  pf.Annotation = "x";
  sf->Unexpose(pf);
  EXPECT_TRUE(sf->List().empty());
}

// ---- Two processes joined by the link ----

// The VM end gives up on a host that sends the table's length and then stalls, and ends
// the link, as the session's own negotiation does.
TEST(Negotiation, ThePeerEndsALinkThatStallsInTheTable) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_VM_DIR", dir.Join("vm"));
  auto l = socket::Listen("vsock", "1999");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  base::Command peer(NORVAK_SOCKETFORWARD_PEER, {"--guest-root", dir.Join("guest")});
  auto in = peer.StdinPipe();
  ASSERT_TRUE(in.ok());
  ASSERT_FALSE(peer.Start());
  auto c = (*l)->Accept(base::Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  char key[4];
  ASSERT_TRUE((*c)->Read(key, 4).ok());
  ASSERT_TRUE((*c)->Write("\x64\x00\x00\x00{", 5).ok());
  // Well past the peer's limit: a read that ends by this deadline means the peer held on.
  ASSERT_FALSE((*c)->SetReadDeadline(base::Now() + kNegotiationTimeout * 3));
  char b;
  auto n = (*c)->Read(&b, 1);
  ASSERT_FALSE(n.ok());
  EXPECT_FALSE(netconn::IsTimeout(n.error())) << "the link stayed open";
  (*in)->Close().IgnoreError();
  (*c)->Close().IgnoreError();
  peer.Wait().IgnoreError();
  (*l)->Close().IgnoreError();
}

class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("NORVAK_VM_DIR", dir_.Join("vm"));
    env_.Set("NORVAK_PIPE_DIR", dir_.Join("pipes"));
    StartHTTP();
    HostSockets table{
        {"http", {dir_.Join("guest/http.sock"), "unix://" + dir_.Join("http.sock"), false, false}},
        {"nohost", {dir_.Join("guest/nohost.sock"), "", false, false}},
    };
    auto l = socket::Listen("vsock", "1999");
    ASSERT_TRUE(l.ok()) << l.error().Message();
    GlobalOpts o;
    o.Listener = std::move(*l);
    o.Addr = "listener://";
    o.HostSockets = table;
    sf_ = SocketForward::New(o);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    runner_ = std::thread([this] { run_err_ = sf_->Run(ctx_); });
    dials_ = std::thread([this] { sf_->RunForwardingDials(ctx_).IgnoreError(); });
    peer_ = std::make_unique<base::Command>(NORVAK_SOCKETFORWARD_PEER, std::vector<std::string>{dir_.Join("vmecho.sock")});
    auto in = peer_->StdinPipe();
    ASSERT_TRUE(in.ok());
    peer_stdin_ = *in;
    ASSERT_FALSE(peer_->Start());
    ASSERT_TRUE(WaitForFile(dir_.Join("guest/http.sock")));
    ASSERT_TRUE(WaitForFile(dir_.Join("vmecho.sock")));
  }

  void TearDown() override {
    StopPeer();
    cancel_();
    if (runner_.joinable()) runner_.join();
    if (dials_.joinable()) dials_.join();
    if (http_) http_->Close().IgnoreError();
    if (http_thread_.joinable()) http_thread_.join();
  }

  void StopPeer() {
    if (!peer_) return;
    peer_stdin_->Close().IgnoreError();
    peer_->Wait().IgnoreError();
    peer_.reset();
  }

  // The peer creates its sockets when it is ready.
  static bool WaitForFile(const std::string& path) {
    return testmain::WaitUntil([&] { return std::filesystem::exists(path); });
  }

  // curl, in the VM's place, reaches the host's HTTP service through the link.
  void CurlThroughTheVM() {
    base::Command curl("curl", {"-sS", "--max-time", "20", "--unix-socket", dir_.Join("guest/http.sock"),
                                "http://vm/ping"});
    auto [out, err] = curl.Output();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(out, "hello from the host");
  }

  void StartHTTP() {
    auto l = socket::ListenUnix("unix://" + dir_.Join("http.sock"));
    ASSERT_TRUE(l.ok());
    http_ = std::move(*l);
    http_thread_ = std::thread([this] {
      base::TaskGroup conns;
      while (true) {
        auto c = http_->Accept(base::Context::Background());
        if (!c.ok()) break;
        conns.Go("http conn", [c = std::shared_ptr<netconn::Conn>(std::move(*c))](const base::Context&) {
          std::string req;
          char buf[1024];
          while (req.find("\r\n\r\n") == std::string::npos) {
            auto n = c->Read(buf, sizeof buf);
            if (!n.ok()) break;
            req.append(buf, *n);
          }
          std::string body = "hello from the host";
          std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
          c->Write(resp.data(), resp.size()).IgnoreError();
          c->Close().IgnoreError();
        });
      }
      conns.Stop();
    });
  }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::shared_ptr<SocketForward> sf_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Error run_err_;
  std::thread runner_, dials_;
  std::unique_ptr<base::Command> peer_;
  std::shared_ptr<base::PipeFile> peer_stdin_;
  std::unique_ptr<netconn::Listener> http_;
  std::thread http_thread_;
};

// The queue counts as served from the session's set-up to the end of its dial forwarding, and
// no longer: a stop then knows that nothing would reach the other end.
TEST_F(Link, TheQueueIsServedWhileASessionForwardsDials) {
  EXPECT_TRUE(testmain::WaitUntil([] { return RemoteDialsServed(); }));
  cancel_();
  runner_.join();
  dials_.join();
  EXPECT_FALSE(RemoteDialsServed());
}

TEST_F(Link, CurlReachesAHostHTTPServiceThroughTheVM) {
  auto& log = logger::testing::CapturedLog::Get();
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(CurlThroughTheVM());
  // A service with no host socket and no in-process listener is closed at once.
  base::Command refused("curl", {"-sS", "--max-time", "20", "--unix-socket", dir_.Join("guest/nohost.sock"),
                                 "http://vm/"});
  EXPECT_TRUE(refused.Output().second);
  // The host logs after it has closed the channel.
  EXPECT_TRUE(testmain::WaitUntil([&] {
    return !log.Matching("host: nohost: service has no listener in the backend and no defined host socket").empty();
  }));
}

TEST_F(Link, InProcessListenerAnswersBeforeTheHostSocket) {
  auto l = Listen("http");
  ASSERT_TRUE(l.ok());
  std::thread server([&] {
    auto c = (*l)->Accept(base::Context::Background());
    ASSERT_TRUE(c.ok());
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nvl";
    char buf[1024];
    (*c)->Read(buf, sizeof buf).IgnoreError();
    (*c)->Write(resp.data(), resp.size()).IgnoreError();
    (*c)->Close().IgnoreError();
  });
  base::Command curl("curl", {"-sS", "--max-time", "20", "--unix-socket", dir_.Join("guest/http.sock"), "http://vm/"});
  auto [out, err] = curl.Output();
  server.join();
  (*l)->Close().IgnoreError();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "vl");
}

TEST_F(Link, SocatOverTCPReachesAVMEchoServiceThroughForwardedDials) {
  auto tcp = socket::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(tcp.ok());
  std::shared_ptr<netconn::Listener> l = std::move(*tcp);
  std::string echo = dir_.Join("vmecho.sock");
  std::thread relay([&] {
    base::TaskGroup conns;
    while (true) {
      auto c = l->Accept(base::Context::Background());
      if (!c.ok()) break;
      conns.Go("relay conn", [&, c = std::shared_ptr<netconn::Conn>(std::move(*c))](const base::Context&) {
        auto remote = DialRemote(ctx_, echo);
        if (remote.ok()) ProxyStream(ctx_, *c, **remote);
      });
    }
    conns.Stop();
  });
  std::string addr = l->Addr().String();
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      std::string msg = "ping " + std::to_string(i) + "\n";
      std::string in_path = dir_.Join("in" + std::to_string(i));
      { std::ofstream(in_path) << msg; }
      int in_fd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
      base::Command socat("socat", {"-t", "5", "-T", "20", "-", "TCP:" + addr});
      socat.Stdin = base::Stdio::Fd(in_fd);
      auto [out, err] = socat.Output();
      ::close(in_fd);
      if (!err && out == msg) ++good;
      else ADD_FAILURE() << err.Message() << " [" << out << "]";
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 8);
  l->Close().IgnoreError();
  relay.join();
}

// An idle host session holds one thread, the one it runs on, which reads the link: the other
// end's channels are accepted from the event loop, and those served and ended leave nothing.
TEST_F(Link, AnIdleSessionHoldsNoThreadButTheOneItRunsOn) {
  auto beside = [] {
    return testmain::ThreadsBesideTheLoop().size();
  };
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(CurlThroughTheVM());
  auto c = DialRemote(ctx_, dir_.Join("vmecho.sock"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE((*c)->Write("x", 1).ok());
  char b;
  ASSERT_TRUE((*c)->Read(&b, 1).ok());
  (*c)->Close().IgnoreError();
  // Workers keep the name of the callback they ran for a moment.
  auto busy = [] {
    return testmain::ThreadsNamed({"http conn", "incoming channel", "proxy-to", "mux accept", "forwarded dials", "remote dial"});
  };
  EXPECT_TRUE(testmain::WaitUntil([&] { return busy().empty(); })) << base::Join(busy(), ", ");
  const size_t idle = beside();
  // What the session held is what its end lets go of.
  StopPeer();
  runner_.join();
  const size_t after = beside();
  EXPECT_LE(idle - after, 1u) << idle << " threads while idle, " << after << " once the session ended";
  EXPECT_FALSE(run_err_) << run_err_.Message();
}

TEST_F(Link, ManyChannelsAtOnceThenThePeerGoesAway) {
  const int kChannels = 64;
  std::string echo = dir_.Join("vmecho.sock");
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < kChannels; ++i) {
    ts.emplace_back([&, i] {
      auto c = DialRemote(ctx_, echo);
      if (!c.ok()) return;
      std::string msg(1000 + i * 97, static_cast<char>('a' + i % 26));
      std::thread w([&] {
        (*c)->Write(msg.data(), msg.size()).IgnoreError();
        (*c)->CloseWrite().IgnoreError();
      });
      std::string got = ReadAll(**c);
      w.join();
      (*c)->Close().IgnoreError();
      if (got == msg) ++good;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), kChannels);

  // The host's session ends without error when the peer dies with a channel open.
  auto open = DialRemote(ctx_, echo);
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE((*open)->Write("x", 1).ok());
  char b[1];
  ASSERT_TRUE((*open)->Read(b, 1).ok());
  ::kill(peer_->Pid(), SIGKILL);
  StopPeer();
  runner_.join();
  (*open)->Close().IgnoreError();
  EXPECT_FALSE(run_err_) << run_err_.Message();
}

// A forwarded connection that carries nothing holds no thread of the host session: its
// channel and its socket both wait on the event loop. Woken, it carries bytes both ways and
// passes each half-close on; the session's end closes what is still open, and Run returns
// only once those streams have ended.
TEST_F(Link, AnIdleIncomingChannelHoldsNoThreadAndWakesForBytesHalfClosesAndTheSessionsEnd) {
  // The host service, now one that keeps each connection for the test to drive.
  http_->Close().IgnoreError();
  http_thread_.join();
  http_.reset();
  std::filesystem::remove(dir_.Join("http.sock"));
  auto unixAddr = [](const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
  };
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un la = unixAddr(dir_.Join("http.sock"));
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  ASSERT_EQ(::listen(l, 8), 0);
  auto readToEnd = [](int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(r));
    return out;
  };
  auto writeAll = [](int fd, const std::string& s) {
    for (size_t off = 0; off < s.size();) {
      ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  };
  struct Ends {
    int client = -1, server = -1;
  };
  // client (the VM's side, through the peer) → link → host incoming channel → server.
  auto open = [&] {
    Ends e;
    e.client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un ga = unixAddr(dir_.Join("guest/http.sock"));
    EXPECT_EQ(::connect(e.client, reinterpret_cast<sockaddr*>(&ga), sizeof ga), 0);
    e.server = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(e.server, 0);
    // One exchange each way, so that both ways have run and parked again.
    for (auto [from, to] : {std::pair{e.client, e.server}, std::pair{e.server, e.client}}) {
      EXPECT_TRUE(writeAll(from, "hello"));
      char got[5];
      EXPECT_EQ(::recv(to, got, sizeof got, MSG_WAITALL), 5);
    }
    return e;
  };
  auto holders = [] { return testmain::ThreadsNamed({"incoming channel", "proxy-to"}); };

  // Each case: who ends the stream, and what both ends then read.
  enum End { kClientFirst, kServerFirst, kSessionEnds };
  struct Case {
    End end;
    size_t up, down;
  };
  const Case cases[] = {{kClientFirst, 3 << 20, 300001}, {kServerFirst, 1, 2 << 20}, {kClientFirst, 0, 0}};
  std::vector<Ends> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(open());
  const Ends last = open();  // left open for the session's end
  EXPECT_TRUE(testmain::WaitUntil([&] { return holders().empty(); })) << base::Join(holders(), ", ");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    const Ends e = idle[i];
    const std::string up(c.up, 'u'), down(c.down, 'd');
    const int first = c.end == kClientFirst ? e.client : e.server;
    const int second = first == e.client ? e.server : e.client;
    const std::string& first_says = first == e.client ? up : down;
    const std::string& second_says = first == e.client ? down : up;
    std::string second_heard;
    std::thread reader([&] {
      second_heard = readToEnd(second);  // the first end's half-close ends it
      EXPECT_TRUE(writeAll(second, second_says));
      ::shutdown(second, SHUT_WR);
    });
    EXPECT_TRUE(writeAll(first, first_says));
    ::shutdown(first, SHUT_WR);
    const std::string first_heard = readToEnd(first);
    reader.join();
    EXPECT_TRUE(second_heard == first_says) << second_heard.size() << " of " << first_says.size();
    EXPECT_TRUE(first_heard == second_says) << first_heard.size() << " of " << second_says.size();
    ::close(e.client);
    ::close(e.server);
  }
  cancel_();
  runner_.join();  // returns once the open stream has ended
  char b;
  EXPECT_EQ(::read(last.server, &b, 1), 0);
  ::close(last.client);
  ::close(last.server);
  ::close(l);
}

}  // namespace
}  // namespace norvak::socketforward
