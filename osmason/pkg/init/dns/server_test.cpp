/*
 * Tests the query mux and the UDP and TCP servers around it, first by calling the mux directly and
 * then through dig and raw sockets on loopback. Two handlers stand in for upstreams: one records
 * the names it is asked, so a test can tell where a query went, and one holds its callers until
 * enough of them are inside at once. Handlers run on the servers' threads while the test body
 * looks at the results, so their state sits behind a mutex. They have to outlive the mux and the
 * servers, which reach them through plain pointers.
 */
#include "osmason/pkg/init/dns/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "base/loop.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "osmason/pkg/init/dns/dns_testing.h"

namespace norvak::osmason::init::dns {
namespace {

// The result is dereferenced without a check, so the text has to be a valid name; the tests pass
// literals.
std::string W(std::string_view text) { return *NameFromText(text); }

using testing::Recorder;

// Answers "big.test" with many addresses and every other name with NXDOMAIN; over UDP
// the reply is cut to 512 bytes whatever the client's buffer.
class Zone : public Handler {
 public:
  explicit Zone(std::string tag) : tag_(std::move(tag)) {}
  void TCP(const base::Context&, ResponseWriter& w, const Msg& req) override { Answer(w, req, false); }
  void UDP(const base::Context&, ResponseWriter& w, const Msg& req) override { Answer(w, req, true); }

  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Records the name before it replies, so once a client holds its answer, Seen() already includes
  // that query.
  void Answer(ResponseWriter& w, const Msg& req, bool udp) {
    {
      std::lock_guard lock(mu_);
      // Kept in the client's spelling: the lowering below is only for the comparison.
      seen_.push_back(req.question.empty() ? "" : NameToText(req.question[0].name));
    }
    Msg r;
    if (LowerName(req.question[0].name) == W("big.test")) {
      r = ErrorReply(req, RcodeSuccess);
      r.recursion_available = true;
      // Even with its owner name compressed to a 2-byte pointer an A record takes 16 bytes, so 60
      // of them need 960 and cannot fit into a 512-byte reply. The last octet runs from 0 to 59,
      // which keeps the addresses distinct.
      for (int i = 0; i < 60; ++i) {
        r.answer.push_back({req.question[0].name, TypeA, ClassINET, 60, std::string{10, 1, 0, static_cast<char>(i)}});
      }
    } else {
      r = NameErrorReply(req);
    }
    // An OPT record belongs to the root name, a single zero byte, and its class field carries the
    // sender's UDP payload size, here 1232. It is added before the cut so that its own bytes count
    // towards the limit.
    if (IsEdns0(req)) r.extra.push_back({std::string(1, '\0'), TypeOPT, 1232, 0, ""});
    if (udp) Truncate(r, MinMsgSize);
    w.WriteMsg(r).IgnoreError();
  }

