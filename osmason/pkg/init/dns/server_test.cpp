#include "osmason/pkg/init/dns/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "base/task.h"
#include "osmason/pkg/init/dns/dns_testing.h"

namespace norvak::osmason::init::dns {
namespace {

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
  void Answer(ResponseWriter& w, const Msg& req, bool udp) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req.question.empty() ? "" : NameToText(req.question[0].name));
    }
    Msg r;
    if (LowerName(req.question[0].name) == W("big.test")) {
      r = ErrorReply(req, RcodeSuccess);
      r.recursion_available = true;
      for (int i = 0; i < 60; ++i) {
        r.answer.push_back({req.question[0].name, TypeA, ClassINET, 60, std::string{10, 1, 0, static_cast<char>(i)}});
      }
    } else {
      r = NameErrorReply(req);
    }
    if (IsEdns0(req)) r.extra.push_back({std::string(1, '\0'), TypeOPT, 1232, 0, ""});
    if (udp) Truncate(r, MinMsgSize);
    (void)w.WriteMsg(r);
  }

  std::string tag_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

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
    req.id = 99;
    req.question = c.questions;
    Recorder w;
    mux.Serve(w, req, false);
    ASSERT_EQ(w.written.size(), 1u) << c.name;
    EXPECT_EQ(w.written[0].rcode, RcodeRefused) << c.name;
    EXPECT_EQ(w.written[0].id, 99) << c.name;
    EXPECT_TRUE(w.written[0].response) << c.name;
  }
  EXPECT_TRUE(internal.Seen().empty());
}

// A UDP socket and a TCP listener on one loopback port, served until the test ends.
class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(port_.ok()) << "no loopback port free for both UDP and TCP";
    ASSERT_FALSE(mux_.Handle("norvak.internal.", &internal_));
    ASSERT_FALSE(mux_.Handle(".", &other_));
    group_.Go("udp", [this](const base::Context& ctx) { (void)ServeUDP(ctx, port_.udp, mux_); });
    group_.Go("tcp", [this](const base::Context& ctx) { (void)ServeTCP(ctx, port_.tcp, mux_); });
  }
  void TearDown() override { group_.Stop(); }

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

TEST_F(Served, DigSeesTruncationOverUDPAndTheWholeAnswerOverTCP) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool truncated;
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
  EXPECT_NE(out.find(";Host.Norvak.Internal.\t\tIN\tAAAA"), std::string::npos) << out;
  out = Dig({"nope.example.com", "A"});
  EXPECT_NE(out.find("status: NXDOMAIN"), std::string::npos) << out;
  // EDNS answered with EDNS.
  EXPECT_NE(out.find("OPT PSEUDOSECTION"), std::string::npos) << out;
  EXPECT_EQ(internal_.Seen(), std::vector<std::string>{"Host.Norvak.Internal."});
  EXPECT_EQ(other_.Seen(), std::vector<std::string>{"nope.example.com."});
}

TEST(Serving, StopsWhenTheContextEnds) {
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(tcp, 4), 0);
  ServeMux mux;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> returned{0};
  base::Task u("udp", [&, ctx = ctx] {
    (void)ServeUDP(ctx, udp, mux);
    ++returned;
  });
  base::Task t("tcp", [&, ctx = ctx] {
    (void)ServeTCP(ctx, tcp, mux);
    ++returned;
  });
  cancel();
  u.Join();
  t.Join();
  EXPECT_EQ(returned, 2);
  ::close(udp);
  ::close(tcp);
}

}  // namespace
}  // namespace norvak::osmason::init::dns
