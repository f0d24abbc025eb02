#include "medicor/command.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "base/cmdline.h"
#include "base/format.h"
#include "base/stack.h"
#include "base/task.h"
#include "base/time.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/diagkit/gather/backend.h"
#include "common/pkg/diagkit/gather/gather.h"
#include "common/pkg/diagkit/gather/id.h"
#include "common/pkg/diagkit/store/store.h"
#include "common/pkg/diagkit/upload/upload.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "medicor/bundle.h"
#include "medicor/selfdiagnose/table.h"
#include "platform/env.h"
#include "platform/filepath.h"

namespace norvak::medicor {
namespace gather = diagkit::gather;
namespace cmdline = base::cmdline;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration kGatherTimeout = 15min;

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}
void errOut(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

struct Program {
  std::string name;
  Options opts;
  std::unique_ptr<cmdline::FlagSet> globalFlags = GlobalFlags(opts);
  cmdline::FlagSet& global = *globalFlags;
  std::string bundleDir;

  std::string usage() const {
    std::string u = base::Sprintf("USAGE: %s [options] COMMAND [options]\n\n", name);
    u += "Gather and upload diagnostics bundles for Norvak Desktop.\n";
    u += "Commands:\n  login\n  getstacks\n  gather\n  upload\n\n";
    u += "Options:\n" + global.GoDefaults() + "\n";
    u += base::Sprintf("Run '%s COMMAND help' for more information on the command\n\n", name);
    u += "Common use cases:\n";
    u += "- Generate a diagnostics bundle and upload:\n" + base::Sprintf("    %s gather -upload\n", name);
    u += "  This will print a diagnostics ID you can supply for further troubleshooting.\n\n";
    u += "- Generate a local diagnostics bundle to upload later:\n" + base::Sprintf("    %s gather\n", name);
    u += "  This will print a diagnostics ID you can use to upload with.\n";
    u += base::Sprintf("    %s upload -id <ID>\n\n", name);
    u += "- Generate a local diagnostics bundle:\n" + base::Sprintf("    %s gather <file>\n", name);
    u += "  This will generate a local bundle in <file>.zip.\n\n";
    u += "If -path is specified, place the diagnostics bundle in that directory. Otherwise the system default "
         "temporary directory will be used.\n";
    return u;
  }
};

// Go's flag.ExitOnError: a malformed or unknown option prints its error to standard error and
// the usage, exit 2; a help option prints the usage, exit 0. None: go on.
std::optional<int> parse(cmdline::FlagSet& flags, const std::vector<std::string>& args, const std::string& usage) {
  base::Error err = flags.Parse(args);
  if (!err) return std::nullopt;
  if (base::Is(err, cmdline::ErrHelp())) {
    out(usage);
    return 0;
  }
  errOut(err.Message() + "\n");
  out(usage);
  return 2;
}

std::string bundleFile(const std::string& dir, const gather::ID& id, const std::vector<std::string>& args) {
  if (args.empty()) return platform::Join(dir, id.UUID(), id.Date() + ".zip");
  const std::string& file = args[0];
  if (file.size() >= 4 && file.compare(file.size() - 4, 4, ".zip") == 0) return file;
  return file + ".zip";
}

// The identifier a second later: the next name for a bundle whose identifier was made here.
base::Result<gather::ID> laterID(const gather::ID& id) {
  auto t = base::ParseInZone("20060102150405", id.Date(), 0);
  if (!t.ok()) return t.error();
  const time_t next = static_cast<time_t>(t->sec + 1);
  struct tm tm {};
  gmtime_r(&next, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y%m%d%H%M%S", &tm);
  return gather::ParseID(id.UUID() + "/" + date);
}

base::Result<gather::ID> generateID(const std::string& text) {
  if (!text.empty()) return gather::ParseID(text);
  const std::string user = paths::UserID();
  if (user.empty() || user == "anonymousID") return gather::NewID();
  return gather::ParseID(user + "/" + gather::IDTimestamp(false));
}

// Keeps the VM from being paused while gathering and waits until it runs.
void keepSystemBusy(const base::Context& ctx, base::TaskGroup& tasks) {
  std::shared_ptr<backend::Client> client = backend::NewClient("diagnose");
  tasks.Go("busy keeper", [client](const base::Context& c) {
    while (!c.IsDone()) {
      // The backend answers how long the mark lasts in nanoseconds.
      auto lasts = client->MakeBusy(c);
      if (!lasts.ok()) return;
      (void)c.WaitFor(std::max<base::Duration>(std::chrono::nanoseconds(*lasts), 1s));
    }
  });
  do {
    if (ctx.WaitFor(1s)) return;
    auto idle = client->GetIdle(ctx);
    if (!idle.ok() || idle->VmRunning) return;
  } while (!ctx.IsDone());
}

std::string pipePath(std::string_view name) { return gather::PipePath(name); }

int gatherCmd(Program& p, const std::vector<std::string>& args) {
  auto [runCtx, runCancel] = base::WithCancel(base::Context::Background());
  base::ScopedCancel releaseRun(runCancel);
  auto flagSet = GatherFlags(p.opts);
  cmdline::FlagSet& flags = *flagSet;
  const std::string& idText = p.opts.id;
  const bool& upload = p.opts.upload;
  const std::string usage = base::Sprintf("USAGE: %s gather [options] [file]\n\n", p.name) +
                            "Create and optionally upload a diagnostics bundle.\n\nOptions:\n" + flags.GoDefaults() +
                            "\nIf -id is not provided a Diagnostics ID is generated.\n"
                            "If <file> is not specified a default location is chosen based on the Diagnostics ID.\n";
  if (auto code = parse(flags, args, usage)) return *code;
  const auto& rest = flags.Args();
  if (!rest.empty() && rest[0] == "help") {
    out(usage);
    return 0;
  }
  if (p.bundleDir.empty() && rest.empty()) {
    out("Could not determine temporary directory and no -path nor filename specified\n");
    return 1;
  }
  auto id = generateID(idText);
  if (!id.ok()) {
    out(base::Sprintf("Invalid diagnosic ID: %v\n", id.error()));
    return 1;
  }
  std::string file = bundleFile(p.bundleDir, *id, rest);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path().empty()
                                          ? std::filesystem::path(".")
                                          : std::filesystem::path(file).parent_path(),
                                      ec);
  if (ec) {
    out(base::Sprintf("Error making destination directory: %s\n", ec.message()));
    return 1;
  }
  if (idText.empty() && rest.empty()) {
    // A made identifier counts whole seconds, and the installation's part of it never changes:
    // a gather that finds its second's bundle taken takes the next second.
    for (;;) {
      auto reserved = ReserveBundle(file);
      if (!reserved.ok()) {
        out(base::Sprintf("Error gathering: %v\n", reserved.error()));
        return 1;
      }
      if (*reserved) break;
      id = laterID(*id);
      if (!id.ok()) {
        out(base::Sprintf("Invalid diagnosic ID: %v\n", id.error()));
        return 1;
      }
      file = bundleFile(p.bundleDir, *id, rest);
    }
  }
  out(base::Sprintf("Gathering diagnostics for ID %s into %s.\n", idText.empty() ? id->String() : idText, file));
  out(base::Sprintf("This may take up to %2.0f minutes.\n", 15.0));
  auto [gctx, gcancel] = base::WithTimeout(runCtx, kGatherTimeout);
  base::ScopedCancel releaseGather(gcancel);
  {
    base::TaskGroup busy(gctx);
    keepSystemBusy(gctx, busy);
    // Nobody takes the self-diagnosis's result: it ends with the gathering and is joined when
    // this block ends. Left to the process's exit it went on reading statics that exit was
    // already destroying, and medicor died of a segmentation fault after a good bundle.
    base::TaskGroup selfDiagnosis(gctx);
    selfDiagnosis.Go("self-diagnosis", [](const base::Context& c) { selfdiagnose::Program().Trigger(c); });
    base::TaskGroup background(base::Context::Background());
    background.Go("flush trigger", [](const base::Context& c) {
      gather::UnixSock(pipePath("norvakDiagnosticd")).Trigger(c);
    });
    {
      auto [dctx, dcancel] = base::WithTimeout(gctx, 5s);
      base::ScopedCancel releaseDNS(dcancel);
      auto dns = ipc::NewClient("medicor", pipePath("norvakDnsForwarder"), "dns-forwarder");
      if (base::Error err = dns->POSTWithContext(dctx, "/diagnostics", nullptr)) {
        out(base::Sprintf("unable to trigger dns-forwarder diagnostics: %v\n", err));
      }
    }
    if (base::Error err = GatherAll(gctx, file, id->UUID())) {
      out(base::Sprintf("Error gathering: %v\n", err));
      return 1;
    }
    gcancel();
  }
  out(base::Sprintf("\n\nDiagnostics Bundle: %s\n", file));
  if (upload) {
    if (base::Error err = diagkit::upload::uploadDiagnostics(file, *id)) {
      out(base::Sprintf("Error uploading: %v\n", err));
      return 1;
    }
    out(base::Sprintf("Diagnostics ID:     %s (uploaded)\n", id->String()));
  }
  return 0;
}

int uploadCmd(Program& p, const std::vector<std::string>& args) {
  auto flagSet = UploadFlags(p.opts);
  cmdline::FlagSet& flags = *flagSet;
  const std::string& idText = p.opts.id;
  const std::string usage = base::Sprintf("USAGE: %s upload [options] [file]\n\n", p.name) +
                            "Create and optionally upload a diagnostics bundle.\n\nOptions:\n" + flags.GoDefaults() +
                            "\nIf <file> is not specified a default location is chosen based on the Diagnostics ID.\n";
  if (auto code = parse(flags, args, usage)) return *code;
  const auto& rest = flags.Args();
  if (!rest.empty() && rest[0] == "help") {
    out(usage);
    return 0;
  }
  if (p.bundleDir.empty() && rest.empty()) {
    out("Could not determine temporary directory and no -path nor filename specified\n");
    return 1;
  }
  if (idText.empty()) {
    out("Please provide a Diagnostics ID\n");
    return 1;
  }
  auto id = gather::ParseID(idText);
  if (!id.ok()) {
    out(base::Sprintf("Invalid diagnosic ID: %v\n", id.error()));
    return 1;
  }
  const std::string file = bundleFile(p.bundleDir, *id, rest);
  if (base::Error err = diagkit::upload::uploadDiagnostics(file, *id)) {
    out(base::Sprintf("Error uploading: %v\n", err));
    gather::Log().Info("If your computer needs an HTTPS proxy, please set the HTTPS_PROXY environment variable and try again.");
    return 1;
  }
  out(base::Sprintf("\n\nDiagnostics Bundle: %s\n", file));
  out(base::Sprintf("Diagnostics ID:     %s (uploaded)", id->String()));
  return 0;
}

int gatherStacks() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::ScopedCancel release(cancel);
  diagkit::store::DiscardWriter none;
  gather::StackGatherer().Gather(ctx, none);
  return 0;
}

