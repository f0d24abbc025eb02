// The settings, the configuration and the host's own state files.

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "base/context.h"
#include "base/format.h"
#include "base/json_any.h"
#include "common/cmd/corehost/internal/app/files.h"
#include "common/cmd/corehost/internal/deprecated/migrations/migrations.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/cmd/corehost/internal/settingsloader/loader.h"
#include "common/pkg/jsonutil/jsonutil.h"
#include "common/pkg/logger/logfile.h"
#include "common/pkg/paths/paths.h"
#include "platform/registry.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace fs = std::filesystem;
using Any = base::json::Any;

namespace settingsloader = corehost::settingsloader;
namespace settings = corehost::settings;
using settingsloader::Values;

// The host is fixed at 4 processors and a folder under the home, so results do not depend on the
// machine that runs the test. Each call makes a new loader, which is how the reader gets its
// values afresh instead of from the loader that wrote them.
std::shared_ptr<settingsloader::SettingsLoader> StartedLoader() {
  settings::HostInfo host;
  host.Cpus = 4;
  host.VMDir = []() -> base::Result<std::string> { return paths::Home("vm"); };
  auto loader = settingsloader::New(nullptr, host, {});
  if (auto err = loader->Initialize(base::Context::Background())) {
    std::fprintf(stderr, "initialising the settings loader: %s\n", err.Message().c_str());
    // There is no loader to return, so the process ends here with its own exit code. _exit runs no
    // exit handlers and flushes no streams; the message is out already because stderr is
    // unbuffered.
    _exit(4);
  }
  return loader;
}

// One Update carries a plain setting and both daemon documents, so a single write spans the three
// files listed under files. The Windows document is not set in prepare, so the write has to add
// one value as well as change two.
StateWrite SettingsStore() {
  return {
      .name = "settings store, daemon.json and windows-daemon.json",
      .prepare =
          [] {
            StartedLoader()->Update(
                {{"AutoStart", true}, {"linuxNorvakdConfiguration", Any({{"debug", true}})}}, "test").IgnoreError();
          },
      .begin =
          [] {
            // The capture is initialised when begin runs, so the loader has started before the
            // returned function is called, and only the Update counts as the write.
            return [loader = StartedLoader()] {
              loader->Update({{"AutoStart", false},
                              {"linuxNorvakdConfiguration", Any({{"debug", false}, {"x", std::string(5000, 'y')}})},
                              {"windowsNorvakdConfiguration", Any({{"w", 1}})}},
                             "test").IgnoreError();
            };
          },
      .read =
          []() -> base::Result<std::string> {
            Values v = StartedLoader()->GetSettings();
            // The three values are joined in a fixed order, so old and new values mixed across the
            // files give a text that differs from both the old and the new one.
            return v["AutoStart"].dump() + "\n" + v["linuxNorvakdConfiguration"].dump() + "\n" +
                   v["windowsNorvakdConfiguration"].dump();
          },
      .files =
          [] {
            return std::vector<std::string>{*paths::AppData() + "/settings-store.json",
                                            paths::Home(".norvak", "daemon.json"),
                                            paths::Home(".norvak", "windows-daemon.json")};
          },
  };
}

std::string CliConfig() { return paths::Home(".norvak", "config.json"); }

// The starting document has no credential helper, which gives the migration something to add. Its
// two other keys are there to show whether a rewrite carries over content it does not own.
StateWrite CommandLineConfig() {
  return {
      .name = "command-line configuration config.json",
      .prepare = [] { WriteBytes(CliConfig(), R"({"cliHints": true, "proxies": {"default": {"httpProxy": "p:3128"}}})" "\n"); },
      .begin = [] { return [] { corehost::deprecated::migrations::ensureCredentialHelper(CliConfig()).IgnoreError(); }; },
      // The next start reads the file again (and would repair what it finds missing).
      .read =
          []() -> base::Result<std::string> {
            Any doc;
            if (auto err = jsonutil::ReadFile(CliConfig(), doc)) return err;
            // The parsed document is dumped again, so a mere difference in spacing does not count
            // as a change.
            return doc.dump();
          },
      .files = [] { return std::vector<std::string>{CliConfig()}; },
  };
}

std::string JournalPath() { return paths::Home("reset-journal.json"); }

