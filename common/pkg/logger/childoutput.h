// A child's standard output and error carried into a writer, as Go's exec.Cmd copies them into
// an io.Writer: one pipe for both streams, read from the event loop (no thread waits for a
// quiet child) until the child and everything it started have closed it.
#pragma once

#include <memory>

#include "base/process.h"
#include "base/result.h"
#include "base/task.h"
#include "common/pkg/logger/writer.h"

namespace norvak::logger {

class ChildOutput {
 public:
  // Points the command's output and error at the pipe; call before Start.
  static base::Result<std::unique_ptr<ChildOutput>> Attach(base::Command& cmd, std::shared_ptr<Writer> to);
  // The same for one stream of the command (its Stdout or Stderr).
  static base::Result<std::unique_ptr<ChildOutput>> AttachStream(base::Stdio& stream, std::shared_ptr<Writer> to);
  // Waits until everything written has been carried.
  ~ChildOutput();
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;

  // Call once Start has returned (whether it succeeded or not): the child holds its copy, this
  // process's goes, so that the carrying ends with the child.
  void Started();

 private:
  ChildOutput(int readFd, int writeFd, std::shared_ptr<Writer> to);
  int writeFd;
  struct Carrying;
  std::shared_ptr<Carrying> carrier;
};

}  // namespace norvak::logger
