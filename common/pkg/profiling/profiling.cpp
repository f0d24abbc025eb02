#include "common/pkg/profiling/profiling.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/pkg/profiling/cpu_profiler.h"

namespace norvak::profiling {
namespace {

struct HeldFile {
  int fd = -1;
  std::string path;
};
// The file of the running profile (fd -1: none).
HeldFile g_file;

base::Error closeFile(const HeldFile& f) {
  if (::close(f.fd) != 0) return base::PathErrno("close", f.path, errno);
  return {};
}

}  // namespace

base::Error Start(std::string_view path) {
  // The profile of an earlier Start is written to its own file before that file closes.
  base::Error stopped = StopCPUProfile();
  if (g_file.fd >= 0) {
    if (base::Error err = closeFile(g_file)) return err;
    g_file = {};
  }
  if (stopped) return stopped;
  HeldFile f{::open(std::string(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666), std::string(path)};
  if (f.fd < 0) return base::PathErrno("open", f.path, errno);
  if (base::Error err = StartCPUProfile(f.fd)) {
    closeFile(f).IgnoreError();
    return err;
  }
  g_file = std::move(f);
  return {};
}

base::Error Stop() {
  if (g_file.fd < 0) return base::Error::New("profiling not started");
  base::Error written = StopCPUProfile();
  base::Error closed = closeFile(g_file);
  g_file = {};
  // A profile that could not be written is as lost as one whose file did not close.
  return written ? written : closed;
}

}  // namespace norvak::profiling
