/*
 * Makes small subcommands that NewRootCommand adds to the tree: they print information, open the
 * feedback page, change a feature setting or serve MCP over the standard streams. Each is put
 * together by one helper from its texts, its argument rule and a handler that runs only when the
 * command is picked. Handlers that depend on flags read RunConfig at that moment and not while the
 * tree is built, because parsing happens in between. Failures are returned to the command library
 * instead of being printed here.
 */
#include <unistd.h>

#include <ctime>
#include <iostream>

#include "askmate/builtin/builtin.h"
#include "askmate/commands/commands.h"
#include "askmate/common/client.h"
#include "askmate/config/config.h"
#include "askmate/desktop/desktop.h"
#include "askmate/mcp/server/server.h"
#include "askmate/provider/builtin/builtin.h"
#include "askmate/provider/quillonyml/quillonyml.h"
#include "askmate/provider/tessel/tessel.h"
#include "askmate/references/references.h"
#include "askmate/toolclient/toolclient.h"
#include "base/json.h"
#include "base/process.h"
#include "platform/env.h"

namespace norvak::askmate::commands {

namespace cmdline = base::cmdline;

namespace {

constexpr std::string_view kFeedbackURL = "https://www.norvak.com/askmate-feedback/";

// Callers pass a null args where they set no rule on the arguments, and a null run where the
// command only groups others, as config does.
std::unique_ptr<cmdline::Command> command(std::string use, std::string shortHelp, cmdline::PositionalArgs args,
                                          bool hidden, cmdline::RunFunc run) {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = std::move(use);
  c->Short = std::move(shortHelp);
  c->Args = std::move(args);
  c->Hidden = hidden;
  c->RunE = std::move(run);
  return c;
}

// The text is complete before anything is written, so a value that fails to marshal leaves the
// output empty and only returns the error.
template <typename T>
base::Error printJSON(const T& v) {
  auto text = base::json::MarshalIndent(v, "", "  ");
  if (!text.ok()) return text.error();
  std::cout << *text << "\n" << std::flush;
  return {};
}

// The signed-in user as whoami shows it: the token is a credential, never printed.
struct shownLogin {
  std::vector<std::string> Organizations;
  std::string PlanName;
  std::string Token;
};
// Boost.Describe reports just the members listed here, so a new field has to be added to this list
// as well as to the struct.
BOOST_DESCRIBE_STRUCT(shownLogin, (), (Organizations, PlanName, Token))
NORVAK_TAGS(shownLogin, {"Organizations", R"(json:"organizations,omitempty")"}, {"PlanName", R"(json:"planName")"},
            {"Token", R"(json:"token")"})

std::string mask(const std::string& token) { return token.empty() ? "" : "********"; }

base::Error openInBrowser(const std::string& url) {
  // Without the Windows folder the program would be looked up relative to the working folder.
  const std::string windir = platform::Getenv("WINDIR");
  if (windir.empty()) return base::Error::New("opening the feedback form: the environment variable windir is not set");
  // The system's rundll32 loads url.dll and calls its FileProtocolHandler, which opens the address
  // in the user's default browser. The error of Run becomes the command's own.
  base::Command c(windir + "/System32/rundll32", {"url.dll,FileProtocolHandler", url});
  return c.Run();
}

}  // namespace

std::unique_ptr<cmdline::Command> versionCmd() {
  return command("version", "Show the version information", cmdline::ExactArgs(0), false,
                 [](cmdline::Command&, const std::vector<std::string>&) -> base::Error {
                   std::cout << kVersion << "\n" << std::flush;
                   return {};
                 });
}

std::unique_ptr<cmdline::Command> feedbackCmd() {
  return command("feedback", "Share your feedback with Norvak Inc.", cmdline::ExactArgs(0), false,
                 [](cmdline::Command&, const std::vector<std::string>&) { return openInBrowser(std::string(kFeedbackURL)); });
}

// Resolves the working folder in the same way as the root command, so a relative reference is
// looked up from the folder a question would use. The label is printed on the first line, the
// content after it.
std::unique_ptr<cmdline::Command> referenceCmd() {
  return command("reference", "Show the output when fetching a reference", cmdline::ExactArgs(1), true,
                 [](cmdline::Command& cmd, const std::vector<std::string>& args) -> base::Error {
                   common::QuillonConfig cfg = RunConfig();
                   if (auto err = resolveWorkingDir(cfg)) return err;
                   auto got = references::Fetch(cmd.GetContext(), cfg.ClientConfig.WorkingDir, args[0]);
                   if (!got.ok()) return got.error();
                   std::cout << got->Label << "\n" << got->Content << "\n" << std::flush;
                   return {};
                 });
}

// Shows the login details that basePayload also sends along with a question, the plan name and the
// organizations, plus whether there is a token.
std::unique_ptr<cmdline::Command> whoamiCmd() {
  return command("whoami", "Show the information we collect from the user", cmdline::ExactArgs(0), true,
                 [](cmdline::Command& cmd, const std::vector<std::string>&) -> base::Error {
                   auto login = desktop::GetLoginInfo(cmd.GetContext());
                   // A token is shown as eight asterisks whatever its length, and a missing one as
                   // an empty string, so the output still tells whether the user is signed in.
                   return printJSON(shownLogin{login.Organizations, login.PlanName, mask(login.Token)});
                 });
}

std::unique_ptr<cmdline::Command> homeCmd() {
  return command("home", "Show the URL of the AI backend we are calling", cmdline::ExactArgs(0), true,
                 [](cmdline::Command&, const std::vector<std::string>&) -> base::Error {
                   std::cout << common::BackendURL(std::string(kVersion)) << "\n" << std::flush;
                   return {};
                 });
}

// The command itself lists the tools that the tool client finds for the working folder; its child
// "builtin" asks two providers directly and lists their toolboxes.
std::unique_ptr<cmdline::Command> mcpCmd() {
  auto mcp = command("mcp", "Show information about the mcp configuration", cmdline::MaximumNArgs(1), true,
                     [](cmdline::Command& cmd, const std::vector<std::string>&) -> base::Error {
                       auto features = config::Manager().GetConfig();
                       if (!features.ok()) return features.error();
                       // A copy, since resolveWorkingDir rewrites the folder in place and the
                       // shared configuration should keep what the flags gave.
                       common::QuillonConfig cfg = RunConfig();
                       if (auto err = resolveWorkingDir(cfg)) return err;
                       const std::string& wd = cfg.ClientConfig.WorkingDir;
                       // Handed on as a shared constant copy, so whoever keeps it doesn't depend
                       // on this handler's local variable and can't change it.
                       auto shared = std::make_shared<const config::Config>(*features);
                       // Listing starts no declared server the user has not approved.
                       auto tools = toolclient::New(
                           wd, shared, {toolclient::WithDebug(cfg.ClientConfig.Debug), toolclient::WithDefaultProviders(nullptr)});
                       if (auto err = tools->Initialize(cmd.GetContext())) return err;
                       auto list = tools->ListTools(cmd.GetContext());
                       if (!list.ok()) return list.error();
                       return printJSON(*list);
                     });
  mcp->AddCommand(command("builtin", "Show information about the builtin tools", nullptr, false,
                          [](cmdline::Command& cmd, const std::vector<std::string>&) -> base::Error {
                            auto features = config::Manager().GetConfig();
                            if (!features.ok()) return features.error();
                            const common::QuillonConfig cfg = RunConfig();
                            const std::string& wd = cfg.ClientConfig.WorkingDir;
                            auto shared = std::make_shared<const config::Config>(*features);
                            auto all = provider::NewAggregateProvider({provider::tessel::New(wd, cfg.ClientConfig.Debug, shared),
                                                                       provider::builtin::New(wd, shared)});
                            if (auto err = all->Initialize(cmd.GetContext())) return err;
                            auto boxes = all->Toolboxes(cmd.GetContext(), *features);
                            // Closed before the result is looked at, so a failed listing doesn't
                            // return with the providers still open. The listing's error takes
                            // precedence; the closing error is kept and returned once the JSON has
                            // been printed.
                            base::Error closed = all->Close(cmd.GetContext());
                            if (!boxes.ok()) return boxes.error();
                            // Having no toolboxes is not an error: an empty set is printed in
                            // their place.
                            if (auto err = printJSON(boxes->value_or(provider::Toolboxes{}))) return err;
                            return closed;
                          }));
  return mcp;
}

// Standard output carries the protocol messages, so nothing else may be printed there while the
// server runs; log lines go to standard error.
std::unique_ptr<cmdline::Command> mcpserverCmd() {
  return command("mcpserver", "Run the MCP server", nullptr, true,
                 [](cmdline::Command&, const std::vector<std::string>&) -> base::Error {
                   // Declared before the server and the tools, so its context is still there when
                   // they are destroyed, and SIGINT or SIGTERM cancels both the tool setup and the
                   // serving.
                   SignalContext signals;
                   mcp::server::MCPServer server("norvak", "0.1.0");
                   auto features = config::Manager().GetConfig();
                   if (!features.ok()) return features.error();
                   auto tools = builtin::Tools(signals.ctx(), *features);
                   if (!tools.ok()) return tools.error();
                   const std::string wd = RunConfig().ClientConfig.WorkingDir;
                   for (const auto& tool : *tools) {
                     // The same handler is registered for each tool, and the name in the request
                     // decides which one runs. The folder is captured by value, so the handler
                     // holds its own copy.
                     server.AddTool(tool, [wd](const base::Context& ctx, const mcp::CallToolRequest& req) {
                       auto result = builtin::RunTool(ctx, req.Params.Name, req.Params.Arguments, wd);
                       return base::Result<mcp::CallToolResult>(result.value_or(mcp::CallToolResult{}));
                     });
                   }
                   auto stdio = mcp::server::NewStdioServer(server);
                   if (!stdio.ok()) return stdio.error();
                   (*stdio)->SetErrorLogger([](const std::string& line) {
                     // The format below gives 19 characters, four for the year and two for each
                     // other part with the separators between, so 32 bytes hold it with its
                     // terminator.
                     char stamp[32];
                     std::time_t now = std::time(nullptr);
                     std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&now));
                     std::cerr << stamp << " " << line << std::endl;
                   });
                   return (*stdio)->Listen(signals.ctx(), STDIN_FILENO, STDOUT_FILENO);
                 });
}

// The parent has no handler of its own; the work is in "get" and "set-feature".
std::unique_ptr<cmdline::Command> configCmd() {
  auto c = command("config", "Configuration management commands", nullptr, false, nullptr);
  c->AddCommand(command("get", "Get the current configuration", nullptr, false,
                        [](cmdline::Command&, const std::vector<std::string>&) -> base::Error {
                          auto cfg = config::Manager().GetConfig();
                          if (!cfg.ok()) return cfg.error();
                          // Written as compact JSON, unlike printJSON with its indented form.
                          auto text = base::json::Marshal(*cfg);
                          if (!text.ok()) return text.error();
                          std::cout << *text << "\n" << std::flush;
                          return {};
                        }));
  c->AddCommand(command("set-feature", "Enable or disable a feature", cmdline::ExactArgs(2), false,
                        [](cmdline::Command&, const std::vector<std::string>& args) {
                          // Only the exact word "true" enables the feature; another word, such as
                          // "false", disables it.
                          return config::Manager().SetFeature(args[0], args[1] == "true");
                        }));
  return c;
}

}  // namespace norvak::askmate::commands
