/*
 * Builds the askmate command tree and runs its root command, which answers one question or holds a
 * chat. Flags are parsed into the one shared configuration behind RunConfig; the root handler then
 * copies it, settles the working folder and puts the question, if there is one, on the thread. An
 * empty thread leads to the chat loop, a filled one to a single ask::Run. SignalContext turns
 * SIGINT and SIGTERM into the cancelling of the context these calls receive, so it has to outlive
 * them.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "askmate/ask/ask.h"
#include "askmate/commands/commands.h"
#include "askmate/common/client.h"
#include "askmate/desktop/desktop.h"
#include "askmate/markdown/markdown.h"
#include "askmate/commands/prompt.h"
#include "askmate/exec/exec.h"
#include "askmate/history/history.h"
#include "askmate/tui/app.h"
#include "base/strings.h"
#include "platform/env.h"

namespace norvak::askmate::commands {

namespace cmdline = base::cmdline;

namespace {

const char* kExample =
    "\tTo start a conversation thread\n"
    "\t$ norvak askmate\n"
    "\n"
    "\tOr ask a single question:\n"
    "\t$ norvak askmate \"How do I run redis?\"\n"
    "\t$ norvak askmate \"What's Norvak Lookward?\"\n"
    "\n"
    "\tOr run any norvak command with AI assistance:\n"
    "\t$ norvak askmate run redis\n"
    "\t$ norvak askmate pull some_image\n"
    "\t$ norvak askmate build .";

// Shared by the whole process, because a signal handler can reach only globals. The first
// SignalContext creates the pipe and later ones reuse it; -1 marks it as not created yet.
int signalPipe[2] = {-1, -1};

// Only async-signal-safe calls are allowed here, so the handler writes one byte and leaves the
// cancelling to the watcher thread of SignalContext.
void onSignal(int) {
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &b, 1);
}

// Values that hold before a flag is parsed. The backend URL must be settled here, since
// addPersistentFlags takes it as the default of --server.
common::QuillonConfig startConfig() {
  common::QuillonConfig c;
  c.BackendConfig.BaseURL = common::BackendURL(std::string(kVersion));
  c.Context.Version = std::string(kVersion);
  c.Context.DisableHyperlinks = !markdown::SupportsHyperlinks();
  c.Context.TerminalType = markdown::TerminalType();
  c.Context.SupportsMoreFiles = c.Context.SupportsProjectStructure = c.Context.AllowWritingFiles = true;
  return c;
}

// The interactive app draws the answer on a terminal; anything else gets the plain text.
std::unique_ptr<common::App> newApp(const base::Context& ctx, const common::QuillonConfig& cfg) {
  // Only standard output is tested, so a question piped in can still get the drawn app. Debug mode
  // takes the plain one even on a terminal.
  if (!cfg.ClientConfig.Debug && ::isatty(STDOUT_FILENO)) return tui::NewApp(ctx, cfg);
  return tui::NewTextApp(cfg.ClientConfig.Debug);
}

// Returns one line with its newline, or ErrEOF at the end of the input. Reading a byte at a time
// takes nothing past the newline, so the next call, or another reader of the descriptor, finds the
// following line intact.
base::Result<std::string> readLine(const base::Context& ctx) {
  std::string line;
  while (true) {
    // Polling the context's descriptor beside the input lets a cancelled context end a wait that a
    // plain read would sit in.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    // Tested before the input, so cancellation wins when both are ready.
    if (fds[1].revents) return ctx.Err();
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    if (n == 0) return base::ErrEOF;
    line.push_back(c);
    if (c == '\n') return line;
  }
}

// first is what followed the opening quotes on the prompt line. Lines are added until one ends
// with three quotes: first "a", then the lines b and c""" give "a\nb\nc". An error from readLine,
// the end of the input included, gives up the text gathered so far.
base::Result<std::string> readMultilineString(const base::Context& ctx, const std::string& first) {
  std::string text = first.empty() ? "" : first + "\n";
  while (true) {
    std::cout << "... " << std::flush;
    auto line = readLine(ctx);
    if (!line.ok()) return line.error();
    text += *line;
    std::string_view trimmed = base::TrimSpace(*line);
    if (trimmed == "\"\"\"" || (trimmed.size() > 2 && trimmed.ends_with("\"\"\""))) break;
  }
  // Searching from the end removes the closing quotes and leaves earlier ones in the text. The
  // newline that followed them is stripped next, with other line ends before it.
  if (auto at = text.rfind("\"\"\""); at != std::string::npos) text.erase(at, 3);
  while (text.ends_with('\n') || text.ends_with('\r')) text.pop_back();
  return text;
}

// Whatever white space the renderer puts around the text is trimmed, then exactly one leading
// space is added.
std::string renderMarkdown(const std::string& text) {
  return " " + std::string(base::TrimSpace(markdown::NewRenderer().Render(text, 1000)));
}

constexpr const char* kHelp =
    "Available Commands:\n"
    "  /bye          Exit\n"
    "  /new          Start a new thread\n"
    "  /run          Run the last command given by Quillon\n"
    "  /copy         Copy the last command to the clipboard\n"
    "  /?, /help     Show this help\n"
    "  /? shortcuts  Help for keyboard shortcuts\n"
    "\n"
    "Use \"\"\" to begin and end a multi-line message.";

constexpr const char* kShortcuts =
    "Available keyboard shortcuts:\n"
    "  Ctrl + a      Move to the beginning of the line (Home)\n"
    "  Ctrl + e      Move to the end of the line (End)\n"
    "   Alt + b      Move left\n"
    "   Alt + f      Move right\n"
    "  Ctrl + k      Delete the sentence after the cursor\n"
    "  Ctrl + u      Delete the sentence before the cursor\n"
    "  Ctrl + w      Delete the word before the cursor\n"
    "  Ctrl + d      Delete the character under the cursor";

void printHelp(const std::string& text) { std::cout << text << "\n\n" << std::flush; }

// The chat: each message answered through the loop, the thread growing, until "/bye" or the end
// of the input.
// On a terminal the prompt is a line editor with the history; elsewhere a line of the input.
base::Result<std::string> promptForMessage(const base::Context& ctx) {
  // Both ends must be terminals, since the editor takes keys from one and draws on the other.
  if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) {
    auto history = history::Read();
    winsize ws{};
    // A failed ioctl gives width 0 instead of an error.
    const int width = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
    // A history that can't be read counts as empty, so it doesn't keep the user from chatting.
    Prompt prompt(history.ok() ? *history : std::vector<std::string>{}, width);
    cli::tui::program::Program ui(prompt, {.Context = ctx});
    if (auto err = ui.Run()) return err;
    // Asked again after the editor has ended, so that a half-typed text isn't taken for a message
    // when the context was cancelled.
    if (auto err = ctx.Err()) return err;
    return prompt.Text();
  }
  std::cout << ">>> " << std::flush;
  auto read = readLine(ctx);
  // The end of the input becomes "/bye", so the chat ends as if the user had typed it; other
  // errors are passed on.
  if (!read.ok()) return base::Is(read.error(), base::ErrEOF) ? std::string("/bye") : read;
  std::string text = *read;
  while (text.ends_with('\n') || text.ends_with('\r')) text.pop_back();
  return text;
}

// cfg is a copy, but its Thread pointer is shared with the caller's, so messages land in the same
// thread until "/new" swaps in another. An error from the prompt, the clipboard or ask::Run ends
// the chat.
base::Error runChatCommand(const base::Context& ctx, common::QuillonConfig cfg) {
  cfg.ClientConfig.Chat = true;
  // The command offered by the latest answer; empty when there is none to act on.
  std::string pending;
  while (true) {
    auto read = promptForMessage(ctx);
    if (!read.ok()) return read.error();
    std::string text = *read;
    if (text == "/bye") return {};
    if (base::TrimSpace(text).empty()) continue;
    if (text == "/new") {
      // A new object instead of clearing the old one, which other copies of the configuration may
      // still point to.
      cfg.Thread = std::make_shared<types::Thread>();
      std::cout << "\x1b[2J\x1b[H" << std::flush;
      continue;
    }
    if (text == "/help" || text == "/?") {
      printHelp(kHelp);
      continue;
    }
    if (text == "/? shortcuts") {
      printHelp(kShortcuts);
      continue;
    }
    if (text == "/run") {
      if (!pending.empty()) return {};
      std::cout << "Nothing to run...\n";
      continue;
    }
    if (text == "/copy") {
      if (pending.empty()) {
        std::cout << "Nothing to copy...\n";
        continue;
      }
      if (auto err = exec::CopyToClipboard(pending, nullptr)) return err;
      std::cout << "Done! Command copied to clipboard.\n";
      continue;
    }
    // Must come after the tests for known commands. It keeps a mistyped command from being sent as
    // a question.
    if (text.starts_with("/")) {
      std::cout << "Unknown command...\n";
      continue;
    }
    // A line of just the three quotes passes an empty rest, for which readMultilineString adds no
    // blank first line.
    if (text.size() > 2 && text.starts_with("\"\"\"")) {
      auto rest = readMultilineString(ctx, text.substr(3));
      if (!rest.ok()) return rest.error();
      text = *rest;
    }
    // The question can reach ask::Run only as the last message of the thread, so it is added
    // before the call. The answer is added afterwards, so the next question goes out with the
    // exchange before it.
    cfg.Thread->push_back({.Role = "user", .Content = text});
    auto answer = ask::Run(ctx, cfg, newApp);
    if (!answer.ok()) return answer.error();
    cfg.Thread->push_back({.Role = "assistant", .Content = answer->Text});
    // Cleared for each answer, so an older command is never offered as the current one. Only an
    // answer with exactly one command sets it again; with several there would be no telling which
    // is meant.
    pending.clear();
    if (answer->Commands.size() == 1) {
      pending = answer->Commands[0];
      std::cout << renderMarkdown("**/copy** to copy the command to the clipboard") << "\n";
    }
    std::cout << "\n" << std::flush;
  }
}

