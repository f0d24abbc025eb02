/*
 * Runs a plug-in as a program of its own: it wraps the plug-in's command in a root command,
 * handles the global flags and executes the tree. RunPlugin first installs a hook body in state
 * shared by the whole process. PersistentPreRunE runs that body once, for the command being
 * executed, to watch the socket, initialise the client and wrap the command in telemetry. The
 * metadata subcommand has a pre-run step of its own and so skips all this. RunMain turns the
 * resulting error into a message and an exit code.
 */
#include "cli/plugins/plugin/plugin.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/json.h"
#include "base/no_destructor.h"
#include "base/task.h"
#include "cli/command/telemetry.h"
#include "cli/connhelper/connhelper.h"
#include "platform/conn.h"
#include "platform/env.h"

namespace norvak::cli::plugins::plugin {
namespace cmdline = base::cmdline;
namespace {

// The one initialisation of the process: the tree's command and objects it works on, guarded
// so that whichever command asks first runs it and every later call sees its error.
struct hookState {
  std::mutex mu;
  // A once_flag cannot be reset, so installHook puts a new one in place. Shared ownership keeps
  // the old flag alive for a caller still inside call_once.
  std::shared_ptr<std::once_flag> once;
  base::Error err;
  std::function<base::Error(cmdline::Command&)> body;
};
hookState& hook() {
  static base::NoDestructor<hookState> h;
  return *h;
}

void installHook(std::function<base::Error(cmdline::Command&)> body) {
  std::lock_guard lock(hook().mu);
  hook().once = std::make_shared<std::once_flag>();
  hook().err = {};
  hook().body = std::move(body);
}

std::string envValue(std::string_view name) { return platform::Getenv(name); }

}  // namespace

base::Error PersistentPreRunE(cmdline::Command& cmd, const std::vector<std::string>&) {
  std::shared_ptr<std::once_flag> once;
  std::function<base::Error(cmdline::Command&)> body;
  {
    std::lock_guard lock(hook().mu);
    once = hook().once;
    body = hook().body;
  }
  if (!once) return {};
  // Called without holding the mutex, because the lambda locks it to store err and would otherwise
  // deadlock. Callers that arrive meanwhile wait in call_once and then read the stored error.
  std::call_once(*once, [&] {
    base::Error err = body(cmd);
    std::lock_guard lock(hook().mu);
    hook().err = err;
  });
  std::lock_guard lock(hook().mu);
  return hook().err;
}

// Without the variable or a connection this does nothing, and onClose is not called. Otherwise a
// background task waits for the other end to close.
void ConnectAndWait(std::function<void()> onClose) {
  const std::string path = envValue("NORVAK_CLI_PLUGIN_SOCKET");
  if (path.empty()) return;
  auto conn = platform::DialUnix(base::Context::Background(), path);
  if (!conn.ok()) return;
  std::shared_ptr<netconn::FdConn> c(std::move(*conn));
  base::ProcessTasks().Go("plugin-socket", [c, onClose = std::move(onClose)](const base::Context& ctx) {
    // Closing the connection when the process stops wakes the read below.
    auto stop = base::AfterFunc(ctx, [c] { c->Close().IgnoreError(); });  // its error: the socket has gone
    char b;
    for (;;) {
      // Bytes that arrive are discarded; only the end of the stream or an error leaves the loop.
      auto n = c->Read(&b, 1);
      if (!n.ok() || *n == 0) break;
    }
    // When this process is stopping, the read was ended by the Close above and not by the other
    // end, so onClose is skipped.
    if (!ctx.Err()) onClose();
  });
}

// Keeps the arguments before the plug-in's name, so that the started program gets the same global
// flags: for a plug-in hint, "--context remote hint run" becomes "--context remote system
// dial-stdio".
std::pair<std::string, std::vector<std::string>> dialStdioCommand(const std::vector<std::string>& processArgs,
                                                                  const std::string& pluginName) {
  std::string program = envValue("NORVAK_CLI_PLUGIN_ORIGINAL_CLI_COMMAND");
  if (program.empty()) program = "norvak";
  std::vector<std::string> args;
  for (const std::string& a : processArgs) {
    if (a == pluginName) break;
    args.push_back(a);
  }
  args.push_back("system");
  args.push_back("dial-stdio");
  return {program, args};
}

// Returns empty text on failure. A successful result ends in a newline, so the caller can tell the
// two apart.
std::string MarshalMetadata(const Metadata& meta) {
  std::string compact;
  base::json::Writer w(compact, false);
  if (base::Error err = w.Value(meta)) return "";
  std::string out;
  if (base::Error err = base::json::Indent(out, compact, "", "     ")) return "";
  return out + "\n";
}

std::unique_ptr<cmdline::Command> newMetadataSubcommand(cmdline::Command* pluginCmd, Metadata meta) {
  if (meta.ShortDescription.empty()) meta.ShortDescription = pluginCmd->Short;
  auto cmd = std::make_unique<cmdline::Command>();
  cmd->Use = std::string(manager::MetadataSubcommandName);
  cmd->Hidden = true;
  // Its own step, so that the plug-in initialisation never runs for the query.
  cmd->PersistentPreRunE = [](cmdline::Command&, const std::vector<std::string>&) { return base::Error(); };
  cmd->RunE = [meta](cmdline::Command&, const std::vector<std::string>&) -> base::Error {
    const std::string text = MarshalMetadata(meta);
    if (text.empty()) return base::Error::New("cannot encode the plug-in metadata");
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size()) return base::Errno(errno);
    fflush(stdout);
    return {};
  };
  return cmd;
}

