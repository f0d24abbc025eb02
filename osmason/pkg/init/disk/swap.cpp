/*
 * Prepares a swap file of a given size and switches it on. Swap first asks ShouldRecreateFile
 * whether the existing file can stay, has DoRecreate rebuild it if not, and then calls Swapon. A
 * kept file that Swapon rejects is rebuilt and tried once more, while a file just rebuilt is not,
 * so there are at most two Swapon calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/format.h"
#include "common/pkg/logger/logger.h"
#include "osmason/pkg/init/disk/disk.h"
#include "osmason/pkg/init/disk/run.h"

namespace norvak::osmason::init::disk {

namespace {

base::Error DoRecreate(const base::Context& ctx, const Tools& t, const std::string& path, uint64_t sizeMiB) {
  auto began = std::chrono::steady_clock::now();
  // Logs from its destructor, so the elapsed time is reported on the failing returns as well.
  struct Logged {
    std::chrono::steady_clock::time_point began;
    ~Logged() {
      Log().Infof("recreated swap in %s", base::FormatDuration(std::chrono::duration_cast<base::Duration>(
                                              std::chrono::steady_clock::now() - began)));
    }
  } logged{began};
  std::string size = base::Sprintf("%dM", sizeMiB);
  // The order counts: truncate sets the length, fallocate then puts blocks behind it because
  // swapon rejects files with holes, and mkswap writes its signature last.
  if (Ran r = RunTool(ctx, t.truncate, {"-s", size, path}); r.err)
    return base::Errorf("truncate %s: %s: %w", path, r.output, r.err);
  if (Ran r = RunTool(ctx, t.fallocate, {"-l", size, path}); r.err)
    return base::Errorf("fallocate %s: %s: %w", path, r.output, r.err);
  if (Ran r = RunTool(ctx, t.mkswap, {path}); r.err) return base::Errorf("mkswap %s: %s: %w", path, r.output, r.err);
  return {};
}

}  // namespace

base::Result<bool> ShouldRecreateFile(const std::string& path, uint64_t sizeMiB) {
  // Direct I/O as for the swap device itself; file systems without it are still fine to ask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EINVAL) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("opening %s: %w", path, base::Errno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Errorf("fstat: %w", base::Errno(errno));
  // For 4 MiB this is 4 * 1048576 = 4194304 bytes, signed like st_size.
  int64_t want = static_cast<int64_t>(sizeMiB) * (1 << 20);
  if (st.st_size != want) {
    Log().Infof("recreating swap because current size is %d, requested is %d", st.st_size, want);
    return true;
  }
  // The end of a file counts as a hole, so a full 4 MiB file answers 4194304, its own size, and
  // one that starts with a gap answers 0. An empty file would give ENXIO; Swap avoids that by
  // returning early on size 0.
  off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  if (hole < 0) return base::Errorf("fseek SEEK_HOLE: %w", base::Errno(errno));
  if (hole == st.st_size) {
    Log().Infof("swap has correct size %d and is not sparse", want);
    return false;
  }
  Log().Infof("recreating swap because there is a hole in the file at offset %d", hole);
  return true;
}

base::Error Swap(const base::Context& ctx, const std::string& path, uint64_t sizeMiB, platform::kernel::Kernel& k,
                 const Tools& tools) {
  if (sizeMiB == 0) {
    Log().Info("no swap configured");
    return {};
  }
  auto recreate = ShouldRecreateFile(path, sizeMiB);
  if (!recreate.ok()) return recreate.error();
  if (*recreate)
    if (auto err = DoRecreate(ctx, tools, path, sizeMiB)) return err;
  base::Error err = k.Swapon(path);
  // A refusal says nothing about the file: rebuilding it would not help.
  if (!err || *recreate || base::Is(err, platform::kernel::ErrRefused)) return err;
  Log().Warnf("%v: file may be corrupt, recreating", err);
  if (auto rerr = DoRecreate(ctx, tools, path, sizeMiB)) return rerr;
  return k.Swapon(path);
}

}  // namespace norvak::osmason::init::disk