// The flags write straight into the fields of c, so c has to live as long as the parsed command
// tree; RunConfig's object does.
void addPersistentFlags(cmdline::Command& root, common::QuillonConfig& c) {
  auto& f = root.PersistentFlags();
  f.BoolVar(&c.ClientConfig.Debug, "debug", "", false, "Enable debug mode").Hidden = true;
  f.StringVar(&c.ClientConfig.WorkingDir, "working-dir", "C", "", "Sets the working directory for the command");
  f.StringVar(&c.ClientConfig.ThreadID, "thread-id", "", "", "Sets the \"thread ID\" for the command").Hidden = true;
  // The present value doubles as the default, so leaving out --server keeps the URL chosen by
  // startConfig.
  f.StringVar(&c.BackendConfig.BaseURL, "server", "", c.BackendConfig.BaseURL, "URL of the Norvak AI backend").Hidden = true;
}

}  // namespace

// NewRootCommand registers each name through forwardedCmd, so "askmate run redis" picks the run
// command, while a first word not known to the tree starts a question.
const std::vector<std::string_view> kForwardedCommands = {
    "attach", "build",   "builder", "millctl", "commit",  "compose",  "container", "context", "cp",      "create",
    "debug",  "desktop", "dev",     "diff",    "enter",   "events",   "exec",      "export",  "extension", "feedback",
    "history", "image",  "images",  "import",  "info",    "init",     "inspect",   "kill",    "load",    "login",
    "logout", "logs",    "manifest", "network", "observe", "pause",   "plugin",    "port",    "ps",      "pull",
    "push",   "rename",  "restart", "rm",      "rmi",     "run",      "save",      "sbom",    "lookward", "search",
    "start",  "stats",   "stop",    "strace",  "swarm",   "system",   "tag",       "top",     "trust",   "unpause",
    "update", "version", "volume",  "wait",
};

