// Command-line plug-ins: programs named "norvak-<name>.exe" in the plug-in folders, validated
// through their metadata subcommand.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "cli/config/config.h"

namespace norvak::cli::plugins::manager {

inline constexpr std::string_view NamePrefix = "norvak-";
inline constexpr std::string_view MetadataSubcommandName = "norvak-cli-plugin-metadata";
inline constexpr std::string_view CommandAnnotationPlugin = "com.norvak.cli.plugin";
inline constexpr std::string_view HookSubcommandName = "norvak-cli-plugin-hooks";
// Tells a hook by which path the command-line program was started.
inline constexpr std::string_view ReexecEnvvar = "NORVAK_CLI_PLUGIN_ORIGINAL_CLI_COMMAND";

struct Metadata {
  std::string SchemaVersion;
  std::string Vendor;
  std::string Version;
  std::string ShortDescription;
  std::string URL;
};
BOOST_DESCRIBE_STRUCT(Metadata, (), (SchemaVersion, Vendor, Version, ShortDescription, URL))
NORVAK_TAGS(Metadata, {"SchemaVersion", R"(json:",omitempty")"}, {"Vendor", R"(json:",omitempty")"},
            {"Version", R"(json:",omitempty")"}, {"ShortDescription", R"(json:",omitempty")"},
            {"URL", R"(json:",omitempty")"})

// What a plug-in's hook is told of the command that ran.
struct HookPluginData {
  std::string RootCmd;
  std::map<std::string, std::string> Flags;
  std::string CommandError;
};
BOOST_DESCRIBE_STRUCT(HookPluginData, (), (RootCmd, Flags, CommandError))

struct Plugin : Metadata {
  std::string Name;
  std::string Path;
  base::Error Err;  // why the plug-in is not valid
  std::vector<std::string> ShadowedPaths;
  base::Result<std::string> MarshalJSON() const;
  // Runs the plug-in's hook subcommand with data; what it wrote to its standard output. Ending
  // ctx ends the hook.
  base::Result<std::string> RunHook(const base::Context& ctx, const HookPluginData& data) const;
};

// What validation reads of the root command: its direct subcommands.
struct Subcommand {
  std::string Name;
  std::vector<std::string> Aliases;
  std::map<std::string, std::string> Annotations;
};

// A plug-in whose metadata subcommand has not answered by then is killed and listed as invalid.
inline constexpr base::Duration kMetadataTimeLimit = std::chrono::seconds(10);

base::Result<std::vector<Plugin>> ListPlugins(config::Provider& provider, const std::vector<Subcommand>& root,
                                              base::Duration metadataLimit = kMetadataTimeLimit);
base::Result<Plugin> GetPlugin(std::string_view name, config::Provider& provider,
                               const std::vector<Subcommand>& root, base::Duration metadataLimit = kMetadataTimeLimit);
bool IsNotFound(const base::Error& err);

// "name" without its ".exe" extension (compared without regard to case).
base::Result<std::string> trimExeSuffix(std::string_view s);

}  // namespace norvak::cli::plugins::manager
