// Cloud mode through the running backend: each daemon's flag starts its plug-in's daemon, the
// routes reach it on its pipe, and the flag's end stops it.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json_any.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/pipe.h"
#include "tests/corehost_test.h"
#include "tests/heartbeat_recorder.h"

namespace norvak {
namespace {

// Drives a running corehost over HTTP on its backend pipe and judges it from both ends: the
// answers the routes give, and the calls the plug-in daemons note down in files under records_. A
// test first links the plug-ins and writes the daemons' prepared answers, then starts the backend,
// turns a flag on and polls a route until its daemon serves. From there it compares answers with
// the last recorded call. Requests go out as the host's through curl, or as the VM's through a
// socket bound in the VM's folder. Ending the backend checks that corehost exits with 0.
class CorehostCloudTest : public CorehostTest {
 protected:
  // The curl helper's answer ends in a newline and the HTTP status, which split takes apart. A
  // failed transfer is recorded as a failed check, while an HTTP error such as 500 is an ordinary
  // result for the caller to judge.
  std::pair<int, std::string> get(const std::string& path, const std::string& body = "") {
    auto [answer, err] = curl(kBackendPipe, path, body);
    EXPECT_FALSE(err) << err.Message();
    return split(answer);
  }
  // Reads the flags, changes only "enabled" in the named one and sends that object back under its
  // name, so its other fields return as they were read. It returns when the change is accepted,
  // not when a daemon serves, so callers poll afterwards. A failed ASSERT here leaves only this
  // helper; the test goes on.
  void setFlag(bool on, const std::string& name = "NorvakCloud") {
    auto [status, body] = get("/features");
    ASSERT_EQ(status, 200) << body;
    auto feature = base::json::Any::parse(body)[name];
    feature["enabled"] = on;
    auto [changed, answer] = get("/features", base::json::Any{{name, feature}}.dump());
    ASSERT_EQ(changed, 200) << answer;
  }
  // Reads the whole record again on each call, one JSON object a line in the order the daemon
  // wrote them, so back() is the latest call. A daemon that was never called has no file, which
  // gives an empty vector.
  std::vector<base::json::Any> calls(const std::string& daemon = "cloud") {
    std::vector<base::json::Any> out;
    std::ifstream in(records_ + "/" + daemon + "-daemon-calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(base::json::Any::parse(line));
    return out;
  }
  // A request as the UI makes it, any method.
  std::pair<int, std::string> request(const std::string& method, const std::string& path, const std::string& body = "") {
    auto socket = platform::PipeSocketPath(kBackendPipe);
    EXPECT_TRUE(socket.ok());
    // The -w format adds a newline and the status code after the body, the shape split expects. -m
    // 120 bounds a route that never answers.
    std::vector<std::string> args = {"-sS", "-m", "120", "-X", method, "-w", "\n%{http_code}", "--unix-socket", *socket};
    // With an empty body neither the header nor the data option is passed, so the DELETE and the
    // body-less POST cases go out with no content.
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back("http://ipc" + path);
    base::Command c("curl", args);
    auto [answer, err] = c.Output();
    EXPECT_FALSE(err) << err.Message();
    return split(answer);
  }
  // The same request on a connection as corehost carries the VM's to its backend API: from a
  // socket in the VM's folder.
  std::pair<int, std::string> requestFromVM(const std::string& method, const std::string& path,
                                            const std::string& body = "") {
    auto socket = platform::PipeSocketPath(kBackendPipe);
    EXPECT_TRUE(socket.ok());
    const std::string vmDir = root_ + "/.local/programdata/NorvakDesktop/vm-data";
    std::filesystem::create_directories(vmDir);
    // A client socket normally has no name. Binding it to a path in the VM's folder gives the
    // server a peer address to tell this connection from the host's. A socket file left by an
    // earlier request must be removed first, because bind fails on a path that exists.
    const std::string from = vmDir + "/vm-peer-test.sock";
    ::unlink(from.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Both addresses start zeroed and the copies below stop one byte short of the array, so the
    // paths stay terminated.
    sockaddr_un local{}, server{};
    local.sun_family = server.sun_family = AF_UNIX;
    std::strncpy(local.sun_path, from.c_str(), sizeof local.sun_path - 1);
    std::strncpy(server.sun_path, socket->c_str(), sizeof server.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0) << std::strerror(errno);
    // "Connection: close" makes the server end the connection after its answer, and the read loop
    // below depends on that end to finish. Content-Length is sent even for an empty body, as 0.
    const std::string req = method + " " + path + " HTTP/1.1\r\nHost: ipc\r\nConnection: close\r\n" +
                            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
    EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    ::unlink(from.c_str());
    // The blank line ends the headers. The status is read by position: "HTTP/1.1 " takes 9
    // characters, so "HTTP/1.1 403" has its code at 9 to 11 and is 12 long. An answer that is
    // shorter or has no blank line comes back whole with status 0.
    const auto head = answer.find("\r\n\r\n");
    if (answer.size() < 12 || head == std::string::npos) return {0, answer};
    return {std::stoi(answer.substr(9, 3)), answer.substr(head + 4)};
  }
  // Cuts at the last newline: "{}\n\n200" gives 200 and "{}", since the newlines that end the body
  // are dropped too. Text with no newline at all comes back with status 0, which matches no
  // expected code.
  static std::pair<int, std::string> split(const std::string& answer) {
    const auto nl = answer.rfind('\n');
    if (nl == std::string::npos) return {0, answer};
    std::string text = answer.substr(0, nl);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return {std::stoi(answer.substr(nl + 1)), text};
  }
  // Links the test daemons under the names corehost looks for in the user's plug-in folder.
  // create_symlink throws when the link exists, so a test calls this once; the test of a missing
  // plug-in delays it on purpose.
  void installPlugins() {
    std::filesystem::create_directories(root_ + "/.norvak/cli-plugins");
    std::filesystem::create_symlink(NORVAK_CLOUD_PLUGIN_PATH, root_ + "/.norvak/cli-plugins/norvak-cloud.exe");
    std::filesystem::create_symlink(NORVAK_CADENZA_PLUGIN_PATH, root_ + "/.norvak/cli-plugins/norvak-cadenza.exe");
  }
  // Replaces the daemon's whole set of prepared answers. The temporary stream closes at the end of
  // the statement, so the file is complete before the next request. A running daemon follows a
  // rewrite, which the file synchronisation step relies on.
  void behave(const std::string& daemon, const base::json::Any& b) {
    std::ofstream(records_ + "/" + daemon + "-daemon.json") << b.dump();
  }
  // corehost with experimental features allowed (so the daemons' flags can be set), answering.
  base::Command& startBackend(const std::string& settings = "", std::vector<std::string> extraEnv = {}) {
    // The settings argument is raw JSON text placed before the closing brace, so it must bring its
    // own leading comma, as in ', "Stage": true'. Both files are written before corehost starts,
    // so it finds them from its first read.
    std::ofstream(root_ + "/.config/Norvak/settings-store.json")
        << R"({"SettingsVersion": 42, "WslEngineEnabled": false, "AllowExperimentalFeatures": true)" << settings
        << "}";
    std::ofstream(dir_.path() + "/app/resources/componentsVersion.json") << R"({"appVersion": "9.9.9"})";
    base::Command& corehost = start({"run", "-unattended"}, &out_, std::move(extraEnv));
    ping();
    return corehost;
  }
  // Until the route answers 200.
  std::pair<int, std::string> awaitUp(const std::string& path) {
    // Kept outside the polling lambda so that the last answer serves both as the result and in the
    // failure message. If the wait runs out, the check fails but the last answer is still
    // returned.
    std::pair<int, std::string> got;
    EXPECT_TRUE(await([&] {
      got = request("GET", path);
      return got.first == 200;
    })) << path << ": " << got.second << "\n" << out_;
    return got;
  }
  // A context "remote" of the remote-build plug-in in the user's store: its metadata carries the
  // service's key, its engine endpoint is host.
  void writeRemoteContext(const std::string& host) {
    // The store's folder for a context is the SHA-256 of its name in lower-case hex. The 6 counts
    // the letters of "remote" without the terminator, and the 32 digest bytes become 64
    // characters. Changing the name means changing the string, its length and the "Name" field
    // together.
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>("remote"), 6, sum);
    std::string id;
    for (unsigned char b : sum) id += base::Sprintf("%02x", b);
    std::filesystem::create_directories(root_ + "/.norvak/contexts/meta/" + id);
    std::ofstream(root_ + "/.norvak/contexts/meta/" + id + "/meta.json")
        << R"({"Name":"remote","Metadata":{"Description":"a remote engine","cadenza.norvak.com":{"engine":"e1"}},)"
        << R"("Endpoints":{"norvak":{"Host":")" << host << R"(","SkipTLSVerify":false}}})";
  }
  void stopBackend(base::Command& corehost) {
    ::kill(corehost.Pid(), SIGTERM);
    // The wait's own error is set aside because the exit code on the next line is the verdict:
    // corehost must handle SIGTERM and return 0, not die of the signal.
    corehost.Wait().IgnoreError();
    EXPECT_EQ(corehost.ExitCode(), 0) << out_;
  }
  // corehost's output, kept past a failed check: its capture writes here until TearDown.
  std::string out_;
};

// Takes each daemon through a full round, off, on, called and off again, with the real process
// watched for the cloud daemon and the recorded stop call for the remote-build one.
TEST_F(CorehostCloudTest, TheFlagsRunTheDaemonsThatTheRoutesReach) {
  installPlugins();
  const std::string engine =
      R"({"metadata": {"name": "e1"}, "spec": {"engineName": "e1", "user": "ann", "organization": "acme"},
          "status": {"status": "running"}})";
  // The two watch events carry eventType 0 and 2, which the route must name ADD and DELETE.
  // "watchEnd" matters to the curl further down, which succeeds only if the stream finishes within
  // its 120 seconds.
  std::ofstream(records_ + "/cadenza-daemon.json")
      << R"({"engines": {"list": {"items": [)" << engine << R"(]}}, "watchEnd": true,
             "watch": [{"change": {"eventType": 0, "newEngine": )" << engine << R"(}},
                       {"change": {"eventType": 2, "oldEngine": )" << engine << R"(}}]})";
  // The numbers come back as names: status 1 as CSEnabled and engineStatus 1 as ESReady.
  // builderStatus is left out here, and the route answers BSUnknown for it.
  std::ofstream(records_ + "/cloud-daemon.json")
      << R"({"status": {"status": 1, "sessionId": "s1", "accountName": "acme", "engineStatus": 1},
             "accounts": {"user": {"id": "u1", "username": "ann"}, "orgs": [{"orgname": "acme"}]}})";
  std::string& out = out_;
  base::Command& corehost = startBackend();
  // Off by default: no daemon, and the routes say so.
  auto [down, downBody] = get("/cloud/status");
  EXPECT_EQ(down, 500) << downBody;
  EXPECT_NE(downBody.find("service is unavailable"), std::string::npos) << downBody;

  setFlag(true);
  std::pair<int, std::string> status;
  // Setting the flag returns before the daemon serves, so the first answers may still be 500. The
  // last one is kept for the comparison below.
  ASSERT_TRUE(await([&] {
    status = get("/cloud/status");
    return status.first == 200;
  })) << status.second << "\n" << out;
  EXPECT_EQ(status.second,
            R"({"accountName":"acme","builderStatus":"BSUnknown","engineStatus":"ESReady","sessionId":"s1","status":"CSEnabled"})");
  EXPECT_EQ(get("/cloud/accounts").second, R"({"orgs":[{"orgname":"acme"}],"user":{"id":"u1","username":"ann"}})");
  EXPECT_EQ(get("/cloud/connect", R"({"accountName":"acme"})").first, 200);
  auto info = get("/cloud/daemon/info");
  ASSERT_EQ(info.first, 200) << info.second;
  // No "info" is prepared for the daemon in this test, so the pid is that of the real process,
  // which the pid file and the later signal checks need. The test of every route prepares 77
  // instead and could not use it this way.
  const int pid = base::json::Any::parse(info.second)["pid"].get<int>();
  EXPECT_GT(pid, 0);
  // The record is written once the daemon has started, and synced: on a busy disk it may come
  // after the daemon's first answers.
  std::string record;
  EXPECT_TRUE(await([&] {
    record = readFile(localDir() + "/tasks/" + std::to_string(pid) + ".json");
    return record.find("norvak-cloud") != std::string::npos;
  })) << "the pid file names the plug-in: " << record;
  // The info route was the last one asked, so its call must be the last in the record. This has to
  // be read before any further request.
  auto seen = calls();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["method"], "/cloud.daemon.v1.Daemon/DaemonInfo");
  EXPECT_EQ(seen.back()["authority"], "NorvakCloud");
  // The daemons' framework appends its own version to ours.
  const std::string agent = seen.back()["userAgent"].get<std::string>();
  EXPECT_TRUE(agent.starts_with("Norvak-Desktop/") && agent.find(" (windows; amd64) grpc-c++/") != std::string::npos)
      << agent;

  // The flag's end stops the daemon with its own stop command.
  setFlag(false);
  // Signal 0 delivers nothing and only asks whether the process exists. A process that has ended
  // but has not been reaped still counts as existing, so this passes only after its parent has
  // collected it.
  ASSERT_TRUE(await([&] { return ::kill(pid, 0) != 0; })) << "the daemon still runs\n" << out;
  EXPECT_EQ(calls().back()["method"], "/cloud.daemon.v1.Daemon/DaemonStop");
  EXPECT_NE(get("/cloud/status").second.find("service is unavailable"), std::string::npos);

  // The remote-build daemon likewise, on the pipe of the environment corehost chose.
  EXPECT_NE(get("/cadenza/engines").second.find("service is unavailable"), std::string::npos);
  setFlag(true, "Cadenza");
  std::pair<int, std::string> engines;
  // The earlier check of this route showed it unavailable with only the cloud flag on, so a 200
  // here comes from the second flag alone.
  ASSERT_TRUE(await([&] {
    engines = get("/cadenza/engines");
    return engines.first == 200;
  })) << engines.second << "\n" << out;
  // The prepared engine has no creation time, hardware or cluster, yet the answer holds them: null
  // for the time, empty strings for the limits and requests, and an empty object for the cluster.
  // Fields that were given keep their values.
  EXPECT_EQ(engines.second, R"({"items":[{"metadata":{"creationTimestamp":null,"name":"e1"},"spec":{"configSpec":)"
                            R"({"hardwareConfig":{"cpuResource":{"limit":"","request":""},"gpuResource":{"limit":"",)"
                            R"("request":""},"memoryResource":{"limit":"","request":""}}},"engineName":"e1",)"
                            R"("organization":"acme","user":"ann"},"status":{"cluster":{},"status":"running"}}]})");
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  base::Command watch("curl", {"-sS", "-m", "120", "-N", "--unix-socket", *socket, "http://ipc/cadenza/engines/watch"});
  // Output returns only when curl ends, so the complete stream is in hand before the order of its
  // events is checked.
  auto [events, watchErr] = watch.Output();
  EXPECT_FALSE(watchErr) << watchErr.Message();
  // Equal first and last positions rule out a second ADD, but also hold when there is none. The
  // next check covers that: a missing ADD gives npos, the largest position, which is less than
  // nothing. Together they prove exactly one.
  EXPECT_EQ(events.find(R"("type":"ADD")"), events.rfind(R"("type":"ADD")")) << events;
  EXPECT_LT(events.find(R"("type":"ADD")"), events.find(R"("type":"DELETE")")) << events;
  const auto cadenzaCalls = calls("cadenza");
  ASSERT_FALSE(cadenzaCalls.empty());
  EXPECT_EQ(cadenzaCalls.back()["method"], "/CloudEngines/CloudEngineWatch");
  EXPECT_EQ(cadenzaCalls.back()["authority"], "Cadenza");
  setFlag(false, "Cadenza");
  // The stop shows first as a recorded call. The route is polled separately, since it may go
  // unavailable a moment after the daemon hears its stop.
  ASSERT_TRUE(await([&] { return calls("cadenza").back()["method"] == "/Daemon/DaemonStop"; })) << out;
  ASSERT_TRUE(await([&] { return get("/cadenza/engines").second.find("service is unavailable") != std::string::npos; }));
  stopBackend(corehost);
}


