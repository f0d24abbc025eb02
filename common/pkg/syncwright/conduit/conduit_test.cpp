/*
 * Runs the whole conduit on a task behind a Unix socket and talks to it as the host would. Plain
 * routes are tested with curl; upgrades use a raw socket, because the same descriptor has to live
 * on as the agent stream after the HTTP answer. The fixture gives each test its own folder and
 * socket, and stops the server before deleting them. The last test calls MigrateOwnership and the
 * request parser directly, without a server.
 */
#include "common/pkg/syncwright/conduit/conduit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/task.h"
#include "platform/conn.h"
#include "sync/pkg/synchronization/endpoint/remote/remote.h"

namespace norvak::syncwright::conduit {
namespace {

namespace fs = std::filesystem;

// Both constants are 48 characters long, 5 + 40 + 3 and 5 + 43, and well formed; only the prefix
// tells a share from a session.
const std::string kShare = "fshr_" + std::string(40, 'a') + "000";
const std::string kSession = "sync_" + std::string(43, 'B');

// Inside this unnamed namespace, Conduit means this fixture and not the interface in the header.
class Conduit : public testing::Test {
 protected:
  void SetUp() override {
    // The process number and the test's name keep runs in parallel out of each other's folders.
    top_ = fs::temp_directory_path() / ("conduit-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(top_);
    paths_.dataDirectory = (top_ / "data").string();
    paths_.storage = (top_ / "file-shares").string();
    // Without the VM's mount helper the share tree is reached where it is stored.
    paths_.markMount = (top_ / "mark").string();
    paths_.sharesMount = paths_.storage;
    // "true" succeeds whatever its arguments, so both mount steps pass without doing anything.
    paths_.mountProgram = "true";
    // With the test's own user as share owner, migration at start-up needs no privileges.
    paths_.ownerID = getuid();
    paths_.groupID = getgid();
    socket_ = (top_ / "conduit.sock").string();
    // The socket exists before the task starts, so a test can connect at once without waiting for
    // Run to get going.
    auto l = platform::ListenUnix(socket_, 0600, nullptr);
    ASSERT_TRUE(l.ok());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // Ownership of the listener crosses into the task as a raw pointer, and the task wraps it in a
    // unique_ptr again.
    run_ = base::Task("conduit", [this, ctx = ctx, l = l->release()]() mutable {
      result_ = conduit::Run(ctx, logger::Component("conduit-test"),
                    std::unique_ptr<netconn::SocketListener>(l), nullptr, paths_);
    });
  }
  void TearDown() override {
    // The conduit works in top_ until Run returns, so the folder goes only after the join.
    cancel_();
    run_.Join();
    fs::remove_all(top_);
  }
  // curl's status line and body.
  std::pair<std::string, std::string> Curl(const std::string& method, const std::string& path,
                                           const std::vector<std::string>& extra = {}) {
    // The body goes to a file and -w prints the status code, which leaves the code alone on
    // standard output.
    std::vector<std::string> args = {"-sS", "--max-time", "10", "--unix-socket", socket_, "-X", method,
                                     "-o", (top_ / "body").string(), "-w", "%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    // With --unix-socket the socket decides where the request goes, whatever host the URL names.
    args.push_back("http://placeholder" + path);
    base::Command cmd("curl", args);
    auto out = cmd.Output();
    std::ifstream in(top_ / "body");
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failure of curl itself takes the place of the status, so the mismatch a test prints says
    // why.
    return {out.second ? "curl failed: " + out.second.Message() : out.first, body};
  }
  // A raw client: the request in one write, then the answer's head.
  int Upgrade(const std::string& request, std::string* head) {
    // Returns the connected descriptor, which the caller then owns. If the peer closes early, head
    // holds whatever had arrived.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short, so the path stays NUL-terminated.
    std::strncpy(a.sun_path, socket_.c_str(), sizeof(a.sun_path) - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // One byte at a time, so that nothing after the blank line is consumed: those bytes already
    // belong to the agent stream.
    char c;
    while (!head->ends_with("\r\n\r\n") && read(fd, &c, 1) == 1) head->push_back(c);
    return fd;
  }
  // Each header passed in must bring its own line ending. Content-Length counts the body alone, so
  // anything appended to the result lies beyond the request.
  static std::string AgentRequest(const std::string& body, const std::string& headers) {
    return "POST /syncwright/conduit/agent HTTP/1.1\r\nHost: placeholder\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  fs::path top_;
  Paths paths_;
  std::string socket_;
  base::CancelFunc cancel_;
  base::Task run_;
  base::Error result_;
};

// The cases run in order against one server and build on each other: the second POST finds the
// share present and the second DELETE finds it gone, yet both get the same answer as the first.
TEST_F(Conduit, RoutesAnswerAsTheHostExpects) {
  std::string good = R"({"version":"0.18.0","mode":"synchronizer","sessionID":")" + kSession + R"("})";
  struct Case {
    std::string method, path;
    std::vector<std::string> extra;
    std::string status, body;
  } cases[] = {
      {"POST", "/syncwright/conduit/file-shares/" + kShare, {}, "201", ""},
      {"POST", "/syncwright/conduit/file-shares/" + kShare, {}, "201", ""},
      {"POST", "/syncwright/conduit/file-shares/" + kSession, {}, "400", "Bad Request\n"},
      {"GET", "/syncwright/conduit/file-shares/" + kShare, {}, "405", ""},
      {"DELETE", "/syncwright/conduit/file-shares/" + kShare, {}, "204", ""},
      {"DELETE", "/syncwright/conduit/file-shares/" + kShare, {}, "204", ""},
      {"DELETE", "/syncwright/conduit/synchronization/caches/" + kSession + "/beta", {}, "204", ""},
      {"DELETE", "/syncwright/conduit/synchronization/caches/not-an-id/beta", {}, "400", "Bad Request\n"},
      {"GET", "/syncwright/conduit/nothing", {}, "404", "404 page not found\n"},
      {"GET", "/syncwright/conduit/agent", {}, "405", ""},
      {"POST", "/syncwright/conduit/agent", {"-d", R"({"version":"0.17.0","mode":"synchronizer","sessionID":")" + kSession + "\"}"}, "400", ""},
      {"POST", "/syncwright/conduit/agent", {"-d", R"({"version":"0.18.0","mode":"other","sessionID":")" + kSession + "\"}"}, "400", ""},
      {"POST", "/syncwright/conduit/agent", {"-d", good + good}, "400", ""},
      {"POST", "/syncwright/conduit/agent", {"-d", good}, "400", ""},  // no upgrade headers
  };
  // The four agent POSTs are refused for the version, the mode, a second JSON value and the absent
  // upgrade, in that order.
  for (auto& c : cases) {
    auto [status, body] = Curl(c.method, c.path, c.extra);
    EXPECT_EQ(status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(body, c.body) << c.method << " " << c.path;
  }
  // The deletes must have removed what the first POST made.
  EXPECT_FALSE(fs::exists(paths_.storage + "/" + kShare));
  EXPECT_EQ(fs::status(paths_.storage).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

TEST_F(Conduit, AgentStreamsServeOnlyProvisionedShares) {
  ASSERT_EQ(Curl("POST", "/syncwright/conduit/file-shares/" + kShare).first, "201");
  EXPECT_EQ(fs::status(paths_.storage + "/" + kShare).permissions() & fs::perms::all, fs::perms::owner_all);
  // Provisioning leaves "root" out, so the test makes it along with a file to look for in the
  // scan.
  fs::create_directories(paths_.storage + "/" + kShare + "/root");
  std::ofstream(paths_.storage + "/" + kShare + "/root/f") << "in the share";
  // Odd letter case in the keys and an unknown key, both of which the parser has to accept.
  std::string body = R"({"Version":"0.18.0","MODE":"synchronizer","sessionid":")" + kSession + R"(","extra":1})";
  struct Case {
    const char* name;
    std::string root;
    std::string err;  // prefix; empty: served
  } cases[] = {
      {"the share's root", paths_.sharesMount + "/" + kShare + "/root", ""},
      {"another folder", top_.string(), "remote error: unable to normalize synchronization root: root is not the root of a provisioned file share"},
      {"a share never provisioned", paths_.sharesMount + "/fshr_" + std::string(40, 'b') + "000/root", "remote error: unable to normalize"},
      {"a way out of the share", paths_.sharesMount + "/" + kShare + "/../../root", "remote error: unable to normalize"},
      {"tilde", "~/", "remote error: unable to normalize"},
  };
  // Each case opens a new connection and gets its 101, refused roots included. The root is named
  // only on the switched stream, so a refusal arrives there as a remote error, not as an HTTP
  // status.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head;
    // Another token before the upgrade token, and the token in capitals.
    int fd = Upgrade(AgentRequest(body, "Connection: keep-alive, Upgrade\r\nUpgrade: TCP\r\n"), &head);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
    EXPECT_NE(head.find("Upgrade: tcp\r\n"), std::string::npos) << head;
    sync::synchronization::Configuration config;
    config.set_watchmode(3);
    auto e = sync::endpoint::remote::NewEndpoint({}, std::make_unique<sync::endpoint::remote::FdConnection>(fd), c.root,
                                                 kSession, sync::synchronization::Version::Version1, config, false);
    // The case lists only the start of the message, since more text may follow it.
    if (!c.err.empty()) {
      ASSERT_FALSE(e.ok());
      EXPECT_TRUE(e.error().Message().starts_with(c.err)) << e.error().Message();
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.error().Message();
    // The agent waits for the poll's completion on the event loop, then serves on.
    auto [pctx, pcancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
    // Nothing changes in the share, so the poll should run into its 50 ms deadline; that counts as
    // a normal end, and the stream must still serve the scan below.
    EXPECT_FALSE((*e)->Poll(pctx));
    pcancel();
    auto scan = (*e)->Scan(base::Context::Background(), nullptr, false);
    ASSERT_FALSE(scan.error) << scan.error.Message();
    ASSERT_TRUE(scan.snapshot.content);
    // Finding "f" shows that the endpoint serves this share's root and not some other folder.
    EXPECT_TRUE(scan.snapshot.content->Child("f"));
    EXPECT_FALSE((*e)->Shutdown());
  }
}

// The agent protocol may begin only once the client has seen the 101. A byte sent along with the
// request comes too early, and the conduit gives the connection up.
TEST_F(Conduit, BytesBeforeTheSwitchCloseTheConnection) {
  std::string body = R"({"version":"0.18.0","mode":"synchronizer","sessionID":")" + kSession + R"("})";
  std::string head;
  // Content-Length does not cover the added byte, so it reaches the server as data after a
  // complete request.
  int fd = Upgrade(AgentRequest(body, "Connection: Upgrade\r\nUpgrade: tcp\r\n") + "\x02", &head);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  char c;
  // A read of 0 is an orderly end of stream; an open connection would block here, and a reset
  // would give -1.
  EXPECT_EQ(read(fd, &c, 1), 0) << "the connection stays open";
  close(fd);
}

TEST(ConduitParts, MigrationAndRequestBodies) {
  auto top = fs::temp_directory_path() / ("conduit-migrate-" + std::to_string(getpid()));
  fs::create_directories(top / "share" / "root" / "a");
  std::ofstream(top / "share" / "root" / "a" / "f") << "x";
  // A dangling link: following it would make the ownership change fail, so this entry shows that
  // the link itself is changed.
  fs::create_symlink("/nonexistent", top / "share" / "root" / "link");
  // Giving files to another owner takes root, so other users skip this part.
  if (geteuid() == 0) {
    ASSERT_FALSE(MigrateOwnership((top / "share").string(), 987, 987));
    for (auto& p : {top / "share" / "root", top / "share" / "root" / "a" / "f", top / "share" / "root" / "link"}) {
      struct stat st {};
      // lstat again, to read the link's own owner and not its target's.
      ASSERT_EQ(lstat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 987u) << p;
      EXPECT_EQ(st.st_gid, 987u) << p;
    }
  }
  fs::create_directories(top / "file");
  std::ofstream(top / "file" / "root") << "x";
  // The type is checked before any ownership changes, so this refusal can be tested without root.
  EXPECT_EQ(MigrateOwnership((top / "file").string(), 987, 987).Message(), "file share root is not a directory");
  // With no root to migrate the call succeeds, even where the share's own folder is missing.
  EXPECT_FALSE(MigrateOwnership((top / "missing").string(), 987, 987));
  fs::remove_all(top);

  // A second object after the first is refused, while a stray "]" passes because it begins no
  // further value. "null" parses and leaves the fields empty; such a request would fail
  // ValidateAgentRequest at the version. A number for the session, an array, an unclosed object
  // and an empty body are errors.
  struct Case {
    std::string body;
    bool ok;
    std::string session;
  } cases[] = {
      {R"({"sessionID":"s"})", true, "s"},
      {R"( {"SESSIONID":"s"} )", true, "s"},
      {R"({"sessionID":"s"}])", true, "s"},
      {R"({"sessionID":"s"}{"x":1})", false, ""},
      {R"({"sessionID":1})", false, ""},
      {R"([1])", false, ""},
      {R"({"sessionID":"s")", false, ""},
      {"", false, ""},
      {"null", true, ""},
  };
  for (auto& c : cases) {
    auto r = ParseSpawnAgentRequest(c.body);
    EXPECT_EQ(r.ok(), c.ok) << c.body;
    // The session is compared only after a successful parse, since a failed result holds no
    // request.
    if (r.ok()) {
      EXPECT_EQ(r->SessionID, c.session) << c.body;
    }
  }
}

}  // namespace
}  // namespace norvak::syncwright::conduit
