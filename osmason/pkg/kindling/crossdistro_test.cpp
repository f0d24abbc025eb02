/*
 * Drives the router from end to end: curl sends HTTP over a Unix socket to a running router task,
 * which relays to a fake client that writes down each call. The fixture holds the whole chain,
 * with a temporary directory as the services folder and a variable as the clock. To the router a
 * service exists once a file of its name lies in that folder. Separate tests cover the folding of
 * names and a run cancelled before the ports are restored.
 */
#include "osmason/pkg/kindling/crossdistro.h"

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "base/task.h"
#include "common/pkg/logger/logger_testing.h"
#include "platform/env_testing.h"

namespace norvak::osmason::kindling {
namespace {

namespace crossdistro = ::norvak::windows::crossdistro;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what the router relays and to which socket.
struct Relayed {
  // Guards Add, which runs on the server's side. The tests read calls without it, after curl has
  // its answer and the line is already appended.
  std::mutex mu;
  std::vector<std::string> calls;
  // Left empty, the two errors let the calls succeed; a test sets one to make the service fail.
  base::Error checkErr;
  base::Error writeErr;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
};

// The router asks for a client on each request, so the record is kept in the Relayed behind r_,
// which must outlive them all.
class FakeService : public crossdistro::Client {
 public:
  FakeService(std::string socket, Relayed* r) : socket_(std::move(socket)), r_(r) {}
  base::Result<crossdistro::AddMountResponse> AddMount(const base::Context&,
                                                       const crossdistro::AddMountRequest& req) override {
    r_->Add("add-mount " + socket_ + " " + req.Distro + " " + req.Source);
    // The rewritten path differs from any source used here, so a test can tell the service's
    // answer from an echo of the request.
    return crossdistro::AddMountResponse{req.Source, "/mnt/wsl/rewritten", "dir"};
  }
  base::Error CheckDistro(const base::Context&, const std::string& distro) override {
    r_->Add("check " + socket_ + " " + distro);
    return r_->checkErr;
  }
  base::Error WriteFile(const base::Context&, const crossdistro::WriteFileRequest& req) override {
    r_->Add("write " + socket_ + " " + req.Distro + " " + req.Path + " " + req.Contents);
    return r_->writeErr;
  }

 private:
  std::string socket_;
  Relayed* r_;
};

TEST(SanitizeTest, LowerCaseWithSlashesAndDotsAsDashes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Each character is replaced by itself, so neighbours are not merged: "a..b//C" keeps two dashes
  // in both places.
  for (const Case& c : {Case{"Ubuntu.20/04", "ubuntu-20-04"}, {"Debian", "debian"}, {"a..b//C", "a--b--c"}, {"", ""}}) {
    EXPECT_EQ(sanitize(c.in), c.out) << c.in;
  }
}

// Runs a real router in a task of its own for the length of each test. SetUp opens the listener,
// starts the task and releases it; TearDown closes the listener and waits for the task.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CrossDistroRouter::Options o;
    // The router's own socket lies in this folder too, so a distribution called "router" would
    // resolve to it.
    o.ServicesDir = dir_.path();
    o.NewClient = [this](const std::string& socket) { return std::make_shared<FakeService>(socket, &relayed_); };
    // The router reads the time through now_, so a test can let seconds pass without waiting. It
    // should change now_ only between calls, when no request is being served.
    o.Now = [this] { return now_; };
    router_ = std::make_unique<CrossDistroRouter>(o);
    // The socket listens before the task starts, so an early request waits in its queue instead of
    // being refused.
    auto l = platform::ListenUnix(dir_.Join("router.sock"), 0600, nullptr);
    ASSERT_TRUE(l.ok());
    listener_ = std::move(*l);
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    restored_ = c;
    restoredCancel_ = cancel;
    serve_ = base::Task("router", [this] {
      served_ = runCrossDistroServer(base::Context::Background(), *listener_, restored_, *router_);
    });
    // Reports the ports as restored. Without this the task would stay in its wait, and each Call
    // would run into curl's time limit.
    restoredCancel_();
    // Drops the lines logged so far. The task may log its start after this, so a test should pick
    // its lines by level or text.
    logger::testing::CapturedLog::Get().Take();
  }
  void TearDown() override {
    // Closing the listener is what ends the server; a Join before it would wait for ever.
    listener_->Close().IgnoreError();
    serve_.Join();
  }

  std::pair<int, std::string> Call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args = {"-sS", "--max-time", "20", "--unix-socket", dir_.Join("router.sock"), "-X",
                                     method, "-o", "-", "-w", "\n%{http_code}"};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back("http://localhost" + path);
    base::Command curl("curl", args);
    auto [out, err] = curl.Output();
    // curl also succeeds on a 400 or 503, so an error here means that no complete answer came.
    EXPECT_FALSE(err) << err.Message();
    // curl puts a line break and the status after the body, so the last break is the border:
    // "a\nb\n200" gives 200 and "a\nb".
    auto nl = out.rfind('\n');
    return {atoi(out.substr(nl + 1).c_str()), out.substr(0, nl)};
  }
  // A plain file is enough, because the router only looks the path up and the fake client never
  // connects to it.
  void MakeService(const std::string& name) { std::ofstream(dir_.Join(name + ".sock")).put('x'); }

  platform::testing::TempDir dir_;
  Relayed relayed_;
  base::Time now_ = base::Now();
  std::unique_ptr<CrossDistroRouter> router_;
  std::unique_ptr<netconn::SocketListener> listener_;
  base::Context restored_;
  base::CancelFunc restoredCancel_;
  base::Error served_;
  base::Task serve_;
};

