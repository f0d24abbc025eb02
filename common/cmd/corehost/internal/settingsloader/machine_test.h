// For the loader's tests: a machine of its own and a loader on it, and a count of the loader's
// update callbacks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/settingsloader/loader.h"
#include "common/pkg/jsonutil/jsonutil.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "platform/env_testing.h"

namespace norvak::corehost::settingsloader::testing {

using Any = base::json::Any;

// A machine of its own: known folders, home folder and registry below one temporary root.
class Machine {
 public:
  Machine() {
    folders_.env().Set("HOME", folders_.root() + "/home");
    paths::testing::Reset();
    paths::Init(paths::ModeHost);
    storeFile = *paths::AppData() + "/settings-store.json";
    installFile = *paths::ProgramData("NorvakDesktop", "install-settings.json");
    adminFile = *paths::ProgramData("NorvakDesktop", "admin-settings.json");
    registryFile = *paths::ProgramData("NorvakDesktop", "registry.json");
    linuxDaemon = paths::Home(".norvak", "daemon.json");
    windowsDaemon = paths::Home(".norvak", "windows-daemon.json");
  }
  ~Machine() { paths::testing::Reset(); }

  static void Write(const std::string& path, std::string_view content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
  }
  static Any Read(const std::string& path) {
    auto data = jsonutil::ReadBytes(path);
    if (!data.ok()) return Any("<unreadable>");
    return Any::parse(*data);
  }

  std::string storeFile, installFile, adminFile, registryFile, linuxDaemon, windowsDaemon;

 private:
  platform::testing::ScopedFolders folders_;
};

inline settings::HostInfo Host(const std::string& root) {
  settings::HostInfo host;
  host.Cpus = 4;
  host.VMDir = [root]() -> base::Result<std::string> { return root + "/vm"; };
  return host;
}

// Counts update callbacks and lets a test wait for one.
struct Notifications {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::function<void()> Callback() {
    return [this] {
      std::lock_guard lock(mu);
      ++count;
      cv.notify_all();
    };
  }
  int Count() {
    std::lock_guard lock(mu);
    return count;
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
  }
};

inline std::shared_ptr<SettingsLoader> NewLoader(Options options = {}) {
  return New(nullptr, Host(std::filesystem::temp_directory_path().string()), std::move(options));
}

}  // namespace norvak::corehost::settingsloader::testing
