#include "common/pkg/logger/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "base/no_destructor.h"

namespace norvak::logger {
namespace {

// 80 hyphens, ">8" and a line feed: marks where a process started writing.
const std::string kSeparator = std::string(80, '-') + ">8\n";

std::mutex tableMu;
std::map<std::string, std::shared_ptr<LogFile>, std::less<>>& openFiles() {
  static base::NoDestructor<std::map<std::string, std::shared_ptr<LogFile>, std::less<>>> table;
  return *table;
}

// The operating system's open for appending. A name the file system cannot hold is
// reported as "file does not exist", as on the Windows host.
base::Result<int> openFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return base::NewPathError("open", path, base::ErrNotExist);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    int code = errno;
    if (code == ENAMETOOLONG || code == EINVAL) return base::NewPathError("open", path, base::ErrNotExist);
    return base::PathErrno("open", path, code);
  }
  if (::lseek(fd, 0, SEEK_END) < 0) {
    int code = errno;
    ::close(fd);
    return base::PathErrno("seek", path, code);
  }
  return fd;
}

base::Result<int64_t> fileSize(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::PathErrno("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

// Creates the folder and its missing parents with 0755 (before the umask); existing folders
// are left as they are.
base::Error mkdirAll(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? base::Error() : base::PathErrno("mkdir", dir, ENOTDIR);
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) NORVAK_RETURN_IF_ERROR(mkdirAll(parent));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::PathErrno("mkdir", dir, errno);
  return {};
}

}  // namespace

std::string JoinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::filesystem::path(name).lexically_normal().string();
  std::string joined = std::filesystem::path(std::string(folder) + "/" + std::string(name)).lexically_normal().string();
  if (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

base::Result<std::shared_ptr<LogFile>> Open(std::string_view folder, std::string_view name) {
  const std::string key = JoinPath(folder, name);
  std::lock_guard lock(tableMu);
  auto& table = openFiles();
  if (auto it = table.find(key); it != table.end()) return it->second;

  if (base::Error err = mkdirAll(std::string(folder))) return base::Wrap(err, "creating " + std::string(folder));
  std::string path = key + ".log";
  auto fd = openFile(path);
  if (!fd.ok()) return fd.error();
  auto size = fileSize(*fd, path);
  if (!size.ok()) {
    ::close(*fd);
    return size.error();
  }
  // A process killed inside a write can leave the start of its line: the separator then begins
  // a line of its own instead of running on from it.
  char last = '\n';
  if (*size > 0) {
    // The file is open for appending only.
    const int rd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (rd >= 0) {
      if (::pread(rd, &last, 1, *size - 1) != 1) last = '\n';
      ::close(rd);
    }
  }
  std::shared_ptr<LogFile> file(new LogFile(key, std::move(path), *fd, *size));
  // Older files moved up for a rotation that did not come (the process ended first) are not
  // moved again: the rotation only has the newest older file and the current one left to move.
  file->olderShifted_ =
      ::access((file->path_ + ".1").c_str(), F_OK) != 0 && ::access((file->path_ + ".2").c_str(), F_OK) == 0;
  if (auto [n, err] = file->Write(last == '\n' ? kSeparator : "\n" + kSeparator); err) return err;
  table.emplace(key, file);
  return file;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// pwrite(2) at offset 0 as the system call itself, giving the count written or -errno. The C
// library's pwrite is a cancellation point, which in a process of several threads costs two
// atomic steps around every call, and no thread here is ever cancelled; its syscall() is one
// more call to return from after the kernel, whose return prediction the kernel leaves cold.
inline ssize_t pwriteAtZero(int fd, const char* p, size_t n) {
#if defined(__x86_64__)
  long ret;
  register long offset asm("r10") = 0;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(long{SYS_pwrite64}), "D"(long{fd}), "S"(p), "d"(n), "r"(offset)
               : "rcx", "r11", "memory");
  return ret;
#else
  const long ret = ::syscall(SYS_pwrite64, fd, p, n, off_t{0});
  return ret < 0 ? -errno : ret;
#endif
}

}  // namespace

