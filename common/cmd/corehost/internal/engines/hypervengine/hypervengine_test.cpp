/*
 * Tests the Hyper-V engine against a fake service client, which logs each request as text and
 * fails the operations a test names, and a publisher that records events. Runs that fail early are
 * called directly on the test's thread, because they return before the engine starts to wait. Runs
 * that reach ready block, so they get a task of their own: the test waits for ready, calls Stop
 * and joins the task before it reads the run's error.
 */
#include "common/cmd/corehost/internal/engines/hypervengine/hypervengine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/task.h"
#include "common/cmd/corehost/internal/engines/fixture_test.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/recovery/catalogue.h"
#include "common/pkg/windows/serviceclient/serviceclient_testing.h"

namespace norvak::corehost::engines::hypervengine {
namespace {

using ::testing::ElementsAre;
using windows::serviceclient::Feature;
const base::Context kBg = base::Context::Background();

// The four values all differ, so arguments passed in the wrong order would show in the logged
// "HyperVCreate 2 /data 1024 2048".
EngineSettings settings() {
  EngineSettings s;
  s.Cpus = 2;
  s.DataFolder = "/data";
  s.DiskSizeMiB = 1024;
  s.MemoryMiB = 2048;
  return s;
}

class HyperVEngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<windows::serviceclient::testing::FakeClient> client =
      std::make_shared<windows::serviceclient::testing::FakeClient>();
  std::shared_ptr<testing::RecordingPublisher> publisher = std::make_shared<testing::RecordingPublisher>();
  // Declared last: members are initialised in order of declaration, and this one needs the two
  // above.
  std::shared_ptr<engine::Hypervisor> hv = New(client, publisher);
};

TEST_F(HyperVEngineTest, PreconditionsDecideTheErrorAndItsRecovery) {
  struct Case {
    const char* name;
    // Changes one answer of a host that otherwise passes every check.
    std::function<void(windows::serviceclient::testing::FakeClient&)> host;
    std::string text;
    errordef::RecoveryPtr recovery;
  };
  // Hides the fixture's hv in this test; the cases below capture it by reference and run while it
  // is still in scope.
  const Feature hv{"Microsoft-Hyper-V", "Hyper-V Platform"};
  std::vector<Case> cases = {
      {"no feature", [&](auto& c) { c.missing.NotAvailable = {hv}; }, "Hyper-V feature not supported",
       recovery::HyperVFeatureNotSupported},
      {"feature off", [&](auto& c) { c.missing.NotEnabled = {hv}; }, "Hyper-V feature not enabled",
       recovery::HyperVFeatureNotEnabled},
      {"feature request fails", [](auto& c) { c.errors["CheckWindowsFeatures"] = base::Error::New("no pipe"); },
       "checking windows features: no pipe", nullptr},
      {"virtualization request fails", [](auto& c) { c.errors["CheckVirtualization"] = base::Error::New("no pipe"); },
       "checking virtualization settings: no pipe", nullptr},
      {"no VM management", [](auto& c) { c.virtualization.VmmsServiceAvailable = false; },
       "Hyper-V Service not available", recovery::HyperVServiceNotAvailable},
      {"service error beats a present hypervisor", [](auto& c) { c.virtualization.VmmsServiceError = "vmms broke"; },
       "vmms broke", recovery::HyperVServiceError},
      {"no hypervisor", [](auto& c) { c.virtualization.HypervisorPresent = false; },
       "Hyper-V hypervisor not present", recovery::HyperVHypervisorNotPresent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client and engine for each case keep scripted errors, logged calls and the ready
    // outcome from reaching the next one.
    client = std::make_shared<windows::serviceclient::testing::FakeClient>();
    c.host(*client);
    auto engine = New(client, publisher);
    base::Error err = engine->Run(kBg, settings());
    EXPECT_EQ(err.Message(), "checking preconditions: " + c.text);
    // A null recovery in the table stands for a failed request: an error is still found in the
    // chain, but it names no recovery.
    EXPECT_EQ(errordef::FindRecovery(err)->Recovery(), c.recovery);
    // The start's outcome is the same error.
    EXPECT_EQ(engine->WaitForReady(kBg).Message(), err.Message());
    // No VM request may follow a failed check. The logged "CheckWindowsFeatures Microsoft-Hyper-V"
    // does not match, because its "Hyper-V" has a hyphen.
    for (const std::string& call : client->Calls()) EXPECT_EQ(call.find("HyperV"), std::string::npos) << call;
  }
}

TEST_F(HyperVEngineTest, RunsUntilStoppedThenStopsTheVMWithAFreshDeadline) {
  base::Error runErr = base::Error::New("not returned");
  base::Task running("run", [&] { runErr = hv->Run(kBg, settings()); });
  // Returns once HyperVStart has succeeded, so the list of calls compared next is complete and no
  // longer growing.
  ASSERT_FALSE(hv->WaitForReady(kBg));
  // The HyperVStop before the create is the one that clears away a VM left from earlier.
  EXPECT_THAT(client->Calls(), ElementsAre("CheckWindowsFeatures Microsoft-Hyper-V", "CheckVirtualization",
                                           "DNSRefreshHosts", "HyperVStop", "HyperVCreate 2 /data 1024 2048",
                                           "HyperVStart"));
  EXPECT_EQ(hv->Cleanup(kBg, false, "/data").Message(), "cannot cleanup while engine is running");
  auto events = publisher->WaitFor(1);
  EXPECT_EQ(events[0].Content, "starting Hyper-V engine");
  EXPECT_EQ(events[0].Source, "hypervengine");

  hv->Stop();
  // Stop returned only once the run had stopped the VM.
  auto calls = client->Calls();
  EXPECT_EQ(calls.back(), "HyperVStop");
  // The task writes runErr, so it is read only after the join.
  running.Join();
  EXPECT_FALSE(runErr) << runErr.Message();
  // One entry for each of the two stops. The second is sent after the run's context has ended, so
  // it is live only because that stop has a context of its own.
  EXPECT_EQ(client->stopContextLive, (std::vector<bool>{true, true}));
  // Compares the start of the text, since a logged call also holds its arguments; the cleanup
  // refused above must not have reached the client.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.rfind("HyperVDestroy", 0) == 0; }), 0);

  // A run that has left answers at once; a reset engine waits again.
  EXPECT_FALSE(hv->WaitForReady(kBg));
  hv->ResetState();
  // Nothing will signal ready after the reset, so the short deadline is what ends this wait.
  auto [short_ctx, cancel] = base::WithTimeout(kBg, std::chrono::milliseconds(1));
  EXPECT_TRUE(base::Is(hv->WaitForReady(short_ctx), base::ErrDeadlineExceeded));
  cancel();
  EXPECT_FALSE(hv->Cleanup(kBg, false, "/data"));
  EXPECT_EQ(client->Calls().back(), "HyperVDestroy /data false");
}

// Each operation here ends the start when it fails. HyperVStop is not among them, because its
// failure before the create is only logged.
TEST_F(HyperVEngineTest, StartSequenceFailuresCarryTheHyperVRecovery) {
  struct Case {
    std::string op, text;
  };
  std::vector<Case> cases = {
      {"DNSRefreshHosts", "refreshing DNS hosts: boom"},
      {"HyperVCreate", "creating Hyper-V VM: boom"},
      {"HyperVStart", "starting Hyper-V VM: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    client = std::make_shared<windows::serviceclient::testing::FakeClient>();
    client->errors[c.op] = base::Error::New("boom");
    auto engine = New(client, publisher);
    base::Error err = engine->Run(kBg, settings());
    EXPECT_EQ(err.Message(), "running Hyper-V engine: " + c.text);
    EXPECT_EQ(errordef::FindRecovery(err)->Recovery(), recovery::HyperVError);
    EXPECT_EQ(engine->WaitForReady(kBg).Message(), err.Message());
  }
}

TEST_F(HyperVEngineTest, AFailedFirstStopDoesNotPreventTheStart) {
  // The scripted error hits both stops: the one before the create, which is passed over, and the
  // one that ends the run.
  client->errors["HyperVStop"] = base::Error::New("no VM");
  base::Error runErr;
  base::Task running("run", [&] { runErr = hv->Run(kBg, settings()); });
  ASSERT_FALSE(hv->WaitForReady(kBg));
  EXPECT_EQ(client->Calls().back(), "HyperVStart");
  hv->Stop();
  running.Join();
  // The final stop's failure is the run's.
  EXPECT_EQ(runErr.Message(), "running Hyper-V engine: stopping Hyper-V VM: no VM");
}

// With no run in the slot there is nothing to wait for, and no request is sent.
TEST_F(HyperVEngineTest, StopWithoutARunReturnsAtOnce) {
  hv->Stop();
  EXPECT_TRUE(client->Calls().empty());
}

}  // namespace
}  // namespace norvak::corehost::engines::hypervengine
