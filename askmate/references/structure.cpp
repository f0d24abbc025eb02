// The project summary and tree. One walk of the tree gathers what the text needs: the entries
// in lexical order (parents before children), which directories hold anything, and each
// shown file's size; files a directory does not show are never stat'ed, so a tree of many
// files costs little more than reading its directories.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "askmate/references/references.h"
#include "askmate/references/structure.h"
#include "platform/fd.h"

namespace norvak::askmate::references {

namespace {

constexpr std::array<std::string_view, 32> kSkipDir = {
    ".git", "node_modules", "vendor", "__pycache__", ".pytest_cache", ".venv", "venv", "env",
    "dist", "build", ".next", ".nuxt", ".output", "target", ".gradle", ".idea",
    ".vscode", "coverage", "logs", "tmp", "temp", ".cache", ".npm", ".yarn",
    "bin", "obj", "out", ".svn", ".hg", "__snapshots__", ".DS_Store", "Thumbs.db",
};

constexpr std::array<std::string_view, 21> kSkipFile = {
    ".log", ".min.js", ".min.css", ".map", ".woff", ".woff2", ".ttf", ".eot", ".svg", ".png", ".jpg",
    ".jpeg", ".gif", ".ico", ".pdf", ".zip", ".tar", ".gz", ".rar", ".pyc", ".pyo",
};

struct Entry {
  std::string name;
  int depth = 0;
  bool dir = false;
  int parent = -1;      // index in the list; -1 for the root's children
  int childIndex = 0;   // position among the parent's listed children
  int fileIndex = 0;    // 1-based position among the parent's listed files
  bool nonEmpty = false;
  int64_t size = 0;
};

struct Tree {
  std::vector<Entry> list;
  std::vector<int> childCount;  // per list entry; the root's own at the end
  bool hasEntries = false;
  int rootChildren = 0;
};

class Walker {
 public:
  Walker(const base::Context& ctx, int maxDepth, int maxFiles) : ctx_(ctx), maxDepth_(maxDepth), maxFiles_(maxFiles) {}

  base::Error Walk(const std::string& root, Tree& tree) {
    platform::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return base::PathErrno("open", root, errno).Wrap("error walking directory");
    return walkDir(fd.get(), root, 1, -1, tree);
  }

 private:
  struct Name {
    std::string name;
    unsigned char type;
  };

