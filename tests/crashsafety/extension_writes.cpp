// The extensions folder's own file, the uninstall history, and an install's folder.

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "common/pkg/extensions/extension/extension.h"
#include "common/pkg/extensions/extensionmanager/history.h"
#include "common/pkg/extensions/extensionmanager/manager.h"
#include "common/pkg/paths/paths.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace em = extensions::extensionmanager;

std::string HistoryFile() { return paths::ExtensionsRoot() + "/uninstall-history.json"; }

// A reference that extension::New rejects is skipped without a word, so a failure shows only when
// the history is read back. No historicizer is kept between calls: the second removal can learn of
// the first only through the file.
void Record(const std::string& ref) {
  auto e = extensions::extension::New(ref, paths::ExtensionsRoot());
  if (e.ok()) em::NewUninstallHistoricizer(HistoryFile())->Record(*e).IgnoreError();  // read back below
}

// One more removal recorded: a kill leaves the history with or without it, never without the others.
StateWrite UninstallHistory() {
  // prepare records org/first:1 and the write adds org/second:2, so the state holds one entry
  // before and two after. A history with only the second entry, or one marked unreadable, equals
  // neither and is refused.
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
            // A failed read puts the marker first in the state, so it cannot pass for a list made
            // of entries alone.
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

namespace fs = std::filesystem;

// The engine as an install's argument lists see it: one image whose files a copy writes out.
class imageTool final : public extensions::shellout::Tool {
 public:
  // Commands are told apart by args[0], so args must not be empty, and cp also needs args[1] and
  // args[2]. Any command not matched here succeeds with empty output.
  extensions::shellout::Output ExecNorvakCmd(const base::Context&, const std::vector<std::string>& args) override {
    const std::string& op = args[0];
    // The argument count picks the answer: exactly three arguments, as in "image inspect ref", get
    // a JSON array with one empty object, while any other count gets the version text.
    if (op == "image" && args[1] == "inspect") return {args.size() == 3 ? "[{}]" : ">= 0.2.0\n", "", {}};
    if (op == "create") return {"c1\n", "", {}};
    if (op == "cp") {
      // Takes what follows the first colon and gives it exactly one leading slash, so
      // "c1:icon.svg" and "c1:/icon.svg" both look up "/icon.svg". Without a colon, npos + 1 wraps
      // to 0 and the whole argument is the path.
      const std::string src = "/" + std::string(base::TrimLeft(args[1].substr(args[1].find(':') + 1), "/"));
      auto it = files_.find(src);
      if (it == files_.end()) return {"", "", base::Error::New("no such file " + src)};
      fs::path dest = args[2];
      // An existing folder receives the file under its own name, as with cp; any other destination
      // is the new file's name itself. This must be settled before the parent folder is made
      // below.
      if (fs::is_directory(dest)) dest /= fs::path(src).filename();
      fs::create_directories(dest.parent_path());
      // The temporary stream closes at the end of the statement, so the bytes are handed to the
      // system before success is returned.
      std::ofstream(dest) << it->second;
      return {};
    }
    return {};
  }
  extensions::shellout::Output ExecWithContextInDir(const base::Context&, const std::string&, const std::string&,
                                                    const std::vector<std::string>&,
                                                    const std::vector<std::string>&) override {
    return {};
  }

 private:
  // Keys are matched exactly, with no folder lookup. The paths inside the metadata have to agree
  // with them: "/icon.svg", "compose.yaml" found as "/compose.yaml", and the root "/ui", which
  // here is a plain file of two bytes.
  std::map<std::string, std::string> files_ = {
      {"/metadata.json", R"({"icon":"/icon.svg","vm":{"composefile":"compose.yaml"},)"
                         R"("ui":{"dashboard-tab":{"title":"Ext","root":"/ui","src":"index.html"}}})"},
      {"/compose.yaml", "services:\n  web:\n    image: ${DESKTOP_PLUGIN_IMAGE}\n"},
      {"/icon.svg", "<svg/>"},
      {"/ui", "ui"}};
};

// Reports success for every request without touching a port, so an install does not depend on the
// machine's network.
class noForwarding final : public em::SocketForwarder {
 public:
  base::Error Expose(const base::Context&, const backend::ports::PortForward&) override { return {}; }
  base::Error Unexpose(const base::Context&, const backend::ports::PortForward&) override { return {}; }
  base::Error List(const base::Context&) override { return {}; }
};

class quiet final : public em::Logger {
 public:
  void Send(const std::string&) override {}
  void SendError(const base::Error&) override {}
};

// Builds a new manager over the same folder at each call, with an engine of its own. What one
// manager knows reaches the next only through the disk, which is how the reader below stands for a
// later start.
base::Result<std::shared_ptr<em::ExtensionManager>> manager() {
  return em::New({em::WithRoot(paths::ExtensionsRoot()), em::WithTool(std::make_shared<imageTool>()),
                  em::WithSocketForwarder(std::make_shared<noForwarding>()),
                  em::WithImageInspector([](const base::Context&, const std::string&) -> base::Result<std::string> {
                    // Every image, whatever its name, is reported with an empty set of labels.
                    return std::string(R"({"Config":{"Labels":{}}})");
                  }),
                  em::WithLocalExtensions(base::Context::Background()),
                  em::WithMoveRetryDelay(std::chrono::milliseconds(1))});
}

// The files under the extensions folder with their sizes, but for the staging folder, which
// the next start clears; the metadata file, which holds the install's time, as readable or not.
State InstalledFiles() {
  State s;
  const fs::path root = paths::ExtensionsRoot();
  // With the error code passed in, a missing root yields an empty state instead of an exception,
  // and an error during the walk ends the loop with what was gathered so far.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    // Matches the folder itself and what lies under it, but not a sibling such as "tmpfile". The
    // walk still descends into it; only the names are dropped.
    if (rel == "tmp" || rel.starts_with("tmp/")) continue;
    if (!it->is_regular_file()) {
      s.push_back(rel + "/");
    } else if (it->path().filename() == "metadata.json") {
      s.push_back(rel + (extensions::metadata::LoadMetadata(it->path().string()).ok() ? " readable" : " unreadable"));
    } else {
      // The size tells a cut-off copy from a whole one: the icon's text "<svg/>" is 6 bytes, so a
      // partial copy shows a smaller number.
      s.push_back(rel + " " + std::to_string(it->file_size()));
    }
  }
  // Directory iteration has no fixed order, and states are compared element by element.
  std::sort(s.begin(), s.end());
  return s;
}

