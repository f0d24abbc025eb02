/*
 * Checks the conversion to forwards, the bind counting, the pid and cookie lookups, and how the
 * dataplane attaches and cleans up. Most dataplane tests use a fake loader whose journal keeps a
 * text line per operation, and they judge the result by those lines. The LoadBPF test feeds raw
 * records through a fake reader and watches the resulting publications. The last test uses the
 * real loader, so it needs root and a cgroup v2 mount and is skipped without them.
 */
#include "osmason/pkg/init/hostnetwork/dataplane_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/task.h"
#include "base/testmain/wait.h"
#include "platform/ebpf/ebpf_testing.h"
#include "platform/ebpf/kernel_testing.h"
#include "platform/env_testing.h"
#include "platform/kernel/cgroup_testing.h"

namespace norvak::osmason::init::hostnetwork {
namespace {

namespace pe = platform::ebpf;
using dataplane::BindEvent;

// Derives the family from the address length, 10 for 16 bytes and 2 otherwise. v6only is taken as
// given, without the checks that decodeBindEvent makes.
BindEvent Bind(uint32_t type, uint32_t proto, std::vector<uint8_t> addr, uint16_t port, bool v6only = false) {
  BindEvent e;
  e.Type = type;
  e.Protocol = proto;
  e.Family = addr.size() == 16 ? 10 : 2;
  e.ListenAddr = std::move(addr);
  e.Port = port;
  e.V6Only = v6only;
  return e;
}

TEST(ToPortForward, ModeAddressesAndAnnotation) {
  // Sixteen zero bytes are the address ::, which must appear in brackets in the annotation but
  // bare in InIp.
  auto udp6 = toPortForward(Bind(1, 17, std::vector<uint8_t>(16), 5353, true));
  ASSERT_TRUE(udp6.ok());
  EXPECT_EQ("IPv6-only", udp6->Mode.String());
  EXPECT_EQ("localhost fwding - udp/[::]:5353", udp6->Annotation);
  EXPECT_EQ("::", udp6->InIp);
  auto tcp4 = toPortForward(Bind(1, 6, {0, 0, 0, 0}, 8080));
  ASSERT_TRUE(tcp4.ok());
  EXPECT_EQ("Dual-stack", tcp4->Mode.String());
  EXPECT_EQ("0.0.0.0", tcp4->OutIp);
  EXPECT_EQ(8080, tcp4->OutPort);
  EXPECT_EQ(8080, tcp4->InPort);
  // 132 is neither 6 nor 17, so the conversion must fail and name the number.
  auto sctp = toPortForward(Bind(1, 132, {0, 0, 0, 0}, 9));
  ASSERT_FALSE(sctp.ok());
  EXPECT_EQ("unsupported proto 132", sctp.error().Message());
}

// The fakes write to one list in call order, so the comparison covers what was called, how often
// and in which order.
TEST(Consumer, PublishesOncePerForwardUntilTheLastRelease) {
  std::vector<std::string> calls;
  LoadDeps d;
  d.exposeVolatile = [&](const base::Context&, const backend::ports::PortForward& f) {
    calls.push_back("expose " + f.Annotation);
    // Refusing port 53 alone drives the notification path while 8080 still succeeds.
    return f.InPort == 53 ? base::Error::New("in use") : base::Error{};
  };
  d.unexpose = [&](const base::Context&, const backend::ports::PortForward& f) {
    calls.push_back("unexpose " + f.Annotation);
    return base::Error{};
  };
  d.notify = [&](const base::Context&, const std::string& m, const std::string& type) {
    calls.push_back(type + ": " + m);
    return base::Error{};
  };
  consumer c(d);
  auto ctx = base::Context::Background();
  std::vector<uint8_t> any = {0, 0, 0, 0};
  c.handle(ctx, Bind(2, 6, any, 9999));  // never published: ignored
  c.handle(ctx, Bind(1, 6, any, 8080));
  c.handle(ctx, Bind(1, 6, any, 8080));
  c.handle(ctx, Bind(2, 6, any, 8080));
  // Two binds and one release leave a count of 1, so the first publication is still the only call.
  EXPECT_EQ((std::vector<std::string>{"expose localhost fwding - tcp/0.0.0.0:8080"}), calls);
  // The second release brings the count to 0 and withdraws the forward.
  c.handle(ctx, Bind(2, 6, any, 8080));
  // An unsupported protocol is logged and dropped before it is counted, so it adds nothing to the
  // list.
  c.handle(ctx, Bind(1, 132, any, 7));
  c.handle(ctx, Bind(1, 17, any, 53));
  EXPECT_EQ((std::vector<std::string>{
                "expose localhost fwding - tcp/0.0.0.0:8080", "unexpose localhost fwding - tcp/0.0.0.0:8080",
                "expose localhost fwding - udp/0.0.0.0:53",
                "PortConflict: Host Networking: failed to bind port 53 on the host. Check if it is already in use"}),
            calls);
}

TEST(NorvakdPID, TheWholeFileIsTheNumber) {
  platform::testing::TempDir dir;
  std::string f = dir.Join("norvak.pid");
  std::ofstream(f) << "1234";
  auto pid = getNorvakdPID(f);
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(1234, *pid);
  // Opening the stream again truncates the file, so the newline is the only difference from the
  // accepted content.
  std::ofstream(f) << "1234\n";
  EXPECT_EQ("failed to retrieve norvakd pid: strconv.Atoi: parsing \"1234\\n\": invalid syntax",
            getNorvakdPID(f).error().Message());
  // With its own pid the test switches to the namespace it is already in, which still needs the
  // rights for setns.
  std::ofstream(f) << std::to_string(::getpid());
  auto cookie = getNorvakdNetnsCookie(f);
  ASSERT_TRUE(cookie.ok()) << cookie.error().Message();
  EXPECT_NE(0u, *cookie);
}

// A program the kernel or the kernel interface refuses takes back the attachments made
// before it: a half dataplane would report binds it cannot translate, or the reverse.
TEST(Dataplane, RefusedAttachmentTakesBackTheOthers) {
  platform::kernel::testing::TestCgroup cg("refused");
  platform::testing::TempDir dir;
  struct {
    std::string name;
    // 0 selects the local kernel interface on a real cgroup, which does the refusing itself;
    // another value tells the fake loader which attachment to refuse.
    int failAt;
    std::string err;
  } cases[] = {
      {"the kernel interface refuses a function-exit program", 0, "failed to attach prog sock_bind4 to fexit/sock_bind4"},
      {"the kernel refuses a cgroup program", 5, "failed to attach prog sock_connect4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pe::testing::FakeLoader loader;
    std::vector<std::string> maps = {"trace_events", "bind_events", "host_address"};
    loader.objects["host-network.o"] = {dataplane::kPrograms, maps};
    for (const auto& p : dataplane::kPrograms) loader.programTypes[p] = {p.starts_with("sock_bind") || p == "sock_listen" ? 26 : 18, 0};
    loader.attachFailsAt = c.failAt;
    // The local form attaches a cgroup program only to a cgroup v2 folder it was given: the
    // refusal of sock_bind4 must follow an attached sock_release.
    if (!c.failAt && cg.Path().empty()) continue;
    std::string cgroup = c.failAt ? dir.path() : cg.Path();
    auto sys = platform::kernel::RealSyscalls();
    auto kernel = c.failAt ? platform::kernel::NewMachine(sys) : platform::kernel::NewLocal(sys, {cgroup});
    static const uint8_t object[] = {0};
    dataplane::Options o{&loader, kernel.get(), object};
    auto d = dataplane::Dataplane::New(cgroup, 42, o);
    ASSERT_FALSE(d.ok());
    EXPECT_THAT(d.error().Message(), ::testing::HasSubstr(c.err));
    // Cgroup and tracing attachments are counted together, because a refusal must undo both kinds.
    int attached = 0, detached = 0;
    for (const auto& line : loader.journal->Lines()) {
      if (line.starts_with("cgroup ") || line.starts_with("tracing ")) ++attached;
      if (line.starts_with("detach link ")) ++detached;
    }
    // Without this check, a run that attached nothing at all would satisfy the comparison below
    // with 0 and 0.
    EXPECT_GT(attached, 0);
    // An attachment refused by the fake loader still leaves its own line but has nothing to
    // detach: five attach lines go with four detach lines. A refusal by the kernel interface
    // leaves no such line, so the counts are equal.
    EXPECT_EQ(c.failAt ? attached - 1 : attached, detached) << "every attachment made is taken back";
    // The ring buffer reader has to be closed as well, not just the links.
    EXPECT_THAT(loader.journal->Lines(), ::testing::Contains("close reader"));
  }
}

// The host's addresses go into host_address in network order, the IPv4 one padded with
// zeros; Disable takes both out, and Close takes back all that New made.
TEST(Dataplane, EnableWritesTheHostAddresses) {
  platform::testing::TempDir dir;
  pe::testing::FakeLoader loader;
  loader.objects["host-network.o"] = {dataplane::kPrograms, {"trace_events", "bind_events", "host_address"}};
  for (const auto& p : dataplane::kPrograms) loader.programTypes[p] = {18, 0};
  auto kernel = platform::kernel::NewMachine(platform::kernel::RealSyscalls());
  static const uint8_t object[] = {0};
  auto d = dataplane::Dataplane::New(dir.path(), 42, {&loader, kernel.get(), object});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  std::vector<uint8_t> v6 = {0xfd, 0xc4, 0xf3, 0x03, 0x93, 0x24, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
  // An error object counts as true when it holds an error, so false means that Enable succeeded.
  ASSERT_FALSE((*d)->Enable({192, 168, 65, 254}, v6));
  EXPECT_FALSE((*d)->Disable()) << "a missing key is no error";
  (*d)->Close();
  auto lines = loader.journal->Lines();
  EXPECT_THAT(lines, ::testing::Contains("update host_address 00 00 00 00 = c0 a8 41 fe 00 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_THAT(lines, ::testing::Contains("update host_address 01 00 00 00 = fd c4 f3 03 93 24 00 00 00 00 00 00 00 00 02 54"));
  // Eight links are detached and eight programs closed, so a Close that forgot one would show up
  // as a smaller count.
  EXPECT_EQ(8, std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("detach link"); }));
  EXPECT_EQ(8, std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("close program"); }));
}

std::vector<uint8_t> Record(uint32_t type, uint32_t proto, uint16_t port) {
  std::vector<uint8_t> r(40);
  auto put = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) r[off + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(20, port);
  put(24, 2);
  put(28, proto);
  put(36, type);
  return r;
}

// The task's whole run on a stand-in kernel: the bind reports become publications and
// withdrawals, undecodable and unknown records are skipped, and the end of the context
// ends the watchers and closes the dataplane.
TEST(LoadBPF, ReportsBecomePublicationsUntilTheContextEnds) {
  platform::testing::TempDir dir;
  // There is no unified folder here, so LoadBPF must fall back to this path; the sock_release line
  // checked at the end shows that it did.
  std::filesystem::create_directories(dir.Join("cgroup/norvak"));
  // The test's own pid gives the cookie lookup a live process to open.
  std::ofstream(dir.Join("norvak.pid")) << ::getpid();
  pe::testing::FakeLoader loader;
  loader.objects["host-network.o"] = {dataplane::kPrograms, {"trace_events", "bind_events", "host_address"}};
  for (const auto& p : dataplane::kPrograms) loader.programTypes[p] = {18, 0};
  auto binds = std::make_shared<pe::testing::FakeReader>(loader.journal);
  // Registered before LoadBPF starts, so the dataplane picks up the reader that the test feeds.
  loader.readers["bind_events"] = binds;
  auto kernel = platform::kernel::NewMachine(platform::kernel::RealSyscalls());
  static const uint8_t object[] = {0};

  // The callbacks run on LoadBPF's consumer task while the test thread polls the list, so both
  // sides take this lock.
  std::mutex m;
  std::vector<std::string> calls;
  LoadDeps d;
  d.tunnelryCIDR = [](const base::Context&) -> base::Result<std::string> { return std::string("192.168.65.0/24"); };
  d.listContainers = [](const base::Context&) { return base::Error{}; };
  d.exposeVolatile = [&](const base::Context&, const backend::ports::PortForward& f) {
    std::lock_guard lock(m);
    calls.push_back("expose " + f.Annotation);
    return base::Error{};
  };
  d.unexpose = [&](const base::Context&, const backend::ports::PortForward& f) {
    std::lock_guard lock(m);
    calls.push_back("unexpose " + f.Annotation);
    return base::Error{};
  };
  d.notify = [](const base::Context&, const std::string&, const std::string&) { return base::Error{}; };
  d.cgroupRoot = dir.Join("cgroup");
  d.pidFile = dir.Join("norvak.pid");
  d.dataplane = {&loader, kernel.get(), object};

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Starts out as an error, so the final check passes only if LoadBPF returned and overwrote it.
  base::Error err = base::Error::New("not ended");
  // LoadBPF blocks until its context ends, so it needs a task of its own.
  base::Task run("load", [&, ctx = ctx] { err = LoadBPF(ctx, d); });
  binds->Feed(std::vector<uint8_t>{1, 2, 3});  // too short: skipped
  // This record is long enough to decode, but its type matches neither branch of consumer::handle.
  binds->Feed(Record(7, 6, 80));              // unknown type: skipped
  binds->Feed(Record(1, 6, 8080));
  binds->Feed(Record(2, 6, 8080));
  // Cancelling before both calls have arrived could end the watchers with records still waiting.
  EXPECT_TRUE(testmain::WaitUntil([&] {
    std::lock_guard lock(m);
    return calls.size() == 2;
  }, std::chrono::seconds(30)));
  cancel();
  // The task writes err, so it is read only after Join; from here on calls needs no lock either.
  run.Join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ((std::vector<std::string>{"expose localhost fwding - tcp/0.0.0.0:8080",
                                      "unexpose localhost fwding - tcp/0.0.0.0:8080"}),
            calls);
  auto lines = loader.journal->Lines();
  EXPECT_THAT(lines, ::testing::Contains("cgroup " + dir.Join("cgroup/norvak") + " sock_release"));
  EXPECT_EQ(8, std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("detach link"); }));
}

