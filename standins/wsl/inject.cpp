/*
 * Changes the mount table or a file of a running VM from outside, by entering the mount namespace
 * of its first process. Each of the three entry points checks its paths, builds its strings and
 * step names, then hands a body of system calls to InChild. The forked child switches namespace
 * and works there, while the caller stays in its own and gets back an error text, empty on
 * success. What must cross from one namespace to another goes as an open descriptor, so the order
 * of opening, entering and mounting matters.
 */
#include "standins/wsl/inject.h"

#include <fcntl.h>
#include <linux/mount.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::wsl {
namespace {

// Sent through the pipe as raw bytes, so it must stay free of pointers and owning members. Steps
// count from 1; 0 means success.
struct Failure {
  int step = 0;
  int err = 0;
};

// Runs `body` in a forked child (a child may change its mount namespace; its parent, with
// its threads, may not). The body makes system calls only and answers the failed step's
// number and errno, or step 0. `steps` name the steps for the error text.
template <typename F>
std::string InChild(const std::vector<std::string>& steps, F body) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return strerror(errno);
  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    close(p[0]);
    close(p[1]);
    return strerror(err);
  }
  if (child == 0) {
    close(p[0]);
    Failure f = body();
    // Success writes nothing: the parent then reads end of file, n being 0.
    if (f.step != 0) [[maybe_unused]] auto n = write(p[1], &f, sizeof f);
    _exit(f.step == 0 ? 0 : 1);
  }
  // Must come before the read: while the parent holds a write end, a silent child would never give
  // end of file.
  close(p[1]);
  Failure f;
  ssize_t n;
  do n = read(p[0], &f, sizeof f);
  while (n < 0 && errno == EINTR);
  close(p[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Step 5 picks steps[4], so each body's numbers must follow the order of its list.
  if (n == static_cast<ssize_t>(sizeof f) && f.step > 0 && f.step <= static_cast<int>(steps.size())) {
    return steps[f.step - 1] + ": " + strerror(f.err);
  }
  // Catches a child that ended without a report, for instance killed by a signal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the mount helper failed";
  return "";
}

// Every folder from the root down to path, itself included ("/a", "/a/b").
std::vector<std::string> Prefixes(const std::string& path) {
  // Empty parts are skipped: "/a//b/" gives "/a" and "/a/b", and "/" gives an empty list.
  std::vector<std::string> out;
  std::string cur;
  for (auto& part : base::Split(path, "/")) {
    if (part.empty()) continue;
    cur += "/" + part;
    out.push_back(cur);
  }
  return out;
}

// Makes each missing folder. Unless links are followed, none may be anything but a folder: a
// mount point's link could lead elsewhere. (Inside a distribution links resolve within its root,
// as "/sbin" to "usr/sbin" does.)
int MakeFolders(const std::vector<std::string>& folders, bool followLinks = false) {
  for (const std::string& d : folders) {
    // EEXIST says only that something has the name; the check below finds out whether it is a
    // folder.
    if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    struct stat st;
    if ((followLinks ? stat(d.c_str(), &st) : lstat(d.c_str(), &st)) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  return 0;
}

// Entering also moves the process's root and working folder to the namespace's root, so absolute
// paths used afterwards resolve inside the VM.
int EnterMountNamespace(int nsfd) { return setns(nsfd, CLONE_NEWNS) == 0 ? 0 : errno; }

std::string NamespacePath(pid_t pid) { return base::Sprintf("/proc/%d/ns/mnt", pid); }

// Refuses ".." anywhere, even within a name such as "/a..b".
bool Absolute(const std::string& path) { return !path.empty() && path[0] == '/' && path.find("..") == std::string::npos; }

}  // namespace

std::string InjectBind(pid_t pid1, const std::string& source, const std::string& target, bool shared) {
  if (!Absolute(target)) return "invalid target " + target;
  // Strings are built before the fork, since another thread could hold the allocator's lock at
  // that moment and the child would wait for it forever.
  const std::string ns = NamespacePath(pid1);
  const auto folders = Prefixes(target);
  const std::vector<std::string> steps = {"copying " + source, "making the copy private", "opening " + ns,
                                          "entering the distribution", "making " + target, "mounting " + target,
                                          "sharing " + target};
  return InChild(steps, [&]() -> Failure {
    // Taken before entering, while source still names a host folder. The detached copy lives on in
    // the descriptor.
    int tree = static_cast<int>(
        syscall(SYS_open_tree, AT_FDCWD, source.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
    if (tree < 0) return {1, errno};
    // A copy of a shared mount of the host would carry the VM's later mounts back to the host.
    mount_attr attr{};
    attr.propagation = MS_PRIVATE;
    if (syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0) {
      return {2, errno};
    }
    int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return {3, errno};
    if (int err = EnterMountNamespace(nsfd)) return {4, err};
    if (int err = MakeFolders(folders)) return {5, err};
    if (syscall(SYS_move_mount, tree, "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) return {6, errno};
    // Only possible once the tree is attached, as it goes by the target's path. Without MS_REC it
    // changes the top mount alone.
    if (shared && mount(nullptr, target.c_str(), nullptr, MS_SHARED, nullptr) != 0) return {7, errno};
    return {};
  });
}

std::string InjectPeer(pid_t donor, const std::string& donor_path, pid_t pid1, const std::string& target) {
  if (!Absolute(target) || !Absolute(donor_path)) return "invalid target " + target;
  const std::string from = NamespacePath(donor), to = NamespacePath(pid1);
  const auto folders = Prefixes(target);
  const std::vector<std::string> steps = {"opening " + from, "opening " + to, "entering the running distribution",
                                          "copying " + donor_path, "entering the distribution",
                                          "making " + target, "mounting " + target};
  return InChild(steps, [&]() -> Failure {
    // Both namespaces are opened first: after entering the donor's, "/proc" would be the donor's
    // own.
    int fromfd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fromfd < 0) return {1, errno};
    int tofd = open(to.c_str(), O_RDONLY | O_CLOEXEC);
    if (tofd < 0) return {2, errno};
    if (int err = EnterMountNamespace(fromfd)) return {3, err};
    // The copy's propagation is left alone, unlike in InjectBind: a clone of a shared mount joins
    // its peer group, which is the link wanted here.
    int tree = static_cast<int>(
        syscall(SYS_open_tree, AT_FDCWD, donor_path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
    if (tree < 0) return {4, errno};
    if (int err = EnterMountNamespace(tofd)) return {5, err};
    if (int err = MakeFolders(folders)) return {6, err};
    if (syscall(SYS_move_mount, tree, "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) return {7, errno};
    return {};
  });
}

std::string InjectProgram(pid_t pid1, const std::string& path, const std::string& content, const std::string& marker) {
  if (!Absolute(path) || path.back() == '/') return "invalid path " + path;
  const std::string ns = NamespacePath(pid1);
  auto folders = Prefixes(path);
  // The last prefix is the file itself: "/sbin/mount.drvfs" leaves only "/sbin" to make.
  folders.pop_back();
  const std::string staged = path + ".new";
  const std::vector<std::string> steps = {"opening " + ns, "entering the distribution", "making the folder of " + path,
                                          "reading " + path, "writing " + path};
  return InChild(steps, [&]() -> Failure {
    int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return {1, errno};
    if (int err = EnterMountNamespace(nsfd)) return {2, err};
    if (int err = MakeFolders(folders, true)) return {3, err};
    // With O_NOFOLLOW a link at path fails with ELOOP, not ENOENT, so it ends as a "reading" error
    // and is not replaced.
    int old = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (old >= 0) {
      char head[4096];
      ssize_t n = read(old, head, sizeof head);
      close(old);
      // The distribution's own program stays.
      if (n < static_cast<ssize_t>(marker.size()) || std::memcmp(head, marker.data(), marker.size()) != 0) return {};
      // Already up to date. Content longer than the buffer cannot match and is written anew each
      // time.
      if (n == static_cast<ssize_t>(content.size()) && std::memcmp(head, content.data(), content.size()) == 0) return {};
    } else if (errno != ENOENT) {
      return {4, errno};
    }
    int fd = open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
    if (fd < 0) return {5, errno};
    ssize_t w = write(fd, content.data(), content.size());
    int err = errno;
    // The mode given to open is cut by the umask, so fchmod sets it in full.
    if (w != static_cast<ssize_t>(content.size()) || fchmod(fd, 0755) != 0 || close(fd) != 0) {
      unlink(staged.c_str());
      // The saved errno counts only when write itself failed; a short write, or a failed fchmod or
      // close, becomes EIO.
      return {5, w < 0 ? err : EIO};
    }
    // The rename swaps the file in one step, so a process starting the program finds the old or
    // the new one whole.
    if (rename(staged.c_str(), path.c_str()) != 0) return {5, errno};
    return {};
  });
}

}  // namespace norvak::wsl
