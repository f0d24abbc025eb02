/*
 * Gets a kernel FUSE connection for a server and gives it up again. NewServer settles the options
 * and the mount point, obtains a device descriptor by mounting directly, by adopting an open
 * /dev/fd/N, or through the fusermount helper, and answers the first request itself before it
 * hands the server out. Closing ready tells WaitMount that the mount was made. Unmount retries
 * while the mount is busy, waits for the server to wind down and then clears mountPoint, so an
 * empty mountPoint stands for an unmounted server.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/panic.h"
#include "base/process.h"
#include "base/strings.h"
#include "fuse/request.h"
#include "fuse/server.h"

namespace norvak::fuse {

namespace {

// Descriptors 0 to 3 are never handed to the device or the socket pair: fusermount gets
// its socket as descriptor 3, which a dup onto itself would leave close-on-exec.
const bool reservedLowFds = [] {
  // open returns the lowest free number, so any free slot from 0 to 3 stays filled with /dev/null
  // and the first descriptor above 3 is closed again. With 0 to 2 in use, 3 is kept and 4 is
  // closed.
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0) base::ThrowPanic(fmt::format("open({}): {}", base::Quote("/dev/null"), base::Errno(errno).Message()));
    if (fd > 3) {
      ::close(fd);
      return true;
    }
  }
}();

// Removes dot segments and doubled or trailing slashes by text alone: "/a/b/../c//" gives "/a/c".
// A lone "/" is kept and an empty path becomes ".".
std::string cleanPath(const std::string& p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// The options are later joined with commas, so a comma inside a value needs a backslash, and so
// does a backslash itself: "a,b" becomes "a\,b".
std::string escapeOption(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == ',') out += "\\,";
    else out += c;
  }
  return out;
}

// A mount point "/dev/fd/N" (N > 0) names an already mounted FUSE device.
int magicFd(const std::string& mountPoint) {
  constexpr std::string_view prefix = "/dev/fd/";
  size_t slash = mountPoint.rfind('/');
  if (slash == std::string::npos || mountPoint.substr(0, slash + 1) != prefix) return -1;
  std::string_view tail = std::string_view(mountPoint).substr(slash + 1);
  // Nine digits at most keep n below 1000000000, so the sum cannot overflow an int.
  if (tail.empty() || tail.size() > 9) return -1;
  int n = 0;
  for (char c : tail) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n > 0 ? n : -1;
}

base::Result<std::string> findFusermount() {
  base::Result<std::string> last = base::Error::New("fusermount not found");
  for (const char* name : {"fusermount3", "/bin/fusermount3", "fusermount", "/bin/fusermount"}) {
    last = base::LookPath(name);
    if (last.ok()) return last;
  }
  return last;
}

int usableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return int(std::thread::hardware_concurrency());
}

int waitStatusOf(const base::Error& err) {
  if (auto* e = base::As<base::ExitError>(err)) {
    return e->exit_code >= 0 ? e->exit_code << 8 : e->signal;
  }
  return -1;
}

}  // namespace

std::vector<std::string> MountOptions::optionsStrings() const {
  std::vector<std::string> r;
  for (const auto& o : Options) r.push_back(escapeOption(o));
  if (AllowOther) r.push_back("allow_other");
  if (!FsName.empty()) r.push_back(escapeOption("fsname=" + FsName));
  if (!Name.empty()) r.push_back(escapeOption("subtype=" + Name));
  r.push_back(fmt::format("max_read={}", MaxWrite));
  return r;
}

Owner CurrentOwner() { return Owner{::getuid(), ::getgid()}; }

base::Result<std::unique_ptr<Server>> NewServer(RawFileSystem* fs, std::string mountPoint, const MountOptions* options) {
  (void)reservedLowFds;
  std::unique_ptr<Server> s(new Server());
  MountOptions o;
  if (options != nullptr) {
    o = *options;
  } else {
    o.MaxBackground = 12;
  }
  if (!o.Logger) o.Logger = StandardLogger();
  // Negative and zero both end as 131072 bytes, and anything above 1048576 is cut to that.
  if (o.MaxWrite < 0) o.MaxWrite = 0;
  if (o.MaxWrite == 0) o.MaxWrite = 0x20000;
  if (o.MaxWrite > 0x100000) o.MaxWrite = 0x100000;
  if (o.Name.empty()) {
    // The name ends up in a comma-separated option list or in the file system type, so commas are
    // replaced after the cut to 20 bytes.
    std::string name = fs->String().substr(0, 20);
    for (char& c : name) {
      if (c == ',') c = ';';
    }
    o.Name = name;
  }
  s->opts = o;
  s->debug = o.Debug;
  s->fileSystem = fs;
  s->maxReaders = std::clamp(usableProcessors(), 2, 16);
  // One read of the device must take a whole request, the largest write with its headers. The
  // kernel refuses buffers shorter than 8192 bytes.
  s->readBufferSize = std::max<size_t>(size_t(o.MaxWrite) + maxInputSize(), 8192);

  std::string mp = cleanPath(mountPoint);
  if (mp.empty() || mp[0] != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return base::Errno(ec.value());
    mp = cleanPath((cwd / mp).string());
  }
  s->mountPoint = mp;
  auto fd = s->mount();
  if (!fd.ok()) return fd.error();
  s->mountFd = *fd;

  // The kernel's first request on a new connection is INIT; it is answered here, on the caller's
  // thread, so a failed handshake makes NewServer fail.
  auto [req, st] = s->readRequest();
  if (st.Ok() && req != nullptr) st = s->handleRequest(req);
  if (!st.Ok()) {
    // A reader may already wait on the device: detach the mount so that it ends.
    if (magicFd(mp) < 0) ::umount2(mp.c_str(), MNT_DETACH);
    // Closing comes after Wait, since a reader still using the number could otherwise hit an
    // unrelated file opened in between.
    s->Wait();
    {
      std::lock_guard lock(s->tasksMu);
      s->tasks.clear();
    }
    ::close(s->mountFd);
    s->mountFd = -1;
    return base::Error::New(fmt::format("init: {}", st.String()));
  }
  fs->Init(s.get());
  {
    std::lock_guard lock(s->loopsMu);
    s->loops++;
  }
  return s;
}

// Direct mounting is tried first when either option asks for it; only the strict one turns its
// failure into the result, otherwise the magic descriptor or the helper follows. Each successful
// way closes ready once.
base::Result<int> Server::mount() {
  base::Result<int> fd = base::Error::New("no mount");
  int magic = magicFd(mountPoint);
  if (opts.DirectMount || opts.DirectMountStrict) {
    fd = mountDirect();
    if (fd.ok()) return fd;
    if (debug) logf(fmt::format("mount: failed to do direct mount: {}", fd.error().Message()));
    if (opts.DirectMountStrict) return fd;
  }
  if (magic > 0) {
    if (debug) logf(fmt::format("mount: magic mountpoint {}, using fd {}", base::Quote(mountPoint), magic));
    fd = magic;
  } else {
    fd = callFusermount();
    if (!fd.ok()) return fd;
  }
  ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
  ready.Close();
  return fd;
}

base::Result<int> Server::mountDirect() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", "/dev/fuse", errno);
  std::string source = opts.FsName.empty() ? opts.Name : opts.FsName;
  struct stat st;
  if (::stat(mountPoint.c_str(), &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::PathErrno("stat", mountPoint, e);
  }
  // The kernel ties the mount to the open device through fd=, and rootmode carries only the file
  // type bits: 40000 for a folder.
  std::vector<std::string> parts = {fmt::format("fd={}", fd), fmt::format("rootmode={:o}", st.st_mode & S_IFMT),
                                    fmt::format("user_id={}", ::geteuid()), fmt::format("group_id={}", ::getegid()),
                                    fmt::format("max_read={}", opts.MaxWrite)};
  for (const auto& o : opts.Options) parts.push_back(o);
  if (opts.AllowOther) parts.push_back("allow_other");
  std::string data = base::Join(parts, ",");
  unsigned long flags = opts.DirectMountFlags != 0 ? opts.DirectMountFlags : (MS_NOSUID | MS_NODEV);
  std::string type = "fuse." + opts.Name;
  if (debug) {
    logf(fmt::format("mount: {} {} {} {:x} {}", base::Quote(source), base::Quote(mountPoint), base::Quote(type), flags,
                     base::Quote(data)));
  }
  if (::mount(source.c_str(), mountPoint.c_str(), type.c_str(), flags, data.c_str()) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errno(e);
  }
  ready.Close();
  return fd;
}

// The helper mounts with its own rights and passes the device descriptor back over a socket pair
// as an SCM_RIGHTS message.
base::Result<int> Server::callFusermount() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return base::Errno(errno);
  struct Closer {
    int* fds;
    ~Closer() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } closer{sv};
  auto prog = findFusermount();
  if (!prog.ok()) return prog.error();
  std::vector<std::string> args = {mountPoint};
  auto optList = opts.optionsStrings();
  if (!optList.empty()) {
    args.push_back("-o");
    args.push_back(base::Join(optList, ","));
  }
  if (debug) logf(fmt::format("callFusermount: executing {} {}", base::Quote(*prog), base::Join(args, " ")));
  base::Command cmd(*prog, args);
  cmd.Env = std::vector<std::string>{"_FUSE_COMMFD=3"};
  cmd.Stdin = base::Stdio::Inherit();
  cmd.Stdout = base::Stdio::Inherit();
  cmd.Stderr = base::Stdio::Inherit();
  // The first extra file becomes descriptor 3 in the child, the number _FUSE_COMMFD names.
  cmd.ExtraFiles = {sv[1]};
  if (base::Error err = cmd.Run()) {
    int ws = waitStatusOf(err);
    if (ws < 0) return err;
    return base::Error::New(fmt::format("fusermount exited with code {}\n", ws));
  }

  char data[4];
  alignas(struct cmsghdr) char control[1024];
  struct iovec iov = {data, sizeof data};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // Close-on-exec is set as the descriptor arrives, leaving no gap in which another thread's
    // fork and exec could inherit it.
    n = ::recvmsg(sv[0], &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Errno(errno);
  std::vector<struct cmsghdr*> cmsgs;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) cmsgs.push_back(c);
  if (cmsgs.size() != 1) {
    return base::Error::New(fmt::format("getConnection: expect 1 control message, got {} messages", cmsgs.size()));
  }
  struct cmsghdr* c = cmsgs[0];
  if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) return base::Errno(EINVAL);
  size_t nfds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
  std::vector<int> fds(nfds);
  std::memcpy(fds.data(), CMSG_DATA(c), nfds * sizeof(int));
  if (nfds != 1) {
    for (int f : fds) ::close(f);
    return base::Error::New(fmt::format("getConnection: expect 1 fd, got [{}]", fmt::join(fds, " ")));
  }
  if (fds[0] < 0) return base::Error::New(fmt::format("getConnection: fd < 0: {}", fds[0]));
  return fds[0];
}

// Recv returns without an error once ready is closed. A /dev/fd/N name is no folder to poll, so it
// skips pollHack.
base::Error Server::WaitMount() {
  if (auto err = ready.Recv()) return *err;
  if (magicFd(mountPoint) > 0) return {};
  return pollHack(mountPoint);
}

base::Error Server::Unmount(const base::Context& ctx) {
  if (mountPoint.empty()) return {};
  if (magicFd(mountPoint) > 0) {
    return base::Error::New(fmt::format(
        "Cannot unmount magic mountpoint {}. Please use `fusermount -u REALMOUNTPOINT` instead.",
        base::Quote(mountPoint)));
  }
  base::Error err;
  auto delay = std::chrono::milliseconds(0);
  // Pauses of 5, 15, 35, 75 and 155 ms follow the failed attempts, 285 ms in all. The first
  // attempt runs even when ctx has already ended, and its error is then returned.
  for (int i = 0; i < 5; i++) {
    err = unmount();
    if (!err) break;
    delay = 2 * delay + std::chrono::milliseconds(5);
    if (ctx.WaitFor(delay)) break;
  }
  if (err) return err;
  Wait();
  // This comes last: a later Unmount sees the empty path and succeeds at once.
  mountPoint.clear();
  return {};
}

base::Error Server::unmount() {
  if (opts.DirectMount || opts.DirectMountStrict) {
    if (::umount2(mountPoint.c_str(), 0) == 0) return {};
    if (opts.DirectMountStrict) return base::Errno(errno);
  }
  auto prog = findFusermount();
  if (!prog.ok()) return prog.error();
  if (debug) logf(fmt::format("unmount: executing {} -u {}", base::Quote(*prog), base::Quote(mountPoint)));
  base::Command cmd(*prog, {"-u", mountPoint});
  std::string errText;
  cmd.Stderr = base::Stdio::Capture(&errText);
  base::Error err = cmd.Run();
  if (!errText.empty()) {
    return base::Error::New(fmt::format("{} (code {})\n", errText, err ? err.Message() : "<nil>"));
  }
  return err;
}

}  // namespace norvak::fuse