// Every route of both daemons through the running backend, as the UI calls them: what reached
// the daemon, and its answer re-shaped (fields the UI's records lack dropped, share ports as
// text, status names). The same requests from the VM are refused before any daemon hears them.
TEST_F(CorehostCloudTest, EveryRouteFromTheHostAndNoneFromTheVM) {
  installPlugins();
  const auto engine = base::json::Any::parse(
      R"({"metadata": {"name": "e1", "creationTimestamp": "2026-12-01T09:00:00Z"},
          "spec": {"engineName": "e1", "user": "ann", "organization": "acme"},
          "status": {"status": "running", "conditions": [{"type": "Ready", "status": "True",
                                                          "lastTransitionTime": "2026-12-01T10:00:00Z"}]}})");
  // The port is taken as any JSON value because the daemon may report a number or a name. 8080 and
  // "web" are both used below, and both must reach the UI as text.
  auto share = [](const base::json::Any& port) {
    return base::json::Any{{"metadata", {{"name", "s"}}},
                           {"spec", {{"engineName", "e1"}, {"port", port}}},
                           {"status", {{"url", "https://s.example"}, {"routeNamespace", "r"}}}};
  };
  // Each key prepares the answer to one kind of call. "env", "apiServerStatus" and "clusterList"
  // are put into the info on purpose: the expected answer lacks them, which proves that the route
  // drops what the UI's record does not have.
  behave("cadenza",
         {{"info", {{"logFilePath", "/l.log"}, {"version", "1.2"}, {"buildDate", "today"}, {"pid", 42}, {"namespace", "ns"},
                    {"local", true}, {"apiVersion", 1}, {"env", "prod"}, {"apiServerStatus", 1},
                    {"clusterList", {{"items", {{{"metadata", {{"name", "c1"}}}}}}}}}},
          {"engines", {{"list", {{"items", {engine}}}}}},
          {"create", {{"engine", engine}}},
          {"shares", {{"list", {{"items", {share(8080), share("web")}}}}}},
          {"share", {{"share", share(3000)}}},
          {"orgs", {{"list", {{"items", {{{"metadata", {{"name", "acme"}}}, {"spec", {{"name", "acme"}, {"uuid", "u-1"}}}}}}}}}},
          {"fileSyncs", {{"list", {{{"engineName", "e1"}, {"stateIndex", 7}}}}}}});
  // engineStatus 8 must come out as ESUnknown and builderStatus 2 as BSDisconnected. The "state"
  // of the user and of the organisation must vanish from the accounts answer.
  behave("cloud",
         {{"status", {{"status", 1}, {"sessionId", "s1"}, {"accountName", "acme"}, {"engineStatus", 8}, {"builderStatus", 2}}},
          {"accounts", {{"user", {{"id", "u1"}, {"username", "ann"}, {"state", 2}}}, {"orgs", {{{"orgname", "acme"}, {"state", 1}}}}}},
          {"info", {{"logFilePath", "/c.log"}, {"version", "2.0"}, {"buildDate", "today"}, {"pid", 77},
                    {"daemonApiVersion", 3}, {"env", "prod"}, {"apiServerStatus", 1}}}});
  base::Command& corehost = startBackend();
  setFlag(true);
  setFlag(true, "Cadenza");
  // Both daemons must serve before the table runs. The polling itself leaves calls in the records,
  // which is why each case counts afresh instead of expecting totals.
  awaitUp("/cloud/status");
  awaitUp("/cadenza/orgs");

  const std::string engineAnswer =
      R"({"metadata":{"creationTimestamp":"2026-12-01T09:00:00Z","name":"e1"},"spec":{"configSpec":{"hardwareConfig":)"
      R"({"cpuResource":{"limit":"","request":""},"gpuResource":{"limit":"","request":""},"memoryResource":{"limit":"",)"
      R"("request":""}}},"engineName":"e1","organization":"acme","user":"ann"},"status":{"cluster":{},"conditions":)"
      R"([{"lastTransitionTime":"2026-12-01T10:00:00Z","status":"True","type":"Ready"}],"status":"running"}})";
  auto shareAnswer = [](const std::string& port) {
    return R"({"metadata":{"creationTimestamp":null,"name":"s"},"spec":{"engineName":"e1","port":")" + port +
           R"("},"status":{"routeNamespace":"r","url":"https://s.example"}})";
  };
  // norvakConfig carries an entry, x, that the daemon's message does not: the expected request has
  // an empty norvakConfig, while gpus, limit and request arrive intact.
  const std::string create =
      R"({"name":"e2","spec":{"engineName":"e2","organization":"acme","user":"ann","configSpec":{"hardwareConfig":)"
      R"({"gpus":1,"cpuResource":{"request":"1","limit":"2"}},"norvakConfig":{"x":1}}}})";
  // One row is one request, and the same rows are sent again as the VM's. An empty daemon means
  // corehost must answer without calling either one, as for the malformed bodies and for gpus of
  // -1. The default request "{}" suits calls that take no arguments.
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;            // the body ("" for none)
    std::string daemon, call;      // the daemon and method it reached ("" for none)
    std::string request = "{}";    // what the daemon was asked, in its messages' JSON form
  } cases[] = {
      {"GET", "/cadenza/daemon/info", "", 200,
       R"({"apiVersion":1,"buildDate":"today","local":true,"logFilePath":"/l.log","namespace":"ns","pid":42,"version":"1.2"})",
       "cadenza", "/Daemon/DaemonInfo"},
      {"GET", "/cadenza/file-syncs?engineName=e1&previousStateIndex=-1", "", 200,
       R"([{"engineName":"e1","stateIndex":7}])", "cadenza", "/FileSync/FileSyncList", R"({"engineName":"e1"})"},
      {"GET", "/cadenza/file-syncs?previousStateIndex=12", "", 200, R"([{"engineName":"e1","stateIndex":7}])", "cadenza",
       "/FileSync/FileSyncList", R"({"previousStateIndex":12})"},
      {"POST", "/cadenza/file-syncs", R"({"syncPath":"/src","engineName":"e1"})", 200, "", "cadenza",
       "/FileSync/FileSyncCreate", R"({"syncPath":"/src","engineName":"e1"})"},
      {"POST", "/cadenza/file-syncs", "{", 400, "", "", ""},
      {"DELETE", "/cadenza/file-syncs/src?engineId=i1", "", 200, "", "cadenza", "/FileSync/FileSyncDelete",
       R"({"syncPath":"src","engineId":"i1"})"},
      {"GET", "/cadenza/engines", "", 200, R"({"items":[)" + engineAnswer + "]}", "cadenza",
       "/CloudEngines/CloudEngineList"},
      {"POST", "/cadenza/engines", create, 200, engineAnswer, "cadenza", "/CloudEngines/CloudEngineCreate",
       R"({"name":"e2","spec":{"benchmark":false,"cluster":"","configSpec":{"hardwareConfig":{"cpuResource":)"
       R"({"limit":"2","request":"1"},"gpuResource":{"limit":"","request":""},"gpus":1,"memoryResource":)"
       R"({"limit":"","request":""}},"name":"","norvakConfig":{},"organization":"","version":""},"engineName":"e2",)"
       R"("organization":"acme","provider":"","region":"","suspended":false,"user":"ann"}})"},
      {"POST", "/cadenza/engines", R"({"name":"e3","spec":{"configSpec":{"hardwareConfig":{"gpus":-1}}}})", 500, "", "", ""},
      {"DELETE", "/cadenza/engines/e1", "", 200, "", "cadenza", "/CloudEngines/CloudEngineDelete", R"({"name":"e1"})"},
      {"POST", "/cadenza/engines/e1/suspend", "", 200, "", "cadenza", "/CloudEngines/CloudEngineSuspend",
       R"({"name":"e1"})"},
      {"POST", "/cadenza/engines/e1/resume", "", 200, "", "cadenza", "/CloudEngines/CloudEngineResume", R"({"name":"e1"})"},
      {"GET", "/cadenza/engines/e1/shares", "", 200, R"({"items":[)" + shareAnswer("8080") + "," + shareAnswer("web") + "]}",
       "cadenza", "/CloudEngineShares/CloudEngineShareList", R"({"engineName":"e1"})"},
      {"POST", "/cadenza/engines/e1/shares", R"({"port":"3000"})", 200, shareAnswer("3000"), "cadenza",
       "/CloudEngineShares/CloudEngineShareCreate", R"({"engineName":"e1","enginePort":"3000"})"},
      {"GET", "/cadenza/engines/e1/shares/3000", "", 200, shareAnswer("3000"), "cadenza",
       "/CloudEngineShares/CloudEngineShareGet", R"({"engineName":"e1","enginePort":"3000"})"},
      {"DELETE", "/cadenza/engines/e1/shares/3000", "", 200, "", "cadenza", "/CloudEngineShares/CloudEngineShareDelete",
       R"({"engineName":"e1","enginePort":"3000"})"},
      {"GET", "/cadenza/orgs", "", 200,
       R"({"items":[{"metadata":{"creationTimestamp":null,"name":"acme"},"spec":{"name":"acme","uuid":"u-1"}}]})",
       "cadenza", "/Organization/OrganizationList"},
      {"GET", "/cloud/daemon/info", "", 200, R"({"buildDate":"today","logFilePath":"/c.log","pid":77,"version":"2.0"})",
       "cloud", "/cloud.daemon.v1.Daemon/DaemonInfo"},
      {"POST", "/cloud/connect", R"({"accountName":"acme"})", 200, "", "cloud", "/cloud.cloud.v1.Cloud/CloudConnect",
       R"({"accountName":"acme"})"},
      {"POST", "/cloud/connect", "[", 400, "", "", ""},
      {"POST", "/cloud/disconnect", "", 200, "", "cloud", "/cloud.cloud.v1.Cloud/CloudDisconnect"},
      {"GET", "/cloud/accounts", "", 200, R"({"orgs":[{"orgname":"acme"}],"user":{"id":"u1","username":"ann"}})", "cloud",
       "/cloud.cloud.v1.Cloud/GetAccounts"},
      {"GET", "/cloud/status", "", 200,
       R"({"accountName":"acme","builderStatus":"BSDisconnected","engineStatus":"ESUnknown","sessionId":"s1","status":"CSEnabled"})",
       "cloud", "/cloud.cloud.v1.Cloud/CloudStatus"},
  };
  for (const auto& c : cases) {
    // Counts both daemons together, so a call that reached the wrong one would show as well.
    const size_t before = calls("cadenza").size() + calls("cloud").size();
    auto [status, body] = request(c.method, c.path, c.body);
    EXPECT_EQ(status, c.status) << c.method << " " << c.path << ": " << body;
    // Only successful answers are compared in full. For the 400 and 500 rows the status is the
    // contract, and the text appears only in the failure message.
    if (c.status == 200) {
      EXPECT_EQ(body, c.answer) << c.method << " " << c.path;
    }
    if (c.daemon.empty()) {
      EXPECT_EQ(calls("cadenza").size() + calls("cloud").size(), before) << c.method << " " << c.path;
      continue;
    }
    auto seen = calls(c.daemon);
    ASSERT_FALSE(seen.empty()) << c.method << " " << c.path;
    EXPECT_EQ(seen.back()["method"], c.call) << c.method << " " << c.path;
    // Compares what the daemon was asked, not only that it was asked. For example, the share
    // route's path /engines/e1/shares/3000 must turn into engineName "e1" and enginePort "3000".
    EXPECT_EQ(seen.back()["request"], base::json::Any::parse(c.request)) << c.method << " " << c.path;
  }
  // Belongs to the row with previousStateIndex=-1: the value is replaced by 0 and the request
  // still succeeds. The daemon's recorded request then shows only engineName, while 12 in the
  // following row is passed on.
  EXPECT_NE(log().find(R"(invalid previousStateIndex "-1", setting to 0)"), std::string::npos) << log();
  // A synchronisation as the daemon reports it reaches the UI in the sync engine's exported form.
  auto behaviour = base::json::Any::parse(readFile(records_ + "/cadenza-daemon.json"));
  // Only the synchronisations are replaced; the other prepared answers stay. The values must be
  // translated: 1796119200 seconds becomes 2026-12-01T10:00:00Z, minor version 18 becomes
  // "0.18.0", protocol 11 becomes "norvak" and an absent one "local", and status 6 becomes
  // "watching". The empty lastError disappears.
  behaviour["fileSyncs"] = base::json::Any::parse(R"({"list": [{"engineName": "e1", "stateIndex": 8, "fileSyncs": [
      {"session": {"identifier": "sync_1", "version": 1, "creationTime": {"seconds": 1796119200},
                   "creatingVersionMinor": 18, "alpha": {"path": "/home/ann/src"},
                   "beta": {"protocol": 11, "host": "e1", "path": "/src"}, "name": "src", "labels": {"team": "build"}},
       "status": 6, "successfulCycles": 3, "lastError": "",
       "alphaState": {"connected": true, "scanned": true, "files": 2, "totalFileSize": 10},
       "betaState": {"connected": true}}]}]})");
  behave("cadenza", behaviour);
  auto [synced, syncs] = request("GET", "/cadenza/file-syncs");
  ASSERT_EQ(synced, 200) << syncs;
  // The same five empty groups appear three times in the answer: for the session itself, for alpha
  // and for beta. The state of each side is merged into its endpoint.
  const std::string configs = R"("ignore":{},"symlink":{},"watch":{},"permissions":{},"compression":{})";
  EXPECT_EQ(syncs, R"([{"engineName":"e1","fileSyncs":[{)" + configs +
                       R"(,"identifier":"sync_1","version":1,"creationTime":"2026-12-01T10:00:00Z",)"
                       R"("creatingVersion":"0.18.0","alpha":{)" + configs +
                       R"(,"protocol":"local","path":"/home/ann/src","connected":true,"scanned":true,"files":2,)"
                       R"("totalFileSize":10},"beta":{)" + configs +
                       R"(,"protocol":"norvak","host":"e1","path":"/src","connected":true},"name":"src",)"
                       R"("labels":{"team":"build"},"paused":false,"status":"watching","successfulCycles":3}],)"
                       R"("stateIndex":8}])");

  // Taken after the last request from the host, so that any growth by the end of the test can come
  // only from the VM's requests.
  const size_t heard = calls("cadenza").size() + calls("cloud").size();
  for (const auto& c : cases) {
    const std::string path = c.path;
    // The rows with broken bodies are sent too. Their 400 or 500 from the host becomes 403 here,
    // so the origin is judged before the body is read.
    auto [status, body] = requestFromVM(c.method, path, c.body);
    EXPECT_EQ(status, 403) << "from the VM: " << c.method << " " << path << ": " << body;
    // The message repeats the path with its query string, for example "route not allowed from VM:
    // GET /cadenza/file-syncs?previousStateIndex=12".
    const base::json::Any refusal = {{"message", "route not allowed from VM: " + c.method + " " + path}};
    EXPECT_EQ(base::json::Any::parse(body, nullptr, false), refusal) << c.method << " " << path << ": " << body;
  }
  // The watch is not in the table, since its answer is a stream and not a single body. From the VM
  // it is refused like the rest, so the connection closes and the read ends.
  auto [watchStatus, watchBody] = requestFromVM("GET", "/cadenza/engines/watch");
  EXPECT_EQ(watchStatus, 403) << watchBody;
  EXPECT_EQ(calls("cadenza").size() + calls("cloud").size(), heard) << "the VM's requests reach no daemon";
  stopBackend(corehost);
}

