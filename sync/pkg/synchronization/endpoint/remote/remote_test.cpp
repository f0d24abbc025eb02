/*
 * Runs both ends of the endpoint protocol inside one process, joined by socket pairs. Some tests
 * drive a client against a served local endpoint, either on a thread of its own or on the event
 * loop, and compare the directory trees or the way the serving ends. Others replace one end with a
 * script that writes chosen messages or raw bytes, and check the error the real end reports. Since
 * both ends block on each other from the handshake on, one of them runs in a task, and its results
 * are read after that task is joined. The last test calls the validity rules directly.
 */
#include "sync/pkg/synchronization/endpoint/remote/remote.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/task.h"
#include "sync/pkg/synchronization/core/transition.h"
#include "sync/pkg/synchronization/endpoint/local/local.h"

namespace norvak::sync::endpoint::remote {
namespace {

namespace fs = std::filesystem;
using synchronization::Configuration;
using synchronization::Version;

// Each descriptor gets its own owner, so dropping or closing one end shows up at the other as the
// end of the stream.
std::pair<std::unique_ptr<Connection>, std::unique_ptr<Connection>> Pair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_unique<FdConnection>(fds[0]), std::make_unique<FdConnection>(fds[1])};
}

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of throwing.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own directory tree with two roots, alpha and beta, and a data directory
// beside them.
class Remote : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs that go on at the same time out of each other's
    // trees.
    top_ = fs::temp_directory_path() / ("remoteep-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(top_ / "alpha");
    fs::create_directories(top_ / "beta");
    fs::create_directories(top_ / "data");
    // Set before a test makes an endpoint, and pointing below top_, so that whatever is stored
    // there goes away with TearDown.
    setenv("SYNCWRIGHT_DATA_DIRECTORY", (top_ / "data").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(top_); }
  // Creates the parent directories first, so tests can name nested paths, also right after a whole
  // root was removed.
  static void Write(const fs::path& p, std::string_view s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << s;
  }
  // A served local endpoint on one end of a socket pair; the task ends with the service. On the
  // loop, the task only starts the serving and waits for its end.
  std::unique_ptr<Endpoint> Served(const std::string& side, Configuration c, bool alpha, base::Task& task,
                                   base::Error* served, bool onLoop = false) {
    // The client end stays on this thread and the server end goes to the task. NewEndpoint below
    // waits for answers that only the task gives, so the two cannot run one after the other on one
    // thread.
    auto [client, server] = Pair();
    // Ownership crosses as a raw pointer and is taken up again by the unique_ptr built inside the
    // task, which keeps the lambda copyable.
    task = base::Task("serve", [s = server.release(), served, onLoop] {
      if (!onLoop) {
        *served = ServeEndpoint({}, std::unique_ptr<Connection>(s), NormalizeRoot, local::NewEndpoint);
        return;
      }
      // Declared before the owner, so it is destroyed after it: the callback refers to this
      // promise, and the owner's end waits until the callback has returned.
      std::promise<base::Error> ended;
      auto owner = ServeEndpointOnLoop({}, std::unique_ptr<Connection>(s), NormalizeRoot, local::NewEndpoint,
                                       [&](base::Error err) { ended.set_value(err); });
      if (!owner.ok()) {
        *served = owner.error();
        return;
      }
      *served = ended.get_future().get();
    });
    // Performs the handshake and the initialisation, so an endpoint the server could not create
    // shows up here as an error and the caller gets null.
    auto e = NewEndpoint({}, std::move(client), (top_ / side).string(), "s1", Version::Version1, c, alpha);
    EXPECT_TRUE(e.ok()) << e.error().Message();
    return e.ok() ? std::move(*e) : nullptr;
  }
  fs::path top_;
};

