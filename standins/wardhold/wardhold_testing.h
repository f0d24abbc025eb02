// The privileged-service stand-in as a child process on a pipe of the test's own, for the
// tests of its clients.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "base/testmain/wait.h"
#include "common/pkg/windows/serviceclient/serviceclient.h"

namespace norvak::wardhold::testing {

class Service {
 public:
  // root holds the pipes, the record, the host file, the WMI rows and the VM's state.
  Service(std::string program, std::string root, std::vector<std::string> extra = {})
      : program_(std::move(program)), root_(std::move(root)) {
    pipe_ = R"(\\.\pipe\wardhold-test-)" + std::to_string(std::random_device{}());
    args_ = {"--pipe", pipe_, "--record", Record(), "--key-dir", root_ + "/keys", "--host", HostFile(),
             "--wmi-dir", WmiDir(), "--state-dir", StateDir(), "--vm-dir", VMDir()};
    args_.insert(args_.end(), extra.begin(), extra.end());
  }
  ~Service() { Stop(); }

  // Starts the program; true once it listens.
  bool Start() {
    cmd_ = std::make_unique<base::Command>(program_, args_);
    // A test process that dies outright takes its service along.
    cmd_->ParentDeathSignal = SIGTERM;
    auto out = cmd_->StdoutPipe();
    if (!out.ok() || cmd_->Start()) return false;
    stdout_ = *out;
    char buf[6] = {};
    auto n = stdout_->Read(buf, sizeof buf);
    return n.ok() && std::string_view(buf, *n) == "ready\n";
  }
  // Stops it (it stops its VM first) and waits for its end.
  void Stop() {
    if (!cmd_) return;
    if (cmd_->Pid() > 0) ::kill(cmd_->Pid(), SIGTERM);
    cmd_->Wait().IgnoreError();  // stopped on purpose, or gone on its own after /exit
    cmd_.reset();
  }
  // Waits for an exit the service chose itself.
  void WaitExit() {
    if (!cmd_) return;
    cmd_->Wait().IgnoreError();
    cmd_.reset();
  }

  windows::serviceclient::Endpoint Endpoint() const {
    return {pipe_, "wardhold", 0, ""};
  }
  const std::string& Pipe() const { return pipe_; }
  std::string Record() const { return root_ + "/record.jsonl"; }
  std::string HostFile() const { return root_ + "/host.json"; }
  std::string WmiDir() const { return root_ + "/wmi"; }
  std::string VMDir() const { return root_ + "/vm-sockets"; }
  std::string StateDir() const { return root_ + "/vm-state"; }
  void SetHost(const std::string& json) const { std::ofstream(HostFile()) << json; }

  // The routes asked so far, in order.
  std::vector<std::string> Routes() const {
    std::vector<std::string> out;
    std::ifstream in(Record());
    for (std::string line; std::getline(in, line);) {
      auto at = line.find("\"route\":\"");
      if (at == std::string::npos) continue;
      at += 9;
      out.push_back(line.substr(at, line.find('"', at) - at));
    }
    return out;
  }
  // The recorded lines of one route.
  std::vector<std::string> Bodies(const std::string& route) const {
    std::vector<std::string> out;
    std::ifstream in(Record());
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"route\":\"" + route + "\"") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  void ClearRecord() const { std::filesystem::remove(Record()); }

  // The cgroups of the service's VM, which the service names from its state folder: the VMs of
  // tests beside this one have their own.
  std::vector<std::string> VMCgroups() const {
    const std::string leaf =
        base::Sprintf("norvak-vm-hyperv-%08x", static_cast<uint32_t>(std::hash<std::string>{}(StateDir())));
    std::vector<std::string> found;
    std::error_code ec;
    for (auto& h : std::filesystem::directory_iterator("/sys/fs/cgroup", ec)) {
      for (auto it = std::filesystem::recursive_directory_iterator(h.path(), ec);
           it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && it->path().filename() == leaf) {
          found.push_back(it->path());
          it.disable_recursion_pending();
        }
      }
    }
    return found;
  }

  // Waits until the service's WMI row holds the state: a service that was asked to exit has
  // written "Stopped" as its last act.
  void AwaitRow(const std::string& state) const {
    const std::string want = "\"State\":\"" + state + "\"";
    EXPECT_TRUE(testmain::WaitUntil([&] {
      std::ifstream in(WmiDir() + "/Win32_Service/wardhold.json");
      std::string row{std::istreambuf_iterator<char>(in), {}};
      return row.find(want) != std::string::npos;
    })) << want;
  }

 private:
  std::string program_, root_, pipe_;
  std::vector<std::string> args_;
  std::unique_ptr<base::Command> cmd_;
  std::shared_ptr<base::PipeFile> stdout_;
};

}  // namespace norvak::wardhold::testing