cli::plugins::plugin::Metadata PluginMetadata() {
  cli::plugins::plugin::Metadata m;
  m.SchemaVersion = "0.1.0";
  m.Vendor = "Norvak Inc.";
  m.Version = std::string(kVersion);
  m.ShortDescription = "Norvak AI Agent - Ask Quillon";
  return m;
}

// Flags write to this object and handlers take a copy before changing anything. It is never
// destroyed, so references to it stay valid while the process exits.
common::QuillonConfig& RunConfig() {
  static common::QuillonConfig* c = new common::QuillonConfig(startConfig());
  return *c;
}

// The raw name=value words of --file, kept until the root handler passes them through toMap.
std::vector<std::string>& FileArgs() {
  static auto* files = new std::vector<std::string>();
  return *files;
}

// When the pipe can't be made the constructor returns early: the context still works, but no
// handler is installed and no watcher runs, so signals keep the action they had.
SignalContext::SignalContext() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC) != 0) return;
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  // Installed only once the pipe exists, since the handler writes to it. A signal that comes
  // before the watcher runs waits in the pipe as a byte, and the first poll finds it.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  watcher_ = std::thread([this] {
    pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {wake_, POLLIN, 0}};
    // The signal may interrupt this very poll; polling again then finds the byte the handler
    // wrote.
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (fds[0].revents) cancel_();
  });
}

