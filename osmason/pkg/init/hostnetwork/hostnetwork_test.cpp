/*
 * Runs the host network task on fake dependencies and compares its calls with those expected for
 * each state of the settings. The flush, notify and load fakes append to one list, so a missing,
 * extra or misplaced call fails the case.
 */
#include "osmason/pkg/init/hostnetwork/hostnetwork.h"

#include <gtest/gtest.h>

#include <vector>

namespace norvak::osmason::init::hostnetwork {
namespace {

TEST(HostNetwork, SettingsDecideWhatRuns) {
  struct Case {
    std::string name;
    bool ready;
    base::Result<bool> enabled;
    base::Error load;
    std::vector<std::string> want;  // the backend calls and loads, in order
  } cases[] = {
      {"context ended first", false, true, {}, {}},
      {"settings unreadable", true, base::Error::New("no settings"), {}, {}},
      {"off: volatile forwards dropped once", true, false, {}, {"flush"}},
      {"on", true, true, {}, {"load"}},
      {"dataplane refused", true, true, base::Error::New("no eBPF here"),
       {"load", "notify SystemInformation: Host Networking could not be started: no eBPF here"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    Deps d;
    d.ready = [&](const base::Context&) { return c.ready; };
    d.enabled = [&](const base::Context&) { return c.enabled; };
    // Fails whenever it is called, so the case with the feature off also covers a backend that
    // cannot be reached.
    d.flushVolatile = [&](const base::Context&) {
      calls.push_back("flush");
      return base::Error::New("the backend is away");  // logged only
    };
    d.notify = [&](const base::Context&, const std::string& m, const std::string& type) {
      calls.push_back("notify " + type + ": " + m);
      return base::Error{};
    };
    d.loadBPF = [&](const base::Context&) {
      calls.push_back("load");
      return c.load;
    };
    // No error may come back, even after a failed load.
    EXPECT_FALSE(hostnetwork::Run(base::Context::Background(), d)) << c.name;
    // An empty want proves that nothing was flushed, loaded or notified.
    EXPECT_EQ(c.want, calls) << c.name;
  }
}

}  // namespace
}  // namespace norvak::osmason::init::hostnetwork