// One synchronization cycle from alpha to beta: scan both, work out what turns beta's content into
// alpha's, stage the files that needs, then apply the changes. Returns the problems the transition
// met; an empty list also stands for a failed staging or transition, which has then already failed
// the test.
std::vector<core::Problem> Propagate(Endpoint& alpha, Endpoint& beta) {
  auto a = alpha.Scan(base::Context::Background(), nullptr, false);
  auto b = beta.Scan(base::Context::Background(), nullptr, false);
  EXPECT_FALSE(a.error) << a.error.Message();
  EXPECT_FALSE(b.error) << b.error.Message();
  // Beta's snapshot is the base and alpha's the target, so the changes are those to make on beta.
  auto changes = core::Diff("", b.snapshot.content, a.snapshot.content);
  auto deps = core::TransitionDependencies(changes);
  auto staged = beta.Stage(deps.paths, deps.digests);
  EXPECT_TRUE(staged.ok()) << (staged.ok() ? "" : staged.error().Message());
  if (!staged.ok()) return {};
  // There is no receiver when beta needs no file content, for instance when the changes only
  // create directories; then nothing is supplied.
  if (staged->receiver) {
    EXPECT_FALSE(alpha.Supply(staged->paths, staged->signatures, *staged->receiver));
  }
  auto t = beta.Transition(base::Context::Background(), changes);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().Message());
  return t.ok() ? t->problems : std::vector<core::Problem>{};
}

TEST_F(Remote, ServedEndpointsKeepTwoTreesInStepBothWays) {
  Configuration c;
  c.set_watchmode(static_cast<int32_t>(synchronization::WatchMode::NoWatch));
  // Covers both compression settings with each way of serving, four rounds in all.
  for (auto [compression, onLoop] : {std::pair{1, false}, {2, false}, {1, true}, {2, true}}) {
    SCOPED_TRACE(std::to_string(compression) + (onLoop ? " on the loop" : ""));
    // Every round starts without a beta root and with a fresh alpha, so files left by the round
    // before cannot make the comparisons pass.
    fs::remove_all(top_ / "alpha");
    fs::remove_all(top_ / "beta");
    Write(top_ / "alpha" / "a" / "b.txt", "hello");
    // 300000 bytes is more than four times kBufferSize (65536), so this file cannot pass through
    // the stream's buffers in one piece.
    Write(top_ / "alpha" / "big", std::string(300000, 'q'));
    c.set_compressionalgorithm(compression);
    base::Task task;
    base::Error served;
    // Used in process, without a stream, so each direction of the copy has exactly one remote
    // side.
    auto localAlpha = local::NewEndpoint({}, (top_ / "alpha").string(), "s1", Version::Version1, c, true);
    ASSERT_TRUE(localAlpha.ok());
    auto beta = Served("beta", c, false, task, &served, onLoop);
    ASSERT_TRUE(beta);
    // Here the remote side stages and receives: its Stage answer is followed by the transmissions
    // that the local side supplies.
    EXPECT_TRUE(Propagate(**localAlpha, *beta).empty());
    EXPECT_EQ(Read(top_ / "beta" / "a" / "b.txt"), "hello");
    EXPECT_EQ(Read(top_ / "beta" / "big"), std::string(300000, 'q'));
    // And back: a remote side supplies what the local side lacks.
    Write(top_ / "beta" / "from-beta", "reply");
    EXPECT_TRUE(Propagate(*beta, **localAlpha).empty());
    EXPECT_EQ(Read(top_ / "alpha" / "from-beta"), "reply");
    // A poll cut short by its own context returns no error.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
    EXPECT_FALSE(beta->Poll(ctx));
    cancel();
    EXPECT_FALSE(beta->Shutdown());
    // The task writes served, so it is joined before the value is read. The serving ends because
    // Shutdown closes the client's end and the server's next read of a request fails.
    task.Join();
    EXPECT_TRUE(served.Message().starts_with("unable to receive request: ")) << served.Message();
    EXPECT_FALSE((*localAlpha)->Shutdown());
  }
}

// Its owner's end stops a serving wherever it waits: here, for a poll's completion.
TEST_F(Remote, AServingOnTheLoopEndsWithItsOwner) {
  Configuration c;
  c.set_watchmode(static_cast<int32_t>(synchronization::WatchMode::NoWatch));
  c.set_compressionalgorithm(2);
  auto [client, server] = Pair();
  std::unique_ptr<ServedEndpoint> owner;
  std::atomic<bool> ended{false};
  // ServeEndpointOnLoop does not return before the initialisation is answered, so it needs a
  // thread apart from the client creation below.
  base::Task start("serve", [&, s = server.release()] {
    auto served = ServeEndpointOnLoop({}, std::unique_ptr<Connection>(s), NormalizeRoot, local::NewEndpoint,
                                      [&](base::Error) { ended = true; });
    ASSERT_TRUE(served.ok()) << served.error().Message();
    owner = std::move(*served);
  });
  auto beta = NewEndpoint({}, std::move(client), (top_ / "beta").string(), "s1", Version::Version1, c, false);
  ASSERT_TRUE(beta.ok()) << beta.error().Message();
  // After the join, owner is set and the serving waits on the loop rather than on this task.
  start.Join();
  base::Error polled;
  base::Task poll("poll", [&] { polled = (*beta)->Poll(base::Context::Background()); });
  // Gives the poll time to reach the server, so that the serving is waiting for a completion, not
  // for a request, when its owner goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ended);
  // Blocks until the done callback has returned, which is why ended can be checked right after it
  // without waiting.
  owner.reset();
  EXPECT_TRUE(ended);
  // The poll has a context that is not cancelled, so only the lost connection can end it.
  poll.Join();
  EXPECT_TRUE(polled) << "the poll outlived its server";
  (*beta)->Shutdown().IgnoreError();
}