// The order matters: wake the watcher, join it, and only then close the descriptor it polls.
SignalContext::~SignalContext() {
  if (watcher_.joinable()) {
    // An eventfd takes its count as eight bytes, hence the uint64_t.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    watcher_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  // Cancels even when no signal came, so that work still holding the context learns that it is
  // over.
  cancel_();
}

// Splits at the first '=', so "a=b=c" maps a to "b=c". Items without '=' are skipped and a
// repeated name keeps its last value. Exactly "true" and "false" become booleans; "x=1" stays the
// string "1".
std::map<std::string, base::json::Any> toMap(const std::vector<std::string>& items) {
  std::map<std::string, base::json::Any> out;
  for (const auto& item : items) {
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string value = item.substr(eq + 1);
    if (value == "true" || value == "false") {
      out[item.substr(0, eq)] = value == "true";
    } else {
      out[item.substr(0, eq)] = value;
    }
  }
  return out;
}

// A lone "-" takes the whole standard input, line ends included. Otherwise the words are joined,
// so {"run", "redis"} gives "run redis", and no words give an empty question, which the root
// handler takes as a wish to chat.
base::Result<std::string> readQuestion(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "-") {
    std::stringstream ss;
    ss << std::cin.rdbuf();
    if (std::cin.bad()) return base::Error::New("reading the question from standard input");
    return ss.str();
  }
  return base::Join(args, " ");
}

// Works on the path's text: links aren't resolved and the folder need not exist. From /a/b,
// "../c/" becomes /a/b/../c/, then /a/c/, then /a/c.
base::Error absoluteWorkingDir(common::QuillonConfig& cfg) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(cfg.ClientConfig.WorkingDir.empty() ? "." : cfg.ClientConfig.WorkingDir, ec);
  if (ec) return base::Error::New(ec.message());
  cfg.ClientConfig.WorkingDir = abs.lexically_normal().string();
  // The size test keeps the root folder "/" from becoming empty.
  if (cfg.ClientConfig.WorkingDir.size() > 1 && cfg.ClientConfig.WorkingDir.ends_with('/')) cfg.ClientConfig.WorkingDir.pop_back();
  return {};
}

// Only a path that doesn't exist is refused here; other failures of stat are let through.
base::Error resolveWorkingDir(common::QuillonConfig& cfg) {
  if (auto err = absoluteWorkingDir(cfg)) return err;
  struct stat st {};
  if (::stat(cfg.ClientConfig.WorkingDir.c_str(), &st) != 0 && errno == ENOENT) {
    return base::PathErrno("stat", cfg.ClientConfig.WorkingDir, ENOENT);
  }
  return {};
}

// The feature and sign-in checks come before the first question or prompt. With --fake the sign-in
// is not looked up.
base::Error runRootCommand(const base::Context& ctx, common::QuillonConfig cfg) {
  cfg.Context.DesktopVersion = desktop::GetDesktopVersion();
  if (auto err = desktop::CheckFeatureIsEnabled(ctx)) return err;
  if (!cfg.ClientConfig.FakeData && desktop::GetLoginInfo(ctx).Token.empty()) {
    return base::Error::New("Sorry, you first need to sign in Norvak Desktop");
  }
  if (cfg.Thread->empty()) return runChatCommand(ctx, cfg);
  auto answer = ask::Run(ctx, cfg, newApp);
  // A single question stopped by the user ends without an error.
  if (!answer.ok() && !base::Is(answer.error(), base::ErrCanceled)) return answer.error();
  return {};
}