TEST_F(RouterTest, ChecksRelayTheSanitisedNameWhileMountsAndWritesKeepTheNameGiven) {
  MakeService("ubuntu-20-04");
  const std::string sock = dir_.Join("ubuntu-20-04.sock");
  EXPECT_EQ(Call("GET", "/check?distro=Ubuntu.20/04").first, 200);
  auto [status, body] = Call("POST", "/add-mount", R"({"distro":"Ubuntu.20/04","source":"/home/u/src"})");
  EXPECT_EQ(status, 200);
  crossdistro::AddMountResponse resp;
  ASSERT_FALSE(base::json::Unmarshal(body, resp)) << body;
  EXPECT_EQ(resp.RewrittenSource, "/mnt/wsl/rewritten");
  EXPECT_EQ(Call("POST", "/write", R"({"distro":"Ubuntu.20/04","path":"/etc/wsl.conf","contents":"x"})").first, 200);
  EXPECT_THAT(relayed_.calls, ElementsAre("check " + sock + " ubuntu-20-04",
                                          "add-mount " + sock + " Ubuntu.20/04 /home/u/src",
                                          "write " + sock + " Ubuntu.20/04 /etc/wsl.conf x"));
}

TEST_F(RouterTest, BadBodiesAndMissingServicesAre400sAndRelayNothing) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* message;
  };
  // The first two cases fail while the body is decoded; their empty message matches any text. The
  // others decode, but no service file was made for "Gone".
  for (const Case& c : {Case{"POST", "/add-mount", "{", ""},
                        {"POST", "/write", R"({"distro":1})", ""},
                        {"POST", "/add-mount", R"({"distro":"Gone","source":"/x"})",
                         "can't access specified distro mount service"},
                        {"POST", "/write", R"({"distro":"Gone","path":"/etc/wsl.conf","contents":""})",
                         "can't access specified distro mount service"},
                        {"GET", "/check?distro=Gone", "", "can't access specified distro mount service"}}) {
    auto [status, body] = Call(c.method, c.path, c.body);
    EXPECT_EQ(status, 400) << c.path << " " << c.body;
    EXPECT_THAT(body, HasSubstr(c.message)) << c.path << " " << c.body;
  }
  EXPECT_THAT(relayed_.calls, ::testing::IsEmpty());
}

TEST_F(RouterTest, AFailedRelayIsAnsweredWithTheServicesStatus) {
  MakeService("debian");
  // The status travels inside the error, which is how the caller comes to see 503 here.
  relayed_.checkErr = ipc::Error(503, base::Error::New("guestlink not ready"));
  auto [status, body] = Call("GET", "/check?distro=Debian");
  EXPECT_EQ(status, 503);
  EXPECT_THAT(body, HasSubstr("guestlink not ready"));
  // A file the service refuses to write is the caller's mistake, not the router's failure.
  relayed_.writeErr = ipc::Error(400, base::Error::New("only /etc/wsl.conf may be written"));
  auto [wstatus, wbody] = Call("POST", "/write", R"({"distro":"Debian","path":"/etc/passwd","contents":"x"})");
  EXPECT_EQ(wstatus, 400);
  EXPECT_THAT(wbody, HasSubstr("only /etc/wsl.conf may be written"));
}

TEST_F(RouterTest, WarnsAboutAMissingServiceAtMostOnceEveryTenSeconds) {
  const base::Time start = now_;
  std::vector<std::string> warnings;
  // One check a second, from 0 to 25. Warnings need a gap of more than ten seconds, so they fall
  // at 0, 11 and 22, and the next would come at 33.
  for (int i = 0; i <= 25; i++) {
    now_ = start + std::chrono::seconds(i);
    // The limit concerns the log alone: each check is still answered with 400.
    EXPECT_EQ(Call("GET", "/check?distro=Alpine").first, 400);
    // Take empties the log, so a warning found here belongs to second i.
    for (auto& w : logger::testing::CapturedLog::Get().Take(logger::Level::Warn)) {
      if (w.starts_with("distro ")) warnings.push_back(std::to_string(i) + ": " + w);
    }
  }
  const std::string sock = dir_.Join("alpine.sock");
  // The duration counts from the first failure, not from the warning before, so the third says 22s
  // and not 11s.
  EXPECT_THAT(warnings, ElementsAre("0: distro alpine mount service not running after 0s (no socket " + sock + ")",
                                    "11: distro alpine mount service not running after 11s (no socket " + sock + ")",
                                    "22: distro alpine mount service not running after 22s (no socket " + sock + ")"));
}

TEST(RouterTaskTest, ARunEndedBeforeThePortsWereRestoredNeverServes) {
  platform::testing::TempDir dir;
  // The null factory makes the constructor put in its default client, which goes unused as no
  // request is sent.
  CrossDistroRouter router({dir.path(), nullptr, base::Now});
  auto l = platform::ListenUnix(dir.Join("router.sock"), 0600, nullptr);
  ASSERT_TRUE(l.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Stays open during the run, so only the end of ctx can release the wait.
  auto [never, cancelNever] = base::WithCancel(base::Context::Background());
  logger::testing::CapturedLog::Get().Take();
  // Cancelled before the call, so the run returns at once and needs no task of its own.
  cancel();
  // An early end is not an error; the log line alone tells of it.
  EXPECT_FALSE(runCrossDistroServer(ctx, **l, never, router));
  EXPECT_THAT(logger::testing::CapturedLog::Get().Take(logger::Level::Error),
              ElementsAre("running cross distro server: context canceled"));
  cancelNever();
}

}  // namespace
}  // namespace norvak::osmason::kindling
