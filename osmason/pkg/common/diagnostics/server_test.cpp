// The VM's diagnostics server over its Unix socket, asked by curl as the host's forwarder
// would; its gatherers read a private tree standing for the VM's root.
#include "osmason/pkg/common/diagnostics/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/json_any.h"
#include "base/process.h"
#include "base/task.h"
#include "platform/env_testing.h"

namespace norvak::osmason::common::diagnostics {
namespace {

namespace fs = std::filesystem;

class RecordingSyscalls final : public platform::kernel::Syscalls {
 public:
  base::Error Reboot(int) override { return {}; }
  base::Error Mount(const std::string&, const std::string&, const std::string&, unsigned long,
                    const std::string&) override {
    return {};
  }
  base::Error Unmount(const std::string&, int) override { return {}; }
  void Sync() override {}
  base::Error Swapon(const std::string&) override { return {}; }
  base::Error Swapoff(const std::string&) override { return {}; }
  base::Error WriteFile(const std::string& path, std::string_view content) override {
    std::lock_guard l(m);
    writes.push_back(path + " " + std::string(content));
    return fail ? base::Error::New("permission denied") : base::Error();
  }
  base::Error Modprobe(const std::vector<std::string>&) override { return {}; }
  base::Error SetTime(base::Time) override { return {}; }
  base::Error Chmod(const std::string&, mode_t) override { return {}; }
  base::Error Mknod(const std::string&, mode_t, dev_t) override { return {}; }
  ino_t NamespaceInode(const std::string&) override { return 1234; }
  std::mutex m;
  std::vector<std::string> writes;
  bool fail = false;
};

const char* kKey =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAsecretkeybody0123456789\nabcdefSECRET\n-----END RSA PRIVATE KEY-----\n";
const char* kCert = "-----BEGIN CERTIFICATE-----\nMIIC5zCCAc+gAwIBAgIBADANBgkq\n-----END CERTIFICATE-----\n";

struct Answer {
  int status = 0;
  std::string body;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir_.path();
    for (const char* d : {"vm/etc", "vm/pki", "vm/proc", "tmp"}) fs::create_directories(root + "/" + d);
    env_.Set("TMPDIR", root + "/tmp");
    std::ofstream(root + "/vm/etc/os-release") << "NAME=\"Norvak Linux\"\nVERSION=\"7\"\nVERSION=\"1=2\"\n";
    std::ofstream(root + "/vm/proc/stat") << "cpu  1 2 3\nbtime 1700000000\n";
    for (const char* k : {"sa.key", "apiserver.key", "ca.key"}) std::ofstream(root + "/vm/pki/" + k) << kKey;
    std::ofstream(root + "/vm/pki/apiserver-kubelet-client.key") << "not a PEM key: SECRET\n";
    std::ofstream(root + "/vm/pki/ca.crt") << kCert;
    settings.root = root + "/vm";
    settings.pkiDir = root + "/vm/pki";
    settings.engineSocket = root + "/none.sock";
    settings.registryHost = "localhost";
    settings.hostInternalName = "localhost";
    settings.publicDNS = "127.0.0.1";
    Start(platform::kernel::NewMachine(sys));
  }
  void TearDown() override { Stop(); }

  void Start(std::unique_ptr<platform::kernel::Kernel> k) {
    kernel = std::move(k);
    socket = root + "/" + kSocketName;
    auto l = platform::ListenUnix(socket, 0600, platform::AllowUIDs({}));
    ASSERT_TRUE(l.ok()) << l.error().Message();
    listener = std::move(*l);
    auto [ctx, c] = base::WithCancel(base::Context::Background());
    cancel = c;
    task = base::Task("diagnostics server", [this, ctx = ctx] {
      RunServer(ctx, *listener, {kernel.get(), settings}).IgnoreError();
    });
  }
  void Stop() {
    if (cancel) cancel();
    task.Join();
    listener.reset();
  }

  Answer Curl(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& out = "") {
    Answer a;
    std::vector<std::string> args{"-sS", "--max-time", "30", "--unix-socket", socket, "-X", method, "-o", out.empty() ? "-" : out,
                                  "-w", "\n%{http_code}", "http://localhost" + path};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    base::Command c("curl", args);
    auto [text, err] = c.Output();
    EXPECT_FALSE(err) << text;
    const auto nl = text.rfind('\n');
    a.body = text.substr(0, nl);
    a.status = std::atoi(text.c_str() + nl + 1);
    return a;
  }

