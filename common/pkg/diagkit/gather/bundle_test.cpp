// Whole bundles: gatherer lists run through the redacting ZIP writer into a file that
// Debian's unzip and Python's reader open.
#include <fcntl.h>
#include <signal.h>

#include "base/process.h"
#include "common/pkg/diagkit/gather/backend.h"
#include "common/pkg/diagkit/gather/desktop.h"
#include "common/pkg/diagkit/gather/gather_testing.h"
#include "common/pkg/diagkit/gather/system.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "platform/pipe.h"

namespace norvak::diagkit::gather {
namespace {

class BundleTest : public testing::GatherTest {
 protected:
  // Runs list into bundle.zip and returns every entry as "name\ncontent" after unzip -t passed.
  std::map<std::string, std::string> Bundle(const Gatherers& list) {
    const std::string path = root + "/bundle.zip";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0);
    zipstream::FdSink sink(fd);
    auto zw = std::shared_ptr<store::ArchiveWriter>(store::NewZipWriter(sink, ""));
    auto writer = std::make_shared<store::ObfuscatedWriter>(zw);
    list.Gather(base::Context::Background(), writer);
    LogWrite(*writer, "diagnostics.log");
    EXPECT_FALSE(writer->Close());
    ::close(fd);
    base::Command t("unzip", {"-t", path});
    auto [out, err] = t.CombinedOutput();
    EXPECT_FALSE(err) << out;
    base::Command info("zipinfo", {path});
    auto [listing, infoErr] = info.CombinedOutput();
    EXPECT_FALSE(infoErr) << listing;
    base::Command py("python3", {"-c",
                                 "import sys,zipfile,json\n"
                                 "z=zipfile.ZipFile(sys.argv[1])\n"
                                 "print(json.dumps([[i.filename, z.read(i).decode('utf-8','replace')] for i in z.infolist()]))\n",
                                 path});
    auto [dump, pyErr] = py.Output();
    EXPECT_FALSE(pyErr);
    std::vector<std::vector<std::string>> pairs;
    EXPECT_FALSE(base::json::Unmarshal(dump, pairs));
    std::map<std::string, std::string> out_;
    for (auto& p : pairs) out_[p[0]] += p[1];
    names.clear();
    for (auto& p : pairs) names.push_back(p[0]);
    return out_;
  }
  std::vector<std::string> names;
};

// None of the user's secrets or identity reaches the bundle, wherever it was gathered from.
TEST_F(BundleTest, Canary) {
  CaptureLog();
  obfuscate::SetIdentityForTesting({"alice", "Alice Smith", root + "/home", "buildhost9", "BUILDHOST9"});
  const std::string home = root + "/home";
  Write(root + "/roaming/Norvak/settings-store.json",
        R"({"kubernetesEnabled": false, "overrideProxyHttp": "http://bob:hunter2pw@proxy.example:3128"})");
  Write(home + "/.norvak/daemon.json", R"({"proxies": {"http-proxy": "http://carol:s3cr3tpw@proxy2.example:8080"}})");
  Write(home + "/.norvak/config.json", R"({"auths": {"registry.example": {"auth": "dG9rZW4tc2VjcmV0"}}, "psFormat": "table"})");
  Write(root + "/local/Norvak/log/host/backend.log",
        "started by alice on buildhost9 in " + home + "\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n"
        "-----END OPENSSH PRIVATE KEY-----\n");
  Gatherers list = DesktopItems();
  EXPECT_EQ(list.size(), 13u + 10u + 12u);  // the application's files, kubectl, the desktop gatherers
  Append(list, DesktopDiagItems("6F9619FF-8B86-D011-B42D-00C04FC964FF/20261228101500"));
  auto entries = Bundle(list);

  for (const char* want : {"norvak/config.json", "norvak/daemon.json", "norvak/settings-store.json", "log/host/backend.log",
                           "info.json", "app/filelist.txt", "diagnostics.log", "named-pipes/norvakBackendApiServer.err.txt"}) {
    EXPECT_TRUE(entries.contains(want)) << want;
  }
  EXPECT_EQ(names.back(), "diagnostics.log");
  std::string all;
  for (auto& [name, content] : entries) all += name + "\n" + content + "\n";
  for (const std::string& secret : std::vector<std::string>{"hunter2pw", "s3cr3tpw", "dG9rZW4tc2VjcmV0", "b3BlbnNzaC1rZXktdjEAAAAABG5vbmU", "buildhost9",
                                   "alice", home}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in the bundle";
  }
  EXPECT_EQ(entries["norvak/config.json"], R"({"auths":{"\u003cREDACTED\u003e":"\u003cREDACTED\u003e"},"psFormat":"table"})");
  EXPECT_NE(entries["info.json"].find("\"id\": \"6F9619FF-8B86-D011-B42D-00C04FC964FF/20261228101500\""), std::string::npos)
      << entries["info.json"];
  // Kubernetes is switched off: no kube/ entries, and kubectl never ran.
  for (auto& n : names) EXPECT_FALSE(n.starts_with("kube/")) << n;
}

// The backend's gatherers against a backend API on its pipe, with a process named as
// corehost running; without one, the single error entry.
TEST_F(BundleTest, BackendGatherers) {
  auto backend = Gatherers{std::make_shared<BackendGatherer>(), std::make_shared<syncwrightGatherer>()};
  // No corehost process: one entry under backend/.
  std::vector<Process> procs{{.pid = 1, .name = "init"}};
  SetProcessListerForTesting([&] { return base::Result<std::vector<Process>>(procs); });
  auto none = Bundle(backend);
  EXPECT_EQ(none["backend/client.err.log"], "Unable to connect: corehost.exe is not running");
  for (auto& n : names) EXPECT_TRUE(n == "backend/client.err.log" || n.starts_with("syncwright/") || n == "diagnostics.log") << n;

  auto sock = platform::PipeSocketPath(PipePath("norvakBackendApiServer"));
  ASSERT_TRUE(sock.ok());
  auto server = httpclient::httptest::Server::Start(
      [](const httpclient::httptest::RecordedRequest& r) -> httpclient::httptest::Reply {
        if (r.Target == "/debug/stacks") return {.Body = "\"task 1 [running]\""};
        if (r.Target == "/events") return {.Status = 500, .Body = "{\"message\":\"no events today\"}"};
        if (r.Target == "/forwards/list") return {.Body = "[]"};
        if (r.Target == "/features") return {.Body = "{}"};
        if (r.Target == "/network/tcp") return {.Body = "{}"};
        if (r.Target == "/idle") return {.Body = "{\"idle\": true}"};
        if (r.Target == "/socketforwarder/debug") return {.Body = "forwards: 2\n"};
        if (r.Target == "/syncwright/file-shares") return {.Body = "[]"};
        return {.Status = 404, .Body = "{\"message\":\"no route\"}"};
      },
      {.unix_path = sock.value()});
  ASSERT_TRUE(server.ok()) << server.error().Message();
  // A process named as corehost, found through the listing of /proc.
  SetProcessListerForTesting(nullptr);
  ::symlink("/bin/sleep", (root + "/bin/corehost").c_str());
  base::Command corehost(root + "/bin/corehost", {"600"});
  ASSERT_FALSE(corehost.Start());
  auto entries = Bundle(backend);
  ::kill(corehost.Pid(), SIGKILL);
  corehost.Wait().IgnoreError();
  (*server)->Close();

  EXPECT_EQ(entries["backend/stacks.log"], "task 1 [running]");
  EXPECT_NE(entries["backend/events.err.log"].find("Unable to list events: "), std::string::npos);
  EXPECT_EQ(entries["backend/port-forward.json"], "[]\n");
  EXPECT_EQ(entries["backend/socket-forwarder-host.log"], "forwards: 2\n");
  EXPECT_NE(entries["backend/socket-forwarder-engine.err.log"].find("Unable to get socket forwarder state: "), std::string::npos);
  EXPECT_EQ(entries["syncwright/file-share-list.json"], "[]\n");
  EXPECT_TRUE(entries.contains("backend/idle.json"));
  EXPECT_FALSE(entries.contains("backend/client.err.log"));
}

// The VM services' stacks and the virtualization profile, with and without their servers.
TEST_F(BundleTest, ServiceStacks) {
  Gatherers list{std::make_shared<LifecycleServerGatherer>(), std::make_shared<ProxyAPIGatherer>(),
                 std::make_shared<VirtualizationAPIGatherer>()};
  Append(list, FuseGatherers());
  auto down = Bundle(list);
  for (const char* name : {"lifecycleserver/stacks.err.log", "proxy/stacks.err.log", "virtualization/stacks.err.log",
                           "virtualization/cpu.pprof.err.log", "fuse/time.err.log", "fuse/calls.err.log", "fuse/volumes-list.err.txt"}) {
    EXPECT_TRUE(down.contains(name)) << name;
  }
  EXPECT_TRUE(down["lifecycleserver/stacks.err.log"].starts_with("Unable to list stacks: ")) << down["lifecycleserver/stacks.err.log"];

  std::vector<std::unique_ptr<httpclient::httptest::Server>> servers;
  for (const char* pipe : {"norvakLifecycleServer", "norvakVirtualization"}) {
    auto sock = platform::PipeSocketPath(PipePath(pipe));
    ASSERT_TRUE(sock.ok());
    auto s = httpclient::httptest::Server::Start(
        [](const httpclient::httptest::RecordedRequest& r) -> httpclient::httptest::Reply {
          if (r.Target == "/debug/stacks") return {.Body = "\"task 7\""};
          if (r.Target.starts_with("/debug/pprof/profile?seconds=5")) return {.Body = "profile-bytes"};
          return {.Body = "{\"calls\": 3}"};
        },
        {.unix_path = sock.value()});
    ASSERT_TRUE(s.ok());
    servers.push_back(std::move(s).value());
  }
  auto up = Bundle(list);
  for (auto& s : servers) s->Close();
  EXPECT_EQ(up["lifecycleserver/stacks.log"], "task 7");
  EXPECT_EQ(up["virtualization/cpu.pprof.log"], "profile-bytes");
  EXPECT_EQ(up["fuse/calls.json"], "{\n  \"calls\": 3\n}");
  EXPECT_TRUE(up.contains("proxy/stacks.err.log"));
}

}  // namespace
}  // namespace norvak::diagkit::gather