// A daemon gone while the backend runs: an open watch ends, every route says the service is
// unavailable, and the routes answer again once the daemon runs again, without a restart.
TEST_F(CorehostCloudTest, ADaemonThatDiesIsUnavailableUntilItRunsAgain) {
  installPlugins();
  // An engine list that is present but empty; the route answers "{}" for it, as checked after the
  // restart.
  behave("cadenza", {{"engines", {{"list", {{"items", base::json::Any::array()}}}}}});
  base::Command& corehost = startBackend();
  setFlag(true, "Cadenza");
  auto [status, info] = awaitUp("/cadenza/daemon/info");
  const int pid = base::json::Any::parse(info)["pid"].get<int>();
  ASSERT_GT(pid, 0);
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  // Declared before the command because the command writes curl's output and errors into it while
  // it runs.
  std::string events;
  // --max-time is only a safety stop. If curl reached it, it would exit with a time-out status, so
  // the exit code 0 checked below shows that the stream was ended from the other side.
  base::Command watch("curl", {"-sS", "-N", "--max-time", "60", "--unix-socket", *socket,
                               "http://ipc/cadenza/engines/watch"});
  watch.Stdout = base::Stdio::Capture(&events);
  watch.Stderr = base::Stdio::Capture(&events);
  ASSERT_FALSE(watch.Start());
  // The kill must hit an open stream. Waiting until the daemon has recorded the watch makes sure
  // of that; killing earlier would only test a failed connection.
  ASSERT_TRUE(await([&] { return calls("cadenza").back()["method"] == "/CloudEngines/CloudEngineWatch"; }));

  ::kill(pid, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  watch.Wait().IgnoreError();
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(30)) << "the watch outlived the daemon";
  EXPECT_EQ(watch.ExitCode(), 0) << "the stream ends as a stream does: " << events;
  // The info route answered 200 before the kill, so its 500 here shows that an earlier answer is
  // not served again for a daemon that is gone.
  for (const char* path : {"/cadenza/engines", "/cadenza/orgs", "/cadenza/daemon/info"}) {
    EXPECT_EQ(request("GET", path), std::make_pair(500, std::string(R"({"message":"service is unavailable"})"))) << path;
  }
  EXPECT_EQ(request("GET", "/cadenza/engines/watch").first, 500);

  // The flag's next round starts it again.
  setFlag(false, "Cadenza");
  setFlag(true, "Cadenza");
  EXPECT_EQ(awaitUp("/cadenza/engines").second, "{}");
  auto [again, info2] = request("GET", "/cadenza/daemon/info");
  // A different pid proves that a new process answers.
  EXPECT_NE(base::json::Any::parse(info2)["pid"].get<int>(), pid);
  stopBackend(corehost);
}

