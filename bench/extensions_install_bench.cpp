// An extension's install (an image with a UI tab and an icon, no VM service) by the extension
// manager through the command-line stand-in against podman's engine service, beside the same
// command-line calls, as the install recorded them, run one after another by a script. The
// removal after each install is outside the timing.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json_any.h"
#include "base/process.h"
#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/clicontext/clicontext.h"
#include "common/pkg/extensions/extensionmanager/manager.h"
#include "common/pkg/extensions/shellout/shellout.h"
#include "engineclient/client/client.h"
#include "engineclient/enginetest/engine.h"

namespace {

namespace fs = std::filesystem;
namespace base = norvak::base;
namespace em = norvak::extensions::extensionmanager;
constexpr const char* kImage = "localhost/ext:1";

// Drops the progress text and gathers the errors, so that a failed install can report them along
// with its own message.
class progress : public em::Logger {
 public:
  void Send(const std::string&) override {}
  void SendError(const base::Error& e) override { errors += e.Message() + "\n"; }
  std::string errors;
};

struct Setup {
  std::unique_ptr<norvak::engineclient::enginetest::Engine> engine;
  std::string dir, records, root, script;
  int calls = 0;
  // Starts as an error and is assigned last, so a constructor that returned early at any step
  // leaves an error here. The install benchmark tests this one field to learn whether the setup
  // succeeded.
  base::Result<std::shared_ptr<em::ExtensionManager>> manager = base::Error::New("not made");

  Setup() {
    auto e = norvak::engineclient::enginetest::Engine::Start();
    if (!e.ok()) return;
    engine = std::move(*e);
    if (!engine->ImportBusybox().ok()) return;
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a string literal pointer.
    char tmpl[] = "/var/tmp/norvak-install-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("NORVAK_CONFIG", (dir + "/config").c_str(), 1);
    records = dir + "/records";
    fs::create_directories(records);
    ::setenv("NORVAK_STANDIN_RECORDS", records.c_str(), 1);
    fs::create_directories(dir + "/ctx/ui");
    fs::create_directories(dir + "/bin");
    fs::create_symlink(NORVAK_CLI_PATH, dir + "/bin/norvak.exe");
    // The paths must agree with the Containerfile below: the icon is copied to /img/icon.svg and
    // the UI folder to /ui.
    std::ofstream(dir + "/ctx/metadata.json")
        << R"({"icon":"/img/icon.svg","ui":{"dashboard-tab":{"title":"T","root":"/ui","src":"index.html"}}})";
    std::ofstream(dir + "/ctx/ui/index.html") << "<html/>";
    std::ofstream(dir + "/ctx/icon.svg") << "<svg/>";
    std::ofstream(dir + "/ctx/Containerfile")
        << "FROM localhost/busybox:latest\nLABEL com.norvak.desktop.extension.api.version=\">= 0.2.0\"\n"
           "LABEL org.opencontainers.image.title=\"My Ext\"\n"
           "COPY metadata.json /metadata.json\nCOPY ui /ui\nCOPY icon.svg /img/icon.svg\n";
    // A second name keeps the image while each removal takes the extension's own tag away.
    if (!engine->Run({"build", "--pull=never", "-t", "localhost/ext-source:1", dir + "/ctx"}).ok()) return;
    if (!retag()) return;

    norvak::extensions::shellout::Options tool;
    const std::string bin = dir + "/bin";
    // The callbacks given to the tool and the manager run after this constructor has returned, so
    // they capture their strings by value.
    tool.binDir = [bin]() -> base::Result<std::string> { return bin; };
    const std::string host = engine->Host();
    tool.ensureDesktopContext = [host](const base::Context& ctx) {
      return norvak::corehost::clicontext::EnsureDesktopContextExists(ctx, "desktop-linux", host, {});
    };
    root = dir + "/extensions";
    const std::string uiData = dir + "/ui-data/";
    manager = em::New({em::WithRoot(root), em::WithTool(norvak::extensions::shellout::NewTool(tool)),
                       em::WithImageInspector([host](const base::Context& ctx, const std::string& image)
                                                  -> base::Result<std::string> {
                         auto c = norvak::engineclient::client::NewClientWithOpts({norvak::engineclient::client::WithHost(host)});
                         if (!c.ok()) return c.error();
                         auto [r, err] = (*c)->ImageInspectWithRaw(ctx, image);
                         if (err) return err;
                         return r.raw;
                       }),
                       em::WithLocalExtensions(base::Context::Background()),
                       em::WithUIData([uiData](const std::string& d) { return uiData + d; })});
  }
  // The error_code overload keeps a failed delete from throwing out of a destructor. dir is still
  // empty when the engine did not start or the import failed, and then there is nothing to delete.
  ~Setup() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  // Points kImage at the image kept under the source name. It needs a started engine, and it must
  // run before the first install and again after each removal.
  bool retag() { return engine->Run({"tag", "localhost/ext-source:1", kImage}).ok(); }