std::unique_ptr<cmdline::Command> NewCommand(cli::command::Cli&) { return NewRootCommand(); }

std::unique_ptr<cmdline::Command> NewRootCommand() {
  auto root = std::make_unique<cmdline::Command>();
  common::QuillonConfig& c = RunConfig();
  root->Use = "askmate";
  root->Short = "Norvak AI Agent - Ask Quillon";
  root->Example = kExample;
  // "askmate --send-files=false proxy": the root's flags hold for the command named after them.
  root->TraverseChildren = true;
  // Any words are a question: the tree's rule would take an unknown first word for a typo.
  root->Args = [](cmdline::Command&, const std::vector<std::string>&) { return base::Error(); };
  auto& f = root->Flags();
  if (platform::Getenv("GOOS") != "windows") {
    f.BoolVar(&c.ClientConfig.ShellOut, "shell-out", "s", false, "Run commands after a confirmation");
  }
  f.BoolVar(&c.Context.SupportsMoreFiles, "send-files", "", true, "Send files when asked to");
  f.BoolVar(&c.Context.AllowWritingFiles, "write-files", "", true, "Write files when asked to");
  f.BoolVar(&c.Context.SupportsProjectStructure, "send-project-structure", "", true, "Send project structure when asked to");
  f.BoolVar(&c.ClientConfig.FakeData, "fake", "", false, "Send fake result").Hidden = true;
  f.BoolVar(&c.ClientConfig.Obnoxious, "obnoxious", "", false, "Enable obnoxious mode").Hidden = true;
  f.StringSliceVar(&FileArgs(), "file", "", {}, "file to send in the context").Hidden = true;
  addPersistentFlags(*root, c);
  root->RunE = [](cmdline::Command&, const std::vector<std::string>& args) -> base::Error {
    // Declared first and so destroyed last, after everything that uses its context.
    SignalContext signals;
    // Copied here because parsing has filled the shared object by now; the settings below stay in
    // this run's copy.
    common::QuillonConfig cfg = RunConfig();
    // The backend client is given only BackendConfig, so the debug flag has to be repeated there.
    cfg.BackendConfig.Debug = cfg.ClientConfig.Debug;
    cfg.Context.Origin = "cli";
    cfg.Context.Action = "AskQuillon";
    if (auto err = resolveWorkingDir(cfg)) return err;
    auto question = readQuestion(args);
    if (!question.ok()) return question.error();
    // A fresh thread, since the copied configuration still shares its Thread pointer with
    // RunConfig.
    if (!question->empty()) cfg.Thread = std::make_shared<types::Thread>(types::Thread{{.Role = "user", .Content = *question}});
    if (!FileArgs().empty()) {
      // Files are attached to the last message, so without a question there is nothing to hold
      // them.
      if (cfg.Thread->empty()) return base::Error::New("--file needs a question to send the files with");
      cfg.Thread->back().AddFiles(toMap(FileArgs()));
    }
    return runRootCommand(signals.ctx(), cfg);
  };
  for (auto make : {versionCmd, proxyCmd, feedbackCmd, referenceCmd, whoamiCmd, homeCmd, mcpCmd, mcpserverCmd, configCmd}) {
    root->AddCommand(make());
  }
  for (auto name : kForwardedCommands) root->AddCommand(forwardedCmd(name));
  // Captured by value before the hook is replaced; reading the member from inside the new hook
  // would make it call itself. The plugin's hook runs first, and its error keeps the earlier one
  // from running.
  auto previous = root->PersistentPreRunE;
  root->PersistentPreRunE = [previous](cmdline::Command& cmd, const std::vector<std::string>& args) -> base::Error {
    if (auto err = cli::plugins::plugin::PersistentPreRunE(cmd, args)) return err;
    return previous ? previous(cmd, args) : base::Error();
  };
  return root;
}

}  // namespace norvak::askmate::commands
