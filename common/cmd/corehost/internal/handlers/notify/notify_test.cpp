/*
 * Drives the handler through a live test server, mostly with two threads: a call that blocks on
 * the user runs in std::async while the test thread plays the user interface. For message boxes,
 * the test reads the box from the event stream, takes its id from there, posts an answer with that
 * id and then collects the future. The proxy prompt works alike, but its id arrives through the
 * arguments given to the opener. The order matters, because waiting on the future before answering
 * would hang the test.
 */
#include "common/cmd/corehost/internal/handlers/notify/notify.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>

#include "common/cmd/corehost/internal/handlers/routetest.h"
#include "common/pkg/errordef/errordef.h"

namespace norvak::corehost::handlers::notify {
namespace {

using JSON = base::json::Any;

// Keeps opt-outs in memory. The lock is there because the handler may ask from a server thread
// while the test looks from its own.
class setAlerter : public Alerter {
 public:
  bool IsOptedOut(const std::string& id) override {
    std::lock_guard lock(m);
    return out.count(id) > 0;
  }
  void OptOutMessageBox(const std::string& id) override {
    std::lock_guard lock(m);
    out.insert(id);
  }
  std::mutex m;
  std::set<std::string> out;
};

class NotifyRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    Start({&handler}, "notify-routes");
    // Subscribed before a test shows its first box, so that nextBox has a stream to read it from.
    boxes = Stream("/notify/messagebox/events");
  }
  // The next box the user interface is shown.
  JSON nextBox() { return testing::RouteTest::NextData(*boxes); }
  // Leaves the optout field out when it is false, so the plain answers also cover a body without
  // it. The reply is returned unchecked, since some callers expect 404.
  testing::Answer answer(const std::string& id, const std::string& label, bool optout = false) {
    JSON body = {{"buttonClicked", label}, {"id", id}};
    if (optout) body["optout"] = true;
    return Curl("POST", "/notify/messagebox/response", body.dump());
  }

  std::shared_ptr<setAlerter> alert = std::make_shared<setAlerter>();
  // Must stay below alert: members are initialised in declaration order, and the handler takes the
  // pointer when it is built.
  Handler handler{alert};
  std::unique_ptr<ipc::testing::StreamingCurl> boxes;
};

// A box nobody answers holds its caller only while both the caller and the backend are there:
// a request held for ever would also hold the backend API's stop.
TEST(NotifyShutdown, AWaitingBoxGivesUpWhenTheBackendStopsOrItsCallerGoes) {
  for (bool backendStops : {true, false}) {
    auto [backend, stopBackend] = base::WithCancel(base::Context::Background());
    auto [caller, stopCaller] = base::WithCancel(base::Context::Background());
    Handler handler(std::make_shared<setAlerter>(), backend);
    // The context is copied by an init-capture because a lambda cannot capture a structured
    // binding by name before C++20.
    auto shown = std::async(std::launch::async, [&, caller = caller] {
      return handler.DisplayMessageBox(caller, {{"OK", ""}}, "d", "question", "", "t");
    });
    (backendStops ? stopBackend : stopCaller)();
    // Nothing makes the cancellation wait for the box to be up, so it may come before or during
    // the wait; both must end in ErrCanceled.
    auto r = shown.get();
    ASSERT_FALSE(r.ok()) << backendStops;
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << backendStops;
    stopBackend();
    stopCaller();
  }
}

TEST_F(NotifyRoutes, AMessageBoxWaitsForTheUsersAnswer) {
  const std::string box = R"({"buttons":[{"label":"OK"},{"label":"Help","url":"https://help"}],"description":"d","kind":"question","optoutID":"tip-1","title":"t"})";
  auto display = std::async(std::launch::async, [&] { return Curl("POST", "/notify/messagebox/display", box); });
  JSON shown = nextBox();
  // The OK button has no url, so equality also shows that none is added, not even an empty one.
  EXPECT_EQ(shown.at("messageBox"), JSON::parse(box));
  const std::string id = shown.at("id");
  EXPECT_EQ(id.size(), 36u);
  // The opt-out sent here is what lets the later display of the same box return on this thread,
  // where nobody could answer it.
  EXPECT_EQ(answer(id, "OK", true).status, 200);
  auto a = display.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Json(), JSON({{"buttonClicked", "OK"}, {"id", id}}));
  // Answered once only.
  auto again = answer(id, "OK");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.Message(), "message box id not found: " + id);
  // Opted out: answered at once, nothing shown.
  EXPECT_EQ(Curl("POST", "/notify/messagebox/display", box).body, "{}");
  // The opt-out is kept under the box's optoutID, not under the id made for this one showing.
  EXPECT_TRUE(alert->IsOptedOut("tip-1"));
}

TEST_F(NotifyRoutes, RoutesAreForHostCallersAndCheckTheirBodies) {
  // A row ends with the status for a permitted caller, then for a refused one. The 404 rows have
  // well-formed bodies with an unknown id; the 400 rows have broken JSON or a wrong type, such as
  // "yes" for a boolean. Display gets only a broken body, since a valid one would wait for an
  // answer.
  CheckAccess({
      {"POST", "/notify/messagebox/response", R"({"id":"nope"})", 404, 403},
      {"POST", "/notify/httpproxy/password", R"({"id":"nope","username":"u","password":"p"})", 404, 403},
      {"POST", "/notify/httpproxy/abort", R"({"id":"nope"})", 404, 403},
      {"POST", "/notify/messagebox/display", "{", 400, 403},
      {"POST", "/notify/messagebox/response", R"({"optout":"yes"})", 400, 403},
      {"POST", "/notify/httpproxy/password", R"({"cancelled":1})", 400, 403},
      {"POST", "/notify/httpproxy/abort", "[]", 400, 403},
  });
  EXPECT_EQ(StreamStatus("/notify/messagebox/events", true), 403);
}