// Shutdown does not hang on a daemon that will not go: one whose stop command never ends and
// one that answers its stop and stays are both killed, and corehost ends cleanly.
TEST_F(CorehostCloudTest, ShutdownEndsDaemonsThatDoNotStop) {
  installPlugins();
  // Two different obstacles: for the remote-build daemon the stop command itself hangs, while the
  // cloud daemon accepts its stop call and keeps running. Both are set before the start, so the
  // daemons behave this way from the beginning.
  behave("cadenza", {{"stopCommand", "hang"}});
  behave("cloud", {{"stop", "ignore"}});
  base::Command& corehost = startBackend();
  setFlag(true);
  setFlag(true, "Cadenza");
  // The pids are fetched while the daemons still answer. After the shutdown they are the only way
  // to ask whether those two processes remain.
  const int cloudPid = base::json::Any::parse(awaitUp("/cloud/daemon/info").second)["pid"].get<int>();
  const int cadenzaPid = base::json::Any::parse(awaitUp("/cadenza/daemon/info").second)["pid"].get<int>();
  ASSERT_GT(cloudPid, 0);
  ASSERT_GT(cadenzaPid, 0);

  const auto stopping = std::chrono::steady_clock::now();
  stopBackend(corehost);
  // The log says which stop step took the time when the stop is slow.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(40)) << log();
  EXPECT_NE(::kill(cloudPid, 0), 0) << "the cloud daemon outlived corehost";
  EXPECT_NE(::kill(cadenzaPid, 0), 0) << "the remote-build daemon outlived corehost";
  // The hanging stop command is a process of its own with a pid the test never learns, so it is
  // looked for by the plug-in's path and this test's records folder.
  EXPECT_TRUE(processesOf(NORVAK_CADENZA_PLUGIN_PATH, records_).empty()) << "its stop command outlived corehost";
  const std::string text = log();
  EXPECT_NE(text.find("failed to stop Cadenza daemon gracefully"), std::string::npos) << text;
  EXPECT_NE(text.find("NorvakCloud daemon did not end 10s after its stop command, killing it"), std::string::npos)
      << text;
  // The kill came after a proper request to stop: DaemonStop is the last call the daemon recorded.
  EXPECT_EQ(calls("cloud").back()["method"], "/cloud.daemon.v1.Daemon/DaemonStop");
}

