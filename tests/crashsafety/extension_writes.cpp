// The extensions folder's own file: the uninstall history.

#include "common/pkg/extensions/extension/extension.h"
#include "common/pkg/extensions/extensionmanager/history.h"
#include "common/pkg/paths/paths.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace em = extensions::extensionmanager;

std::string HistoryFile() { return paths::ExtensionsRoot() + "/uninstall-history.json"; }

void Record(const std::string& ref) {
  auto e = extensions::extension::New(ref, paths::ExtensionsRoot());
  if (e.ok()) em::NewUninstallHistoricizer(HistoryFile())->Record(*e).IgnoreError();  // read back below
}

// One more removal recorded: a kill leaves the history with or without it, never without the others.
StateWrite UninstallHistory() {
  return {
      .name = "uninstall-history.json",
      .prepare = [] { Record("org/first:1"); },
      .begin = [] { return [] { Record("org/second:2"); }; },
      .read =
          []() -> base::Result<std::string> {
            auto [h, err] = em::NewUninstallHistoricizer(HistoryFile())->GetHistory();
            if (err) return err;
            std::string out;
            for (const auto& [repo, entry] : h) out += repo + " " + entry.Tag + "\n";
            return out;
          },
      .files = [] { return std::vector<std::string>{HistoryFile()}; },
      // The time of the entry is the moment of the write: compare what the reader sees.
      .state =
          [] {
            auto [h, err] = em::NewUninstallHistoricizer(HistoryFile())->GetHistory();
            State s;
            if (err) s.push_back("<unreadable>");
            for (const auto& [repo, entry] : h) s.push_back(repo + " " + entry.Tag);
            return s;
          },
      .acceptable =
          [](const State& before, const State& seen, const State& after) { return seen == before || seen == after; },
  };
}

}  // namespace

std::vector<StateWrite> ExtensionWrites() { return {UninstallHistory()}; }

}  // namespace norvak::crashsafety
