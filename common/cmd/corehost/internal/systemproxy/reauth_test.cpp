/*
 * Drives the proxy end to end: clients send requests through a Server on a loopback port whose
 * upstream demands Basic credentials, so they park in an askUserReauthenticator until the test
 * answers its scripted prompt. The fixture plugs an in-memory credential store and its own
 * settings into process-wide hooks, which it clears again on the way out. Each test installs the
 * reauthenticator before its first request, waits until the prompt is open, and only then answers
 * it or hangs up.
 */
#include "common/cmd/corehost/internal/systemproxy/reauth.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>

#include "base/process.h"
#include "base/task.h"
#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/systemproxy/peers_test.h"
#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::corehost::systemproxy {
namespace {

// Credentials keyed by ServerURL; adding the same URL again overwrites the entry. The lock is
// there because requests run on the server's workers.
class memStore : public Helper {
 public:
  base::Result<Credentials> Get(const std::string& key) override {
    std::lock_guard l(m);
    auto it = creds.find(key);
    if (it == creds.end()) return base::Error::New("credentials not found in native keychain");
    return it->second;
  }
  base::Error Add(const Credentials& c) override {
    std::lock_guard l(m);
    creds[c.ServerURL] = c;
    return {};
  }
  std::mutex m;
  std::map<std::string, Credentials> creds;
};

// A prompt the test answers: it counts how often it opened and waits for the test's answer.
struct scriptedPrompt {
  std::mutex m;
  std::condition_variable cv;
  int opened = 0;
  std::optional<ProxyLogin> answer;
  // The returned function captures this, so the struct must outlive whatever holds the function.
  PromptFunc func() {
    return [this](const base::Context&, const std::string&) -> base::Result<ProxyLogin> {
      std::unique_lock l(m);
      ++opened;
      cv.notify_all();
      // The predicate also accepts an answer given before the prompt opened. The context is
      // ignored, so only give() ends this wait.
      cv.wait(l, [&] { return answer.has_value(); });
      ProxyLogin a = *answer;
      // An answer serves one prompt: without the reset, the next one to open would return the old
      // answer at once.
      answer.reset();
      return a;
    };
  }
  void give(ProxyLogin a) {
    std::lock_guard l(m);
    answer = a;
    cv.notify_all();
  }
  int count() {
    std::lock_guard l(m);
    return opened;
  }
};

struct fixture {
  std::shared_ptr<memStore> store = std::make_shared<memStore>();
  std::shared_ptr<proxyManager> m =
      std::make_shared<proxyManager>(proxyManager::Options{[] { return ieproxy::ProxyConf{}; }, nullptr});
  Settings settings;
  Server server;
  std::unique_ptr<netconn::SocketListener> listener;
  std::string addr;
  base::Context ctx;
  base::CancelFunc cancel;
  base::Task task;

  explicit fixture(const std::string& upstream) {
    SetHelperFactory([s = store](const std::string&) { return s; });
    settings.TunnelryCIDR = "192.168.65.0/24";
    settings.ProxyHTTPMode = "manual";
    settings.OverrideProxyHTTP = upstream;
    settings.OverrideProxyHTTPS = upstream;
    settings.CredentialHelper = "mem";
    // updateProxyCredentials edits land in this settings member, where a test can read them back.
    // Both functions capture this, hence the clearing in the destructor.
    SetSettingsSource([this] { return settings; }, [this](const std::function<void(Settings*)>& edit) { edit(&settings); });
    EXPECT_FALSE(m->Initialize(settings));
    server.route = [mm = m](client from, std::string_view scheme, std::string_view xHost, std::string_view host,
                            int port) { return mm->routeRequest(from, scheme, xHost, host, port); };
    // Port 0 lets the system pick a free port; the address actually bound is read back for the
    // clients.
    auto l = platform::ListenTCP("127.0.0.1:0");
    addr = (*l)->Address();
    listener = std::move(*l);
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    task = base::Task("proxy", [this] { server.Serve(ctx, *listener).IgnoreError(); });
  }
  ~fixture() {
    // Serving must have ended before the hooks go, as requests reach the settings and the store
    // through them.
    cancel();
    task.Join();
    server.r.reset();
    SetSettingsSource(nullptr, nullptr);
    SetHelperFactory(nullptr);
  }
  std::future<std::string> curl(const std::string& url) {
    return std::async(std::launch::async, [this, url] {
      base::Command cmd("curl", {"-sS", "--max-time", "60", "--noproxy", "", "-x", "http://" + addr, url});
      std::string out;
      cmd.Stdout = base::Stdio::Capture(&out);
      // Errors join the body in one string and the exit status is ignored, so tests compare text
      // alone.
      cmd.Stderr = base::Stdio::Capture(&out);
      cmd.Run().IgnoreError();
      return out;
    });
  }
};

std::unique_ptr<httpclient::httptest::Server> origin() {
  auto o = httpclient::httptest::Server::Start([](const httpclient::httptest::RecordedRequest& r) {
    httpclient::httptest::Reply reply;
    // Echoing the target ties a reply to its request: /r1 gives "origin /r1", so mixed-up answers
    // would show.
    reply.Body = "origin " + r.Target;
    return reply;
  });
  EXPECT_TRUE(o.ok());
  return std::move(*o);
}

// A tinyproxy asking for Basic credentials in front of an origin, and our proxy whose
// prompt the test answers.
class ProxyLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(basic.problem(), "");
    f = std::make_unique<fixture>(proxyURL());
  }
  void TearDown() override { f.reset(); }  // before the prompt, which its task may still use
  // Call before the first request: server.r is set without a lock. The test keeps r as well, to
  // ask it for Waiting.
  void prompting(UpdateFunc update) {
    r = std::make_shared<askUserReauthenticator>(prompt.func(), std::move(update));
    f->server.r = r;
  }
  std::string proxyURL() const { return "http://" + basic.addr(); }

  testing::peer basic{testing::peer::tinyproxyBasic};
  std::unique_ptr<httpclient::httptest::Server> o = origin();
  scriptedPrompt prompt;
  std::unique_ptr<fixture> f;
  // Declared after prompt and so destroyed before it, since it holds a function pointing into
  // prompt.
  std::shared_ptr<askUserReauthenticator> r;
};

