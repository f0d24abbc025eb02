/*
 * Runs the server as a client meets it: the fixture starts StartServer on its own thread over a
 * temporary folder, sends requests with the curl program, and compares the status, the body and
 * the calls the managers saw. One fake object stands behind all three managers, so a test sets a
 * failure on it before a request and reads its record afterwards. The context must be cancelled
 * before the server's thread is joined, since StartServer serves until then. Start failures, the
 * access stamp and the profiling routes are tested without the fixture's server.
 */
#include "forgewatch/server/server.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "base/panic.h"
#include "common/pkg/ipc/http_server.h"
#include "common/pkg/logger/logger_testing.h"
#include "forgewatch/errdefs/errdefs.h"
#include "forgewatch/logger/logger.h"
#include "platform/conn.h"
#include "platform/env_testing.h"

namespace norvak::forgewatch::server {
namespace {

namespace fs = std::filesystem;

// A build stream that gives its records one at a time, each after a wake from a thread of its
// own as a build's events come, and then ends with `fail`.
struct pacedFeed : api::EventFeed {
  // Guards ready and done, which the pacer thread writes while Take reads them from another
  // thread.
  std::mutex mu;
  std::vector<std::string> ready;
  // Index of the first record not handed out yet. It lasts across calls, so a record is given once
  // however often Take runs.
  size_t given = 0;
  bool done = false;
  base::Error fail;
  std::thread pacer;

  // The pacer uses this object, and destroying a thread that is still joinable would end the
  // process.
  ~pacedFeed() override {
    if (pacer.joinable()) pacer.join();
  }
  // Appends what has come since the last call and returns true while more may follow; false means
  // the end, with err set to the failure or to no error. After the first wake it gives the update
  // and returns true, after the third it adds nothing and returns false. Wakes that run together
  // lose nothing, as one call hands out all waiting records.
  bool Take(std::vector<std::shared_ptr<const std::string>>& out, base::Error* err) override {
    std::lock_guard l(mu);
    for (; given < ready.size(); given++) out.push_back(std::make_shared<const std::string>(ready[given]));
    if (!done) return true;
    *err = fail;
    return false;
  }
  // To be called once per feed: a second call would assign over a running thread, which terminates
  // the program.
  void OnReady(std::function<void()> wake) override {
    pacer = std::thread([this, wake] {
      // The empty text is the end mark and not a record: it sets done, and the wake after it lets
      // the reader find the end.
      for (const char* r : {R"({"Type":"update"})", R"({"Type":"delete"})", ""}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        {
          // The lock is released before wake is called. A wake that calls Take directly would
          // otherwise lock mu twice on one thread and hang.
          std::lock_guard l(mu);
          if (*r) {
            ready.push_back(r);
          } else {
            done = true;
          }
        }
        wake();
      }
    });
  }
};

// Managers that answer as each case asks and record what they were asked.
struct fakes : api::BuilderManager, api::BuildManager, api::BuildStore {
  std::mutex mu;
  // One line for each operation, in the order asked, with its arguments; the tests compare these
  // texts exactly, so a change of wording here must be made in the tables below too.
  std::vector<std::string> calls;
  base::Error fail;  // every operation's failure, when set
  bool panics = false;  // Stop panics
  // What LoadStorage answers. Left empty, it makes the route send a zeroed record with
  // "updated":false.
  std::optional<api::StorageInfo> storage;
  // What the error route finds. Left empty, it stands for a build without an error, answered 200
  // with no body.
  std::optional<std::string> errorStatus;