// Set-up and write each make their own journal object, so only the file links the two entries.
// With both present the reader gives "/data/one=/data/.backup-1;/data/two=/data/.backup-2;", and
// with the first alone it stops after the first semicolon.
StateWrite ResetJournal() {
  using corehost::app::BackupJournal;
  return {
      .name = "reset journal",
      .prepare = [] { BackupJournal(JournalPath()).Add({"/data/one", "/data/.backup-1"}).IgnoreError(); },
      .begin = [] { return [] { BackupJournal(JournalPath()).Add({"/data/two", "/data/.backup-2"}).IgnoreError(); }; },
      .read =
          []() -> base::Result<std::string> {
            auto entries = BackupJournal::Read(JournalPath());
            if (!entries.ok()) return entries.error();
            std::string out;
            for (const auto& e : *entries) out += e.path + "=" + e.backup + ";";
            return out;
          },
      .files = [] { return std::vector<std::string>{JournalPath()}; },
  };
}

// Asking for the identifier is itself the write, so its value is dropped in begin, and the reader
// makes the same call.
StateWrite AnonymousID() {
  return {
      .name = "user identifier",
      .prepare = [] {},
      .begin = [] { return [] { (void)paths::UserID(); }; },
      // Whatever the kill left, the next start has a whole identifier: the one written or a new one.
      .read =
          []() -> base::Result<std::string> {
            const std::string id = paths::UserID();
            if (id.size() != 36) return base::Errorf("identifier %q", id);
            // A fixed text stands in for the random value, so readings from different runs can be
            // compared.
            return std::string("an identifier");
          },
      .files = [] { return std::vector<std::string>{paths::UserPaths().UserIDFile()}; },
      // A file that is there is a whole identifier (its value is random in every run).
      .acceptable =
          [](const State& before, const State& seen, const State&) {
            if (seen == before) return true;
            const size_t colon = seen.at(0).find(":\n");
            // The text after the first ":\n" must be 36 characters and a newline. With the colon
            // at 10 the content starts at 12, so the whole must be 49 long. The npos test comes
            // first because the subtraction would be meaningless without a match.
            return colon != std::string::npos && seen[0].size() - colon - 2 == 36 + 1 && seen[0].ends_with("\n");
          },
  };
}

// The value "a" is written only in prepare, so it shows whether adding "list" keeps what the hive
// already held. The reader gives "old no list" before the write and "old 2" after it; a missing
// list is a valid answer, a missing "a" is an error.
StateWrite RegistryHive() {
  const std::string key = R"(SOFTWARE\Norvak\Desktop)";
  return {
      .name = "registry hive",
      .prepare = [key] { platform::SetStringValue(platform::RegistryRoot::LocalMachine, key, "a", "old").IgnoreError(); },
      .begin =
          [key] {
            // The key is captured by value at each level because these functions run after
            // RegistryHive has returned and its local is gone.
            return [key] {
              platform::SetStringsValue(platform::RegistryRoot::LocalMachine, key, "list",
                                        {"one", std::string(3000, 'x')}).IgnoreError();
            };
          },
      .read =
          [key]() -> base::Result<std::string> {
            auto k = platform::OpenKey(platform::RegistryRoot::LocalMachine, key);
            if (!k.ok()) return k.error();
            auto a = k->GetStringValue("a");
            if (!a.ok()) return a.error();
            auto list = k->GetStringsValue("list");
            return *a + " " + (list.ok() ? std::to_string(list->size()) : "no list");
          },
      .files = [] { return std::vector<std::string>{platform::RegistryDir() + "/HKEY_LOCAL_MACHINE.json"}; },
  };
}

std::string LogFolder() { return paths::Home("logs"); }
// LogLines drops a line that has this text anywhere in it, so no line written by the test may
// contain it.
constexpr std::string_view kLogSeparator = "-------->8";

// Every line of every rotated file except the separators, sorted.
std::vector<std::string> LogLines() {
  std::vector<std::string> lines;
  for (const auto& e : fs::directory_iterator(LogFolder())) {
    std::istringstream in(*ReadBytes(e.path().string()));
    for (std::string line; std::getline(in, line);) {
      if (line.find(kLogSeparator) == std::string::npos) lines.push_back(line);
    }
  }
  // Directory order is unspecified, and a rotation moves lines to other file names. Sorting makes
  // the result depend on the lines alone, not on which file holds them.
  std::sort(lines.begin(), lines.end());
  return lines;
}

