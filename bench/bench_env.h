// A private folder for one benchmark process: pipes, known folders and log files land
// there, and the console copy of log lines is dropped so the terminal does not dominate.
// One per process, because log files stay open for the life of the process.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/pkg/logger/logger.h"
#include "common/pkg/logger/writer.h"

namespace norvak::bench {

class BenchEnv {
 public:
  BenchEnv() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "norvak-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    ::setenv("NORVAK_PIPE_DIR", (root_ + "/pipes").c_str(), 1);
    ::setenv("NORVAK_FOLDERS_ROOT", root_.c_str(), 1);
    ::setenv("LOCALAPPDATA", (root_ + "/local").c_str(), 1);
    // The command line's configuration and contexts live under the home folder: a benchmark's
    // corehost must not rewrite the user's own.
    std::filesystem::create_directories(root_ + "/home");
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    logger::ProcessLogger()->SetOutput(logger::Discard());
  }
  ~BenchEnv() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& Root() const { return root_; }

  static BenchEnv& Get() {
    static BenchEnv env;
    return env;
  }

 private:
  std::string root_;
};

}  // namespace norvak::bench
