// Test support: a child process that the host process list shows under a chosen image name.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/process.h"

namespace norvak::system::testutil {

// A shell that waits on its standard input, started as `name` with the arguments
// "-s -- <args>" so that its command line carries `args`; killed and reaped when destroyed
// (it starts no children). The constructor returns once /proc shows the new program.
class NamedProcess {
 public:
  explicit NamedProcess(const std::string& name, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-s", "--"});
    cmd_ = std::make_unique<base::Command>("sh", args);
    cmd_->Args[0] = name;
    auto in = cmd_->StdinPipe();
    if (!in.ok() || cmd_->Start()) return;
    stdin_ = *in;
    started_ = true;
    std::string want = name + std::string(1, '\0');
    for (;;) {
      std::ifstream file("/proc/" + std::to_string(cmd_->Pid()) + "/cmdline", std::ios::binary);
      std::stringstream s;
      s << file.rdbuf();
      if (s.str().rfind(want, 0) == 0) break;
      std::this_thread::yield();
    }
  }
  bool ok() const { return started_; }
  uint32_t pid() const { return static_cast<uint32_t>(cmd_->Pid()); }

 private:
  std::unique_ptr<base::Command> cmd_;
  std::shared_ptr<base::PipeFile> stdin_;
  bool started_ = false;
};

}  // namespace norvak::system::testutil
