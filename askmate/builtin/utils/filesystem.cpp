// The filesystem tool: read, write (with a backup of the file before), list and describe
// files under the root directory. Every path is opened through the root's descriptor with
// the kernel resolving each step inside it, so neither ".." nor a symbolic link (one in a
// cloned project, say) reaches a file outside; a path that climbs out is refused outright.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "askmate/builtin/utils/utils.h"
#include "base/format.h"
#include "platform/beneath.h"
#include "platform/fd.h"
#include "platform/filepath.h"

namespace norvak::askmate::builtin::utils {

namespace {

using result::ErrorResult;
using result::ToolResult;

std::string errnoText(int code) { return base::Errno(code).Message(); }

// Go's RFC 3339 form of a local time, "Z" for UTC.
std::string modified(const struct stat& st) {
  // localtime_r also fills tm_gmtoff, the offset from UTC in seconds that the rest of the method
  // works from. Another zone whose offset is zero at that time prints "Z" too.
  std::tm tm{};
  ::localtime_r(&st.st_mtim.tv_sec, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  if (tm.tm_gmtoff == 0) return std::string(buf) + "Z";
  const long off = tm.tm_gmtoff;
  // The sign is printed on its own and the digits come from the absolute value, so a negative
  // offset does not put a second minus in the minutes: -12600 gives 12600 / 3600 = 3 and 1800 / 60
  // = 30, so "-03:30".
  return std::string(buf) + base::Sprintf("%c%02d:%02d", off < 0 ? '-' : '+', std::abs(off) / 3600,
                                          (std::abs(off) % 3600) / 60);
}

// Go's FileMode.String for the types a followed status can have.
std::string modeText(mode_t m) {
  std::string s;
  if (S_ISDIR(m)) s += 'd';
  if (S_ISFIFO(m)) s += 'p';
  if (S_ISSOCK(m)) s += 'S';
  if (S_ISBLK(m)) s += 'D';
  if (S_ISCHR(m)) s += "Dc";
  // No type letter so far stands for a regular file. This must come before the loop, which fills
  // the string.
  if (s.empty()) s = "-";
  const char* rwx = "rwxrwxrwx";
  // 0400 >> i walks from the owner's read bit to the others' execute bit, in step with rwx[i].
  // Mode 0640 has the bits for i = 0, 1 and 3, which gives "rw-r-----".
  for (int i = 0; i < 9; i++) s += (m & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

// One row of a listing. The name is the bare file name, also in a recursive listing; the whole
// status is kept because the modified time is printed from it later.
struct Entry {
  std::string name;
  bool dir = false;
  int64_t size = 0;
  struct stat st {};
};

// The names of a directory, sorted; false when it cannot be read.
bool readNames(int dirfd, std::vector<std::string>& names, int& code) {
  // closedir closes the descriptor under its stream, so the stream gets a duplicate and dirfd
  // stays the caller's to close. Both share one read position, so a second call on the same dirfd
  // would not start at the beginning.
  const int dup = ::dup(dirfd);
  DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
  if (d == nullptr) {
    // Saved before close can change errno. fdopendir takes over the duplicate only when it
    // succeeds, so after a failure it is closed here.
    code = errno;
    if (dup >= 0) ::close(dup);
    return false;
  }
  // readdir returns null both at the end and on an error, and only an error sets errno. Zeroing it
  // before each call tells the two apart; emplace_back may have left a value there.
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n(de->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Taken before closedir can overwrite it. After an error the names read so far stay in the
  // vector, so callers must go by the return value.
  code = errno;
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return code == 0;
}

bool matches(const std::optional<std::string>& pattern, const std::string& name) {
  return !pattern || ::fnmatch(pattern->c_str(), name.c_str(), 0) == 0;
}

// The operations on one target. The root descriptor is borrowed and not closed here, so the Fd in
// RunFilesystem must outlive this object.
class Files {
 public:
  Files(int root, std::string rel, std::string target) : root_(root), rel_(std::move(rel)), target_(std::move(target)) {}

  // The descriptor of the target (or "" for the root itself) opened beneath the root.
  int open(int flags, mode_t mode = 0) const {
    // The root itself is asked for as ".". Close-on-exec is added here for all callers, so that
    // the descriptor does not pass to a program started meanwhile.
    return platform::OpenInRoot(root_, rel_.empty() ? "." : rel_, flags | O_CLOEXEC, mode);
  }

  mcp::CallToolResult list(const Arguments& args) const {
    const bool recursive = result::Flag(args, "recursive");
    const auto pattern = result::OptionalString(args, "pattern");
    std::vector<Entry> entries;
    platform::Fd dir(open(O_RDONLY | O_DIRECTORY));
    if (!dir.ok()) return ErrorResult("failed to list files: open " + target_ + ": " + errnoText(errno));
    if (recursive) {
      // walk reports only what lies inside a directory, so the starting directory gets its own row
      // here, if it passes the pattern.
      Entry self;
      if (::fstat(dir.get(), &self.st) == 0) {
        self.name = platform::Base(target_);
        self.dir = true;
        self.size = self.st.st_size;
        if (matches(pattern, self.name)) entries.push_back(self);
      }
      if (auto err = walk(dir.get(), target_, pattern, entries)) return ErrorResult("failed to list files: " + err.Message());
    } else {
      std::vector<std::string> names;
      int code = 0;
      if (!readNames(dir.get(), names, code)) return ErrorResult("failed to list files: " + errnoText(code));
      for (const auto& n : names) {
        Entry e;
        // An entry that cannot be described, for instance one removed since the names were read,
        // is skipped here, while walk ends with an error. A link is described as itself, not as
        // what it points to.
        if (::fstatat(dir.get(), n.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!matches(pattern, n)) continue;
        e.name = n;
        e.dir = S_ISDIR(e.st.st_mode);
        e.size = e.st.st_size;
        entries.push_back(e);
      }
    }
    std::string text = base::Sprintf("Found %d items in %s\n\n", static_cast<int>(entries.size()), target_);
    if (!entries.empty()) {
      text += "Name\t\tType\t\tSize\t\tModified\n----\t\t----\t\t----\t\t--------\n";
      for (const auto& e : entries) {
        text += base::Sprintf("%s\t\t%s\t\t%s\t\t%s\n", e.name, e.dir ? "Directory" : "File", formatFileSize(e.size),
                              modified(e.st));
      }
    }
    return ToolResult(text);
  }

  mcp::CallToolResult read(const Arguments& args) const {
    const auto kb = result::Number(args, "max_size_kb");
    // Without the argument the limit is 1024 KB, or 1048576 bytes. The comparisons below are
    // strict, so a file of exactly the limit is still read, and a limit of 0 lets only an empty
    // file through.
    const int64_t limitKB = kb ? static_cast<int64_t>(*kb) : 1024;
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and a read that would
    // wait comes back as an error. O_NOCTTY keeps a terminal from becoming the process's own. Type
    // and size are taken from this descriptor, so they belong to the very file that is read.
    platform::Fd fd(open(O_RDONLY | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0) {
      return ErrorResult("failed to get file info: stat " + target_ + ": " + errnoText(errno));
    }
    if (S_ISDIR(st.st_mode)) return ErrorResult("cannot read directory: " + target_);
    if (st.st_size > limitKB * 1024) {
      return ErrorResult(base::Sprintf("file size exceeds maximum allowed size of %dKB", limitKB));
    }
    std::string content;
    char buf[64 * 1024];
    while (true) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrorResult("failed to read file: read " + target_ + ": " + errnoText(errno));
      if (n == 0) break;
      content.append(buf, static_cast<size_t>(n));
      // A file that grows while it is read (a pipe, a log) stops at the limit too.
      if (static_cast<int64_t>(content.size()) > limitKB * 1024) {
        return ErrorResult(base::Sprintf("file size exceeds maximum allowed size of %dKB", limitKB));
      }
    }
    return ToolResult(content);
  }

  mcp::CallToolResult write(const Arguments& args) const {
    auto content = result::RequiredString(args, "content");
    if (auto* r = std::get_if<mcp::CallToolResult>(&content)) return *r;
    const bool append = result::Flag(args, "append");
    // The order matters. The content argument is checked before anything on disk changes, and the
    // backup must be complete before the open below, since O_TRUNC empties the file at once. When
    // the backup fails, the target keeps its content.
    if (auto err = makeParents()) return ErrorResult("failed to create parent directories: " + err.Message());
    if (auto err = backup()) return ErrorResult("failed to create backup: " + err.Message());
    const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    platform::Fd fd(open(flags, 0644));
    if (!fd.ok()) {
      const std::string why = "open " + target_ + ": " + errnoText(errno);
      return ErrorResult(append ? "failed to open file for appending: " + why : "failed to write file: " + why);
    }
    if (auto err = writeAll(fd.get(), std::get<std::string>(content))) return ErrorResult("failed to write file: " + err.Message());
    struct stat st {};
    // This is the size of the whole file afterwards, not of the bytes sent: appending 1 byte to 3
    // reports 4 B. If the status cannot be read, 0 B is shown and the write still counts as done.
    const int64_t size = ::fstat(fd.get(), &st) == 0 ? st.st_size : 0;
    return ToolResult(base::Sprintf("Successfully %s %s to %s (backup created at %s)", append ? "appended" : "wrote",
                                    formatFileSize(size), target_, target_ + ".bak"));
  }

  mcp::CallToolResult stat() const {
    // O_PATH needs no read permission on the file, so an unreadable file can still be described.
    // Such a descriptor cannot list entries, hence the second open for a directory.
    platform::Fd fd(open(O_PATH));
    // The word struct is needed: inside this class a plain stat names the method.
    struct stat st {};
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0) {
      if (errno == ENOENT) return ErrorResult("path does not exist: " + target_);
      return ErrorResult("failed to get path info: stat " + target_ + ": " + errnoText(errno));
    }
    const bool dir = S_ISDIR(st.st_mode);
    std::string text = "Path: " + target_ + "\n";
    text += std::string("Type: ") + (dir ? "Directory" : "File") + "\n";
    text += "Size: " + formatFileSize(st.st_size) + "\n";
    text += base::Sprintf("Permissions: %s (%04o)\n", modeText(st.st_mode), st.st_mode & 0777);
    text += "Modified: " + modified(st) + "\n";
    if (dir) {
      platform::Fd d(open(O_RDONLY | O_DIRECTORY));
      std::vector<std::string> names;
      int code = 0;
      // A directory that cannot be opened or read is still described; only the two lines about its
      // contents are left out.
      if (d.ok() && readNames(d.get(), names, code)) {
        int files = 0;
        int dirs = 0;
        int64_t total = 0;
        for (const auto& n : names) {
          struct stat es {};
          // Only direct entries count, and a subdirectory adds nothing to the total. A link counts
          // as a file with the link's own size; an entry without a status counts as a file of no
          // size.
          const bool ok = ::fstatat(d.get(), n.c_str(), &es, AT_SYMLINK_NOFOLLOW) == 0;
          if (ok && S_ISDIR(es.st_mode)) {
            dirs++;
            continue;
          }
          files++;
          if (ok) total += es.st_size;
        }
        text += base::Sprintf("Contents: %d items (%d files, %d directories)\n", files + dirs, files, dirs);
        text += "Total size: " + formatFileSize(total) + "\n";
      }
    }
    return ToolResult(text);
  }

 private:
  // Adds what lies below dirfd, each directory before its contents and sorted within each level.
  // The pattern decides what is listed, not which directories are entered. The first error ends
  // the whole walk. A descriptor stays open for each level of depth.
  base::Error walk(int dirfd, const std::string& path, const std::optional<std::string>& pattern,
                   std::vector<Entry>& out) const {
    std::vector<std::string> names;
    int code = 0;
    if (!readNames(dirfd, names, code)) return base::PathErrno("open", path, code);
    for (const auto& n : names) {
      Entry e;
      const std::string sub = path + "/" + n;
      if (::fstatat(dirfd, n.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) return base::PathErrno("lstat", sub, errno);
      e.name = n;
      e.dir = S_ISDIR(e.st.st_mode);
      e.size = e.st.st_size;
      if (matches(pattern, n)) out.push_back(e);
      if (!e.dir) continue;
      // Opened by its single name from the parent's descriptor. If the directory was replaced by a
      // link since fstatat, O_NOFOLLOW makes this fail instead of leading the walk out of the
      // root.
      platform::Fd child(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.ok()) return base::PathErrno("open", sub, errno);
      if (auto err = walk(child.get(), sub, pattern, out)) return err;
    }
    return {};
  }

  // Each missing folder on the way to the target, made beneath the root with 0755.
  base::Error makeParents() const {
    const std::string parent = platform::Dir(rel_);
    if (parent == "." || parent.empty()) return {};
    std::string built;
    // For "a/b/notes.txt" the parent is "a/b": the first round makes "a" in the root, the second
    // opens "a" and makes "b" in it. The folder above is opened beneath the root in every round.
    for (const auto& part : base::Split(parent, "/")) {
      if (part.empty()) continue;
      built += (built.empty() ? "" : "/") + part;
      platform::Fd p(platform::OpenInRoot(root_, platform::Dir(built).empty() ? "." : platform::Dir(built),
                                          O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!p.ok()) return base::PathErrno("mkdir", built, errno);
      // EEXIST is the usual case of a folder already there. A plain file of that name gives it
      // too; then a later open through that name fails.
      if (::mkdirat(p.get(), std::string(platform::Base(built)).c_str(), 0755) != 0 && errno != EEXIST) {
        return base::PathErrno("mkdir", built, errno);
      }
    }
    return {};
  }

  // The file as it is now, copied to its ".bak" beside it; nothing when it does not exist.
  base::Error backup() const {
    platform::Fd src(open(O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!src.ok()) {
      // A first write has nothing to save. Any other failure stops the write, which would
      // otherwise replace content that has no copy.
      if (errno == ENOENT) return {};
      return base::PathErrno("open", target_, errno).Wrap("failed to open source file for backup");
    }
    const std::string bakRel = rel_ + ".bak";
    platform::Fd parent(platform::OpenInRoot(root_, platform::Dir(bakRel), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::string bakName(platform::Base(bakRel));
    // The old backup is removed, not overwritten: if it is a symbolic or hard link, only the link
    // goes and the file behind it keeps its content. A failed unlink is not reported, as often
    // there is nothing to remove; the openat below decides.
    if (parent.ok()) ::unlinkat(parent.get(), bakName.c_str(), 0);
    platform::Fd dst(parent.ok() ? ::openat(parent.get(), bakName.c_str(),
                                            O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)
                                 : -1);
    if (!dst.ok()) return base::PathErrno("open", target_ + ".bak", errno).Wrap("failed to create backup file");
    char buf[64 * 1024];
    while (true) {
      const ssize_t n = ::read(src.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::PathErrno("read", target_, errno).Wrap("failed to copy file content to backup");
      if (n == 0) return {};
      if (auto err = writeAll(dst.get(), std::string_view(buf, static_cast<size_t>(n)))) {
        return err.Wrap("failed to copy file content to backup");
      }
    }
  }

  base::Error writeAll(int fd, std::string_view data) const {
    while (!data.empty()) {
      // write may take only part of the data, so the loop moves on by the count taken. An
      // interrupted call took nothing and is repeated.
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::PathErrno("write", target_, errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  int root_;
  std::string rel_;     // beneath the root, "" for the root itself
  std::string target_;  // as the user sees it: the root joined with the path
};

}  // namespace

std::string formatFileSize(int64_t bytes) {
  if (bytes < 1024) return base::Sprintf("%d B", bytes);
  int shifts = 0;
  // Each shift by 10 is one division by 1024. For 1048576, v starts at 1024, so there is one
  // shift, div becomes 1048576 and the result is "1.0 MB". The largest int64_t needs five shifts,
  // which is still inside the unit string.
  for (int64_t v = bytes >> 10; v >= 1024; v >>= 10) shifts++;
  double div = 1024;
  for (int i = 0; i < shifts; i++) div *= 1024;
  return base::Sprintf("%.1f %cB", static_cast<double>(bytes) / div, "KMGTPE"[shifts]);
}

mcp::CallToolResult RunFilesystem(const base::Context&, const Arguments& args, const std::string& rootDir) {
  auto operation = result::RequiredString(args, "operation");
  if (auto* r = std::get_if<mcp::CallToolResult>(&operation)) return *r;
  auto path = result::RequiredString(args, "path");
  if (auto* r = std::get_if<mcp::CallToolResult>(&path)) return *r;
  if (rootDir.empty()) return ErrorResult("rootDir is required but was not provided");
  const std::string normalized = result::NormalizeDirectory(std::get<std::string>(path));
  // The path relative to the root, as a path join would read it: an absolute path (or the home
  // folder a "~" names) lies under the root; ".." may not climb above it.
  std::string rel = platform::Clean("/" + normalized);
  // Without its slash the path is relative to the root: "/etc/x" becomes "etc/x" beneath it, and
  // "." becomes "", the root itself.
  rel.erase(0, 1);
  if (!normalized.empty() && platform::Clean(normalized).starts_with("..")) {
    const std::string lexical = platform::Clean(normalized);
    // Cleaning without the added slash keeps a climb visible: "a/../../b" becomes "../b" and is
    // refused, while "a/../b" becomes "b" and passes. A name such as "..data" also starts with two
    // dots but does not climb, hence this second test.
    if (lexical == ".." || lexical.starts_with("../")) {
      return ErrorResult("path is outside the working directory: " + std::get<std::string>(path));
    }
  }
  const std::string target = platform::Join(rootDir, rel);
  platform::Fd root(::open(rootDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return ErrorResult("path does not exist: " + target);
  Files files(root.get(), rel, target);
  const std::string& op = std::get<std::string>(operation);
  // A missing path is reported before the operation's name is looked at. Other failures to open
  // are left to the operation, which words them itself. A write is exempt because it may create
  // its target.
  if (op != "write") {
    platform::Fd probe(files.open(O_PATH));
    if (!probe.ok() && errno == ENOENT) return ErrorResult("path does not exist: " + target);
  }
  if (op == "list") return files.list(args);
  if (op == "read") return files.read(args);
  if (op == "stat") return files.stat();
  if (op == "write") return files.write(args);
  return ErrorResult("unsupported operation: " + op);
}

}  // namespace norvak::askmate::builtin::utils