TEST_F(NotifyRoutes, ADialogOffersTheRecoveryActions) {
  const errordef::Helper errs = errordef::NewHelper("test", {});
  auto recovery = std::make_shared<recovery::Recovery>("R", "Disk full", "Free some space.",
                                                       std::vector<std::string>{"Retry", "Quit"});
  // The buttons are the labels expected on the box. An error without a recovery offers just Quit,
  // and a clicked label that matches no button, here "Other", comes back as "Unknown".
  struct Case {
    base::Error err;
    std::vector<std::string> buttons;
    std::string clicked, chosen;
  } cases[] = {
      {errs.WithRecovery(base::Error::New("no space"), recovery), {"Retry", "Quit"}, "Retry", "Retry"},
      {errs.WithRecovery(base::Error::New("no space"), recovery), {"Retry", "Quit"}, "Quit", "Quit"},
      {base::Error::New("plain"), {"Quit"}, "Other", "Unknown"},
  };
  for (const auto& c : cases) {
    auto chosen = std::async(std::launch::async, [&] { return handler.DisplayQuestion(base::Context::Background(), c.err); });
    JSON shown = nextBox();
    std::vector<std::string> labels;
    for (const auto& b : shown.at("messageBox").at("buttons")) labels.push_back(b.at("label"));
    EXPECT_EQ(labels, c.buttons);
    EXPECT_EQ(shown.at("messageBox").at("kind"), "question");
    ASSERT_EQ(answer(shown.at("id"), c.clicked).status, 200);
    // A failed result turns into "?", which matches no expected choice, so it fails the comparison
    // instead of reading a missing value.
    EXPECT_EQ(chosen.get().value_or("?"), c.chosen);
  }
  // A caller that gives up gets the cancellation; the box's late answer is dropped.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto chosen = std::async(std::launch::async, [&, ctx = ctx] { return handler.DisplayError(ctx, base::Error::New("x"), true); });
  // Read before the cancellation, so the box is known to be out and its id can be used for the
  // late answer.
  JSON shown = nextBox();
  EXPECT_EQ(shown.at("messageBox").at("kind"), "error");
  cancel();
  auto r = chosen.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_EQ(answer(shown.at("id"), "Quit").status, 200);
}

TEST_F(NotifyRoutes, TheProxyPromptTakesOneAnswer) {
  std::promise<std::string> launched;
  auto opener = [&](const std::string& page, const std::vector<std::string>& args) {
    EXPECT_EQ(page, "proxy-login");
    EXPECT_EQ(args.at(0), "--proxy=http://proxy:3128");
    // The prompt's id follows a five-character prefix in the second argument. The promise hands it
    // to the test thread.
    launched.set_value(args.at(1).substr(5));
    return base::Error();
  };
  auto login = std::async(std::launch::async, [&] {
    return PromptUserForProxyLogin(base::Context::Background(), opener, "http://proxy:3128");
  });
  const std::string id = launched.get_future().get();
  auto client = Client();
  auto ctx = base::Context::Background();
  // The password comes before the user name in this initialiser. An Error is true when it holds a
  // failure, so false means the answer was accepted.
  EXPECT_FALSE(client->SubmitProxyLogin(ctx, {false, id, "s3cret", "alice"}));
  auto got = login.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Username, "alice");
  EXPECT_EQ(got->Password, "s3cret");
  EXPECT_FALSE(got->Cancelled);
  // Taken: the prompt is gone.
  auto a = Curl("POST", "/notify/httpproxy/password", JSON({{"id", id}, {"username", "u"}, {"password", "p"}}).dump());
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.Message(), "unknown proxy login prompt ID " + id);
  // The password never reaches the log.
  for (const auto& [level, line] : ipc::testing::CapturedLog::Get().Lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST_F(NotifyRoutes, ASecondAnswerOrAnAbortBeforeThePromptReadsIt) {
  std::promise<std::string> launched;
  std::promise<void> release;
  auto opener = [&](const std::string&, const std::vector<std::string>& args) {
    launched.set_value(args.at(1).substr(5));
    release.get_future().wait();  // the prompt does not read before both answers are in
    return base::Error();
  };
  auto login = std::async(std::launch::async, [&] {
    return PromptUserForProxyLogin(base::Context::Background(), opener, "p");
  });
  const std::string id = launched.get_future().get();
  auto client = Client();
  // The opener is still blocked here, so the abort has to be kept until the prompt gets round to
  // reading it.
  EXPECT_FALSE(client->AbortProxyLogin(base::Context::Background(), {id}));
  auto a = Curl("POST", "/notify/httpproxy/abort", JSON({{"id", id}}).dump());
  EXPECT_EQ(a.status, 404);
  // The id is still known at this point, so the message differs from the one for a prompt that is
  // gone, though both are 404.
  EXPECT_EQ(a.Message(), "duplicate proxy login prompt ID " + id);
  // Must precede the wait for the login, which cannot finish while the opener is held.
  release.set_value();
  auto got = login.get();
  ASSERT_TRUE(got.ok());
  // An abort is a successful result with Cancelled set, not an error.
  EXPECT_TRUE(got->Cancelled);
  // Runs on the test thread with nobody to answer: a failing opener must end the call at once,
  // with its error wrapped.
  auto failed = PromptUserForProxyLogin(base::Context::Background(),
                                        [](const std::string&, const std::vector<std::string>&) {
                                          return base::Error::New("no UI");
                                        },
                                        "p");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "opening proxy login prompt: no UI");
}

}  // namespace
}  // namespace norvak::corehost::handlers::notify