  // The calls one install made, as a script: each call's folder and words, with the folders its
  // copies write into made first (the install made them itself).
  bool recordScript() {
    // The created container's ID: the first word of 64 hexadecimal digits in a later call.
    std::string container;
    {
      std::ifstream scan(records + "/norvak.jsonl");
      for (std::string line; container.empty() && std::getline(scan, line);) {
        // Slides a 64-character window along the line. It must start the line or follow a quote,
        // so a digest written as "sha256:..." is passed over, while "<id>:/ui" is found. A line
        // shorter than 64 characters gives no window.
        for (size_t i = 0; i + 64 <= line.size(); ++i) {
          const std::string w = line.substr(i, 64);
          if (w.find_first_not_of("0123456789abcdef") == std::string::npos &&
              (i == 0 || line[i - 1] == '"')) {
            container = w;
            break;
          }
        }
      }
    }
    // A second pass from the top, because the ID shows up only in calls later than the create that
    // the script has to capture it from.
    std::ifstream in(records + "/norvak.jsonl");
    std::ofstream out(dir + "/install.sh");
    // Makes the script stop with a failure when a recorded call fails, which the benchmark then
    // sees as an error from Run.
    out << "set -e\n";
    calls = 0;
    for (std::string line; std::getline(in, line);) {
      auto rec = base::json::Any::parse(line, nullptr, false);
      if (!rec.is_object() || !rec.contains("Argv")) continue;
      std::string words;
      bool creates = false;
      const auto& argv = rec["Argv"];
      for (size_t i = 1; i < argv.size(); ++i) {
        std::string w = argv[i].get<std::string>();
        creates = creates || w == "create";
        // The container the recorded create made is the one this run's create makes.
        if (const size_t at = w.find(container); !container.empty() && at != std::string::npos) {
          // "<id>:/ui" becomes "${id}:/ui" in double quotes, so the shell fills in the new ID;
          // other words stay literal in single quotes. The test for an empty container matters
          // because an empty string is found at position 0 of every word.
          words += " \"${id}" + w.substr(at + container.size()) + "\"";
        } else {
          words += " '" + w + "'";
        }
      }
      // In a copy the last two words are source and destination, so "cp" stands third from the end
      // whatever options come before it. The size test keeps the unsigned subtraction from
      // wrapping.
      if (argv.size() > 2 && argv[argv.size() - 3].get<std::string>() == "cp") {
        out << "mkdir -p \"$(dirname '" << argv.back().get<std::string>() << "')\"\n";
      }
      // A create has its output caught in id for the later calls; the output of the others is
      // thrown away.
      out << "cd '" << rec.value("Cwd", std::string("/")) << "' && " << (creates ? "id=$(" : "") << "'" << NORVAK_CLI_PATH
          << "'" << words << (creates ? ")" : " > /dev/null") << "\n";
      ++calls;
    }
    script = dir + "/install.sh";
    return calls > 0;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void InstallThroughTheManager(benchmark::State& state) {
  Setup& s = setup();
  if (!s.manager.ok()) return state.SkipWithError("no engine service or extension manager");
  for (auto _ : state) {
    // Clears the records of the previous round, so that the file holds the calls of this install
    // alone.
    fs::remove(s.records + "/norvak.jsonl");
    progress log;
    if (auto err = (*s.manager)->Install(base::Context::Background(), kImage, log, "", "bench")) {
      return state.SkipWithError(("install: " + err.Message() + log.errors).c_str());
    }
    state.PauseTiming();
    // The script is written once, after the first install, and before Remove runs, so that no call
    // of the removal can end up in it.
    if (s.script.empty() && !s.recordScript()) return state.SkipWithError("the install made no command-line call");
    if (auto err = (*s.manager)->Remove(base::Context::Background(), kImage, log)) {
      return state.SkipWithError(("remove: " + err.Message()).c_str());
    }
    if (!s.retag()) return state.SkipWithError("tagging the image again failed");
    state.ResumeTiming();
  }
}

void TheSameCallsAsAScript(benchmark::State& state) {
  Setup& s = setup();
  if (s.script.empty()) return state.SkipWithError("no recorded install");
  for (auto _ : state) {
    base::Command sh("sh", {s.script});
    std::string out;
    // Captured so that a failing call's own message reaches the skip text.
    sh.Stderr = base::Stdio::Capture(&out);
    if (sh.Run()) return state.SkipWithError(("the script failed: " + out).c_str());
    state.PauseTiming();
    s.engine->Run({"rm", "-a", "-f"}).IgnoreError();  // a temporary container a failed copy left
    state.ResumeTiming();
  }
  state.counters["calls"] = s.calls;
}

}  // namespace

// Registered first because the script benchmark needs its recording. Real time is used since the
// work is done in other processes, whose CPU time is not counted in this one.
BENCHMARK(InstallThroughTheManager)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(TheSameCallsAsAScript)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK_MAIN();
