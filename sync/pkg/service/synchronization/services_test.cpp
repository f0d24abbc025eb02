// The daemon's three services served together on the IPC endpoint, reached by a gRPC client
// over the pipe that the endpoint record names.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/task.h"
#include "base/testmain/wait.h"
#include "platform/conn.h"
#include "platform/env_testing.h"
#include "sync/pkg/filesystem/filesystem.h"
#include "sync/pkg/ipc/ipc.h"
#include "sync/pkg/prompting/prompting.h"
#include "sync/pkg/service/daemon/daemon.h"
#include "sync/pkg/service/prompting/prompting.h"
#include "sync/pkg/service/rpc/rpc_testing.h"
#include "sync/pkg/service/synchronization/synchronization.h"

namespace norvak::sync::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rpc::testing::BidiStream;
using rpc::testing::Call;
using HostStream = BidiStream<prompting::HostRequest, prompting::HostResponse>;

// The limit is 25 MiB (25 * 1024 * 1024 bytes) and holds in each direction. The fixture's server
// and the bare server in the unimplemented-methods test both use it.
constexpr int kMaxMessage = 26214400;
// Methods are found by their full name, so this has to match the prefix used in
// RegisterSynchronizationServer. With a different spelling, each call built from it would answer
// UNIMPLEMENTED instead of reaching the service.
const std::string kSync = "/synchronization.Synchronization/";

// Sets only the path. The kind stays at its protobuf default, which the creation check has to
// accept as a synchronization URL; the forwarding case below changes it explicitly.
url::URL Local(const fs::path& p) {
  url::URL u;
  u.set_path(p.string());
  return u;
}

// Runs the whole daemon side in the test process, so a test can act as a client through channel_
// and also look at manager_ or the prompter registry directly. The synchronization service keeps a
// plain pointer to the manager, so manager_ is declared before it and destroyed after it.
class Services : public testing::Test {
 protected:
  // The order matters: the data and pipe folders are set before anything that could use them, the
  // services are registered before Serve, and the listener exists before the client dials, because
  // the channel finds the socket through the record file.
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in separate folders.
    // Leftovers under the same name are removed before the folders are made anew.
    top_ = fs::temp_directory_path() / ("services-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(top_);
    fs::create_directories(top_ / "alpha");
    fs::create_directories(top_ / "beta");
    filesystem::SetDataDirectory((top_ / "data").string());
    // The daemon's pipe lies in a folder of the test's own, not in the machine's own pipe
    // folder; a short one, as a socket's path is (the test's folder is named after the test).
    env_.Set("NORVAK_PIPE_DIR", pipes_.Join("pipes"));
    auto m = sync::synchronization::Manager::NewManager({});
    ASSERT_TRUE(m.ok()) << m.error().Message();
    manager_ = std::move(*m);
    // The service gets a bare pointer and does not own the manager, so the manager has to stay
    // alive until the server has stopped.
    synchronizationServer_ = std::make_unique<synchronization::Server>(manager_.get());
    daemon::RegisterDaemonServer(server_, daemonServer_);
    prompting::RegisterPromptingServer(server_, promptingServer_);
    synchronization::RegisterSynchronizationServer(server_, *synchronizationServer_);
    record_ = (top_ / "daemon.sock").string();
    auto l = ipc::NewListener(record_);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    listener_ = std::move(*l);
    // Serve blocks until Stop, so it gets a task of its own. Its result is left in served_, which
    // may be read only after the task has been joined.
    serving_ = base::Task("serve", [this] { served_ = server_.Serve(listener_->Underlying()); });
    channel_ = rpc::testing::DialRecord(record_);
    ASSERT_NE(channel_, nullptr);
  }
  // GoogleTest calls this even when an assertion in SetUp failed, hence the checks for a listener
  // or manager that was never made. Stop comes before Join because it is what makes Serve return,
  // and the manager is shut down only when no call can reach it any more.
  void TearDown() override {
    if (listener_) {
      // A base::Error is true when it holds a failure, so EXPECT_FALSE here means that closing
      // succeeded.
      EXPECT_FALSE(listener_->Close());
    }
    daemonServer_.Shutdown();
    server_.Stop();
    serving_.Join();
    // After Stop, Serve has to end with success; an error here means that accepting connections
    // failed during the test.
    EXPECT_FALSE(served_) << served_.Message();
    if (manager_) manager_->Shutdown();
    // Closing the listener has to take the record file with it. A record left behind would make
    // the next listener on the same path fail, as records are never replaced.
    EXPECT_FALSE(fs::exists(record_)) << "the endpoint record outlived its listener";
    fs::remove_all(top_);
  }

