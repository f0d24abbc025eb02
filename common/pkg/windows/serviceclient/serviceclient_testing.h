// A privileged-service client for the tests of its users: it records each operation with its
// arguments and answers from fields the test sets (an error per operation, answers, a gate
// that holds an operation until the test opens it).
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "common/pkg/windows/serviceclient/serviceclient.h"

namespace norvak::windows::serviceclient::testing {

class FakeClient : public Client {
 public:
  base::Result<serviceclient::Bootloader> Bootloader(const base::Context&) override {
    if (auto err = call("Bootloader")) return err;
    return serviceclient::Bootloader{kLaunchAuto};
  }
  base::Partial<serviceclient::CheckVirtualization> CheckVirtualization(const base::Context&) override {
    if (auto err = call("CheckVirtualization")) return {{}, err};
    std::lock_guard l(m);
    return {virtualization, {}};
  }
  base::Result<MissingFeatures> CheckWindowsFeatures(const base::Context&, const std::vector<Feature>& f) override {
    std::string args;
    for (const Feature& x : f) args += (args.empty() ? "" : ",") + x.Name;
    if (auto err = call("CheckWindowsFeatures " + args)) return err;
    std::lock_guard l(m);
    return missing;
  }
  base::Error DNSRefreshHosts(const base::Context&) override { return call("DNSRefreshHosts"); }
  base::Error DownloadAndCachePolicy(const base::Context&, bool, const std::string&, const std::string&,
                                     const std::string&, const std::string&) override {
    return call("DownloadAndCachePolicy");
  }
  base::Error Exit(const base::Context&) override {
    base::Error err = call("Exit");
    std::lock_guard l(m);
    if (!err && stopOnExit) running = false;
    return err;
  }
  base::Error HyperVCreate(const base::Context&, int64_t cpus, const std::string& dataFolder, int64_t disk,
                           int64_t memory) override {
    return call(base::Sprintf("HyperVCreate %d %s %d %d", cpus, dataFolder, disk, memory));
  }
  base::Error HyperVDestroy(const base::Context&, const std::string& dataFolder, bool keepDisk) override {
    return call(base::Sprintf("HyperVDestroy %s %v", dataFolder, keepDisk));
  }
  base::Error HyperVDiskMove(const base::Context&, const std::string& a, const std::string& b) override {
    return call("HyperVDiskMove " + a + " " + b);
  }
  base::Error HyperVStart(const base::Context&) override { return call("HyperVStart"); }
  base::Error HyperVStop(const base::Context& ctx) override {
    base::Error err = call("HyperVStop");
    std::lock_guard l(m);
    stopContextLive.push_back(!ctx.IsDone());
    return err;
  }
  base::Partial<bool> IsWindowsContainersServiceRunning(const base::Context&) override {
    if (auto err = call("IsWindowsContainersServiceRunning")) return {false, err};
    std::lock_guard l(m);
    return {windowsContainersRunning, {}};
  }
  base::Error Ping(const base::Context&) override { return call("Ping"); }
  std::string ServiceName() override { return "wardhold"; }
  base::Error StartMode(const base::Context&, const std::string& mode) override { return call("StartMode " + mode); }
  base::Error StartService(const base::Context&) override {
    base::Error err = call("StartService");
    std::lock_guard l(m);
    if (!err && startRuns) running = true;
    return err;
  }
  base::Error WindowsContainersDestroy(const base::Context&) override { return call("WindowsContainersDestroy"); }
  base::Error WindowsContainersStart(const base::Context&, const std::string& daemonJSON, const std::string& certs,
                                     int64_t port, const std::string& exclude, bool stage) override {
    return call(base::Sprintf("WindowsContainersStart %s %s %d %s %v", daemonJSON, certs, port, exclude, stage));
  }
  base::Error WindowsContainersStop(const base::Context& ctx) override {
    base::Error err = call("WindowsContainersStop");
    std::lock_guard l(m);
    stopContextLive.push_back(!ctx.IsDone());
    return err;
  }
  base::Error WindowsContainersUpdateHosts(const base::Context&) override {
    return call("WindowsContainersUpdateHosts");
  }

  // The calls so far.
  std::vector<std::string> Calls() {
    std::lock_guard l(m);
    return calls;
  }
  // Waits until a call starting with prefix was made.
  void WaitCall(const std::string& prefix) {
    std::unique_lock l(m);
    cv.wait(l, [&] {
      for (const auto& c : calls) {
        if (c.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> calls;
  // Failures by operation name (the first word of the recorded call).
  std::map<std::string, base::Error> errors;
  MissingFeatures missing;
  serviceclient::CheckVirtualization virtualization{true, false, "", true};
  bool windowsContainersRunning = false;
  // The service's state as the tests' WMI fake sees it.
  bool running = false;
  bool startRuns = true, stopOnExit = true;
  std::vector<bool> stopContextLive;

 private:
  base::Error call(const std::string& what) {
    std::lock_guard l(m);
    calls.push_back(what);
    cv.notify_all();
    auto it = errors.find(what.substr(0, what.find(' ')));
    return it == errors.end() ? base::Error{} : it->second;
  }
};

}  // namespace norvak::windows::serviceclient::testing
