/*
 * Starts a disk tool, waits for it and gathers its output, exit code and error in one Ran; the
 * package's logger is made here too.
 */
#include "osmason/pkg/init/disk/run.h"

#include <sys/mman.h>
#include <unistd.h>

#include "base/process.h"

namespace norvak::osmason::init::disk {

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("disk"));
  return *log;
}

Ran RunTool(const base::Context& ctx, const std::string& path, std::vector<std::string> args, const std::string& input,
            bool combined) {
  Ran r;
  base::Command cmd(ctx, path, std::move(args));
  int in = -1;
  // The input sits in a memory file written before the start, so no pipe can fill up and block;
  // the offset goes back to 0, where the tool starts reading.
  if (!input.empty()) {
    in = ::memfd_create("tool-input", MFD_CLOEXEC);
    if (in < 0 || ::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
        ::lseek(in, 0, SEEK_SET) != 0) {
      if (in >= 0) ::close(in);
      r.err = base::Errno(errno);
      return r;
    }
    cmd.Stdin = base::Stdio::Fd(in);
  }
  cmd.Stdout = base::Stdio::Capture(&r.output);
  if (combined) cmd.Stderr = base::Stdio::Capture(&r.output);
  r.err = cmd.Start();
  if (!r.err) {
    r.started = true;
    r.err = cmd.Wait();
    r.code = cmd.ExitCode();
  }
  if (in >= 0) ::close(in);
  return r;
}

}  // namespace norvak::osmason::init::disk
