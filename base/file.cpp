#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/format.h"

namespace norvak::base {

namespace {

class fileReader {
 public:
  explicit fileReader(std::string_view path) : path_(path) {}
  // name in the open folder dir, whose path is dirPath: the full path is only made for an error.
  fileReader(int dir, std::string_view dirPath, std::string_view name) : path_(dirPath), dir_(dir), name_(name) {}
  fileReader(const fileReader&) = delete;
  fileReader& operator=(const fileReader&) = delete;
  ~fileReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  Error Open() {
    fd_ = dir_ < 0 ? ::open(std::string(path_).c_str(), O_RDONLY | O_CLOEXEC)
                   : ::openat(dir_, std::string(name_).c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ < 0 ? PathErrno("open", Path(), errno) : Error();
  }
  // What the file holds now, as its size tells; 0 when it cannot say (a pipe, a /proc file).
  size_t SizeHint() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
    return static_cast<size_t>(st.st_size);
  }
  // 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t cap) {
    for (;;) {
      ssize_t n = ::read(fd_, buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return PathErrno("read", Path(), errno);
    }
  }
  std::string Path() const {
    if (dir_ < 0) return std::string(path_);
    std::string p(path_);
    if (!p.empty() && p.back() != '/') p += '/';
    return p.append(name_);
  }

 private:
  std::string_view path_;
  int dir_ = -1;
  std::string_view name_;
  int fd_ = -1;
};

constexpr size_t kBlock = 64 << 10;
constexpr size_t kSmallLimit = 4 << 10;

Result<std::string> readAll(fileReader& f, size_t limit) {
  if (auto err = f.Open()) return err;
  std::string out;
  // A file read whole is mostly a small one: room for what its size says and one byte more,
  // instead of a block filled with zeros each time; a read short of its room most likely came
  // to the end, which a small read then confirms.
  // A small limit is room enough without asking the file its size.
  const size_t hint = limit <= kSmallLimit ? limit : f.SizeHint();
  size_t want = hint ? std::min(hint, limit) + 1 : kBlock;
  for (;;) {
    const size_t at = out.size();
    out.resize(at + want);
    auto n = f.Read(out.data() + at, want);
    if (!n.ok()) return n.error();
    out.resize(at + *n);
    if (*n == 0) return out;
    if (out.size() > limit) {
      return NewPathError("read", f.Path(), Errorf("file is larger than %d bytes", limit));
    }
    want = *n < want ? 512 : kBlock;
  }
}

}  // namespace

Result<std::string> ReadFile(std::string_view path) {
  fileReader f(path);
  return readAll(f, SIZE_MAX);
}

Result<std::string> ReadFileLimited(std::string_view path, size_t limit) {
  fileReader f(path);
  return readAll(f, limit);
}

Result<std::string> ReadFileAt(int dir, std::string_view dirPath, std::string_view name, size_t limit) {
  fileReader f(dir, dirPath, name);
  return readAll(f, limit);
}

Error ReadFileBlocks(std::string_view path, const std::function<Error(std::string_view block)>& each) {
  fileReader f(path);
  if (auto err = f.Open()) return err;
  std::vector<char> buf(kBlock);
  for (;;) {
    auto n = f.Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    if (auto err = each(std::string_view(buf.data(), *n))) return err;
  }
}

}  // namespace norvak::base