// This kernel, or the local VM's kernel interface, refuses the function-exit programs; the
// dataplane then fails with the reason and nothing of it stays on the cgroup.
TEST(Dataplane, FailsWithTheReasonLeavingNothingAttached) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  platform::kernel::testing::TestCgroup cg("dataplane");
  if (cg.Path().empty()) GTEST_SKIP() << "needs a cgroup v2 mount";
  auto kernel = platform::kernel::NewLocal(platform::kernel::RealSyscalls(), {cg.Path()});
  auto d = dataplane::Dataplane::New(cg.Path(), 1, {&pe::Libbpf(), kernel.get(), {}});
  ASSERT_FALSE(d.ok());
  // Which step refuses depends on the kernel, so either reason is accepted.
  EXPECT_THAT(d.error().Message(), ::testing::AnyOf(::testing::HasSubstr("could not load BPF objects from collection spec"),
                                                    ::testing::HasSubstr("a function-exit program")));
  // Asks the kernel about each cgroup hook directly, as the real loader is used here and there is
  // no journal to read.
  for (int type : {BPF_CGROUP_INET_SOCK_RELEASE, BPF_CGROUP_INET4_CONNECT, BPF_CGROUP_INET6_CONNECT,
                   BPF_CGROUP_UDP4_SENDMSG, BPF_CGROUP_UDP6_SENDMSG}) {
    EXPECT_EQ(0, pe::testing::ProgramsAttached(cg.Path(), type)) << type;
  }
}

}  // namespace
}  // namespace norvak::osmason::init::hostnetwork