  // The archive's members: name and content, through Python's tar reader.
  std::map<std::string, std::string> Members(const std::string& tar) {
    base::Command py("python3", {"-c",
                                 "import sys,tarfile,json\n"
                                 "t=tarfile.open(sys.argv[1])\n"
                                 "print(json.dumps({m.name:[oct(m.mode),t.extractfile(m).read().decode('utf-8','replace')] for m in t}))\n",
                                 tar});
    auto [dump, err] = py.Output();
    EXPECT_FALSE(err) << dump;
    std::map<std::string, std::vector<std::string>> raw;
    EXPECT_FALSE(base::json::Unmarshal(dump, raw)) << dump;
    std::map<std::string, std::string> out;
    for (auto& [name, v] : raw) {
      EXPECT_EQ(v[0], "0o644") << name;
      out[name] = v[1];
    }
    return out;
  }

  std::vector<std::string> TempLeft() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(root + "/tmp")) out.push_back(e.path().filename().string());
    return out;
  }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::string root, socket;
  Settings settings;
  std::shared_ptr<RecordingSyscalls> sys = std::make_shared<RecordingSyscalls>();
  std::unique_ptr<platform::kernel::Kernel> kernel;
  std::unique_ptr<netconn::SocketListener> listener;
  base::CancelFunc cancel;
  base::Task task;
};

TEST_F(ServerTest, TimeoutsThatAreRefused) {
  struct Case {
    std::string query;
    std::string message;
  };
  for (const Case& c : {Case{"timeout=9", R"(timeout \"9\" too small)"}, Case{"timeout=abc", R"(invalid timeout \"abc\")"},
                        Case{"", R"(invalid timeout \"\")"}, Case{"timeout=-20", R"(timeout \"-20\" too small)"},
                        Case{"timeout=99999999999999", R"(invalid timeout \"99999999999999\")"}}) {
    SCOPED_TRACE(c.query);
    Answer a = Curl("GET", "/diagnostics?" + c.query);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "{\"message\":\"" + c.message + "\"}\n");
  }
  EXPECT_TRUE(TempLeft().empty());
}

// With 10 s there is nothing left for gathering: the archive holds the log alone.
TEST_F(ServerTest, TenSecondsGathersNothing) {
  const std::string tar = root + "/out.tar";
  Answer a = Curl("GET", "/diagnostics?timeout=10", "", tar);
  ASSERT_EQ(a.status, 200);
  auto members = Members(tar);
  std::vector<std::string> names;
  for (auto& [n, _] : members) names.push_back(n);
  EXPECT_EQ(names, std::vector<std::string>{"diagnosticsd.log"});
  EXPECT_TRUE(TempLeft().empty());
}

// What medicor asks for: the VM's state, its system record, and the cluster's keys only as
// redacted blocks; no member name starts with a slash and no temporary folder is left.
TEST_F(ServerTest, ArchiveOfTheVM) {
  const std::string tar = root + "/out.tar";
  Answer a = Curl("GET", "/diagnostics?timeout=30", "", tar);
  ASSERT_EQ(a.status, 200) << a.body;
  auto m = Members(tar);
  for (const char* name : {"system.json", "system/uname.txt", "system/uname.cmd.txt", "network/ip-addr.txt",
                           "os-release", "diagnosticsd.log", "pki/ca.crt", "system/processes.txt"}) {
    EXPECT_TRUE(m.count(name)) << name;
  }
  for (auto& [name, content] : m) {
    EXPECT_NE(name.front(), '/');
    EXPECT_EQ(content.find("SECRET"), std::string::npos) << name;
    EXPECT_EQ(content.find("secretkeybody"), std::string::npos) << name;
  }
  for (const char* k : {"pki/sa.key", "pki/apiserver.key", "pki/ca.key"}) {
    EXPECT_EQ(m[k], "-----BEGIN RSA PRIVATE KEY-----\n<REDACTED>\n-----END RSA PRIVATE KEY-----\n") << k;
  }
  EXPECT_EQ(m["pki/apiserver-kubelet-client.key"], "<REDACTED>\n");
  EXPECT_EQ(m["pki/ca.crt"], kCert);
  base::json::Any info;
  ASSERT_FALSE(base::json::Unmarshal(m["system.json"], info)) << m["system.json"];
  EXPECT_EQ(info["os_name"], "linux");
  EXPECT_EQ(info["os_variant"], "Norvak Linux");
  EXPECT_EQ(info["os_version"], "7");
  EXPECT_EQ(info["time_boot"], "2023-11-14 22:13:20 +0000 UTC");
  EXPECT_TRUE(TempLeft().empty());
}