  // Builds a request that passes each creation check as long as the prompter is not empty. Tests
  // of invalid requests start from it and spoil one thing, so that only the intended check can
  // fail.
  synchronization::CreateRequest ValidCreate(const std::string& prompter) {
    synchronization::CreateRequest r;
    r.set_prompter(prompter);
    auto* s = r.mutable_specification();
    *s->mutable_alpha() = Local(top_ / "alpha");
    *s->mutable_beta() = Local(top_ / "beta");
    // These calls look idle, but touching a submessage through its mutable accessor marks it as
    // present. Without them the has_ checks would be false and the request would be refused with
    // "nil configuration".
    s->mutable_configuration();
    s->mutable_configurationalpha();
    s->mutable_configurationbeta();
    return r;
  }

  // Hosts a prompter that answers every message, and every prompt with `answer`.
  std::string Host(HostStream& h, bool allowPrompts, std::vector<std::string>* seen, const std::string& answer = "") {
    // The exchange opens with the client's allowance, and the server replies with the identifier.
    // Only this first request may state an allowance; a later one that does breaks the exchange.
    prompting::HostRequest first;
    first.set_allowprompts(allowPrompts);
    EXPECT_TRUE(h.stream->Write(first));
    prompting::HostResponse r;
    EXPECT_TRUE(h.stream->Read(&r));
    EXPECT_FALSE(prompting::EnsureValid(&r, true, allowPrompts));
    const std::string id = r.identifier();
    // The task keeps a reference to the stream, so the caller has to cancel the stream's context
    // and join answering_ before the stream goes out of scope. The read loop ends when the stream
    // does.
    answering_ = base::Task("answer", [&h, seen, answer, allowPrompts] {
      prompting::HostResponse r;
      while (h.stream->Read(&r)) {
        EXPECT_FALSE(prompting::EnsureValid(&r, false, allowPrompts));
        if (seen) seen->push_back(r.message());
        prompting::HostRequest reply;
        // Only a prompt gets a response value. The reply to a plain message has to stay empty,
        // since a value there counts as a protocol error and breaks the prompter.
        if (r.isprompt()) reply.set_response(answer);
        if (!h.stream->Write(reply)) return;
      }
    });
    // The identifier reaches the client before the registration: wait for the registry.
    base::Error err;
    // Retries until a message gets through. The answering task must already be running, because
    // the message succeeds only once the client has replied to it.
    EXPECT_TRUE(testmain::WaitUntil([&] { return !(err = sync::prompting::Message(id, "ready")); }))
        << "the hosted prompter was never registered: " << err.Message();
    return id;
  }

  platform::testing::TempDir pipes_;
  platform::testing::ScopedEnv env_;
  fs::path top_;
  std::string record_;
  std::unique_ptr<sync::synchronization::Manager> manager_;
  // The synchronization handlers registered here hold a reference to their service, which is
  // declared further down and so destroyed earlier. TearDown therefore stops the server while the
  // services still exist.
  rpc::Server server_{kMaxMessage};
  daemon::Server daemonServer_;
  prompting::Server promptingServer_;
  std::unique_ptr<synchronization::Server> synchronizationServer_;
  std::unique_ptr<ipc::Listener> listener_;
  // Written by the serving task and read by TearDown after the join, so it needs no lock.
  base::Error served_;
  base::Task serving_;
  // Holds one answering task at a time. A test that hosts a second prompter joins the first task
  // before calling Host again, because Host assigns a new task here.
  base::Task answering_;
  std::shared_ptr<grpc::Channel> channel_;
};

