// Switches the container engine or shuts the application down from a console, through the
// running backend; every run past its flags leaves one usage record with the backend.
#include <iostream>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "base/context.h"
#include "common/cmd/shellgate/analytics/analytics.h"
#include "common/cmd/shellgate/operations/operations.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

namespace {

using namespace norvak;

struct Flags {
  bool SharedDrives = false, SwitchDaemon = false, SwitchLinuxEngine = false, SwitchWindowsEngine = false,
       Shutdown = false, Verbose = false;
};

void parseFlags(base::cmdline::FlagSet& set, Flags& f) {
  set.BoolVar(&f.SharedDrives, "SharedDrives", "", false, "List shared drives");
  set.BoolVar(&f.SwitchDaemon, "SwitchDaemon", "", false, "Switch engine");
  set.BoolVar(&f.SwitchLinuxEngine, "SwitchLinuxEngine", "", false, "Switch to the Linux engine");
  set.BoolVar(&f.SwitchWindowsEngine, "SwitchWindowsEngine", "", false, "Switch to the Windows engine");
  set.BoolVar(&f.Shutdown, "Shutdown", "", false, "Shutdown Norvak Desktop");
  set.BoolVar(&f.Verbose, "Verbose", "", false, "Enables logging to stdout");
}

base::Error run(const base::Context& ctx, backend::Client& client, const Flags& f) {
  namespace ops = shellgate::operations;
  if (f.SharedDrives) return ops::GetFileSharingDirectories(std::cout, client);
  if (f.SwitchDaemon) return ops::SwitchDaemon(ctx, client).second;
  if (f.SwitchLinuxEngine) return ops::SwitchLinuxEngine(ctx, client).second;
  if (f.SwitchWindowsEngine) return ops::SwitchWindowsEngine(ctx, client).second;
  if (f.Shutdown) return ops::Shutdown(ctx, client);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  paths::Init(paths::ModeHost);
  const std::vector<std::string> args(argv + 1, argv + argc);
  base::cmdline::FlagSet set(argv[0], base::cmdline::Style::Go);
  Flags f;
  parseFlags(set, f);
  const std::string usageListing = "Usage of " + std::string(argv[0]) + ":\n" + set.GoDefaults();
  if (auto err = set.Parse(args)) {
    if (base::Is(err, base::cmdline::ErrHelp())) {
      std::cerr << usageListing;
      return 0;
    }
    std::cerr << err.Message() << "\n" << usageListing;
    return 2;
  }
  if (!f.Verbose) logger::ProcessLogger()->SetOutput(logger::Discard());
  const auto log = logger::Component("shellgate");
  auto client = backend::NewClient("shellgate");
  const shellgate::analytics::Client usage{*client};
  if (args.empty()) {
    if (auto err = usage.updateNorvakCliUsage("Usage", false, "failure")) {
      log.Errorf("failed to update norvak cli usage: %v", err);
    }
    std::cerr << usageListing;
    return 1;
  }
  log.Infof("running NorvakCli.exe with: %s, Verbose %t", args[0], f.Verbose);
  if (auto err = run(base::Context::Background(), *client, f)) {
    log.Errorf("exiting with error: %v", err);
    std::cerr << err.Message() << "\n" << std::flush;
    if (!std::cerr) std::cout << "write error on standard error\n";
    if (auto uerr = usage.updateNorvakCliUsage(args[0], f.Verbose, "failure")) {
      log.Errorf("failed to update norvak cli usage: %v", uerr);
    }
    return 1;
  }
  if (auto err = usage.updateNorvakCliUsage(args[0], f.Verbose, "success")) {
    log.Errorf("failed to update norvak cli usage: %v", err);
  }
  return 0;
}
