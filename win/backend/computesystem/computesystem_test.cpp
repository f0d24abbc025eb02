/*
 * Drives the compute-system wrapper through a service object that records its calls, keeps a state
 * per identifier and can be told to fail, stay silent or exit. The fixture puts that object in the
 * process-wide slot before a test and empties the slot afterwards, so these tests cannot share a
 * process in parallel threads. A test acts through the wrapper and then checks both sides: the
 * error or properties handed back, and the state and call list the service kept. The final test
 * needs no service and checks error numbers, text forms and time-out parsing directly.
 */
#include "win/backend/computesystem/computesystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "standins/computeservice/computeservice.h"

namespace norvak::win::backend::computesystem {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
const base::Context kBg = base::Context::Background();

// The time-outs are read once per process: short ones for every test here.
const bool kShortTimeouts = [] {
  // Set during static initialisation, before a test can trigger the one read; a later change would
  // have no effect. The last argument 1 replaces a value inherited from the environment.
  setenv("NORVAK_HCS_CREATE_TIMEOUT", "1", 1);
  setenv("NORVAK_HCS_START_TIMEOUT", "1", 1);
  return true;
}();

hcsschema::ComputeSystem document() {
  hcsschema::ComputeSystem d;
  d.Owner = "test";
  d.ShouldTerminateOnLastHandleClosed = true;
  return d;
}

class ComputeSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { SetComputeService(service); }
  void TearDown() override { SetComputeService(nullptr); }
  // rfind with start position 0 can match only at the beginning, which makes this a starts-with
  // test: "properties" counts an entry such as "properties vm-1 {...}".
  size_t count(const std::string& prefix) {
    auto calls = service->Calls();
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  }
  // gtest builds a new fixture object for each test, so no calls or states carry over from the
  // previous one.
  std::shared_ptr<standins::computeservice::Service> service = std::make_shared<standins::computeservice::Service>();
};

TEST_F(ComputeSystemTest, ALifeFromCreateToClose) {
  ASSERT_TRUE(kShortTimeouts);
  auto sys = CreateComputeSystem(kBg, "vm-1", document());
  ASSERT_TRUE(sys.ok()) << sys.error().Message();
  EXPECT_EQ(service->State("vm-1"), "created");
  EXPECT_THAT(service->Document("vm-1"), HasSubstr(R"("Owner":"test")"));
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the start
  // succeeded.
  ASSERT_FALSE((*sys)->Start(kBg));
  auto props = (*sys)->Properties(kBg, {"Memory"});
  ASSERT_TRUE(props.ok());
  EXPECT_EQ(props->State, "running");
  EXPECT_TRUE(service->Calls().back() == R"(properties vm-1 {"PropertyTypes":["Memory"]})");

  ASSERT_FALSE((*sys)->Terminate(kBg));
  EXPECT_FALSE((*sys)->WaitCtx(kBg));
  // Once the exit is signalled, terminating again asks the service nothing.
  ASSERT_FALSE((*sys)->Terminate(kBg));
  EXPECT_EQ(count("terminate"), 1u);

  ASSERT_FALSE((*sys)->CloseCtx(kBg));
  // The recorded exit outlives the handle: waiting after the close still reports a normal end,
  // while Start is refused.
  EXPECT_FALSE((*sys)->WaitCtx(kBg));
  base::Error err = (*sys)->Start(kBg);
  EXPECT_TRUE(base::Is(err, ErrAlreadyClosed));
  EXPECT_EQ(err.Message(), "hcs::System::Start vm-1: " + ErrAlreadyClosed.Message());
  ASSERT_FALSE((*sys)->CloseCtx(kBg));
  EXPECT_EQ(count("close"), 1u);
}

