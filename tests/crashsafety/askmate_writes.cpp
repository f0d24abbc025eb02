// askmate's state: the contents of quillon-mcp.yml files the user approved, its feature
// configuration and its question history; and the clipboard a suggested command goes to.

#include "askmate/config/config.h"
#include "askmate/history/history.h"
#include "askmate/provider/quillonyml/quillonyml.h"
#include "base/strings.h"
#include "platform/clipboard/clipboard.h"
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

// Turning a toolbox on rewrites the whole configuration: a kill leaves it off or on.
StateWrite FeatureConfiguration() {
  return {
      .name = "askmate feature configuration",
      .prepare = [] {
        if (askmate::config::Manager().SetFeature("kubernetes", false)) std::abort();
      },
      .begin = [] {
        return [] {
          if (askmate::config::Manager().SetFeature("kubernetes", true)) std::abort();
        };
      },
      .read = []() -> base::Result<std::string> {
        auto c = askmate::config::Manager().GetConfig();
        if (!c.ok()) return c.error();
        return std::string(c->GetFeature("kubernetes") ? "on" : "off") + "\n";
      },
      .files = [] { return std::vector<std::string>{*askmate::config::ConfigFile()}; },
  };
}

// A question asked again moves to the end: a kill leaves the old order or the new one.
StateWrite QuestionHistory() {
  return {
      .name = "askmate question history",
      .prepare = [] {
        if (askmate::history::Append("how do I run redis?") || askmate::history::Append("why does it exit?")) std::abort();
      },
      .begin = [] {
        return [] {
          if (askmate::history::Append("how do I run redis?")) std::abort();
        };
      },
      .read = []() -> base::Result<std::string> {
        auto list = askmate::history::Read();
        if (!list.ok()) return list.error();
        return base::Join(*list, "|") + "\n";
      },
      .files = [] { return std::vector<std::string>{*askmate::config::HistoryFile()}; },
  };
}

// A second copied command replaces the first whole: a kill leaves one or the other.
StateWrite Clipboard() {
  return {
      .name = "clipboard",
      .prepare = [] {
        if (platform::clipboard::WriteText("norvak ps -a")) std::abort();
      },
      .begin = [] {
        return [] {
          if (platform::clipboard::WriteText("norvak logs web")) std::abort();
        };
      },
      .read = []() -> base::Result<std::string> {
        auto text = platform::clipboard::ReadText();
        if (!text.ok()) return text.error();
        return *text + "\n";
      },
      .files = [] { return std::vector<std::string>{platform::clipboard::Path()}; },
  };
}

}  // namespace

std::vector<StateWrite> AskmateWrites() {
  return {ApprovedFiles(), FeatureConfiguration(), QuestionHistory(), Clipboard()};
}

}  // namespace norvak::crashsafety