// A hand-made agent: it answers the handshake and the initialisation, then plays a script.
struct FakeAgent {
  // Declared before the stack, which keeps a plain pointer to it, so the stack is destroyed first.
  std::unique_ptr<Connection> conn;
  std::unique_ptr<Stack> stack;
  void Start() {
    // An ASSERT here leaves only Start, not the test, so a failed handshake shows as a null stack,
    // which the agent's task checks before it plays the script.
    auto algorithm = compression::ServerHandshake(*conn, *conn);
    ASSERT_TRUE(algorithm.ok());
    stack = std::make_unique<Stack>(conn.get(), *algorithm);
    InitializeSynchronizationRequest init;
    ASSERT_FALSE(stack->Decoder().Decode(init));
    ASSERT_FALSE(stack->EncodeAndFlush(InitializeSynchronizationResponse()));
  }
  // Writes below the stack's framing. The flush comes first so that bytes still held in the
  // stack's buffers keep their place ahead of the raw ones.
  void Raw(std::string_view bytes) {
    ASSERT_FALSE(stack->Flush());
    (void)conn->Write(bytes);
  }
};

TEST_F(Remote, ClientRefusesHostileAgents) {
  Configuration c;
  c.set_compressionalgorithm(1);  // none: the script's raw bytes reach the decoder as they are
  struct Case {
    const char* name;
    std::function<void(FakeAgent&)> script;
    std::function<base::Error(Endpoint&)> call;
    std::string want;  // prefix of the error
  } cases[] = {
      {"truncated frame", [](FakeAgent& a) { EndpointRequest r; a.stack->Decoder().Decode(r).IgnoreError(); a.Raw("\x05\x12"); a.conn->Close().IgnoreError(); },
       [](Endpoint& e) { return e.Scan(base::Context::Background(), nullptr, false).error; }, "unable to receive scan response: "},
      {"length past the limit", [](FakeAgent& a) { EndpointRequest r; a.stack->Decoder().Decode(r).IgnoreError(); a.Raw("\x81\x80\x80\x7d"); },
       [](Endpoint& e) { return e.Scan(base::Context::Background(), nullptr, false).error; }, "unable to receive scan response: message size too large"},
      {"delta on error", [](FakeAgent& a) {
         // The request is read before the answer is sent, and the completion after it, so the
         // agent keeps to the order of a normal scan and only the content of the response is
         // wrong.
         EndpointRequest r; a.stack->Decoder().Decode(r).IgnoreError();
         ScanResponse s; s.set_error("boom"); s.add_snapshotdelta()->set_count(1);
         a.stack->EncodeAndFlush(s).IgnoreError();
         ScanCompletionRequest done; a.stack->Decoder().Decode(done).IgnoreError(); },
       [](Endpoint& e) { return e.Scan(base::Context::Background(), nullptr, false).error; },
       "invalid scan response: non-empty snapshot delta present on error"},
      {"data operation with a start", [](FakeAgent& a) {
         // A delta operation either carries data or refers to blocks of the base; a start index of
         // 5 beside data mixes the two.
         EndpointRequest r; a.stack->Decoder().Decode(r).IgnoreError();
         ScanResponse s; auto* op = s.add_snapshotdelta(); op->set_data("x"); op->set_start(5);
         a.stack->EncodeAndFlush(s).IgnoreError();
         ScanCompletionRequest done; a.stack->Decoder().Decode(done).IgnoreError(); },
       [](Endpoint& e) { return e.Scan(base::Context::Background(), nullptr, false).error; },
       "invalid scan response: invalid snapshot delta operation: data operation with non-0 block start index"},
      {"too few signatures", [](FakeAgent& a) {
         // Without paths, a stage response means that all requested paths are needed, so three
         // requested paths call for three signatures and two are refused.
         EndpointRequest r; a.stack->Decoder().Decode(r).IgnoreError();
         StageResponse s; s.add_signatures(); s.add_signatures();
         a.stack->EncodeAndFlush(s).IgnoreError(); },
       [](Endpoint& e) { return e.Stage({"a", "b", "c"}, {"1", "2", "3"}).error(); },
       "invalid stage response: signature count does not match original path count"},
      {"error-only transition answer", [](FakeAgent& a) {
         // One change was asked for and no result comes back. The count is checked before the
         // error is looked at, so the caller sees the count mismatch, not "disk full".
         EndpointRequest r; a.stack->Decoder().Decode(r).IgnoreError();
         TransitionResponse t; t.set_error("disk full");
         a.stack->EncodeAndFlush(t).IgnoreError();
         TransitionCompletionRequest done; a.stack->Decoder().Decode(done).IgnoreError(); },
       [](Endpoint& e) { return e.Transition(base::Context::Background(), {{"x", nullptr, core::NewDirectory()}}).error(); },
       "invalid transition response: unexpected number of results returned"},
      {"wrong response kind", [](FakeAgent& a) {
         // The path "p" is the byte 0x70. Read as a nested message, that is the tag of field 14
         // with a varint to follow, and as none does, decoding fails.
         EndpointRequest r; a.stack->Decoder().Decode(r).IgnoreError();
         StageResponse s; s.add_paths("p"); *s.add_signatures() = rsync::Signature();  // field 1 as a string where archives go
         a.stack->EncodeAndFlush(s).IgnoreError();
         TransitionCompletionRequest done; a.stack->Decoder().Decode(done).IgnoreError(); },
       [](Endpoint& e) { return e.Transition(base::Context::Background(), {{"x", nullptr, core::NewDirectory()}}).error(); },
       "unable to receive transition response: "},
      {"completion before the response", [](FakeAgent& a) {
         // The client's context is cancelled before the call, so its completion arrives ahead of
         // any response. The client must still take the late response and report success.
         EndpointRequest r; a.stack->Decoder().Decode(r).IgnoreError();
         PollCompletionRequest done; ASSERT_FALSE(a.stack->Decoder().Decode(done));
         a.stack->EncodeAndFlush(PollResponse()).IgnoreError(); },
       [](Endpoint& e) { auto [ctx, cancel] = base::WithCancel(base::Context::Background()); cancel(); return e.Poll(ctx); }, ""},
      {"remote poll failure", [](FakeAgent& a) {
         EndpointRequest r; a.stack->Decoder().Decode(r).IgnoreError();
         PollResponse p; p.set_error("gone"); a.stack->EncodeAndFlush(p).IgnoreError();
         PollCompletionRequest done; a.stack->Decoder().Decode(done).IgnoreError(); },
       [](Endpoint& e) { return e.Poll(base::Context::Background()); }, "remote error: gone"},
  };
  for (auto& c0 : cases) {
    SCOPED_TRACE(c0.name);
    auto [client, server] = Pair();
    // Lives outside the task, so the connection stays open after the script has ended, until this
    // round is over.
    FakeAgent agent{std::move(server), nullptr};
    base::Task task("agent", [&] {
      agent.Start();
      if (agent.stack) c0.script(agent);
    });
    auto e = NewEndpoint({}, std::move(client), "/r", "s1", Version::Version1, c, false);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    base::Error err = c0.call(**e);
    // An empty prefix would match every message, so it is used to mean that no error at all is
    // expected.
    if (c0.want.empty())
      EXPECT_FALSE(err) << err.Message();
    else
      EXPECT_TRUE(err.Message().starts_with(c0.want)) << err.Message();
    (*e)->Shutdown().IgnoreError();
    // Follows the client's Shutdown, whose closing ends any read the script is still waiting in.
    task.Join();
  }
}