// A termination request only leaves a signal for the daemon's owner to pick up and does not stop
// the server by itself. That is why calls can still be made afterwards.
TEST_F(Services, TheDaemonServiceAnswersItsVersionAndTakesOneTermination) {
  daemon::VersionResponse v;
  ASSERT_TRUE(Call(channel_, daemon::kVersionMethod, daemon::VersionRequest(), &v).ok());
  EXPECT_EQ(v.major(), 0u);
  EXPECT_EQ(v.minor(), 18u);
  EXPECT_EQ(v.patch(), 0u);
  EXPECT_EQ(v.tag(), "");
  daemon::TerminateResponse t;
  ASSERT_TRUE(Call(channel_, daemon::kTerminateMethod, daemon::TerminateRequest(), &t).ok());
  // The first signal has not been taken yet, so this second request has to succeed without waiting
  // for a reader and without queueing another signal. The two TryRecv calls below then see one
  // value and nothing more.
  ASSERT_TRUE(Call(channel_, daemon::kTerminateMethod, daemon::TerminateRequest(), &t).ok());
  EXPECT_TRUE(daemonServer_.Termination.TryRecv().has_value());
  EXPECT_FALSE(daemonServer_.Termination.TryRecv().has_value()) << "two requests left two signals";
  // The daemon keeps serving.
  ASSERT_TRUE(Call(channel_, daemon::kVersionMethod, daemon::VersionRequest(), &v).ok());
}

// Each level of validation adds its own prefix, and clients see the full text. A missing
// specification, for example, starts as "nil creation specification", gains "invalid creation
// specification: " in the request check and "invalid create request: " in the service method.
TEST_F(Services, InvalidRequestsAnswerTheWholeChainOfTexts) {
  synchronization::CreateRequest noPrompter = ValidCreate("");
  synchronization::CreateRequest noSpecification;
  // No prompter of this name is hosted. It only has to be non-empty, because validation fails
  // before the name is looked up.
  noSpecification.set_prompter("pmtr_x");
  synchronization::CreateRequest forwardingAlpha = ValidCreate("pmtr_x");
  forwardingAlpha.mutable_specification()->mutable_alpha()->set_kind(::url::Forwarding);
  // The path is changed along with the kind so that the URL is well formed as a forwarding URL. It
  // then passes the general URL check and fails at the comparison of its kind, which the expected
  // text shows by lacking "invalid alpha URL".
  forwardingAlpha.mutable_specification()->mutable_alpha()->set_path("tcp:localhost:80");
  synchronization::CreateRequest noAlphaConfiguration = ValidCreate("pmtr_x");
  // Clearing removes the field's presence, not just its values. An empty configuration would be
  // accepted, while an absent one is reported as nil.
  noAlphaConfiguration.mutable_specification()->clear_configurationalpha();
  synchronization::CreateRequest badLabel = ValidCreate("pmtr_x");
  (*badLabel.mutable_specification()->mutable_labels())["-bad"] = "v";
  synchronization::ListRequest noSelection;
  synchronization::TerminateRequest terminateNoPrompter;
  terminateNoPrompter.mutable_selection()->set_all(true);
  synchronization::PauseRequest pauseNoSelection;
  pauseNoSelection.set_prompter("pmtr_x");

  // The call is stored as a closure because each method has its own request and response types.
  // The closures refer to the locals of this test, so they must not outlive it.
  struct Case {
    const char* name;
    std::function<grpc::Status()> call;
    std::string text;
  };
  synchronization::CreateResponse created;
  synchronization::ListResponse listed;
  synchronization::TerminateResponse terminated;
  synchronization::PauseResponse paused;
  const std::vector<Case> cases = {
      {"create without prompter", [&] { return Call(channel_, kSync + "Create", noPrompter, &created); },
       "invalid create request: no prompter specified"},
      {"create without specification", [&] { return Call(channel_, kSync + "Create", noSpecification, &created); },
       "invalid create request: invalid creation specification: nil creation specification"},
      {"forwarding alpha", [&] { return Call(channel_, kSync + "Create", forwardingAlpha, &created); },
       "invalid create request: invalid creation specification: alpha URL is not a synchronization URL"},
      {"no alpha configuration", [&] { return Call(channel_, kSync + "Create", noAlphaConfiguration, &created); },
       "invalid create request: invalid creation specification: invalid alpha-specific configuration: nil "
       "configuration"},
      {"list without selection", [&] { return Call(channel_, kSync + "List", noSelection, &listed); },
       "invalid list request: invalid selection specification: nil selection"},
      {"terminate without prompter", [&] { return Call(channel_, kSync + "Terminate", terminateNoPrompter, &terminated); },
       "invalid terminate request: no prompter specified"},
      {"pause without selection", [&] { return Call(channel_, kSync + "Pause", pauseNoSelection, &paused); },
       "invalid pause request: invalid selection specification: nil selection"},
  };
  for (const auto& c : cases) {
    grpc::Status s = c.call();
    // Validation errors carry no status code of their own, so the server sends them as UNKNOWN
    // together with their text.
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN) << c.name;
    EXPECT_EQ(s.error_message(), c.text) << c.name;
  }
  // Only the start of the text is compared, up to the key check. The detail after it comes from
  // the label rules in the selection package and is not fixed here.
  grpc::Status s = Call(channel_, kSync + "Create", badLabel, &created);
  EXPECT_TRUE(s.error_message().starts_with("invalid create request: invalid creation specification: invalid label key"))
      << s.error_message();
  // Nothing reached the manager.
  auto listing = manager_->List(base::Context::Background(), [] {
    // Selects every session, with previous index 0 so that the listing returns at once instead of
    // waiting for a change. An empty result proves that no refused request created a session.
    selection::Selection all;
    all.set_all(true);
    return all;
  }(), 0);
  ASSERT_TRUE(listing.ok());
  EXPECT_TRUE(listing->states.empty());
}

