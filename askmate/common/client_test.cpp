/*
 * Drives the assistant client against a scripted service on loopback and checks both what the
 * caller gets back and what went over the wire. Each test scripts the service's replies in order,
 * calls Ask, then compares the answer, the status texts collected by the fixture and the requests
 * the service recorded. The cases cover retries, failures that end at once, cancellation during
 * the pause, and when the token may be sent. One case puts a plain HTTP server in the proxy's
 * place instead of using the scripted service.
 */
#include "askmate/common/client.h"

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/env_testing.h"
#include "standins/assistant/assistant.h"

namespace norvak::askmate::common {
namespace {

namespace assistant = standins::assistant;
using Any = base::json::Any;

// A service on loopback whose authority the user trusts, and no backend to ask about the user.
class ServiceClient : public ::testing::Test {
 protected:
  // The certificate folder set here must be the one TrustIn writes to, or the client would not
  // accept the service's authority. The one user message gives the request a last message to
  // attach its context to.
  void SetUp() override {
    folders_.env().Set("NORVAK_PIPE_DIR", folders_.root() + "/pipes");
    folders_.env().Set("NORVAK_CERTSTORE_DIR", folders_.root() + "/certstores");
    auto s = assistant::Server::Start();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = std::move(*s);
    // TrustIn returns an error, so false here means it succeeded.
    ASSERT_FALSE(service_->TrustIn(folders_.root() + "/certstores"));
    cfg_.Thread->push_back({.Role = "user", .Content = "why does my container exit?"});
  }

  // Goes straight to the service with no proxy. The pause is cut from 2 seconds to 20 milliseconds
  // so that the retry cases stay quick.
  Client client(const std::string& token) {
    Client c({service_->URL(), false}, token, std::nullopt);
    c.retryWait = std::chrono::milliseconds(20);
    return c;
  }

  // A failed read returns the error's text in place of the body, so a comparison in a test fails
  // with the reason visible.
  static std::string readAll(const Answer& a) {
    auto body = httpclient::ReadAll(*a.Stream);
    a.Stream->Close().IgnoreError();  // read to its end
    return body.ok() ? *body : body.error().Message();
  }