// A write at an explicit offset: on a descriptor opened for appending it still lands at the
// end of the file, but the kernel leaves the descriptor's position alone and takes no lock for
// it, which every write(2) of the threads sharing the descriptor would queue on besides the
// file's own lock. Inlined into Write, so that the common line returns from the kernel through
// as few calls as can be.
[[gnu::always_inline]] inline base::Partial<size_t> LogFile::writeCounted(std::string_view p) {
  size_t done = 0;
  while (done < p.size()) {
    const ssize_t n = pwriteAtZero(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (n == -EINTR) continue;
      bytesWritten_ -= static_cast<int64_t>(p.size() - done);
      return {done, base::PathErrno("write", path_, static_cast<int>(-n))};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

base::Partial<size_t> LogFile::Write(std::string_view p) {
  const auto n = static_cast<int64_t>(p.size());
  bool full;
  {
    std::shared_lock lock(m_);
    if (closed_) return {0, base::ErrEOF};
    int64_t size = bytesWritten_.load(std::memory_order_relaxed);
    while (fd_ >= 0 && size + n <= kMaxSize) {
      if (!bytesWritten_.compare_exchange_weak(size, size + n, std::memory_order_relaxed)) continue;
      auto written = writeCounted(p);
      // A file written fast would have all its writers wait at its rotation for the older
      // files to move up: the writer that passes the mark moves them now, while the others go
      // on. A file written slowly keeps every older name until its rotation.
      if (size < kShiftAheadAt && size + n >= kShiftAheadAt && fullSoon(size + n)) {
        lock.unlock();
        shiftAhead();
      }
      return written;
    }
    full = fd_ >= 0;
  }
  return writeRotating(p, full);
}

base::Partial<size_t> LogFile::writeRotating(std::string_view p, bool full) {
  const auto n = static_cast<int64_t>(p.size());
  int removed = -1;  // closed after the locks: see shiftOlder
  const asideLater later{this, removed};
  const std::lock_guard rotation(rotateMu_);
  // The older files move up while the writers whose lines still fit go on: only the last step
  // of the rotation, which the current file takes part in, shuts them out.
  bool shifted = false;
  if (full) {
    // Another writer may have rotated while this one waited: then the line fits the new file.
    std::shared_lock lock(m_);
    full = fd_ >= 0 && bytesWritten_.load(std::memory_order_relaxed) + n > kMaxSize;
  }
  if (full) {
    if (base::Error err = shiftOlder(removed)) return {0, failedRotation(err)};
    shifted = true;
  }
  std::unique_lock lock(m_);
  if (closed_) return {0, base::ErrEOF};
  // A rotation that failed left the current file closed: try to continue it rather than
  // failing every later write until the program restarts.
  if (fd_ < 0) {
    auto fd = openFile(path_);
    if (!fd.ok()) return {0, fd.error()};
    auto size = fileSize(*fd, path_);
    if (!size.ok()) {
      ::close(*fd);
      return {0, size.error()};
    }
    fd_ = *fd;
    bytesWritten_ = *size;
    openedAt_ = now();
    openedSize_ = *size;
  }
  if (bytesWritten_ + n > kMaxSize) {
    base::Error err = shifted ? base::Error() : shiftOlder(removed);
    if (!err) err = replaceCurrent();
    if (err) {
      closeCurrent();
      return {0, err};
    }
  }
  bytesWritten_ += n;
  return writeCounted(p);
}

// Freeing the blocks of a removed file of the full size takes longer than the rest of a
// rotation together: the writer that rotated goes on while a worker closes it.
void LogFile::closeAside(int removed) {
  if (removed < 0) return;
  struct descriptor {
    int fd;
    ~descriptor() { ::close(fd); }
  };
  auto held = std::make_shared<descriptor>(removed);
  base::LoopRegistration posted = base::EventLoop::Process().Post("log file drop", [held]() mutable { held.reset(); });
  base::LoopRegistration previous;
  {
    std::lock_guard lock(asideMu_);
    previous = std::exchange(aside_, std::move(posted));
  }
}

int64_t LogFile::now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool LogFile::fullSoon(int64_t size) const {
  const int64_t filled = size - openedSize_;
  const int64_t rest = kMaxSize - size;
  if (filled <= 0) return false;
  return rest <= 0 || now() - openedAt_ <= std::chrono::nanoseconds(kShiftAheadWithin).count() * filled / rest;
}

void LogFile::shiftAhead() {
  int removed = -1;
  const asideLater later{this, removed};
  std::unique_lock rotation(rotateMu_, std::try_to_lock);
  // Two writers can each have passed a mark, of a file and of the one after its rotation; the
  // second must not move the older files again and drop one more of them.
  if (!rotation || olderShifted_) return;
  {
    // Rotations take rotateMu_: the current file is the one whose mark was passed unless one
    // came before this writer got here.
    std::shared_lock lock(m_);
    if (closed_ || fd_ < 0 || bytesWritten_.load(std::memory_order_relaxed) < kShiftAheadAt) return;
  }
  // A failure here comes again in the rotation, which reports it to its writer.
  shiftOldest(removed).IgnoreError();
}

// The oldest file is removed before the others move up, so that no rename replaces a file:
// a rename over an existing file makes the file system write the renamed file out at once.
base::Error LogFile::shiftOlder(int& removed) {
  if (!olderShifted_) NORVAK_RETURN_IF_ERROR(shiftOldest(removed));
  return renameIfPresent(path_ + ".0", path_ + ".1");
}

base::Error LogFile::shiftOldest(int& removed) {
  const std::string oldest = path_ + "." + std::to_string(MaxLogFiles - 2);
  // Freeing the blocks of the oldest file takes several times longer than the rest of the
  // rotation. Held open, the file is only unnamed here; its blocks go when the caller closes
  // it, after letting the writers go on.
  removed = ::open(oldest.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) return base::PathErrno("remove", oldest, errno);
  for (int64_t i = MaxLogFiles - 2; i >= 2; --i) {
    NORVAK_RETURN_IF_ERROR(renameIfPresent(path_ + "." + std::to_string(i - 1), path_ + "." + std::to_string(i)));
  }
  olderShifted_ = true;
  return {};
}

base::Error LogFile::replaceCurrent() {
  const bool wasOpen = fd_ >= 0;
  if (wasOpen) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::PathErrno("close", path_, errno);
  }
  NORVAK_RETURN_IF_ERROR(renameIfPresent(path_, path_ + ".0"));
  olderShifted_ = false;
  if (wasOpen) {
    // Appending like the first opening, so that writers sharing the descriptor never land on
    // one another's bytes.
    auto fd = openFile(path_);
    if (!fd.ok()) return fd.error();
    fd_ = *fd;
    bytesWritten_ = 0;
    openedAt_ = now();
    openedSize_ = 0;
  }
  return {};
}

base::Error LogFile::renameIfPresent(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
    const int code = errno;
    return base::Wrap(base::Errno(code), "rename " + from + " " + to);
  }
  return {};
}

void LogFile::closeCurrent() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A rotation that fails leaves the current file closed, to be opened again by the next write.
base::Error LogFile::failedRotation(base::Error err) {
  std::unique_lock lock(m_);
  closeCurrent();
  return err;
}

base::Error LogFile::Rotate() {
  int removed = -1;
  const asideLater later{this, removed};
  const std::lock_guard rotation(rotateMu_);
  if (base::Error err = shiftOlder(removed)) return failedRotation(err);
  std::unique_lock lock(m_);
  if (base::Error err = replaceCurrent()) {
    closeCurrent();
    return err;
  }
  return {};
}

base::Error LogFile::Close() {
  base::Error result;
  {
    const std::lock_guard rotation(rotateMu_);
    std::unique_lock lock(m_);
    if (closed_) {
      result = base::ErrInvalid;
    } else {
      closed_ = true;
      if (fd_ >= 0 && ::close(fd_) != 0) result = base::PathErrno("close", path_, errno);
      fd_ = -1;
    }
  }
  std::lock_guard lock(tableMu);
  auto& table = openFiles();
  if (auto it = table.find(key_); it != table.end() && it->second.get() == this) table.erase(it);
  return result;
}

}  // namespace norvak::logger