  std::string tag_;
  // Guards seen_, which UDP and TCP answers may append to while the test reads it.
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// A zone matches by whole labels, not by trailing text: xnorvak.internal ends in the zone's
// letters yet falls to the root zone, and so does internal, the zone's parent. Handlers are
// compared by address, so no reply is needed.
TEST(Dispatch, LongestZoneWinsWhateverTheCase) {
  Zone internal("internal"), other("other");
  ServeMux mux;
  ASSERT_FALSE(mux.Handle("norvak.internal.", &internal));
  ASSERT_FALSE(mux.Handle(".", &other));
  struct Case {
    std::string name;
    uint16_t type;
    Handler* want;
  } cases[] = {
      {"host.norvak.internal", TypeA, &internal},
      {"HOST.Norvak.INTERNAL", TypeAAAA, &internal},
      {"norvak.internal", TypeA, &internal},
      {"a.b.c.norvak.internal", TypeTXT, &internal},
      {"registry.example.com", TypeA, &other},
      {"internal", TypeA, &other},
      {"xnorvak.internal", TypeA, &other},
      // The DS record of a zone lives in its parent.
      {"norvak.internal", TypeDS, &other},
      {"sub.norvak.internal", TypeDS, &internal},
      {".", TypeNS, &other},
  };
  for (const auto& c : cases) {
    Msg req;
    req.question.push_back({W(c.name), c.type, ClassINET});
    EXPECT_EQ(mux.Match(req), c.want) << c.name << " type " << c.type;
  }
}

// With no "." zone registered there is nothing to fall back on. A message without a question has
// no name to match at all, and must get the same refusal.
TEST(Dispatch, RefusesWhatNoZoneTakes) {
  Zone internal("internal");
  ServeMux mux;
  ASSERT_FALSE(mux.Handle("norvak.internal", &internal));
  struct Case {
    std::string name;
    std::vector<Question> questions;
  } cases[] = {
      {"no question", {}},
      {"a name outside every zone", {{W("example.com"), TypeA, ClassINET}}},
  };
  for (const auto& c : cases) {
    Msg req;
    // The reply has to carry this id back, since a client pairs replies with queries by it.
    req.id = 99;
    req.question = c.questions;
    Recorder w;
    mux.Serve(w, req, false);
    ASSERT_EQ(w.written.size(), 1u) << c.name;
    EXPECT_EQ(w.written[0].rcode, RcodeRefused) << c.name;
    EXPECT_EQ(w.written[0].id, 99) << c.name;
    EXPECT_TRUE(w.written[0].response) << c.name;
  }
  // The refusals came from the mux itself: the zone was never asked.
  EXPECT_TRUE(internal.Seen().empty());
}

// A UDP socket and a TCP listener on one loopback port, served until the test ends.
class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(port_.ok()) << "no loopback port free for both UDP and TCP";
    // Both zones are registered before either server starts, so the serving tasks do not see the
    // mux change under them.
    ASSERT_FALSE(mux_.Handle("norvak.internal.", &internal_));
    ASSERT_FALSE(mux_.Handle(".", &other_));
    // Each Serve call blocks until its context ends, hence a task for each transport.
    group_.Go("udp", [this](const base::Context& ctx) { ServeUDP(ctx, port_.udp, mux_).IgnoreError(); });
    group_.Go("tcp", [this](const base::Context& ctx) { ServeTCP(ctx, port_.tcp, mux_).IgnoreError(); });
  }
  // Stops the tasks while the sockets, the mux and the zones they use still exist.
  void TearDown() override { group_.Stop(); }

  // Uses EXPECT because ASSERT cannot return from a function with a result; the output goes back
  // to the caller even after a failure.
  std::string Dig(std::vector<std::string> args) {
    std::string err;
    std::string out = port_.Dig(std::move(args), &err);
    EXPECT_TRUE(err.empty()) << err;
    return out;
  }

  testing::LoopbackPort port_;
  Zone internal_{"internal"}, other_{"other"};
  ServeMux mux_;
  base::TaskGroup group_;
};

using testing::FlagsLine;

// With +ignore dig shows the truncated UDP reply as it came. The fourth case leaves it out, so dig
// sees the TC flag, asks again over TCP and ends up with all 60 records.
TEST_F(Served, DigSeesTruncationOverUDPAndTheWholeAnswerOverTCP) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool truncated;
    // Left empty for cut replies, where the number of records that still fit is not checked.
    std::string answers;
  } cases[] = {
      // dig says its buffer is 4096 bytes; the reply still stops at 512.
      {"udp with a large edns buffer", {"+bufsize=4096", "+ignore", "big.test", "A"}, true, ""},
      {"udp without edns", {"+noedns", "+ignore", "big.test", "A"}, true, ""},
      {"tcp", {"+tcp", "big.test", "A"}, false, "ANSWER: 60,"},
      {"udp, retried over tcp", {"big.test", "A"}, false, "ANSWER: 60,"},
      {"mixed case", {"+tcp", "BiG.TeSt", "A"}, false, "ANSWER: 60,"},
  };
  for (const auto& c : cases) {
    std::string out = Dig(c.args);
    std::string flags = FlagsLine(out);
    ASSERT_FALSE(flags.empty()) << c.name << ":\n" << out;
    // The leading space ties the match to the start of a flag in dig's list, as in "qr tc rd".
    EXPECT_EQ(flags.find(" tc") != std::string::npos, c.truncated) << c.name << ": " << flags;
    if (!c.answers.empty()) {
      EXPECT_NE(flags.find(c.answers), std::string::npos) << c.name << ": " << flags;
    }
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << c.name << " (dig found the reply malformed):\n" << out;
  }
}

