// askmate: the assistant's plug-in of the command line, started by it as "norvak askmate ..." and
// by the desktop UI on its own as "<program> proxy ...", whose arguments are taken as the
// plug-in's.
#include <string>
#include <vector>

#include "askmate/commands/commands.h"
#include "cli/plugins/plugin/plugin.h"
#include "platform/env.h"

int main(int argc, char** argv) {
  using namespace norvak;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const bool pluginStart = !platform::Getenv("NORVAK_CLI_PLUGIN_ORIGINAL_CLI_COMMAND").empty() ||
                           (!args.empty() && (args[0] == cli::plugins::manager::MetadataSubcommandName || args[0] == "askmate"));
  if (!pluginStart) args.insert(args.begin(), "askmate");
  cli::plugins::plugin::Run([](cli::command::Cli& c) { return askmate::commands::NewCommand(c); },
                            askmate::commands::PluginMetadata(), args);
  return 0;
}
