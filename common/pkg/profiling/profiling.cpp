#include "common/pkg/profiling/profiling.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "common/pkg/profiling/cpu_profiler.h"
#include "common/pkg/profiling/profile.h"

namespace norvak::profiling {
namespace {

struct HeldFile {
  int fd = -1;
  std::string path;
};
// The file of the running profile (fd -1: none).
HeldFile g_file;
// Two requests never open or close the file at once.
std::mutex g_m;

base::Error closeFile(const HeldFile& f) {
  if (::close(f.fd) != 0) return base::PathErrno("close", f.path, errno);
  return {};
}

}  // namespace

base::Error Start(std::string_view path) {
  std::lock_guard lock(g_m);
  // The profile of an earlier Start is written to its own file before that file closes.
  base::Error stopped = StopCPUProfile();
  if (g_file.fd >= 0) {
    if (base::Error err = closeFile(g_file)) return err;
    g_file = {};
  }
  if (stopped) return stopped;
  // The profile shows the process's code and data: for the user alone.
  HeldFile f{::open(std::string(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), std::string(path)};
  if (f.fd < 0) return base::PathErrno("open", f.path, errno);
  if (base::Error err = StartCPUProfile(f.fd)) {
    closeFile(f).IgnoreError();
    return err;
  }
  g_file = std::move(f);
  return {};
}

base::Error Stop() {
  std::lock_guard lock(g_m);
  if (g_file.fd < 0) return base::Error::New("profiling not started");
  base::Error written = StopCPUProfile();
  base::Error closed = closeFile(g_file);
  g_file = {};
  // A profile that could not be written is as lost as one whose file did not close.
  return written ? written : closed;
}

base::Result<std::string> CPUProfileFor(const base::Context& ctx, base::Duration duration) {
  int fd = ::memfd_create("cpu-profile", MFD_CLOEXEC);
  if (fd < 0) return base::PathErrno("memfd_create", "cpu-profile", errno);
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeAtEnd{fd};
  if (base::Error err = StartCPUProfile(fd)) return err;
  ctx.WaitFor(duration);
  if (base::Error err = StopCPUProfile()) return err;
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) return base::PathErrno("read", "cpu-profile", errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

base::Result<std::string> HeapProfile() {
  struct mallinfo2 m = ::mallinfo2();
  return EncodeValueProfile({{"inuse_space", "bytes"}, {"mmap_space", "bytes"}, {"free_space", "bytes"}},
                            {static_cast<int64_t>(m.uordblks), static_cast<int64_t>(m.hblkhd),
                             static_cast<int64_t>(m.fordblks)},
                            base::Now());
}

base::Result<std::string> AllocsProfile() {
  struct mallinfo2 m = ::mallinfo2();
  return EncodeValueProfile({{"alloc_space", "bytes"}}, {static_cast<int64_t>(m.arena + m.hblkhd)}, base::Now());
}

base::Result<std::string> EmptyProfile(const std::string& type, const std::string& unit) {
  return EncodeValueProfile({{type, unit}}, {}, base::Now());
}

}  // namespace norvak::profiling
