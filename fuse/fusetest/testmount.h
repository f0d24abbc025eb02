// A FUSE mount in a temporary folder for the duration of a test, served on a task of its
// own. It is always taken down: aborted when the test failed or hung, then detached.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "base/task.h"
#include "fuse/server.h"

namespace norvak::fuse::fusetest {

class TestMount {
 public:
  // Mounts fs (not owned; it must outlive the mount) and waits until the mount answers.
  static base::Result<std::unique_ptr<TestMount>> Start(RawFileSystem* fs, MountOptions opts = {});
  ~TestMount();

  const std::string& dir() const { return dir_; }
  Server* server() const { return server_.get(); }
  // Writes 1 to the connection's abort file: every waiting caller gets ENOTCONN.
  void Abort();
  // Marks the mount to be aborted at teardown.
  void AbortAtClose() { abortAtClose_ = true; }
  base::Error Unmount();

 private:
  TestMount() = default;
  std::string dir_;
  unsigned connection_ = 0;
  std::unique_ptr<Server> server_;
  base::Task serve_;
  base::Task watchdog_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  bool abortAtClose_ = false;
};

}  // namespace norvak::fuse::fusetest