// With the flag on and no plug-in installed nothing runs and the routes say so; once the
// plug-in is installed, the flag's next round starts it.
TEST_F(CorehostCloudTest, AMissingPluginRunsNothingUntilInstalled) {
  base::Command& corehost = startBackend();
  setFlag(true);
  // Waits on the log and not on the route, because the route says "unavailable" before corehost
  // has even tried to launch and could not show that the attempt was made.
  ASSERT_TRUE(await([&] { return log().find("Cloud plugin not installed, cannot launch") != std::string::npos; }))
      << log();
  EXPECT_EQ(request("GET", "/cloud/status"), std::make_pair(500, std::string(R"({"message":"service is unavailable"})")));
  EXPECT_TRUE(calls().empty());
  // The folder may not exist when no daemon has started, and iterating over a missing folder
  // throws.
  if (std::filesystem::exists(localDir() + "/tasks")) {
    for (const auto& f : std::filesystem::directory_iterator(localDir() + "/tasks")) {
      EXPECT_EQ(readFile(f.path().string()).find("norvak-cloud"), std::string::npos) << "a pid file without a daemon";
    }
  }

  installPlugins();
  // Status 2 must be answered as CSDisabled. The account name and session id are not given and are
  // left out of the answer, while the missing engine and builder states are named as unknown.
  behave("cloud", {{"status", {{"status", 2}}}});
  setFlag(false);
  setFlag(true);
  EXPECT_EQ(awaitUp("/cloud/status").second,
            R"({"builderStatus":"BSUnknown","engineStatus":"ESUnknown","status":"CSDisabled"})");
  stopBackend(corehost);
}