base::Error noUpdate(const std::string&, const std::string&, const std::string&) { return {}; }

TEST_F(ProxyLogin, ThreeWaitingRequestsShareOnePromptAndRetryWithTheStoredCredentials) {
  prompting([this](const std::string& proxy, const std::string& user, const std::string& pw) {
    return updateProxyCredentials(*f->m, proxy, user, pw);
  });
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(f->curl(o->URL() + "/r" + std::to_string(i)));
  // Answering before all three wait would let a late request miss the shared prompt.
  ASSERT_TRUE(testmain::WaitUntil([&] { return r->Waiting(proxyURL()) == 3 && prompt.count() == 1; }));
  // Braces are needed here: inside these tests the name ProxyLogin means the test class, not the
  // login struct.
  prompt.give({"user", "secret", false});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(clients[i].get(), "origin /r" + std::to_string(i));
  EXPECT_EQ(prompt.count(), 1);
  // Had nothing been stored, the lookup would insert an empty entry and the comparison would fail.
  EXPECT_EQ(f->store->creds[proxyURL()].Username, "user");
  // The override that named the proxy stays credential-free.
  EXPECT_EQ(f->settings.OverrideProxyHTTP, proxyURL());
}

TEST_F(ProxyLogin, AClosedPromptFailsEveryWaiterAndTheNextRequestOpensANewOne) {
  prompting(noUpdate);
  auto a = f->curl(o->URL() + "/a");
  auto b = f->curl(o->URL() + "/b");
  ASSERT_TRUE(testmain::WaitUntil([&] { return r->Waiting(proxyURL()) == 2 && prompt.count() == 1; }));
  prompt.give({"", "", true});
  for (auto* c : {&a, &b}) EXPECT_EQ(c->get(), "asking for reauthentication: password prompt closed");
  auto next = f->curl(o->URL() + "/c");
  // A second opening shows that the cancelled prompt left no entry behind for the new request to
  // join.
  ASSERT_TRUE(testmain::WaitUntil([&] { return prompt.count() == 2; }));
  prompt.give({"", "", true});
  EXPECT_EQ(next.get(), "asking for reauthentication: password prompt closed");
}

// A client that hangs up while the prompt is open ends its request; the prompt stays open.
TEST_F(ProxyLogin, AWaiterWhoseClientHangsUpStopsWaiting) {
  prompting(noUpdate);
  auto c = platform::DialTCP(base::Context::Background(), f->addr);
  ASSERT_TRUE(c.ok());
  std::string req = "GET " + o->URL() + "/gone HTTP/1.1\r\nHost: " + o->Addr() + "\r\n\r\n";
  ASSERT_TRUE((*c)->Write(req.data(), req.size()).ok());
  // Hanging up earlier could end the request before it reached the prompt.
  ASSERT_TRUE(testmain::WaitUntil([&] { return prompt.count() == 1; }));
  (*c)->Close().IgnoreError();
  // The count drops when a request closes, so zero while the prompt is unanswered means the
  // hang-up ended it.
  EXPECT_TRUE(testmain::WaitUntil([&] { return f->server.InProgress() == 0; }))
      << "the request still waits for the prompt after its client left";
  EXPECT_EQ(prompt.count(), 1);
  // The prompt's task is still blocked in the scripted wait; this answer releases it for teardown.
  prompt.give({"", "", true});
}

}  // namespace
}  // namespace norvak::corehost::systemproxy