int deprecated(const std::string& word) {
  errOut(base::Sprintf("The '%s' command is deprecated. Please use 'gather' to generate a diagnostics bundle.\n", word));
  return 1;
}

// On the first interrupt or termination the program ends with code 1, whatever runs; the
// bundle being written goes with it rather than stay behind half made.
class SignalWatcher {
 public:
  SignalWatcher() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sfd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    task_ = base::Task("signal watcher", [this] { watch(); });
  }
  ~SignalWatcher() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    task_.Join();
    ::close(sfd_);
    ::close(stop_);
  }

 private:
  void watch() {
    pollfd fds[2] = {{sfd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    if (!(fds[0].revents & POLLIN)) return;
    signalfd_siginfo info{};
    if (::read(sfd_, &info, sizeof info) != sizeof info) return;
    if (platform::Getenv("DEBUG_DIAGNOSE") == "1") {
      const std::string dump = base::AllStacksText(1 << 20);
      errOut(base::Sprintf("Received %s:\n%s\n", info.ssi_signo == SIGINT ? "interrupt" : "terminated", dump));
    }
    RemovePartialBundleForExit();
    errOut("interrupted by signal.\n");
    std::_Exit(1);
  }

  int sfd_ = -1, stop_ = -1;
  base::Task task_;
};

}  // namespace