TEST_F(Served, NamesReachTheirZoneAndMissingOnesGetNXDOMAIN) {
  std::string out = Dig({"+tcp", "Host.Norvak.Internal", "AAAA"});
  EXPECT_NE(out.find("status: NXDOMAIN"), std::string::npos) << out;
  // The question comes back in the client's spelling, although the zone was chosen without regard
  // to case.
  EXPECT_NE(out.find(";Host.Norvak.Internal.\t\tIN\tAAAA"), std::string::npos) << out;
  out = Dig({"nope.example.com", "A"});
  EXPECT_NE(out.find("status: NXDOMAIN"), std::string::npos) << out;
  // EDNS answered with EDNS.
  EXPECT_NE(out.find("OPT PSEUDOSECTION"), std::string::npos) << out;
  // Comparing whole lists also shows that neither zone saw the other's query and that no query was
  // handled twice.
  EXPECT_EQ(internal_.Seen(), std::vector<std::string>{"Host.Norvak.Internal."});
  EXPECT_EQ(other_.Seen(), std::vector<std::string>{"nope.example.com."});
}

// What arrives over UDP in one datagram: a query far beyond 512 bytes is read whole and
// answered; a reply or bytes that are no message get nothing back, and the next query is
// answered as before.
TEST_F(Served, DatagramsAreReadWholeAndOnlyQueriesAreAnswered) {
  // The padding is the data of an extra TXT record. At 40000 bytes the message still fits into one
  // IPv4 UDP datagram, which carries at most 65507.
  auto packed = [](uint16_t id, bool response, size_t padding) {
    Msg m;
    m.id = id;
    m.response = response;
    m.question.push_back({W("big.example"), TypeA, ClassINET});
    if (padding > 0) m.extra.push_back({W("pad.example"), TypeTXT, ClassINET, 0, std::string(padding, 'x')});
    return *Pack(m);
  };
  struct Case {
    std::string name;
    // The malformed datagram is three bytes, short of the 12-byte DNS header; its length is given
    // explicitly because it starts with a NUL.
    std::string datagram;
    bool answered;
  } cases[] = {
      {"a query of 40 KB", packed(1, false, 40000), true},
      {"a reply", packed(2, true, 0), false},
      {"bytes that are no message", std::string("\x00\x03\x01", 3), false},
  };
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting a UDP socket lets the test use plain send and recv, and drops datagrams from any
  // other sender.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The ids of the answers that arrive within `ms`.
  auto answers = [&](int ms) {
    std::vector<uint16_t> ids;
    uint8_t buf[1024];
    // The timeout applies to each wait, not to the whole loop, which ends when a wait expires or
    // fails.
    for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, ms) == 1;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Covers a failed recv (-1) as well as anything shorter than a DNS header.
      if (n < 12) break;
      // The id is the first two bytes, high byte first: 0x00 0x64 gives 100.
      ids.push_back(static_cast<uint16_t>(buf[0] << 8 | buf[1]));
      if (ids.back() == 100) ms = 100;  // the next query's answer: anything else came before it or soon after
    }
    return ids;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::send(fd, c.datagram.data(), c.datagram.size(), 0), static_cast<ssize_t>(c.datagram.size()));
    // This query proves that the server survived the datagram before it, and its id 100 tells
    // answers() that little more can follow.
    std::string next = packed(100, false, 0);
    ASSERT_EQ(::send(fd, next.data(), next.size(), 0), static_cast<ssize_t>(next.size()));
    std::vector<uint16_t> got = answers(5000);
    // Queries may be answered side by side, so the two replies can arrive in either order.
    std::sort(got.begin(), got.end());
    std::vector<uint16_t> want = {100};
    // The expected id is read from the datagram itself: bytes 00 01 give 1, and want becomes {1,
    // 100}, still sorted. The inner casts keep a byte above 0x7f from being sign-extended.
    if (c.answered) want.insert(want.begin(), static_cast<uint16_t>(static_cast<uint8_t>(c.datagram[0]) << 8 |
                                                                     static_cast<uint8_t>(c.datagram[1])));
    EXPECT_EQ(got, want);
  }
  ::close(fd);
}