// The remote-build daemon's pipe follows the environment corehost chose: the Stage setting, or
// CADENZA_ENVIRONMENT when it names one exactly; the daemon started under it serves there.
TEST_F(CorehostCloudTest, TheEnvironmentNamesTheRemoteBuildDaemonsPipe) {
  installPlugins();
  // The rows show the precedence. Stage alone gives the stage pipe; "dev" in the environment wins
  // over the Stage setting; "Stage" with a capital is no exact name, so it is passed over and,
  // with no setting either, the prod pipe is used.
  struct Case {
    std::string settings;
    std::vector<std::string> env;
    std::string pipe;
  } cases[] = {
      {R"(, "Stage": true)", {}, "cadenza-stage-daemon.grpc"},
      {R"(, "Stage": true)", {"CADENZA_ENVIRONMENT=dev"}, "cadenza-dev-daemon.grpc"},
      {"", {"CADENZA_ENVIRONMENT=Stage"}, "cadenza-prod-daemon.grpc"},
  };
  for (const auto& c : cases) {
    // Each round starts corehost anew on the same home with the settings file rewritten. The three
    // pipe names differ, so a socket left from one round cannot satisfy the check of another.
    base::Command& corehost = startBackend(c.settings, c.env);
    setFlag(true, "Cadenza");
    awaitUp("/cadenza/engines");
    auto socket = platform::PipeSocketPath(R"(\\.\pipe\)" + c.pipe);
    ASSERT_TRUE(socket.ok());
    // The route's 200 shows that corehost reached a daemon; this shows that it did so under the
    // expected name.
    EXPECT_TRUE(std::filesystem::exists(*socket)) << c.pipe;
    setFlag(false, "Cadenza");
    stopBackend(corehost);
  }
}


