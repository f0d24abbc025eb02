/*
 * Runs the gatherer kinds against real programs, files and pipe servers, and checks the entries
 * they leave in an in-memory writer. Most tests are tables: each case builds a gatherer, gathers
 * into a fresh MemoryWriter and compares the whole map, so an unexpected extra entry fails as
 * surely as a lacking one. Fixtures come first, because the gatherers read the folder tree and the
 * programs set up through the GatherTest helpers. The HTTP tests also keep a server per test,
 * whose slow replies are held by a promise that teardown fulfils.
 */
#include "common/pkg/diagkit/gather/kinds.h"

#include <future>

#include "base/json_any.h"
#include "base/process.h"
#include "common/pkg/diagkit/gather/backend.h"
#include "common/pkg/diagkit/gather/gather_testing.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/pipe.h"

namespace norvak::diagkit::gather {
namespace {

using testing::GatherTest;
using testing::MemoryWriter;
using Entries = std::map<std::string, std::string>;

class KindsTest : public GatherTest {};

TEST_F(KindsTest, Commands) {
  // Keeps its run count in a file beside the script, so state survives between attempts: runs 1
  // and 2 print to standard error and exit 1, run 3 prints "third" and exits 0.
  Program("flaky", "n=$(cat \"$0.count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$0.count\"; [ $n -ge 3 ] && echo third && exit 0; echo no >&2; exit 1");
  struct Case {
    std::string name;
    std::shared_ptr<cmd> c;
    Entries want;
  };
  // The wanted maps fix the entry names: ".cmd.txt" for the command line, ".txt" or the dotted
  // base itself for output, ".err.txt" for standard error and ".err" for the run's error.
  // WithRetries(2) allows three runs in all, and the "no" lines of the two failed ones must leave
  // no entry.
  const std::vector<Case> cases = {
      {"output under base.txt", Cmd("x/out", "sh", {"-c", "echo hi"}), {{"x/out.cmd.txt", "sh -c echo hi"}, {"x/out.txt", "hi\n"}}},
      {"a base with a dot is the output's name", Cmd("x/out.json", "sh", {"-c", "echo {}"}),
       {{"x/out.json.cmd.txt", "sh -c echo {}"}, {"x/out.json", "{}\n"}}},
      {"no output: only the command line", Cmd("x/quiet", "true"), {{"x/quiet.cmd.txt", "true"}}},
      {"failure with its standard error", Cmd("x/bad", "sh", {"-c", "echo oops >&2; exit 3"}),
       {{"x/bad.cmd.txt", "sh -c echo oops >&2; exit 3"}, {"x/bad.err.txt", "oops\n"}, {"x/bad.err", "exit status 3"}}},
      {"two failures then success", Cmd("x/flaky", "flaky")->WithRetries(2),
       {{"x/flaky.cmd.txt", "flaky"}, {"x/flaky.txt", "third\n"}}},
      {"hook transforms the output", Cmd("x/hook", "sh", {"-c", "echo abc"})->WithHook([](std::string s) { return "<" + s + ">"; }),
       {{"x/hook.cmd.txt", "sh -c echo abc"}, {"x/hook.txt", "<abc\n>"}}},
      {"a Windows tool this host lacks", Cmd("hyperv/hcsdiag", "hcsdiag", {"list"}),
       {{"hyperv/hcsdiag.cmd.txt", "hcsdiag list"}, {"hyperv/hcsdiag.err", "hcsdiag is not present on this host"}}},
      {"a Windows tool mapped to this host's", Cmd("system/tasklist", "tasklist", {"/V"}), {}},
      {"a missing program", Cmd("x/none", "no-such-program-7f3"),
       {{"x/none.cmd.txt", "no-such-program-7f3"}, {"x/none.err", "exec: \"no-such-program-7f3\": executable file not found in $PATH"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryWriter w;
    c.c->Gather(base::Context::Background(), w);
    // The process list differs on every run, so this case's empty map is never compared; only a
    // column name that must appear is looked for.
    if (c.name == "a Windows tool mapped to this host's") {
      // ps answers for tasklist: its header names the columns.
      EXPECT_NE(w.Map()["system/tasklist.txt"].find("PID"), std::string::npos);
      continue;
    }
    EXPECT_EQ(w.Map(), c.want);
  }
}

// A command that hangs is ended by its limit, and the run says so in its error entries.
TEST_F(KindsTest, CommandTimeLimit) {
  MemoryWriter w;
  // The sleep is far longer than the limit, so the test can finish quickly only if the process is
  // really ended.
  auto c = Cmd("x/hang", "sleep", {"600"})->WithTimeout(300ms);
  c->Gather(base::Context::Background(), w);
  auto m = w.Map();
  EXPECT_EQ(m["x/hang.err"], "context deadline exceeded");
  // Only the end is compared, which leaves room for other text before the warning. The map is a
  // local copy, and a missing key reads as an empty string and fails the check.
  EXPECT_TRUE(m["x/hang.err.txt"].ends_with("sleep 600 (timeout 300ms) -> context deadline exceeded")) << m["x/hang.err.txt"];
  // The gather context ending stops it too.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the gatherer starts, so the error must be the context's own "canceled" and
  // not the "deadline exceeded" that a time limit gives.
  cancel();
  MemoryWriter w2;
  Cmd("x/gone", "sleep", {"600"})->Gather(ctx, w2);
  EXPECT_EQ(w2.Map()["x/gone.err"], "context canceled");
}

TEST_F(KindsTest, ScriptsAndListings) {
  Write(root + "/tree/a.txt", "a");
  Write(root + "/tree/sub/b.txt", "b");
  MemoryWriter w;
  // %q puts the path in quotes inside the script text, as a script author would write it.
  auto s = Script("x/list", base::Sprintf("Get-ChildItem -Recurse %q", root + "/tree"));
  s->Gather(base::Context::Background(), w);
  EXPECT_NE(s->stdout_.find("b.txt"), std::string::npos) << s->stdout_;
  EXPECT_FALSE(Pwsh("Get-Unheard-Of").ok());
  // The message names only the command before the pipe, not the whole script.
  EXPECT_EQ(Pwsh("Get-Unheard-Of | x").error().Message(), "powershell Get-Unheard-Of is not present on this host");

  // The second folder does not exist; its failure has to show up as a section of the listing
  // without losing the first folder's section.
  DirectoryList list("app/filelist.txt", {root + "/tree", root + "/missing"});
  list.Gather(base::Context::Background(), w);
  const std::string listing = w.Map()["app/filelist.txt"];
  // Quoted twice: the inner %q quotes the path and the outer one the whole command, so the path's
  // quotes appear escaped in the header line.
  const std::string header = base::Sprintf("$ %q\n", base::Sprintf("Get-ChildItem -Recurse %q", root + "/tree"));
  EXPECT_TRUE(listing.starts_with(header)) << listing;
  // A blank line separates the sections, and the failed one has an ERROR line with the exit status
  // where its listing would be.
  EXPECT_NE(listing.find("\n\n" + base::Sprintf("$ %q\n", base::Sprintf("Get-ChildItem -Recurse %q", root + "/missing")) +
                         "ERROR: exit status 2\n"),
            std::string::npos)
      << listing;
}

TEST_F(KindsTest, FilesAndFolders) {
  Write(root + "/f/one.log", "1");
  Write(root + "/f/two.log", "2");
  // The disk image and the sub-folder's file really exist, so their absence from the results shows
  // that they were filtered out, not that they were missing.
  Write(root + "/f/disk.vhdx", "disk");
  Write(root + "/f/sub/deep.log", "deep");
  struct Case {
    std::string name;
    GathererPtr g;
    Entries want;
  };
  // Skipped sources give an empty map, without even an error entry. A prefix is joined as a folder
  // whether or not it ends in a slash: "wsl" and two.log give wsl/two.log.
  const std::vector<Case> cases = {
      {"a file", std::make_shared<File>("app/", root + "/f/one.log"), {{"app/one.log", "1"}}},
      {"a prefix without separator", std::make_shared<File>("wsl", root + "/f/two.log"), {{"wsl/two.log", "2"}}},
      {"a missing file", std::make_shared<File>("app/", root + "/f/none.log"), {}},
      {"a folder is not a file", std::make_shared<File>("app/", root + "/f/sub"), {}},
      {"a virtual disk is skipped", std::make_shared<File>("app/", root + "/f/disk.vhdx"), {}},
      {"a folder's files, not its sub-folders", std::make_shared<Directory>("log/host", root + "/f"),
       {{"log/host/one.log", "1"}, {"log/host/two.log", "2"}}},
      {"a missing folder", std::make_shared<Directory>("log/vm", root + "/none"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryWriter w;
    c.g->Gather(base::Context::Background(), w);
    EXPECT_EQ(w.Map(), c.want);
  }
}

TEST(RedactJSON, Schema) {
  // Covers the rule shapes: an object with the marker, an empty string that keeps the value, an
  // array without the marker, an array with it, and a plain marker string.
  const std::string schema = R"({"auths": {"redacted": "redacted"}, "psFormat": "", "credHelpers": [""], "count": ["x-redacted"],
                                  "token": "redacted"})";
  struct Case {
    std::string name, content, want;
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"marked members redacted, unknown ones listed by name",
       R"({"auths": {"r.io": {"auth": "c2VjcmV0"}}, "psFormat": "table", "extra": 3})",
       R"({"auths":{"\u003cREDACTED\u003e":"\u003cREDACTED\u003e"},"psFormat":"table","unknown_keys":["extra"]})"},
      {"kept values are not looked into", R"({"credHelpers": {"a": "b"}, "token": "t0k"})",
       R"({"credHelpers":{"a":"b"},"token":"\u003cREDACTED\u003e"})"},
      {"an array rule with the marker keeps a count", R"({"count": [1, 2, 3]})", R"({"count":3})"},
      {"not an object", R"([1, 2])", "", true},
      {"not JSON", R"({"a":)", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = redactJSON(c.content, schema);
    // Failure is compared first, and the value is read only when there is one.
    EXPECT_EQ(!got.ok(), c.fails);
    if (got.ok()) {
      EXPECT_EQ(got.value(), c.want);
    }
  }
  // A malformed schema is an error even when the content is a valid, empty object.
  EXPECT_FALSE(redactJSON("{}", "not a schema").ok());
}

// An HTTP route server on a pipe of the test's own.
class HTTPTest : public GatherTest {
 protected:
  // The ASSERT macros need a void function and return only from this helper, so a test goes on
  // after a failed start with server still null.
  void Serve(const std::string& pipe, httpclient::httptest::Handler handler) {
    auto sock = platform::PipeSocketPath(PipePath(pipe));
    ASSERT_TRUE(sock.ok()) << sock.error().Message();
    auto s = httpclient::httptest::Server::Start(std::move(handler), {.unix_path = sock.value()});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server = std::move(s).value();
  }
  void TearDown() override {
    // Must come before Close: a handler still waiting on the future would otherwise hold its
    // request for up to 30 seconds.
    release.set_value();
    if (server) server->Close();
    GatherTest::TearDown();
  }
  // Declared before the future because members are initialised in declaration order and the future
  // is taken from this promise.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::unique_ptr<httpclient::httptest::Server> server;
};

TEST_F(HTTPTest, RoutesAndSharedBudget) {
  Serve("diagtest", [this](const httpclient::httptest::RecordedRequest& r) -> httpclient::httptest::Reply {
    // The text after the object checks that only the first JSON value is indented, while the .log
    // entry keeps the body whole.
    if (r.Target == "/json") return {.Body = R"({"b": 1, "a": [true]} trailing)"};
    if (r.Target == "/plain") return {.Status = 500, .Body = "not json"};
    released.wait_for(std::chrono::seconds(30));  // /slow answers only when the test ends
    return {.Body = "late"};
  });
  auto transport = SocketTransport(PipePath("diagtest"));
  MemoryWriter w;
  // The path has no leading slash here, yet the server must see "/json".
  HTTPGET("fuse/json", transport, "localhost", "json").Gather(base::Context::Background(), w);
  HTTPGET("fuse/plain", transport, "localhost", "/plain").Gather(base::Context::Background(), w);
  auto m = w.Map();
  EXPECT_EQ(m["fuse/json.json"], "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");
  EXPECT_EQ(m["fuse/json.log"], R"({"b": 1, "a": [true]} trailing)");
  // Uses count because operator[] would insert the missing key. The body is not JSON, so only the
  // .log entry exists, and the 500 status does not stop it from being stored.
  EXPECT_EQ(m.count("fuse/plain.json"), 0u);
  EXPECT_EQ(m["fuse/plain.log"], "not json");

  // The first request spends the whole shared budget; the next ones fail at once, even the
  // route that would answer.
  auto budget = std::make_shared<sharedTimeout>(400ms);
  MemoryWriter shared;
  HTTPGET("norvak/slow", transport, "localhost", "/slow", budget).Gather(base::Context::Background(), shared);
  HTTPGET("norvak/json", transport, "localhost", "/json", budget).Gather(base::Context::Background(), shared);
  HTTPGET("norvak/plain", transport, "localhost", "/plain", budget).Gather(base::Context::Background(), shared);
  EXPECT_LE(budget->Remaining().count(), 0);
  for (const auto& [name, content] : shared.Map()) {
    EXPECT_TRUE(name.ends_with(".err.log")) << name;
    EXPECT_NE(content.find("context deadline exceeded"), std::string::npos) << name << ": " << content;
  }
  // Without this the loop above would also pass on an empty map.
  EXPECT_EQ(shared.Map().size(), 3u);
}

TEST_F(HTTPTest, VMDiagnosticsTarStream) {
  // Builds the archive in tarfile's stream mode with three members: a plain name, one that climbs
  // out with "../", and one in a folder.
  base::Command tar("python3", {"-c",
                                "import sys,tarfile,io\n"
                                "t=tarfile.open(fileobj=sys.stdout.buffer,mode='w|')\n"
                                "for n,b in [('diagnosticsd.log',b'log'),('../../escape',b'x'),('etc/hosts',b'h')]:\n"
                                "  i=tarfile.TarInfo(n);i.size=len(b);t.addfile(i,io.BytesIO(b))\n"
                                "t.close()\n"});
  auto [tarBytes, err] = tar.Output();
  ASSERT_FALSE(err);
  Serve("norvakDiagnosticd", [&](const httpclient::httptest::RecordedRequest& r) -> httpclient::httptest::Reply {
    if (r.Method == "POST" && r.Target == "/flush") return {};
    // The exact target is matched, so a request with another timeout value falls through to the
    // 404.
    if (r.Target == "/diagnostics?timeout=30") return {.Body = tarBytes};
    return {.Status = 404};
  });
  MemoryWriter w;
  for (auto& g : VMGatherers()) g->Gather(base::Context::Background(), w);
  // The climbing name leaves no entry at all, while etc/hosts keeps its folder below vm.
  EXPECT_EQ(w.Map(), (Entries{{"vm/diagnosticsd.log", "log"}, {"vm/etc/hosts", "h"}}));
  UnixSock(PipePath("norvakDiagnosticd")).Trigger(base::Context::Background());
  EXPECT_EQ(server->Requests().back().Method, "POST");
  // A service that refuses writes nothing.
  MemoryWriter none;
  // Asks with 5s instead of 30, which the handler refuses; the gather after Close covers a service
  // that cannot be reached.
  UnixSock(PipePath("norvakDiagnosticd"), "vm", 5s).Gather(base::Context::Background(), none);
  server->Close();
  UnixSock(PipePath("norvakDiagnosticd")).Gather(base::Context::Background(), none);
  EXPECT_TRUE(none.Map().empty());
}

TEST_F(KindsTest, ExternalGatherer) {
  Write(root + "/ext/notes.txt", "notes");
  Write(root + "/ext/dir/a.log", "a");
  // Uses printf so that no newline follows the plan and the stored output equals the string below
  // exactly; the echo programs do end in one. Standard error goes to its own entry.
  Program("plan", "echo 'working' >&2; printf '{\"files\":[{\"name\":\"" + root + "/ext/notes.txt\"}],\"directories\":[{\"prefix\":\"cadenza/d\",\"root\":\"" + root + "/ext/dir\"}]}'");
  Program("silent", "exit 0");
  Program("garbled", "echo '{not a plan'");
  Program("empty", "echo '{}'");
  struct Case {
    std::string program;
    Entries want;
  };
  const std::string plan = "{\"files\":[{\"name\":\"" + root + "/ext/notes.txt\"}],\"directories\":[{\"prefix\":\"cadenza/d\",\"root\":\"" + root + "/ext/dir\"}]}";
  // The raw output is stored whether or not it parses, even when empty, but an .err.txt entry is
  // wanted only where the program wrote to standard error. The planned file has no prefix and so
  // lands at the top of the archive.
  const std::vector<Case> cases = {
      {"plan", {{"meta/gatherer-x.err.txt", "working\n"}, {"meta/gatherer-x.out.txt", plan}, {"notes.txt", "notes"}, {"cadenza/d/a.log", "a"}}},
      {"silent", {{"meta/gatherer-x.out.txt", ""}}},
      {"garbled", {{"meta/gatherer-x.out.txt", "{not a plan\n"}}},
      {"empty", {{"meta/gatherer-x.out.txt", "{}\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    MemoryWriter w;
    ExternalGatherer("x", c.program, {}).Gather(base::Context::Background(), w);
    EXPECT_EQ(w.Map(), c.want);
  }
  // Members that the plan leaves out read as empty lists, not as an error.
  EXPECT_EQ(parsePlan("{}").value().files.size(), 0u);
}

}  // namespace
}  // namespace norvak::diagkit::gather