  platform::testing::ScopedFolders folders_;
  std::unique_ptr<assistant::Server> service_;
  QuillonConfig cfg_;
  std::vector<std::string> statuses_;
  StatusFunc status_ = [this](const std::string& s) { statuses_.push_back(s); };
};

TEST_F(ServiceClient, RetriesAServerErrorThenStreamsTheAnswerWithItsIdentifiers) {
  // The replies are used up in order: two failures that are worth a retry, then the stream.
  service_->Script({{.Status = 502, .Body = "bad gateway"},
                    {.Status = 503, .Body = "unavailable"},
                    {.ThreadID = "t-1", .QuestionAnswerID = "qa-1", .Lines = {assistant::Text("Hello"), ""}}});
  cfg_.ThreadID = "t-0";
  auto answer = client("tok").Ask(base::Context::Background(), cfg_, status_);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->ThreadID, "t-1");
  EXPECT_EQ(answer->QuestionAnswerID, "qa-1");
  // Each scripted line comes back with a newline after it, so the text line and the empty one
  // together end in two newlines.
  EXPECT_EQ(readAll(*answer), assistant::Text("Hello") + "\n\n");
  // One status is reported per retry, not per attempt: three requests give two texts, and 15 is
  // kAttempts.
  EXPECT_EQ(statuses_, (std::vector<std::string>{"Quillon is slow to respond, will retry (1/15)",
                                                 "Quillon is slow to respond, will retry (2/15)"}));
  auto asked = service_->Requests();
  // This must stop the test on a mismatch, because the code below indexes the first request.
  ASSERT_EQ(asked.size(), 3u);
  for (const auto& a : asked) {
    EXPECT_EQ(a.Authorization, "Bearer tok");
    EXPECT_EQ(a.ThreadID, "t-0");
    EXPECT_EQ(a.Body, asked[0].Body) << "every attempt sends the same body";
  }
  // The request context rides as one more reference on the last message; the thread is unchanged.
  Any body = Any::parse(asked[0].Body);
  ASSERT_EQ(body["messages"].size(), 1u);
  const Any& refs = body["messages"][0]["copilot_references"];
  ASSERT_EQ(refs.size(), 1u);
  const Any& ctx = refs[0]["data"];
  EXPECT_EQ(ctx["goos"], "windows");
  // With no backend to ask, the organizations are sent as an empty string and the key is still
  // present.
  EXPECT_EQ(ctx["organizations"], "");
  EXPECT_EQ(ctx["supportsMoreFiles"], false);
  // An empty tool list leaves the key out altogether.
  EXPECT_EQ(body.contains("local_tools"), false);
  // The configuration shares its thread by pointer, so a reference added in place would show up
  // here and be sent again with the next question.
  EXPECT_FALSE((*cfg_.Thread)[0].CopilotReferences.has_value());
}

TEST_F(ServiceClient, ClientErrorsAreNotRetriedAndTellTheUserWhy) {
  struct Case {
    int status;
    std::string body;
    std::string said;
  };
  // The status code alone does not choose the text: the three 403 and 400 pairs differ by body.
  // For the openai case the user sees what stands between the first "openai: " and the next
  // "openai:", trailing space included. A 500 ends at once, unlike the 502 and 503 above.
  const std::vector<Case> cases = {
      {401, "no token", "You must be logged in to ask questions to Quillon"},
      {403, "proxy: error connecting to 127.0.0.1:8000", "The backend dev server is probably not started"},
      {403, "blocked", "Your company has turned off Norvak AI for your account"},
      {400, "error: openai: the context is too long openai: again", "the context is too long "},
      {400, "malformed", "Quillon is not available at the moment..."},
      {500, "boom", "Quillon is not available at the moment..."},
  };
  for (const auto& c : cases) {
    // Statuses and recorded requests both pile up across the loop, so one is cleared and the other
    // is counted from its size before the call.
    statuses_.clear();
    const size_t before = service_->Requests().size();
    service_->Script({{.Status = c.status, .Body = c.body}});
    auto answer = client("").Ask(base::Context::Background(), cfg_, status_);
    ASSERT_FALSE(answer.ok()) << c.status;
    // The error keeps the raw body for whoever handles it, while the status carries the friendlier
    // wording.
    EXPECT_EQ(answer.error().Message(),
              "failed to ask question: " + std::to_string(c.status) + " " + httpclient::StatusText(c.status) + ". " + c.body);
    EXPECT_EQ(statuses_, std::vector<std::string>{c.said}) << c.body;
    auto asked = service_->Requests();
    ASSERT_EQ(asked.size(), before + 1) << "no retry after " << c.status;
    EXPECT_EQ(asked.back().Authorization, "") << "no token, no header";
    EXPECT_EQ(asked.back().ThreadID, "") << "no thread, no header";
  }
}

TEST_F(ServiceClient, ACancelDuringTheWaitEndsWithoutAnotherStatus) {
  service_->Script({{.Status = 502}, {.Status = 502}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // With a 30 second pause, the cancel lands long before a second attempt could start.
  Client c = client("");
  c.retryWait = std::chrono::seconds(30);
  StatusFunc status = status_;
  // Waiting for the first recorded request makes sure the cancel does not come before the client
  // has asked anything.
  std::thread canceller([&, cancel = cancel] {
    while (service_->Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto answer = c.Ask(ctx, cfg_, status);
  canceller.join();
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(base::Is(answer.error(), base::ErrCanceled)) << answer.error().Message();
  // The retry text belongs to a retry that really happens, so a cancelled pause reports nothing.
  EXPECT_TRUE(statuses_.empty());
}

// The token is a credential of the user's account: a plain-HTTP address that is not this machine
// (a mistyped NORVAK_AI_BACKEND_URL or --server) must not receive it; the request still goes.
TEST_F(ServiceClient, TheTokenTravelsOnlyOverHTTPSOrToThisMachine) {
  // Answers 200 to everything, so the request succeeds without the example host ever being
  // contacted.
  auto proxy = httpclient::httptest::Server::Start([](const httpclient::httptest::RecordedRequest&) {
    return httpclient::httptest::Reply{200, {}, ""};
  });
  ASSERT_TRUE(proxy.ok());
  auto proxyURL = base::ParseURL((*proxy)->URL());
  ASSERT_TRUE(proxyURL.ok());
  Client c({"http://assistant.example.com", false}, "secret-token", *proxyURL);
  auto answer = c.Ask(base::Context::Background(), cfg_, status_);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  readAll(*answer);
  auto seen = (*proxy)->Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The full URL as the target shows that the request reached the proxy in the form used for plain
  // HTTP.
  EXPECT_EQ(seen[0].Target, "http://assistant.example.com/ask");
  EXPECT_EQ(seen[0].Header.Get("Authorization"), "");

  for (const auto& [url, allowed] : std::vector<std::pair<std::string, bool>>{
           {"https://assistant.example.com", true},
           {"http://127.0.0.1:8000", true},
           {"http://127.1.2.3", true},
           {"http://localhost:8000", true},
           {"http://[::1]:8000", true},
           {"http://[::ffff:127.0.0.1]", true},
           {"http://10.0.0.1:8000", false},
           {"http://127.0.0.1.example.com", false},
           {"http://[::ffff:10.0.0.1]", false},
       }) {
    auto u = base::ParseURL(url);
    ASSERT_TRUE(u.ok()) << url;
    EXPECT_EQ(mayCarryToken(*u), allowed) << url;
  }
}

}  // namespace
}  // namespace norvak::askmate::common