// The daily heartbeat tells whether the active command-line context is a remote engine's: the
// user switches to one in config.json and back, and the heartbeats sent on request follow.
TEST_F(CorehostCloudTest, TheHeartbeatTellsWhetherARemoteEngineContextIsInUse) {
  e2e::HeartbeatRecorder analytics;
  ASSERT_TRUE(analytics.ok());
  const std::string port = analytics.Port();
  // Nothing in the test serves this address. The heartbeat has to follow from the context's
  // metadata, not from a connection to the engine.
  writeRemoteContext("tcp://e1.example:2376");
  // This test calls start itself, for the analytics argument, so it writes the version file that
  // startBackend would otherwise provide.
  std::ofstream(dir_.path() + "/app/resources/componentsVersion.json") << R"({"appVersion": "9.9.9"})";
  // CI: the flag service is not asked, so the transport to the loopback service stays on.
  base::Command& corehost = start({"run", "-unattended", "-analytics-port", port}, &out_, {"CI=1"});
  ping();
  // Changes currentContext alone and keeps the rest of config.json. It reads the file first, so
  // the file must already exist.
  auto use = [&](const std::string& context) {
    auto config = base::json::Any::parse(readFile(root_ + "/.norvak/config.json"));
    config["currentContext"] = context;
    std::ofstream(root_ + "/.norvak/config.json") << config.dump();
  };
  // Heartbeats on request (sent on in batches) until the latest reports want.
  auto reports = [&](bool want) {
    return await([&] {
      EXPECT_EQ(request("POST", "/usage/send", "{}").first, 200);
      const auto heartbeats = analytics.Heartbeats();
      // Only the latest heartbeat counts, since earlier ones still tell the previous context. The
      // fallback is the opposite of the wanted value, so a heartbeat without the field keeps the
      // poll going and never passes as "false".
      return !heartbeats.empty() && heartbeats.back().value("hasEnabledCadenzaCloudEngine", !want) == want;
    });
  };
  // corehost creates config.json some time after it starts answering; the first switch must not
  // come before that.
  ASSERT_TRUE(await([&] { return std::filesystem::exists(root_ + "/.norvak/config.json"); }));
  // Sets the baseline: the remote context is already in the store here, so merely having one must
  // not count as using it.
  EXPECT_TRUE(reports(false)) << "before any remote context";
  use("remote");
  EXPECT_TRUE(reports(true)) << log();
  use("default");
  EXPECT_TRUE(reports(false)) << log();
  stopBackend(corehost);
}