  base::Error walkDir(int dirfd, const std::string& path, int depth, int parent, Tree& tree) {
    std::vector<Name> names;
    if (auto err = readNames(dirfd, path, names)) return err.Wrap("error walking directory");
    int children = 0;
    int files = 0;
    for (auto& n : names) {
      if (ctx_.IsDone()) return ctx_.Err().Wrap("error walking directory");
      bool dir = n.type == DT_DIR;
      struct stat st {};
      bool haveStat = false;
      if (n.type == DT_UNKNOWN) {
        if (::fstatat(dirfd, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          return base::PathErrno("lstat", path + "/" + n.name, errno).Wrap("error walking directory");
        haveStat = true;
        dir = S_ISDIR(st.st_mode);
      }
      const bool deep = dir && depth > maxDepth_;
      if (!deep) {
        tree.hasEntries = true;
        if (parent >= 0) tree.list[parent].nonEmpty = true;
      }
      if (!dir && skippedFile(n.name)) continue;
      Entry e;
      e.name = n.name;
      e.depth = depth;
      e.dir = dir;
      e.parent = parent;
      e.childIndex = children++;
      if (!dir) {
        e.fileIndex = ++files;
        // Only the files the tree shows need their size.
        if (e.fileIndex <= maxFiles_) {
          if (!haveStat && ::fstatat(dirfd, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return base::PathErrno("lstat", path + "/" + n.name, errno);
          e.size = st.st_size;
        }
      }
      const int index = static_cast<int>(tree.list.size());
      tree.list.push_back(std::move(e));
      tree.childCount.push_back(0);
      if (dir && !deep && !skippedDir(n.name)) {
        platform::Fd sub(::openat(dirfd, n.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const std::string subPath = path + "/" + n.name;
        if (!sub.ok()) return base::PathErrno("open", subPath, errno).Wrap("error walking directory");
        if (auto err = walkDir(sub.get(), subPath, depth + 1, index, tree)) return err;
      }
    }
    if (parent >= 0) {
      tree.childCount[parent] = children;
    } else {
      tree.rootChildren = children;
    }
    return {};
  }

  static base::Error readNames(int dirfd, const std::string& path, std::vector<Name>& names) {
    const int dup = ::dup(dirfd);
    if (dup < 0) return base::PathErrno("open", path, errno);
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      const int code = errno;
      ::close(dup);
      return base::PathErrno("open", path, code);
    }
    errno = 0;
    while (struct dirent* de = ::readdir(d)) {
      std::string_view n(de->d_name);
      if (n != "." && n != "..") names.push_back({std::string(n), de->d_type});
      errno = 0;
    }
    const int code = errno;
    ::closedir(d);
    if (code != 0) return base::PathErrno("readdirent", path, code);
    std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.name < b.name; });
    return {};
  }

  const base::Context& ctx_;
  int maxDepth_;
  int maxFiles_;
};

std::string extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return "(no extension)";
  return name.substr(dot);
}

}  // namespace

bool skippedDir(std::string_view name) {
  return std::find(kSkipDir.begin(), kSkipDir.end(), name) != kSkipDir.end();
}

bool skippedFile(std::string_view name) {
  return std::any_of(kSkipFile.begin(), kSkipFile.end(), [&](std::string_view s) { return name.ends_with(s); });
}

std::string formatSize(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  int64_t div = 1024;
  const char* units = "KMGTPE";
  int unit = 0;
  while (n / div >= 1024 && units[unit + 1] != '\0') {
    div *= 1024;
    unit++;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(div), units[unit]);
}

base::Result<std::string> fetchProjectStructure(const base::Context& ctx, const std::string& root, int maxDepth,
                                                int maxFiles) {
  Tree tree;
  Walker w(ctx, maxDepth, maxFiles);
  if (auto err = w.Walk(root, tree)) return err;
  if (!tree.hasEntries) return std::string("[empty]");

  int dirs = 0;
  int skippedDirs = 0;
  int files = 0;
  std::map<std::string, int> exts;
  for (const auto& e : tree.list) {
    if (e.dir) {
      dirs++;
      if (skippedDir(e.name)) skippedDirs++;
    } else {
      files++;
      exts[extension(e.name)]++;
    }
  }
  std::vector<std::pair<std::string, int>> byCount(exts.begin(), exts.end());
  std::stable_sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (byCount.size() > 10) byCount.resize(10);

  std::string out = "PROJECT SUMMARY:\n";
  // Walking never lists a file with a skipped suffix, so none is counted as skipped.
  out += fmt::format("- Total directories: {} (skipped: {})\n- Total files: {} (skipped: {})\n- File types:\n", dirs,
                     skippedDirs, files, 0);
  for (const auto& [ext, count] : byCount) out += fmt::format("  - {}: {} files\n", ext, count);
  out += "\nDIRECTORY STRUCTURE:\n";

  std::vector<bool> last;  // by level
  const size_t n = tree.list.size();
  for (size_t j = 0; j < n; j++) {
    if (ctx.IsDone()) return ctx.Err();
    const Entry& e = tree.list[j];
    const int d = e.depth;
    const bool isLast = j + 1 == n || tree.list[j + 1].depth < d;
    last.resize(d, false);
    last[d - 1] = isLast;
    std::string prefix;
    if (d > 1) {
      for (int level = 0; level <= d - 3; level++) prefix += last[level] ? "    " : "\u2502   ";
      prefix += isLast ? "\u2514\u2500\u2500 " : "\u251c\u2500\u2500 ";
    }
    const std::string name = d == 1 ? "./" + e.name : e.name;
    if (e.dir) {
      out += prefix + name + "/\n";
      if (skippedDir(e.name)) {
        out += prefix + "    ...\n";
      } else if (!e.nonEmpty) {
        out += prefix + "    [empty]\n";
      }
      continue;
    }
    if (e.fileIndex <= maxFiles) {
      out += fmt::format("{}{} ({})\n", prefix, name, formatSize(e.size));
    } else if (e.fileIndex == maxFiles + 1) {
      const int siblings = e.parent >= 0 ? tree.childCount[e.parent] : tree.rootChildren;
      out += fmt::format("{}... ({} more files not shown)\n", prefix, siblings - e.childIndex);
    }
  }
  return out;
}

}  // namespace norvak::askmate::references