// An install killed at any step leaves no extension or the whole of it.
StateWrite Install() {
  return {
      .name = "extension install",
      .prepare = [] { fs::create_directories(paths::ExtensionsRoot()); },
      .begin =
          [] {
            // The manager is built before the write is returned, so its own start-up is not part
            // of the write. The capture of m keeps it alive until the write has run.
            auto m = manager();
            return [m] {
              quiet log;
              if (m.ok()) (*m)->Install(base::Context::Background(), "org/ext:1", log, "", "").IgnoreError();
            };
          },
      // The next start lists the extension whole or not at all.
      .read =
          []() -> base::Result<std::string> {
            auto m = manager();
            if (!m.ok()) return m.error();
            auto list = (*m)->List(base::Context::Background(), false);
            if (!list.ok()) return list.error();
            std::string out;
            for (const auto& x : *list) out += x.Metadata.Image + " " + x.Status + "\n";
            return out;
          },
      .files = [] { return std::vector<std::string>{}; },
      .state = InstalledFiles,
      .acceptable =
          [](const State& before, const State& seen, const State& after) { return seen == before || seen == after; },
  };
}

}  // namespace

std::vector<StateWrite> ExtensionWrites() { return {UninstallHistory(), Install()}; }

}  // namespace norvak::crashsafety
