// askmate's state: the contents of quillon-mcp.yml files the user approved.

#include "askmate/provider/quillonyml/quillonyml.h"
#include "common/pkg/paths/paths.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace q = askmate::provider::quillonyml;

std::string Path() { return paths::Home(".norvak", "quillon", "quillon-mcp-approved"); }

void Approve(const std::string& content) {
  auto a = q::Approvals::Load(Path());
  if (!a.ok() || a->Add(q::Digest(content))) std::abort();
}

// A second approval rewrites the file: a kill leaves the first approval alone or both.
StateWrite ApprovedFiles() {
  return {
      .name = "approved MCP server files",
      .prepare = [] { Approve("services: {first: {}}\n"); },
      .begin = [] { return [] { Approve("services: {second: {}}\n"); }; },
      .read = []() -> base::Result<std::string> {
        auto a = q::Approvals::Load(Path());
        if (!a.ok()) return a.error();
        return std::string(a->Has(q::Digest("services: {first: {}}\n")) ? "first" : "-") + " " +
               (a->Has(q::Digest("services: {second: {}}\n")) ? "second" : "-") + "\n";
      },
      .files = [] { return std::vector<std::string>{Path()}; },
  };
}

}  // namespace

std::vector<StateWrite> AskmateWrites() { return {ApprovedFiles()}; }

}  // namespace norvak::crashsafety