StateWrite LogRotation() {
  return {
      .name = "log rotation",
      // Ten full files, the current one all but full.
      .prepare =
          [] {
            auto log = logger::Open(LogFolder(), "host");
            if (!log.ok()) _exit(5);
            const std::string filler(60 << 10, 'x');
            // This writes 169 lines of a little over 60 KiB, one short of ten groups of 17.
            // Seventeen such lines come to just under 1 MiB, while sixteen and the 100 KiB line of
            // the write go past it. Changing the filler, the count or the newest line shifts where
            // the rotation falls.
            for (int i = 0; i < 10 * 17 - 1; ++i) {
              if ((*log)->Write("line " + std::to_string(i) + " " + filler + "\n").second) _exit(6);
            }
          },
      .begin =
          [] {
            // Opened before the function is returned, so what opening adds to the file is not part
            // of the write.
            auto log = logger::Open(LogFolder(), "host");
            if (!log.ok()) _exit(5);
            // Killed while it writes: what the write returns is never seen.
            return [log = *log] { log->Write("the newest line " + std::string(100 << 10, 'n') + "\n").IgnoreError(); };
          },
      // The next start opens the log and writes to it.
      .read =
          []() -> base::Result<std::string> {
            auto log = logger::Open(LogFolder(), "host");
            if (!log.ok()) return log.error();
            if (auto [n, err] = (*log)->Write("next start\n"); err) return err;
            return std::string("written");
          },
      .files = [] { return std::vector<std::string>{}; },
      .state =
          [] {
            State out;
            // Forty characters keep the states small and still hold the line number or the words
            // "the newest line". Test lines must differ within that length, or they would look
            // like duplicates.
            for (const std::string& l : LogLines()) out.push_back(l.substr(0, 40));
            std::sort(out.begin(), out.end());
            return out;
          },
      // A rotation drops the oldest file first, then shifts the others and starts a new one:
      // no line but the oldest file's may go missing, none may appear twice, and the new line
      // is whole or absent.
      .acceptable =
          [](const State& b, const State& s, const State& a) {
            std::vector<std::string> both;
            std::set_union(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(both));
            std::vector<std::string> kept;  // what survives the rotation, the new line aside
            std::set_intersection(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(kept));
            // The set algorithms need sorted input and count repeats. Say before is {A, B} and
            // after is {B, N}: both is {A, B, N} and kept is {B}. Seeing {B} or {A, B, N} passes,
            // {A, N} fails for want of B, and {B, B} fails because both has B once.
            return std::includes(both.begin(), both.end(), s.begin(), s.end()) &&
                   std::includes(s.begin(), s.end(), kept.begin(), kept.end());
          },
  };
}

// The developer overrides of feature flags, written when a feature is toggled.
StateWrite FeatureOverrides() {
  // A function rather than a string, so the path is worked out when a step runs, not when the
  // entry is built. The lambdas below copy it, as it is a local.
  auto file = [] { return paths::UserPaths().GroupDir("features-overrides.json"); };
  return {
      .name = "feature overrides",
      .prepare =
          [file] {
            fs::create_directories(fs::path(file()).parent_path());
            corehost::features::Manager m(file(), [] { return false; });
            m.ToggleFeature(base::Context(), "IdleBalloon", true, "").IgnoreError();
          },
      .begin =
          [file] {
            return [file] {
              corehost::features::Manager m(file(), [] { return false; });
              // A different feature from the one in prepare, so the rewrite must keep
              // "IdleBalloon" while adding this name.
              m.ToggleFeature(base::Context(), "DesktopModules", true, "").IgnoreError();
            };
          },
      .read =
          [file]() -> base::Result<std::string> {
            std::string out;
            // Only names are listed: a lost override shows as a missing line, while its value is
            // not compared.
            for (const auto& [name, f] : corehost::features::ReadOverrides(file())) out += name + "\n";
            return out;
          },
      .files = [file] { return std::vector<std::string>{file()}; },
  };
}

}  // namespace

// Building the list touches no files; the work happens when the callbacks of an entry are called.
std::vector<StateWrite> SettingsWrites() {
  return {SettingsStore(), CommandLineConfig(), ResetJournal(), AnonymousID(), RegistryHive(), LogRotation(),
          FeatureOverrides()};
}

}  // namespace norvak::crashsafety