TEST_F(ComputeSystemTest, AsynchronousFailures) {
  struct Case {
    const char* name;
    standins::computeservice::Behaviour b;
    // The operation the SystemError must name, which tells a failed creation from a failed start.
    std::string op;
    std::function<void(const base::Error&)> check;
  };
  std::vector<Case> cases = {
      {"create completes with access denied", {.createStatus = static_cast<HRESULT>(0x80070005)},
       "hcs::CreateComputeSystem", [](const base::Error& e) { EXPECT_EQ(ErrorNumber(e), 5u); }},
      {"no create completion", {.createStatus = std::nullopt}, "hcs::CreateComputeSystem",
       [](const base::Error& e) { EXPECT_TRUE(base::Is(e, ErrTimeout)); }},
      {"exit during start", {.exitOnStart = 0}, "hcs::System::Start",
       [](const base::Error& e) { EXPECT_TRUE(base::Is(e, ErrUnexpectedExit)); }},
      {"start fails", {.startStatus = static_cast<HRESULT>(0xC0370106)}, "hcs::System::Start",
       [](const base::Error& e) { EXPECT_EQ(ErrorNumber(e), 0xC0370106u); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->SetBehaviour(c.b);
    // Gives vm-f0 to vm-f3. A new identifier per case avoids the refusal of duplicates, and vm-f1
    // belongs to the case without a create completion, which is looked up after the loop.
    std::string id = "vm-f" + std::to_string(n++);
    auto sys = CreateComputeSystem(kBg, id, document());
    // Start is tried only after a successful creation, so one expression yields the first failure
    // of either step.
    base::Error err = sys.ok() ? (*sys)->Start(kBg) : sys.error();
    ASSERT_TRUE(err);
    auto* se = base::As<SystemError>(err);
    ASSERT_NE(se, nullptr) << err.Message();
    EXPECT_EQ(se->Op, c.op);
    EXPECT_EQ(se->ID, id);
    c.check(err);
  }
  // The timed-out creation was terminated and closed: the service holds nothing of it.
  EXPECT_EQ(service->State("vm-f1"), "");
}

TEST_F(ComputeSystemTest, AnUnexpectedExitIsAnOrdinaryEnd) {
  auto sys = CreateComputeSystem(kBg, "vm-2", document());
  ASSERT_TRUE(sys.ok());
  ASSERT_FALSE((*sys)->Start(kBg));
  auto [ctx, cancel] = base::WithTimeout(kBg, 10ms);
  // The deadline ends this wait but not the system, which is still there to exit below.
  EXPECT_TRUE(base::Is((*sys)->WaitCtx(ctx), base::ErrDeadlineExceeded));
  cancel();
  service->ExitSystem("vm-2", kUnexpectedExit);
  EXPECT_FALSE((*sys)->WaitCtx(kBg));
  // A second system with the same identifier is refused while the first is known.
  auto again = CreateComputeSystem(kBg, "vm-2", document());
  ASSERT_FALSE(again.ok());
  // 183 is ERROR_ALREADY_EXISTS. The first system has exited, but sys still holds it, so its
  // identifier stays taken.
  EXPECT_EQ(ErrorNumber(again.error()), 183u);
  EXPECT_THAT(again.error().Message(), HasSubstr("[Event Detail: a compute system with this identifier already exists]"));
}

TEST_F(ComputeSystemTest, WithoutTheServiceNothingIsCalled) {
  // Undoes the fixture's installation; the member still points to the object, so its call list can
  // be checked for being empty.
  SetComputeService(nullptr);
  auto sys = CreateComputeSystem(kBg, "vm-3", document());
  ASSERT_FALSE(sys.ok());
  EXPECT_THAT(sys.error().Message(), HasSubstr("vmcompute.dll"));
  EXPECT_TRUE(service->Calls().empty());
  EXPECT_THAT(hcsGrantVmAccess("vm", "/x").Message(), HasSubstr("vmcompute.dll"));
}

TEST(ComputeSystemTexts, NumbersNotificationsEventsAndTimeouts) {
  EXPECT_EQ(ErrorNumber(NumberedError(static_cast<HRESULT>(0x80070005))), 5u);
  // The upper half 0x8007 marks a wrapped Win32 code, which is why 0x80070005 becomes 5 above.
  // 0xC037 is no such mark, so this number stays whole; passing true keeps even 0x80070005 whole.
  EXPECT_EQ(ErrorNumber(NumberedError(static_cast<HRESULT>(0xC0370106))), 0xC0370106u);
  EXPECT_EQ(ErrorNumber(NumberedError(static_cast<HRESULT>(0x80070005), true)), 0x80070005u);
  EXPECT_EQ(String(hcsNotification::ProcessExited), "ProcessExited");
  EXPECT_EQ(String(static_cast<hcsNotification>(99)), "Unknown: 99");
  EXPECT_EQ((ErrorEvent{.Message = "x", .EventID = 3}).String(), "[Event Detail: x EventID: 3]");
  // The values are positional: the fourth, EventID, is 0 and therefore missing from the expected
  // text.
  EXPECT_EQ((ErrorEvent{"m", "st", "p", 0, 2, "s"}).String(),
            "[Event Detail: m Stack Trace: st Provider: p flags: 2 Source: s]");
  EXPECT_EQ(ResultEvents(R"({"ErrorEvents":[{"Message":"a","EventId":7}]})")[0].EventID, 7);
  EXPECT_TRUE(ResultEvents("not json").empty());
  // Zero, negative, non-numeric, empty and unit-carrying texts fall back to the given default; a
  // bare "5" means five seconds.
  for (const char* bad : {"0", "-3", "word", "", "5s"}) EXPECT_EQ(TimeoutFromText(bad, 240s), base::Duration(240s));
  EXPECT_EQ(TimeoutFromText("5", 240s), base::Duration(5s));
  HcsError timedOut("op", base::ErrDeadlineExceeded, {});
  EXPECT_TRUE(timedOut.Timeout());
  // Timeout() answers for an expired context deadline, not for the wrapper's own ErrTimeout.
  EXPECT_FALSE(HcsError("op", ErrTimeout, {}).Timeout());
}

}  // namespace
}  // namespace norvak::win::backend::computesystem
