#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <thread>

#include "askmate/ask/ask.h"
#include "askmate/commands/commands.h"
#include "askmate/desktop/desktop.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/env.h"

namespace norvak::askmate::commands {

namespace cmdline = base::cmdline;

namespace {

// A thread the UI sends holds the conversation and its files; more is no thread of ours.
constexpr size_t kMaxThread = 16 << 20;

// The end of the engine program's error output, which the assistant is asked about.
constexpr size_t kLogTail = 4096;

struct ProxyFlags {
  std::string origin;
  std::string action;
  std::vector<std::string> files;
  std::string workingDir;
  bool obnoxious = false;
};

base::Error runProxy(const ProxyFlags& flags, const std::vector<std::string>& args) {
  if (flags.origin.empty() || flags.action.empty()) return base::Error::New("origin and action are required");
  common::QuillonConfig cfg = RunConfig();
  cfg.Context.Origin = flags.origin;
  cfg.Context.Action = flags.action;
  if (!flags.workingDir.empty()) cfg.ClientConfig.WorkingDir = flags.workingDir;
  cfg.ClientConfig.Obnoxious = cfg.ClientConfig.Obnoxious || flags.obnoxious;
  if (!args.empty()) {
    cfg.Thread = std::make_shared<types::Thread>(types::Thread{{.Role = "user", .Content = args[0]}});
  } else {
    // One JSON thread on standard input, read line by line until it is whole, so that the lines
    // after it stay for the confirmations.
    std::string text;
    for (std::string line; std::getline(std::cin, line);) {
      text += line + "\n";
      if (base::json::Any::accept(text)) break;
      if (text.size() > kMaxThread) return base::Error::New("the thread on standard input is longer than 16 MiB");
    }
    types::Thread thread;
    if (auto err = base::json::Unmarshal(text, thread)) return err;
    cfg.Thread = std::make_shared<types::Thread>(std::move(thread));
  }
  if (cfg.Thread->empty()) return base::Error::New("the thread holds no message to ask about");
  cfg.BackendConfig.Debug = cfg.ClientConfig.Debug;
  std::vector<std::string> files = FileArgs();
  files.insert(files.end(), flags.files.begin(), flags.files.end());
  if (!files.empty()) cfg.Thread->back().AddFiles(toMap(files));
  SignalContext signals;
  // An empty one stays so: the answer asks the client for it.
  if (!cfg.ClientConfig.WorkingDir.empty()) {
    if (auto err = absoluteWorkingDir(cfg)) return err;
  }
  cfg.Context.DesktopVersion = desktop::GetDesktopVersion();
  if (auto err = desktop::CheckFeatureIsEnabled(signals.ctx())) return err;
  base::Error err = ask::ProxyOut(signals.ctx(), std::cout, std::cin, cfg);
  if (cfg.ClientConfig.Debug) std::cout << (err ? err.Message() : "<nil>") << std::endl;
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> proxyCmd() {
  auto c = std::make_unique<cmdline::Command>();
  auto flags = std::make_shared<ProxyFlags>();
  c->Use = "proxy";
  c->Short = "Run in proxy mode, for Norvak Desktop and VSCode";
  c->Hidden = true;
  auto& f = c->Flags();
  f.StringVar(&flags->origin, "origin", "", "", "Origin of the request");
  f.StringVar(&flags->action, "action", "", "", "Type of GUI action being performed");
  f.StringSliceVar(&flags->files, "file", "", {}, "file to send in the context");
  f.StringVar(&flags->workingDir, "working-dir", "C", "", "Sets the working directory for the command");
  f.BoolVar(&flags->obnoxious, "obnoxious", "", false, "Enable obnoxious mode").Hidden = true;
  c->RunE = [flags](cmdline::Command&, const std::vector<std::string>& args) { return runProxy(*flags, args); };
  return c;
}

std::unique_ptr<cmdline::Command> forwardedCmd(std::string_view name) {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = std::string(name);
  c->Short = base::Sprintf("norvak %s assisted by Norvak AI", name);
  c->Hidden = true;
  c->DisableFlagParsing = true;
  // The root's flags before the name were the root's (it traverses its children): the words
  // here are the engine's.
  c->RunE = [name = std::string(name)](cmdline::Command&, const std::vector<std::string>& args) -> base::Error {
    SignalContext signals;
    return forwardToNorvak(signals.ctx(), name, args);
  };
  return c;
}

base::Error forwardToNorvak(const base::Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  int parent = -1, child = -1;
  if (::openpty(&parent, &child, nullptr, nullptr, nullptr) != 0) return base::Errno(errno).Wrap("opening a terminal");
  std::string tail;
  std::thread copier([parent, &tail] {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(parent, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // EIO: every holder of the child end has closed it; the copy is complete.
      if (n <= 0) return;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(STDERR_FILENO, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) break;
        off += w;
      }
      tail.append(buf, static_cast<size_t>(n));
      if (tail.size() > kLogTail) tail.erase(0, tail.size() - kLogTail);
    }
  });
  std::vector<std::string> argv = {name};
  argv.insert(argv.end(), args.begin(), args.end());
  base::Command norvak(ctx, "norvak", argv);
  norvak.Stdin = base::Stdio::Inherit();
  norvak.Stdout = base::Stdio::Inherit();
  norvak.Stderr = base::Stdio::Fd(child);
  base::Error failed = norvak.Run();
  // Only the program may hold the child end now: once it has gone, the copy reads its end.
  ::close(child);
  copier.join();
  ::close(parent);
  if (!failed) return {};
  if (auto err = ctx.Err()) return err;
  std::cout << "\n\n✨ I see there's an error. Let me try and help you!\n" << std::flush;
  common::QuillonConfig cfg = RunConfig();
  cfg.Context.Origin = "cli";
  std::string action = name;
  if (!action.empty()) action[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(action[0])));
  cfg.Context.Action = "Fix" + action;
  const std::string question = base::Sprintf(
      "How can I fix this error? The command I ran is `norvak %s %s`\nBe as concise as possible.\nFavor a working "
      "command to a long explanation.\n\n<log>%s</log>",
      name, base::Join(args, " "), tail);
  cfg.Thread = std::make_shared<types::Thread>(types::Thread{{.Role = "user", .Content = question}});
  return runRootCommand(ctx, cfg);
}

}  // namespace norvak::askmate::commands