std::unique_ptr<cmdline::FlagSet> GlobalFlags(Options& o) {
  auto f = std::make_unique<cmdline::FlagSet>("", cmdline::Style::Go);
  f->StringVar(&o.path, "path", "", "", "Local path prefix where to store the diagnostics bundle.");
  return f;
}

std::unique_ptr<cmdline::FlagSet> GatherFlags(Options& o) {
  auto f = std::make_unique<cmdline::FlagSet>("gather", cmdline::Style::Go);
  f->StringVar(&o.id, "id", "", "", "Diagnostics ID to use.");
  f->BoolVar(&o.upload, "upload", "", false, "Directly upload diagnostics bundle after gathering.");
  return f;
}

std::unique_ptr<cmdline::FlagSet> UploadFlags(Options& o) {
  auto f = std::make_unique<cmdline::FlagSet>("upload", cmdline::Style::Go);
  f->StringVar(&o.id, "id", "", "", "Diagnostics ID to use.");
  return f;
}

int Main(const std::vector<std::string>& argv) {
  // Before any task starts, so that every task inherits the mask and the watcher alone sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  paths::Init(paths::ModeHost);
  selfdiagnose::Tests();
  gather::CaptureLog();
  Program p;
  p.name = argv.empty() ? "medicor" : platform::Base(argv[0]);
  const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  if (auto code = parse(p.global, args, p.usage())) return *code;
  const auto& rest = p.global.Args();
  if (rest.empty()) {
    out("Please specify a command.\n\n" + p.usage());
    return 1;
  }
  SignalWatcher watcher;
  p.bundleDir = p.opts.path.empty() ? std::filesystem::temp_directory_path().string() : p.opts.path;
  const std::string& word = rest[0];
  const std::vector<std::string> words(rest.begin() + 1, rest.end());
  if (word == "help") {
    out(p.usage());
    return 0;
  }
  if (word == "gather") return gatherCmd(p, words);
  if (word == "upload") return uploadCmd(p, words);
  if (word == "getstacks") return gatherStacks();
  if (word == "check" || word == "check-dot" || word == "check-hypervisor" || word == "detect-host-hypervisor") {
    return deprecated(word);
  }
  out(base::Sprintf("%q is not valid command.\n\n", word) + p.usage());
  return 1;
}

}  // namespace norvak::medicor
