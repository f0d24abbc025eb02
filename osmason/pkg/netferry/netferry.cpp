#include "osmason/pkg/netferry/netferry.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/task.h"
#include "base/time.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/waitdial/waitdial.h"
#include "osmason/pkg/common/pidfile/pidfile.h"
#include "platform/conn.h"

namespace norvak::osmason::netferry {
namespace {

namespace pidfile = ::norvak::osmason::common::pidfile;

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l(logger::ProcessLogger());
  return l;
}

// Init may still be making its socket: the file is there before it listens.
bool notYet(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return e == ENOENT || e == ECONNREFUSED;
}

}  // namespace

base::Error SendFileDescriptors(const netconn::FdConn& conn, std::string_view data, const std::vector<int>& fds) {
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  iovec iov{const_cast<char*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  // A blocking duplicate, so that the message goes in one call whatever the connection's mode.
  const int fd = ::fcntl(conn.Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::Wrap(base::Errno(errno), "can't access connection file");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ssize_t n;
  do {
    // A peer gone meanwhile is an error to report, not a signal that ends the program.
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  const int e = errno;
  ::close(fd);
  if (n < 0) return base::Errno(e);
  return {};
}

base::Result<std::unique_ptr<netconn::FdConn>> waitAndDialUnix(const base::Context& ctx, const std::string& path) {
  auto dial = [&path](const base::Context& c) { return platform::DialUnix(c, path); };
  auto conn = dial(ctx);
  if (conn.ok() || !notYet(conn.error())) return conn;
  return waitdial::WaitAndDial(
      ctx, path, dial,
      {.waiting = [&path] { log().Infof("%s: does not exist yet, waiting for it to be created", path); },
       .connected = [&path](base::Duration d) { log().Infof("%s: successfully connected after %s", path, d); },
       // init's socket is bound, then listens, then takes its mode: that change wakes a refused dial.
       .pauseAfterRefusal = false});
}

// ---- the command line ----

namespace {

struct Flags {
  std::string command;  // "guest", "kill", or empty
  std::string pidFile;
  bool help = false;
};

// A failure of the command line as the command tree reports it.
struct UsageError {
  std::string message;
  bool suggestHelp = false;  // an unknown command is followed by where help is
};

// Go's strconv.ParseBool.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Flags may stand before and after the command; "--" ends them. The debug flag and guest's
// "addr-fd" are accepted and change nothing.
std::optional<UsageError> parseArgs(const std::vector<std::string>& args, Flags& f) {
  // The command decides which flags exist, so it is found first; a flag's value is no command.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      if (i + 1 < args.size()) f.command = args[i + 1];
      break;
    }
    if (a == "--pid-file" || a == "--addr-fd") {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    f.command = a;
    break;
  }
  if (!f.command.empty() && f.command != "guest" && f.command != "kill") {
    return UsageError{base::Sprintf("unknown command %q for %q", f.command, "netferry"), true};
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    if (a == "-h" || a == "--help") {
      f.help = true;
      continue;
    }
    if (a[1] != '-') {
      // Short flags: only -d (debug), which may be given together with itself ("-dd").
      for (size_t k = 1; k < a.size(); ++k) {
        if (a[k] != 'd' && a[k] != 'h') return UsageError{base::Sprintf("unknown shorthand flag: '%c' in %s", a[k], a)};
        if (a[k] == 'h') f.help = true;
      }
      continue;
    }
    const size_t eq = a.find('=');
    const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const bool hasValue = eq != std::string::npos;
    if (name == "debug") {
      if (hasValue && !parseBool(a.substr(eq + 1))) {
        return UsageError{base::Sprintf("invalid argument %q for %q flag: strconv.ParseBool: parsing %q: invalid syntax",
                                        a.substr(eq + 1), "-d, --debug", a.substr(eq + 1))};
      }
      continue;
    }
    if (name == "pid-file" || (name == "addr-fd" && f.command == "guest")) {
      std::string value;
      if (hasValue) {
        value = a.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return UsageError{"flag needs an argument: --" + name};
      }
      if (name == "pid-file") f.pidFile = value;
      continue;
    }
    return UsageError{"unknown flag: --" + name};
  }
  return std::nullopt;
}

constexpr const char* kHelp =
    "Usage:\n"
    "  netferry [command]\n"
    "\n"
    "Available Commands:\n"
    "  guest       Establish connection to the host and setup service bridges as the guest\n"
    "  kill        Kill running instance of netferry\n"
    "\n"
    "Flags:\n"
    "  -d, --debug             \n"
    "  -h, --help              help for netferry\n"
    "      --pid-file string   file in which to put the pid\n";

// A context that SIGINT or SIGTERM ends, for as long as it lives; afterwards the signals act as
// they did before.
class signalContext {
 public:
  signalContext() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sfd_ = ::signalfd(-1, &set_, SFD_CLOEXEC);
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    ctx = c;
    cancel_ = cancel;
    task_ = base::Task("netferry signals", [this] {
      pollfd p[2] = {{sfd_, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      // Taken, so that it does not strike once the signals are unblocked again.
      signalfd_siginfo info{};
      if (p[0].revents & POLLIN) (void)!::read(sfd_, &info, sizeof info);
      cancel_();
    });
  }
  ~signalContext() {
    cancel_();
    task_.Join();
    ::close(sfd_);
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  signalContext(const signalContext&) = delete;
  signalContext& operator=(const signalContext&) = delete;

  base::Context ctx;

 private:
  sigset_t set_{}, old_{};
  int sfd_ = -1;
  base::CancelFunc cancel_;
  base::Task task_;
};

// A copy of fd in blocking mode: the reader and writer in the VM block on it.
int dupBlocking(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) ::fcntl(copy, F_SETFL, ::fcntl(copy, F_GETFL) & ~O_NONBLOCK);
  return copy;
}

std::string errnoText(int e) { return base::Errno(e).Message(); }

// The guest command; a non-empty result is the fatal line it ends with.
std::string guest(const Flags& f, signalContext& signals) {
  // So that kill finds this process; corehost names the file.
  if (!f.pidFile.empty()) {
    if (auto err = pidfile::Write(f.pidFile, ::getpid())) return base::Sprintf("writing pid file: %s", err);
  }
  const int in = dupBlocking(0);
  if (in < 0) return "dup stdin: " + errnoText(errno);
  const int out = dupBlocking(1);
  if (out < 0) return "dup stdout: " + errnoText(errno);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return "opening /dev/null: " + errnoText(errno);
  for (int target : {0, 1}) {
    if (::dup2(null, target) < 0) return base::Sprintf("dup2 /dev/null %d -> %d: %s", null, target, errnoText(errno));
  }
  ::close(null);
  const std::string path = std::string(kGuestServices) + "/" + kReceiveFDsSocket;
  auto conn = waitAndDialUnix(signals.ctx, path);
  if (!conn.ok()) return base::Sprintf("dialing %s: %s", path, conn.error());
  if (auto err = SendFileDescriptors(**conn, kHandOverMessage, {in, out})) return base::Sprintf("sending fds: %s", err);
  log().Info("sent fds so blocking forever");
  signals.ctx.Wait();
  (*conn)->Close().IgnoreError();  // init holds the descriptors now; this connection carried only them
  return "";
}

base::Error kill(const Flags& f) {
  if (f.pidFile.empty()) return base::Error::New("no pid file specified");
  std::string text;
  const int fd = ::open(f.pidFile.c_str(), O_RDONLY | O_CLOEXEC);
  bool readable = fd >= 0;
  char buf[256];
  for (ssize_t n; readable && (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readable = false;
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  if (!readable) {
    log().Info("nothing to kill");
    return {};
  }
  auto pid = pidfile::Parse(text);
  if (!pid.ok()) return pid.error();
  log().Infof("killing tunnelry-process %d", *pid);
  // The file outlives a netferry that died without clean-up, and its pid may be another
  // process's by now: only a netferry is killed.
  auto sent = pidfile::Signal(*pid, SIGKILL);
  if (!sent.ok()) return sent.error();
  if (!*sent) log().Info("nothing to kill");
  return {};
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  Flags f;
  base::Error failed;
  if (auto bad = parseArgs(args, f)) {
    std::fprintf(stderr, "Error: %s\n", bad->message.c_str());
    if (bad->suggestHelp) std::fprintf(stderr, "Run 'netferry --help' for usage.\n");
    failed = base::Error::New(bad->message);
  } else if (f.help || f.command.empty()) {
    // Only help goes to standard output, and the stream is not connected when help is asked for.
    std::fputs(kHelp, stdout);
  } else if (f.command == "guest") {
    std::string fatal;
    {
      signalContext signals;
      fatal = guest(f, signals);
    }
    if (!fatal.empty()) log().Fatal(fatal);
  } else if (auto err = kill(f)) {
    std::fprintf(stderr, "Error: %s\n", err.Message().c_str());
    failed = err;
  }
  if (failed) log().Fatal(failed);
  log().Info("shutting down successfully");
  return 0;
}

}  // namespace norvak::osmason::netferry