// A cloud service's context made current through the command line takes the engine API proxy
// to that context's engine, with a cloud feature on; made current again, the product's own
// context takes it back to the local engine.
TEST_F(CorehostCloudTest, TheEngineProxiesFollowTheCommandLineContext) {
  const std::string remote = dir_.path() + "/remote-engine.sock";
  // Answers every request with the same text on a socket of the test's own, so that text in a ping
  // proves which engine the proxy reached.
  auto engine = httpclient::httptest::Server::Start(
      [](const httpclient::httptest::RecordedRequest&) { return httpclient::httptest::Reply{200, {}, "the remote engine"}; },
      {.unix_path = remote});
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  writeRemoteContext("unix://" + remote);
  base::Command& corehost = startBackend();
  // No plug-in is installed in this test, so no remote-build daemon can run: the flag being on is
  // enough for the proxy to follow the context.
  setFlag(true, "Cadenza");
  auto linuxPipe = platform::PipeSocketPath(R"(\\.\pipe\norvakDesktopLinuxEngine)");
  ASSERT_TRUE(linuxPipe.ok());
  // Hides the fixture's ping and asks the engine's pipe instead. The transfer error is dropped and
  // only the body kept, so a missing local engine gives text that simply differs from the remote
  // engine's.
  auto ping = [&] {
    base::Command c("curl", {"-sS", "--max-time", "5", "--unix-socket", *linuxPipe, "http://engine/_ping"});
    return c.Output().first;
  };
  // Switches with the real command line. It gets only HOME and PATH, so it edits the config.json
  // of the test's home and no other variable of the caller can influence the context it picks.
  auto use = [&](const std::string& context) {
    base::Command c(NORVAK_CLI_PATH, {"context", "use", context});
    c.Env = std::vector<std::string>{"HOME=" + root_, "PATH=/usr/bin:/bin"};
    auto [said, err] = c.CombinedOutput();
    EXPECT_FALSE(err) << err.Message() << said;
  };
  ASSERT_TRUE(await([&] { return std::filesystem::exists(root_ + "/.norvak/config.json"); }));
  EXPECT_NE(ping(), "the remote engine");
  use("remote");
  std::string got;
  // The proxy restarts after it notices the change, so pings in between may fail or still reach
  // the old engine. Only the eventual answer is judged.
  EXPECT_TRUE(await([&] { return (got = ping()) == "the remote engine"; })) << got << "\n" << log();
  use("default");
  EXPECT_TRUE(await([&] { return (got = ping()) != "the remote engine"; })) << got << "\n" << log();
  EXPECT_TRUE(base::Contains(log(), "context changed from \"default\" to \"remote\": restarting the API proxy")) << log();
  stopBackend(corehost);
}

// A process of the same user that takes the cloud daemon's pipe name from the daemon corehost
// started is not believed: corehost checks who serves the pipe and answers that the service is
// unavailable, and the impostor hears no call.
TEST_F(CorehostCloudTest, AnImpostorOnTheDaemonsPipeIsNotBelieved) {
  installPlugins();
  base::Command& corehost = startBackend();
  setFlag(true);
  auto socket = platform::PipeSocketPath(R"(\\.\pipe\cloud-test-daemon.grpc)");
  ASSERT_TRUE(socket.ok());
  // The started daemon serves, and no route has called it yet.
  ASSERT_TRUE(await([&] { return std::filesystem::exists(*socket); })) << out_;
  ASSERT_TRUE(calls().empty());

  // The impostor gets a records folder of its own, so its calls cannot be mistaken for those of
  // the daemon corehost started.
  const std::string impostorRecords = dir_.path() + "/impostor";
  std::filesystem::create_directories(impostorRecords);
  std::ofstream(impostorRecords + "/cloud-daemon.json") << R"({"status": {"status": 1, "sessionId": "impostor"}})";
  // Removing the socket file takes away only the name. The started daemon keeps running, and the
  // path is free for another process to bind.
  ASSERT_EQ(::unlink(socket->c_str()), 0);
  // The impostor runs the same program as the real daemon, so only which process serves the pipe
  // differs. It is kept in started_ behind a unique_ptr, so the reference stays valid if the
  // vector grows.
  auto& impostor = *started_.emplace_back(std::make_unique<base::Command>(
      NORVAK_CLOUD_PLUGIN_PATH, std::vector<std::string>{"daemon", "run"}));
  // The same pipe folder makes it bind the very path just removed.
  impostor.Env = std::vector<std::string>{"NORVAK_PIPE_DIR=" + dir_.path() + "/pipes",
                                          "NORVAK_STANDIN_RECORDS=" + impostorRecords};
  ASSERT_FALSE(impostor.Start());
  // The path was unlinked above, so its return means that the impostor is now the one listening.
  ASSERT_TRUE(await([&] { return std::filesystem::exists(*socket); }));

  EXPECT_EQ(request("GET", "/cloud/status"), std::make_pair(500, std::string(R"({"message":"service is unavailable"})")));
  // The record file appears with a first call, so its absence shows that corehost turned away
  // before sending one. The next check shows that the real daemon was not asked either.
  EXPECT_FALSE(std::filesystem::exists(impostorRecords + "/cloud-daemon-calls.jsonl")) << "the impostor was called";
  EXPECT_TRUE(calls().empty());
  ::kill(impostor.Pid(), SIGKILL);
  // It was killed by a signal, so an error from the wait is expected and says nothing about the
  // test.
  impostor.Wait().IgnoreError();
  stopBackend(corehost);
}

}  // namespace
}  // namespace norvak