// Follows one session from creation through its first cycle, a flush and its termination, over the
// same pipe a real client uses. The hosted prompter comes first, since creating, flushing and
// terminating all need its identifier.
TEST_F(Services, ASessionIsCreatedListedAndTerminatedThroughAHostedPrompter) {
  HostStream host(channel_, "/prompting.Prompting/Host");
  std::vector<std::string> seen;
  const std::string prompter = Host(host, false, &seen);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // session is created and the first cycle already has something to copy.
  std::ofstream(top_ / "alpha" / "file") << "content";

  synchronization::CreateResponse created;
  grpc::Status s = Call(channel_, kSync + "Create", ValidCreate(prompter), &created);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_FALSE(synchronization::EnsureValid(&created));

  synchronization::ListRequest list;
  // Selects the session by its identifier. The same selection is reused below for the flush and
  // the termination.
  list.mutable_selection()->add_specifications(created.session());
  synchronization::ListResponse listed;
  ASSERT_TRUE(Call(channel_, kSync + "List", list, &listed).ok());
  ASSERT_EQ(listed.sessionstates_size(), 1);
  EXPECT_FALSE(synchronization::EnsureValid(&listed));
  EXPECT_GE(listed.stateindex(), 1u);
  // A long poll from the last index returns once the session has completed its first cycle.
  while (listed.sessionstates(0).successfulcycles() == 0) {
    list.set_previousstateindex(listed.stateindex());
    ASSERT_TRUE(Call(channel_, kSync + "List", list, &listed).ok());
    ASSERT_EQ(listed.sessionstates_size(), 1);
  }
  EXPECT_EQ(listed.sessionstates(0).session().identifier(), created.session());
  EXPECT_TRUE(listed.sessionstates(0).alphastate().connected());
  // One successful cycle has completed by now, so the file has to be in beta already and no
  // further waiting is needed.
  std::ifstream copy(top_ / "beta" / "file");
  std::string content((std::istreambuf_iterator<char>(copy)), {});
  EXPECT_EQ(content, "content");

  synchronization::FlushRequest flush;
  flush.set_prompter(prompter);
  *flush.mutable_selection() = list.selection();
  synchronization::FlushResponse flushed;
  s = Call(channel_, kSync + "Flush", flush, &flushed);
  EXPECT_TRUE(s.ok()) << s.error_message();

  // A waiting listing ends when the session goes.
  list.set_previousstateindex(listed.stateindex());
  // The task reads list by reference, so list must stay unchanged until the join below.
  base::Task waiter("list", [&] {
    synchronization::ListResponse after;
    grpc::Status ws = Call(channel_, kSync + "List", list, &after);
    // Both endings are allowed: the call may fail because the selected session is gone, or return
    // a newer index. What matters is that the waiting call ends.
    EXPECT_TRUE(!ws.ok() || after.stateindex() > list.previousstateindex());
  });
  synchronization::TerminateRequest terminate;
  terminate.set_prompter(prompter);
  *terminate.mutable_selection() = list.selection();
  synchronization::TerminateResponse terminated;
  s = Call(channel_, kSync + "Terminate", terminate, &terminated);
  EXPECT_TRUE(s.ok()) << s.error_message();
  waiter.Join();
  EXPECT_FALSE(seen.empty()) << "the session layer sent no progress text to the hosted prompter";
  // Cancelling makes the answering task's Read return false. Without it the join would wait for a
  // stream that nobody ends, and both steps are needed before host and seen are destroyed.
  host.context.TryCancel();
  answering_.Join();
}