// No query is ever sent, so the end of the context alone has to wake both servers; if it did not,
// the joins would hang.
TEST(Serving, StopsWhenTheContextEnds) {
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port stays 0, so the kernel picks a free one for each socket.
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(tcp, 4), 0);
  ServeMux mux;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> returned{0};
  // The init-capture gives the task its own copy of the context, which is a structured binding
  // here.
  base::Task u("udp", [&, ctx = ctx] {
    ServeUDP(ctx, udp, mux).IgnoreError();
    ++returned;
  });
  base::Task t("tcp", [&, ctx = ctx] {
    ServeTCP(ctx, tcp, mux).IgnoreError();
    ++returned;
  });
  // This may come before a task has entered its Serve call, which must then return just the same.
  cancel();
  u.Join();
  t.Join();
  EXPECT_EQ(returned, 2);
  ::close(udp);
  ::close(tcp);
}

// Holds every query until `want` are being answered at once (SERVFAIL when they never are):
// a server that answers one at a time fails.
class Gate : public Handler {
 public:
  explicit Gate(int want) : want_(want) {}
  void TCP(const base::Context&, ResponseWriter& w, const Msg& req) override { Answer(w, req); }
  void UDP(const base::Context&, ResponseWriter& w, const Msg& req) override { Answer(w, req); }

 private:
  // inside_ only grows: once `want` queries have come in, later ones pass without waiting. With a
  // gate of 8 and 12 queries, the last four find the count already at 9 or more.
  void Answer(ResponseWriter& w, const Msg& req) {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    // The wait releases the mutex, which is what lets the other queries in to be counted.
    const bool together = cv_.wait_for(lock, std::chrono::seconds(5), [&] { return inside_ >= want_; });
    // Unlocked before the write, so a slow client does not hold up the other answers.
    lock.unlock();
    w.WriteMsg(ErrorReply(req, together ? RcodeSuccess : RcodeServerFailure)).IgnoreError();
  }

  const int want_;
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
};

// From the event loop: nothing waits on a thread of its own, eight queries that arrive together
// are answered together (and those beyond them once a worker is free), and the context's end
// stops the answering.
TEST(Serving, IdleHoldsNoThreadAnswersSeveralAtOnceAndStopsOnItsContext) {
  // A server able to run fewer than eight handlers at once leaves the gate short; its wait then
  // runs out and the SERVFAIL replies fail the NOERROR check below.
  constexpr int kTogether = 8;
  constexpr int kAtOnce = 12;
  struct Case {
    std::string name;
    std::string transport;
  } cases[] = {{"udp", "+notcp"}, {"tcp", "+tcp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackPort port;
    ASSERT_TRUE(port.ok());
    Gate gate(kTogether);
    ServeMux mux;
    ASSERT_FALSE(mux.Handle(".", &gate));
    // The loop's own thread and a worker are there before the count.
    std::promise<void> warm;
    auto timer = base::EventLoop::Process().After("warm", std::chrono::milliseconds(1), [&] { warm.set_value(); });
    warm.get_future().wait();
    const size_t before = testmain::ThreadsNamed({""}).size();

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto udp = StartUDP(ctx, port.udp, mux);
    auto tcp = StartTCP(ctx, port.tcp, mux);
    ASSERT_TRUE(udp.ok() && tcp.ok());
    auto serving = [] { return testmain::ThreadsNamed({"dns udp", "dns tcp"}); };
    // Polled rather than checked once, as a thread on its way out may still be counted.
    EXPECT_TRUE(testmain::WaitUntil([&] { return serving().empty() && testmain::ThreadsNamed({""}).size() <= before; },
                                    std::chrono::seconds(10)))
        << base::Join(serving(), ", ") << "; " << before << " threads before";

    // Sized up front so that each thread writes only its own element and needs no lock; the
    // strings are read after the joins.
    std::vector<std::string> outs(kAtOnce);
    {
      std::vector<std::thread> digs;
      for (int i = 0; i < kAtOnce; ++i) {
        digs.emplace_back([&, i] { outs[i] = port.Dig({c.transport, "q" + std::to_string(i) + ".test", "A"}); });
      }
      for (auto& d : digs) d.join();
    }
    for (const auto& out : outs) EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;

    cancel();
    std::string err;
    // Nobody should answer now: dig then prints no status and reports an error, and +time=1 keeps
    // each of its tries to a second.
    std::string out = port.Dig({c.transport, "+time=1", "late.test", "A"}, &err);
    EXPECT_EQ(out.find("status:"), std::string::npos) << out;
    EXPECT_FALSE(err.empty());
    udp->Stop();
    tcp->Stop();
  }
}

}  // namespace
}  // namespace norvak::osmason::init::dns
