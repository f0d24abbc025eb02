/*
 * Reads the process's own memory map and asks the kernel to page out the unwritable ranges that
 * belong to the running executable. The delayed variant hands the same work to the event loop and
 * passes the result to its callback.
 */
#include "platform/programpages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <string>

#include "base/error.h"

namespace norvak::platform {

base::Result<size_t> ReleaseProgramPages() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::PathErrno("readlink", "/proc/self/exe", errno);
  const std::string exe(buf, static_cast<size_t>(n));
  std::ifstream maps("/proc/self/maps");
  if (!maps) return base::PathErrno("open", "/proc/self/maps", errno);
  size_t released = 0;
  base::Error first;
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    int pathAt = 0;
    // Offset, device and inode are skipped, and %n, which the return value does not count, marks
    // where the path begins.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &pathAt) != 3 || pathAt == 0) {
      continue;
    }
    // Written pages are the process's own: only what the file itself holds goes back.
    if (line.compare(static_cast<size_t>(pathAt), std::string::npos, exe) != 0 || perms[1] == 'w') continue;
    // The mapping stays valid, so a later access simply faults the page in again.
    if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT) != 0) {
      if (!first) first = base::Errorf("giving back the program's pages: %w", base::Errno(errno));
      continue;
    }
    released += end - start;
  }
  // One refused range does not spoil the rest: the first error is reported only when nothing was
  // given back.
  if (released == 0 && first) return first;
  return released;
}

base::LoopRegistration ReleaseProgramPagesAfter(base::Duration d, std::function<void(base::Result<size_t>)> done) {
  return base::EventLoop::Process().After("program pages", d, [done = std::move(done)] { done(ReleaseProgramPages()); });
}

}  // namespace norvak::platform