// Prompts are refused at three levels, each with its own text, and a prompter that allows them
// passes the client's answer back.
TEST_F(Services, PromptsReachOnlyPromptersThatAllowThem) {
  HostStream messaging(channel_, "/prompting.Prompting/Host");
  const std::string messagesOnly = Host(messaging, false, nullptr);
  prompting::PromptRequest ask;
  prompting::PromptResponse answer;
  struct Case {
    std::string prompter;
    std::string text;
  };
  // The empty identifier fails the request check, the unknown one fails in the registry, and the
  // messaging-only one is found but refuses. Its text has the prefix "unable to prompt" twice
  // because the refusal is wrapped once more than the failed lookup.
  const std::vector<Case> cases = {
      {"", "invalid prompt request: empty prompter identifier"},
      {"pmtr_unknown", "unable to prompt: prompter not found"},
      {messagesOnly, "unable to prompt: unable to prompt: prompter only supports messaging"},
  };
  for (const auto& c : cases) {
    ask.set_prompter(c.prompter);
    grpc::Status s = Call(channel_, "/prompting.Prompting/Prompt", ask, &answer);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN) << c.prompter;
    EXPECT_EQ(s.error_message(), c.text) << c.prompter;
  }
  // The refused prompt did not break the prompter for messages.
  EXPECT_FALSE(sync::prompting::Message(messagesOnly, "still there"));
  // The first answering task has to end before Host stores another one in answering_.
  messaging.context.TryCancel();
  answering_.Join();

  // The empty reply is a case of its own: an empty answer to a prompt is valid and has to arrive
  // as an empty response, not as an error.
  for (const std::string reply : {"yes", ""}) {
    auto asking = std::make_unique<HostStream>(channel_, "/prompting.Prompting/Host");
    const std::string id = Host(*asking, true, nullptr, reply);
    ask.set_prompter(id);
    ask.set_prompt("continue?");
    grpc::Status s = Call(channel_, "/prompting.Prompting/Prompt", ask, &answer);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(answer.response(), reply);
    asking->context.TryCancel();
    answering_.Join();
  }
}

// Covers a violation in the opening request and two in later replies. After a later violation the
// prompter stays unusable, so that one bad reply cannot be taken for the answer to a following
// message.
TEST_F(Services, AHostThatBreaksTheExchangeLosesItsPrompter) {
  // A first request that carries an answer is refused before any identifier is sent.
  {
    HostStream h(channel_, "/prompting.Prompting/Host");
    prompting::HostRequest first;
    first.set_response("early");
    // A successful Write says only that the request was sent. The refusal shows in the failed
    // Read, and Finish then delivers the server's status with its text.
    ASSERT_TRUE(h.stream->Write(first));
    prompting::HostResponse r;
    EXPECT_FALSE(h.stream->Read(&r));
    grpc::Status s = h.stream->Finish();
    EXPECT_EQ(s.error_message(), "received invalid initial request: unexpected response value on initial request");
  }
  struct Case {
    const char* name;
    prompting::HostRequest reply;
    std::string text;
  };
  prompting::HostRequest withResponse;
  withResponse.set_response("unasked");
  prompting::HostRequest withAllowance;
  withAllowance.set_allowprompts(true);
  const std::vector<Case> cases = {
      {"answer to a message", withResponse,
       "unable to message: invalid request received: unexpected response value when performing messaging"},
      {"allowance after the first", withAllowance,
       "unable to message: invalid request received: unexpected prompt allowance specification"},
  };
  for (const auto& c : cases) {
    HostStream h(channel_, "/prompting.Prompting/Host");
    // An empty first request is valid: it carries no answer and does not allow prompts. The
    // exchange is written out here because the Host helper would reply correctly.
    prompting::HostRequest first;
    ASSERT_TRUE(h.stream->Write(first));
    prompting::HostResponse r;
    ASSERT_TRUE(h.stream->Read(&r));
    const std::string id = r.identifier();
    // Message waits for the client's reply, so the faulty one has to be sent from another task.
    // The task answers a single message and then ends.
    base::Task reply("reply", [&] {
      prompting::HostResponse m;
      if (h.stream->Read(&m)) h.stream->Write(c.reply);
    });
    base::Error err;
    // The registration follows the identifier: retry while the prompter is not found yet.
    EXPECT_TRUE(testmain::WaitUntil([&] {
      // Only "prompter not found" is retried. Such an attempt never reaches the stream, so it does
      // not use up the one reply; success or another error ends the wait and leaves err for the
      // checks below.
      err = sync::prompting::Message(id, "hello");
      return !err || err.Message() != "prompter not found";
    })) << "the hosted prompter was never registered";
    reply.Join();
    EXPECT_EQ(err.Message(), c.text) << c.name;
    // The second message fails with the remembered error, although nobody reads the stream any
    // more. It does not wait for a reply.
    err = sync::prompting::Message(id, "again");
    EXPECT_EQ(err.Message(), "unable to message: prompter encountered previous error") << c.name;
    h.context.TryCancel();
  }
}

