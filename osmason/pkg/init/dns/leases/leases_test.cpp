/*
 * Checks policy matching, the deadline cache and the handler that joins them, without a real
 * packet filter or upstream. A canned upstream answers each query, the answer reaches a recorder,
 * and a filter in memory logs the calls that follow, so whole call sequences are compared, order
 * included. The cache tests pass computed times to Expire or let its timer run for milliseconds.
 * The last test drives the control API over a real Unix socket and counts policy fetches, so its
 * requests must keep their order.
 */
#include "osmason/pkg/init/dns/leases/leases.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/channel.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "osmason/pkg/init/dns/dns_testing.h"
#include "common/pkg/socketforward/virtual.h"
#include "platform/env_testing.h"

namespace norvak::osmason::init::dns::leases {
namespace {

using namespace std::chrono_literals;

// Goes through PolicyToDownload, so the tests also cover the parsing of each entry's text.
Download Policy(std::vector<std::string> allowed) {
  backend::registryaccess::Policy p;
  p.Enabled = true;
  for (auto& a : allowed) p.Access.Allowed.push_back({"", a});
  return PolicyToDownload(p);
}

TEST(Policy, NamesAndAddressesInPolicy) {
  auto d = Policy({"registry.example.com", ".mirror.test", "10.1.0.0/16", "fd00::/8"});
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"registry.example.com", true},   {"REGISTRY.Example.com.", true}, {"a.b.registry.example.com", true},
      {"evilregistry.example.com", false}, {"example.com", false},        {"x.mirror.test", true},
      {"10.1.200.3", true},             {"10.2.0.1", false},             {"fd12::1", true},
      {"fe80::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, d.Access.IsInPolicy(c.name)) << c.name;
  EXPECT_FALSE(Download{}.Access.IsInPolicy("anything.test")) << "an empty list allows nothing";
  EXPECT_TRUE(Policy({"0.0.0.0/0", "."}).Access.IsInPolicy("anything.test")) << "the allow-all list";
  std::vector<std::string> texts;
  for (const auto& v : d.Access.Allow) texts.push_back(v.String());
  EXPECT_EQ((std::vector<std::string>{"DNS registry.example.com.", "DNS .mirror.test.", "IPv4 10.1.0.0/16", "IPv6 fd00::/8"}),
            texts);
}

TEST(EndpointCache, LatestDeadlineWins) {
  endpointCache c;
  auto now = base::Now();
  c.Add("10.0.0.1", "first.test", now + 20s);
  c.Add("10.0.0.1", "second.test", now + 40s);
  c.Add("10.0.0.1", "earlier.test", now + 30s);  // changes nothing
  c.Add("10.0.0.2", "other.test", now + 30s);
  EXPECT_EQ("second.test", c.LookupName("10.0.0.1"));
  EXPECT_EQ("", c.LookupName("10.9.9.9"));
  EXPECT_TRUE(c.Expire(now + 25s).empty()) << "superseded deadlines are dropped silently";
  EXPECT_EQ(std::vector<std::string>{"10.0.0.2"}, c.Expire(now + 35s));
  EXPECT_EQ(std::vector<std::string>{"10.0.0.1"}, c.Expire(now + 45s));
  EXPECT_EQ("", c.LookupName("10.0.0.1"));
}

TEST(EndpointCache, ExpiryFollowsTheEarliestDeadline) {
  endpointCache c;
  c.Add("10.0.0.1", "late.test", base::Now() + 1h);
  base::Channel<std::vector<std::string>> expired(8);
  c.StartExpiring("test expiry", [&](std::vector<std::string> ips) { (void)expired.TrySend(std::move(ips)); });
  // An earlier deadline arrives while the timer is set for the hour; and one after it.
  c.Add("10.0.0.2", "soon.test", base::Now() + 50ms);
  c.Add("10.0.0.3", "later.test", base::Now() + 150ms);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  // Had the timer stayed set for the hour, the 10 s context would end this wait first.
  EXPECT_EQ(expired.Recv(ctx), std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(expired.Recv(ctx), std::vector<std::string>{"10.0.0.3"});
  // The callback refers to the channel, which is destroyed before the cache, so expiry has to stop
  // first.
  c.StopExpiring();
  EXPECT_EQ("late.test", c.LookupName("10.0.0.1"));
  cancel();
}

// Answers every query with a CNAME, two A records and an AAAA.
class Upstream : public dns::Handler {
 public:
  void TCP(const base::Context& ctx, ResponseWriter& w, const Msg& req) override { UDP(ctx, w, req); }
  void UDP(const base::Context&, ResponseWriter& w, const Msg& req) override {
    Msg m = req;
    m.response = true;
    const std::string& n = req.question.front().name;
    // The length is given because the address bytes hold a zero, where a plain literal would end:
    // 0a 01 00 01 is 10.1.0.1. The A records' TTLs, 5 s and 60 s, let a test tell their expiries
    // apart.
    m.answer = {RR{n, TypeCNAME, ClassINET, 30, n}, RR{n, TypeA, ClassINET, 5, std::string("\x0a\x01\x00\x01", 4)},
                RR{n, TypeA, ClassINET, 60, std::string("\x0a\x01\x00\x02", 4)},
                RR{n, TypeAAAA, ClassINET, 60, std::string(16, '\x01')}};
    w.WriteMsg(m).IgnoreError();
  }
};

using dns::testing::Recorder;

// The allow maps in memory: every call recorded.
class MemoryFilter : public ipFilter {
 public:
  explicit MemoryFilter(std::vector<std::string>* log) : log_(log) {}
  base::Error Add(const std::string& ip, const std::string& name) override {
    log_->push_back("Add " + ip + " " + name);
    ips_.push_back(ip);
    return {};
  }
  base::Error AddNet(const Net& n) override {
    log_->push_back("AddNet " + n.String());
    return {};
  }
  std::vector<std::string> ListIPs() override { return ips_; }
  base::Error Remove(const std::string& ip) override {
    log_->push_back("Remove " + ip);
    return {};
  }
  void RemoveAllIP() override {
    log_->push_back("RemoveAllIP");
    ips_.clear();
  }
  base::Error RemoveNet(const Net& n) override {
    log_->push_back("RemoveNet " + n.String());
    return base::Error::New("not there");
  }

 private:
  // Borrowed from the test, which can still read the calls after the handler has taken the filter;
  // it must outlive both.
  std::vector<std::string>* log_;
  std::vector<std::string> ips_;
};

Msg Query(const std::string& name) {
  Msg q;
  q.id = 7;
  q.question.push_back(Question{*NameFromText(name), TypeA, ClassINET});
  return q;
}

TEST(Handler, AnswersOpenAllowedAddressesOnly) {
  Upstream up;
  std::vector<std::string> calls;
  int fetched = 0;
  Options o;
  o.getPolicy = [&](const base::Context&) -> base::Result<Download> {
    ++fetched;
    return fetched == 1 ? Policy({"registry.example.com", "10.1.0.0/16"}) : Policy({"other.test", "fd00::/8"});
  };
  auto h = Handler::New(base::Context::Background(), &up, o, std::make_unique<MemoryFilter>(&calls));
  ASSERT_TRUE(h.ok()) << h.error().Message();
  // New has already fetched and applied the first policy. Its name entry makes no filter call
  // until an answer brings addresses.
  EXPECT_EQ((std::vector<std::string>{"AddNet 10.1.0.0/16", "RemoveAllIP"}), calls);
  calls.clear();

  Recorder w;
  auto before = base::Now();
  (*h)->UDP(base::Context::Background(), w, Query("a.registry.example.com"));
  ASSERT_EQ(1u, w.written.size());
  EXPECT_EQ(4u, w.written[0].answer.size()) << "the answer reaches the client unchanged";
  EXPECT_EQ((std::vector<std::string>{"Add 10.1.0.1 a.registry.example.com.", "Add 10.1.0.2 a.registry.example.com."}),
            calls);
  EXPECT_EQ("a.registry.example.com.", (*h)->allowed.LookupName("10.1.0.2"));
  // Each address stays 10 s past its own TTL.
  EXPECT_TRUE((*h)->allowed.Expire(before + 14s).empty());
  EXPECT_EQ(std::vector<std::string>{"10.1.0.1"}, (*h)->allowed.Expire(base::Now() + 16s));
  calls.clear();

  (*h)->TCP(base::Context::Background(), w, Query("elsewhere.test"));
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(calls.empty()) << calls.front();
  EXPECT_EQ("elsewhere.test.", (*h)->blocked.LookupName("10.1.0.1"));

  // A new policy: the old networks leave, the learned addresses are dropped.
  ASSERT_FALSE((*h)->UpdatePolicy(Policy({"10.2.0.0/16"})).Message().empty()) << "a failed removal is reported";
  // The failed RemoveNet does not stop the update: the new network is still added and the learned
  // addresses are still cleared.
  EXPECT_EQ((std::vector<std::string>{"RemoveNet 10.1.0.0/16", "AddNet 10.2.0.0/16", "RemoveAllIP"}), calls);
}

// The control server holds no thread while it waits for requests.
TEST(Handler, ControlAPIRefreshesThePolicy) {
  if (!base::LookPath("curl").ok()) GTEST_SKIP() << "needs curl";
  platform::testing::TempDir dir;
  std::string sock = dir.Join("dns-forwarder.sock");
  auto l = platform::ListenUnix(sock, 0600, nullptr);
  ASSERT_TRUE(l.ok());
  Upstream up;
  // Atomic because a refresh fetches on another thread than the one that reads the count.
  std::atomic<int> fetched{0};
  Options o;
  o.getPolicy = [&](const base::Context&) -> base::Result<Download> {
    // Fetch 1 comes from New, 2 from the first refresh and 3 from the second, the one that has to
    // fail.
    if (++fetched == 3) return base::Error::New("backend away");
    return Policy({"registry.example.com"});
  };
  o.listener = std::move(*l);
  o.ebpfUnavailable = "no blocked-packet maps here";  // nothing polls for them
  // The host's connections over the link arrive through a virtual listener.
  auto vl = socketforward::NewVirtualListeners();
  auto link = vl->Listen("/run/guest-services/dns-forwarder.sock");
  ASSERT_TRUE(link.ok());
  o.linkListener = *link;
  o.listenerPath = sock;
  auto h = Handler::New(base::Context::Background(), &up, o, std::make_unique<noopFilter>());
  ASSERT_TRUE(h.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error runErr;
  base::Task run("run", [&, ctx = ctx] { runErr = (*h)->Run(ctx); });
  auto post = [&](const std::string& path) {
    base::Command c("curl", {"-s", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}", "--retry", "20",
                             "--retry-connrefused", "--retry-delay", "0", "--unix-socket", sock, "-X", "POST",
                             "http://vm" + path});
    return c.Output().first;
  };
  EXPECT_EQ("200", post("/refresh"));
  EXPECT_EQ(2, fetched.load());
  // The control server waits on the event loop; only the link's bridge holds a thread.
  EXPECT_TRUE(testmain::WaitUntil([] { return testmain::ThreadsNamed({"errgroup"}).size() == 1; }, 10s))
      << base::Join(testmain::ThreadsNamed({""}), ", ");
  EXPECT_NE("200", post("/refresh")) << "the fetch's failure is answered";
  EXPECT_EQ("200", post("/diagnostics"));
  // Dials as the host does: the bridge carries the connection to the socket at listenerPath, where
  // the same control API answers.
  auto c = vl->Dial("/run/guest-services/dns-forwarder.sock");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // With HTTP/1.0 and no keep-alive the server closes after its reply, which ends the read loop
  // below.
  std::string req = "POST /diagnostics HTTP/1.0\r\nHost: vm\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE((*c)->Write(req.data(), req.size()).ok());
  std::string resp;
  char buf[1024];
  for (auto n = (*c)->Read(buf, sizeof buf); n.ok(); n = (*c)->Read(buf, sizeof buf)) resp.append(buf, *n);
  EXPECT_TRUE(resp.starts_with("HTTP/1.0 200") || resp.starts_with("HTTP/1.1 200")) << resp;
  // Run returns once ctx ends, and the join makes runErr complete before it is read. Ending by
  // cancellation is no error.
  cancel();
  run.Join();
  EXPECT_FALSE(runErr) << runErr.Message();
}

}  // namespace
}  // namespace norvak::osmason::init::dns::leases