// The network probe's budget is each request's own: a registry that answers slowly in one
// bundle does not leave every later bundle reporting it unreachable.
TEST_F(ServerTest, NetworkProbeBudgetIsFreshPerRequest) {
  auto first = networkLinux(settings, std::make_shared<gather::sharedTimeout>(std::chrono::seconds(5)));
  auto second = vmGatherers(settings);
  auto again = vmGatherers(settings);
  auto probe = [](const gather::Gatherers& list) -> gather::HTTPGET* {
    for (auto& g : list) {
      if (auto* h = dynamic_cast<gather::HTTPGET*>(g.get()); h && h->Base == "network/http-norvak") return h;
    }
    return nullptr;
  };
  ASSERT_NE(probe(second), nullptr);
  ASSERT_NE(probe(again), nullptr);
  probe(second)->Timeout->Spend(std::chrono::seconds(5));
  EXPECT_EQ(probe(second)->Timeout->Remaining().count(), 0);
  EXPECT_EQ(probe(again)->Timeout->Remaining(), std::chrono::seconds(5));
  (void)first;
}

TEST_F(ServerTest, FlushAsksTheKernelForItsReports) {
  Answer a = Curl("POST", "/flush");
  EXPECT_EQ(a.status, 200);
  {
    std::lock_guard l(sys->m);
    EXPECT_EQ(sys->writes, (std::vector<std::string>{"/proc/sysrq-trigger d", "/proc/sysrq-trigger m", "/proc/sysrq-trigger p",
                                                     "/proc/sysrq-trigger q", "/proc/sysrq-trigger w"}));
    sys->writes.clear();
    sys->fail = true;
  }
  EXPECT_EQ(Curl("POST", "/flush").status, 200) << "a report that cannot be asked for is only logged";
  // The local VM's kernel is this host's: nothing reaches it.
  Stop();
  {
    std::lock_guard l(sys->m);
    sys->writes.clear();
  }
  Start(platform::kernel::NewLocal(sys));
  EXPECT_EQ(Curl("POST", "/flush").status, 200);
  std::lock_guard l(sys->m);
  EXPECT_TRUE(sys->writes.empty());
}

TEST_F(ServerTest, NetworkConnectivity) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"ips":["127.0.0.1","localhost","::1"]})", 200, ""},
      {R"({"ips":[]})", 500, ""},  // fping with no target fails
      {R"({"ips":["-h"]})", 400, R"({"message":"\"-h\" is neither an IP address nor a host name"})"},
      {R"({"ips":["127.0.0.1","--version"]})", 400,
       R"({"message":"\"--version\" is neither an IP address nor a host name"})"},
      {R"({"ips":["a b"]})", 400, R"({"message":"\"a b\" is neither an IP address nor a host name"})"},
      {R"({"ips":"127.0.0.1"})", 400, ""},
      {R"({"ips":[1]})", 400, ""},
      {R"([1])", 400, ""},
      {R"({"ips":)", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Curl("POST", "/check-network-connectivity", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body, c.message + "\n");
    }
  }
}

TEST(Readers, Table) {
  auto os = parseOSRelease("NAME=\"Alpha Linux\"\nVERSION=\"1=2\"\n");
  EXPECT_EQ(os.name, "Alpha Linux");
  EXPECT_EQ(os.version, "Unknown");
  EXPECT_FALSE(os.complete);
  parseLSBRelease("Distributor ID:\tDebian\nRelease:\t12\nCodename: x\n", os);
  EXPECT_EQ(os.name, "Debian");
  EXPECT_EQ(os.version, "12");
  EXPECT_EQ(parseBootTime("cpu 1\nbtime 1700000000\n"), 1700000000);
  EXPECT_EQ(parseBootTime("btime x\n"), -1);
  EXPECT_EQ(parseBootTime(""), -1);
  auto mem = parseMemInfo("MemTotal:       16384 kB\nMemFree: x kB\n");
  EXPECT_EQ(mem.total, 16384u * 1024);
  EXPECT_EQ(mem.free, 0u);
  auto cpu = parseCPUInfo("processor\t: 0\nmodel name\t: A\nflags\t: fpu vme\nprocessor\t: 1\nmodel name\t: B\n");
  EXPECT_EQ(cpu.threads, 2);
  EXPECT_EQ(cpu.name, "B");
  EXPECT_EQ(cpu.flags, (std::vector<std::string>{"fpu", "vme"}));
}

}  // namespace
}  // namespace norvak::osmason::common::diagnostics