TEST_F(Remote, ServerRefusesHostileClients) {
  // The raw client speaks "none" compression, so its frames are plain framing.
  auto frame = [](const google::protobuf::MessageLite& m) {
    // Builds the length prefix as a varint, seven bits per byte with the lowest first: a body of
    // 300 bytes gets 0xAC 0x02. The loop runs at least once, so an empty body still gets its one
    // zero byte.
    std::string body = m.SerializeAsString();
    std::string out;
    uint64_t n = body.size();
    do {
      uint8_t b = n & 0x7f;
      n >>= 7;
      out.push_back(static_cast<char>(b | (n ? 0x80 : 0)));
    } while (n);
    return out + body;
  };
  InitializeSynchronizationRequest good;
  good.set_session("s1");
  good.set_version(1);
  good.set_root((top_ / "beta").string());
  good.mutable_configuration()->set_watchmode(3);
  InitializeSynchronizationRequest emptyRoot = good;
  emptyRoot.set_root("");
  // Touching the mutable fields is enough to mark them present, which makes a request with two
  // operations.
  EndpointRequest two;
  two.mutable_poll();
  two.mutable_scan();
  struct Case {
    const char* name;
    std::string bytes;  // after the handshake byte
    uint8_t handshake;
    std::string want;   // prefix of the service's result
    std::string answer; // expected error in the initialise response, if any
  } cases[] = {
      {"unsupported algorithm", "", 9, "compression handshake failed: ", ""},
      {"empty root", frame(emptyRoot), 1, "invalid initialize request: empty root path", "invalid initialize request: empty root path"},
      {"two operations", frame(good) + frame(two), 1, "invalid endpoint request: invalid number of fields set", ""},
      {"truncated request", frame(good) + "\x09\x0a", 1, "unable to receive request: ", ""},
      {"length past the limit", frame(good) + "\x81\x80\x80\x7d", 1, "unable to receive request: message size too large", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = Pair();
    base::Error served;
    base::Task task("serve", [&, s = server.release()] {
      served = ServeEndpoint({}, std::unique_ptr<Connection>(s), NormalizeRoot, local::NewEndpoint);
    });
    uint8_t h = c.handshake;
    ASSERT_FALSE(client->Write(&h, 1).err);
    // Starts as neither 0 nor 1, the two values the server may answer, so a byte that was not
    // filled in cannot pass the check below.
    uint8_t answer = 0xff;
    ASSERT_FALSE(client->Read(&answer, 1).err);
    EXPECT_EQ(answer, c.handshake == 9 ? 0 : 1);
    (void)client->Write(c.bytes);
    // Only the case refused during initialisation checks the response; the client learns the same
    // text that the service returns.
    if (!c.answer.empty()) {
      Stack stack(client.get(), compression::AlgorithmNone);
      InitializeSynchronizationResponse r;
      ASSERT_FALSE(stack.Decoder().Decode(r));
      EXPECT_EQ(r.error(), c.answer);
    }
    ::shutdown(static_cast<FdConnection*>(client.get())->Descriptor(), SHUT_WR);
    // With its writing side shut, the client sends no more, so a server waiting for the rest of a
    // truncated frame sees the end of the stream and the task can end.
    task.Join();
    EXPECT_TRUE(served.Message().starts_with(c.want)) << served.Message();
  }
}

TEST(Protocol, ValidityRules) {
  // Three signatures without paths answer three requested paths: everything is needed.
  StageResponse all;
  for (int i = 0; i < 3; ++i) all.add_signatures();
  EXPECT_FALSE(EnsureValid(&all, {"a", "b", "c"}));
  // Neither paths nor signatures means that nothing has to be sent, which is valid for any
  // request.
  StageResponse none;
  EXPECT_FALSE(EnsureValid(&none, {"a"}));
  ScanResponse retry;
  retry.set_error("e");
  retry.set_tryagain(true);
  EXPECT_FALSE(EnsureValid(&retry));
  // An error without results is accepted when no results were expected; with one expected, the
  // same shape is refused.
  TransitionResponse empty;
  empty.set_error("e");
  EXPECT_FALSE(EnsureValid(&empty, 0));
  // The session is set so that the check gets as far as the version, which is 0 when left unset.
  InitializeSynchronizationRequest v0;
  v0.set_session("s");
  EXPECT_EQ(EnsureValid(&v0).Message(), "unsupported session version");
  EndpointRequest nothing;
  EXPECT_EQ(EnsureValid(&nothing).Message(), "invalid number of fields set");
  // One path and no signature: every supplied path needs the signature of its base.
  SupplyRequest supply;
  supply.add_paths("a");
  EXPECT_EQ(EnsureValid(&supply).Message(), "number of paths does not match number of signatures");
  StageRequest stage;
  EXPECT_EQ(EnsureValid(&stage).Message(), "no paths present");
}

}  // namespace
}  // namespace norvak::sync::endpoint::remote
