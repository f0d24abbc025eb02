// The engine command-line program's stand-in, as the product installs it (norvak.exe) and as a
// remote host runs it for an ssh engine address: the global flags, "system dial-stdio", which
// relays its standard input and output to the engine's socket, and "context use", which makes a
// context of the user's store current. Run under the name
// "nerdctl" or "finch", it plays that program for the cluster library's nerdctl provider.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "base/format.h"
#include "cli/command/cli.h"
#include "cli/flags/options.h"
#include "standins/launchrecord/launchrecord.h"
#include "standins/norvakcli/composerun.h"
#include "standins/norvakcli/extensions.h"
#include "standins/norvakcli/kubox.h"

namespace {

using namespace norvak;

base::Result<int> dialUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return base::Errorf("socket path too long: %s", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errno(errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int e = errno;
    ::close(fd);
    return base::PathErrno("dial unix", path, e);
  }
  return fd;
}

// Copies both ways until both directions have ended; each end is passed on as a half-close.
base::Error relay(int conn) {
  bool inOpen = true, connOpen = true;
  char buf[64 * 1024];
  while (inOpen || connOpen) {
    pollfd fds[2] = {{inOpen ? STDIN_FILENO : -1, POLLIN, 0}, {connOpen ? conn : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    const auto pump = [&](int from, int to, bool& open, bool toSocket) -> base::Error {
      const ssize_t n = ::read(from, buf, sizeof(buf));
      if (n < 0) return errno == EINTR ? base::Error() : base::Errno(errno);
      if (n == 0) {
        open = false;
        if (toSocket) ::shutdown(to, SHUT_WR);
        else ::close(to);
        return {};
      }
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          return base::Errno(errno);
        }
        off += w;
      }
      return {};
    };
    if (inOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (auto err = pump(STDIN_FILENO, conn, inOpen, true)) return err;
    }
    if (connOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (auto err = pump(conn, STDOUT_FILENO, connOpen, false)) return err;
      if (!connOpen) return {};  // the engine is done: nothing more can be answered
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Started by podman-compose as its podman during "compose run": not a command of this tool.
  if (auto status = standins::norvakcli::RunAsComposePodman(argc, argv)) return *status;
  cli::flags::ClientOptions opts;
  base::cmdline::Command root;
  root.Use = "norvak [OPTIONS] COMMAND [ARG...]";
  root.Short = "A self-sufficient runtime for containers";
  root.SilenceUsage = true;
  opts.InstallFlags(root.PersistentFlags());

  auto system = std::make_unique<base::cmdline::Command>();
  system->Use = "system";
  system->Short = "Manage Norvak";
  auto dial = std::make_unique<base::cmdline::Command>();
  dial->Use = "dial-stdio";
  dial->Short = "Proxy the stdio stream to the daemon connection. Should not be invoked manually.";
  dial->Args = base::cmdline::NoArgs;
  dial->RunE = [&](base::cmdline::Command& cmd, const std::vector<std::string>&) -> base::Error {
    opts.SetDefaultOptions(cmd.AllFlags());
    auto cli = cli::command::NewNorvakCli();
    if (!cli.ok()) return cli.error();
    if (auto err = (*cli)->Initialize(opts)) return err;
    const std::string host = (*cli)->NorvakEndpoint().Host;
    if (!host.starts_with("unix://")) return base::Errorf("dial-stdio: unsupported engine address %s", host);
    auto conn = dialUnix(host.substr(7));
    if (!conn.ok()) return conn.error();
    base::Error err = relay(*conn);
    ::close(*conn);
    return err;
  };
  system->AddCommand(std::move(dial));
  root.AddCommand(std::move(system));

  auto context = std::make_unique<base::cmdline::Command>();
  context->Use = "context";
  context->Short = "Manage contexts";
  auto use = std::make_unique<base::cmdline::Command>();
  use->Use = "use CONTEXT";
  use->Short = "Set the current norvak context";
  use->Args = base::cmdline::ExactArgs(1);
  use->RunE = [&](base::cmdline::Command& cmd, const std::vector<std::string>& args) -> base::Error {
    opts.SetDefaultOptions(cmd.AllFlags());
    // The context being replaced need not be valid: it is only read back from the file.
    opts.Context = cli::command::DefaultContextName;
    auto cli = cli::command::NewNorvakCli();
    if (!cli.ok()) return cli.error();
    if (auto err = (*cli)->Initialize(opts)) return err;
    const std::string& name = args[0];
    if (name != cli::command::DefaultContextName) {
      if (auto meta = (*cli)->ContextStore()->GetMetadata(name); !meta.ok()) return meta.error();
    }
    auto& file = (*cli)->ConfigFile();
    // The default context is the absence of one.
    file.CurrentContext = name == cli::command::DefaultContextName ? "" : name;
    if (auto err = file.Save()) return err;
    std::printf("%s\n", name.c_str());
    std::fprintf(stderr, "Current context is now \"%s\"\n", name.c_str());
    return {};
  };
  context->AddCommand(std::move(use));
  root.AddCommand(std::move(context));
  standins::norvakcli::AddExtensionCommands(root, opts);
  standins::launchrecord::Record("norvak", argc, argv).IgnoreError();  // a lost record shows in the test that reads it
  opts.SetDefaultOptions(root.PersistentFlags());
  const std::string self = std::filesystem::path(argv[0]).filename();
  if (self == "nerdctl" || self == "finch") {
    return standins::norvakcli::RunNerdctl(self, std::vector<std::string>(argv + 1, argv + argc), opts);
  }
  if (auto status = standins::norvakcli::RunKubox(std::vector<std::string>(argv + 1, argv + argc), opts)) return *status;

  root.SetArgs(std::vector<std::string>(argv + 1, argv + argc));
  return root.Execute() ? 1 : 0;
}