// Two ways lead to the same status: a registered method whose service does not implement it, and a
// name that was never registered.
TEST_F(Services, UnimplementedAndUnknownMethodsAnswerUnimplemented) {
  // The fixture's server already has a working daemon service, so the unimplemented one gets a
  // server, a listener and a record of its own.
  rpc::Server bare(kMaxMessage);
  daemon::UnimplementedDaemonServer unimplemented;
  daemon::RegisterDaemonServer(bare, unimplemented);
  auto l = ipc::NewListener((top_ / "bare.sock").string());
  ASSERT_TRUE(l.ok()) << l.error().Message();
  base::Task serve("serve bare", [&] { bare.Serve((*l)->Underlying()).IgnoreError(); });
  auto channel = rpc::testing::DialRecord((top_ / "bare.sock").string());
  daemon::VersionResponse v;
  grpc::Status s = Call(channel, daemon::kVersionMethod, daemon::VersionRequest(), &v);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(s.error_message(), "method Version not implemented");
  // The request type does not matter here, because the server finds no handler for the name and
  // never decodes the message.
  s = Call(channel_, "/daemon.Daemon/Restart", daemon::VersionRequest(), &v);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_FALSE((*l)->Close());
  // The serving task refers to the local server and listener, so it has to be stopped and joined
  // before they go out of scope.
  bare.Stop();
  serve.Join();
}

TEST_F(Services, TheEndpointIsOnlyForItsUserAndItsRecordIsNeverReplaced) {
  auto name = ipc::ReadRecord(record_);
  ASSERT_TRUE(name.ok());
  EXPECT_TRUE(name->starts_with("\\\\.\\pipe\\syncwright-ipc-")) << *name;
  EXPECT_EQ(name->size(), std::string("\\\\.\\pipe\\syncwright-ipc-").size() + 36);
  struct stat st {};
  ASSERT_EQ(::stat(record_.c_str(), &st), 0);
  // The mask keeps only the permission bits; 0600 lets the owner read and write and gives nothing
  // to the group or others. The record and the socket are both held to this.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto socket = platform::PipeSocketPath(*name);
  ASSERT_TRUE(socket.ok());
  ASSERT_EQ(::stat(socket->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second listener on the same record fails with the system's error and keeps the file.
  auto second = ipc::NewListener(record_);
  ASSERT_FALSE(second.ok());
  // EEXIST shows that an existing record file makes the second listener fail instead of being
  // overwritten. The next check confirms that the record still names the first pipe.
  EXPECT_EQ(base::ErrnoOf(second.error()), EEXIST);
  EXPECT_EQ(*ipc::ReadRecord(record_), *name);

  // Another user is not served even where the socket's mode would let it in.
  ASSERT_EQ(::chmod(socket->c_str(), 0666), 0);
  // Only root can take on another user's identity, so without it this part is skipped.
  if (::geteuid() == 0) {
    pid_t child = ::fork();
    // The group is changed before the user, since the child loses the right to do so once it is no
    // longer root. The exit codes tell the parent how far it got: 2 for a failed change of
    // identity, 3 for a refused connection, 4 for data received, and 0 for a connection closed
    // without any.
    if (child == 0) {
      // Only system calls here: the parent has threads.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // The address is zeroed and at most its size less one byte is copied, so the path stays
      // terminated by a null byte.
      std::memcpy(addr.sun_path, socket->c_str(), std::min(socket->size(), sizeof addr.sun_path - 1));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
      char b;
      // The listener closes a refused peer at once: the read sees the end.
      _exit(::read(fd, &b, 1) <= 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The pipe folder keeps others out already (3); past it, the peer check closes them (0).
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3)) << "status " << status;
  }
  // The refused peer and the failed second listener must not have disturbed the endpoint for its
  // own user.
  daemon::VersionResponse v;
  EXPECT_TRUE(Call(channel_, daemon::kVersionMethod, daemon::VersionRequest(), &v).ok());
}

}  // namespace
}  // namespace norvak::sync::service