  void record(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  // The builders' stream. It sends one event before it returns fail, so a failure here comes after
  // the response has begun.
  base::Error Listen(const base::Context&, const api::JSONCallback& cb, bool noCache) override {
    record(std::string("builders.Listen ") + (noCache ? "nocache" : "cache"));
    if (auto err = cb(R"({"Type":"update"})")) return err;
    return fail;
  }
  base::Result<std::string> Create(const base::Context&, const api::BuilderCreateOpts& o) override {
    record("Create " + o.Name + " " + o.Driver + (o.Bootstrap ? " bootstrap" : ""));
    if (fail) return fail;
    return o.Name;
  }
  base::Error MakeDefault(const base::Context&, const std::string& b, bool force) override {
    record("MakeDefault " + b + (force ? " force" : ""));
    return fail;
  }
  base::Error Stop(const base::Context&, const std::string& b) override {
    // Thrown before the call is recorded, so a panicking stop leaves no line in calls.
    if (panics) base::ThrowPanic("stopping went wrong");
    // The comma records the call first and then gives fail as the result; the one-line methods
    // below do the same.
    return record("Stop " + b), fail;
  }
  base::Error Start(const base::Context&, const std::string& b) override { return record("Start " + b), fail; }
  base::Error Delete(const base::Context&, const std::string& b) override { return record("Delete " + b), fail; }
  base::Result<std::optional<api::StorageInfo>> LoadStorage(const base::Context&, const std::string& b,
                                                            const std::string& n, bool force) override {
    record("LoadStorage " + b + "/" + n + (force ? " force" : ""));
    if (fail) return fail;
    return storage;
  }
  base::Result<std::string> List(const base::Context&, const api::ListFilter& f) override {
    record("List " + f.BuilderID + " " + f.MatchRef);
    if (fail) return fail;
    return std::string("[]");
  }
  // The builds' stream, told from the builders' one by its parameters. The ref "unknown" fails at
  // once, before there is a feed; otherwise fail travels with the feed and comes out after its
  // records.
  base::Result<std::shared_ptr<api::EventFeed>> Listen(const base::Context&, const api::ListFilter& f) override {
    record("builds.Listen " + f.BuilderID);
    if (f.MatchRef == "unknown") return base::Error::New("no such build");
    auto feed = std::make_shared<pacedFeed>();
    feed->fail = fail;
    return std::shared_ptr<api::EventFeed>(feed);
  }
  // Sends no event, so the body of this stream is empty or holds nothing but the failure.
  base::Error ListenBuild(const base::Context&, const std::string& b, const std::string& n, const std::string& r,
                          const api::JSONCallback&) override {
    record("ListenBuild " + b + "/" + n + "/" + r);
    return fail;
  }
  base::Error Delete(const base::Context&, const std::vector<std::string>& refs) override {
    record("builds.Delete " + std::to_string(refs.size()));
    return fail;
  }
  base::Error DeleteAll(const base::Context&, const std::string& b) override { return record("DeleteAll " + b), fail; }
  base::Result<std::optional<std::string>> Error(const base::Context&, const std::string&, const std::string&,
                                                 const std::string& r) override {
    record("Error " + r);
    if (fail) return fail;
    return errorStatus;
  }
  base::Error WriteBlob(const base::Context&, const std::string&, const std::string&, const std::string& d,
                        const api::BlobWriter& w) override {
    // Eight characters are enough to see that the digest arrived: "sha256:0".
    record("WriteBlob " + d.substr(0, 8));
    if (fail) return fail;
    // Two chunks, so that the route must start the response on the first and only append on the
    // second; the client has to see "blob bytes".
    if (auto err = w("blob ")) return err;
    return w("bytes");
  }
  base::Error Status(const base::Context&, const std::string&, const std::string&, const std::string& r,
                     const api::JSONCallback& cb) override {
    record("Status " + r);
    if (auto err = cb(R"({"vertexes":[]})")) return err;
    return fail;
  }
  base::Result<std::string> Traces(const base::Context&, const std::string&, const std::string&,
                                   const std::string&, const std::string& format) override {
    record("Traces " + format);
    if (fail) return fail;
    return std::string(R"({"traceID":"00","format":"otlp","data":[]})");
  }
  base::Result<std::vector<std::string>> Import(const base::Context&, const api::Reader& r) override {
    // Reads to the end in pieces of up to 4096 bytes and records the whole content, which shows
    // that the route's reader loses nothing and signals its end with 0. A read error is returned
    // before anything is recorded.
    std::string all;
    char buf[4096];
    for (;;) {
      auto n = r(buf, sizeof buf);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      all.append(buf, *n);
    }
    record("Import " + all);
    if (fail) return fail;
    return std::vector<std::string>{"ref1"};
  }
};

// Holds one server per test. Settings that start() copies into the options, such as profiling_,
// must be made before it is called; the fakes can be changed between requests.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the server starts, so that its pipe becomes a socket inside the temporary folder
    // and tests do not meet on a shared name.
    env_.Set("NORVAK_PIPE_DIR", dir_.Join("pipes"));
    // The server creates its lock file but not the folder around it, so without this the start
    // would fail.
    fs::create_directories(dir_.Join("kilnview"));
  }
  // Cancelling comes first, as the join would otherwise wait for a server that has no reason to
  // stop. A test that never started one, or joined it itself, leaves nothing to join.
  void TearDown() override {
    cancel_();
    if (serve_.joinable()) serve_.join();
  }
  // The default address has no colon, so splitHostPort rejects it and StartServer takes it for a
  // pipe.
  void start(std::string addr = "\\\\.\\pipe\\forgewatchTest") {
    Options opts;
    opts.folder = dir_.Join("kilnview");
    opts.profiling = profiling_;
    opts.factories.builderManager = [this]() -> base::Result<std::shared_ptr<api::BuilderManager>> {
      // Counts down the failures still wanted: with 2, the first and second call fail and the
      // third succeeds. Once it has succeeded the server keeps the manager and does not ask again.
      if (builderFails_-- > 0) return base::Error::New("store unreadable");
      // Shares ownership of the one fakes object but points at its BuilderManager part. The two
      // factories below do likewise, so all three managers write to the same calls.
      return std::shared_ptr<api::BuilderManager>(f_, f_.get());
    };
    opts.factories.buildStore = [this]() -> base::Result<std::shared_ptr<api::BuildStore>> {
      return std::shared_ptr<api::BuildStore>(f_, f_.get());
    };
    opts.factories.buildManager = [this](auto, auto) -> base::Result<std::shared_ptr<api::BuildManager>> {
      return std::shared_ptr<api::BuildManager>(f_, f_.get());
    };
    // Address and options are copied into the thread because start() returns while the server
    // runs. The notifier is empty, which the server has to allow for.
    serve_ = std::thread([this, addr, opts] { result_ = StartServer(ctx_, addr, opts, {}); });
    const std::string sock = dir_.Join("pipes/forgewatchTest");
    // Waits up to 5 seconds (500 times 10 ms) for the socket to appear, as curl would fail before
    // that. A TCP address has a colon and leaves no file to wait for, so a test on TCP must retry
    // by itself.
    for (int i = 0; i < 500 && addr.find(':') == std::string::npos && !fs::exists(sock); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // curl's status and body, as the UI sees them on the pipe.
  std::pair<int, std::string> curl(const std::string& method, const std::string& path,
                                   const std::optional<std::string>& body = std::nullopt) {
    // The body goes to a file and the status to standard output, so neither has to be cut out of
    // the other. The time limit turns a stream that never ends into a failed test instead of a
    // hanging one.
    std::vector<std::string> args = {"-sS", "--max-time", "10", "--unix-socket", dir_.Join("pipes/forgewatchTest"),
                                     "-X", method, "-o", dir_.Join("body"), "-w", "%{http_code}"};
    // HEAD needs -I: with -X HEAD curl would wait for the body that Content-Length announces and
    // that never comes. With -I the file receives the headers, which is why the result below
    // leaves it out.
    if (method == "HEAD") args = {"-sS", "--max-time", "10", "--unix-socket", dir_.Join("pipes/forgewatchTest"),
                                  "-I", "-o", dir_.Join("body"), "-w", "%{http_code}"};
    // An empty text is still a body to send, unlike no value at all. The bytes are sent unchanged,
    // and curl labels them as a form by default, so the JSON routes are seen to decode whatever
    // the content type says.
    if (body) {
      args.push_back("--data-binary");
      args.push_back(*body);
    }
    args.push_back("http://localhost" + path);
    base::Command cmd("curl", args);
    auto out = cmd.Output();
    std::ifstream in(dir_.Join("body"));
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Removed so that an answer without a body, for which curl may write no file, is not read as
    // the one before it.
    fs::remove(dir_.Join("body"));
    // A curl that failed gives -1, which matches no expected status.
    return {out.second ? -1 : std::atoi(out.first.c_str()), method == "HEAD" ? "" : got};
  }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::shared_ptr<fakes> f_ = std::make_shared<fakes>();
  int builderFails_ = 0;
  bool profiling_ = false;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::thread serve_;
  // Written by the server's thread when StartServer returns, so it may be read only after serve_
  // has been joined.
  base::Error result_;

 public:
  // Sets both in the constructor, so TearDown has a function to call even when a test never starts
  // a server.
  ServerTest() { std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background()); }
};

// The prefix of 7 characters and 64 hex digits, 71 in all. The Routes test cuts it to 70, one
// digit short, to have it refused.
constexpr const char* kDigest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST_F(ServerTest, Routes) {
  start();
  const std::string blob = std::string("/blobs/b/n?digest=") + kDigest;
  const struct {
    const char* method;
    std::string path;
    std::optional<std::string> body;
    int status;
    std::string answer;  // exactly, unless empty with calls checked alone
    // The one call the request must cause. Null means the request has to be refused before any
    // manager hears of it.
    const char* call;
  } cases[] = {
      {"GET", "/builders/stream", {}, 200,
       "data: {\"message\":{\"Type\":\"update\"},\"status\":200}\n\n", "builders.Listen nocache"},
      {"POST", "/builders", R"({"name":"b1","driver":"norvak-container","bootstrap":true,"other":1})", 200, "b1",
       "Create b1 norvak-container bootstrap"},
      {"POST", "/builders", "", 400, "{}\n", nullptr},
      {"POST", "/builders/x/makedefault", "", 400, "{}\n", nullptr},
      {"POST", "/builders/x/makedefault", R"({"force":false})", 200,
       "{\"success\":true,\"alreadyDefault\":false,\"contextSwitchRequired\":false}\n", "MakeDefault x"},
      {"POST", "/builders/x/stop", {}, 200, "", "Stop x"},
      {"POST", "/builders/x/start", {}, 200, "", "Start x"},
      {"POST", "/builders/x/delete", {}, 200, "", "Delete x"},
      {"POST", "/builders/x/y/loadstorage?force=yes", {}, 200,
       "{\"data\":{\"Total\":0,\"InUse\":0,\"Shared\":0,\"ByType\":null,\"LastLoad\":\"0001-01-01T00:00:00Z\"},"
       "\"updated\":false}\n",
       "LoadStorage x/y"},
      {"POST", "/builders/x/y/loadstorage?force=T", {}, 200, "", "LoadStorage x/y force"},
      {"GET", "/builds?builderID=b&matchRef=b/n/r", {}, 200, "[]\n", "List b b/n/r"},
      {"GET", "/builds/stream?builderID=b", {}, 200,
       "data: {\"message\":{\"Type\":\"update\"},\"status\":200}\n\n"
       "data: {\"message\":{\"Type\":\"delete\"},\"status\":200}\n\n",
       "builds.Listen b"},
      {"GET", "/builds/b/n/r/stream", {}, 200, "", "ListenBuild b/n/r"},
      {"GET", "/builds/b/n/r/status", {}, 200,
       "data: {\"message\":{\"vertexes\":[]},\"status\":200}\n\nevent: last-message\ndata: {}\n\n", "Status r"},
      {"GET", "/builds/b/n/r/error", {}, 200, "", "Error r"},
      {"POST", "/builds/delete", "[]", 400,
       "{\"error\":\"code=400, message=no refs provided\",\"message\":\"no refs provided\"}\n", nullptr},
      {"POST", "/builds/delete", "null", 400, "", nullptr},
      {"POST", "/builds/delete", R"(["b/n/r","b/n/s"])", 200, "", "builds.Delete 2"},
      {"DELETE", "/builds/b", {}, 200, "", "DeleteAll b"},
      {"GET", blob, {}, 200, "blob bytes", "WriteBlob sha256:0"},
      {"GET", "/blobs/b/n", {}, 400,
       "{\"error\":\"code=400, message=digest required\",\"message\":\"digest required\"}\n", nullptr},
      {"GET", std::string("/blobs/b/n?digest=") + std::string(kDigest).substr(0, 70), {}, 400, "", nullptr},
      {"GET", std::string("/traces/b/n?format=jaeger&digest=") + kDigest, {}, 200,
       "{\"traceID\":\"00\",\"format\":\"otlp\",\"data\":[]}\n", "Traces jaeger"},
      {"POST", "/upload", "archive", 200, "[\"ref1\"]\n", "Import archive"},
      {"GET", "/nothing", {}, 404,
       "{\"error\":\"code=404, message=Not Found\",\"message\":\"Not Found\"}\n", nullptr},
      {"HEAD", "/nothing", {}, 404, "", nullptr},
  };
  for (const auto& c : cases) {
    // Forgets the previous case, so the comparison below sees this request's calls alone.
    f_->calls.clear();
    auto [status, body] = curl(c.method, c.path, c.body);
    EXPECT_EQ(status, c.status) << c.method << " " << c.path;
    if (!c.answer.empty()) {
      EXPECT_EQ(body, c.answer) << c.method << " " << c.path;
    }
    if (c.call) {
      // Compares the whole list, so a second or repeated call fails the case as well as a missing
      // one.
      EXPECT_EQ(f_->calls, std::vector<std::string>{c.call}) << c.method << " " << c.path;
    } else {
      EXPECT_TRUE(f_->calls.empty()) << c.method << " " << c.path;
    }
  }
  // The listing stamped the last access: the time alone, no line feed.
  std::ifstream in(dir_.Join("kilnview/.lastaccess"));
  std::string stamp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An RFC 3339 time in UTC with whole seconds: 10 characters of date, the T, 8 of time and the Z
  // make 20.
  EXPECT_EQ(stamp.size(), 20u);
  EXPECT_EQ(stamp.back(), 'Z');
}

TEST_F(ServerTest, ManagerErrors) {
  start();
  // Plain answers carry the error's text under error and the reason phrase of the mapped code
  // under message, and a wrapped error keeps its mapping, so "reading: build record not found" is
  // still 404. In a stream the HTTP status stays 200 and the code moves into the event. The last
  // row sets no failure, because its filter alone makes the start fail.
  const struct {
    base::Error fail;
    const char* method;
    const char* path;
    std::optional<std::string> body;
    int status;
    std::string answer;
  } cases[] = {
      {errdefs::ErrRecordNotFound.Wrap("reading"), "GET", "/builds/b/n/r/error", {}, 404,
       "{\"error\":\"reading: build record not found\",\"message\":\"Not Found\"}\n"},
      {base::ErrExist, "POST", "/builders/x/makedefault", "{}", 200,
       "{\"success\":true,\"alreadyDefault\":true,\"contextSwitchRequired\":false}\n"},
      {api::ErrForceRequired.Wrap("switching"), "POST", "/builders/x/makedefault", "{}", 200,
       "{\"success\":false,\"alreadyDefault\":false,\"contextSwitchRequired\":true}\n"},
      {base::Error::New("boom"), "POST", "/builders/x/stop", {}, 500,
       "{\"error\":\"boom\",\"message\":\"Internal Server Error\"}\n"},
      // A stream that fails after its events carries the failure as one more event.
      {base::Error::New("no such builder"), "GET", "/builds/stream", {}, 200,
       "data: {\"message\":{\"Type\":\"update\"},\"status\":200}\n\n"
       "data: {\"message\":{\"Type\":\"delete\"},\"status\":200}\n\n"
       "data: {\"message\":\"no such builder\",\"status\":500}\n\n"},
      {base::Error::New("x not found"), "GET", "/builds/b/n/r/stream", {}, 200,
       "data: {\"message\":\"x not found\",\"status\":404}\n\n"},
      // One that cannot start is that failure alone.
      {{}, "GET", "/builds/stream?matchRef=unknown", {}, 200, "data: {\"message\":\"no such build\",\"status\":500}\n\n"},
  };
  for (const auto& c : cases) {
    // Set before the request, as the builds' feed copies it when the stream is opened.
    f_->fail = c.fail;
    auto [status, body] = curl(c.method, c.path, c.body);
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_EQ(body, c.answer) << c.path;
  }
}

TEST_F(ServerTest, ManagersRetriedOnEachRequest) {
  // The failure in the constructor is only logged, so the server starts all the same. The first
  // request uses up the second failure and gets 500; the next finds the count at 0, makes the
  // managers and is served.
  builderFails_ = 2;  // at New and at the first request
  start();
  auto [status, body] = curl("POST", "/builders/x/stop");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body, "{\"error\":\"failed to start builder manager: store unreadable\",\"message\":\"Internal Server Error\"}\n");
  EXPECT_EQ(curl("POST", "/builders/x/stop").first, 200);
}

TEST_F(ServerTest, UploadOfFile) {
  // On the pipe the server counts its callers as trusted, which is what allows the file parameter
  // at all.
  start();
  std::ofstream(dir_.Join("archive.tar")) << "from a file";
  auto [status, body] = curl("POST", "/upload?file=" + dir_.Join("archive.tar"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(f_->calls, std::vector<std::string>{"Import from a file"});
  // The errno of the failed open decides the status: a file that does not exist is 404 and not a
  // general 500.
  EXPECT_EQ(curl("POST", "/upload?file=" + dir_.Join("missing")).first, 404);
}

// On TCP any local program, or a web page through the browser, reaches every route: no local
// file is read for it, and no stream invites other origins.
TEST_F(ServerTest, TCPRefusesLocalFilesAndOtherOrigins) {
  // Binding to port 0 lets the kernel choose a free port, and getsockname tells which. The socket
  // is closed before start() so that the server can bind the same port.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ::close(probe);
  start(addr);
  std::ofstream(dir_.Join("secret")) << "the user's own file";
  auto get = [&](const std::vector<std::string>& extra, const std::string& path) {
    // Writes the response headers to standard output before the body, so that one text shows both
    // the status line and the headers.
    std::vector<std::string> args = {"-sS", "--max-time", "10", "-D", "-"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://" + addr + path);
    std::string out;
    // Tries for as long as the server is not listening yet, with 20 ms between attempts. Without
    // -f, curl succeeds on a 403 too, so a refusal is returned at once and not retried.
    for (int i = 0; i < 100; i++) {
      base::Command c("curl", args);
      auto got = c.Output();
      if (!got.second) return got.first;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
  };
  const std::string upload = get({"-X", "POST"}, "/upload?file=" + dir_.Join("secret"));
  EXPECT_NE(upload.find("HTTP/1.1 403"), std::string::npos) << upload;
  // Refused before the store was asked, so nothing of the file was read for an import.
  EXPECT_TRUE(f_->calls.empty());
  const std::string stream = get({}, "/builds/stream");
  EXPECT_NE(stream.find("text/event-stream"), std::string::npos) << stream;
  EXPECT_EQ(stream.find("Access-Control-Allow-Origin"), std::string::npos) << stream;
}

// A panic in a handler is answered 500 through the error handler, and the framework's logger gets
// its line with the stacks (that logger keeps its hooks, so the one capture lives as long).
TEST_F(ServerTest, APanicInAHandlerIsAnswered) {
  static auto* frameworkLines = [] {
    auto hook = std::make_shared<norvak::logger::testing::CapturedLog>();
    logger::FrameworkLog().logger().AddHook(hook);
    return hook.get();
  }();
  // Drops the lines that came before this test, since the logger and its hook outlast a single
  // test.
  frameworkLines->Take();
  start();
  f_->panics = true;
  auto [status, body] = curl("POST", "/builders/x/stop");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body, "{\"error\":\"stopping went wrong\",\"message\":\"Internal Server Error\"}\n");
  const auto lines = frameworkLines->Take(norvak::logger::Level::Error);
  // Exactly one line: the panic is logged once, by the outermost middleware, and answering it adds
  // no second error.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[PANIC RECOVER] stopping went wrong task ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("\n")) << lines[0];
  f_->panics = false;
  EXPECT_EQ(curl("POST", "/builders/x/stop").first, 200);  // the server goes on
}

// A profiler that cannot listen leaves the server serving.
TEST_F(ServerTest, ProfilerThatCannotListen) {
  // Keeps the port occupied for the whole run, so the profiler's attempt to listen must fail while
  // the main server starts.
  const int squat = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(6053);
  // Taken by this test, or by someone else already: either way the profiler cannot have it.
  if (::bind(squat, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::listen(squat, 1);
  profiling_ = true;
  start();
  EXPECT_EQ(curl("GET", "/builds").first, 200);
  // Stopped by hand because the result can be read only after the join; TearDown then finds
  // nothing left to join.
  cancel_();
  serve_.join();
  // A stop asked for through the context is no error, and neither is the profiler's failure.
  EXPECT_FALSE(result_) << result_.Message();
  ::close(squat);
}

TEST(ProfilingTest, Routes) {
  // The profiling routes on a bare server, with no managers and none of the middleware.
  ipc::HTTPServer http(base::Context::Background(), "profiling-test");
  RegisterProfilingRoutes(http);
  auto l = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Port 0 was asked for, so the real port is known only from the listener.
  const std::string addr = (*l)->Address();
  std::thread serve([&] { http.Serve(**l).IgnoreError(); });
  auto get = [&](const std::string& path) {
    base::Command c("curl", {"-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", "http://" + addr + path});
    return c.Output().first;
  };
  // The profile request runs for the second it names before it answers, well inside curl's limit
  // of 10.
  for (const char* path : {"/debug/pprof/", "/debug/pprof/heap", "/debug/pprof/cmdline", "/debug/goroutines/stacks",
                           "/debug/pprof/profile?seconds=1"}) {
    EXPECT_EQ(get(path), "200") << path;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  // Makes Serve return, without which the join below would wait for ever. Requests still open get
  // up to 2 seconds.
  http.Shutdown(ctx).IgnoreError();  // the test's server is done
  cancel();
  serve.join();
}

TEST_F(ServerTest, StartFailures) {
  // Another process holding the folder's lock exclusively: no server without it.
  const int fd = ::open(dir_.Join("kilnview/.lock").c_str(), O_RDWR | O_CREAT, 0600);
  // A flock belongs to the open file and not to the process, so this descriptor keeps out the one
  // StartServer opens. It has to be closed before the second case: the lock is taken before the
  // address is looked at, and that case would otherwise fail on the lock.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The factories stay empty, which works because both starts fail before a Server is made.
  Options opts;
  opts.folder = dir_.Join("kilnview");
  EXPECT_EQ(StartServer(ctx_, "\\\\.\\pipe\\x", opts, {}).Message(), "could not acquire read lock");
  ::close(fd);
  // TCP is served only at a loopback address.
  EXPECT_NE(StartServer(ctx_, "0.0.0.0:6060", opts, {}).Message().find("only a loopback address"), std::string::npos);
}

// The listing's stamp is written once per second at most; one that could not be written is
// written by the next listing, even within the same second.
TEST(LastAccessTest, AStampThatFailedIsWrittenByTheNextListing) {
  platform::testing::TempDir dir;
  Options opts;
  opts.folder = dir.Join("kilnview");  // not made yet
  // Failing here ends the initialisation at its first manager, so the other two factories, left
  // empty, are never called. The constructor only logs the failure, and writeLastAccess needs no
  // manager.
  opts.factories.builderManager = []() -> base::Result<std::shared_ptr<api::BuilderManager>> {
    return base::Error::New("not needed here");
  };
  Server s(opts, true, {});
  // An error converts to true, so this expects the write to fail and the one after the folder is
  // made to succeed.
  EXPECT_TRUE(s.writeLastAccess());
  fs::create_directories(opts.folder);
  EXPECT_FALSE(s.writeLastAccess());
  std::ifstream in(dir.Join("kilnview/.lastaccess"));
  std::string stamp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stamp.size(), 20u) << stamp;
}

}  // namespace
}  // namespace norvak::forgewatch::server
