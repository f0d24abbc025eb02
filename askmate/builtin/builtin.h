// The built-in tools: the catalogue of the four toolboxes (developer, norvak, kubernetes,
// lookward), their loading for this platform and the user's feature configuration, the
// dispatch of a call by name, and which calls ask the user first.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "askmate/builtin/result/result.h"
#include "askmate/config/config.h"
#include "askmate/mcp/mcp.h"
#include "base/context.h"

namespace norvak::askmate::builtin {

using result::Arguments;

// A catalogue entry: the MCP tool and the platforms it is offered on (none listed: every one).
struct CatalogueTool : mcp::Tool {
  std::optional<std::vector<std::string>> Arch;
};
BOOST_DESCRIBE_STRUCT(CatalogueTool, (mcp::Tool), (Arch))
NORVAK_TAGS(CatalogueTool, {"Arch", R"(json:"arch,omitempty")"})

struct UnmarshalledToolbox {
  std::string Description;
  std::vector<CatalogueTool> Tools;
};
BOOST_DESCRIBE_STRUCT(UnmarshalledToolbox, (), (Description, Tools))
NORVAK_TAGS(UnmarshalledToolbox, {"Description", R"(json:"description")"}, {"Tools", R"(json:"tools")"})
using UnmarshalledToolboxes = std::map<std::string, UnmarshalledToolbox>;

struct Toolbox {
  bool Enabled = false;
  std::string Description;
  std::vector<mcp::Tool> Tools;
};
BOOST_DESCRIBE_STRUCT(Toolbox, (), (Enabled, Description, Tools))
NORVAK_TAGS(Toolbox, {"Enabled", R"(json:"enabled")"}, {"Description", R"(json:"description")"},
            {"Tools", R"(json:"tools")"})
using Toolboxes = std::map<std::string, Toolbox>;

// Every toolbox with the tools this platform offers; "norvak" is always enabled, the others
// as the configuration's first feature of their name says.
base::Result<builtin::Toolboxes> LoadToolboxes(const base::Context& ctx, const config::Config& cfg);
// The tools of the enabled toolboxes.
base::Result<std::vector<mcp::Tool>> Tools(const base::Context& ctx, const config::Config& cfg);
// The tool's result, or none when no built-in tool has the name. Every tool of the catalogue
// that runs here is known, also those the platform leaves out of the lists.
std::optional<mcp::CallToolResult> RunTool(const base::Context& ctx, const std::string& name, const Arguments& args,
                                           const std::string& rootDir);
// Whether the user is asked before the call runs, whatever the confirmation mode: tools that
// change the machine, run what the assistant wrote or reach the user's own network.
bool AsksFirst(const std::string& name, const Arguments& args);

// "<platform>[ <version>], using <shell file name>".
std::string FormatOSInfoForTool(const base::Context& ctx);
std::map<std::string, std::string> getCurrentOSInfo(const base::Context& ctx);
// The platform this program was built for, as "os/arch".
std::string platform();
std::string_view catalogue();

}  // namespace norvak::askmate::builtin