PluginCommand newPluginCommand(command::NorvakCli& cli, std::unique_ptr<cmdline::Command> pluginCmd,
                               const Metadata& meta, const std::vector<std::string>& args) {
  PluginCommand pc;
  pc.root = std::make_unique<cmdline::Command>();
  cmdline::Command& root = *pc.root;
  const std::string name = pluginCmd->Name();
  root.Use = base::Sprintf("norvak [OPTIONS] %s [ARG...]", name);
  root.Short = "norvak-" + name + " is a Norvak CLI plugin";
  // RunMain writes the error itself, so the command tree must not print it as well.
  root.SilenceErrors = true;
  root.SilenceUsage = true;
  root.PersistentPreRunE = PersistentPreRunE;
  root.DisableFlagsInUseLine = true;
  auto [opts, flags] = SetupPluginRootCommand(root);
  root.SetOut([&cli](std::string_view s) { cli.Out().Write(s).IgnoreError(); });  // the stream has gone
  root.SetErr([&cli](std::string_view s) { cli.Err().Write(s).IgnoreError(); });  // the stream has gone
  // Taken before the move. The pointer stays valid afterwards because root owns the command, so
  // pc.plugin may be used only while pc.root lives.
  cmdline::Command* plugin = pluginCmd.get();
  root.AddCommand(std::move(pluginCmd));
  root.AddCommand(newMetadataSubcommand(plugin, meta));
  const char* plain = std::getenv("NORVAK_CLI_DISABLE_COMPLETION_DESCRIPTION");
  cmdline::AddCompletionCommands(root, {.Hidden = true, .NoDescriptions = plain != nullptr && *plain != '\0'});
  // Comes after the last command is added, so that it reaches the metadata and completion commands
  // too.
  VisitAll(root, [](cmdline::Command& c) { c.DisableFlagsInUseLine = true; });
  pc.plugin = plugin;
  pc.top = std::make_unique<TopLevelCommand>(&root, &cli, opts, flags, args);
  return pc;
}

base::Error RunPlugin(command::NorvakCli& cli, std::unique_ptr<cmdline::Command> pluginCmd, const Metadata& meta,
                      const std::vector<std::string>& args) {
  PluginCommand pc = newPluginCommand(cli, std::move(pluginCmd), meta, args);
  TopLevelCommand* top = pc.top.get();
  const std::string pluginName = pc.plugin->Name();
  installHook([&cli, top, pluginName, args](cmdline::Command& cmd) -> base::Error {
    auto [ctx, cancel] = base::WithCancel(cmd.GetContext());
    // The cancellable context is put into the command before its own step runs, so that a closed
    // socket can cancel the work in progress.
    cmd.SetContext(ctx);
    ConnectAndWait([cancel = cancel] { cancel(); });
    std::vector<command::CLIOption> ops;
    if (!envValue("NORVAK_CLI_PLUGIN_USE_DIAL_STDIO").empty()) {
      auto [program, dialArgs] = dialStdioCommand(args, pluginName);
      ops.push_back(command::WithInitializeClient(
          [program, dialArgs](command::NorvakCli&) -> base::Result<engineclient::client::ClientPtr> {
            auto helper = connhelper::GetCommandConnectionHelper(program, dialArgs);
            return engineclient::client::NewClientWithOpts({engineclient::client::WithDialContext(helper.Dialer)});
          }));
    }
    ops.push_back(command::WithEnableGlobalMeterProvider());
    ops.push_back(command::WithEnableGlobalTracerProvider());
    base::Error err = top->Initialize(ops);
    cmdline::RunFunc run = cmd.RunE;
    // A command without RunE is left alone, since the wrapper would call an empty function. The
    // original is copied into run first because cmd.RunE is then replaced by the wrapper that
    // calls it.
    if (run) {
      cmd.RunE = [&cli, run](cmdline::Command& c, const std::vector<std::string>& a) -> base::Error {
        auto done = command::StartInstrumentation(c, cli);
        base::Error err = run(c, a);
        done(err);
        return err;
      };
    }
    return err;
  });
  // Has to come before Execute, which triggers the hook body and with it Initialize on the same
  // object. The second part of the result becomes the root's arguments.
  auto parsed = top->HandleGlobalFlags();
  if (!parsed.ok()) return parsed.error();
  pc.root->SetArgs(parsed->second);
  return pc.root->Execute();
}

int ExitCode(const base::Error& err) {
  if (!err) return 0;
  // An error that carries status 0 still exits with 1, so a failure cannot look like success; a
  // status of 4 is passed on as 4.
  if (const auto* se = base::As<StatusError>(err)) return se->StatusCode == 0 ? 1 : se->StatusCode;
  return 1;
}

int RunMain(command::NorvakCli& cli, const CommandFactory& makeCmd, const Metadata& meta,
            const std::vector<std::string>& args) {
  base::Error err = RunPlugin(cli, makeCmd(cli), meta, args);
  if (!err) return 0;
  cli.Err().Write(err.Message() + "\n").IgnoreError();  // nothing is left to tell
  return ExitCode(err);
}

void Run(const CommandFactory& makeCmd, const Metadata& meta, const std::vector<std::string>& args) {
  auto cli = command::NewNorvakCli();
  if (!cli.ok()) {
    fprintf(stderr, "%s\n", cli.error().Message().c_str());
    exit(1);
  }
  const int code = RunMain(**cli, makeCmd, meta, args);
  if (code != 0) exit(code);
}

}  // namespace norvak::cli::plugins::plugin
