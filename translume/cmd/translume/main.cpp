// translume: a plug-in of the command line, also started on its own (by corehost, for a
// conversion); started alone, its arguments are taken as the plug-in's.
#include <string>
#include <vector>

#include "cli/plugins/plugin/plugin.h"
#include "platform/env.h"
#include "translume/cmd/cmd.h"

int main(int argc, char** argv) {
  using namespace norvak;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const bool pluginStart = !platform::Getenv("NORVAK_CLI_PLUGIN_ORIGINAL_CLI_COMMAND").empty() ||
                           (!args.empty() && args[0] == cli::plugins::manager::MetadataSubcommandName);
  if (!pluginStart) args.insert(args.begin(), "translume");
  cli::plugins::plugin::Metadata meta;
  meta.SchemaVersion = "0.1.0";
  meta.Vendor = "Norvak Inc.";
  meta.Version = "0.0";
  cli::plugins::plugin::Run([](cli::command::Cli& c) { return translume::cmd::NewPluginCommand(c); }, meta, args);
  return 0;
}
